// Watching the device folder while recording, so that devices which appear
// later (a Bluetooth keyboard, an OTG device, a late sensor hub) are recorded
// and those whose node goes are let go.
//
// Ownership: a device_watch owns its inotify descriptor until
// device_watch_stop(). Devices it admits or drops belong to the device_list
// it is handed, as any device_open() result does.
#pragma once

#include <limits.h>

#include "choose.h"
#include "devices.h"

// Nodes refused for lack of permission when they appeared, tried again when
// their owner or mode changes: the device manager (ueventd, udev) creates a
// node first and gives it its group a moment later.
enum { watch_waiting_max = 16 };

struct device_watch {
	int fd;                      // inotify descriptor, -1 when not watching
	char dir[device_path_size];  // the folder watched, without a final "/"
	char waiting[watch_waiting_max][NAME_MAX + 1];
	int32_t waiting_count;
	const device_choice *choice;  // the devices to admit (-e), null for all
};

// Starts watching `dir` for nodes that come and go. On failure says on stderr
// that devices added later will not be recorded (unless `dir` is missing,
// which the scan reports) and returns false, leaving `watch->fd` at -1.
bool device_watch_start(device_watch *watch, const char *dir);

// Called with the index of a device about to be dropped, while `list` still
// holds it, by a caller that keeps something of its own per table entry
// (the recorder's queues): it settles that and moves it as the table will.
using device_drop_hook = void (*)(void *context, const device_list *list, int32_t index);

// Takes every notification pending on the watch: a node that appears is
// admitted by device_open_recording() where the watch's choice takes it, and if refused for lack of permission
// tried again, silently, when its owner or mode changes; a node that goes is
// dropped from `list` (device_drop_at()), `before_drop` (may be null) called
// first with `context`. Returns true when the table changed; the devices it
// admitted that are still there are the last `*admitted` entries.
bool device_watch_read(device_watch *watch, device_list *list, int32_t *admitted,
		       device_drop_hook before_drop = nullptr, void *context = nullptr);

void device_watch_stop(device_watch *watch);
