// Checkpoints end to end on this machine: the recorder with -k on real
// descriptors (pipes), and replay by the built binary, each with a stub
// screencap on PATH (a script in the test's temp folder) that prints a raw
// image the test chooses and counts its runs.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "checkpoint.h"
#include "helpers.h"
#include "recorder.h"
#include "screen_paint.h"

namespace {

// Screens of 2 x 1 pixels: on a 2x1 grid the recorded one is "00ff", the
// other "ff00".
std::string screen_raw(bool recorded)
{
	paint_image im = {2, 1, std::vector<uint8_t>(8, 0)};
	im.fill(recorded ? 0.5 : 0, 0, recorded ? 1 : 0.5, 1, 0xffffff);
	return screencap_raw(im);
}

struct screen_stub {
	std::string dir;
	std::string saved_path;

	// A screencap in `dir` that prints `dir`/screen.raw, or
	// `dir`/later.raw from its run number `dir`/after on, and counts its
	// runs in `dir`/count.
	explicit screen_stub(const std::string &folder) : dir(folder)
	{
		file_write(dir + "/screencap",
			   "#!/bin/sh\n"
			   "d=" + dir + "\n"
			   "n=$(cat $d/count 2>/dev/null || echo 0)\n"
			   "echo $((n + 1)) > $d/count.new && mv $d/count.new $d/count\n"
			   "[ -f $d/sigign ] && grep SigIgn /proc/$$/status > $d/sigign.out\n"
			   "[ -f $d/fail ] && exit 1\n"
			   "[ -f $d/hang ] && { echo $$ > $d/pid; exec sleep 100; }\n"
			   "if [ -f $d/after ] && [ $n -ge $(cat $d/after) ]; then\n"
			   "  cat $d/later.raw\n"
			   "elif [ -f $d/alternate ] && [ $((n % 2)) = 1 ]; then\n"
			   "  cat $d/later.raw\n"
			   "else\n"
			   "  cat $d/screen.raw\n"
			   "fi\n");
		chmod((dir + "/screencap").c_str(), 0755);
		const char *path = getenv("PATH");
		saved_path = path ? path : "/usr/bin:/bin";
		setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
	}
	~screen_stub()
	{
		setenv("PATH", saved_path.c_str(), 1);
		for (const char *name : {"screencap", "count", "screen.raw", "later.raw", "after",
					 "alternate", "fail", "hang", "pid", "sigign", "sigign.out"})
			unlink((dir + "/" + name).c_str());
	}
	int runs() const
	{
		std::string text = file_read(dir + "/count");
		return text.empty() ? 0 : atoi(text.c_str());
	}
	// Waits, half a minute at most, until it has run `n` times.
	bool wait_runs(int n) const
	{
		long long deadline = now_ms() + 30000;
		while (runs() < n && now_ms() < deadline)
			usleep(5000);
		return runs() >= n;
	}
};

const std::string device_line = "[   20897.702414] /nonexistent/event1: 0001 0002 00000003\n";
const std::string open_failed = "could not open /nonexistent/event1, No such file or directory\n";
const std::string write_failed = "write fd:-1 event failed, Bad file descriptor\n";
const std::string checkpoint_line = "checkpoint [   20897.700000] 2x1 00ff\n";

struct replay_fixture : ::testing::Test {
	std::string dir = temp_dir_make();
	screen_stub stub{dir};

	void SetUp() override
	{
		file_write(dir + "/screen.raw", screen_raw(true));
		file_write(dir + "/later.raw", screen_raw(false));
		file_write(dir + "/f", checkpoint_line + device_line);
	}
	void TearDown() override
	{
		unlink((dir + "/f").c_str());
		unlink((dir + "/plain").c_str());
	}
};

}  // namespace

TEST_F(replay_fixture, a_matching_screen_plays_at_once_and_a_file_without_checkpoints_never_samples)
{
	run_result r = evtape_run({"-p", "f"}, nullptr, dir);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "[0]replay delay us:0\n");
	EXPECT_EQ(r.err, open_failed + write_failed);
	EXPECT_EQ(stub.runs(), 1);

	file_write(dir + "/plain", device_line);
	unlink((dir + "/count").c_str());
	r = evtape_run({"-p", "-c", "2", "plain"}, nullptr, dir);
	EXPECT_EQ(r.out, "[1]replay delay us:0\n[0]replay delay us:0\n");
	EXPECT_EQ(stub.runs(), 0);
}

