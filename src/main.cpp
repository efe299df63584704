// evtape: records the events of every input device into a text file and plays
// such a file back into the same devices.
#include <inttypes.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "checkpoint.h"
#include "choose.h"
#include "devices.h"
#include "clock.h"
#include "events.h"
#include "gate.h"
#include "recorder.h"
#include "stop.h"
#include "stream.h"
#include "timeline.h"
#include "twins.h"

static const char usage_text[] =
	"Android event record/palyback utility - $Revision: 1.1 $\n\n"
	"Usage\xef\xbc\x9a%s -r|p [-c count] [-d second] <event_record.txt>\n\n"
	"  -r|p                 Record or replay events  (default record)\n\n"
	"  -c count             Repeat count for replay\n\n"
	"  -d min_sec[,max_sec] Delay for everytime replay start (default 1.0)\n"
	"                       If the minimum and maximum values of the delay\n"
	"                       are provided, the delay is random.\n\n"
	"Example of event_record.txt: \n"
	"[   20897.702414] /dev/input/event1: 0003 0035 000000b1\n"
	"[   20897.702414] /dev/input/event1: 0000 0000 00000000\n";

#ifndef EVTAPE_VERSION
#define EVTAPE_VERSION "unknown"
#endif
// Read off the binary by the laptop's programs that carry it (the usage
// text keeps its own revision line).
__attribute__((used)) static const char version_marker[] = "evtape-version " EVTAPE_VERSION;

[[noreturn]] static void usage(const char *program_name)
{
	fprintf(stderr, usage_text, program_name ? program_name : "evtape");
	exit(1);
}

// Seconds as atof reads them, in microseconds truncated toward zero; values
// beyond the 64-bit range are clamped and a NaN reads as 0.
static int64_t seconds_to_us(const char *text)
{
	double us = atof(text) * 1000000.0;
	if (isnan(us))
		return 0;
	if (us >= 9223372036854775808.0)
		return INT64_MAX;
	if (us <= -9223372036854775808.0)
		return INT64_MIN;
	return int64_t(us);
}

// A count as atoi reads it, clamped to the 32-bit range.
static int32_t count_parse(const char *text)
{
	long long n = strtoll(text, nullptr, 10);
	if (n > INT32_MAX)
		return INT32_MAX;
	if (n < INT32_MIN)
		return INT32_MIN;
	return int32_t(n);
}

static int64_t delay_choose(int64_t min_us, int64_t max_us, int64_t span)
{
	// span 0 (max just one below min) has nothing to draw from.
	if (max_us == min_us || span == 0)
		return min_us;
	int64_t drawn = int64_t(random()) % span;
	if (drawn > 0 && min_us > INT64_MAX - drawn)
		return INT64_MAX;
	return min_us + drawn;
}

// The options the usage text does not show, for -h.
static const char help_more[] =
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
	"  -h                   Print this help\n";

struct replay_settings {
	const char *record_path;
	const char *device;  // the one device of a file without device column
	int32_t repeat_count;
	int64_t delay_min_us, delay_max_us;
	double speed;        // -x
	bool timeline, twins;
	bool gate;           // -w: wait for a line on standard input once ready
	bool blind;          // -n: no wait at checkpoints
	int64_t wait_max_ns; // -m
	screen_source source; // -s
};

