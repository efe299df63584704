// The stream's schedule: when each event is due, as the jitter buffer
// rules say (the replay itself runs on real devices in the guest).
#include <gtest/gtest.h>

#include <vector>

#include "stream.h"

namespace {

const int64_t ms = 1000 * 1000;

struct arrival {
	int64_t stamp_ms, arrival_ms;
	bool idle;
	int64_t due_ms;  // expected
};

TEST(stream_due, a_burst_keeps_its_gaps_and_a_late_event_moves_the_rest)
{
	const int64_t delay = 30 * ms;
	const arrival cases[] = {
		// The first: its arrival plus the delay.
		{1000, 50, false, 80},
		// A burst of the next two, at once: their recorded gaps.
		{1008, 60, false, 88},
		{1016, 60, false, 96},
		// Held up 40 ms in transit: late, so at once, and the next
		// keeps its gap behind it.
		{1024, 144, false, 144},
		{1032, 145, false, 152},
		// After a pause, a new gesture: the delay back to its setting.
		{3000, 2200, true, 2230},
		{3008, 2201, false, 2238},
	};
	stream_clock clock = {};
	for (const arrival &a : cases) {
		SCOPED_TRACE(a.stamp_ms);
		EXPECT_EQ(stream_due_ns(&clock, a.stamp_ms * ms, a.arrival_ms * ms, delay, a.idle),
			  a.due_ms * ms);
	}
}

TEST(stream_due, a_stamp_that_goes_back_starts_anew_behind_the_last)
{
	// Two recordings joined, the second stamped 60 s before the first
	// ended: it follows at once, its own gaps kept, and what is queued of
	// the first stays due when it was.
	const int64_t delay = 30 * ms;
	const arrival cases[] = {
		{100000, 50, false, 80},
		{100008, 50, false, 88},
		{40000, 50, false, 88},
		{40008, 50, false, 96},
		// Late, it moves the rest as ever.
		{40016, 200, false, 200},
		{40024, 200, false, 208},
	};
	stream_clock clock = {};
	std::vector<int64_t> offsets;  // what the queue keeps of each
	for (const arrival &a : cases) {
		SCOPED_TRACE(a.stamp_ms);
		EXPECT_EQ(stream_due_ns(&clock, a.stamp_ms * ms, a.arrival_ms * ms, delay, a.idle),
			  a.due_ms * ms);
		offsets.push_back(clock.offset_ns);
		// Up to the late one, everything queued is due when it was.
		for (size_t i = 0; offsets.size() <= 4 && i < offsets.size(); i++)
			EXPECT_EQ(clock.base_ns + offsets[i], cases[i].due_ms * ms) << i;
	}
}

TEST(stream_due, no_delay_plays_each_at_its_arrival_or_its_gap)
{
	stream_clock clock = {};
	EXPECT_EQ(stream_due_ns(&clock, 5 * ms, 100 * ms, 0, false), 100 * ms);
	EXPECT_EQ(stream_due_ns(&clock, 13 * ms, 101 * ms, 0, false), 108 * ms);
	EXPECT_EQ(stream_due_ns(&clock, 14 * ms, 120 * ms, 0, false), 120 * ms);
}

}  // namespace
