// The command line, by running the built binary in a temp folder and
// comparing its output and exit status byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>

#include "helpers.h"

namespace {

std::string usage_for(const std::string &program)
{
	return "Android event record/palyback utility - $Revision: 1.1 $\n\n"
	       "Usage\xef\xbc\x9a" + program + " -r|p [-c count] [-d second] <event_record.txt>\n\n"
	       "  -r|p                 Record or replay events  (default record)\n\n"
	       "  -c count             Repeat count for replay\n\n"
	       "  -d min_sec[,max_sec] Delay for everytime replay start (default 1.0)\n"
	       "                       If the minimum and maximum values of the delay\n"
	       "                       are provided, the delay is random.\n\n"
	       "Example of event_record.txt: \n"
	       "[   20897.702414] /dev/input/event1: 0003 0035 000000b1\n"
	       "[   20897.702414] /dev/input/event1: 0000 0000 00000000\n";
}

bool input_dir_exists()
{
	struct stat st;
	return stat("/dev/input", &st) == 0;
}

struct cli_fixture : ::testing::Test {
	std::string dir = temp_dir_make();

	void TearDown() override
	{
		for (const char *name : {"f", "a", "b", "-p", "-t", "g"})
			unlink((dir + "/" + name).c_str());
		rmdir(dir.c_str());
	}
	bool exists(const std::string &name)
	{
		struct stat st;
		return stat((dir + "/" + name).c_str(), &st) == 0;
	}
	run_result run(const std::vector<std::string> &args, const run_check &stop_when = nullptr)
	{
		return evtape_run(args, stop_when, dir);
	}
};

const std::string device_line = "[       1.000000] /nonexistent/event1: 0001 0002 00000003\n";
const std::string device_open_failed =
	"could not open /nonexistent/event1, No such file or directory\n";
const std::string write_failed = "write fd:-1 event failed, Bad file descriptor\n";

}  // namespace

TEST_F(cli_fixture, usage_cases)
{
	const std::vector<std::vector<std::string>> cases = {
		{},
		{"-p"},
		{"-p", "-c", "3"},
		{"f", "-c"},
		{"f", "-d"},
		{"-p", "f", "-d", "1", "-c"},
		{"-c5", "f"},  // the glued 5 is ignored, f is the count
		{"-d", "f"},
		{"-p", "f", "-i"},
		{"-p", "f", "-x"},
		{"f", "-e"},
	};
	for (const auto &args : cases) {
		SCOPED_TRACE(::testing::PrintToString(args));
		run_result r = run(args);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, usage_for(evtape_binary()));
		EXPECT_EQ(r.out, "");
		EXPECT_FALSE(exists("f"));
	}
}

TEST_F(cli_fixture, record_mode_cases)
{
	struct record_case {
		std::vector<std::string> args;
		std::string record;  // the file recording goes to
		std::string not_created;
	};
	const record_case cases[] = {
		{{"f"}, "f", ""},
		{{"-r", "f"}, "f", ""},
		{{"-z", "f"}, "f", ""},
		{{"-", "f"}, "f", ""},
		{{"a", "b"}, "b", "a"},
		{{"-c", "-p", "f"}, "f", "-p"},  // -p is the count: still recording
		{{"-d", "-p", "f"}, "f", "-p"},
		{{"f", "-c", "2", "-d", "1,2"}, "f", ""},
		{{"f", "-r"}, "f", ""},
		{{"f", "-z"}, "f", ""},
		{{"-x", "0", "f"}, "f", ""},  // a replay option: ignored
		{{"-t", "f"}, "f", ""},  // a replay option: ignored
		{{"-i", "a", "f"}, "f", "a"},
		{{"-c", "-t", "f"}, "f", "-t"},
		{{"-u", "f"}, "f", ""},  // twins are for replay
	};
	for (const record_case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.args));
		file_write(dir + "/" + c.record, "old\n");
		// With no device the recorder waits until it is stopped: stop it
		// once it has emptied the record file.
		run_result r = run(c.args, [&](const run_result &) {
			return file_read(dir + "/" + c.record).empty();
		});
		EXPECT_EQ(r.status, 128 + SIGTERM);
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(exists(c.record));
		if (!input_dir_exists()) {
			EXPECT_EQ(r.err, "could not open /dev/input, No such file or directory\n");
			EXPECT_EQ(file_read(dir + "/" + c.record), "");
		}
		if (!c.not_created.empty()) {
			EXPECT_FALSE(exists(c.not_created));
		}
		unlink((dir + "/" + c.record).c_str());
	}
	// "-" alone is a path, standard output: the file before it is no
	// record file and is left alone.
	file_write(dir + "/f", "old\n");
	long long started = now_ms();
	run_result r = run({"f", "-"}, [&](const run_result &) { return now_ms() - started > 300; });
	EXPECT_EQ(r.status, 128 + SIGTERM);
	EXPECT_EQ(file_read(dir + "/f"), "old\n");
	EXPECT_FALSE(exists("-"));
}

