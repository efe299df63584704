#include "clock.h"

#include "stop.h"

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

// A stop signal that arrives between the check and the sleep does not cut
// the sleep short: no sleep is longer than this, so the process still ends
// soon after.
static const int64_t clock_slice_us = 200 * 1000;

static clock_watch watched;

void clock_watch_set(const clock_watch *watch)
{
	watched = watch ? *watch : clock_watch{nullptr, nullptr, nullptr};
}

// Waits in poll on the watched descriptor up to `until_ns`, and hands it what
// came. False when nothing is watched.
static bool clock_watch_wait(int64_t now, int64_t until_ns)
{
	int fd = watched.fd ? watched.fd(watched.context) : -1;
	if (fd < 0)
		return false;
	int64_t left = until_ns - now;
	timespec ts = {time_t(left / 1000000000), long(left % 1000000000)};
	pollfd p = {fd, POLLIN, 0};
	ppoll(&p, 1, &ts, nullptr);
	watched.ready(watched.context, clock_now_ns());
	return true;
}

int64_t clock_now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void clock_sleep_us(int64_t us)
{
	if (us <= 0) {
		usleep(0);
		return;
	}
	if (watched.fd) {
		int64_t now = clock_now_ns();
		clock_sleep_until(us < (INT64_MAX - now) / 1000 ? now + us * 1000 : INT64_MAX);
		return;
	}
	while (us > 0 && !stop_signal()) {
		int64_t now = us < clock_slice_us ? us : clock_slice_us;
		usleep(useconds_t(now));
		us -= now;
	}
}

int64_t clock_sleep_until(int64_t due_ns)
{
	const int64_t slice_ns = clock_slice_us * 1000;
	int64_t now = clock_now_ns();
	while (now < due_ns && !stop_signal()) {
		int64_t until = due_ns - now > slice_ns ? now + slice_ns : due_ns;
		if (clock_watch_wait(now, until)) {
			now = clock_now_ns();
			continue;
		}
		timespec ts = {time_t(until / 1000000000), long(until % 1000000000)};
		int err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
		if (err != 0 && err != EINTR)
			break;
		now = clock_now_ns();
	}
	return now;
}
