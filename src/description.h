// Device descriptions: what a node says of itself (name, ids, physical path,
// event types and codes, axis ranges, properties), read from the node or
// from getevent's description blocks in a record file, and written as such
// a block, so that a recording carries its devices to another machine and
// replays there through twins (twins.h).
//
// The block is getevent's -i form (its -p and -lp forms read too):
//
//     add device 1: /dev/input/event2
//       bus:      0018
//       vendor    1234
//       product   5678
//       version   0003
//       name:     "sec_touchscreen"
//       location: "i2c-3"
//       id:       ""
//       version:  1.0.1
//       events:
//         KEY (0001): 014a
//         ABS (0003): 0035  : value 0, min 0, max 1079, fuzz 0, flat 0, resolution 0
//       input props:
//         0001
//
// Ownership: plain records; a description_list owns its array, released by
// descriptions_free().
#pragma once

#include <linux/input.h>
#include <stddef.h>
#include <stdint.h>

#include "devices.h"

enum { description_name_size = 256 };

struct device_description {
	char path[device_path_size];
	char name[description_name_size];
	char phys[description_name_size];
	bool named;  // a block without a name is no description
	bool identified;  // the ids are known: read from the node, or a block's "bus:" line
	input_id id;
	bool types[EV_CNT];
	uint8_t codes[EV_CNT][(KEY_CNT + 7) / 8];
	input_absinfo abs[ABS_CNT];
	uint8_t props[(INPUT_PROP_CNT + 7) / 8];
};

struct description_list {
	device_description *entries;  // null while empty
	int32_t count;
};

// The highest code a type's bits hold (0 for types without codes).
unsigned description_code_max(unsigned type);

// Sets a code of a type (and the type) where both are in range.
void description_code_set(device_description *d, unsigned type, unsigned code);
bool description_code_has(const device_description *d, unsigned type, unsigned code);
// Whether `d` says what the device sends: a code of some type. getevent's
// plain notices (getevent -t) give a name alone.
bool description_lists_events(const device_description *d);
void description_prop_set(device_description *d, unsigned prop);
bool description_prop_has(const device_description *d, unsigned prop);

// Reads the description of the event device open on `fd` through its
// queries; false when it answers none.
bool description_read(int fd, const char *path, device_description *d);

// The description of the node at `path`, read through a read-only open
// (device_open_readonly(): the same checks as any open) that is closed
// again; nothing is written to it. False with the open's error number in
// `*error`, or 0 there when the node is no event device.
bool description_read_node(const char *path, device_description *d, int *error);

// Writes the block of `d` as device `number` into `out` (room for
// description_text_max bytes); returns its length.
enum { description_text_max = 64 * 1024 };
size_t description_format(const device_description *d, int number, char *out);

// The description of `path`, null when the list has none.
const device_description *descriptions_find(const description_list *list, const char *path);

// Puts `d` into the list, in place of an earlier one of the same path.
// False when the list cannot grow.
bool descriptions_put(description_list *list, const device_description &d);

void descriptions_free(description_list *list);