TEST_F(cli_fixture, bad_speed_factors_play_nothing)
{
	file_write(dir + "/f", device_line);
	for (const char *value : {"0", "-1", "x", "inf", "-inf", "nan", "", "2x", "1e400", "0x"}) {
		SCOPED_TRACE(value);
		run_result r = run({"-p", "-x", value, "f"});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		// Nothing opened: neither the device nor a message of it.
		EXPECT_EQ(r.err, std::string("-x ") + value +
					 ": the speed factor must be a number above 0\n");
	}
	// Ignored when recording, whatever its value.
	run_result r = run({"-x", "0", "g"}, [&](const run_result &) { return exists("g"); });
	EXPECT_EQ(r.status, 128 + SIGTERM);
}

TEST_F(cli_fixture, gated_replay_starts_on_a_line_of_its_input)
{
	file_write(dir + "/f", device_line);
	file_write(dir + "/a", "\n");
	file_write(dir + "/b", "");
	run_result go = evtape_run({"-p", "-w", "-c", "2", "f"}, nullptr, dir, dir + "/a");
	EXPECT_EQ(go.status, 0);
	EXPECT_EQ(go.out, "ready\n[1]replay delay us:0\n[0]replay delay us:0\n");
	EXPECT_EQ(go.err, device_open_failed + write_failed + write_failed);
	// Its input ended before a line came: nothing is played.
	run_result ended = evtape_run({"-p", "-w", "f"}, nullptr, dir, dir + "/b");
	EXPECT_EQ(ended.status, 0);
	EXPECT_EQ(ended.out, "ready\n");
	EXPECT_EQ(ended.err, device_open_failed);
	// Stopped while it waits: it ends by the signal.
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	run_result stopped = evtape_run(
		{"-p", "-w", "f"},
		[](const run_result &r) { return r.out == "ready\n"; }, dir,
		"/proc/self/fd/" + std::to_string(p[0]));
	close(p[0]);
	close(p[1]);
	EXPECT_EQ(stopped.status, 128 + SIGTERM);
	EXPECT_EQ(stopped.out, "ready\n");
	// No gate without -w, and none when recording.
	run_result plain = evtape_run({"-p", "f"}, nullptr, dir, dir + "/b");
	EXPECT_EQ(plain.out, "[0]replay delay us:0\n");
}

