// The recorder on real descriptors: pipes and socket pairs stand in for event
// devices. They refuse the clock setting, which is itself one of the cases.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <string.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "helpers.h"
#include "recorder.h"
#include "stop.h"
#include "watch.h"

namespace {

struct fake_device {
	int read_fd;
	int write_fd;
};

struct recorder_fixture : ::testing::Test {
	std::string dir = temp_dir_make();
	std::string record = dir + "/record.txt";
	device_list list = {nullptr, 0};
	std::deque<fake_device> fakes;  // stable references

	fake_device &device_add(const std::string &path, bool socket = false)
	{
		int fds[2];
		if (socket)
			EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		else
			EXPECT_EQ(pipe(fds), 0);
		list.entries = static_cast<device_entry *>(
			realloc(list.entries, (list.count + 1) * sizeof(device_entry)));
		device_entry &entry = list.entries[list.count++];
		memset(&entry, 0, sizeof(entry));
		entry.fd = fds[0];
		strcpy(entry.path, path.c_str());
		fakes.push_back({fds[0], fds[1]});
		return fakes.back();
	}

	static void event_send(const fake_device &dev, const input_event &ev)
	{
		ASSERT_EQ(write(dev.write_fd, &ev, sizeof(ev)), ssize_t(sizeof(ev)));
	}

	void TearDown() override
	{
		for (const fake_device &dev : fakes) {
			if (dev.write_fd >= 0)
				close(dev.write_fd);
		}
		devices_close(&list);
		unlink(record.c_str());
		rmdir(dir.c_str());
	}

	int32_t record_run(std::string *err)
	{
		stderr_capture capture = stderr_capture_begin();
		int32_t result = events_recorder(&list, record.c_str(), nullptr);
		*err = stderr_capture_end(&capture);
		return result;
	}
};

// Pipes refuse the clock setting as no event device; under qemu-user, which
// runs the Arm build's tests and does not pass this ioctl on, it is unknown.
const std::string clock_refused =
	std::string("Can't enable monotonic clock reporting: ") +
	strerror(std::string(EVTAPE_EMULATOR).empty() ? ENOTTY : ENOSYS) + "\n";

// The size of the build's own event: 24 bytes, 16 on 32-bit ABIs.
const std::string event_size = std::to_string(sizeof(input_event));

}  // namespace

TEST_F(recorder_fixture, a_wakeup_reads_each_device_whole_and_writes_in_stamp_order)
{
	fake_device &a = device_add("/dev/input/event1");
	fake_device &b = device_add("/dev/input/event2");
	event_send(a, event_make(20897, 702414, 3, 0x35, 0xb1));
	event_send(a, event_make(20897, 702414, 0, 0, 0));
	event_send(b, event_make(5, 7, 1, 0x74, -1));
	event_send(b, event_make(20897, 702414, 1, 0x14a, 1));  // a's stamp: after a's lines
	event_send(b, event_make(123456789, 999999, 4, 4, INT32_MIN));
	// A short piece on the second device ends the recording in the same
	// wakeup: the whole events before it are still written.
	ASSERT_EQ(write(b.write_fd, "short", 5), 5);

	std::string err;
	EXPECT_EQ(record_run(&err), 1);
	EXPECT_EQ(err, clock_refused + clock_refused +
			       "could not get event ret:5 sizeof(" + event_size + ")\n");
	EXPECT_EQ(file_read(record),
		  "[       5.000007] /dev/input/event2: 0001 0074 ffffffff\n"
		  "[   20897.702414] /dev/input/event1: 0003 0035 000000b1\n"
		  "[   20897.702414] /dev/input/event1: 0000 0000 00000000\n"
		  "[   20897.702414] /dev/input/event2: 0001 014a 00000001\n"
		  "[123456789.999999] /dev/input/event2: 0004 0004 80000000\n");
}

