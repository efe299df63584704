// Checkpoints end to end on this machine: the recorder with -k on real
// descriptors (pipes), and replay by the built binary, each with a stub
// screencap on PATH (a script in the test's temp folder) that prints a raw
// image the test chooses and counts its runs.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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
	// runs in `dir`/count. Where `dir`/slow is, it reads screen.raw before
	// it counts the run and prints it that many seconds later, as a
	// phone's screencap takes the screen at its start.
	explicit screen_stub(const std::string &folder) : dir(folder)
	{
		file_write(dir + "/screencap",
			   "#!/bin/sh\n"
			   "d=" + dir + "\n"
			   "[ -f $d/slow ] && cp $d/screen.raw $d/taken.$$\n"
			   "n=$(cat $d/count 2>/dev/null || echo 0)\n"
			   "echo $((n + 1)) > $d/count.new && mv $d/count.new $d/count\n"
			   "[ -f $d/slow ] && { sleep $(cat $d/slow); cat $d/taken.$$; rm $d/taken.$$; "
			   "exit 0; }\n"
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
					 "alternate", "fail", "hang", "pid", "sigign", "sigign.out", "slow",
					 "screenrecord", "sr.count", "sr.args", "sr.refuse", "sr.pid",
					 "sr.limit", "sr.first", "frame.bin", "frame.gen"})
			unlink((dir + "/" + name).c_str());
	}
	// A screenrecord beside it that prints `dir`/frame.bin at its start and
	// again each time `dir`/frame.gen changes, and nothing else; it counts
	// its runs in `dir`/sr.count, refuses the frames with status 2 where
	// `dir`/sr.refuse is, ends after `dir`/sr.limit looks at the frame, and
	// waits `dir`/sr.first seconds before its first.
	void frames_on()
	{
		file_write(dir + "/screenrecord",
			   "#!/bin/sh\n"
			   "d=" + dir + "\n"
			   "n=$(cat $d/sr.count 2>/dev/null || echo 0)\n"
			   "echo $((n + 1)) > $d/sr.count.new && mv $d/sr.count.new $d/sr.count\n"
			   "echo \"$@\" > $d/sr.args\n"
			   "[ -f $d/sr.refuse ] && { echo 'unknown output format' >&2; exit 2; }\n"
			   "echo $$ > $d/sr.pid\n"
			   "[ -f $d/sr.first ] && sleep $(cat $d/sr.first)\n"
			   "last=\n"
			   "i=0\n"
			   "while :; do\n"
			   "  g=$(cat $d/frame.gen 2>/dev/null)\n"
			   "  if [ \"$g\" != \"$last\" ]; then cat $d/frame.bin || exit 1; last=$g; fi\n"
			   "  if [ -f $d/sr.limit ] && [ $i -ge $(cat $d/sr.limit) ]; then exit 0; fi\n"
			   "  i=$((i + 1))\n"
			   "  sleep 0.01\n"
			   "done\n");
		chmod((dir + "/screenrecord").c_str(), 0755);
	}
	// The screen now shows `frame`: one frame more.
	void show(const std::string &frame)
	{
		file_write(dir + "/frame.bin.new", frame);
		rename((dir + "/frame.bin.new").c_str(), (dir + "/frame.bin").c_str());
		file_write(dir + "/frame.gen.new", std::to_string(++generation));
		rename((dir + "/frame.gen.new").c_str(), (dir + "/frame.gen").c_str());
	}
	int generation = 0;
	int frames_runs() const
	{
		std::string text = file_read(dir + "/sr.count");
		return text.empty() ? 0 : atoi(text.c_str());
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
	run_result r = evtape_run({"-p", "-s", "screencap", "f"}, nullptr, dir);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "[0]replay delay us:0\n");
	EXPECT_EQ(r.err, open_failed + write_failed);
	EXPECT_EQ(stub.runs(), 1);

	file_write(dir + "/plain", device_line);
	unlink((dir + "/count").c_str());
	r = evtape_run({"-p", "-s", "screencap", "-c", "2", "plain"}, nullptr, dir);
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
		run_result r = evtape_run({"-p", "-s", "screencap", timeline, "f"}, nullptr, dir);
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
		run_result r = evtape_run({"-p", "-s", "screencap", timeline, "-c", "3", "-m", "0.3", "f"}, nullptr, dir);
		EXPECT_EQ(r.status, checkpoint_timeout_status);
		EXPECT_EQ(r.out, "");  // no pass was played through
		ASSERT_EQ(r.err.rfind(open_failed + timed_out, 0), 0u) << r.err;
		std::string screen = r.err.substr(open_failed.size() + timed_out.size());
		EXPECT_TRUE(std::regex_match(screen, std::regex("screen \\[ *[0-9]+\\.[0-9]{6}\\] 2x1 ff00\n")))
			<< screen;
	}
	// -m 0 looks once.
	unlink((dir + "/count").c_str());
	run_result once = evtape_run({"-p", "-s", "screencap", "-m", "0", "f"}, nullptr, dir);
	EXPECT_EQ(once.status, checkpoint_timeout_status);
	EXPECT_EQ(stub.runs(), 1);
	// The second checkpoint of the file is the one named.
	file_write(dir + "/f", device_line + "checkpoint [   20897.600000] 2x1 ff00 x\n" +
				       device_line + checkpoint_line + device_line);
	run_result second = evtape_run({"-p", "-s", "screencap", "-m", "0", "f"}, nullptr, dir);
	EXPECT_EQ(second.status, checkpoint_timeout_status);
	EXPECT_NE(second.err.find(open_failed + write_failed + write_failed + "checkpoint 2 [   20897.700000]: "),
		  std::string::npos)
		<< second.err;
}

