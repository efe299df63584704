// Checkpoints: what the screen showed before a gesture, noted while
// recording and waited for while replaying, so that a tap lands on the page
// it was made on however slow the app is this time.
//
// In a record file a checkpoint is one line ahead of its gesture's first
// event, of a form that no reading rule takes for an event:
//
//     checkpoint [   20897.702414] 16x32 HEX [more words, for later versions]
//
// the stamp as event lines carry it, then the screen's signature (screen.h).
//
// Ownership: a checkpoint_list owns its array and its pool
// (checkpoints_free()). A checkpoint_recorder and a checkpoint_waiter own
// their screen_sampler, their frames_source and their children
// (checkpoint_recorder_stop(), checkpoint_waiter_close()); neither owns a
// descriptor of the caller's.
#pragma once

#include <linux/input.h>
#include <stddef.h>
#include <stdint.h>

#include "frames.h"
#include "held.h"
#include "screen.h"

struct checkpoint {
	int32_t before;     // the index of the event it stands ahead of
	long sec, usec;     // its stamp
	screen_signature screen;
};

// A checkpoint as a list keeps it: its grid's levels, cols * rows bytes,
// lie in the list's pool, so that a file of small grids takes memory in
// proportion to its size.
struct checkpoint_mark {
	int32_t before;
	long sec, usec;
	int32_t cols, rows;
	size_t levels;  // where its levels start in the pool
};

struct checkpoint_list {
	checkpoint_mark *entries;  // null while empty
	int32_t count, capacity;
	uint8_t *levels;           // the pool, null while empty
	size_t levels_used, levels_room;
};

// Appends `c`; false without memory (the list stays as it was).
bool checkpoints_add(checkpoint_list *list, const checkpoint &c);
// The checkpoint at `index` whole, its signature out of the pool.
void checkpoints_get(const checkpoint_list *list, int32_t index, checkpoint *out);
void checkpoints_free(checkpoint_list *list);

// The longest checkpoint line that checkpoint_line_format() writes, its
// newline and terminating zero included.
enum { checkpoint_line_max = 48 + screen_text_max };

// Whether the line at `text` (`len` bytes, to its end or further) is a
// checkpoint line, well formed or not: the word, then a space or a tab.
bool checkpoint_line_is(const char *text, size_t len);

// Reads a checkpoint line (`len` bytes, no newline needed) into `c`, its
// `before` left alone. False when it is not of the form above.
bool checkpoint_line_parse(const char *text, size_t len, checkpoint *c);

// Writes `c` as its line, newline included, into `out` (room
// checkpoint_line_max). Returns the length.
size_t checkpoint_line_format(const checkpoint &c, char *out);

// Where the screen is read from: screenrecord's frames (the default; where
// they cannot be had, screencap, said once), or screencap's samples alone.
enum screen_source {
	screen_source_frames,
	screen_source_screencap,
};

// How a recorder or waiter reads the screen now.
enum checkpoint_mode {
	checkpoint_mode_probe,      // a screencap tells the display's size for the frames
	checkpoint_mode_frames,
	checkpoint_mode_screencap,
};

// --- Recording (-k) ---
//
// With frames, a gesture whose first event comes when input was idle
// (nothing held down, a finger in a slot included, and no event for
// checkpoint_quiet_ns) on a still screen (frames_still()) gets the signature
// of the last frame before it; nothing is sampled, the frames come as the
// screen changes.
//
// With screencap, the screen is sampled while input is idle, every
// checkpoint_interval_ns; a sample under way when input comes is given up.
// A gesture gets a checkpoint, the last sample, when the last two samples
// were alike and the last began at most checkpoint_fresh_ns before the
// gesture, however long samples take: a screencap takes the screen as it
// starts, and a page that changed by itself a quick user's reaction (0.3 s)
// before a tap must not be checkpointed as the page before. Sampling goes
// on every interval, so that such a page is sampled anew; where samples
// take longer than that allows, the gesture gets none.
enum : int64_t {
	checkpoint_quiet_ns = 100LL * 1000 * 1000,
	checkpoint_interval_ns = 100LL * 1000 * 1000,
	checkpoint_fresh_ns = 250LL * 1000 * 1000,
};

// The keys, buttons and slots one device holds down, by the rule a replay
// releases them by (held.h), kept by the caller for each device (zeroed as
// it comes, then the slot it has selected read, held_device_prepare()): what
// one device holds is its own, and goes with it.
struct checkpoint_keys {
	held_device held;
	int32_t down;
	bool dropped;  // the kernel dropped events of the device: `held` is to be read again
};

struct checkpoint_recorder {
	screen_sampler sampler;
	frames_source frames;
	checkpoint_mode mode;
	bool on;                   // reading the screen; off once screencap failed
	int64_t input_ns;          // the last input
	int64_t next_ns;           // when the next sample may start
	int32_t down;              // keys, buttons and slots held down, of all devices
	int32_t samples;           // alike in a row, up to 2
	checkpoint last;           // the last sample
	int64_t last_ns;           // when it began
};

// Starts reading the screen from `source`: screenrecord and screencap found
// on PATH. Without screencap (which also tells the display's size for the
// frames) it says once "screencap: REASON; recording without checkpoints"
// and returns false; the recorder then records as without -k. Where the
// frames cannot be had, now or later, it says once "screenrecord: REASON;
// the screen is sampled with screencap" and samples.
bool checkpoint_recorder_start(checkpoint_recorder *c, screen_source source, int64_t now_ns);

