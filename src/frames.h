// The screen as checkpoints see it through the platform's screenrecord in
// frames mode: `screenrecord --output-format=frames --size WxH -` run as a
// child of ours, which writes a frame each time the display's content
// changes and nothing while it is still, scaled by the GPU to the size
// asked. Each frame read gives a signature (screen.h); the source keeps the
// latest, and when the screen last changed, for the stillness rule.
//
// A frame is a header of five 32-bit little-endian words (the length of what
// follows the first word, width, height, bytes per row, pixel format: 3 is
// RGB_888), then the rows top to bottom. A size of another aspect than the
// display's gets the content fitted inside it between black bars: the
// signature is made of the content alone.
//
// Ownership: a frames_source owns its child (ended and reaped by
// frames_stop() and frames_close()), the read end of its output and the
// buffers of the frame being read and of the latest; nothing of the caller's.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "screen.h"

enum { frames_format_rgb_888 = 3 };

// The width of the frames asked; the height follows the display's aspect.
// Chosen from the match's table measured on GPU-scaled frames (doc/replay.md):
// at this width every margin of the table holds.
enum { frames_width = 144 };

// The screen is still once no frame has differed by more than the match
// from the frame that began the stillness for this long; shorter than a
// quick user's reaction (a tap 0.3 s after its page), longer than a moving
// screen's gaps between frames (measured in doc/performance.md).
enum : int64_t { frames_still_ns = 150LL * 1000 * 1000 };

// A child that gives no frame this long after its start is given up; one
// that ends this soon after its start, frames_quick_ends_max times in a
// row, is not restarted again.
enum : int64_t {
	frames_start_timeout_ns = 10LL * 1000 * 1000 * 1000,
	frames_quick_end_ns = 1000LL * 1000 * 1000,
};
enum { frames_quick_ends_max = 3 };

// The largest frame taken: no phone's screen at a checkpoint's size needs it.
enum : uint32_t { frames_frame_max = 16u << 20 };

struct frames_source {
	char program[4096];    // screenrecord's path
	int32_t display_w, display_h;  // the display's size, for the bars
	int32_t width, height;         // the frames asked
	int32_t cols, rows;            // the grid of the signatures
	pid_t pid;             // the running child, 0 when none
	int fd;                // its output, -1 when none
	size_t pipe_size;      // what its pipe holds
	int64_t started_ns;    // when the running child was started
	int32_t frames;        // whole frames from the running child
	int32_t quick_ends;    // children in a row that ended soon after their start
	int32_t starts;        // children started
	uint8_t *buf;          // what was read and not yet taken as a frame
	size_t len, room;
	uint8_t *frame;        // the latest whole frame, its header included
	size_t frame_len, frame_room;
	bool have;             // a frame was taken since the source began
	screen_signature latest;  // the latest frame's signature
	int64_t latest_ns;        // when it was read
	screen_signature anchor;  // the frame that began the stillness
	int64_t changed_ns;       // when the screen last changed
};

// Makes `s` ready for frames of a display of `display_w` x `display_h`
// signed on a grid of `cols` x `rows`, without a child: frames_feed() takes
// bytes from anywhere. The size asked is frames_width wide, the display's
// aspect, even on both sides.
void frames_init(frames_source *s, int32_t display_w, int32_t display_h, int32_t cols,
		 int32_t rows);

// Finds `name` as the shell would (screen_sampler_open()) into `program`.
// False with a reason ("not found on PATH") when there is none.
bool frames_find(frames_source *s, const char *name, char *why, size_t why_size);

// Takes `len` bytes of the child's output read at `now_ns`: every whole
// frame becomes the latest, and when it differs from the anchor by more than
// the match, the screen changed then. Returns the frames taken, -1 with a
// reason when the bytes are no frames (a header of no known form or one
// that does not fit its length, another pixel format, a frame larger than
// frames_frame_max, no memory).
int32_t frames_feed(frames_source *s, const uint8_t *data, size_t len, int64_t now_ns, char *why,
		    size_t why_size);

// The child's output ended: a frame cut short is dropped.
void frames_feed_end(frames_source *s);

// Whether the screen has been still since `at_ns` - frames_still_ns: the
// running child has given a frame, none changed the screen since then, and
// none is under way (part of one read).
bool frames_still(const frames_source *s, int64_t at_ns);

// The latest frame's signature on a grid of `cols` x `rows`; false when
// there is none yet.
bool frames_latest(const frames_source *s, int32_t cols, int32_t rows, screen_signature *out);

// Starts the child: `program --output-format=frames --size WxH -`. False
// with a reason when it cannot.
bool frames_start(frames_source *s, int64_t now_ns, char *why, size_t why_size);

enum frames_step {
	frames_idle,    // nothing new
	frames_new,     // one frame or more came
	frames_failed,  // a reason is in `why`; no child is left
};

// Takes what the child printed (without waiting for more). A child that
// ended after frames is restarted (its time limit, a crash); one that ended
// without a frame, that gave none within frames_start_timeout_ns, that
// printed no frames, or that ends at once again and again, fails. A read
// that found the pipe full restarts it too: what it held back may be old.
frames_step frames_read(frames_source *s, int64_t now_ns, char *why, size_t why_size);

// How long a wait may last before frames_read() has a timeout to see, in
// milliseconds; -1 for no limit.
int frames_wait_ms(const frames_source *s, int64_t now_ns);

// Ends and reaps the running child, if any.
void frames_stop(frames_source *s);

// Stops the child and frees the buffers.
void frames_close(frames_source *s);