TEST_F(replay_fixture, blind_or_without_screencap_it_plays_as_before)
{
	file_write(dir + "/screen.raw", screen_raw(false));
	run_result blind = evtape_run({"-p", "-s", "screencap", "-n", "-m", "0", "f"}, nullptr, dir);
	EXPECT_EQ(blind.status, 0);
	EXPECT_EQ(blind.out, "[0]replay delay us:0\n");
	EXPECT_EQ(blind.err, open_failed + write_failed);
	EXPECT_EQ(stub.runs(), 0);

	file_write(dir + "/fail", "");
	run_result failing = evtape_run({"-p", "-s", "screencap", "-c", "2", "f"}, nullptr, dir);
	EXPECT_EQ(failing.status, 0);
	EXPECT_EQ(failing.out, "[1]replay delay us:0\n[0]replay delay us:0\n");
	EXPECT_EQ(failing.err, open_failed + "screencap: " + dir +
				       "/screencap exited with status 1; the checkpoints are not "
				       "waited for\n" +
				       write_failed + write_failed);
	EXPECT_EQ(stub.runs(), 1);

	setenv("PATH", (dir + "/nowhere").c_str(), 1);
	run_result missing = evtape_run({"-p", "-s", "screencap", "f"}, nullptr, dir);
	EXPECT_EQ(missing.status, 0);
	EXPECT_EQ(missing.err, open_failed +
				       "screencap: not found on PATH; the checkpoints are not waited for\n" +
				       write_failed);
}

TEST_F(replay_fixture, bad_longest_waits_play_nothing)
{
	for (const char *value : {"-1", "x", "", "nan", "1s"}) {
		SCOPED_TRACE(value);
		run_result r = evtape_run({"-p", "-s", "screencap", "-m", value, "f"}, nullptr, dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, std::string("-m ") + value +
					 ": the longest wait must be a number of seconds, 0 or more\n");
	}
	EXPECT_EQ(stub.runs(), 0);
}

TEST_F(replay_fixture, a_source_of_no_known_name_runs_nothing)
{
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-p", "-s", "frame", "f"}, {"-k", "-s", "", "f"}}) {
		SCOPED_TRACE(::testing::PrintToString(args));
		run_result r = evtape_run(args, nullptr, dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "-s " + args[2] + ": the screen's source is frames or screencap\n");
	}
	EXPECT_EQ(stub.runs(), 0);
}

