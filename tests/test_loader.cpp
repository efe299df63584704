// The loader: small record files, each showing one reading rule, checked
// through the list they load. The devices they name do not exist on the host,
// so every entry has fd -1 and every line gives the open message.
#include <gtest/gtest.h>
#include <limits.h>
#include <malloc.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "helpers.h"
#include "recorder.h"

namespace {

struct loaded {
	long sec;
	long usec;
	unsigned type;
	unsigned code;
	int value;
};

struct load_case {
	const char *name;
	std::string text;
	std::vector<loaded> events;
	long stop_line = 0;  // where text of no known form ends the reading; 0: none
	std::string path = "/nonexistent/event1";  // as the loader keeps it
};

const std::string line1 = "[   20897.702414] /nonexistent/event1: 0003 0035 000000b1\n";
const std::string line2 = "[   20897.712414] /nonexistent/event1: 0000 0000 00000000\n";
const loaded ev1 = {20897, 702414, 3, 0x35, 0xb1};
const loaded ev2 = {20897, 712414, 0, 0, 0};

const load_case load_cases[] = {
	{"recorder_lines", line1 + line2, {ev1, ev2}},
	{"blank_lines_and_indentation", line1 + "\n\n   \t" + line2 + "\n\n", {ev1, ev2}},
	{"crlf_line_ends",
	 "[   20897.702414] /nonexistent/event1: 0003 0035 000000b1\r\n"
	 "[   20897.712414] /nonexistent/event1: 0000 0000 00000000\r\n",
	 {ev1, ev2}},
	{"no_last_line_end", line1 + line2.substr(0, line2.size() - 1), {ev1, ev2}},
	{"several_events_on_one_line",
	 "[20897.702414] /nonexistent/event1: 3 35 b1 [20897.712414] /nonexistent/event1: 0 0 0",
	 {ev1, ev2}},
	{"one_event_over_lines",
	 "[\n20897.\n702414]\n/nonexistent/event1:\n0003\n0035\n000000b1", {ev1}},
	{"hex_prefixes", "[1.2] /nonexistent/event1: 0x03 0X35 0x0000b1\n", {{1, 2, 3, 0x35, 0xb1}}},
	{"fields_that_abut", "[1.2]/nonexistent/event1: 0003 0035 000000b1\n",
	 {{1, 2, 3, 0x35, 0xb1}}},
	{"negative_and_signed",
	 "[      -5.-00001] /nonexistent/event1: ffff ffff ffffffff\n"
	 "[      +5.000001] /nonexistent/event1: 0001 0002 80000000\n",
	 {{-5, -1, 0xffff, 0xffff, -1}, {5, 1, 1, 2, INT32_MIN}}},
	{"nine_digit_seconds_read_in_full",
	 "[1766077200.123456] /nonexistent/event1: 0001 0002 00000003\n"
	 "[12345678901234.000000] /nonexistent/event1: 0001 0002 00000004\n",
	 // 32-bit builds read seconds as their 32-bit long, which saturates.
	 {{1766077200, 123456, 1, 2, 3}, {long(std::min(12345678901234LL, (long long)LONG_MAX)), 0, 1, 2, 4}}},
	{"token_without_colon_loses_its_last_character",
	 "[1.2] /nonexistent/event12 0001 0002 00000003\n", {{1, 2, 1, 2, 3}}},
	{"microseconds_cut_at_six_digits", "[1.1234567] /nonexistent/event1: 1 2 3\n", {}, 1},
	{"type_cut_at_four_digits_runs_into_code",
	 "[1.2] /nonexistent/event1: 00031 2 3\n", {{1, 2, 3, 1, 2}}, 1},
	{"reading_ends_at_text_in_place_of_time",
	 line1 + "[   now.000000] /nonexistent/event1: 0000 0000 00000000\n" + line2, {ev1}, 2},
	{"trailing_text_keeps_its_event_and_ends_reading",
	 "[   20897.702414] /nonexistent/event1: 0003 0035 000000b1 SYN\n" + line2, {ev1}, 1},
	{"white_space_before_dot_ends_reading", line1 + "[   20897 .712414] /n: 0 0 0\n", {ev1}, 2},
	{"white_space_before_bracket_ends_reading", line1 + "[   20897.712414 ] /n: 0 0 0\n", {ev1}, 2},
	{"file_starting_with_a_blank_gives_nothing", " " + line1, {}, 1},
	{"file_starting_with_a_line_end_gives_nothing", "\n" + line1, {}, 1},
	{"empty_file", "", {}},
	{"white_space_alone", " \n\t\r\n", {}},
	{"other_text", line1 + "remove event 1: /dev/input/event1\n" + line2, {ev1}, 2},
	{"binary_garbage", std::string("\x7f" "ELF\x02\x01\x01\0\0\0[\xff\xfe", 14), {}, 1},
	{"garbage_after_an_event_ends_reading",
	 line1 + std::string("\x89PNG\r\n\x1a\n\0\0\0\r", 12) + line2, {ev1}, 2},
	{"nul_inside_the_device_token_ends_the_path",
	 std::string("[1.2] /nonexistent/event12\0:x 1 2 3\n\0", 38), {{1, 2, 1, 2, 3}}, 2},
	{"seconds_beyond_64_bits_saturate",
	 "[99999999999999999999999.5] /nonexistent/event1: 1 2 3\n"
	 "[-99999999999999999999999.5] /nonexistent/event1: 1 2 3\n",
	 {{LONG_MAX, 5, 1, 2, 3}, {LONG_MIN, 5, 1, 2, 3}}},
	{"value_cut_at_eight_digits_ends_reading",
	 "[1.2] /nonexistent/event1: 1 2 123456789\n" + line1, {{1, 2, 1, 2, 0x12345678}}, 1},
};

void PrintTo(const load_case &c, std::ostream *os)
{
	*os << c.name;
}

class loader_cases : public ::testing::TestWithParam<load_case> {};

}  // namespace

