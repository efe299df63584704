// Which devices a recording keeps (-e NAME|NODE|KIND, repeatable): a device
// is chosen when one of the words names its node (/dev/input/event2, or
// event2), is its name, or is its kind, so that the noise of devices nobody
// wanted (a proximity sensor, a fingerprint reader) is never recorded. The
// kinds are those evtape-edit tells apart by the same rules: touchscreen,
// touchpad, mouse, keys, switch, sensor, other.
//
// Ownership: a device_choice points at words it does not own (the command
// line's); the table entries it forgets are closed through device_forget_at().
#pragma once

#include <linux/input.h>
#include <stdint.h>

#include "devices.h"

enum { choice_words_max = 32 };

struct device_choice {
	const char *words[choice_words_max];
	int32_t count;  // 0: every device is chosen
};

// What a device's capabilities make it: bit arrays as EVIOCGBIT and
// EVIOCGPROP give them.
struct device_caps {
	uint8_t types[(EV_CNT + 7) / 8];
	uint8_t keys[(KEY_CNT + 7) / 8];
	uint8_t rel[(REL_CNT + 7) / 8];
	uint8_t abs[(ABS_CNT + 7) / 8];
	uint8_t props[(INPUT_PROP_CNT + 7) / 8];
};

// "touchscreen", "touchpad", "mouse", "keys", "switch", "sensor" or "other".
const char *device_kind(const device_caps &caps);

// Reads `fd`'s capabilities into `caps` (what a query does not answer stays
// empty) and its name into `name` (`size` bytes, "" when none).
void device_caps_read(int fd, device_caps *caps, char *name, size_t size);

// Whether `choice` takes the device at `path`, open as `fd`.
bool device_chosen(const device_choice &choice, int fd, const char *path);

// Forgets, silently, the entries of `list` from `from` on that `choice`
// does not take. Returns how many stay of them.
int32_t devices_keep_chosen(device_list *list, int32_t from, const device_choice &choice);

// Says on stderr which words of `choice` take none of the devices in `list`.
void choice_report_unmatched(const device_choice &choice, const device_list *list);
