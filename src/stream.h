// Replay of a stream as it comes (`evtape -p -`): the lines of a recorder
// that writes to a pipe (`evtape -u -`, on another machine, through adb),
// played into this machine's devices as they arrive, so that one phone
// follows another live.
//
// The description blocks before the first event line set the devices up
// once (twins made, or the nodes that are those devices found and their axes
// fitted, as a file's are); a block that comes later (a device plugged in
// meanwhile) sets its device up when it comes. A block is whole once a line
// that is not its own follows (an event, the next block, an empty line),
// however long the text pauses before it. The transport delivers in
// bursts, and a burst written as it came turns a fling into a jump: each
// event is due at its recorded offset plus a fixed delay, the jitter buffer,
// after the first event's arrival. An event that arrives late is written at
// once and the rest move by its lateness, so that their gaps stay; between
// gestures (the stream idle) the delay shrinks back to its setting.
//
// Ownership: stream_replay() owns everything it opens (the twins, the
// devices, the queue) and releases it before it returns; the descriptor it
// reads is the caller's.
#pragma once

#include <stdint.h>

// The delay between an event's arrival and its write, at most: what the
// transport's bursts may be late by without changing a gesture's gaps. On
// the test phones through adb, a gesture's gaps stayed within 2 ms (p95) at
// every delay from 0 to 30 ms, a late spike moving the rest as it should,
// and the latency grew with the delay from 15 ms on (bench/mirror.py,
// doc/performance.md); 10 ms takes up a wakeup's and a packet's bunching.
enum : int64_t { stream_delay_default_ns = 10LL * 1000 * 1000 };

// After this long without an event the next one starts a new gesture: the
// delay that lateness added before shrinks back to the setting.
enum : int64_t { stream_idle_ns = 250LL * 1000 * 1000 };

struct stream_settings {
	bool twins;         // -u: into twins of the described devices
	bool say_ready;     // -w: "ready" on stdout once the devices described first are set up
	int64_t delay_ns;   // the jitter buffer
};

// When events are due. The gaps of the stamps make the stream's own
// timeline, on which each event has an offset from the first; an event is
// due at base_ns plus its offset. A stamp that goes back (recordings joined,
// a recorder of another clock) starts anew from there with no gap, as a
// file's replay takes it: the timeline never goes back, so the events
// already queued keep their times.
struct stream_clock {
	bool started;
	int64_t base_ns;
	int64_t stamp_ns;   // the last event's stamp
	int64_t offset_ns;  // and its offset on the timeline
};

// The time an event stamped `stamp_ns` (its recorded time) that arrived at
// `arrival_ns` is due, after moving the clock as the rules above say; `idle`
// when nothing was written or queued for stream_idle_ns before it. The
// event's offset is then clock->offset_ns.
int64_t stream_due_ns(stream_clock *clock, int64_t stamp_ns, int64_t arrival_ns,
		      int64_t delay_ns, bool idle);

// Plays the stream on `fd` until it ends or a stop signal is caught
// (stop.h), then releases what it holds and removes its twins. Returns the
// number of events written.
int64_t stream_replay(int fd, const stream_settings &settings);