TEST_F(cli_fixture, help_is_the_usage_and_the_other_options)
{
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-h"}, {"-p", "-help", "f"}, {"-c", "2", "-h"}}) {
		SCOPED_TRACE(::testing::PrintToString(args));
		run_result r = run(args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, usage_for(evtape_binary()) +
					 "  -t                   Replay on the recorded timeline\n"
					 "  -u                   Replay into uinput twins; record device descriptions\n"
					 "  -i device            Replay a file without device column into device\n"
					 "  -x factor            Replay speed: gaps divided by factor (2 twice as fast)\n"
					 "  -w                   Replay: say ready, then wait for a line on stdin\n"
					 "  -b ms                Replay of a stream: each event due ms after its time\n"
					 "                       (default 10)\n"
					 "  -k                   Record: checkpoints of the screen before gestures\n"
					 "  -n                   Replay blind: no wait at checkpoints\n"
					 "  -m seconds           Replay: the longest wait at one checkpoint (default 20)\n"
					 "  -s source            Checkpoints' screen: frames (screenrecord's, the default;\n"
					 "                       screencap where they fail) or screencap\n"
					 "  -e device            Record only this device: its node (or event2), name\n"
					 "                       or kind: touchscreen, touchpad, mouse, keys, switch,\n"
					 "                       sensor, other (repeatable)\n"
					 "  -                    As the record file: record to stdout; replay stdin as\n"
					 "                       a stream, each event played as it comes\n"
					 "  -h                   Print this help\n");
		EXPECT_FALSE(exists("f"));
	}
}

TEST_F(cli_fixture, a_stream_from_standard_input_plays_as_it_comes)
{
	// The nodes of this machine cannot be opened: what the stream does
	// shows in its messages and its count.
	file_write(dir + "/s", "not a record line\n" + device_line + device_line);
	run_result r = evtape_run({"-p", "-w", "-"}, nullptr, dir, dir + "/s");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "ready\nstream: 0 events played\n");
	EXPECT_EQ(r.err, "the stream has text of no known form at line 1: skipped\n" +
				 device_open_failed + device_open_failed);
	EXPECT_FALSE(exists("-"));
	// A file's passes do not apply: said once, played once.
	run_result passes = evtape_run({"-p", "-c", "3", "-d", "1", "-"}, nullptr, dir, dir + "/s");
	EXPECT_EQ(passes.out, "stream: 0 events played\n");
	EXPECT_EQ(passes.err.rfind("-c, -d, -x and -i do not apply to a stream: it plays once, as "
				   "it comes\n", 0),
		  0u);
	// An empty stream ends at once, without a ready it never was.
	file_write(dir + "/e", "");
	run_result empty = evtape_run({"-p", "-w", "-"}, nullptr, dir, dir + "/e");
	EXPECT_EQ(std::make_pair(empty.status, empty.out),
		  std::make_pair(0, std::string("stream: 0 events played\n")));
	for (const char *value : {"-1", "x", "", "nan", "60001", "1e400"}) {
		SCOPED_TRACE(value);
		run_result bad = evtape_run({"-p", "-b", value, "-"}, nullptr, dir, dir + "/s");
		EXPECT_EQ(bad.status, 1);
		EXPECT_EQ(bad.out, "");
		EXPECT_EQ(bad.err, std::string("-b ") + value +
					   ": the stream's delay must be a number of milliseconds, 0 to "
					   "60000\n");
	}
	// Stopped while it waits for more: it ends by the signal.
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	run_result stopped = evtape_run(
		{"-p", "-"}, [](const run_result &) { return true; }, dir,
		"/proc/self/fd/" + std::to_string(p[0]));
	close(p[0]);
	close(p[1]);
	EXPECT_EQ(stopped.status, 128 + SIGTERM);
}

TEST_F(cli_fixture, record_file_that_cannot_be_created_ends_recording)
{
	// An empty argument is a record path too.
	for (const char *path : {"", ".", "missing/f"}) {
		SCOPED_TRACE(path);
		run_result r = run({path});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "");
		std::string want = std::string("could not open ") + path + "\n";
		ASSERT_GE(r.err.size(), want.size());
		EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want);
	}
}

