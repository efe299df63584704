// What a checkpoint costs and how its distance separates screens, run by
// bench/run.
//
//   screen_bench signature    the time to bring a raw image to the signature
//                             (1080x2400 and 1440x3200, RGBA_8888 and
//                             RGB_565), and the distance of each painted
//                             screen of the table test from the recorded
//                             page
//   screen_bench frames       the table's distances with frames as a GPU
//                             scales them (bilinear and nearest sampling,
//                             no average) at several widths, against a page
//                             recorded from frames and from screencap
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

#include "frames.h"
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

// `im` brought to `w` x `h` as a GPU samples a texture: bilinear between the
// four pixels around each one's centre, or the nearest one; no average over
// what falls between.
paint_image gpu_scaled(const paint_image &im, int w, int h, bool bilinear)
{
	paint_image out = {w, h, std::vector<uint8_t>(size_t(w) * h * 4, 255)};
	for (int oy = 0; oy < h; oy++) {
		double sy = (oy + 0.5) * im.height / h - 0.5;
		for (int ox = 0; ox < w; ox++) {
			double sx = (ox + 0.5) * im.width / w - 0.5;
			uint8_t *o = &out.rgba[(size_t(oy) * w + ox) * 4];
			if (!bilinear) {
				int x = int(sx + 0.5), y = int(sy + 0.5);
				x = x < 0 ? 0 : x >= im.width ? im.width - 1 : x;
				y = y < 0 ? 0 : y >= im.height ? im.height - 1 : y;
				memcpy(o, &im.rgba[(size_t(y) * im.width + x) * 4], 3);
				continue;
			}
			int x0 = int(sx < 0 ? 0 : sx), y0 = int(sy < 0 ? 0 : sy);
			int x1 = x0 + 1 < im.width ? x0 + 1 : x0, y1 = y0 + 1 < im.height ? y0 + 1 : y0;
			double fx = sx - x0, fy = sy - y0;
			fx = fx < 0 ? 0 : fx;
			fy = fy < 0 ? 0 : fy;
			for (int k = 0; k < 3; k++) {
				auto at = [&](int x, int y) { return double(im.rgba[(size_t(y) * im.width + x) * 4 + k]); };
				double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
					   (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
				o[k] = uint8_t(v + 0.5);
			}
		}
	}
	return out;
}

// The signature of `im` (a display of its size) through a frame `width`
// wide of its aspect.
screen_signature frame_signature(const paint_image &im, int width, bool bilinear)
{
	int height = int((int64_t(width) * im.height + im.width / 2) / im.width);
	height += height & 1;
	frames_source s;
	frames_init(&s, im.width, im.height, screen_cols, screen_rows);
	std::string raw = frame_raw(gpu_scaled(im, width, height, bilinear));
	char why[200];
	if (frames_feed(&s, reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), 0, why,
			sizeof(why)) != 1) {
		fprintf(stderr, "screen_bench: %s\n", why);
		exit(1);
	}
	screen_signature out = s.latest;
	frames_close(&s);
	return out;
}

int frames_bench()
{
	auto home = [](std::function<void(paint_page &)> change, int w = 1080, int h = 2400) {
		paint_page p = page_home();
		change(p);
		return paint(p, w, h);
	};
	auto same = [](paint_page &) {};
	struct frame_case {
		const char *name;
		paint_image im;
		bool match;
	} cases[] = {
		{"same page: clock a minute on", home([](paint_page &p) { p.clock = "12:05"; }), true},
		{"same page: cursor blinked off", home([](paint_page &p) { p.cursor = false; }), true},
		{"same page: two notification icons", home([](paint_page &p) { p.notifications = 2; }), true},
		{"same page: clock, cursor, four icons",
		 home([](paint_page &p) {
			 p.clock = "13:47";
			 p.cursor = false;
			 p.notifications = 4;
		 }),
		 true},
		{"same page: 720x1600", home(same, 720, 1600), true},
		{"same page: 1440x3120", home(same, 1440, 3120), true},
		{"same page: 540x960", home(same, 540, 960), true},
		{"same layout, other words",
		 home([](paint_page &p) {
			 p.lines = {"Today no new orders", "Week 0 orders sent", "Month 3 orders"};
		 }),
		 true},
		{"other page: one button less",
		 home([](paint_page &p) { p.buttons.erase(p.buttons.begin() + 1); }), false},
		{"other page: loading", home([](paint_page &p) { p.loading = true; }), false},
		{"other page: details", paint(page_detail(), 1080, 2400), false},
		{"other page: details, 720x1600", paint(page_detail(), 720, 1600), false},
	};
	const int widths[] = {36, 54, 72, 108, 144, 216};
	const paint_image recorded_im = paint(page_home(), 1080, 2400);
	const screen_signature by_screencap = signature(screencap_raw(recorded_im));
	for (bool bilinear : {true, false}) {
		printf("frames scaled %s; distance from the page recorded from frames of its width "
		       "[from screencap]:\n", bilinear ? "bilinear" : "to the nearest pixel");
		printf("  %-38s", "width");
		for (int w : widths)
			printf(" %11d", w);
		printf("\n");
		double worst_match[6] = {}, best_other[6] = {100, 100, 100, 100, 100, 100};
		for (const frame_case &c : cases) {
			printf("  %-38s", c.name);
			for (int i = 0; i < 6; i++) {
				screen_signature recorded = frame_signature(recorded_im, widths[i], bilinear);
				screen_signature now = frame_signature(c.im, widths[i], bilinear);
				double d = screen_distance(recorded, now), x = screen_distance(by_screencap, now);
				printf(" %4.1f [%4.1f]", d, x);
				double far = d > x ? d : x, near = d < x ? d : x;
				if (c.match && far > worst_match[i])
					worst_match[i] = far;
				if (!c.match && near < best_other[i])
					best_other[i] = near;
			}
			printf("\n");
		}
		printf("  %-38s", "largest of the same page / least other");
		for (int i = 0; i < 6; i++)
			printf(" %4.1f / %4.1f", worst_match[i], best_other[i]);
		printf("\n");
	}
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
	if (argc == 2 && strcmp(argv[1], "frames") == 0)
		return frames_bench();
	if (argc == 3 && strcmp(argv[1], "sample") == 0)
		return sample_bench(atoi(argv[2]));
	fprintf(stderr, "usage: %s signature | frames | sample N\n", argv[0]);
	return 2;
}