TEST_F(replay_fixture, the_gesture_waits_until_the_screen_is_the_recorded_one)
{
	// The first three samples show the other screen.
	file_write(dir + "/screen.raw", screen_raw(false));
	file_write(dir + "/later.raw", screen_raw(true));
	file_write(dir + "/after", "3");
	for (const char *timeline : {"-r", "-t"}) {
		SCOPED_TRACE(timeline);
		unlink((dir + "/count").c_str());
		long long started = now_ms();
		run_result r = evtape_run({"-p", timeline, "f"}, nullptr, dir);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "[0]replay delay us:0\n");
		EXPECT_EQ(r.err, open_failed + write_failed);
		EXPECT_EQ(stub.runs(), 4);
		// Samples at most every tenth of a second.
		EXPECT_GE(now_ms() - started, 300);
	}
}

TEST_F(replay_fixture, a_wait_past_its_limit_stops_the_replay_with_its_line_and_status)
{
	file_write(dir + "/screen.raw", screen_raw(false));
	const std::string timed_out =
		"checkpoint 1 [   20897.700000]: the screen is not the recorded one after 0.3 s "
		"(distance 100.0, a match is 2.0 or less); replay stopped\n";
	for (const char *timeline : {"-r", "-t"}) {
		SCOPED_TRACE(timeline);
		run_result r = evtape_run({"-p", timeline, "-c", "3", "-m", "0.3", "f"}, nullptr, dir);
		EXPECT_EQ(r.status, checkpoint_timeout_status);
		EXPECT_EQ(r.out, "");  // no pass was played through
		ASSERT_EQ(r.err.rfind(open_failed + timed_out, 0), 0u) << r.err;
		std::string screen = r.err.substr(open_failed.size() + timed_out.size());
		EXPECT_TRUE(std::regex_match(screen, std::regex("screen \\[ *[0-9]+\\.[0-9]{6}\\] 2x1 ff00\n")))
			<< screen;
	}
	// -m 0 looks once.
	unlink((dir + "/count").c_str());
	run_result once = evtape_run({"-p", "-m", "0", "f"}, nullptr, dir);
	EXPECT_EQ(once.status, checkpoint_timeout_status);
	EXPECT_EQ(stub.runs(), 1);
	// The second checkpoint of the file is the one named.
	file_write(dir + "/f", device_line + "checkpoint [   20897.600000] 2x1 ff00 x\n" +
				       device_line + checkpoint_line + device_line);
	run_result second = evtape_run({"-p", "-m", "0", "f"}, nullptr, dir);
	EXPECT_EQ(second.status, checkpoint_timeout_status);
	EXPECT_NE(second.err.find(open_failed + write_failed + write_failed + "checkpoint 2 [   20897.700000]: "),
		  std::string::npos)
		<< second.err;
}

TEST_F(replay_fixture, blind_or_without_screencap_it_plays_as_before)
{
	file_write(dir + "/screen.raw", screen_raw(false));
	run_result blind = evtape_run({"-p", "-n", "-m", "0", "f"}, nullptr, dir);
	EXPECT_EQ(blind.status, 0);
	EXPECT_EQ(blind.out, "[0]replay delay us:0\n");
	EXPECT_EQ(blind.err, open_failed + write_failed);
	EXPECT_EQ(stub.runs(), 0);

	file_write(dir + "/fail", "");
	run_result failing = evtape_run({"-p", "-c", "2", "f"}, nullptr, dir);
	EXPECT_EQ(failing.status, 0);
	EXPECT_EQ(failing.out, "[1]replay delay us:0\n[0]replay delay us:0\n");
	EXPECT_EQ(failing.err, open_failed + "screencap: " + dir +
				       "/screencap exited with status 1; the checkpoints are not "
				       "waited for\n" +
				       write_failed + write_failed);
	EXPECT_EQ(stub.runs(), 1);

	setenv("PATH", (dir + "/nowhere").c_str(), 1);
	run_result missing = evtape_run({"-p", "f"}, nullptr, dir);
	EXPECT_EQ(missing.status, 0);
	EXPECT_EQ(missing.err, open_failed +
				       "screencap: not found on PATH; the checkpoints are not waited for\n" +
				       write_failed);
}

