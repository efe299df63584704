// What a replay holds down, and its release: events written into pipes, the
// releases read back from them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>


#include "helpers.h"
#include "stop.h"
#include "timeline.h"

namespace {

struct triple {
	unsigned type, code;
	int value;
	bool operator==(const triple &o) const
	{
		return type == o.type && code == o.code && value == o.value;
	}
};

void PrintTo(const triple &t, std::ostream *os)
{
	*os << "(" << t.type << ", " << t.code << ", " << t.value << ")";
}

struct held_case {
	const char *name;
	std::vector<triple> written;
	std::vector<triple> released;  // what held_release writes after them
};

const triple syn = {EV_SYN, SYN_REPORT, 0};

const held_case held_cases[] = {
	{"a_key_held", {{EV_KEY, KEY_A, 1}, syn}, {{EV_KEY, KEY_A, 0}, syn}},
	{"a_key_repeating", {{EV_KEY, KEY_A, 1}, {EV_KEY, KEY_A, 2}, syn}, {{EV_KEY, KEY_A, 0}, syn}},
	{"a_key_pressed_and_let_go", {{EV_KEY, KEY_A, 1}, syn, {EV_KEY, KEY_A, 0}, syn}, {}},
	{"two_slots_down_and_the_touch_button",
	 {{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, 7}, {EV_ABS, ABS_MT_SLOT, 1},
	  {EV_ABS, ABS_MT_TRACKING_ID, 8}, {EV_KEY, BTN_TOUCH, 1}, syn},
	 {{EV_KEY, BTN_TOUCH, 0}, {EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, -1},
	  {EV_ABS, ABS_MT_SLOT, 1}, {EV_ABS, ABS_MT_TRACKING_ID, -1}, syn}},
	{"the_slot_last_selected_selected_again",
	 {{EV_ABS, ABS_MT_SLOT, 2}, {EV_ABS, ABS_MT_TRACKING_ID, 9}, {EV_ABS, ABS_MT_SLOT, 4}, syn},
	 {{EV_ABS, ABS_MT_SLOT, 2}, {EV_ABS, ABS_MT_TRACKING_ID, -1}, {EV_ABS, ABS_MT_SLOT, 4}, syn}},
	{"a_touch_lifted", {{EV_ABS, ABS_MT_TRACKING_ID, 3}, syn, {EV_ABS, ABS_MT_TRACKING_ID, -1}, syn}, {}},
	{"slot_zero_without_a_slot_event", {{EV_ABS, ABS_MT_TRACKING_ID, 3}, syn},
	 {{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, -1}, syn}},
	// A slot the kernel would ignore: its touches are nobody's.
	{"a_slot_beyond_the_tracked_ones",
	 {{EV_ABS, ABS_MT_SLOT, 5000}, {EV_ABS, ABS_MT_TRACKING_ID, 3}, syn}, {}},
	{"other_events_hold_nothing",
	 {{EV_ABS, ABS_X, 5}, {EV_MSC, MSC_SCAN, 4}, {EV_SW, SW_LID, 1}, {EV_REL, REL_X, 1}, syn}, {}},
};

struct held_cases_test : ::testing::TestWithParam<held_case> {};

std::vector<triple> pipe_drain(int fd)
{
	std::vector<triple> got;
	input_event ev;
	while (read(fd, &ev, sizeof(ev)) == ssize_t(sizeof(ev)))
		got.push_back({ev.type, ev.code, ev.value});
	return got;
}

}  // namespace

TEST_P(held_cases_test, release_what_the_written_events_hold)
{
	const held_case &c = GetParam();
	int p[2];
	ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
	std::vector<event_entry> entries;
	for (const triple &t : c.written)
		entries.push_back({p[1], event_make(1, 0, t.type, t.code, t.value)});
	event_list list = {entries.data(), int32_t(entries.size()), {nullptr, 0}, {nullptr, 0, -1}};
	held_list held;
	ASSERT_TRUE(held_start(&held, p[1]));
	events_replay(&list, 1.0, &held);
	EXPECT_EQ(pipe_drain(p[0]).size(), c.written.size());
	EXPECT_EQ(held_release(&held), c.released.empty() ? 0 : 1);
	EXPECT_EQ(pipe_drain(p[0]), c.released);
	// Released once: nothing is held any more.
	EXPECT_EQ(held_release(&held), 0);
	held_free(&held);
	close(p[0]);
	close(p[1]);
}