TEST_F(cli_fixture, replay_pass_cases)
{
	struct replay_case {
		std::vector<std::string> args;
		std::string out;
	};
	const replay_case cases[] = {
		{{"-p", "f"}, "[0]replay delay us:0\n"},
		{{"-play", "f"}, "[0]replay delay us:0\n"},
		{{"-p", "-r", "f"}, "[0]replay delay us:0\n"},
		{{"-p", "-c", "0", "f"}, ""},
		{{"-p", "-c", "2", "-d", "0.002", "f"},
		 "[1]replay delay us:2000\n[0]replay delay us:2000\n"},
		{{"-count", "3", "-p", "f"},
		 "[2]replay delay us:0\n[1]replay delay us:0\n[0]replay delay us:0\n"},
		{{"-p", "-d", "0.002,0", "f"}, "[0]replay delay us:2000\n"},
		{{"-p", "-d", "0.002,-1", "f"}, "[0]replay delay us:2000\n"},
		{{"-p", "-d", "-3", "f"}, "[0]replay delay us:1\n"},
		{{"-p", "-d", "0", "f"}, "[0]replay delay us:0\n"},
		{{"-p", "-d", "nan", "f"}, "[0]replay delay us:0\n"},
		{{"-p", "-d", "0.002,0.001999", "f"}, "[0]replay delay us:2000\n"},  // span 0
		{{"-p", "-d", "1.000001", "f"}, "[0]replay delay us:1000000\n"},
		// Options as the last argument.
		{{"f", "-p"}, "[0]replay delay us:0\n"},
		{{"-p", "f", "-r"}, "[0]replay delay us:0\n"},
		// Counts and delays as atoi and atof read them, out of range clamped.
		{{"-p", "-c", "inf", "f"}, ""},
		{{"-p", "-c", "nan", "f"}, ""},
		{{"-p", "-c", "", "f"}, ""},
		{{"-p", "-c", " 2x", "f"}, "[1]replay delay us:0\n[0]replay delay us:0\n"},
		{{"-p", "-d", "-1e300", "f"}, "[0]replay delay us:1\n"},
		{{"-p", "-d", "-inf", "f"}, "[0]replay delay us:1\n"},
		{{"-p", "-d", "", "f"}, "[0]replay delay us:0\n"},
		{{"-p", "-d", ",", "f"}, "[0]replay delay us:0\n"},
		{{"-p", "-d", "0.000002,-inf", "f"}, "[0]replay delay us:2\n"},
		{{"-p", "-d", "nan,nan", "f"}, "[0]replay delay us:0\n"},
		// The timeline keeps counts, pauses and messages as they are.
		{{"-p", "-t", "f"}, "[0]replay delay us:0\n"},
		{{"-timeline", "-p", "-c", "2", "-d", "0.002", "f"},
		 "[1]replay delay us:2000\n[0]replay delay us:2000\n"},
		{{"-p", "-c", "0", "-t", "f"}, ""},
		// A speed changes the gaps, never the counts or pauses.
		{{"-p", "-x", "2", "-c", "2", "-d", "0.002", "f"},
		 "[1]replay delay us:2000\n[0]replay delay us:2000\n"},
		{{"-p", "-t", "-x", "0.5", "f"}, "[0]replay delay us:0\n"},
		{{"-p", "-x", "1e-300", "f"}, "[0]replay delay us:0\n"},
		{{"-p", "-x", "1e300", "f"}, "[0]replay delay us:0\n"},
		{{"-p", "-xspeed", "3", "f"}, "[0]replay delay us:0\n"},
	};
	file_write(dir + "/f", device_line);
	for (const replay_case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.args));
		run_result r = run(c.args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, c.out);
		std::string err = device_open_failed;
		for (size_t passes = 0; passes < size_t(std::count(c.out.begin(), c.out.end(), '\n'));
		     passes++)
			err += write_failed;
		EXPECT_EQ(r.err, err);
	}
}