TEST_F(replay_fixture, bad_longest_waits_play_nothing)
{
	for (const char *value : {"-1", "x", "", "nan", "1s"}) {
		SCOPED_TRACE(value);
		run_result r = evtape_run({"-p", "-m", value, "f"}, nullptr, dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, std::string("-m ") + value +
					 ": the longest wait must be a number of seconds, 0 or more\n");
	}
	EXPECT_EQ(stub.runs(), 0);
}

TEST_F(replay_fixture, stopped_while_it_waits_it_ends_by_the_signal)
{
	file_write(dir + "/screen.raw", screen_raw(false));
	long long started = now_ms();
	run_result r = evtape_run({"-p", "f"}, [&](const run_result &) { return stub.runs() >= 2; },
				  dir);
	EXPECT_EQ(r.status, 128 + SIGTERM);
	EXPECT_EQ(r.out, "");
	EXPECT_LT(now_ms() - started, 10000);  // well within the 20 s it would wait
}

namespace {

struct checkpoint_recorder_fixture : ::testing::Test {
	std::string dir = temp_dir_make();
	std::string record = dir + "/record.txt";
	screen_stub stub{dir};
	device_list list = {nullptr, 0};
	int write_fd = -1;

	void SetUp() override
	{
		file_write(dir + "/screen.raw", screencap_raw(paint(page_home(), 108, 240)));
		file_write(dir + "/later.raw", screencap_raw(paint(page_detail(), 108, 240)));
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		list.entries = static_cast<device_entry *>(calloc(1, sizeof(device_entry)));
		list.entries[0].fd = fds[0];
		strcpy(list.entries[0].path, "/dev/input/event1");
		list.count = 1;
		write_fd = fds[1];
	}
	void TearDown() override
	{
		if (write_fd >= 0)
			close(write_fd);
		devices_close(&list);
		unlink(record.c_str());
		rmdir(dir.c_str());
	}
	void send(long sec, unsigned type, unsigned code, int value)
	{
		input_event ev = event_make(sec, 0, type, code, value);
		ASSERT_EQ(write(write_fd, &ev, sizeof(ev)), ssize_t(sizeof(ev)));
	}
	void tap(long sec)
	{
		send(sec, EV_KEY, BTN_TOUCH, 1);
		send(sec, EV_SYN, SYN_REPORT, 0);
		send(sec, EV_KEY, BTN_TOUCH, 0);
		send(sec, EV_SYN, SYN_REPORT, 0);
	}
};

// The record file's lines with each checkpoint's stamp and signature as
// "checkpoint" and each event as its seconds.
std::string record_shape(const std::string &text)
{
	std::string shape;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		std::string line = text.substr(at, end - at);
		at = end == std::string::npos ? text.size() : end + 1;
		if (line.rfind("checkpoint [", 0) == 0)
			shape += "checkpoint " + line.substr(line.find(']') + 2, 6) + "\n";
		else
			shape += std::to_string(atol(line.c_str() + 1)) + (line.find(" 0001 014a 00000001") != std::string::npos ? " down" : "") + "\n";
	}
	return shape;
}

}  // namespace