// Returns the exit status: 0, or checkpoint_timeout_status when a wait at a
// checkpoint passed its limit.
static int replay_run(const replay_settings &set)
{
	// Caught from the start, so that a stop while twins are made or
	// waited for still removes them and ends as the signal would.
	stop_signals signals;
	stop_signals_catch(&signals, false);

	event_list list;
	if (set.twins)
		events_create_twins(set.record_path, set.device, &list);
	else if (set.device)
		events_create_for_device(set.record_path, set.device, &list);
	else
		events_create(set.record_path, &list);
	int32_t repeat_count = set.repeat_count;
	// The screen's frames start while the replay sets up: the first
	// checkpoint finds them there.
	checkpoint_waiter waiter;
	checkpoint_waiter_start(&waiter, set.source, set.wait_max_ns, &list.checkpoints,
				set.blind || repeat_count == 0 ? 0 : list.checkpoints.count);
	// What is written to a twin before the system's input reader opens it
	// is lost to that reader.
	if (repeat_count != 0)
		twins_wait_ready(&list.twins);
	// With -w the first pass waits for its go; without one, none is played.
	if (set.gate && repeat_count != 0 && !stop_signal() && !gate_wait(STDIN_FILENO))
		repeat_count = 0;

	// max - min + 1 with min >= 0 overflows only at the top of the range,
	// where any span above random()'s range draws the same.
	int64_t span = set.delay_max_us - set.delay_min_us < INT64_MAX
			       ? set.delay_max_us - set.delay_min_us + 1
			       : INT64_MAX;

	held_list held;
	held_start(&held, events_max_fd(&list));
	while (repeat_count != 0 && !stop_signal()) {
		int64_t delay = delay_choose(set.delay_min_us, set.delay_max_us, span);
		if (set.timeline)
			events_replay_timeline(&list, set.speed, &held, &waiter);
		else
			events_replay(&list, set.speed, &held, &waiter);
		if (waiter.timed_out)
			break;
		if (repeat_count > 0)
			repeat_count--;
		clock_sleep_us(delay);
		if (stop_signal())
			break;
		printf("[%d]replay delay us:%" PRId64 "\n", int(repeat_count), delay);
	}
	// Nothing stays pressed: not after a stop, nor where the recording
	// itself ended mid-gesture. A twin's readers get what was written
	// last before it goes.
	held_release(&held);
	twins_destroy(&list.twins, held.written_ns);
	held_free(&held);
	checkpoint_waiter_close(&waiter);
	devices_close(&list.devices);
	checkpoints_free(&list.checkpoints);
	free(list.entries);
	fflush(stdout);
	stop_signals_restore(&signals);
	stop_signal_raise();
	return waiter.timed_out ? checkpoint_timeout_status : 0;
}

// Replay of standard input as it comes (stream.h), once: the options of a
// file's passes are said not to apply.
static void stream_run(const replay_settings &set, bool passes_given, int64_t delay_ns)
{
	if (passes_given || set.speed != 1.0 || set.device)
		fprintf(stderr, "-c, -d, -x and -i do not apply to a stream: it plays once, as it "
				"comes\n");
	int64_t played = stream_replay(STDIN_FILENO, {set.twins, set.gate, delay_ns});
	printf("stream: %" PRId64 " events played\n", played);
	fflush(stdout);
	stop_signal_raise();
}

// The delay of -b in milliseconds, as nanoseconds: a finite number, 0 or
// more, at most a minute; else -1 after a message.
static int64_t stream_delay_parse(const char *text)
{
	char *end = nullptr;
	double ms = strtod(text, &end);
	if (end == text || *end != '\0' || !(ms >= 0) || !(ms <= 60000)) {
		fprintf(stderr, "-b %s: the stream's delay must be a number of milliseconds, 0 "
				"to 60000\n", text);
		return -1;
	}
	return int64_t(ms * 1e6);
}

// The longest wait of -m in nanoseconds: a number of seconds, 0 or more
// (beyond 30 years it is as long); else -1 after a message.
static int64_t wait_max_parse(const char *text)
{
	char *end = nullptr;
	double seconds = strtod(text, &end);
	if (end == text || *end != '\0' || !(seconds >= 0)) {
		fprintf(stderr, "-m %s: the longest wait must be a number of seconds, 0 or more\n",
			text);
		return -1;
	}
	return int64_t((seconds < 1e9 ? seconds : 1e9) * 1e9);
}

// The screen source of -s: false after a message for a word that names none.
static bool source_parse(const char *text, screen_source *source)
{
	if (strcmp(text, "frames") == 0)
		*source = screen_source_frames;
	else if (strcmp(text, "screencap") == 0)
		*source = screen_source_screencap;
	else {
		fprintf(stderr, "-s %s: the screen's source is frames or screencap\n", text);
		return false;
	}
	return true;
}

// The speed factor of -x: a finite number above 0, else 0 after a message.
static double speed_parse(const char *text)
{
	char *end = nullptr;
	double speed = strtod(text, &end);
	if (end == text || *end != '\0' || !isfinite(speed) || !(speed > 0)) {
		fprintf(stderr, "-x %s: the speed factor must be a number above 0\n", text);
		return 0;
	}
	return speed;
}

