// Benchmarks of the loader and of the replayer's pacing, run by bench/run.
//
//   evtape_bench load N...         load record files of N events: time, rate,
//                                  memory per event
//   evtape_bench floor TRACE NS    the bare loop of the trace's sleeps, nothing
//                                  written, with a timer slack of NS (0: the
//                                  default)
//   evtape_bench pipe TRACE        the replayer writing the trace into a pipe,
//                                  a reader stamping each record as it comes
//   evtape_bench pipe-t TRACE      the same with the timeline replayer (-t)
//   evtape_bench deadline TRACE DEVICE [batch]
//                                  the drift-free floor: the trace's events
//                                  written into DEVICE on absolute deadlines,
//                                  slept to only when still ahead, nothing
//                                  else (with batch, each run of one stamp in
//                                  one write); prints how late each wake-up
//                                  was
//   evtape_bench writes DEVICE N    N reports of three writes, back to back,
//                                  and of one write of three
//   evtape_bench held TRACE         what keeping the held keys and slots costs:
//                                  CPU of -t passes into /dev/null with and
//                                  without it, and per event without sleeps
//   evtape_bench inject RATE SECONDS DEVICE...
//                                  writes 5-event reports into event devices
//                                  at RATE events per second in all
//
// floor and pipe print the stretch (replayed span / recorded span - 1) and the
// per-gap overshoot (replayed gap - recorded gap, from report to report) at
// the 50th and 99th percentile.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clock.h"
#include "events.h"
#include "timeline.h"