TEST_F(replay_fixture, stopped_while_it_waits_it_ends_by_the_signal)
{
	file_write(dir + "/screen.raw", screen_raw(false));
	long long started = now_ms();
	run_result r = evtape_run({"-p", "-s", "screencap", "f"}, [&](const run_result &) { return stub.runs() >= 2; },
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
	events_recorder(&list, record.c_str(), nullptr, false, true, screen_source_screencap);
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
		events_recorder(&list, record.c_str(), nullptr, false, true, screen_source_screencap);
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
	events_recorder(&list, record.c_str(), nullptr, false, true, screen_source_screencap);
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

namespace {

// The 2 x 1 screens of the replay fixture as frames.
std::string frame_of(bool recorded)
{
	paint_image im = {2, 1, std::vector<uint8_t>(8, 0)};
	im.fill(recorded ? 0.5 : 0, 0, recorded ? 1 : 0.5, 1, 0xffffff);
	return frame_raw(im);
}

bool process_gone(const std::string &pid_text)
{
	return !pid_text.empty() && kill(atoi(pid_text.c_str()), 0) != 0 && errno == ESRCH;
}

}  // namespace

TEST_F(replay_fixture, with_frames_the_gesture_plays_once_a_frame_shows_the_recorded_screen)
{
	stub.frames_on();
	for (const char *timeline : {"-r", "-t"}) {
		SCOPED_TRACE(timeline);
		unlink((dir + "/count").c_str());
		stub.show(frame_of(false));
		long long started = now_ms();
		std::thread later([&] {
			usleep(400 * 1000);
			stub.show(frame_of(true));
		});
		run_result r = evtape_run({"-p", timeline, "f"}, nullptr, dir);
		later.join();
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "[0]replay delay us:0\n");
		EXPECT_EQ(r.err, open_failed + write_failed);  // nothing said of the source
		EXPECT_GE(now_ms() - started, 400);
		// One screencap, for the display's size; the frames' own size has
		// its aspect.
		EXPECT_EQ(stub.runs(), 1);
		EXPECT_EQ(file_read(dir + "/sr.args"),
			  "--output-format=frames --size " + std::to_string(frames_width) + "x" +
				  std::to_string(frames_width / 2) + " -\n");
		EXPECT_TRUE(process_gone(file_read(dir + "/sr.pid")));
	}
	// A frame already there plays at once; past the limit, the lines and
	// status 3, the screen line the latest frame's.
	run_result at_once = evtape_run({"-p", "-m", "0", "f"}, nullptr, dir);
	EXPECT_EQ(at_once.status, 0);
	stub.show(frame_of(false));
	run_result stopped = evtape_run({"-p", "-m", "0.3", "f"}, nullptr, dir);
	EXPECT_EQ(stopped.status, checkpoint_timeout_status);
	EXPECT_NE(stopped.err.find("checkpoint 1 [   20897.700000]: the screen is not the recorded one "
				   "after 0.3 s (distance 100.0, a match is 2.0 or less); replay stopped\n"),
		  std::string::npos)
		<< stopped.err;
	EXPECT_TRUE(std::regex_search(stopped.err, std::regex("\nscreen \\[ *[0-9]+\\.[0-9]{6}\\] 2x1 ff00\n$")))
		<< stopped.err;
	EXPECT_TRUE(process_gone(file_read(dir + "/sr.pid")));
	// A child that has given no frame yet when the limit passes: the limit
	// holds all the same, a screencap says what the screen is; the frame
	// that matches seconds later is not waited for.
	file_write(dir + "/screen.raw", screen_raw(false));
	file_write(dir + "/sr.first", "5");
	stub.show(frame_of(true));
	run_result starting = evtape_run({"-p", "-m", "0.3", "f"}, nullptr, dir);
	EXPECT_EQ(starting.status, checkpoint_timeout_status) << starting.err;
	EXPECT_NE(starting.err.find("the screen is not the recorded one after 0.3 s (distance 100.0"),
		  std::string::npos)
		<< starting.err;
	EXPECT_TRUE(std::regex_search(starting.err, std::regex("\nscreen \\[ *[0-9]+\\.[0-9]{6}\\] 2x1 ff00\n$")))
		<< starting.err;
	EXPECT_EQ(starting.err.find("screenrecord"), std::string::npos) << starting.err;
	unlink((dir + "/sr.first").c_str());
}

TEST_F(replay_fixture, with_frames_a_restart_at_the_time_limit_goes_on_and_a_stop_leaves_no_child)
{
	stub.frames_on();
	stub.show(frame_of(false));
	file_write(dir + "/sr.limit", "120");  // ends after a second or two, again and again
	std::thread later([&] {
		EXPECT_TRUE([&] {
			long long deadline = now_ms() + 20000;
			while (stub.frames_runs() < 3 && now_ms() < deadline)
				usleep(5000);
			return stub.frames_runs() >= 3;
		}());
		unlink((dir + "/sr.limit").c_str());
		usleep(300 * 1000);
		stub.show(frame_of(true));
	});
	run_result r = evtape_run({"-p", "f"}, nullptr, dir);
	later.join();
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, open_failed + write_failed);
	EXPECT_GE(stub.frames_runs(), 3);
	// A stop while it waits (once its own child has started): the child
	// ends with it.
	stub.show(frame_of(false));
	unlink((dir + "/sr.pid").c_str());
	run_result stopped = evtape_run(
		{"-p", "f"}, [&](const run_result &) { return !file_read(dir + "/sr.pid").empty(); }, dir);
	EXPECT_EQ(stopped.status, 128 + SIGTERM);
	EXPECT_TRUE(process_gone(file_read(dir + "/sr.pid")));
	// Not even a kill -9 of evtape leaves it running on a still screen
	// (run here without the emulator of a cross build).
	if (!std::string(EVTAPE_EMULATOR).empty())
		return;
	unlink((dir + "/sr.pid").c_str());
	std::string binary = evtape_binary(), f = dir + "/f";
	char *const argv[] = {const_cast<char *>(binary.c_str()), const_cast<char *>("-p"),
			      const_cast<char *>(f.c_str()), nullptr};
	pid_t pid = 0;
	ASSERT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, environ), 0);
	long long deadline = now_ms() + 20000;
	while (file_read(dir + "/sr.pid").empty() && now_ms() < deadline)
		usleep(5000);
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	std::string child = file_read(dir + "/sr.pid");
	deadline = now_ms() + 10000;
	while (!process_gone(child) && now_ms() < deadline)
		usleep(5000);
	EXPECT_TRUE(process_gone(child)) << child;
}