TEST_F(cli_fixture, record_files_that_load_nothing_still_run_their_passes)
{
	const std::string two_passes = "[1]replay delay us:0\n[0]replay delay us:0\n";
	struct empty_case {
		std::vector<std::string> args;
		std::string err;
	};
	const empty_case cases[] = {
		{{"-p", "-c", "2", "g"}, "could not open g\n"},
		{{"-p", "-c", "2", ""}, "could not open \n"},
		{{"-p", "-c", "2", "."}, "could not read ., Is a directory\n"},
		{{"-p", "-c", "2", "/dev/zero"}, stop_message("/dev/zero", 1, 0)},
		// binary garbage
		{{"-p", "-c", "2", evtape_binary()},
		 stop_message(evtape_binary(), 1, 0)},
	};
	for (const empty_case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.args));
		run_result r = run(c.args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, two_passes);
	}
}

TEST_F(cli_fixture, one_device_capture_goes_to_the_device_given)
{
	// As getevent -t DEVICE writes it: no device column; the device is
	// opened through the table once for every line, as any path.
	file_write(dir + "/f", "[    1564.568377] 0001 0074 00000001\n"
			       "[    1564.568377] EV_SYN       SYN_REPORT           00000000\n");
	run_result r = run({"-p", "-i", "/nonexistent/event1", "f"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "[0]replay delay us:0\n");
	EXPECT_EQ(r.err, device_open_failed + device_open_failed + write_failed + write_failed);
}

TEST_F(cli_fixture, pauses_beyond_any_wait_are_slept_not_cut_short)
{
	// The pass runs, then the pause, which neither wraps to a short one
	// nor ends: after a while nothing is printed yet.
	file_write(dir + "/f", device_line);
	for (const char *delay : {"1e300", "inf", "9223372036854.775807", "0,1e300"}) {
		SCOPED_TRACE(delay);
		long long passed = 0;  // when the pass had run
		run_result r = run({"-p", "-d", delay, "f"}, [&](const run_result &so_far) {
			if (!passed && so_far.err == device_open_failed + write_failed)
				passed = now_ms();
			return passed && now_ms() - passed > 300;
		});
		EXPECT_EQ(r.status, 128 + SIGTERM);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, device_open_failed + write_failed);
	}
}

TEST_F(cli_fixture, random_pauses_stay_in_range_and_repeat_across_runs)
{
	struct range_case {
		std::vector<std::string> args;
		long min, max;
	};
	const range_case cases[] = {
		{{"-d", "0.0005,0.0015"}, 500, 1500},
		{{"-d", "0.002,0.001"}, 2000, 2998},  // negative span
		{{"-d", "0.001,0.002", "-d", "0.003"}, 3000, 3998},
		{{"-d", "0.003", "-d", "0.001"}, 1000, 3000},
	};
	file_write(dir + "/f", "");
	for (const range_case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.args));
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"-p", "-c", "20", "f"});
		run_result first = run(args);
		run_result second = run(args);
		EXPECT_EQ(first.out, second.out) << "the pauses must not be seeded";
		std::regex line(R"(\[(\d+)\]replay delay us:(\d+))");
		int lines = 0;
		std::set<long> seen;
		for (std::sregex_iterator it(first.out.begin(), first.out.end(), line), end;
		     it != end; ++it, lines++) {
			EXPECT_EQ(std::stoi((*it)[1]), 19 - lines);
			long delay = std::stol((*it)[2]);
			EXPECT_GE(delay, c.min);
			EXPECT_LE(delay, c.max);
			seen.insert(delay);
		}
		EXPECT_EQ(lines, 20);
		EXPECT_GT(seen.size(), 1u) << "the pause is not drawn";
	}
}