namespace {

int64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int bench_load(int argc, char **argv)
{
	printf("%10s %10s %12s %10s %14s\n", "events", "ms", "events/s", "ns/event", "bytes/event");
	for (int a = 0; a < argc; a++) {
		long n = atol(argv[a]);
		char path[] = "/tmp/evtape-bench-XXXXXX";
		int fd = mkstemp(path);
		FILE *out = fdopen(fd, "w");
		for (long i = 0; i < n; i++) {
			long usec = i * 8333;
			fprintf(out, "[%8ld.%06ld] /dev/input/event%ld: %04x %04x %08x\n",
				1000 + usec / 1000000, usec % 1000000, i % 2, 3, 0x35, unsigned(i));
		}
		fclose(out);

		double best_ms = 1e30;
		size_t bytes = 0;
		for (int run = 0; run < 3; run++) {
			struct mallinfo2 before = mallinfo2();
			int64_t start = now_ns();
			event_list list;
			events_create(path, &list);
			double ms = double(now_ns() - start) / 1e6;
			struct mallinfo2 after = mallinfo2();
			if (list.count != n) {
				fprintf(stderr, "loaded %d of %ld events\n", list.count, n);
				return 1;
			}
			bytes = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
			best_ms = std::min(best_ms, ms);
			events_free(&list);
		}
		unlink(path);
		printf("%10ld %10.2f %12.0f %10.1f %14.1f\n", n, best_ms, double(n) / (best_ms / 1e3),
		       best_ms * 1e6 / double(n), double(bytes) / double(n));
	}
	return 0;
}

struct figures {
	double stretch_pct, p50_us, p99_us;
	size_t gaps;
};

// Events that share a stamp form a report; as the kernel stamps a replayed
// report when its last event (SYN_REPORT) arrives, each report is timed by
// its last event, and a gap runs from one report's end to the next one's.
figures figures_of(const event_list &list, const std::vector<int64_t> &at_ns)
{
	std::vector<int32_t> ends;
	for (int32_t i = 0; i < list.count; i++) {
		if (i + 1 == list.count || events_gap_us(list.entries[i].event, list.entries[i + 1].event) > 0)
			ends.push_back(i);
	}
	const input_event &first = list.entries[ends.front()].event;
	const input_event &last = list.entries[ends.back()].event;
	double recorded = double(events_gap_us(first, last)) * 1e3;
	double replayed = double(at_ns[size_t(ends.back())] - at_ns[size_t(ends.front())]);
	std::vector<double> over;
	for (size_t k = 1; k < ends.size(); k++) {
		int64_t gap_us = events_gap_us(list.entries[ends[k - 1]].event, list.entries[ends[k]].event);
		over.push_back(double(at_ns[size_t(ends[k])] - at_ns[size_t(ends[k - 1])]) / 1e3 -
			       double(gap_us));
	}
	std::sort(over.begin(), over.end());
	auto pct = [&](double p) { return over.empty() ? 0.0 : over[size_t(p * double(over.size() - 1))]; };
	return {(replayed / recorded - 1) * 100, pct(0.5), pct(0.99), over.size()};
}

// Each figure is the median of `runs`: a shared machine's timers are noisy.
void figures_print(const char *what, std::vector<figures> runs)
{
	auto median = [&](double figures::*field) {
		std::sort(runs.begin(), runs.end(),
			  [&](const figures &a, const figures &b) { return a.*field < b.*field; });
		return runs[runs.size() / 2].*field;
	};
	double stretch = median(&figures::stretch_pct), p50 = median(&figures::p50_us),
	       p99 = median(&figures::p99_us);
	printf("%-28s stretch %8.4f%%  overshoot p50 %8.1f us  p99 %8.1f us  (%zu gaps, median of %zu)\n",
	       what, stretch, p50, p99, runs[0].gaps, runs.size());
}

const int bench_runs = 3;

int bench_floor(const char *trace, long slack_ns)
{
	event_list list;
	events_create(trace, &list);
	if (list.count < 2)
		return 1;
	prctl(PR_SET_TIMERSLACK, (unsigned long)slack_ns, 0UL, 0UL, 0UL);
	std::vector<figures> runs;
	for (int run = 0; run < bench_runs; run++) {
		std::vector<int64_t> at(size_t(list.count));
		for (int32_t i = 0; i < list.count; i++) {
			at[size_t(i)] = now_ns();
			if (i + 1 < list.count)
				clock_sleep_us(events_gap_us(list.entries[i].event, list.entries[i + 1].event));
		}
		runs.push_back(figures_of(list, at));
	}
	std::string what = "floor loop, slack " +
			   (slack_ns ? std::to_string(slack_ns) + " ns" : std::string("default"));
	figures_print(what.c_str(), runs);
	events_free(&list);
	return 0;
}

struct pipe_reader {
	int fd;
	int32_t count;
	std::vector<int64_t> at;
};

void *pipe_read(void *arg)
{
	pipe_reader *r = static_cast<pipe_reader *>(arg);
	input_event ev;
	for (int32_t i = 0; i < r->count; i++) {
		if (read(r->fd, &ev, sizeof(ev)) != ssize_t(sizeof(ev)))
			break;
		r->at[size_t(i)] = now_ns();
	}
	return nullptr;
}

int bench_pipe(const char *trace, bool timeline)
{
	event_list list;
	events_create(trace, &list);
	if (list.count < 2)
		return 1;
	int fds[2];
	if (pipe(fds) != 0)
		return 1;
	for (int32_t i = 0; i < list.count; i++)
		list.entries[i].fd = fds[1];
	std::vector<figures> runs;
	for (int run = 0; run < bench_runs; run++) {
		pipe_reader reader = {fds[0], list.count, std::vector<int64_t>(size_t(list.count))};
		pthread_t thread;
		pthread_create(&thread, nullptr, pipe_read, &reader);
		if (timeline)
			events_replay_timeline(&list);
		else
			events_replay(&list);
		pthread_join(thread, nullptr);
		runs.push_back(figures_of(list, reader.at));
	}
	figures_print(timeline ? "evtape -t into a pipe" : "evtape replayer into a pipe", runs);
	close(fds[0]);
	close(fds[1]);
	events_free(&list);
	return 0;
}

// One report of the benchmarks' streams: two axes, always changing so the
// kernel filters none, and SYN_REPORT (the values of bench/traces.py).
// One report of a multitouch screen: both MT axes, both single-touch axes
// and SYN_REPORT, values always changing so that the kernel filters none.
enum { report_events = 5 };

void report_make(long r, int d, input_event evs[report_events])
{
	memset(evs, 0, report_events * sizeof(input_event));
	int x = int(100 + (r + d) % 3000), y = int(100 + (3 * r + d) % 3001);
	evs[0] = {{}, EV_ABS, ABS_MT_POSITION_X, x};
	evs[1] = {{}, EV_ABS, ABS_MT_POSITION_Y, y};
	evs[2] = {{}, EV_ABS, ABS_X, x};
	evs[3] = {{}, EV_ABS, ABS_Y, y};
	evs[4] = {{}, EV_SYN, SYN_REPORT, 0};
}

// Writes reports (see report_make) into the devices at `rate` events per
// second in all, one write per report, paced on absolute time so that the
// injector itself keeps the rate; prints how many events it wrote and how
// long it took.
int bench_inject(long rate, double seconds, int ndev, char **paths)
{
	std::vector<int> fds;
	for (int i = 0; i < ndev; i++) {
		int fd = open(paths[i], O_WRONLY);
		if (fd < 0) {
			perror(paths[i]);
			return 1;
		}
		fds.push_back(fd);
	}
	const long per_round = long(report_events) * ndev;
	const long rounds = long(double(rate) * seconds) / per_round;
	const int64_t period_ns = int64_t(1e9 * double(per_round) / double(rate));
	int64_t start = now_ns();
	long written = 0;
	for (long r = 0; r < rounds; r++) {
		int64_t due = start + r * period_ns;
		timespec ts = {time_t(due / 1000000000), long(due % 1000000000)};
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
		for (int d = 0; d < ndev; d++) {
			input_event evs[report_events];
			report_make(r, d, evs);
			if (write(fds[size_t(d)], evs, sizeof(evs)) == ssize_t(sizeof(evs)))
				written += report_events;
		}
	}
	printf("%ld %.6f\n", written, double(now_ns() - start) / 1e9);
	for (int fd : fds)
		close(fd);
	return 0;
}

double percentile(std::vector<int64_t> v, double p)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return double(v[size_t(p * double(v.size() - 1))]);
}