TEST_F(recorder_fixture, lines_are_formatted_as_the_format_says_whatever_the_stamp)
{
	fake_device &a = device_add("/dev/input/event10");
	const input_event events[] = {
		event_make(0, 0, 0, 0, 0),
		event_make(12345678, 999999, 0xffff, 0xffff, -1),
		event_make(2000000000, 1, 3, 0x35, 0x7fffffff),
		event_make(-5, 3, 1, 2, 3),      // hand-edited stamps
		event_make(7, 1234567, 1, 2, 3),
		event_make(7, -2, 1, 2, 3),
	};
	std::string expected;
	for (const input_event &ev : events) {
		event_send(a, ev);
		char line[128];
		snprintf(line, sizeof(line), "[%8ld.%06ld] /dev/input/event10: %04x %04x %08x\n",
			 long(ev.input_event_sec), long(ev.input_event_usec), unsigned(ev.type),
			 unsigned(ev.code), unsigned(ev.value));
		expected += line;
	}
	ASSERT_EQ(write(a.write_fd, "x", 1), 1);  // ends the recording
	std::string err;
	EXPECT_EQ(record_run(&err), 1);
	EXPECT_EQ(file_read(record), expected);
}

TEST_F(recorder_fixture, a_device_queued_past_the_batch_bound_is_read_at_the_next_wakeup)
{
	// 100 events on one device, one on another stamped between its 65th
	// and 66th: the second device's line waits for the rest of the first,
	// which the next wakeup reads.
	fake_device &a = device_add("/dev/input/event1", true);
	fake_device &b = device_add("/dev/input/event2");
	for (int i = 0; i < 100; i++)
		event_send(a, event_make(1, i * 10, 3, 0x35, i));
	event_send(b, event_make(1, 645, 1, 2, 3));
	shutdown(a.write_fd, SHUT_WR);
	close(b.write_fd);
	b.write_fd = -1;

	std::string err;
	EXPECT_EQ(record_run(&err), 1);
	EXPECT_EQ(err, clock_refused + clock_refused +
			       "/dev/input/event2 stopped reporting, no longer recorded\n"
			       "could not get event ret:0 sizeof(" + event_size + ")\n");
	std::string expected;
	char line[128];
	for (int i = 0; i < 100; i++) {
		snprintf(line, sizeof(line), "[       1.%06d] /dev/input/event1: 0003 0035 %08x\n",
			 i * 10, i);
		expected += line;
		if (i == 64)
			expected += "[       1.000645] /dev/input/event2: 0001 0002 00000003\n";
	}
	EXPECT_EQ(file_read(record), expected);
}

TEST(record_merge, takes_the_oldest_stamp_first_and_holds_back_behind_a_cut_queue)
{
	struct merge_case {
		const char *what;
		std::vector<std::vector<long>> stamps;  // per device, in read order (us)
		std::vector<bool> cut;
		bool all;
		std::vector<std::pair<int, long>> taken;  // (device, stamp)
	};
	const merge_case cases[] = {
		{"interleaved by stamp", {{10, 30}, {20, 40}}, {false, false}, false,
		 {{0, 10}, {1, 20}, {0, 30}, {1, 40}}},
		{"equal stamps in table order", {{10, 10}, {10}, {5, 10}}, {false, false, false}, false,
		 {{2, 5}, {0, 10}, {0, 10}, {1, 10}, {2, 10}}},
		{"a device's own order is kept", {{30, 10}, {20}}, {false, false}, false,
		 {{1, 20}, {0, 30}, {0, 10}}},
		{"held back behind a cut queue", {{10, 20}, {15, 25, 30}}, {true, false}, false,
		 {{0, 10}, {1, 15}, {0, 20}}},
		{"all, at the end", {{10, 20}, {15, 25, 30}}, {true, false}, true,
		 {{0, 10}, {1, 15}, {0, 20}, {1, 25}, {1, 30}}},
		{"nothing queued", {{}, {}}, {false, false}, false, {}},
	};
	for (const merge_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<record_queue> queues(c.stamps.size());
		size_t total = 0;
		for (size_t d = 0; d < c.stamps.size(); d++) {
			queues[d] = {};
			for (long us : c.stamps[d])
				queues[d].events[queues[d].count++] = event_make(1, us, 0, 0, 0);
			queues[d].cut = c.cut[d];
			total += c.stamps[d].size();
		}
		std::vector<record_pick> picks(total + 1);
		int32_t n = record_merge(queues.data(), int32_t(queues.size()), c.all, picks.data());
		std::vector<std::pair<int, long>> taken;
		for (int32_t i = 0; i < n; i++)
			taken.push_back({picks[i].device, long(picks[i].event.input_event_usec)});
		EXPECT_EQ(taken, c.taken);
		size_t left = 0;
		for (const record_queue &q : queues)
			left += size_t(q.count);
		EXPECT_EQ(left + size_t(n), total);
	}
}

