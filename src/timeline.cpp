#include "timeline.h"

#include "clock.h"
#include "stop.h"

#include <sys/prctl.h>

static int64_t add_saturated(int64_t a, int64_t b)
{
	int64_t sum;
	if (__builtin_add_overflow(a, b, &sum))
		return b > 0 ? INT64_MAX : INT64_MIN;
	return sum;
}

int64_t timeline_offset_next(int64_t offset_us, const input_event &prev, const input_event &next)
{
	return add_saturated(offset_us, events_gap_us(prev, next));
}

int64_t timeline_due_ns(int64_t start_ns, int64_t shift_ns, int64_t offset_us, double speed)
{
	int64_t offset_ns;
	if (__builtin_mul_overflow(offset_us, int64_t(1000), &offset_ns))
		offset_ns = INT64_MAX;
	return add_saturated(add_saturated(start_ns, shift_ns), events_span_at(offset_ns, speed));
}

int64_t timeline_shift(int64_t shift_ns, int64_t due_ns, int64_t now_ns)
{
	int64_t late;
	if (__builtin_sub_overflow(now_ns, due_ns, &late) || late <= timeline_stall_ns)
		return shift_ns;
	return add_saturated(shift_ns, late);
}

int32_t events_replay_timeline(const event_list *list, double speed, held_list *held,
			       checkpoint_waiter *waiter)
{
	// Without it the kernel may wake us up to 50 us past each deadline.
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

	int64_t start = 0, shift = 0, offset = 0;
	int32_t next_checkpoint = 0;
	for (int32_t i = 0; i < list->count; i++) {
		const event_entry &entry = list->entries[i];
		int64_t due;
		if (i == 0) {
			start = due = clock_now_ns();
		} else {
			offset = timeline_offset_next(offset, list->entries[i - 1].event, entry.event);
			due = timeline_due_ns(start, shift, offset, speed);
		}
		if (checkpoint_ahead(waiter, &list->checkpoints, &next_checkpoint, i)) {
			// Sleeps to the deadline itself, sampling ahead; what it
			// waits past it moves the rest of the pass.
			shift = add_saturated(shift, checkpoint_wait(waiter, &list->checkpoints,
								     &next_checkpoint, i, due));
			if (waiter->timed_out)
				break;
		} else if (i > 0) {
			shift = timeline_shift(shift, due, clock_sleep_until(due));
		}
		if (stop_signal())
			break;
		events_write(entry, held);
	}
	return 0;
}