// The floor of timeline replay: absolute deadlines and the writes, nothing
// else. The lateness of every wake-up behind its deadline is what the
// timeline replayer's stall bound must stay clear of.
int bench_deadline(const char *trace, const char *path, bool batch)
{
	event_list list;
	events_create(trace, &list);
	int fd = open(path, O_WRONLY);
	if (list.count < 1 || fd < 0) {
		perror(path);
		return 1;
	}
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
	std::vector<int64_t> late;
	late.reserve(size_t(list.count));
	int64_t start = now_ns(), offset = 0;
	for (int32_t i = 0; i < list.count;) {
		if (i > 0) {
			offset = timeline_offset_next(offset, list.entries[i - 1].event, list.entries[i].event);
			int64_t due = timeline_due_ns(start, 0, offset);
			if (now_ns() < due) {
				timespec ts = {time_t(due / 1000000000), long(due % 1000000000)};
				clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
				late.push_back(now_ns() - due);
			}
		}
		int32_t run = 1;
		if (batch) {
			input_event evs[64];
			evs[0] = list.entries[i].event;
			while (i + run < list.count && run < 64 &&
			       events_gap_us(list.entries[i + run - 1].event, list.entries[i + run].event) == 0) {
				evs[run] = list.entries[i + run].event;
				run++;
			}
			if (write(fd, evs, sizeof(input_event) * size_t(run)) < 0)
				return 1;
		} else if (write(fd, &list.entries[i].event, sizeof(input_event)) < 0) {
			return 1;
		}
		offset = timeline_offset_next(offset, list.entries[i].event, list.entries[i + run - 1].event);
		i += run;
	}
	printf("late us p50 %.1f p99 %.1f p99.9 %.1f max %.1f (%zu wake-ups)\n",
	       percentile(late, 0.5) / 1e3, percentile(late, 0.99) / 1e3, percentile(late, 0.999) / 1e3,
	       percentile(late, 1.0) / 1e3, late.size());
	close(fd);
	events_free(&list);
	return 0;
}