int main(int argc, char *argv[])
{
	bool replay = false;
	bool timeline = false;  // replay keeps the recorded timeline
	bool twins = false;     // replay into twins; record their descriptions
	const char *device = nullptr;  // replay: the one device of a file without device column
	int32_t repeat_count = 1;
	int64_t delay_min_us = 0;
	int64_t delay_max_us = 0;
	double speed = 1.0;
	bool gate = false;
	bool checkpoints = false;  // -k
	bool blind = false;        // -n
	const char *wait_max_text = nullptr;
	screen_source source = screen_source_frames;  // -s
	bool passes_given = false;  // -c or -d
	const char *speed_text = nullptr;
	const char *stream_delay_text = nullptr;
	const char *record_path = nullptr;
	device_choice choice = {{}, 0};  // -e: record only these devices

	if (argc < 2)
		usage(argv[0]);

	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		// "-" alone is a path: standard output or input.
		if (arg[0] != '-' || arg[1] == '\0') {
			record_path = arg;
			continue;
		}
		// Only the letter after the dash counts: -count is -c.
		switch (arg[1]) {
		case 'c':
			if (i + 1 >= argc)
				usage(argv[0]);
			repeat_count = count_parse(argv[++i]);
			passes_given = true;
			break;
		case 'd': {
			if (i + 1 >= argc)
				usage(argv[0]);
			const char *text = argv[++i];
			passes_given = true;
			delay_min_us = seconds_to_us(text);
			if (delay_min_us < 0)
				delay_min_us = 1;
			const char *comma = strchr(text, ',');
			if (comma)
				delay_max_us = seconds_to_us(comma + 1);
			if (delay_max_us < 1)
				delay_max_us = delay_min_us;
			break;
		}
		case 'p':
			replay = true;
			break;
		case 't':
			timeline = true;
			break;
		case 'u':
			twins = true;
			break;
		case 'i':
			if (i + 1 >= argc)
				usage(argv[0]);
			device = argv[++i];
			break;
		case 'x':
			if (i + 1 >= argc)
				usage(argv[0]);
			speed_text = argv[++i];
			break;
		case 'w':
			gate = true;
			break;
		case 'b':
			if (i + 1 >= argc)
				usage(argv[0]);
			stream_delay_text = argv[++i];
			break;
		case 'k':
			checkpoints = true;
			break;
		case 'n':
			blind = true;
			break;
		case 'm':
			if (i + 1 >= argc)
				usage(argv[0]);
			wait_max_text = argv[++i];
			break;
		case 's':
			if (i + 1 >= argc)
				usage(argv[0]);
			if (!source_parse(argv[++i], &source))
				return 1;
			break;
		case 'e':
			if (i + 1 >= argc)
				usage(argv[0]);
			if (choice.count < choice_words_max)
				choice.words[choice.count++] = argv[i + 1];
			else
				fprintf(stderr, "-e %s: at most %d devices are named\n", argv[i + 1],
					int(choice_words_max));
			i++;
			break;
		case 'h':
			printf(usage_text, argv[0] ? argv[0] : "evtape");
			fputs(help_more, stdout);
			return 0;
		default:
			break;
		}
	}
	if (!record_path)
		usage(argv[0]);

	if (replay) {
		// A bad factor opens and plays nothing; the last -x counts.
		if (speed_text && !(speed = speed_parse(speed_text)))
			return 1;
		int64_t stream_delay = stream_delay_default_ns;
		if (stream_delay_text && (stream_delay = stream_delay_parse(stream_delay_text)) < 0)
			return 1;
		int64_t wait_max = checkpoint_wait_default_ns;
		if (wait_max_text && (wait_max = wait_max_parse(wait_max_text)) < 0)
			return 1;
		if (strcmp(record_path, "-") == 0) {
			stream_run({record_path, device, repeat_count, delay_min_us, delay_max_us, speed,
				    timeline, twins, gate, blind, wait_max, source},
				   passes_given, stream_delay);
			return 0;
		}
		return replay_run({record_path, device, repeat_count, delay_min_us, delay_max_us,
				   speed, timeline, twins, gate, blind, wait_max, source});
	}

	// The watch starts before the scan, so that no device appearing in
	// between is missed; one that both see is admitted once.
	device_list devices = {nullptr, 0};
	device_watch watch;
	device_watch_start(&watch, devices_dir);
	devices_scan(&devices);
	if (choice.count > 0) {
		watch.choice = &choice;
		devices_keep_chosen(&devices, 0, choice);
		choice_report_unmatched(choice, &devices);
	}
	events_recorder(&devices, record_path, &watch, twins, checkpoints, source);
	device_watch_stop(&watch);
	devices_close(&devices);
	// A stop signal was caught only to write and sync the recording: the
	// process ends by it, as it would have without.
	stop_signal_raise();
	return 0;
}
