// The monotonic clock and the sleeps that pace replay, the recorder's syncs
// and the twins' wait.
//
// A sleep ends early once a stop signal was caught (stop.h), so that a
// replay, its pauses and the twins' wait end within a fraction of a second
// of Ctrl-C or kill, however long the recorded gap. Its one state is the
// watch below, set by the owner of what it watches.
#pragma once

#include <stdint.h>

// CLOCK_MONOTONIC in nanoseconds.
int64_t clock_now_ns();

// Sleeps `us` microseconds, any amount a signed 64-bit count holds; 0 or less
// still yields the processor once, as usleep(0) does.
void clock_sleep_us(int64_t us);

// Sleeps to the absolute CLOCK_MONOTONIC deadline `due_ns` and returns the
// time of waking; at once when it has passed.
int64_t clock_sleep_until(int64_t due_ns);

// A descriptor the sleeps watch while one is set (the frames a replay's
// checkpoints read): a sleep then waits in poll on it, and calls `ready`
// whenever it wakes, so that what comes is read as it comes and the sleep
// still ends at its time. `fd` gives the descriptor, -1 when there is none
// at the moment. One at a time; null clears it. A sleep ends late by what
// `ready` takes: the frames' takes no time, but for reaping a child that
// closed its output (200 naps of a millisecond) or ending one (50).
struct clock_watch {
	int (*fd)(void *context);
	void (*ready)(void *context, int64_t now_ns);
	void *context;
};
void clock_watch_set(const clock_watch *watch);