// The cost of the replayer's writes alone: `reports` reports (report_make)
// written into a device back to back, no sleeps.
int bench_writes(const char *path, long reports)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0) {
		perror(path);
		return 1;
	}
	int64_t start = now_ns();
	for (long r = 0; r < reports; r++) {
		input_event evs[report_events];
		report_make(r, 0, evs);
		for (const input_event &ev : evs) {
			if (write(fd, &ev, sizeof(ev)) != ssize_t(sizeof(ev)))
				return 1;
		}
	}
	double us = double(now_ns() - start) / 1e3;
	printf("%-28s %8.1f us per report of 5 writes (%ld reports)\n", "writes alone", us / double(reports),
	       reports);
	start = now_ns();
	for (long r = 0; r < reports; r++) {
		input_event evs[report_events];
		report_make(r + 1, 0, evs);
		if (write(fd, evs, sizeof(evs)) != ssize_t(sizeof(evs)))
			return 1;
	}
	us = double(now_ns() - start) / 1e3;
	printf("%-28s %8.1f us per report of 1 write of 5 (%ld reports)\n", "writes alone",
	       us / double(reports), reports);
	close(fd);
	return 0;
}

double cpu_seconds()
{
	rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
	       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The replay of TRACE into /dev/null with and without the held-state
// record: CPU per paced -t pass (medians of 3, alternating), and ns per
// event of 20 passes without sleeps (a speed no gap survives).
int bench_held(const char *trace)
{
	event_list list;
	events_create(trace, &list);
	int null = open("/dev/null", O_WRONLY);
	if (list.count < 2 || null < 0)
		return 1;
	for (int32_t i = 0; i < list.count; i++)
		list.entries[i].fd = null;
	held_list held;
	held_start(&held, null);
	std::vector<double> with, without;
	for (int run = 0; run < 3; run++) {
		for (bool tracked : {false, true}) {
			double before = cpu_seconds();
			events_replay_timeline(&list, 1.0, tracked ? &held : nullptr);
			(tracked ? with : without).push_back(cpu_seconds() - before);
		}
	}
	std::sort(with.begin(), with.end());
	std::sort(without.begin(), without.end());
	printf("paced -t pass of %d events: CPU %.1f ms without, %.1f ms with the held record\n",
	       int(list.count), without[1] * 1000, with[1] * 1000);
	for (bool tracked : {false, true}) {
		int64_t start = now_ns();
		for (int pass = 0; pass < 20; pass++)
			events_replay_timeline(&list, 1e18, tracked ? &held : nullptr);
		printf("unpaced, %s: %.0f ns/event\n", tracked ? "with" : "without",
		       double(now_ns() - start) / (20.0 * list.count));
	}
	held_free(&held);
	close(null);
	events_free(&list);
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc >= 3 && strcmp(argv[1], "load") == 0)
		return bench_load(argc - 2, argv + 2);
	if (argc == 4 && strcmp(argv[1], "floor") == 0)
		return bench_floor(argv[2], atol(argv[3]));
	if (argc == 3 && strcmp(argv[1], "pipe") == 0)
		return bench_pipe(argv[2], false);
	if (argc == 3 && strcmp(argv[1], "pipe-t") == 0)
		return bench_pipe(argv[2], true);
	if ((argc == 4 || argc == 5) && strcmp(argv[1], "deadline") == 0)
		return bench_deadline(argv[2], argv[3], argc == 5);
	if (argc == 4 && strcmp(argv[1], "writes") == 0)
		return bench_writes(argv[2], atol(argv[3]));
	if (argc == 3 && strcmp(argv[1], "held") == 0)
		return bench_held(argv[2]);
	if (argc >= 5 && strcmp(argv[1], "inject") == 0)
		return bench_inject(atol(argv[2]), atof(argv[3]), argc - 4, argv + 4);
	fprintf(stderr, "usage: %s load N... | floor TRACE SLACK_NS | pipe TRACE\n", argv[0]);
	return 2;
}
