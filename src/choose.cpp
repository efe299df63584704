#include "choose.h"

#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

static bool bit(const uint8_t *bits, unsigned n)
{
	return bits[n / 8] >> (n % 8) & 1;
}

static bool any_bit(const uint8_t *bits, unsigned from, unsigned to)
{
	for (unsigned n = from; n < to; n++) {
		if (bit(bits, n))
			return true;
	}
	return false;
}

const char *device_kind(const device_caps &c)
{
	if (bit(c.props, INPUT_PROP_ACCELEROMETER))
		return "sensor";
	bool abs = bit(c.types, EV_ABS), keys = bit(c.types, EV_KEY);
	if (abs && (bit(c.abs, ABS_MT_POSITION_X) || bit(c.abs, ABS_MT_TRACKING_ID) ||
		    bit(c.abs, ABS_MT_SLOT) || (bit(c.abs, ABS_X) && keys && bit(c.keys, BTN_TOUCH)))) {
		bool pad = bit(c.props, INPUT_PROP_POINTER) ||
			   (keys && bit(c.keys, BTN_TOOL_FINGER) && !bit(c.props, INPUT_PROP_DIRECT));
		return pad ? "touchpad" : "touchscreen";
	}
	if (bit(c.types, EV_REL) && any_bit(c.rel, 0, REL_CNT))
		return "mouse";
	// Keys proper, not buttons.
	if (keys && (any_bit(c.keys, 0, BTN_MISC) || any_bit(c.keys, KEY_OK, KEY_CNT)))
		return "keys";
	if (bit(c.types, EV_SW))
		return "switch";
	if ((abs && any_bit(c.abs, 0, ABS_CNT)) || bit(c.types, EV_MSC))
		return "sensor";
	return keys && any_bit(c.keys, 0, KEY_CNT) ? "keys" : "other";
}

void device_caps_read(int fd, device_caps *caps, char *name, size_t size)
{
	memset(caps, 0, sizeof(*caps));
	if (ioctl(fd, EVIOCGBIT(0, sizeof(caps->types)), caps->types) < 0)
		memset(caps->types, 0, sizeof(caps->types));
	if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof(caps->keys)), caps->keys) < 0)
		memset(caps->keys, 0, sizeof(caps->keys));
	if (ioctl(fd, EVIOCGBIT(EV_REL, sizeof(caps->rel)), caps->rel) < 0)
		memset(caps->rel, 0, sizeof(caps->rel));
	if (ioctl(fd, EVIOCGBIT(EV_ABS, sizeof(caps->abs)), caps->abs) < 0)
		memset(caps->abs, 0, sizeof(caps->abs));
	if (ioctl(fd, EVIOCGPROP(sizeof(caps->props)), caps->props) < 0)
		memset(caps->props, 0, sizeof(caps->props));
	if (size == 0)
		return;
	int n = ioctl(fd, EVIOCGNAME(size - 1), name);
	name[n > 0 ? size_t(n) < size ? size_t(n) : size - 1 : 0] = '\0';
}

bool device_chosen(const device_choice &choice, int fd, const char *path)
{
	if (choice.count == 0)
		return true;
	const char *slash = strrchr(path, '/');
	const char *node = slash ? slash + 1 : path;
	device_caps caps;
	char name[256];
	device_caps_read(fd, &caps, name, sizeof(name));
	const char *kind = device_kind(caps);
	for (int32_t i = 0; i < choice.count; i++) {
		const char *w = choice.words[i];
		if (strcmp(w, path) == 0 || strcmp(w, node) == 0 || strcmp(w, kind) == 0 ||
		    (name[0] && strcmp(w, name) == 0))
			return true;
	}
	return false;
}

int32_t devices_keep_chosen(device_list *list, int32_t from, const device_choice &choice)
{
	for (int32_t i = from; i < list->count;) {
		if (device_chosen(choice, list->entries[i].fd, list->entries[i].path))
			i++;
		else
			device_forget_at(list, i);
	}
	return list->count - from;
}

void choice_report_unmatched(const device_choice &choice, const device_list *list)
{
	for (int32_t w = 0; w < choice.count; w++) {
		device_choice one = {{choice.words[w]}, 1};
		bool found = false;
		for (int32_t i = 0; i < list->count && !found; i++)
			found = device_chosen(one, list->entries[i].fd, list->entries[i].path);
		if (!found)
			fprintf(stderr, "-e %s: no such device yet; recorded if it comes\n",
				choice.words[w]);
	}
}
