#include "held.h"

#include "clock.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static bool bit_get(const uint8_t *bits, unsigned n)
{
	return bits[n / 8] >> (n % 8) & 1;
}

static void bit_put(uint8_t *bits, unsigned n, bool on)
{
	if (on)
		bits[n / 8] |= uint8_t(1u << (n % 8));
	else
		bits[n / 8] &= uint8_t(~(1u << (n % 8)));
}

bool held_start(held_list *held, int max_fd)
{
	held->by_fd = nullptr;
	held->size = 0;
	held->written_ns = 0;
	if (max_fd < 0)
		return true;
	held->by_fd = static_cast<held_device *>(calloc(size_t(max_fd) + 1, sizeof(held_device)));
	if (!held->by_fd)
		return false;
	held->size = max_fd + 1;
	return true;
}

bool held_grow(held_list *held, int max_fd)
{
	if (max_fd < held->size)
		return true;
	void *grown = realloc(held->by_fd, (size_t(max_fd) + 1) * sizeof(held_device));
	if (!grown)
		return false;
	held->by_fd = static_cast<held_device *>(grown);
	memset(held->by_fd + held->size, 0, size_t(max_fd + 1 - held->size) * sizeof(held_device));
	held->size = max_fd + 1;
	return true;
}

void held_device_prepare(held_device *d, int fd)
{
	d->prepared = true;
	input_absinfo slot = {};
	if (ioctl(fd, EVIOCGABS(ABS_MT_SLOT), &slot) != 0)
		return;
	d->slot = slot.value >= 0 && slot.value < held_slot_max ? slot.value : -1;
}

static int32_t bits_count(const uint8_t *bits, size_t size)
{
	int32_t n = 0;
	for (size_t i = 0; i < size; i++)
		n += __builtin_popcount(bits[i]);
	return n;
}

int32_t held_device_read(held_device *d, int fd)
{
	uint8_t keys[sizeof(d->keys)] = {};
	if (ioctl(fd, EVIOCGKEY(sizeof(keys)), keys) < 0)
		return -1;
	memcpy(d->keys, keys, sizeof(keys));
	memset(d->slots, 0, sizeof(d->slots));
	struct {
		uint32_t code;
		int32_t values[held_slot_max];
	} ids;
	ids.code = ABS_MT_TRACKING_ID;
	// The kernel fills only the slots the device has.
	for (int32_t &value : ids.values)
		value = -1;
	if (ioctl(fd, EVIOCGMTSLOTS(sizeof(ids)), &ids) == 0) {
		for (int32_t slot = 0; slot < held_slot_max; slot++)
			bit_put(d->slots, unsigned(slot), ids.values[slot] >= 0);
		held_device_prepare(d, fd);
	}
	int32_t held = bits_count(d->keys, sizeof(d->keys)) + bits_count(d->slots, sizeof(d->slots));
	d->holding |= held > 0;
	return held;
}

void held_prepare(held_list *held, int fd)
{
	if (fd < 0 || fd >= held->size || held->by_fd[fd].prepared)
		return;
	held_device_prepare(&held->by_fd[fd], fd);
}

int32_t held_device_note(held_device *d, const input_event &ev)
{
	bool was = false, now = false;
	if (ev.type == EV_KEY && ev.code <= KEY_MAX) {
		was = bit_get(d->keys, ev.code);
		now = ev.value != 0;
		bit_put(d->keys, ev.code, now);
	} else if (ev.type == EV_ABS && ev.code == ABS_MT_SLOT) {
		// The kernel ignores a slot beyond the device's; so do we,
		// but its tracking ids then go to no slot we know.
		d->slot = ev.value >= 0 && ev.value < held_slot_max ? ev.value : -1;
		d->slot_written = true;
	} else if (ev.type == EV_ABS && ev.code == ABS_MT_TRACKING_ID && d->slot >= 0) {
		was = bit_get(d->slots, unsigned(d->slot));
		now = ev.value >= 0;
		bit_put(d->slots, unsigned(d->slot), now);
	}
	d->holding |= now;
	return int32_t(now) - int32_t(was);
}

void held_note(held_list *held, int fd, const input_event &ev)
{
	held->written_ns = clock_now_ns();
	if (fd < 0 || fd >= held->size)
		return;
	held_device_note(&held->by_fd[fd], ev);
}

static input_event held_event(uint16_t type, uint16_t code, int32_t value)
{
	input_event ev = {};
	ev.type = type;
	ev.code = code;
	ev.value = value;
	return ev;
}

int32_t held_release_events(const held_device &d, input_event *out)
{
	int32_t n = 0;
	if (!d.holding)
		return 0;
	for (unsigned code = 0; code <= KEY_MAX; code++) {
		if (bit_get(d.keys, code))
			out[n++] = held_event(EV_KEY, uint16_t(code), 0);
	}
	int32_t selected = d.slot;
	for (int32_t slot = 0; slot < held_slot_max; slot++) {
		if (!bit_get(d.slots, unsigned(slot)))
			continue;
		out[n++] = held_event(EV_ABS, ABS_MT_SLOT, slot);
		out[n++] = held_event(EV_ABS, ABS_MT_TRACKING_ID, -1);
		selected = slot;
	}
	// The next touch written to this device selects no slot of its own
	// where the recording did not: leave the kernel's slot where it was.
	if (d.slot_written && d.slot >= 0 && selected != d.slot)
		out[n++] = held_event(EV_ABS, ABS_MT_SLOT, d.slot);
	if (n > 0)
		out[n++] = held_event(EV_SYN, SYN_REPORT, 0);
	return n;
}

int32_t held_release(held_list *held)
{
	int32_t released = 0;
	input_event events[held_release_max];
	for (int fd = 0; fd < held->size; fd++) {
		held_device &d = held->by_fd[fd];
		int32_t n = held_release_events(d, events);
		memset(&d, 0, sizeof(d));
		if (n == 0)
			continue;
		released++;
		size_t size = size_t(n) * sizeof(input_event);
		ssize_t ret = write(fd, events, size);
		held->written_ns = clock_now_ns();
		if (ret < ssize_t(size))
			fprintf(stderr, "write fd:%d event failed, %s\n", fd,
				strerror(ret < 0 ? errno : EIO));
	}
	return released;
}

void held_free(held_list *held)
{
	free(held->by_fd);
	held->by_fd = nullptr;
	held->size = 0;
}