TEST(record_gather, as_long_as_the_busiest_device_takes_to_send_a_few_reports)
{
	const int64_t ms = 1000000;
	struct gather_case {
		int32_t events;
		int64_t elapsed_ns;
		int64_t gather_ns;
	};
	const gather_case cases[] = {
		{0, 5 * ms, 0},                    // no input: no wait
		{5, 1 * ms, 6400000},              // a 1 kHz report of 5: 32 events' time
		{5, 1000 * ms, record_gather_max_ns},  // after an idle spell: the bound
		{10, 1 * ms, 3200000},             // 10k events/s: the last rate that waits
		{11, 1 * ms, 0},                   // busier: read on at once
		{64, 640000, 0},                   // 100k events/s
		{1, 0, 0},
	};
	for (const gather_case &c : cases) {
		SCOPED_TRACE(::testing::Message() << c.events << " " << c.elapsed_ns);
		EXPECT_EQ(record_gather_ns(c.events, c.elapsed_ns), c.gather_ns);
	}
}

TEST(record_sync, once_a_second_while_lines_are_written_never_while_idle)
{
	const int64_t s = 1000000000;
	struct sync_case {
		int64_t now, synced;
		bool dirty;
		bool due;
		int wait_ms;
	};
	const sync_case cases[] = {
		{10 * s, 9 * s, true, true, 0},              // a second since: due
		{10 * s, 9 * s + 1, true, false, 1},          // a nanosecond short
		{10 * s, 9 * s + s / 2, true, false, 500},    // the wait ends when it is due
		{10 * s, 0, false, false, -1},                // idle: no sync, no limit
		{10 * s, 10 * s, false, false, -1},
	};
	for (const sync_case &c : cases) {
		SCOPED_TRACE(::testing::Message() << c.now << " " << c.synced << " " << c.dirty);
		EXPECT_EQ(record_sync_due(c.now, c.synced, c.dirty), c.due);
		EXPECT_EQ(record_wait_ms(c.now, c.synced, c.dirty), c.wait_ms);
	}
}

TEST_F(recorder_fixture, hang_up_without_input_drops_only_that_device)
{
	fake_device &gone = device_add("/dev/input/event0");
	fake_device &live = device_add("/dev/input/event1", true);
	close(gone.write_fd);
	gone.write_fd = -1;
	event_send(live, event_make(1, 2, 3, 4, 5));
	event_send(live, event_make(1, 3, 0, 0, 0));
	// The closed peer of a socket reads as 0 bytes once its queue is empty.
	shutdown(live.write_fd, SHUT_WR);

	std::string err;
	EXPECT_EQ(record_run(&err), 1);
	EXPECT_EQ(err, clock_refused + clock_refused +
			       "/dev/input/event0 stopped reporting, no longer recorded\n"
			       "could not get event ret:0 sizeof(" + event_size + ")\n");
	EXPECT_EQ(file_read(record),
		  "[       1.000002] /dev/input/event1: 0003 0004 00000005\n"
		  "[       1.000003] /dev/input/event1: 0000 0000 00000000\n");
}

