// Screen signatures and their distance on a table of real-looking screens
// (tests/screen_paint.h), the raw image's forms, the signature's text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "screen.h"
#include "screen_paint.h"

namespace {

screen_signature signature_of(const std::string &raw, int32_t cols = screen_cols,
			      int32_t rows = screen_rows)
{
	screen_signature s = {};
	char why[160] = "";
	EXPECT_TRUE(screen_image_signature(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(),
					   cols, rows, &s, why, sizeof(why)))
		<< why;
	return s;
}

struct screen_case {
	const char *name;
	std::function<std::string()> raw;  // the screen now
	bool match;                        // with the recorded home page
};

TEST(screen_distance, same_page_with_small_changes_matches_and_another_page_does_not)
{
	const screen_signature recorded = signature_of(screencap_raw(paint(page_home(), 1080, 2400)));
	auto home = [](std::function<void(paint_page &)> change, int w = 1080, int h = 2400,
		       bool colour_space = true, uint32_t format = 1) {
		return [=] {
			paint_page p = page_home();
			change(p);
			return screencap_raw(paint(p, w, h), colour_space, format);
		};
	};
	auto same = [](paint_page &) {};
	const screen_case cases[] = {
		{"the same screen", home(same), true},
		{"the clock a minute on", home([](paint_page &p) { p.clock = "12:05"; }), true},
		{"the clock ten hours on", home([](paint_page &p) { p.clock = "22:58"; }), true},
		{"the cursor blinked off", home([](paint_page &p) { p.cursor = false; }), true},
		{"two notification icons", home([](paint_page &p) { p.notifications = 2; }), true},
		{"clock, cursor and four icons",
		 home([](paint_page &p) {
			 p.clock = "13:47";
			 p.cursor = false;
			 p.notifications = 4;
		 }),
		 true},
		{"a smaller screen of the same shape", home(same, 720, 1600), true},
		{"a screen of another shape", home(same, 1440, 3120), true},
		{"a small landscape-sized grid of pixels", home(same, 540, 960), true},
		{"three header words", home(same, 1080, 2400, false), true},
		{"RGBX_8888", home(same, 1080, 2400, true, 2), true},
		{"RGB_565", home(same, 1080, 2400, true, 4), true},
		{"BGRA_8888", home(same, 1080, 2400, true, 5), true},
		{"RGB_565, another size and the clock on",
		 home([](paint_page &p) { p.clock = "12:05"; }, 720, 1280, false, 4), true},
		{"another page", [] { return screencap_raw(paint(page_detail(), 1080, 2400)); }, false},
		{"another page, another size",
		 [] { return screencap_raw(paint(page_detail(), 720, 1600)); }, false},
		{"the page loading",
		 home([](paint_page &p) { p.loading = true; }), false},
		{"the page with one button less",
		 home([](paint_page &p) { p.buttons.erase(p.buttons.begin() + 1); }), false},
		// The grid sees a page's layout, not its words.
		{"the same layout with other words",
		 home([](paint_page &p) {
			 p.lines = {"Today no new orders", "Week 0 orders sent", "Month 3 orders"};
		 }),
		 true},
	};
	for (const screen_case &c : cases) {
		double d = screen_distance(recorded, signature_of(c.raw()));
		EXPECT_EQ(d <= screen_match_max, c.match) << c.name << ": distance " << d;
	}
}

TEST(screen_distance, grids_differ_is_as_far_as_can_be)
{
	std::string raw = screencap_raw(paint(page_home(), 360, 800));
	EXPECT_EQ(screen_distance(signature_of(raw, 16, 32), signature_of(raw, 8, 16)), 100.0);
	EXPECT_EQ(screen_distance(signature_of(raw), signature_of(raw)), 0.0);
}

TEST(screen_image_signature, refuses_what_is_no_raw_image)
{
	std::string good = screencap_raw(paint(page_home(), 20, 40));
	auto word = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
	struct bad_case {
		const char *name;
		std::string raw;
		const char *why;
	} cases[] = {
		{"nothing", "", "printed 0 bytes, no raw image"},
		{"a header cut short", good.substr(0, 11), "printed 11 bytes, no raw image"},
		{"a PNG", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
		 "printed pixel format 218103808, not one read here"},
		{"a pixel short", good.substr(0, good.size() - 1),
		 "printed 3215 bytes for an image of 20x40 in format 1"},
		{"a pixel more", good + "abcd", "printed 3220 bytes for an image of 20x40 in format 1"},
		{"no pixels at all", word(0) + word(0) + word(1) + word(0),
		 "printed 16 bytes for an image of 0x0 in format 1"},
		{"an unknown format", word(1) + word(1) + word(7) + "abcd",
		 "printed pixel format 7, not one read here"},
		{"sides that overflow 32 bits", word(0xffffffffu) + word(0xffffffffu) + word(1) + "abcd",
		 "printed 16 bytes for an image of 4294967295x4294967295 in format 1"},
		{"bytes that wrap 64 bits to none", word(1u << 31) + word(1u << 31) + word(1),
		 "printed 12 bytes for an image of 2147483648x2147483648 in format 1"},
		{"bytes that wrap 64 bits, a colour space after",
		 word(1u << 31) + word(1u << 31) + word(1) + word(0),
		 "printed 16 bytes for an image of 2147483648x2147483648 in format 1"},
	};
	for (const bad_case &c : cases) {
		screen_signature s;
		char why[160] = "";
		EXPECT_FALSE(screen_image_signature(reinterpret_cast<const uint8_t *>(c.raw.data()),
						    c.raw.size(), screen_cols, screen_rows, &s, why,
						    sizeof(why)))
			<< c.name;
		EXPECT_STREQ(why, c.why) << c.name;
	}
}

TEST(screen_image_signature, an_image_smaller_than_the_grid_fills_every_cell)
{
	paint_image im = {2, 2, std::vector<uint8_t>(16, 0)};
	im.fill(0.5, 0, 1, 1, 0xffffff);  // the right half white
	screen_signature s = signature_of(screencap_raw(im), 4, 2);
	const uint8_t want[] = {0, 0, 255, 255, 0, 0, 255, 255};
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(s.levels[i], want[i]) << i;
}

TEST(screen_parse, reads_what_screen_format_writes_and_nothing_else)
{
	screen_signature s = signature_of(screencap_raw(paint(page_home(), 108, 240)));
	static char text[screen_text_max];
	size_t len = screen_format(s, text);
	EXPECT_EQ(len, 6 + 2u * 512);
	EXPECT_EQ(std::string(text, 6), "16x32 ");
	screen_signature back = {};
	EXPECT_EQ(screen_parse(text, len, &back), len);
	EXPECT_EQ(back.cols, 16);
	EXPECT_EQ(back.rows, 32);
	EXPECT_EQ(memcmp(back.levels, s.levels, 512), 0);
	EXPECT_EQ(screen_parse((std::string(text) + " later words").c_str(), len + 12, &back), len);

	struct parse_case {
		std::string text;
		size_t read;
	} cases[] = {
		{"2x1 00ff", 8},
		{"2x1 00FF\n", 8},
		{"1x1\t7f more", 6},
		{"2x1 00f", 0},       // a digit short
		{"2x1 00ff0", 0},     // one more
		{"2x1 00fg", 0},
		{"0x1 ", 0},
		{"01x1 00", 0},
		{"65x1 " + std::string(130, '0'), 0},
		{"64x1 " + std::string(128, '0'), 133},
		{"1x1", 0},
		{"x1 00", 0},
		{"1*1 00", 0},
		{"1x1  00", 0},
		{"", 0},
	};
	for (const parse_case &c : cases)
		EXPECT_EQ(screen_parse(c.text.data(), c.text.size(), &back), c.read) << c.text;
}

}  // namespace