TEST_F(replay_fixture, without_frames_it_says_so_once_and_samples_with_screencap)
{
	stub.frames_on();
	file_write(dir + "/sr.refuse", "");
	const std::string refused = "screenrecord: " + dir +
				    "/screenrecord exited with status 2 before a frame; the screen is "
				    "sampled with screencap\n";
	struct case_ {
		const char *name;
		std::function<void()> set_up;
		std::string said;
	} cases[] = {
		{"refusing the frames", [] {}, refused},
		{"missing", [&] { unlink((dir + "/screenrecord").c_str()); },
		 "screenrecord: not found on PATH; the screen is sampled with screencap\n"},
	};
	for (const case_ &c : cases) {
		SCOPED_TRACE(c.name);
		c.set_up();
		unlink((dir + "/count").c_str());
		file_write(dir + "/screen.raw", screen_raw(false));
		file_write(dir + "/later.raw", screen_raw(true));
		file_write(dir + "/after", "3");
		run_result r = evtape_run({"-p", "-c", "2", "f"}, nullptr, dir);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "[1]replay delay us:0\n[0]replay delay us:0\n");
		EXPECT_EQ(r.err, open_failed + c.said + write_failed + write_failed);
		EXPECT_GE(stub.runs(), 4);
	}
}

namespace {

// The recorder with -k from `source`, a tap at each step the test takes;
// returns the record file.
struct frames_recorder_fixture : checkpoint_recorder_fixture {
	std::string run(screen_source source, const std::function<void()> &steps, std::string *err)
	{
		std::thread feeder([&] {
			steps();
			ASSERT_EQ(write(write_fd, "x", 1), 1);  // ends the recording
		});
		stderr_capture capture = stderr_capture_begin();
		events_recorder(&list, record.c_str(), nullptr, false, true, source);
		*err = stderr_capture_end(&capture);
		feeder.join();
		return file_read(record);
	}
	// A tap stamped now on the monotonic clock, as a device stamps it.
	void tap_now()
	{
		long long ns = now_ns();
		input_event evs[4] = {event_make(ns / 1000000000, ns % 1000000000 / 1000, EV_KEY, BTN_TOUCH, 1),
				      event_make(ns / 1000000000, ns % 1000000000 / 1000, EV_SYN, SYN_REPORT, 0),
				      event_make(ns / 1000000000, ns % 1000000000 / 1000, EV_KEY, BTN_TOUCH, 0),
				      event_make(ns / 1000000000, ns % 1000000000 / 1000, EV_SYN, SYN_REPORT, 0)};
		ASSERT_EQ(write(write_fd, evs, sizeof(evs)), ssize_t(sizeof(evs)));
	}
	std::string signature_text(const std::string &raw)
	{
		screen_signature sig = {};
		char why[160];
		EXPECT_TRUE(screen_image_signature(reinterpret_cast<const uint8_t *>(raw.data()),
						   raw.size(), screen_cols, screen_rows, &sig, why,
						   sizeof(why)));
		char text[screen_text_max];
		screen_format(sig, text);
		return text;
	}
	// The signatures of the file's checkpoints, in order.
	std::vector<std::string> checkpoints_of(const std::string &text)
	{
		std::vector<std::string> found;
		std::regex line("checkpoint \\[ *[0-9]+\\.[0-9]{6}\\] (16x32 [0-9a-f]+)\n");
		for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
			found.push_back((*it)[1]);
		return found;
	}
};

}  // namespace

