// The monotonic clock and the sleeps that pace replay, the recorder's syncs
// and the twins' wait.
//
// A sleep ends early once a stop signal was caught (stop.h), so that a
// replay, its pauses and the twins' wait end within a fraction of a second
// of Ctrl-C or kill, however long the recorded gap. No state of its own.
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
