// Replay on the recorded timeline (-t): each event of a pass is due at the
// pass's start plus its recorded offset, on absolute CLOCK_MONOTONIC
// deadlines, so the time that writes and wake-ups take never adds up.
//
// The schedule is plain arithmetic on times the caller passes in; only
// events_replay_timeline() reads the clock and sleeps. Ownership as for
// events_replay(): the list is read, never changed, and its descriptors stay
// the device table's.
#pragma once

#include <stdint.h>

#include "events.h"

// An event found later than this behind its deadline was held up by a stall
// (the process stopped or swapped out), not by wake-up latency: the rest of
// the pass moves by the delay instead of being written as one burst. Smaller
// lateness is caught up by writing at once. Wake-ups under load in an
// emulated guest came up to 21 ms late (bench/, the README): the bound stays
// well clear of that, so latency never shifts the timeline, and lets no more
// than six 120 Hz reports out back to back.
enum : int64_t { timeline_stall_ns = 50 * 1000 * 1000 };

// The offset of the event after `prev` from the pass's first event, in
// microseconds: `offset_us` plus the recorded gap as the default replay
// takes it (0 when `next` is not later), saturated at INT64_MAX.
int64_t timeline_offset_next(int64_t offset_us, const input_event &prev, const input_event &next);

// When an event of offset `offset_us` is due: `start_ns` (the pass's first
// write) plus `shift_ns` (the stalls so far) plus the offset divided by
// `speed` (-x), saturated.
int64_t timeline_due_ns(int64_t start_ns, int64_t shift_ns, int64_t offset_us,
			double speed = 1.0);

// The shift after finding an event due at `due_ns` at `now_ns`: grown by the
// lateness when it exceeds timeline_stall_ns, else unchanged.
int64_t timeline_shift(int64_t shift_ns, int64_t due_ns, int64_t now_ns);

// Plays one pass of `list` on its recorded timeline, its offsets divided by
// `speed` (-x). Failed writes, stop signals, `held` and `waiter` as for
// events_replay(); the time waited at a checkpoint moves the rest of the
// pass. Always returns 0.
int32_t events_replay_timeline(const event_list *list, double speed = 1.0,
			       held_list *held = nullptr, checkpoint_waiter *waiter = nullptr);