INSTANTIATE_TEST_SUITE_P(held, held_cases_test, ::testing::ValuesIn(held_cases),
			 [](const ::testing::TestParamInfo<held_case> &info) {
				 return std::string(info.param.name);
			 });

// Only what reached its device is held; each device is released on its own.
TEST(held_release, each_device_what_reached_it)
{
	int a[2], b[2];
	ASSERT_EQ(pipe2(a, O_NONBLOCK), 0);
	ASSERT_EQ(pipe2(b, O_NONBLOCK), 0);
	event_entry entries[] = {
		{a[1], event_make(1, 0, EV_KEY, KEY_B, 1)},
		{-1, event_make(1, 0, EV_KEY, KEY_C, 1)},  // a device that did not open
		{b[1], event_make(1, 0, EV_KEY, KEY_D, 1)},
	};
	event_list list = {entries, 3, {nullptr, 0}, {nullptr, 0, -1}};
	held_list held;
	ASSERT_TRUE(held_start(&held, a[1] > b[1] ? a[1] : b[1]));
	stderr_capture capture = stderr_capture_begin();
	events_replay_timeline(&list, 1.0, &held);
	stderr_capture_end(&capture);
	pipe_drain(a[0]);
	pipe_drain(b[0]);
	EXPECT_EQ(held_release(&held), 2);
	EXPECT_EQ(pipe_drain(a[0]), (std::vector<triple>{{EV_KEY, KEY_B, 0}, syn}));
	EXPECT_EQ(pipe_drain(b[0]), (std::vector<triple>{{EV_KEY, KEY_D, 0}, syn}));
	held_free(&held);
	for (int fd : {a[0], a[1], b[0], b[1]})
		close(fd);
}

// A stop signal ends a pass in the middle of a long gap, in both modes, and
// what was written before it is held.
TEST(events_replay, a_stop_signal_ends_the_pass_in_a_gap)
{
	for (bool timeline : {false, true}) {
		SCOPED_TRACE(timeline ? "timeline" : "default");
		int p[2];
		ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
		event_entry entries[] = {
			{p[1], event_make(1, 0, EV_KEY, KEY_A, 1)},
			{p[1], event_make(1, 0, EV_SYN, SYN_REPORT, 0)},
			{p[1], event_make(61, 0, EV_KEY, KEY_A, 0)},  // a minute later
		};
		event_list list = {entries, 3, {nullptr, 0}, {nullptr, 0, -1}};
		held_list held;
		ASSERT_TRUE(held_start(&held, p[1]));
		stop_signals signals;
		stop_signals_catch(&signals, false);
		// A process of its own sends the signal, as kill does.
		pid_t self = getpid();
		pid_t stopper = fork();
		ASSERT_GE(stopper, 0);
		if (stopper == 0) {
			usleep(100 * 1000);
			kill(self, SIGTERM);
			_exit(0);
		}
		long long start = now_ms();
		if (timeline)
			events_replay_timeline(&list, 1.0, &held);
		else
			events_replay(&list, 1.0, &held);
		long long elapsed = now_ms() - start;
		waitpid(stopper, nullptr, 0);
		EXPECT_EQ(stop_signal(), SIGTERM);
		stop_signals_restore(&signals);
		// Forgotten, or every later sleep of the suite would end at once.
		stop_signals_catch(&signals, false);
		stop_signals_restore(&signals);
		EXPECT_LT(elapsed, 30000) << "the gap was slept to its end";
		EXPECT_EQ(pipe_drain(p[0]).size(), 2u);
		EXPECT_EQ(held_release(&held), 1);
		EXPECT_EQ(pipe_drain(p[0]), (std::vector<triple>{{EV_KEY, KEY_A, 0}, syn}));
		held_free(&held);
		close(p[0]);
		close(p[1]);
	}
}
