// Replay through twins (-u): each device a record file names is played into
// a new virtual device made through uinput from the named node's own
// description, instead of into the node. A shell that may read the input
// nodes but not write them (the adb shell of a stock phone) may still use
// uinput, and the system's input reader takes a twin for the real device.
//
// libevdev reads the description and makes the twin (it knows the older
// setup record of kernels before 4.5); this module decides what the twin
// copies and when it is ready.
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

#include "devices.h"

struct libevdev;
struct libevdev_uinput;

struct twin_entry {
	libevdev_uinput *uinput;
	char node[device_path_size];  // the twin's own event node, "" when unknown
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

// The table's descriptor for `path`, making its twin on the first call: the
// node's description is read through a read-only open (device_open_readonly)
// and the twin admitted to `devices` under `path`. Where it cannot be made,
// one line on stderr names the path and the reason, and the path is
// admitted as -1, so that it is not tried again and its events fail to write.
// Nothing is ever written to the node itself.
int32_t twin_open(twin_list *twins, device_list *devices, const char *path);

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
void twins_destroy(twin_list *twins);
