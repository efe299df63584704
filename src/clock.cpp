#include "clock.h"

#include "stop.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

// A stop signal that arrives between the check and the sleep does not cut
// the sleep short: no sleep is longer than this, so the process still ends
// soon after.
static const int64_t clock_slice_us = 200 * 1000;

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
		timespec ts = {time_t(until / 1000000000), long(until % 1000000000)};
		int err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
		if (err != 0 && err != EINTR)
			break;
		now = clock_now_ns();
	}
	return now;
}
