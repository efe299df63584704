// Real-looking phone screens for the tests and the benchmark: a page of an
// app (status bar with a clock and icons, a title bar, lines of text, a
// text field with its cursor, buttons, the navigation bar) painted at any
// size, its layout in shares of the screen as the test phones' app lays
// its pages out, and written as screencap's raw output.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

struct paint_button {
	double x0, y0, x1, y1;  // in shares of the screen
	std::string label;
};

struct paint_page {
	std::string title;
	std::vector<std::string> lines;  // text of the page's body
	std::vector<paint_button> buttons;
	std::string clock = "12:04";
	bool cursor = true;        // the text field's cursor shown
	int notifications = 0;     // icons at the status bar's left, after the clock
	bool loading = false;      // a spinner instead of the body
	int spinner_phase = 0;
};

struct paint_image {
	int width, height;
	std::vector<uint8_t> rgba;  // 4 bytes a pixel

	void fill(double x0, double y0, double x1, double y1, uint32_t rgb)
	{
		int ax = int(x0 * width), bx = int(x1 * width);
		int ay = int(y0 * height), by = int(y1 * height);
		for (int y = ay < 0 ? 0 : ay; y < by && y < height; y++)
			for (int x = ax < 0 ? 0 : ax; x < bx && x < width; x++) {
				uint8_t *p = &rgba[(size_t(y) * width + x) * 4];
				p[0] = uint8_t(rgb >> 16), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb),
				p[3] = 255;
			}
	}

	// Text as glyphs of 5 x 7 dots, each character's dots its own, `h` the
	// height of a glyph in shares of the screen's height.
	void text(double x, double y, double h, const std::string &s, uint32_t rgb)
	{
		double dot_h = h / 7, dot_w = dot_h * height / width;
		for (size_t i = 0; i < s.size(); i++) {
			unsigned seed = unsigned(uint8_t(s[i])) * 2654435761u;
			double gx = x + double(i) * dot_w * 6;
			for (int row = 0; row < 7 && s[i] != ' '; row++)
				for (int col = 0; col < 5; col++) {
					seed = seed * 1103515245u + 12345u;
					if ((seed >> 16) % 3 == 0)
						continue;
					fill(gx + col * dot_w, y + row * dot_h, gx + (col + 1) * dot_w,
					     y + (row + 1) * dot_h, rgb);
				}
		}
	}
};

inline paint_image paint(const paint_page &page, int width, int height)
{
	paint_image im = {width, height, std::vector<uint8_t>(size_t(width) * height * 4, 255)};
	im.fill(0, 0, 1, 1, 0xfafafa);
	// Status bar: the clock, notification icons after it, the system's
	// icons at the right.
	im.fill(0, 0, 1, 0.03, 0x1a237e);
	im.text(0.04, 0.008, 0.014, page.clock, 0xffffff);
	for (int i = 0; i < page.notifications; i++)
		im.fill(0.20 + i * 0.045, 0.008, 0.23 + i * 0.045, 0.022, 0xffffff);
	im.fill(0.80, 0.008, 0.83, 0.022, 0xffffff);
	im.fill(0.86, 0.008, 0.95, 0.022, 0xffffff);
	// Title bar.
	im.fill(0, 0.03, 1, 0.10, 0x3f51b5);
	im.text(0.06, 0.055, 0.022, page.title, 0xffffff);
	if (page.loading) {
		im.text(0.35, 0.45, 0.02, "Loading", 0x616161);
		for (int i = 0; i < 8; i++) {
			double a = (i + page.spinner_phase) * 3.14159265 / 4;
			double cx = 0.5 + 0.06 * __builtin_cos(a), cy = 0.55 + 0.03 * __builtin_sin(a);
			im.fill(cx - 0.01, cy - 0.005, cx + 0.01, cy + 0.005, i == 0 ? 0x3f51b5 : 0xc5cae9);
		}
	} else {
		for (size_t i = 0; i < page.lines.size(); i++)
			im.text(0.06, 0.13 + 0.035 * double(i), 0.016, page.lines[i], 0x212121);
		// A text field with its cursor.
		double fy = 0.13 + 0.035 * double(page.lines.size()) + 0.02;
		im.fill(0.06, fy + 0.04, 0.94, fy + 0.043, 0x9e9e9e);
		im.text(0.07, fy + 0.012, 0.016, "Search", 0x9e9e9e);
		if (page.cursor)
			im.fill(0.30, fy + 0.008, 0.304, fy + 0.036, 0x3f51b5);
		for (const paint_button &b : page.buttons) {
			im.fill(b.x0, b.y0, b.x1, b.y1, 0x2196f3);
			im.text(b.x0 + 0.04, (b.y0 + b.y1) / 2 - 0.008, 0.016, b.label, 0xffffff);
		}
	}
	// Navigation bar.
	im.fill(0, 0.955, 1, 1, 0x000000);
	for (int i = 0; i < 3; i++)
		im.fill(0.22 + i * 0.26, 0.97, 0.26 + i * 0.26, 0.985, 0xe0e0e0);
	return im;
}