TEST_F(recorder_fixture, a_node_removed_with_input_pending_keeps_each_device_its_own_lines)
{
	// Both devices have input and the first one's node goes, all in one
	// wakeup: the watch drops it from the table after its input was read.
	file_write(dir + "/event0", "");
	file_write(dir + "/event1", "");
	device_watch watch;
	ASSERT_TRUE(device_watch_start(&watch, dir.c_str()));
	fake_device &gone = device_add(dir + "/event0");
	fake_device &live = device_add(dir + "/event1", true);
	event_send(gone, event_make(1, 1, 1, 0x1e, 1));
	event_send(live, event_make(1, 2, 1, 0x30, 1));
	shutdown(live.write_fd, SHUT_WR);  // then the end of the recording
	unlink((dir + "/event0").c_str());

	stderr_capture capture = stderr_capture_begin();
	int32_t result = events_recorder(&list, record.c_str(), &watch);
	std::string err = stderr_capture_end(&capture);
	device_watch_stop(&watch);
	unlink((dir + "/event1").c_str());
	EXPECT_EQ(result, 1);
	EXPECT_EQ(err, clock_refused + clock_refused + dir +
			       "/event0 stopped reporting, no longer recorded\n"
			       "could not get event ret:0 sizeof(" + event_size + ")\n");
	EXPECT_EQ(file_read(record), "[       1.000001] " + dir + "/event0: 0001 001e 00000001\n"
				     "[       1.000002] " + dir + "/event1: 0001 0030 00000001\n");
}

TEST_F(recorder_fixture, record_file_is_emptied_when_recording_starts)
{
	file_write(record, "old content that must go\n");
	fake_device &a = device_add("/dev/input/event1");
	close(a.write_fd);
	a.write_fd = -1;
	fake_device &b = device_add("/dev/input/event2");
	ASSERT_EQ(write(b.write_fd, "x", 1), 1);

	std::string err;
	EXPECT_EQ(record_run(&err), 1);
	EXPECT_EQ(file_read(record), "");
}

TEST_F(recorder_fixture, full_record_file_ends_recording_with_one_message)
{
	fake_device &a = device_add("/dev/input/event1");
	for (int i = 0; i < 3; i++)
		event_send(a, event_make(1, i, 1, 2, 3));
	record = "/dev/full";

	std::string err;
	EXPECT_EQ(record_run(&err), 1);
	EXPECT_EQ(err, clock_refused + "could not write /dev/full, No space left on device\n");
	record = dir + "/record.txt";
}

TEST_F(recorder_fixture, file_cut_part_way_through_a_line_keeps_whole_lines)
{
	// A file size limit stands in for a disk filling up: the second line
	// is written in part before the write fails.
	fake_device &a = device_add("/dev/input/event1");
	for (int i = 0; i < 5; i++)
		event_send(a, event_make(1, i, 1, 2, 0x12345678));
	const std::string line = "[       1.000000] /dev/input/event1: 0001 0002 12345678\n";

	int err_pipe[2];
	ASSERT_EQ(pipe(err_pipe), 0);
	pid_t pid = fork();
	if (pid == 0) {
		rlimit limit = {rlim_t(line.size() + 20), rlim_t(line.size() + 20)};
		signal(SIGXFSZ, SIG_IGN);
		if (dup2(err_pipe[1], 2) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0)
			_exit(99);
		_exit(events_recorder(&list, record.c_str(), nullptr));
	}
	close(err_pipe[1]);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
	char err[512];
	ssize_t n = read(err_pipe[0], err, sizeof(err));
	close(err_pipe[0]);
	EXPECT_EQ(std::string(err, size_t(std::max<ssize_t>(n, 0))),
		  clock_refused + "could not write " + record + ", File too large\n");
	EXPECT_EQ(file_read(record), line);
}

// Runs the recorder into standard output `out` in a child, as `evtape -u -`
// does, its standard error into `err_fd`; the child ends by the stop signal
// the recorder caught, or exits with its result.
static pid_t recorder_child(device_list *list, int out, int err_fd,
			    const std::function<void()> &before = nullptr)
{
	// Nothing of the test's own output is left to the child to write out.
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		if (dup2(out, 1) < 0 || dup2(err_fd, 2) < 0)
			_exit(99);
		if (before)
			before();
		int32_t result = events_recorder(list, "-", nullptr);
		stop_signal_raise();
		_exit(result);
	}
	return pid;
}

static std::string fd_read_all(int fd)
{
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		text.append(buf, size_t(n));
	return text;
}

