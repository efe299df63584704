// Record file loader and replayer (the recorder: recorder.h).
//
// Ownership: an event_list owns its `entries` array, its `devices` table
// (see devices.h), its `twins` (see twins.h) and its `checkpoints` (see
// checkpoint.h); the caller releases them with events_free() or, as the
// driver does, with twins_destroy(), devices_close(), checkpoints_free() and
// free(). Every entry's `fd` belongs to `devices` (or is
// -1): entries never own a descriptor.
#pragma once

#include <linux/input.h>
#include <stdint.h>

#include "checkpoint.h"
#include "devices.h"
#include "fit.h"
#include "held.h"
#include "twins.h"

struct event_entry {
	int32_t fd;          // the event's device, -1 when it was not admitted
	input_event event;   // as read from the record file
};

struct event_list {
	event_entry *entries;  // null while the list is empty
	int32_t count;         // events in file order
	device_list devices;   // devices admitted for these events
	twin_list twins;       // with -u: the twins whose descriptors `devices` holds
	checkpoint_list checkpoints = {};  // in file order, each before its event
};

// Fills the uninitialised `list` from the record file `path`, opening each
// named device once through device_open(). The file may be in the tool's own
// format or a getevent capture (see capture.h); where text of no known form
// ends the reading early, one message names the line. A path the file
// describes (getevent's -p, -lp and -i blocks, a recording made with -u) is
// played into the node that is that device, its axes fitted to the node's
// (see fit.h). The file's checkpoint lines go to `checkpoints`; one of no
// known form is skipped, said once. Always returns 0; the list is valid
// afterwards, empty when nothing could be read.
int32_t events_create(const char *path, event_list *list);

// events_create() for a file without a device column, as "getevent -t DEVICE"
// writes it: every event goes to `device`.
int32_t events_create_for_device(const char *path, const char *device, event_list *list);

// More twins than this are not made: a phone has 5 to 30 input devices, and
// each twin is a device more for the system to add and configure.
enum { events_twins_max = 64 };

// events_create(), or events_create_for_device() when `device` is not null,
// that admits for each named device its twin (twin_make()) instead of the
// node: made once the file is read, in the order the file first names the
// devices, from the file's description of the device where it has one
// (getevent's -p, -lp and -i blocks), else from the node's own; at most
// events_twins_max of them (said once).
int32_t events_create_twins(const char *path, const char *device, event_list *list);

// Opens the node that plays `path`, the device `described` says it is
// (fit_open()), and admits its descriptor to `devices` as `path`'s. `*scale`
// is the fitting of its axes where one is scaled (the caller frees it), else
// null. Returns the descriptor, -1 when no node plays it or the table cannot
// grow.
int events_node_open(fit_nodes *nodes, device_list *devices, const char *path,
		     const device_description &described, fit_scale **scale);

// Writes one entry's event to its descriptor; a failed or short write is
// reported on stderr ("write fd:%d event failed, %s"), the event is lost and
// false returned. What it writes is noted in `held` (may be null).
bool events_write(const event_entry &entry, held_list *held = nullptr);

// Plays one pass of `list`: writes each event to its descriptor and sleeps the
// recorded gap to the next one, divided by `speed` (-x). Ends early, after
// the write or sleep it is in, once a stop signal was caught (stop.h). What
// it writes is noted in `held` (may be null). With a `waiter` (may be null)
// the event that a checkpoint stands ahead of waits for its screen
// (checkpoint_wait()); a wait that times out ends the pass. Always returns 0.
int32_t events_replay(const event_list *list, double speed = 1.0, held_list *held = nullptr,
		      checkpoint_waiter *waiter = nullptr);

// A time span played at `speed`: `span` / `speed` rounded to the nearest,
// saturated at INT64_MAX; exactly `span` at speed 1, 0 for 0 or less.
int64_t events_span_at(int64_t span, double speed);

// The highest descriptor of the list's devices, -1 when there is none.
int events_max_fd(const event_list *list);

// The recorded gap from a to b in microseconds: 0 when b is not later,
// saturated where hand-edited stamps lie further apart than 64 bits hold.
int64_t events_gap_us(const input_event &a, const input_event &b);

// Removes the list's twins, closes its devices and frees its array: for a
// list that was not played (the driver waits for the twins' readers first,
// see twins_destroy()).
void events_free(event_list *list);