// The image as screencap prints it: three header words, or four with the
// colour space, then the pixels in `format` (1 RGBA_8888, 2 RGBX_8888, 4
// RGB_565, 5 BGRA_8888).
inline std::string screencap_raw(const paint_image &im, bool colour_space = true,
				 uint32_t format = 1)
{
	std::string out;
	auto word = [&](uint32_t v) {
		for (int i = 0; i < 4; i++)
			out.push_back(char(v >> (8 * i)));
	};
	word(uint32_t(im.width));
	word(uint32_t(im.height));
	word(format);
	if (colour_space)
		word(1);  // sRGB
	size_t pixels = size_t(im.width) * im.height;
	out.reserve(out.size() + pixels * 4);
	for (size_t i = 0; i < pixels; i++) {
		const uint8_t *p = &im.rgba[i * 4];
		if (format == 4) {
			unsigned v = unsigned(p[0] >> 3) << 11 | unsigned(p[1] >> 2) << 5 | unsigned(p[2] >> 3);
			out.push_back(char(v & 0xff));
			out.push_back(char(v >> 8));
		} else if (format == 5) {
			out.push_back(char(p[2])), out.push_back(char(p[1])), out.push_back(char(p[0]));
			out.push_back(char(p[3]));
		} else {
			out.append(reinterpret_cast<const char *>(p), 3);
			out.push_back(format == 2 ? char(0) : char(p[3]));
		}
	}
	return out;
}

// The pages of the tables: an app's home page, the same page as its app
// draws it with other states, its other pages.
inline paint_page page_home()
{
	paint_page p;
	p.title = "Orders";
	p.lines = {"Today 3 new orders", "Week 21 orders sent", "Month 88 orders"};
	p.buttons = {{0.08, 0.55, 0.46, 0.61, "Open"}, {0.54, 0.55, 0.92, 0.61, "New"},
		     {0.08, 0.70, 0.92, 0.76, "Settings"}};
	return p;
}

inline paint_page page_detail()
{
	paint_page p;
	p.title = "Order 1042";
	p.lines = {"Customer Ann Berg", "2 items, paid", "Ships Monday", "Tracking 88213"};
	p.buttons = {{0.08, 0.62, 0.92, 0.68, "Ship now"}, {0.08, 0.72, 0.92, 0.78, "Cancel"}};
	return p;
}

// The image as screenrecord's frames give it: five header words (the length
// of what follows the first, width, height, bytes per row, format 3), then
// the rows in RGB_888, each `pad` bytes longer than its pixels.
inline std::string frame_raw(const paint_image &im, uint32_t pad = 0)
{
	std::string out;
	auto word = [&](uint32_t v) {
		for (int i = 0; i < 4; i++)
			out.push_back(char(v >> (8 * i)));
	};
	uint32_t stride = uint32_t(im.width) * 3 + pad;
	word(16 + stride * uint32_t(im.height));
	word(uint32_t(im.width));
	word(uint32_t(im.height));
	word(stride);
	word(3);
	for (int y = 0; y < im.height; y++) {
		for (int x = 0; x < im.width; x++) {
			const uint8_t *p = &im.rgba[(size_t(y) * im.width + x) * 4];
			out.append(reinterpret_cast<const char *>(p), 3);
		}
		out.append(pad, char(0x55));
	}
	return out;
}

// `im` fitted into a black frame of `width` x `height`, centred, as a
// display of another aspect comes out.
inline paint_image paint_barred(const paint_image &im, int width, int height, int x0, int y0)
{
	paint_image out = {width, height, std::vector<uint8_t>(size_t(width) * height * 4, 0)};
	for (int y = 0; y < im.height; y++)
		for (int x = 0; x < im.width; x++)
			memcpy(&out.rgba[(size_t(y + y0) * width + x + x0) * 4],
			       &im.rgba[(size_t(y) * im.width + x) * 4], 4);
	return out;
}
