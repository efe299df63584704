// Replay through twins (-u): each device a record file names is played into
// a new virtual device made through uinput from the named node's own
// description, instead of into the node. A shell that may read the input
// nodes but not write them (the adb shell of a stock phone) may still use
// uinput, and the system's input reader takes a twin for the real device.
//
// The description comes from the node (description.h) or from the record
// file; libevdev makes the twin from it (it knows the older setup record of
// kernels before 4.5). This module decides what the twin copies and when it
// is ready.
//
// Ownership: a twin_list owns its array and the libevdev records of its
// twins; the uinput descriptor of each twin belongs to the device_list it was
// admitted to (see devices.h), which closes it. twins_destroy() must run
// before that table's devices_close(): it tells the kernel to remove each
// twin through its descriptor. A process that ends without either (a signal)
// loses nothing: the kernel removes a twin when its descriptor closes and
// releases the keys and touches it held.
#pragma once

#include <stdint.h>

#include "description.h"
#include "devices.h"

struct libevdev;
struct libevdev_uinput;

struct twin_entry {
	libevdev_uinput *uinput;
	char node[device_path_size];  // the twin's own event node, "" when unknown
	bool opened;                  // another process opened the node
};

struct twin_list {
	twin_entry *entries;  // null until the first twin
	int32_t count;
	int watch_fd;         // inotify on the device folder, -1 when not watching
};

// The uinput nodes tried in turn: where the kernel and the device manager
// put it.
extern const char *const twin_uinput_nodes[3];

// How long the first pass waits for the system to open the twins, in all,
// and how long of that after the last open: a reader sets a node up after
// opening it (Android's event hub and libinput set its clock, which drops
// the events queued until then).
enum : int64_t {
	twin_ready_wait_ns = 2000LL * 1000 * 1000,
	twin_settle_ns = 100LL * 1000 * 1000,
};

// Starts an empty list and the watch of the device folder for opens of the
// twins' nodes, before any twin exists, so that no open is missed.
void twins_start(twin_list *twins);

// Makes the twin of `path` from `described`, or where that is null or lists
// no events (description_lists_events()) from the node's own description,
// read through a read-only open (device_open_readonly) and closed again;
// nothing is ever written to the node. Returns the twin's uinput
// descriptor, which the caller admits to its table (device_add), or -1
// after one line on stderr that names the path and the reason.
int twin_make(twin_list *twins, const char *path, const device_description *described);

// A libevdev description of `d` (the caller frees it), null without memory.
libevdev *twin_description_from(const device_description *d);

// Leaves out of a description what a twin must not have: key repeat (the
// kernel would repeat held keys on top of the REPEAT events the file holds)
// and force feedback (uinput holds such requests until its creator serves
// them). All else (name, ids, physical path, properties, every other type
// with its codes, axis ranges and resolution, slot count) is kept.
void twin_description_prepare(libevdev *description);

// Waits until another process has opened every twin's node (the system's
// input reader, which would lose what is written before), then
// twin_settle_ns, for at most twin_ready_wait_ns in all; where opens cannot
// be watched, the whole bound.
// Returns at once when there are no twins.
void twins_wait_ready(twin_list *twins);

// Removes every twin and frees the list; their descriptors stay the table's.
// Every path that ends a replay through twins ends here. A reader cannot
// read what is queued on a device that is gone (the kernel answers ENODEV),
// so the twins go no sooner than twin_settle_ns after `written_ns`, the
// last write to any of them (clock_now_ns(); 0 when none): a reader a few
// milliseconds late still gets the last lift. That wait is not cut short by
// a stop signal.
void twins_destroy(twin_list *twins, int64_t written_ns);