TEST_F(checkpoint_recorder_fixture, a_gesture_on_a_settled_screen_gets_its_checkpoint_and_no_other)
{
	std::string err;
	std::thread feeder([&] {
		// Settled: two samples alike. However a wait ends, the recording
		// is ended too.
		EXPECT_TRUE(stub.wait_runs(3));
		tap(100);
		// Moving: no two samples alike.
		int runs = stub.runs();
		file_write(dir + "/alternate", "");
		EXPECT_TRUE(stub.wait_runs(runs + 4));
		tap(200);
		// Settled on the other page.
		unlink((dir + "/alternate").c_str());
		file_write(dir + "/after", "0");
		runs = stub.runs();
		EXPECT_TRUE(stub.wait_runs(runs + 3));
		// Held down: no sample while it holds, however long.
		send(300, EV_KEY, BTN_TOUCH, 1);
		send(300, EV_SYN, SYN_REPORT, 0);
		// A sample under way was killed as the press was read.
		usleep(300 * 1000);
		runs = stub.runs();
		usleep(500 * 1000);
		EXPECT_EQ(stub.runs(), runs);
		send(301, EV_KEY, BTN_TOUCH, 0);
		send(301, EV_SYN, SYN_REPORT, 0);
		ASSERT_EQ(write(write_fd, "x", 1), 1);  // ends the recording
	});
	stderr_capture capture = stderr_capture_begin();
	events_recorder(&list, record.c_str(), nullptr, false, true);
	err = stderr_capture_end(&capture);
	feeder.join();
	std::string text = file_read(record);
	screen_signature home = {}, detail = {};
	char why[160];
	std::string raw = file_read(dir + "/screen.raw");
	ASSERT_TRUE(screen_image_signature(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(),
					   screen_cols, screen_rows, &home, why, sizeof(why)));
	raw = file_read(dir + "/later.raw");
	ASSERT_TRUE(screen_image_signature(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(),
					   screen_cols, screen_rows, &detail, why, sizeof(why)));
	char home_text[screen_text_max], detail_text[screen_text_max];
	screen_format(home, home_text);
	screen_format(detail, detail_text);
	EXPECT_EQ(record_shape(text), "checkpoint " + std::string(home_text, 6) +
					      "\n100 down\n100\n100\n100\n"
					      "200 down\n200\n200\n200\n"
					      "checkpoint " + std::string(detail_text, 6) +
					      "\n300 down\n300\n301\n301\n");
	EXPECT_NE(text.find(std::string(" ") + home_text + "\n[     100.000000]"), std::string::npos);
	EXPECT_NE(text.find(std::string(" ") + detail_text + "\n[     300.000000]"), std::string::npos);
	// Every line loads, the checkpoints ahead of their events.
	event_list loaded;
	stderr_capture quiet = stderr_capture_begin();
	events_create(record.c_str(), &loaded);
	stderr_capture_end(&quiet);
	EXPECT_EQ(loaded.count, 12);
	ASSERT_EQ(loaded.checkpoints.count, 2);
	EXPECT_EQ(loaded.checkpoints.entries[0].before, 0);
	EXPECT_EQ(loaded.checkpoints.entries[1].before, 8);
	events_free(&loaded);
}

TEST_F(checkpoint_recorder_fixture, without_a_working_screencap_it_records_as_before_and_says_so_once)
{
	struct case_ {
		const char *name;
		std::function<void()> set_up;
		std::string said;
	} cases[] = {
		{"missing", [&] { setenv("PATH", (dir + "/nowhere").c_str(), 1); },
		 "screencap: not found on PATH; recording without checkpoints\n"},
		{"failing", [&] { file_write(dir + "/fail", ""); },
		 "screencap: " + dir + "/screencap exited with status 1; recording without checkpoints\n"},
		{"printing no image", [&] { file_write(dir + "/screen.raw", "not an image"); },
		 "screencap: " + dir +
			 "/screencap printed pixel format 1701273965, not one read here; recording "
			 "without checkpoints\n"},
	};
	for (const case_ &c : cases) {
		SCOPED_TRACE(c.name);
		c.set_up();
		stderr_capture capture = stderr_capture_begin();
		std::thread feeder([&] {
			// Once it has said so, the recording goes on as without -k.
			long long deadline = now_ms() + 20000;
			while (file_read(capture.path).find(c.said) == std::string::npos &&
			       now_ms() < deadline)
				usleep(5000);
			tap(100);
			usleep(200 * 1000);
			tap(200);
			ASSERT_EQ(write(write_fd, "x", 1), 1);
		});
		events_recorder(&list, record.c_str(), nullptr, false, true);
		std::string err = stderr_capture_end(&capture);
		feeder.join();
		EXPECT_NE(err.find(c.said), std::string::npos) << err;
		EXPECT_EQ(err.find("screencap", err.find(c.said) + c.said.size()), std::string::npos)
			<< err;
		EXPECT_EQ(record_shape(file_read(record)),
			  "100 down\n100\n100\n100\n200 down\n200\n200\n200\n");
		EXPECT_LE(stub.runs(), 1);
		setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
		unlink((dir + "/fail").c_str());
		unlink((dir + "/count").c_str());
		// The pipe, emptied by the failed read, takes the next case.
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		close(list.entries[0].fd);
		close(write_fd);
		list.entries[0].fd = fds[0];
		write_fd = fds[1];
	}
}

TEST_F(checkpoint_recorder_fixture, a_stop_ends_a_screencap_that_hangs)
{
	file_write(dir + "/hang", "");
	long long started = now_ms();
	run_result r = evtape_run(
		{"-k", "f"}, [&](const run_result &) { return !file_read(dir + "/pid").empty(); }, dir);
	EXPECT_EQ(r.status, 128 + SIGTERM);
	EXPECT_LT(now_ms() - started, 4000);  // well before the sample's own time runs out
	std::string pid = file_read(dir + "/pid");
	ASSERT_FALSE(pid.empty());
	// Killed and reaped: no such process is left.
	EXPECT_NE(kill(atoi(pid.c_str()), 0), 0);
	EXPECT_EQ(errno, ESRCH);
	unlink((dir + "/f").c_str());
}

