// The screen as checkpoints see it: the raw image that the platform's
// screencap prints, brought to a coarse grid of grey levels (a signature);
// the distance between two signatures; and screencap run as a child of ours,
// bounded in time and in the size of what it prints.
//
// screencap's raw output (without -p) is a header of 32-bit little-endian
// words, width, height and pixel format, with a fourth (the colour space) on
// newer releases, then the pixels row by row: the two headers are told apart
// by the size.
//
// Ownership: a signature is a plain value. A screen_sampler owns its child
// (killed and reaped by screen_sample_cancel() and screen_sampler_close()),
// the read end of the child's output and the buffer of the image; nothing of
// the caller's.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The grid a recording's checkpoints take: 512 cells, a phone's portrait
// screen in cells about as wide as high. A reader takes any grid up to
// screen_side_max a side.
enum { screen_cols = 16, screen_rows = 32, screen_side_max = 64 };
enum { screen_cells_max = screen_side_max * screen_side_max };

// Two cells differ when their grey levels (0 to 255) differ by more than
// this; the distance of two signatures is the share of their cells that
// differ, in percent. Two screens match at a distance of screen_match_max or
// less. Chosen from the table of screens in tests/test_screen.cpp and
// measured as doc/replay.md says: a clock, a blinking cursor, notification
// icons and another screen size stay within 0.8; another page of one app,
// even one that differs from it by a single button, is 3.5 or more. Words
// are below the grid's grain: two pages of one layout with other words are
// alike.
enum { screen_level_tolerance = 40 };
constexpr double screen_match_max = 2.0;

struct screen_signature {
	int32_t cols, rows;                 // the grid, 1 to screen_side_max each
	uint8_t levels[screen_cells_max];   // cols * rows grey levels, row by row
};

// The signature on a grid of `cols` x `rows` of the raw image of `size`
// bytes at `data`: each cell the mean grey (77 R + 150 G + 29 B) / 256 of
// the pixels it covers, so that a screen of any size comes to the same grid.
// Pixel formats RGBA_8888 (1), RGBX_8888 (2), RGB_888 (3), RGB_565 (4),
// BGRA_8888 (5). False with a reason in `why` when the bytes are no such
// image (or no memory).
bool screen_image_signature(const uint8_t *data, size_t size, int32_t cols, int32_t rows,
			    screen_signature *out, char *why, size_t why_size);

// The signature of `width` x `height` pixels at `pixels`, rows `stride`
// bytes apart, in one of the formats above (a frame's content without its
// bars, say), as screen_image_signature() makes it. False with a reason when
// the grid or the format is none of those.
bool screen_pixels_signature(const uint8_t *pixels, uint32_t width, uint32_t height, size_t stride,
			     uint32_t format, int32_t cols, int32_t rows, screen_signature *out,
			     char *why, size_t why_size);

// The share of cells of `a` and `b` that differ (see above), in percent;
// 100 when their grids differ.
double screen_distance(const screen_signature &a, const screen_signature &b);

// What screen_format() writes at most, its terminating zero included.
enum { screen_text_max = 16 + 2 * screen_cells_max };

// Writes "COLSxROWS HEX" (two lowercase hex digits a cell, row by row) and
// a terminating zero into `out`, of room screen_text_max. Returns its length.
size_t screen_format(const screen_signature &s, char *out);

// Reads "COLSxROWS HEX" at `text` (`len` bytes): decimal sides of 1 to
// screen_side_max, one space or tab, exactly 2 * COLS * ROWS hex digits,
// then the end or white space. Returns the bytes read, 0 when the text is
// not of that form.
size_t screen_parse(const char *text, size_t len, screen_signature *out);

// A sample that takes longer than this is given up (its child killed), and
// one that prints more than screen_output_max: no phone's screen needs it.
enum : int64_t { screen_sample_timeout_ns = 5LL * 1000 * 1000 * 1000 };
enum : size_t { screen_output_max = size_t(64) << 20 };

struct screen_sampler {
	char program[4096];  // screencap's path, empty when it was not found
	pid_t pid;           // the running child, 0 when none
	int fd;              // its output, -1 when none
	uint8_t *image;      // what it printed so far
	size_t len, room;
	int64_t started_ns;  // when the running child was started
	int32_t cols, rows;  // the grid of the running sample
};

// Finds `name` as the shell would (a name with a slash as it is, else on
// PATH) and makes `s` ready to sample. False with a reason when there is no
// such program ("not found on PATH", or the path and the system's error).
bool screen_sampler_open(screen_sampler *s, const char *name, char *why, size_t why_size);

// Forks and runs `program` with `argv`, no shell, its output into a pipe
// whose read end (non-blocking) goes to `*fd`, its standard input and errors
// on /dev/null, the signals it starts with as screen_sample_start() says.
// False with a reason when it cannot.
bool screen_child_start(const char *program, char *const argv[], pid_t *pid, int *fd, char *why,
			size_t why_size);

// Waits a moment (200 naps of a millisecond) for the child `pid`, which
// closed its output, to end: true with its status as waitpid gives it;
// false when it has not ended (the caller ends it).
bool screen_child_reap(pid_t pid, int *status);

// Starts a sample on a grid of `cols` x `rows`: forks and runs the program
// with no shell and no argument, its output into a pipe that `s->fd` reads,
// its standard input and errors on /dev/null, the signals it starts with at
// their defaults (but for a stop signal that the tool was started with
// ignored, which stays so) and none blocked. False with a reason when it cannot.
bool screen_sample_start(screen_sampler *s, int32_t cols, int32_t rows, int64_t now_ns, char *why,
			 size_t why_size);

enum screen_step {
	screen_running,  // the child has more to print
	screen_done,     // the sample is in `out`
	screen_failed,   // a reason is in `why`
	screen_stopped,  // a stop signal came (screen_sample() only)
};

// Takes what the running child printed (without waiting for more), and
// when it has ended or passed its time, its signature. A child past
// screen_sample_timeout_ns or screen_output_max is killed. Once it returns
// something other than screen_running, no child is left.
screen_step screen_sample_read(screen_sampler *s, int64_t now_ns, screen_signature *out, char *why,
			       size_t why_size);

// Kills and reaps the running child, if any.
void screen_sample_cancel(screen_sampler *s);

// One whole sample, waited for: screen_stopped, the child killed, once a
// stop signal is caught (stop.h).
screen_step screen_sample(screen_sampler *s, int32_t cols, int32_t rows, screen_signature *out,
			  char *why, size_t why_size);

// Cancels a running sample and frees the buffer.
void screen_sampler_close(screen_sampler *s);
