#include "description.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

unsigned description_code_max(unsigned type)
{
	switch (type) {
	case EV_KEY: return KEY_MAX;
	case EV_REL: return REL_MAX;
	case EV_ABS: return ABS_MAX;
	case EV_MSC: return MSC_MAX;
	case EV_SW: return SW_MAX;
	case EV_LED: return LED_MAX;
	case EV_SND: return SND_MAX;
	case EV_FF: return FF_MAX;
	default: return 0;
	}
}

static bool bit_has(const uint8_t *bits, unsigned i)
{
	return bits[i / 8] >> (i % 8) & 1;
}

void description_code_set(device_description *d, unsigned type, unsigned code)
{
	if (type > EV_MAX || type == EV_SYN)
		return;
	d->types[type] = true;
	if (description_code_max(type) > 0 && code <= description_code_max(type))
		d->codes[type][code / 8] |= uint8_t(1u << (code % 8));
}

bool description_code_has(const device_description *d, unsigned type, unsigned code)
{
	return type <= EV_MAX && code <= description_code_max(type) && bit_has(d->codes[type], code);
}

bool description_lists_events(const device_description *d)
{
	for (unsigned t = EV_SYN + 1; t <= EV_MAX; t++) {
		if (!d->types[t] || description_code_max(t) == 0)
			continue;
		for (unsigned byte = 0; byte <= description_code_max(t) / 8; byte++) {
			if (d->codes[t][byte])
				return true;
		}
	}
	return false;
}

void description_prop_set(device_description *d, unsigned prop)
{
	if (prop <= INPUT_PROP_MAX)
		d->props[prop / 8] |= uint8_t(1u << (prop % 8));
}

bool description_prop_has(const device_description *d, unsigned prop)
{
	return prop <= INPUT_PROP_MAX && bit_has(d->props, prop);
}

bool description_read(int fd, const char *path, device_description *d)
{
	memset(d, 0, sizeof(*d));
	snprintf(d->path, sizeof(d->path), "%s", path);
	if (ioctl(fd, EVIOCGID, &d->id) != 0)
		return false;
	d->identified = true;
	d->named = ioctl(fd, EVIOCGNAME(sizeof(d->name) - 1), d->name) >= 0;
	if (ioctl(fd, EVIOCGPHYS(sizeof(d->phys) - 1), d->phys) < 0)
		d->phys[0] = '\0';
	if (ioctl(fd, EVIOCGPROP(sizeof(d->props)), d->props) < 0)
		memset(d->props, 0, sizeof(d->props));
	uint8_t types[(EV_CNT + 7) / 8] = {};
	if (ioctl(fd, EVIOCGBIT(0, sizeof(types)), types) < 0)
		return d->named;
	for (unsigned t = 1; t <= EV_MAX; t++) {
		if (!bit_has(types, t))
			continue;
		d->types[t] = true;
		if (description_code_max(t) > 0 &&
		    ioctl(fd, EVIOCGBIT(t, sizeof(d->codes[t])), d->codes[t]) < 0)
			memset(d->codes[t], 0, sizeof(d->codes[t]));
	}
	for (unsigned code = 0; code <= ABS_MAX; code++) {
		if (description_code_has(d, EV_ABS, code) &&
		    ioctl(fd, EVIOCGABS(code), &d->abs[code]) < 0)
			memset(&d->abs[code], 0, sizeof(d->abs[code]));
	}
	return d->named;
}

bool description_read_node(const char *path, device_description *d, int *error)
{
	int fd = device_open_readonly(path, error);
	if (fd < 0)
		return false;
	bool described = description_read(fd, path, d);
	close(fd);
	return described;
}

// getevent's labels of the types, three characters wide.
static const char *type_label(unsigned type)
{
	switch (type) {
	case EV_KEY: return "KEY";
	case EV_REL: return "REL";
	case EV_ABS: return "ABS";
	case EV_MSC: return "MSC";
	case EV_SW: return "SW ";
	case EV_LED: return "LED";
	case EV_SND: return "SND";
	case EV_REP: return "REP";
	case EV_FF: return "FF ";
	case EV_PWR: return "PWR";
	case EV_FF_STATUS: return "FFS";
	default: return "???";
	}
}