TEST_F(replay_fixture, a_stream_skips_its_checkpoint_lines_and_never_samples)
{
	file_write(dir + "/s", checkpoint_line + device_line + "checkpoint [1.2] 2x1 0\n" +
				       device_line);
	run_result r = evtape_run({"-p", "-"}, nullptr, dir, dir + "/s");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "stream: 0 events played\n");
	EXPECT_EQ(r.err, open_failed + open_failed);
	EXPECT_EQ(stub.runs(), 0);
	unlink((dir + "/s").c_str());
}

TEST_F(checkpoint_recorder_fixture, a_recording_to_standard_output_takes_no_samples)
{
	const std::string said = "-k does not apply to standard output: a stream carries no "
				 "checkpoints\n";
	run_result r = evtape_run(
		{"-k", "-"}, [&](const run_result &now) { return now.err.find(said) != std::string::npos; },
		dir);
	EXPECT_EQ(r.status, 128 + SIGTERM);
	EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
	EXPECT_EQ(stub.runs(), 0);
}

// What one device holds down is its own: a device that goes while it holds
// a button does not keep sampling off for good, and one that lets go of a
// button that another device holds too does not end the other's gesture.
TEST_F(checkpoint_recorder_fixture, what_a_device_holds_down_is_its_own)
{
	list.entries = static_cast<device_entry *>(realloc(list.entries, 3 * sizeof(device_entry)));
	int writers[3] = {write_fd, -1, -1};
	for (int i = 1; i < 3; i++) {
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		list.entries[i] = {};
		list.entries[i].fd = fds[0];
		snprintf(list.entries[i].path, sizeof(list.entries[i].path), "/dev/input/event%d",
			 i + 1);
		writers[i] = fds[1];
	}
	list.count = 3;
	auto press = [&](int device, long sec, int value) {
		input_event evs[2] = {event_make(sec, 0, EV_KEY, BTN_TOUCH, value),
				      event_make(sec, 0, EV_SYN, SYN_REPORT, 0)};
		ASSERT_EQ(write(writers[device], evs, sizeof(evs)), ssize_t(sizeof(evs)));
	};
	bool sampled_after_gone = false, sampled_while_held = true;
	std::thread feeder([&] {
		EXPECT_TRUE(stub.wait_runs(1));
		// The third device goes while it holds: sampling takes up again.
		press(2, 50, 1);
		usleep(50 * 1000);  // read before it goes
		close(writers[2]);
		int runs = stub.runs();
		sampled_after_gone = stub.wait_runs(runs + 2);
		// Both others hold; the first lets go: the second still holds.
		press(0, 100, 1);
		press(1, 100, 1);
		usleep(50 * 1000);  // read before the first lets go
		press(0, 101, 0);
		runs = stub.runs();
		usleep(500 * 1000);
		sampled_while_held = stub.runs() != runs;
		close(writers[1]);
		ASSERT_EQ(write(write_fd, "x", 1), 1);
	});
	stderr_capture capture = stderr_capture_begin();
	events_recorder(&list, record.c_str(), nullptr, false, true);
	stderr_capture_end(&capture);
	feeder.join();
	EXPECT_TRUE(sampled_after_gone);
	EXPECT_FALSE(sampled_while_held);
}