TEST_F(recorder_fixture, a_stop_ends_the_recorder_into_a_pipe_whose_reader_stalls)
{
	// More lines than the pipe holds, and a reader that never reads: the
	// recorder waits on the full pipe when the stop comes.
	fake_device &a = device_add("/dev/input/event1");
	for (int i = 0; i < 400; i++)
		event_send(a, event_make(1, i, 3, 0x35, i));
	int out[2], err_pipe[2];
	ASSERT_EQ(pipe(out), 0);
	ASSERT_EQ(pipe(err_pipe), 0);
	ASSERT_GE(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
	pid_t pid = recorder_child(&list, out[1], err_pipe[1]);
	close(err_pipe[1]);
	// Full: it takes no more.
	pollfd writable = {out[1], POLLOUT, 0};
	int queued = 0;
	for (long long deadline = now_ms() + 30000;
	     (queued == 0 || poll(&writable, 1, 0) != 0) && now_ms() < deadline; usleep(1000))
		ASSERT_EQ(ioctl(out[0], FIONREAD, &queued), 0);
	EXPECT_EQ(poll(&writable, 1, 0), 0) << "the pipe never filled";
	close(out[1]);

	ASSERT_EQ(kill(pid, SIGTERM), 0);
	int status = 0;
	pid_t ended = 0;
	for (long long deadline = now_ms() + 10000; ended == 0 && now_ms() < deadline;
	     usleep(1000))
		ended = waitpid(pid, &status, WNOHANG);
	if (ended == 0) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		ADD_FAILURE() << "the recorder did not end on SIGTERM within 10 s";
	}
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
	EXPECT_EQ(fd_read_all(err_pipe[0]), clock_refused);
	close(err_pipe[0]);
	close(out[0]);
}

// Stops the child with SIGTERM: its status, or a failure where it does not
// end within 10 s (it is killed then).
static int child_stop(pid_t pid)
{
	EXPECT_EQ(kill(pid, SIGTERM), 0);
	int status = 0;
	pid_t ended = 0;
	for (long long deadline = now_ms() + 10000; ended == 0 && now_ms() < deadline;
	     usleep(1000))
		ended = waitpid(pid, &status, WNOHANG);
	if (ended == 0) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		ADD_FAILURE() << "the recorder did not end on SIGTERM within 10 s";
	}
	return status;
}