// The screen settles on one page, changes by itself to another, and the user
// taps that one 300 ms later: the checkpoint is the page tapped, whichever
// source reads the screen. With screencap a settled screen was sampled once
// a second, and the tap got the page before.
TEST_F(frames_recorder_fixture, a_page_that_changed_by_itself_is_the_one_its_tap_gets)
{
	const std::string home = screencap_raw(paint(page_home(), 108, 240));
	const std::string detail = screencap_raw(paint(page_detail(), 108, 240));
	const std::string want_home = signature_text(home), want_detail = signature_text(detail);
	std::string err;
	std::string text = run(screen_source_screencap, [&] {
		EXPECT_TRUE(stub.wait_runs(4));  // settled on the home page
		tap_now();
		EXPECT_TRUE(stub.wait_runs(stub.runs() + 4));
		// Just after a sample: the next one a whole interval away.
		int runs = stub.runs();
		EXPECT_TRUE(stub.wait_runs(runs + 1));
		usleep(50 * 1000);  // that sample's image read
		file_write(dir + "/screen.raw.new", detail);
		rename((dir + "/screen.raw.new").c_str(), (dir + "/screen.raw").c_str());
		usleep(300 * 1000);
		tap_now();
	}, &err);
	// The second tap's checkpoint is the page it was made on, or none where
	// two samples of it did not come in time (under a cross build's
	// emulator): never the page before.
	std::vector<std::string> got = checkpoints_of(text);
	ASSERT_FALSE(got.empty()) << text;
	EXPECT_EQ(got[0], want_home) << text;
	EXPECT_LE(got.size(), 2u) << text;
	if (got.size() == 2) {
		EXPECT_EQ(got[1], want_detail) << text;
	}
	if (std::string(EVTAPE_EMULATOR).empty()) {
		EXPECT_EQ(got.size(), 2u) << text;
	}

	// A screencap of a phone's 150 ms: the last sample before the tap took
	// the page before, and the one after it was cut short by the tap. A
	// blind tap, not the page before.
	file_write(dir + "/screen.raw", home);
	file_write(dir + "/slow", "0.15");
	unlink((dir + "/count").c_str());
	text = run(screen_source_screencap, [&] {
		EXPECT_TRUE(stub.wait_runs(3));  // settled on the home page
		int runs = stub.runs();
		EXPECT_TRUE(stub.wait_runs(runs + 1));  // a sample took it
		file_write(dir + "/screen.raw.new", detail);
		rename((dir + "/screen.raw.new").c_str(), (dir + "/screen.raw").c_str());
		usleep(300 * 1000);
		tap_now();
	}, &err);
	EXPECT_EQ(checkpoints_of(text), std::vector<std::string>{}) << text;
	unlink((dir + "/slow").c_str());

	// With frames: the same, and a tap while the screen moves gets none.
	stub.frames_on();
	file_write(dir + "/screen.raw", home);
	unlink((dir + "/count").c_str());
	auto frame_page = [](const paint_page &p) { return frame_raw(paint(p, 108, 240)); };
	stub.show(frame_page(page_home()));
	text = run(screen_source_frames, [&] {
		long long deadline = now_ms() + 20000;
		while (stub.frames_runs() < 1 && now_ms() < deadline)
			usleep(5000);
		usleep(500 * 1000);
		tap_now();
		usleep(300 * 1000);
		stub.show(frame_page(page_detail()));
		usleep(300 * 1000);
		tap_now();
		// Moving: another page every 50 ms.
		for (int i = 0; i < 10; i++) {
			stub.show(frame_page(i % 2 ? page_detail() : page_home()));
			usleep(50 * 1000);
		}
		tap_now();
		usleep(100 * 1000);
	}, &err);
	EXPECT_EQ(checkpoints_of(text), (std::vector<std::string>{want_home, want_detail})) << text;
	EXPECT_EQ(err.find("screen"), std::string::npos) << err;
	// One screencap, for the display's size; the frames' child ended with
	// the recording.
	EXPECT_EQ(stub.runs(), 1);
	EXPECT_TRUE(process_gone(file_read(dir + "/sr.pid")));
}