TEST_F(cli_fixture, counts_too_large_to_wait_for)
{
	// Negative counts never end; counts beyond 32 bits are clamped.
	file_write(dir + "/f", "");
	struct endless_case {
		std::string count;
		long long first;  // passes to go after the first pass
		long long step;
	};
	const endless_case cases[] = {
		{"-1", -1, 0},
		{"-99999999999", INT32_MIN, 0},
		{"99999999999", INT32_MAX - 1LL, -1},
	};
	for (const endless_case &c : cases) {
		SCOPED_TRACE(c.count);
		std::string want;
		for (long long k = 0; k < 10; k++)
			want += "[" + std::to_string(c.first + k * c.step) + "]replay delay us:0\n";
		run_result r = run({"-p", "-c", c.count, "f"}, [&](const run_result &so_far) {
			return so_far.out.size() >= want.size();
		});
		EXPECT_EQ(r.status, 128 + SIGTERM);
		EXPECT_EQ(r.out.substr(0, want.size()), want);
	}
}

TEST_F(cli_fixture, stopped_in_a_pause_ends_by_the_signal)
{
	// The first pass is played (its write fails, there being no device)
	// and a minute's pause begins: a stop ends it, and the run.
	file_write(dir + "/f", device_line);
	long long start = now_ms();
	run_result r = run({"-p", "-c", "2", "-d", "60", "f"}, [](const run_result &so_far) {
		return so_far.err.find(write_failed) != std::string::npos;
	});
	EXPECT_LT(now_ms() - start, 30000) << "the pause was slept to its end";
	EXPECT_EQ(r.status, 128 + SIGTERM);
	EXPECT_EQ(r.out, "");  // the pass whose pause was cut is not counted
	EXPECT_EQ(r.err, device_open_failed + write_failed);
}

TEST_F(cli_fixture, no_more_than_sixty_four_twins)
{
	// A file naming 70 devices: the first 64 are tried (here each fails,
	// there being no node), the other 6 are said once.
	std::string text;
	for (int i = 0; i < 70; i++)
		text += "[       1.000000] /nonexistent/event" + std::to_string(i) +
			": 0001 0002 00000003\n";
	file_write(dir + "/f", text);
	run_result r = run({"-p", "-u", "-c", "0", "f"});
	EXPECT_EQ(r.status, 0);
	std::string err;
	for (int i = 0; i < 64; i++)
		err += "could not make a twin of /nonexistent/event" + std::to_string(i) +
		       ", No such file or directory\n";
	err += "could not make twins of 6 devices, /nonexistent/event64 and those after it: at "
	       "most 64 twins\n";
	EXPECT_EQ(r.err, err);
}

TEST_F(cli_fixture, a_notice_with_a_name_alone_makes_no_twin_the_node_cannot_describe)
{
	// getevent -t's notices: a name, nothing of what the device sends. A
	// twin of that would take no event; the node is not here to say more
	// (missing, or no event device).
	file_write(dir + "/f", "add device 1: /nonexistent/event1\n"
			       "  name:     \"gpio-keys\"\n"
			       "add device 2: /dev/null\n"
			       "  name:     \"sec_touchscreen\"\n" +
				       device_line +
				       "[       1.000001] /dev/null: 0001 0002 00000003\n");
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-p", "-u", "f"}, {"-p", "-u", "-"}}) {
		SCOPED_TRACE(::testing::PrintToString(args));
		// A stream reads the same text from its standard input.
		run_result r = evtape_run(args, nullptr, dir, args.back() == "-" ? dir + "/f" : "");
		EXPECT_EQ(r.status, 0);
		const std::string why = ", its description lists no events and its node cannot be read, ";
		EXPECT_EQ(r.err.substr(0, r.err.find(write_failed)),
			  "could not make a twin of /nonexistent/event1" + why +
				  "No such file or directory\n"
				  "could not make a twin of /dev/null" + why + "not an event device\n");
	}
}