// The descriptor to wait on for the frames or the running sample's output,
// -1 when none.
int checkpoint_recorder_fd(const checkpoint_recorder *c);

// How long the recorder may wait for input before the next sample is due
// or the running one passes its time, in milliseconds; -1 for no limit.
int checkpoint_recorder_wait_ms(const checkpoint_recorder *c, int64_t now_ns);

// After a wait, before the input of that wakeup: takes the frames that came.
void checkpoint_recorder_read(checkpoint_recorder *c, int64_t now_ns);

// After a wakeup's input: takes the running sample's output and starts the
// next sample when one is due and input is idle (screencap), the frames and
// their child's restarts (frames).
void checkpoint_recorder_step(checkpoint_recorder *c, int64_t now_ns);

// Input came at `now_ns`, the oldest new event of this wakeup stamped
// `first`: the sample under way is given up. When input was idle before it
// and the screen was still (frames) or had settled (screencap), `out` (room
// checkpoint_line_max) gets the checkpoint line for the gesture (stamped as
// the frame was read or the sample taken, never later than `first`), and its
// length is returned; else 0. Call it once per
// wakeup with input, before checkpoint_recorder_input().
size_t checkpoint_recorder_gesture(checkpoint_recorder *c, int64_t now_ns, const input_event &first,
				   char *out);

// Notes the `count` new events of one device read at `now_ns`: what they
// hold down (into that device's `keys`), and that input is not idle.
void checkpoint_recorder_input(checkpoint_recorder *c, int64_t now_ns, checkpoint_keys *keys,
			       const input_event *events, int32_t count);

// After a read that left nothing queued in the kernel for the device on
// `fd`: where its events were dropped, what it holds is read from it, since
// a lift may have gone with them.
void checkpoint_recorder_dropped(checkpoint_recorder *c, checkpoint_keys *keys, int fd);

// The device of `keys` goes: what it held is held no more (`keys` zeroed).
void checkpoint_recorder_gone(checkpoint_recorder *c, checkpoint_keys *keys);

// Ends and reaps the children and frees what reading the screen holds.
void checkpoint_recorder_stop(checkpoint_recorder *c);

// --- Replay ---

// Samples while waiting are at least this far apart.
enum : int64_t { checkpoint_wait_interval_ns = 100LL * 1000 * 1000 };

// The default longest wait at one checkpoint (-m).
enum : int64_t { checkpoint_wait_default_ns = 20LL * 1000 * 1000 * 1000 };

// The exit status of a replay that a checkpoint stopped.
enum { checkpoint_timeout_status = 3 };

struct checkpoint_waiter {
	screen_sampler sampler;
	frames_source frames;
	checkpoint_mode mode;
	int32_t cols, rows;  // the grid of the frames' signatures
	bool on;             // waiting; off when screencap failed (said once)
	int64_t limit_ns;    // the longest wait
	int64_t sample_ns;   // how long the last sample took
	bool timed_out;      // a wait passed its limit: the replay stops
};

// Makes ready to wait at the `count` checkpoints of `list` (none: nothing
// starts), reading the screen from `source`. The frames start at once, so
// that they come before the first checkpoint: the replay's sleeps read them
// as they come (clock_watch_set()). Without screencap it says once
// "screencap: REASON; the checkpoints are not waited for" and the replay
// plays blind; where the frames cannot be had, "screenrecord: REASON; the
// screen is sampled with screencap", once.
void checkpoint_waiter_start(checkpoint_waiter *w, screen_source source, int64_t limit_ns,
			     const checkpoint_list *list, int32_t count);

// Whether the replay waits before the event of index `event`: the waiter
// is on and a checkpoint of `list` stands ahead of it. Advances `*next`
// past the checkpoints of earlier events.
bool checkpoint_ahead(const checkpoint_waiter *w, const checkpoint_list *list, int32_t *next,
		      int32_t event);

// Waits, for the event of index `event` due at `due_ns`, at every
// checkpoint of `list` that stands ahead of it, from `*next` on (advanced
// past them): sleeps to `due_ns` as the replay would, and past it until the
// screen matches the signature. With frames the latest frame is compared,
// then each new one as it comes. With screencap, sampling at most every
// checkpoint_wait_interval_ns, the first sample starting as long before
// `due_ns` as the last one took, so that a screen already there costs the
// replay nothing. Returns the nanoseconds waited past `due_ns`. A wait that
// passes the limit (counted from `due_ns`) sets `timed_out` and says on
// stderr
//
//     checkpoint N [STAMP]: the screen is not the recorded one after L s
//     (distance D, a match is 2.0 or less); replay stopped
//     screen [NOW] COLSxROWS HEX
//
// (the first on one line; N counted from 1 in the file, NOW the time of
// the last frame or sample); a stop signal ends the wait. The caller stops the pass
// when `timed_out` or a stop signal is set. A null or blind waiter waits for
// nothing.
int64_t checkpoint_wait(checkpoint_waiter *w, const checkpoint_list *list, int32_t *next,
			int32_t event, int64_t due_ns);

void checkpoint_waiter_close(checkpoint_waiter *w);
