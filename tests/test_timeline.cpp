// The timeline schedule as plain arithmetic, and the timeline replayer on
// pipes, stopped and continued from outside.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "helpers.h"
#include "timeline.h"

TEST(timeline, offsets_sum_the_recorded_gaps)
{
	// Stamps in microseconds and the offset each event is due at.
	struct stamp_case {
		std::vector<long long> stamps_us;
		std::vector<int64_t> offsets_us;
	};
	const stamp_case cases[] = {
		{{20897702414, 20897712414, 20897712414, 20897720747}, {0, 10000, 10000, 18333}},
		// An earlier stamp counts as no gap; what follows it is due after
		// the gap from it, as the default replay sleeps it.
		{{1000000, 3000000, 2000000, 2500000}, {0, 2000000, 2000000, 2500000}},
		{{5, 5, 5}, {0, 0, 0}},
	};
	for (const stamp_case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.stamps_us));
		int64_t offset = 0;
		for (size_t i = 1; i < c.stamps_us.size(); i++) {
			input_event prev = event_make(c.stamps_us[i - 1] / 1000000, c.stamps_us[i - 1] % 1000000, 0, 0, 0);
			input_event next = event_make(c.stamps_us[i] / 1000000, c.stamps_us[i] % 1000000, 0, 0, 0);
			offset = timeline_offset_next(offset, prev, next);
			EXPECT_EQ(offset, c.offsets_us[i]) << "event " << i;
		}
	}
	// Hand-edited stamps far apart saturate instead of wrapping.
	input_event a = event_make(1, 0, 0, 0, 0), b = event_make(2, 0, 0, 0, 0);
	EXPECT_EQ(timeline_offset_next(INT64_MAX - 5, a, b), INT64_MAX);
	EXPECT_EQ(timeline_offset_next(INT64_MAX, b, a), INT64_MAX);
}

TEST(timeline, due_times_and_the_stall_rule)
{
	EXPECT_EQ(timeline_due_ns(1000, 0, 0), 1000);
	EXPECT_EQ(timeline_due_ns(1000, 500, 3), 4500);
	EXPECT_EQ(timeline_due_ns(1000, 0, INT64_MAX), INT64_MAX);
	EXPECT_EQ(timeline_due_ns(INT64_MAX - 10, 20, 0), INT64_MAX);
	// -x divides the offsets, never the stalls' shift.
	EXPECT_EQ(timeline_due_ns(1000, 500, 3, 2.0), 3000);
	EXPECT_EQ(timeline_due_ns(1000, 500, 3, 0.5), 7500);
	EXPECT_EQ(timeline_due_ns(1000, 0, 1, 3.0), 1333);
	EXPECT_EQ(timeline_due_ns(1000, 0, INT64_MAX / 1000, 1e-9), INT64_MAX);

	struct stall_case {
		int64_t shift, due, now, shifted;
	};
	const int64_t bound = timeline_stall_ns;
	const stall_case cases[] = {
		{0, 1000, 900, 0},                      // early: slept to the deadline
		{0, 1000, 1000, 0},                     // on time
		{0, 1000, 1000 + bound, 0},             // late by wake-up latency: caught up
		{0, 1000, 1001 + bound, 1 + bound},     // held up: the rest moves by it
		{7, 1000, 501000000, 7 + 500999000},    // a stop of half a second
		{0, INT64_MIN, INT64_MAX, 0},           // nonsense times change nothing
	};
	for (const stall_case &c : cases)
		EXPECT_EQ(timeline_shift(c.shift, c.due, c.now), c.shifted)
			<< c.shift << " " << c.due << " " << c.now;
}

TEST(events_replay_timeline, keeps_the_timeline_and_its_shape_after_a_stop)
{
	// Twelve events 100 ms apart on one stamp each, into a pipe; the child
	// replaying them is stopped for half a second part way.
	const int n = 12;
	const int64_t gap_ns = 100000000;
	std::vector<event_entry> entries;
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	for (int i = 0; i < n; i++)
		entries.push_back({p[1], event_make(100 + i / 10, i % 10 * 100000, 1, 2, i)});
	event_list list = {entries.data(), n, {nullptr, 0}, {nullptr, 0, -1}};

	pid_t child = fork();
	if (child == 0) {
		events_replay_timeline(&list);
		_exit(0);
	}
	close(p[1]);
	std::vector<int64_t> at;
	input_event ev;
	while (read(p[0], &ev, sizeof(ev)) == ssize_t(sizeof(ev))) {
		at.push_back(now_ns());
		EXPECT_EQ(ev.value, int(at.size() - 1)) << "out of order";
		if (at.size() == 4) {
			kill(child, SIGSTOP);
			usleep(500000);
			kill(child, SIGCONT);
		}
	}
	int status;
	waitpid(child, &status, 0);
	close(p[0]);
	ASSERT_EQ(at.size(), size_t(n));

	// A gap is shorter than recorded only by the lateness the event before
	// it had made up: never a burst.
	for (int i = 1; i < n; i++)
		EXPECT_GE(at[size_t(i)] - at[size_t(i - 1)], gap_ns - timeline_stall_ns) << "gap " << i;
	// The stop holds up the rest by at least 400 ms; the reader stamps each
	// record when it is scheduled, which on a loaded machine can make the
	// span look shorter by a few milliseconds. Without the stall rule the
	// rest would come out at once and the span be no longer than recorded.
	EXPECT_GE(at.back() - at.front(), (n - 1) * gap_ns + 300000000) << "the stop was not kept";
}