// Whether process `pid` sleeps in the kernel (state S: a wait, a blocked
// write).
static bool process_sleeps(pid_t pid)
{
	std::string stat = file_read("/proc/" + std::to_string(pid) + "/stat");
	size_t end = stat.rfind(')');
	return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Waits until the pipe of `out` holds something and takes no more.
static void pipe_wait_full(const int out[2])
{
	pollfd writable = {out[1], POLLOUT, 0};
	int queued = 0;
	for (long long deadline = now_ms() + 30000;
	     (queued == 0 || poll(&writable, 1, 0) != 0) && now_ms() < deadline; usleep(1000))
		ASSERT_EQ(ioctl(out[0], FIONREAD, &queued), 0);
	EXPECT_EQ(poll(&writable, 1, 0), 0) << "the pipe never filled";
}

TEST_F(recorder_fixture, a_stop_into_a_stalled_pipe_leaves_only_whole_lines_in_it)
{
	// One wakeup's lines are more than the pipe holds. Whatever part of
	// them the pipe took when the stop came, its reader (evtape -p - at
	// the end of its input) must find no line cut short: it would play
	// a cut value as another value.
	const std::string path = "/dev/input/by-path/platform-fe9b0000.i2c-event-touchscreen-long-name";
	fake_device &a = device_add(path);
	std::string all;
	for (int i = 0; i < record_batch_max; i++) {
		event_send(a, event_make(1, i, 3, 0x35, 0x123456));
		char line[256];
		snprintf(line, sizeof(line), "[       1.%06d] %s: 0003 0035 00123456\n", i,
			 path.c_str());
		all += line;
	}
	ASSERT_GT(all.size(), size_t(4096));
	int out[2], err_pipe[2];
	ASSERT_EQ(pipe(out), 0);
	ASSERT_EQ(pipe(err_pipe), 0);
	ASSERT_GE(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
	pid_t pid = recorder_child(&list, out[1], err_pipe[1]);
	close(err_pipe[1]);
	pipe_wait_full(out);
	close(out[1]);
	int status = child_stop(pid);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
	std::string text = fd_read_all(out[0]);
	ASSERT_FALSE(text.empty());
	EXPECT_EQ(text.back(), '\n') << "a line cut at byte " << text.size();
	EXPECT_EQ(all.compare(0, text.size(), text), 0);
	EXPECT_EQ(fd_read_all(err_pipe[0]), clock_refused);
	close(err_pipe[0]);
	close(out[0]);
}

TEST_F(recorder_fixture, standard_error_on_the_pipe_of_standard_output_loses_no_message)
{
	// evtape -u - 2>&1 | reader: both are one open pipe. While its reader
	// takes nothing, a message waits for room as the lines do; none is
	// dropped for want of room.
	fake_device &a = device_add("/dev/input/event1");
	event_send(a, event_make(1, 2, 1, 2, 3));
	const std::string line = "[       1.000002] /dev/input/event1: 0001 0002 00000003\n";
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	ASSERT_GE(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
	// Full before the recorder starts: an earlier writer's text.
	std::string earlier;
	while (earlier.size() < 4096)
		earlier += "an earlier line\n";
	ASSERT_EQ(write(out[1], earlier.data(), earlier.size()), ssize_t(earlier.size()));
	pid_t pid = recorder_child(&list, out[1], out[1]);
	close(out[1]);
	// Nothing is read until the recorder first sleeps, on the full pipe:
	// its message at the start was tried by then.
	for (long long deadline = now_ms() + 10000; !process_sleeps(pid) && now_ms() < deadline;
	     usleep(1000)) {
	}
	std::string text;
	for (long long deadline = now_ms() + 10000;
	     text.find(line) == std::string::npos && now_ms() < deadline;) {
		pollfd readable = {out[0], POLLIN, 0};
		char buf[4096];
		ssize_t n = poll(&readable, 1, 100) > 0 ? read(out[0], buf, sizeof(buf)) : 0;
		if (n > 0)
			text.append(buf, size_t(n));
	}
	int status = child_stop(pid);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
	text += fd_read_all(out[0]);
	close(out[0]);
	ASSERT_EQ(text.compare(0, earlier.size(), earlier), 0);
	EXPECT_EQ(text.substr(earlier.size()), clock_refused + line);
}

TEST_F(recorder_fixture, standard_output_cut_part_way_keeps_what_was_there_before)
{
	// Standard output into a file that holds text already: opened for
	// appending (>>), or placed behind an earlier writer's text (a shell's
	// group that wrote first). A file size limit cuts the second line.
	std::string earlier;
	for (int i = 0; i < 40; i++)
		earlier += "an earlier line\n";
	const std::string line = "[       1.000000] /dev/input/event1: 0001 0002 12345678\n";
	struct out_case {
		const char *what;
		int flags;
	};
	const out_case cases[] = {
		{"appended", O_WRONLY | O_APPEND},
		{"behind an earlier writer", O_WRONLY},
	};
	for (const out_case &c : cases) {
		SCOPED_TRACE(c.what);
		devices_close(&list);
		fake_device &a = device_add("/dev/input/event1");
		for (int i = 0; i < 5; i++)
			event_send(a, event_make(1, i, 1, 2, 0x12345678));
		file_write(record, earlier);
		int out = open(record.c_str(), c.flags);
		ASSERT_GE(out, 0);
		ASSERT_EQ(lseek(out, 0, SEEK_END), off_t(earlier.size()));
		int err_pipe[2];
		ASSERT_EQ(pipe(err_pipe), 0);
		pid_t pid = recorder_child(&list, out, err_pipe[1], [&] {
			rlim_t size = rlim_t(earlier.size() + line.size() + 20);
			rlimit limit = {size, size};
			signal(SIGXFSZ, SIG_IGN);
			if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
				_exit(99);
		});
		close(out);
		close(err_pipe[1]);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
		EXPECT_EQ(fd_read_all(err_pipe[0]),
			  clock_refused + "could not write standard output, File too large\n");
		close(err_pipe[0]);
		EXPECT_EQ(file_read(record), earlier + line);
	}
}

TEST_F(recorder_fixture, unopenable_record_file_records_nothing)
{
	device_add("/dev/input/event1");
	record = dir + "/missing/record.txt";
	std::string err;
	EXPECT_EQ(record_run(&err), 0);
	EXPECT_EQ(err, "could not open " + record + "\n");
	record = dir + "/record.txt";
}
