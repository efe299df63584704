// The recorder: every event of the device table as one line of the record
// file, read in batches and kept durable.
//
// On every wakeup each ready device's queued events are read in one read
// (at most record_batch_max), and all the lines of that wakeup go out in one
// write, oldest stamp first across the devices. The file is synced at least
// once a second while lines are written (on a thread of its own, so that a
// slow sync never holds up reading), never while nothing happens, and once
// more when recording ends: a crash of the machine costs at most the last
// second.
//
// Ownership: the recorder owns its queues, its line buffer and the record
// file while it runs. The table's descriptors stay the table's; those of
// devices that go are closed through device_drop_at(). The stop signals'
// handlers keep one flag, the only state that outlives a call.
#pragma once

#include <linux/input.h>
#include <stdint.h>

#include "checkpoint.h"
#include "devices.h"
#include "watch.h"

enum { record_batch_max = 64 };

// How often lines written are made durable at least, in nanoseconds.
enum : int64_t { record_sync_interval_ns = 1000LL * 1000 * 1000 };

// After a wakeup with input the recorder lets more gather before it reads
// again, so that one wakeup takes several reports: for the time the busiest
// device takes to send record_gather_events at the rate it has shown of late, at
// most record_gather_max_ns, and not at all above record_gather_rate_max
// events per second. The smallest queue the kernel keeps for a reader holds
// 64 events.
enum { record_gather_events = 32, record_gather_rate_max = 10000 };
enum : int64_t {
	record_gather_max_ns = 8LL * 1000 * 1000,
	record_rate_window_ns = 100LL * 1000 * 1000,  // over which the rate is seen
};

// How long to let input gather after the busiest devices gave `events`
// events in `elapsed_ns`.
int64_t record_gather_ns(int32_t events, int64_t elapsed_ns);

// One device's events read and not yet written, in read order.
struct record_queue {
	input_event events[record_batch_max];
	int32_t head;   // first unwritten event
	int32_t count;  // unwritten events from head
	bool cut;       // the last read filled the queue: more may wait in the kernel
	checkpoint_keys keys;  // what the device holds down (-k)
};

// An event taken for writing, with the table index of its device.
struct record_pick {
	int32_t device;
	input_event event;
};

// Takes the unwritten events of `queues` (one per device, in table order)
// into `picks`, oldest stamp first, equal stamps in table order, each
// device's own events in read order. Unless `all`, it stops where a cut
// queue runs empty: what that device still has queued may be older than the
// rest, which stays for the next wakeup. Returns the number taken; `picks`
// has room for every unwritten event.
int32_t record_merge(record_queue *queues, int32_t count, bool all, record_pick *picks);

// Whether lines written since `synced_ns` are to be synced at `now_ns`:
// only when there are some (`dirty`) and a second has passed.
bool record_sync_due(int64_t now_ns, int64_t synced_ns, bool dirty);

// How long the wait for input may last, in milliseconds, so that a sync is
// never late: -1 (no limit) while nothing waits to be synced.
int record_wait_ms(int64_t now_ns, int64_t synced_ns, bool dirty);

// Records every event of `list` as one line of `path` until a read fails
// (returns 1) or the process is stopped. With a `watch` (may be null) the
// devices that appear meanwhile are admitted to `list` and recorded too. A
// device that goes (hangs up without input, or its node is removed) is
// dropped from `list` and its descriptor closed. Returns 0 when `path` cannot
// be opened, 1 when recording ends on a failed read, a failed write or sync
// of the record file, a failed wait, no memory, or a stop signal (SIGINT,
// SIGTERM, SIGHUP: see stop.h; the caller then ends by it).
//
// With `path` "-" the lines go to standard output. Where that is a pipe or a
// socket, a stop signal ends the recording even while its reader takes
// nothing: each write waits for room where the signal is let through, and
// takes whole lines of at most PIPE_BUF bytes, which a pipe takes whole or
// not at all: a stop leaves no line cut short for the reader. Standard
// output's open file is left blocking, as other writers that share it (2>&1,
// a shell's group) expect.
//
// With `describe` (-u) the file begins with a description block of each
// device (getevent's -i form, numbers only; see description.h), and a device
// admitted later gets its block before its first line.
//
// With `checkpoints` (-k) the screen is read from `source` (screenrecord's
// frames, or screencap's samples while input is idle), and a gesture made
// on a still screen gets a checkpoint line ahead of its first event
// (checkpoint.h); where neither can run, that is said once and recording
// goes on without. A stream takes none.
int32_t events_recorder(device_list *list, const char *path, device_watch *watch,
			bool describe = false, bool checkpoints = false,
			screen_source source = screen_source_frames);
