// What a replay holds down: the keys and buttons whose last written value
// was not 0, the multitouch slots (protocol B) whose last tracking id was
// not negative, and each device's slot selected (its own until one is
// written), so that a replay that is stopped, or a recording that ends
// mid-gesture, never leaves a key pressed or a finger on the screen.
//
// Ownership: a held_list owns its array, indexed by descriptor (the table's
// descriptors are small numbers); it never owns a descriptor. Released by
// held_free().
#pragma once

#include <linux/input.h>
#include <stdint.h>

// Slots tracked; a slot number beyond is not (no touchscreen has that many).
enum { held_slot_max = 64 };

struct held_device {
	uint8_t keys[(KEY_CNT + 7) / 8];
	uint8_t slots[held_slot_max / 8];
	int32_t slot;       // selected, -1 when beyond held_slot_max
	bool slot_written;  // an ABS_MT_SLOT was written
	bool holding;       // a key or a slot may be down
	bool prepared;      // the device's own slot was read (held_prepare())
};

struct held_list {
	held_device *by_fd;  // null when nothing is tracked
	int32_t size;        // descriptors 0 to size - 1
	int64_t written_ns;  // when an event was last written (clock_now_ns()), 0 before any
};

// Starts an empty record for the descriptors 0 to `max_fd`. False without
// memory (nothing is tracked then).
bool held_start(held_list *held, int max_fd);

// Makes room for the descriptors up to `max_fd`, for devices admitted
// later (a stream's); what is noted stays. False without memory.
bool held_grow(held_list *held, int max_fd);

// Before an event is written to `fd`: the first time (and the first after a
// release), reads the slot the device has selected now, to which a touch
// that selects none goes (a touchscreen's own last touch may have left it
// at any). Slot 0 where the descriptor tells none: a device without slots,
// a twin's uinput descriptor (the kernel starts a new device's touches at
// slot 0), a pipe.
void held_prepare(held_list *held, int fd);

// Notes an event written to `fd`, and when.
void held_note(held_list *held, int fd, const input_event &ev);

// held_prepare() for one device: the slot the device on `fd` has selected
// now goes into `d`, which stays at its own where the descriptor tells none.
void held_device_prepare(held_device *d, int fd);

// What the device on `fd` holds now, read from it into `d` (its keys, the
// tracking ids of its slots and the slot selected), for a reader whose
// events were dropped (SYN_DROPPED): a lift among them is lost. Returns the
// keys and slots held, -1 where the descriptor tells nothing (`d` stays).
int32_t held_device_read(held_device *d, int fd);

// Notes `ev` of one device into `d` (zeroed as the device comes: slot 0
// selected). Returns 1 when it put a key or a slot down, -1 when it let one
// go, else 0.
int32_t held_device_note(held_device *d, const input_event &ev);

// The events that release what `device` holds, into `out` (room for
// held_release_max): each held key at 0, each held slot selected and its
// tracking id set to -1, the slot last selected selected again, SYN_REPORT.
// Returns their number, 0 when nothing is held.
enum { held_release_max = KEY_CNT + 2 * held_slot_max + 2 };
int32_t held_release_events(const held_device &device, input_event *out);

// Writes to each descriptor the release of what it holds (noting when) and
// forgets it.
// Returns the number of devices that held something. A failed write says
// "write fd:%d event failed, %s" once for that device.
int32_t held_release(held_list *held);

void held_free(held_list *held);
