#include "timeline.h"

#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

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

int64_t timeline_due_ns(int64_t start_ns, int64_t shift_ns, int64_t offset_us)
{
	int64_t offset_ns;
	if (__builtin_mul_overflow(offset_us, int64_t(1000), &offset_ns))
		offset_ns = INT64_MAX;
	return add_saturated(add_saturated(start_ns, shift_ns), offset_ns);
}

int64_t timeline_shift(int64_t shift_ns, int64_t due_ns, int64_t now_ns)
{
	int64_t late;
	if (__builtin_sub_overflow(now_ns, due_ns, &late) || late <= timeline_stall_ns)
		return shift_ns;
	return add_saturated(shift_ns, late);
}

// Sleeps to an absolute deadline and returns the time of waking. A deadline
// beyond what a time_t holds (32 bits on some ABIs) is slept towards in
// slices; a wait cut short by a stop and continue is simply taken up again.
static int64_t clock_sleep_until(int64_t due_ns)
{
	const int64_t slice_ns = int64_t(1000) * 1000000000;
	int64_t now = events_clock_ns();
	while (now < due_ns) {
		int64_t until = due_ns - now > slice_ns ? now + slice_ns : due_ns;
		timespec ts = {time_t(until / 1000000000), long(until % 1000000000)};
		int err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
		if (err != 0 && err != EINTR)
			break;
		now = events_clock_ns();
	}
	return now;
}

int32_t events_replay_timeline(const event_list *list)
{
	// Without it the kernel may wake us up to 50 us past each deadline.
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

	int64_t start = 0, shift = 0, offset = 0;
	for (int32_t i = 0; i < list->count; i++) {
		const event_entry &entry = list->entries[i];
		if (i == 0) {
			start = events_clock_ns();
		} else {
			offset = timeline_offset_next(offset, list->entries[i - 1].event, entry.event);
			int64_t due = timeline_due_ns(start, shift, offset);
			shift = timeline_shift(shift, due, clock_sleep_until(due));
		}
		events_write(entry);
	}
	return 0;
}