// Appends to `out` at `*len`, within description_text_max.
static void put(char *out, size_t *len, const char *format, ...) __attribute__((format(printf, 3, 4)));
static void put(char *out, size_t *len, const char *format, ...)
{
	if (*len >= description_text_max)
		return;
	va_list args;
	va_start(args, format);
	int n = vsnprintf(out + *len, description_text_max - *len, format, args);
	va_end(args);
	if (n > 0)
		*len = *len + size_t(n) < description_text_max ? *len + size_t(n) : description_text_max - 1;
}

// A name or path as one quoted line: no line end, no quote inside.
static void put_quoted(char *out, size_t *len, const char *key, const char *text)
{
	char clean[description_name_size];
	size_t n = 0;
	for (; text[n] && n + 1 < sizeof(clean); n++)
		clean[n] = text[n] == '\n' || text[n] == '\r' || text[n] == '"' ? ' ' : text[n];
	clean[n] = '\0';
	put(out, len, "  %-9s \"%s\"\n", key, clean);
}

size_t description_format(const device_description *d, int number, char *out)
{
	size_t len = 0;
	put(out, &len, "add device %d: %s\n", number, d->path);
	put(out, &len, "  bus:      %04x\n  vendor    %04x\n  product   %04x\n  version   %04x\n",
	    unsigned(d->id.bustype), unsigned(d->id.vendor), unsigned(d->id.product),
	    unsigned(d->id.version));
	put_quoted(out, &len, "name:", d->name);
	put_quoted(out, &len, "location:", d->phys);
	put_quoted(out, &len, "id:", "");
	put(out, &len, "  version:  1.0.1\n  events:\n");
	for (unsigned t = 1; t <= EV_MAX; t++) {
		if (!d->types[t])
			continue;
		put(out, &len, "    %s (%04x):", type_label(t), t);
		int on_line = 0;
		bool first = true;
		for (unsigned code = 0; code <= description_code_max(t); code++) {
			if (!description_code_has(d, t, code))
				continue;
			if (t == EV_ABS) {
				const input_absinfo &a = d->abs[code];
				put(out, &len,
				    "%s%04x  : value %d, min %d, max %d, fuzz %d, flat %d, resolution %d\n",
				    first ? " " : "                ", code, a.value, a.minimum, a.maximum,
				    a.fuzz, a.flat, a.resolution);
			} else {
				// Eight codes a line, as getevent wraps them.
				if (on_line == 8) {
					put(out, &len, "\n                ");
					on_line = 0;
				}
				put(out, &len, "%s%04x", on_line ? "  " : " ", code);
				on_line++;
			}
			first = false;
		}
		if (t != EV_ABS || first)
			put(out, &len, "\n");
	}
	put(out, &len, "  input props:\n");
	bool any = false;
	for (unsigned p = 0; p <= INPUT_PROP_MAX; p++) {
		if (description_prop_has(d, p)) {
			put(out, &len, "    %04x\n", p);
			any = true;
		}
	}
	if (!any)
		put(out, &len, "    <none>\n");
	return len;
}

const device_description *descriptions_find(const description_list *list, const char *path)
{
	for (int32_t i = 0; i < list->count; i++) {
		if (strcmp(list->entries[i].path, path) == 0)
			return &list->entries[i];
	}
	return nullptr;
}

bool descriptions_put(description_list *list, const device_description &d)
{
	for (int32_t i = 0; i < list->count; i++) {
		if (strcmp(list->entries[i].path, d.path) == 0) {
			list->entries[i] = d;
			return true;
		}
	}
	void *grown = realloc(list->entries, (size_t(list->count) + 1) * sizeof(device_description));
	if (!grown)
		return false;
	list->entries = static_cast<device_description *>(grown);
	list->entries[list->count++] = d;
	return true;
}

void descriptions_free(description_list *list)
{
	free(list->entries);
	list->entries = nullptr;
	list->count = 0;
}
