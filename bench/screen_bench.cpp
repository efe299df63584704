// What a checkpoint costs and how its distance separates screens, run by
// bench/run.
//
//   screen_bench signature    the time to bring a raw image to the signature
//                             (1080x2400 and 1440x3200, RGBA_8888 and
//                             RGB_565), and the distance of each painted
//                             screen of the table test from the recorded
//                             page
//   screen_bench sample N     N whole samples through a screencap on PATH
//                             (the child started, its output read, the
//                             signature made): wall time per sample and the
//                             CPU of this process and its children
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <functional>
#include <string>

#include "screen.h"
#include "screen_paint.h"

namespace {

double now_s()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double cpu_s(int who)
{
	rusage ru;
	getrusage(who, &ru);
	return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
	       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

screen_signature signature(const std::string &raw)
{
	screen_signature s = {};
	char why[160];
	if (!screen_image_signature(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(),
				    screen_cols, screen_rows, &s, why, sizeof(why))) {
		fprintf(stderr, "screen_bench: %s\n", why);
		exit(1);
	}
	return s;
}

int signature_bench()
{
	struct size_case {
		int w, h;
		uint32_t format;
		const char *name;
	} sizes[] = {{1080, 2400, 1, "RGBA_8888"}, {1080, 2400, 4, "RGB_565"},
		     {1440, 3200, 1, "RGBA_8888"}};
	for (const size_case &c : sizes) {
		std::string raw = screencap_raw(paint(page_home(), c.w, c.h), true, c.format);
		const int rounds = 20;
		double t0 = now_s();
		for (int i = 0; i < rounds; i++)
			signature(raw);
		printf("signature of %dx%d %s (%zu bytes): %.2f ms\n", c.w, c.h, c.name, raw.size(),
		       (now_s() - t0) / rounds * 1e3);
	}
	const screen_signature recorded = signature(screencap_raw(paint(page_home(), 1080, 2400)));
	auto home = [](std::function<void(paint_page &)> change, int w = 1080, int h = 2400) {
		paint_page p = page_home();
		change(p);
		return screencap_raw(paint(p, w, h));
	};
	auto same = [](paint_page &) {};
	struct distance_case {
		const char *name;
		std::string raw;
	} cases[] = {
		{"same page: clock a minute on", home([](paint_page &p) { p.clock = "12:05"; })},
		{"same page: cursor blinked off", home([](paint_page &p) { p.cursor = false; })},
		{"same page: two notification icons", home([](paint_page &p) { p.notifications = 2; })},
		{"same page: clock, cursor, four icons",
		 home([](paint_page &p) {
			 p.clock = "13:47";
			 p.cursor = false;
			 p.notifications = 4;
		 })},
		{"same page: 720x1600", home(same, 720, 1600)},
		{"same page: 1440x3120", home(same, 1440, 3120)},
		{"same page: 540x960", home(same, 540, 960)},
		{"same page: 720x1280, RGB_565, clock on",
		 screencap_raw(paint([] { paint_page p = page_home(); p.clock = "12:05"; return p; }(),
				     720, 1280),
			       false, 4)},
		{"same layout, other words",
		 home([](paint_page &p) {
			 p.lines = {"Today no new orders", "Week 0 orders sent", "Month 3 orders"};
		 })},
		{"other page: one button less",
		 home([](paint_page &p) { p.buttons.erase(p.buttons.begin() + 1); })},
		{"other page: loading", home([](paint_page &p) { p.loading = true; })},
		{"other page: details", screencap_raw(paint(page_detail(), 1080, 2400))},
		{"other page: details, 720x1600", screencap_raw(paint(page_detail(), 720, 1600))},
	};
	printf("distance from the recorded page (1080x2400; a match is %.1f or less):\n",
	       screen_match_max);
	for (const distance_case &c : cases)
		printf("  %-40s %5.1f\n", c.name, screen_distance(recorded, signature(c.raw)));
	return 0;
}

int sample_bench(int n)
{
	screen_sampler s;
	char why[256];
	if (!screen_sampler_open(&s, "screencap", why, sizeof(why))) {
		fprintf(stderr, "screen_bench: screencap: %s\n", why);
		return 1;
	}
	double self0 = cpu_s(RUSAGE_SELF), children0 = cpu_s(RUSAGE_CHILDREN), t0 = now_s();
	screen_signature out;
	for (int i = 0; i < n; i++) {
		if (screen_sample(&s, screen_cols, screen_rows, &out, why, sizeof(why)) != screen_done) {
			fprintf(stderr, "screen_bench: %s\n", why);
			return 1;
		}
	}
	double wall = now_s() - t0;
	double self = cpu_s(RUSAGE_SELF) - self0, children = cpu_s(RUSAGE_CHILDREN) - children0;
	printf("%d samples of %zu bytes: %.1f ms each, CPU %.1f ms each (%.1f of it the screencap "
	       "children)\n",
	       n, s.len, wall / n * 1e3, (self + children) / n * 1e3, children / n * 1e3);
	screen_sampler_close(&s);
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "signature") == 0)
		return signature_bench();
	if (argc == 3 && strcmp(argv[1], "sample") == 0)
		return sample_bench(atoi(argv[2]));
	fprintf(stderr, "usage: %s signature | sample N\n", argv[0]);
	return 2;
}