TEST_F(cli_fixture, twins_that_cannot_be_made_say_so_once_per_path)
{
	// No node to describe here: a missing path, a node that is no event
	// device (never opened), a folder (opened read-only, it fails the
	// queries). Each says why once, however many
	// lines name it; its events fail to write, every pass.
	file_write(dir + "/f", device_line + device_line +
				       "[       1.000001] /dev/null: 0001 0002 00000003\n"
				       "[       1.000002] /: 0001 0002 00000003\n" + device_line);
	const std::string said =
		"could not make a twin of /nonexistent/event1, No such file or directory\n"
		"could not make a twin of /dev/null, not an event device\n"
		"could not make a twin of /, not an event device\n";
	struct twin_case {
		std::vector<std::string> args;
		int passes;
	};
	const twin_case cases[] = {
		{{"-p", "-u", "-c", "2", "f"}, 2},
		{{"-u", "-p", "-t", "f"}, 1},
		{{"-p", "-u", "-c", "0", "f"}, 0},
	};
	for (const twin_case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.args));
		run_result r = run(c.args);
		EXPECT_EQ(r.status, 0);
		std::string err = said;
		for (int i = 0; i < 5 * c.passes; i++)
			err += write_failed;
		EXPECT_EQ(r.err, err);
		EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.passes);
	}
}

TEST_F(cli_fixture, a_fifo_or_a_socket_named_by_a_file_is_refused_at_once)
{
	// A read-only open of a FIFO waits for a writer that never comes: the
	// description of a node and a twin's are read through one. Each is
	// refused as any node that is no event device, without waiting, and
	// never opened: a writer that waits for the FIFO's reader is left
	// waiting, not let go into a FIFO whose reader is gone.
	std::string fifo = dir + "/fifo";
	std::string sock = dir + "/sock";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	pid_t writer = fork();
	ASSERT_GE(writer, 0);
	if (writer == 0) {
		open(fifo.c_str(), O_WRONLY);
		_exit(0);
	}
	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(s, 0);
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	ASSERT_LT(sock.size(), sizeof(addr.sun_path));
	strcpy(addr.sun_path, sock.c_str());
	ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);

	struct path_case {
		std::string path;
		std::vector<std::string> args;
		std::string err;
	};
	const std::string no_address = ", No such device or address\n";
	const path_case cases[] = {
		{fifo, {"-p", "-c", "1", "a"},
		 "\"gpio-keys\" of " + fifo +
			 " is not here (bus 0000 vendor 0000 product 0000): its events are not played\n" +
			 write_failed},
		{fifo, {"-p", "-u", "-c", "1", "b"},
		 "could not make a twin of " + fifo + ", not an event device\n" + write_failed},
		{fifo, {"-p", "-c", "1", "b"}, write_failed},
		{sock, {"-p", "-c", "1", "a"}, "could not open " + sock + no_address + write_failed},
		{sock, {"-p", "-u", "-c", "1", "b"}, "could not make a twin of " + sock + no_address +
							   write_failed},
	};
	for (const path_case &c : cases) {
		SCOPED_TRACE(c.path + " " + ::testing::PrintToString(c.args));
		std::string line = "[       1.000000] " + c.path + ": 0001 0002 00000003\n";
		file_write(dir + "/a", "add device 1: " + c.path + "\n  bus:      0000\n"
						   "  name:     \"gpio-keys\"\n" + line);
		file_write(dir + "/b", line);
		long long deadline = now_ms() + 10000;
		run_result r = run(c.args, [&](const run_result &) { return now_ms() > deadline; });
		EXPECT_EQ(r.status, 0) << "still waiting after 10 s";
		EXPECT_EQ(r.err, c.err);
	}
	// A writer let go ends at once; give it a moment to.
	int status = 0;
	pid_t ended = 0;
	for (long long until = now_ms() + 300; ended == 0 && now_ms() < until; usleep(10 * 1000))
		ended = waitpid(writer, &status, WNOHANG);
	EXPECT_EQ(ended, 0) << "the writer waiting for the FIFO was let go";
	if (ended == 0) {
		kill(writer, SIGKILL);
		waitpid(writer, &status, 0);
	}
	close(s);
	unlink(sock.c_str());
	unlink(fifo.c_str());
}