// Nothing is sampled while nothing changes, a restart at the time limit
// goes on, and a child that refuses the frames leaves screencap's samples,
// said once.
TEST_F(frames_recorder_fixture, frames_restart_at_their_limit_and_fall_back_to_screencap_said_once)
{
	stub.frames_on();
	stub.show(frame_raw(paint(page_home(), 108, 240)));
	file_write(dir + "/sr.limit", "120");
	std::string err;
	std::string text = run(screen_source_frames, [&] {
		long long deadline = now_ms() + 20000;
		while (stub.frames_runs() < 3 && now_ms() < deadline)
			usleep(5000);
		usleep(300 * 1000);
		tap_now();
		usleep(100 * 1000);
	}, &err);
	EXPECT_EQ(err.find("screen"), std::string::npos) << err;
	EXPECT_GE(stub.frames_runs(), 3);
	EXPECT_EQ(stub.runs(), 1);  // no sample meanwhile: the screen was still
	EXPECT_EQ(checkpoints_of(text).size(), 1u) << text;

	unlink((dir + "/sr.limit").c_str());
	file_write(dir + "/sr.refuse", "");
	unlink((dir + "/count").c_str());
	text = run(screen_source_frames, [&] {
		EXPECT_TRUE(stub.wait_runs(4));
		tap_now();
		usleep(100 * 1000);
	}, &err);
	const std::string said = "screenrecord: " + dir +
				 "/screenrecord exited with status 2 before a frame; the screen is "
				 "sampled with screencap\n";
	ASSERT_NE(err.find(said), std::string::npos) << err;
	EXPECT_EQ(err.find("screen", err.find(said) + said.size()), std::string::npos) << err;
	EXPECT_EQ(checkpoints_of(text).size(), 1u) << text;
}