TEST_P(loader_cases, loads_the_events_the_rules_give)
{
	const load_case &c = GetParam();
	std::string dir = temp_dir_make();
	std::string record = dir + "/record.txt";
	file_write(record, c.text);

	event_list list;
	stderr_capture capture = stderr_capture_begin();
	EXPECT_EQ(events_create(record.c_str(), &list), 0);
	std::string err = stderr_capture_end(&capture);

	ASSERT_EQ(list.count, int32_t(c.events.size()));
	std::string expected_err;
	for (int32_t i = 0; i < list.count; i++) {
		SCOPED_TRACE(i);
		const input_event &ev = list.entries[i].event;
		EXPECT_EQ(ev.input_event_sec, c.events[i].sec);
		EXPECT_EQ(ev.input_event_usec, c.events[i].usec);
		EXPECT_EQ(ev.type, c.events[i].type);
		EXPECT_EQ(ev.code, c.events[i].code);
		EXPECT_EQ(ev.value, c.events[i].value);
		EXPECT_EQ(list.entries[i].fd, -1);
		expected_err += "could not open " + c.path + ", No such file or directory\n";
	}
	// A path that is not admitted is tried again for every line naming it.
	if (c.stop_line)
		expected_err += stop_message(record, c.stop_line, c.events.size());
	EXPECT_EQ(err, expected_err);
	EXPECT_EQ(list.devices.count, 0);
	events_free(&list);
	unlink(record.c_str());
	rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(record_files, loader_cases, ::testing::ValuesIn(load_cases),
			 [](const ::testing::TestParamInfo<load_case> &info) {
				 return std::string(info.param.name);
			 });

TEST(events_create, array_grows_by_one_hundred_entries)
{
	std::string dir = temp_dir_make();
	std::string record = dir + "/record.txt";
	for (int count : {1, 100, 101, 250}) {
		SCOPED_TRACE(count);
		std::string text;
		char line[128];
		for (int i = 0; i < count; i++) {
			snprintf(line, sizeof(line), "[%8d.%06d] /nonexistent: 0001 %04x 00000001\n",
				 i / 1000, i % 1000, unsigned(i));
			text += line;
		}
		file_write(record, text);
		event_list list;
		stderr_capture capture = stderr_capture_begin();
		events_create(record.c_str(), &list);
		stderr_capture_end(&capture);

		ASSERT_EQ(list.count, count);
		EXPECT_EQ(list.entries[count - 1].event.code, unsigned(count - 1));
		size_t capacity = (size_t(count) + 99) / 100 * 100;
		size_t usable = malloc_usable_size(list.entries);
		EXPECT_GE(usable, capacity * sizeof(event_entry));
		EXPECT_LT(usable, capacity * sizeof(event_entry) + 64);
		events_free(&list);
	}
	unlink(record.c_str());
	rmdir(dir.c_str());
}

TEST(events_create, missing_file_gives_an_empty_list)
{
	event_list list;
	stderr_capture capture = stderr_capture_begin();
	EXPECT_EQ(events_create("/nonexistent/record.txt", &list), 0);
	EXPECT_EQ(stderr_capture_end(&capture), "could not open /nonexistent/record.txt\n");
	EXPECT_EQ(list.count, 0);
	EXPECT_EQ(list.entries, nullptr);
	EXPECT_EQ(list.devices.count, 0);
	events_free(&list);
}

TEST(events_create, round_trip_of_recorded_lines)
{
	// What the recorder writes reads back to the same events.
	const input_event sent[] = {
		event_make(20897, 702414, 3, 0x35, 0xb1),
		event_make(0, 0, 0xffff, 0xffff, -1),
		event_make(1766077200, 5, 1, 0x74, INT32_MIN),
		event_make(99999999, 999999, 0, 0, 0),
	};
	std::string dir = temp_dir_make();
	std::string record = dir + "/record.txt";
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	for (const input_event &ev : sent)
		ASSERT_EQ(write(fds[1], &ev, sizeof(ev)), ssize_t(sizeof(ev)));
	ASSERT_EQ(write(fds[1], "!", 1), 1);  // a short read ends the recording
	close(fds[1]);

	device_list devices = {static_cast<device_entry *>(calloc(1, sizeof(device_entry))), 1};
	devices.entries[0].fd = fds[0];
	strcpy(devices.entries[0].path, "/nonexistent/event3");
	stderr_capture capture = stderr_capture_begin();
	events_recorder(&devices, record.c_str(), nullptr);
	stderr_capture_end(&capture);
	devices_close(&devices);

	event_list list;
	capture = stderr_capture_begin();
	events_create(record.c_str(), &list);
	stderr_capture_end(&capture);
	ASSERT_EQ(list.count, 4);
	for (int i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(memcmp(&list.entries[i].event, &sent[i], sizeof(input_event)), 0);
	}
	events_free(&list);
	unlink(record.c_str());
	rmdir(dir.c_str());
}

TEST(events_create, device_tokens_beyond_the_buffer)
{
	// 4095 characters are held: a token of that length loads; a longer one
	// is cut and its rest, read as the type, ends the reading.
	std::string dir = temp_dir_make();
	std::string record = dir + "/record.txt";
	std::string path = "/nonexistent/" + std::string(4094 - 13, 'p');
	file_write(record, "[1.2] " + path + ": 1 2 3\n[1.3] " + path + "pp: 1 2 3\n" + line1);
	event_list list;
	stderr_capture capture = stderr_capture_begin();
	events_create(record.c_str(), &list);
	EXPECT_EQ(stderr_capture_end(&capture),
		  "could not open " + path + ", No such file or directory\n" +
			  stop_message(record, 2, 1));
	ASSERT_EQ(list.count, 1);
	EXPECT_EQ(list.entries[0].event.value, 3);
	events_free(&list);
	unlink(record.c_str());
	rmdir(dir.c_str());
}

TEST(events_create, files_that_are_no_text)
{
	// A folder opens for reading but every read fails: said, not passed
	// off as an empty file. /dev/zero reads as NUL bytes, no event, and
	// says where the reading stopped.
	std::string dir = temp_dir_make();
	struct no_text_case {
		std::string path;
		std::string err;
	};
	const no_text_case cases[] = {
		{dir, "could not read " + dir + ", Is a directory\n"},
		{"/dev/zero", stop_message("/dev/zero", 1, 0)},
		{"/dev/null", ""},
	};
	for (const no_text_case &c : cases) {
		SCOPED_TRACE(c.path);
		event_list list;
		stderr_capture capture = stderr_capture_begin();
		EXPECT_EQ(events_create(c.path.c_str(), &list), 0);
		EXPECT_EQ(stderr_capture_end(&capture), c.err);
		EXPECT_EQ(list.count, 0);
		EXPECT_EQ(list.entries, nullptr);
		events_free(&list);
	}
	rmdir(dir.c_str());
}

TEST(events_create, a_million_lines)
{
#ifdef __SANITIZE_ADDRESS__
	// The array grows by 100 entries at a time; the C library's realloc
	// moves a large block by remapping it, the sanitizer's copies it every
	// time, which makes this load take minutes and tests nothing new.
	GTEST_SKIP() << "a million lines load in the other builds";
#endif
	// Every line names /dev/null, a device of another subsystem: the
	// loader refuses it silently, unopened, and again on every line.
	std::string dir = temp_dir_make();
	std::string record = dir + "/record.txt";
	const int count = 1000000;
	std::string text;
	text.reserve(size_t(count) * 48);
	char line[128];
	for (int i = 0; i < count; i++) {
		snprintf(line, sizeof(line), "[%8d.%06d] /dev/null: 0003 0035 %08x\n", i / 1000000,
			 i % 1000000, unsigned(i));
		text += line;
	}
	file_write(record, text);
	event_list list;
	stderr_capture capture = stderr_capture_begin();
	events_create(record.c_str(), &list);
	EXPECT_EQ(stderr_capture_end(&capture), "");
	ASSERT_EQ(list.count, count);
	EXPECT_EQ(list.devices.count, 0);
	EXPECT_EQ(list.entries[count - 1].event.value, count - 1);
	EXPECT_EQ(list.entries[count - 1].event.input_event_usec, count - 1);
	EXPECT_EQ(list.entries[count - 1].fd, -1);
	events_free(&list);
	unlink(record.c_str());
	rmdir(dir.c_str());
}

namespace {

struct checkpoint_want {
	int32_t before;
	long sec, usec;
	int32_t cols, rows;
	unsigned first, last;  // the first and last cells' levels
};

struct checkpoint_case {
	const char *name;
	std::string text;
	size_t events;
	std::vector<checkpoint_want> checkpoints;
	long bad_line = 0;  // the checkpoint line said to be of no known form
	long stop_line = 0;
};

const std::string grid_2x1 = "checkpoint [   20897.700000] 2x1 00ff\n";
const std::string grid_16x32 =
	"checkpoint [   20897.700000] 16x32 " + std::string(1022, '8') + "7f later words\n";

const checkpoint_case checkpoint_cases[] = {
	{"ahead_of_the_first_event", grid_2x1 + line1 + line2, 2, {{0, 20897, 700000, 2, 1, 0, 255}}},
	{"ahead_of_a_later_gesture_with_words_after", line1 + grid_16x32 + line2, 2,
	 {{1, 20897, 700000, 16, 32, 0x88, 0x7f}}},
	{"two_in_a_row_and_one_at_the_end", grid_2x1 + grid_2x1 + line1 + grid_2x1, 1,
	 {{0, 20897, 700000, 2, 1, 0, 255}, {0, 20897, 700000, 2, 1, 0, 255},
	  {1, 20897, 700000, 2, 1, 0, 255}}},
	{"tab_separated_and_unpadded", "checkpoint\t[5.000001]\t1x1 7F\n" + line1, 1,
	 {{0, 5, 1, 1, 1, 0x7f, 0x7f}}},
	// Ten digits of seconds on every ABI; beyond a 32-bit long they
	// saturate there, as event stamps do.
	{"ten_and_eighteen_digit_seconds",
	 "checkpoint [1000000000.500000] 1x1 00\n" + line1 +
		 "checkpoint [123456789012345678.000001] 1x1 00\n" + line2,
	 2,
	 {{0, 1000000000, 500000, 1, 1, 0, 0},
	  {1, long(std::min(123456789012345678LL, (long long)LONG_MAX)), 1, 1, 1, 0, 0}}},
	{"a_bad_one_is_skipped_and_said_once",
	 line1 + "checkpoint [1.2] 2x1 00f\n" + "checkpoint [1.2]\n" + grid_2x1 + line2, 2,
	 {{1, 20897, 700000, 2, 1, 0, 255}}, 2},
	{"in_a_getevent_capture",
	 "add device 1: /nonexistent/event1\n  name:     \"ts\"\n" + grid_2x1 + line1, 1,
	 {{0, 20897, 700000, 2, 1, 0, 255}}},
	// Not the word and a blank: text of no known form, as before.
	{"checkpoints_is_no_checkpoint", line1 + "checkpoints [1.2] 2x1 00ff\n" + line2, 1, {}, 0, 2},
	{"checkpoint_alone_is_no_checkpoint", line1 + "checkpoint\n" + line2, 1, {}, 0, 2},
};

class checkpoint_loader_cases : public ::testing::TestWithParam<checkpoint_case> {};

void PrintTo(const checkpoint_case &c, std::ostream *os)
{
	*os << c.name;
}

}  // namespace

TEST_P(checkpoint_loader_cases, keeps_each_checkpoint_ahead_of_its_event)
{
	const checkpoint_case &c = GetParam();
	std::string dir = temp_dir_make();
	std::string record = dir + "/record.txt";
	file_write(record, c.text);
	event_list list;
	stderr_capture capture = stderr_capture_begin();
	events_create(record.c_str(), &list);
	std::string err = stderr_capture_end(&capture);
	EXPECT_EQ(size_t(list.count), c.events);
	ASSERT_EQ(size_t(list.checkpoints.count), c.checkpoints.size());
	for (size_t i = 0; i < c.checkpoints.size(); i++) {
		SCOPED_TRACE(i);
		checkpoint got;
		checkpoints_get(&list.checkpoints, int32_t(i), &got);
		const checkpoint_want &want = c.checkpoints[i];
		EXPECT_EQ(got.before, want.before);
		EXPECT_EQ(got.sec, want.sec);
		EXPECT_EQ(got.usec, want.usec);
		EXPECT_EQ(got.screen.cols, want.cols);
		EXPECT_EQ(got.screen.rows, want.rows);
		EXPECT_EQ(got.screen.levels[0], want.first);
		EXPECT_EQ(got.screen.levels[want.cols * want.rows - 1], want.last);
	}
	std::string bad = record + ": the checkpoint at line " + std::to_string(c.bad_line) +
			  " is of no known form: not waited for\n";
	EXPECT_EQ(err.find(bad) != std::string::npos, c.bad_line != 0) << err;
	EXPECT_EQ(err.find("past line " + std::to_string(c.stop_line)) != std::string::npos,
		  c.stop_line != 0)
		<< err;
	events_free(&list);
	unlink(record.c_str());
	rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(checkpoints, checkpoint_loader_cases, ::testing::ValuesIn(checkpoint_cases),
			 [](const ::testing::TestParamInfo<checkpoint_case> &info) {
				 return std::string(info.param.name);
			 });

namespace {

// The peak resident size, in bytes, of the built evtape loading `record`
// and playing it no time.
long long load_peak_bytes(const std::string &record)
{
	std::vector<std::string> argv_s;
	std::istringstream emulator(EVTAPE_EMULATOR);
	for (std::string word; emulator >> word;)
		argv_s.push_back(word);
	for (const std::string &arg : {evtape_binary(), std::string("-p"), std::string("-c"),
				       std::string("0"), record})
		argv_s.push_back(arg);
	std::vector<char *> argv;
	for (std::string &arg : argv_s)
		argv.push_back(&arg[0]);
	argv.push_back(nullptr);
	// The sanitizer's build keeps freed blocks aside for a while, which is
	// none of the loader's memory.
	const char *asan = getenv("ASAN_OPTIONS");
	std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
	pid_t child = fork();
	if (child == 0) {
		int null = open("/dev/null", O_RDWR);
		dup2(null, 1);
		dup2(null, 2);
		setenv("ASAN_OPTIONS", options.c_str(), 1);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	int status = 0;
	rusage usage = {};
	if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
	    WEXITSTATUS(status) != 0)
		return -1;
	return (long long)usage.ru_maxrss * 1024;
}

}  // namespace

TEST(events_create, memory_for_checkpoints_in_proportion_to_the_file)
{
	// 1x1 checkpoints are 24 bytes a line; a loader that keeps the largest
	// grid for each takes 4 KB a line.
	std::string dir = temp_dir_make();
	std::string plain = dir + "/plain.txt", record = dir + "/record.txt";
	file_write(plain, line1);
	std::string text;
	for (int i = 0; i < 20000; i++)
		text += "checkpoint [1.000000] 1x1 00\n";
	text += line1;
	file_write(record, text);
	long long base = load_peak_bytes(plain), peak = load_peak_bytes(record);
	ASSERT_GT(base, 0);
	ASSERT_GT(peak, 0);
	EXPECT_LT(peak - base, 32 * (long long)text.size())
		<< "peak " << peak << " for a file of " << text.size() << " bytes";
	unlink(plain.c_str());
	unlink(record.c_str());
	rmdir(dir.c_str());
}
