// The replayer on real descriptors: pipes take the written records.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "helpers.h"

namespace {

struct gap_case {
	input_event a, b;
	int64_t gap;
};

}  // namespace

TEST(events_gap_us, recorded_gaps)
{
	const gap_case cases[] = {
		{event_make(20897, 702414, 0, 0, 0), event_make(20897, 712414, 0, 0, 0), 10000},
		{event_make(20897, 702414, 3, 0, 1), event_make(20897, 702414, 0, 0, 0), 0},
		{event_make(10, 999999, 0, 0, 0), event_make(11, 0, 0, 0, 0), 1},
		{event_make(11, 0, 0, 0, 0), event_make(10, 999999, 0, 0, 0), 0},  // earlier: no sleep
		{event_make(0, 0, 0, 0, 0), event_make(5000, 0, 0, 0, 0), 5000000000LL},  // past usleep's range
		// Stamps as far apart as the ABI's seconds go: past 64 bits of
		// microseconds (64-bit builds) or just inside them (32-bit).
		{event_make(LONG_MIN, 0, 0, 0, 0), event_make(LONG_MAX, 0, 0, 0, 0),
		 LONG_MAX > INT32_MAX ? INT64_MAX : (int64_t(LONG_MAX) - LONG_MIN) * 1000000},
		{event_make(LONG_MAX, 0, 0, 0, 0), event_make(LONG_MIN, 0, 0, 0, 0), 0},
		{event_make(LONG_MAX, 999999, 0, 0, 0), event_make(LONG_MAX, 0, 0, 0, 0), 0},
		// Hand-edited microseconds carry into the seconds.
		{event_make(1, -500000, 0, 0, 0), event_make(0, 600000, 0, 0, 0), 100000},
		{event_make(0, 0, 0, 0, 0), event_make(0, -1, 0, 0, 0), 0},
		{event_make(5, 999999, 0, 0, 0), event_make(4, 2000001, 0, 0, 0), 2},
	};
	for (const gap_case &c : cases)
		EXPECT_EQ(events_gap_us(c.a, c.b), c.gap);
}

TEST(events_replay, writes_each_record_in_order_and_sleeps_the_gaps)
{
	int a[2], b[2];
	ASSERT_EQ(pipe(a), 0);
	ASSERT_EQ(pipe(b), 0);
	event_entry entries[] = {
		{a[1], event_make(100, 0, 3, 0x35, 177)},
		{b[1], event_make(100, 0, 0, 0, 0)},
		{a[1], event_make(100, 20000, 1, 0x74, -1)},
		{a[1], event_make(100, 10000, 0, 0, 0)},  // earlier than the one before
		{b[1], event_make(100, 30000, 0, 0, 0)},
	};
	event_list list = {entries, 5, {nullptr, 0}, {nullptr, 0, -1}};

	long long start = now_ns() / 1000;
	EXPECT_EQ(events_replay(&list), 0);
	long long elapsed = now_ns() / 1000 - start;
	EXPECT_GE(elapsed, 20000 + 20000) << "a recorded gap was not slept";

	input_event got[3];
	ASSERT_EQ(read(a[0], got, sizeof(got)), ssize_t(sizeof(got)));
	EXPECT_EQ(memcmp(&got[0], &entries[0].event, sizeof(input_event)), 0);
	EXPECT_EQ(memcmp(&got[1], &entries[2].event, sizeof(input_event)), 0);
	EXPECT_EQ(memcmp(&got[2], &entries[3].event, sizeof(input_event)), 0);
	ASSERT_EQ(read(b[0], got, 2 * sizeof(input_event)), ssize_t(2 * sizeof(input_event)));
	EXPECT_EQ(memcmp(&got[0], &entries[1].event, sizeof(input_event)), 0);
	EXPECT_EQ(memcmp(&got[1], &entries[4].event, sizeof(input_event)), 0);
	for (int fd : {a[0], a[1], b[0], b[1]})
		close(fd);
}

TEST(events_replay, failed_writes_are_reported_on_every_pass)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	close(p[0]);  // writes into a pipe without reader fail
	signal(SIGPIPE, SIG_IGN);
	event_entry entries[] = {
		{-1, event_make(1, 0, 1, 2, 3)},
		{p[1], event_make(1, 0, 0, 0, 0)},
	};
	event_list list = {entries, 2, {nullptr, 0}, {nullptr, 0, -1}};
	stderr_capture capture = stderr_capture_begin();
	events_replay(&list);
	events_replay(&list);
	std::string pass = "write fd:-1 event failed, Bad file descriptor\n"
			   "write fd:" + std::to_string(p[1]) + " event failed, Broken pipe\n";
	EXPECT_EQ(stderr_capture_end(&capture), pass + pass);
	close(p[1]);
}

TEST(events_replay, empty_list_writes_nothing)
{
	event_list list = {nullptr, 0, {nullptr, 0}, {nullptr, 0, -1}};
	stderr_capture capture = stderr_capture_begin();
	EXPECT_EQ(events_replay(&list), 0);
	EXPECT_EQ(stderr_capture_end(&capture), "");
}

TEST(events_span_at, gaps_at_a_speed)
{
	struct span_case {
		int64_t span;
		double speed;
		int64_t at;
	};
	const span_case cases[] = {
		{10000, 1.0, 10000},
		{10000, 2.0, 5000},
		{10000, 0.5, 20000},
		{3, 2.0, 2},                    // 1.5 rounds to the nearest, up
		{1, 3.0, 0},                    // below 1 us: no gap
		{1000, 1e300, 0},
		{0, 0.5, 0},
		{-5, 2.0, 0},                   // an earlier stamp is no gap at any speed
		{INT64_MAX, 1.0, INT64_MAX},    // exact at speed 1
		{INT64_MAX / 2, 1e-300, INT64_MAX},  // saturated
		{1LL << 53, 1.0, 1LL << 53},
	};
	for (const span_case &c : cases)
		EXPECT_EQ(events_span_at(c.span, c.speed), c.at) << c.span << " at " << c.speed;
}

TEST(events_replay, gaps_divided_by_the_speed)
{
	for (double speed : {2.0, 0.5}) {
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		event_entry entries[] = {
			{p[1], event_make(100, 0, 0, 0, 0)},
			{p[1], event_make(100, 40000, 0, 0, 0)},
		};
		event_list list = {entries, 2, {nullptr, 0}, {nullptr, 0, -1}};
		long long start = now_ns() / 1000;
		events_replay(&list, speed);
		EXPECT_GE(now_ns() / 1000 - start, int64_t(40000 / speed)) << speed;
		input_event got[2];
		EXPECT_EQ(read(p[0], got, sizeof(got)), ssize_t(sizeof(got)));
		close(p[0]);
		close(p[1]);
	}
}