// A touchscreen that reports its fingers by slots alone (no BTN_TOUCH)
// holds while any slot's last tracking id is 0 or more: a finger held still
// is no idle moment, and its lift gets no checkpoint of its own.
TEST_F(checkpoint_recorder_fixture, a_finger_in_a_slot_holds_without_btn_touch)
{
	auto contact = [&](long sec, int slot, int id) {
		send(sec, EV_ABS, ABS_MT_SLOT, slot);
		send(sec, EV_ABS, ABS_MT_TRACKING_ID, id);
		send(sec, EV_SYN, SYN_REPORT, 0);
	};
	bool sampled_while_held = true, sampled_after_lift = false;
	std::thread feeder([&] {
		EXPECT_TRUE(stub.wait_runs(3));
		// Two fingers; the first lifts, the second stays on, still.
		contact(100, 1, 7);
		contact(100, 0, 8);
		contact(101, 0, -1);
		usleep(50 * 1000);  // read, and a sample under way killed
		int runs = stub.runs();
		usleep(600 * 1000);
		sampled_while_held = stub.runs() != runs;
		// The last lifts, its slot selected before: sampling takes up again.
		send(102, EV_ABS, ABS_MT_SLOT, 1);
		send(102, EV_SYN, SYN_REPORT, 0);
		usleep(300 * 1000);
		send(103, EV_ABS, ABS_MT_TRACKING_ID, -1);
		send(103, EV_SYN, SYN_REPORT, 0);
		sampled_after_lift = stub.wait_runs(stub.runs() + 3);
		ASSERT_EQ(write(write_fd, "x", 1), 1);
	});
	stderr_capture capture = stderr_capture_begin();
	events_recorder(&list, record.c_str(), nullptr, false, true);
	stderr_capture_end(&capture);
	feeder.join();
	EXPECT_FALSE(sampled_while_held);
	EXPECT_TRUE(sampled_after_lift);
	std::string shape = record_shape(file_read(record));
	EXPECT_EQ(shape.rfind("checkpoint ", 0), 0u) << shape;
	EXPECT_EQ(shape.find("checkpoint ", 1), std::string::npos) << shape;
}

// Another device hangs up in the wakeup in which a gesture starts: what the
// table holds is written before that device goes, and the gesture's
// checkpoint still goes out ahead of it. The recorder runs in a child
// stopped while both come, so that one wakeup takes them.
TEST_F(checkpoint_recorder_fixture, a_hang_up_in_the_gestures_wakeup_keeps_its_checkpoint_ahead)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	list.entries = static_cast<device_entry *>(realloc(list.entries, 2 * sizeof(device_entry)));
	list.entries[1] = {};
	list.entries[1].fd = fds[0];
	strcpy(list.entries[1].path, "/dev/input/event2");
	list.count = 2;
	int gone = fds[1];
	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		close(write_fd);
		close(gone);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		events_recorder(&list, record.c_str(), nullptr, false, true);
		_exit(0);
	}
	EXPECT_TRUE(stub.wait_runs(3));
	ASSERT_EQ(kill(child, SIGSTOP), 0);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
	tap(100);
	close(gone);
	ASSERT_EQ(kill(child, SIGCONT), 0);
	long long deadline = now_ms() + 30000;
	while (file_read(record).find("[     100.000000]") == std::string::npos &&
	       now_ms() < deadline)
		usleep(5000);
	ASSERT_EQ(write(write_fd, "x", 1), 1);  // ends the recording
	ASSERT_EQ(waitpid(child, &status, 0), child);
	std::string shape = record_shape(file_read(record));
	EXPECT_EQ(shape.substr(0, 11), "checkpoint ") << shape;
	EXPECT_EQ(shape.substr(shape.find('\n') + 1), "100 down\n100\n100\n100\n");
}

// A recorder started with its hang-up ignored (evtape-adb record --detach)
// goes on when the connection goes; so must its screencap, or the first
// sample under way then ends the checkpoints of the whole recording.
TEST_F(checkpoint_recorder_fixture, a_screencap_keeps_the_signals_the_recorder_was_started_ignoring)
{
	// qemu-user keeps the emulated process's dispositions to itself: the
	// host process it runs as ignores nothing, so a child it executes never
	// inherits an ignored signal, whatever the tool does.
	if (!std::string(EVTAPE_EMULATOR).empty())
		GTEST_SKIP() << "signal dispositions are not passed on under qemu-user";
	file_write(dir + "/sigign", "");
	struct sigaction ignore = {}, saved = {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGHUP, &ignore, &saved);
	run_result r = evtape_run(
		{"-k", "f"}, [&](const run_result &) { return !file_read(dir + "/sigign.out").empty(); },
		dir);
	sigaction(SIGHUP, &saved, nullptr);
	EXPECT_EQ(r.status, 128 + SIGTERM);
	std::string mask = file_read(dir + "/sigign.out");
	ASSERT_EQ(mask.rfind("SigIgn:", 0), 0u) << mask;
	EXPECT_EQ(strtoull(mask.c_str() + 7, nullptr, 16) >> (SIGHUP - 1) & 1, 1u) << mask;
	unlink((dir + "/f").c_str());
}
