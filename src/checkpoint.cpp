#include "checkpoint.h"

#include "clock.h"
#include "stop.h"

#include <limits.h>
#include <stdint.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

bool checkpoints_add(checkpoint_list *list, const checkpoint &c)
{
	size_t cells = size_t(c.screen.cols) * size_t(c.screen.rows);
	if (list->count == list->capacity) {
		if (list->capacity > (1 << 20))
			return false;
		int32_t capacity = list->capacity ? 2 * list->capacity : 8;
		void *grown = realloc(list->entries, size_t(capacity) * sizeof(checkpoint_mark));
		if (!grown)
			return false;
		list->entries = static_cast<checkpoint_mark *>(grown);
		list->capacity = capacity;
	}
	if (cells > list->levels_room - list->levels_used) {
		size_t room = list->levels_room ? list->levels_room : 4096;
		while (room - list->levels_used < cells) {
			if (room > SIZE_MAX / 2)
				return false;
			room *= 2;
		}
		void *grown = realloc(list->levels, room);
		if (!grown)
			return false;
		list->levels = static_cast<uint8_t *>(grown);
		list->levels_room = room;
	}
	memcpy(list->levels + list->levels_used, c.screen.levels, cells);
	list->entries[list->count++] = {c.before, c.sec, c.usec, c.screen.cols, c.screen.rows,
					list->levels_used};
	list->levels_used += cells;
	return true;
}

void checkpoints_get(const checkpoint_list *list, int32_t index, checkpoint *out)
{
	const checkpoint_mark &m = list->entries[index];
	out->before = m.before;
	out->sec = m.sec;
	out->usec = m.usec;
	out->screen.cols = m.cols;
	out->screen.rows = m.rows;
	memset(out->screen.levels, 0, sizeof(out->screen.levels));
	memcpy(out->screen.levels, list->levels + m.levels, size_t(m.cols) * size_t(m.rows));
}

void checkpoints_free(checkpoint_list *list)
{
	free(list->entries);
	free(list->levels);
	*list = {};
}

static const char checkpoint_word[] = "checkpoint";
enum { checkpoint_word_len = sizeof(checkpoint_word) - 1 };

bool checkpoint_line_is(const char *text, size_t len)
{
	return len > checkpoint_word_len && memcmp(text, checkpoint_word, checkpoint_word_len) == 0 &&
	       (text[checkpoint_word_len] == ' ' || text[checkpoint_word_len] == '\t');
}

// Decimal digits at text[*at], at most `max` of them, at least one.
static bool digits_read(const char *text, size_t len, size_t *at, int max, int64_t *value)
{
	int64_t v = 0;
	int n = 0;
	while (*at < len && n < max && text[*at] >= '0' && text[*at] <= '9') {
		v = v * 10 + (text[(*at)++] - '0');
		n++;
	}
	*value = v;
	return n > 0;
}

static void blanks_skip(const char *text, size_t len, size_t *at)
{
	while (*at < len && (text[*at] == ' ' || text[*at] == '\t'))
		(*at)++;
}

bool checkpoint_line_parse(const char *text, size_t len, checkpoint *c)
{
	if (!checkpoint_line_is(text, len))
		return false;
	size_t at = checkpoint_word_len;
	blanks_skip(text, len, &at);
	int64_t sec = 0, usec = 0;
	if (at >= len || text[at++] != '[')
		return false;
	blanks_skip(text, len, &at);
	// Seconds of up to 18 digits; a 32-bit long saturates, as the events'
	// stamps do there.
	if (!digits_read(text, len, &at, 18, &sec) || at >= len ||
	    text[at++] != '.' || !digits_read(text, len, &at, 6, &usec) || at >= len ||
	    text[at++] != ']')
		return false;
	blanks_skip(text, len, &at);
	if (screen_parse(text + at, len - at, &c->screen) == 0)
		return false;
	c->sec = sec > LONG_MAX ? LONG_MAX : long(sec);
	c->usec = long(usec);
	return true;
}

size_t checkpoint_line_format(const checkpoint &c, char *out)
{
	int n = snprintf(out, 48, "checkpoint [%8ld.%06ld] ", c.sec, c.usec);
	size_t len = size_t(n) + screen_format(c.screen, out + n);
	out[len++] = '\n';
	out[len] = '\0';
	return len;
}

// --- Recording ---

static const char recording_without[] = "recording without checkpoints";
static const char frames_fallback[] = "the screen is sampled with screencap";

static void recorder_failed(checkpoint_recorder *c, const char *why)
{
	fprintf(stderr, "screencap: %s; %s\n", why, recording_without);
	screen_sample_cancel(&c->sampler);
	frames_stop(&c->frames);
	c->on = false;
	c->samples = 0;
}

// The frames cannot be had: screencap's samples from now on, said once.
static void recorder_frames_failed(checkpoint_recorder *c, const char *why)
{
	fprintf(stderr, "screenrecord: %s; %s\n", why, frames_fallback);
	frames_stop(&c->frames);
	c->mode = checkpoint_mode_screencap;
	c->samples = 0;
}

bool checkpoint_recorder_start(checkpoint_recorder *c, screen_source source, int64_t now_ns)
{
	memset(c, 0, sizeof(*c));
	c->frames.fd = -1;
	char why[256];
	c->on = screen_sampler_open(&c->sampler, "screencap", why, sizeof(why));
	if (!c->on) {
		fprintf(stderr, "screencap: %s; %s\n", why, recording_without);
		return false;
	}
	// The first sample waits for a quiet moment as every other does.
	c->input_ns = now_ns - checkpoint_quiet_ns;
	c->next_ns = now_ns;
	c->mode = checkpoint_mode_screencap;
	if (source != screen_source_frames)
		return true;
	if (!frames_find(&c->frames, "screenrecord", why, sizeof(why))) {
		recorder_frames_failed(c, why);
		return true;
	}
	// One screencap tells the display's size, and so the frames' and
	// their bars.
	c->mode = checkpoint_mode_probe;
	if (!screen_sample_start(&c->sampler, screen_cols, screen_rows, now_ns, why, sizeof(why))) {
		recorder_failed(c, why);
		return false;
	}
	return true;
}

int checkpoint_recorder_fd(const checkpoint_recorder *c)
{
	if (!c->on)
		return -1;
	return c->mode == checkpoint_mode_frames ? c->frames.fd : c->sampler.fd;
}

static bool recorder_idle(const checkpoint_recorder *c, int64_t now_ns)
{
	return c->down == 0 && now_ns - c->input_ns >= checkpoint_quiet_ns;
}

int checkpoint_recorder_wait_ms(const checkpoint_recorder *c, int64_t now_ns)
{
	if (!c->on)
		return -1;
	if (c->mode == checkpoint_mode_frames)
		return frames_wait_ms(&c->frames, now_ns);
	int64_t due;
	if (c->sampler.fd >= 0)
		due = c->sampler.started_ns + screen_sample_timeout_ns;
	else if (c->down > 0)
		return -1;
	else {
		due = c->next_ns;
		if (c->input_ns + checkpoint_quiet_ns > due)
			due = c->input_ns + checkpoint_quiet_ns;
	}
	if (due <= now_ns)
		return 0;
	return int((due - now_ns + 999999) / 1000000);
}

// Starts the frames of the display whose size the header of the screencap
// that `probe` read gives (a whole image: 12 bytes at least), on a grid of
// `cols` x `rows`. False with a reason.
static bool frames_after_probe(frames_source *f, const screen_sampler *probe, int32_t cols,
			       int32_t rows, int64_t now_ns, char *why, size_t why_size)
{
	const uint8_t *head = probe->image;
	int32_t w = int32_t(head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24);
	int32_t h = int32_t(head[4] | head[5] << 8 | head[6] << 16 | uint32_t(head[7]) << 24);
	char program[sizeof(f->program)];
	memcpy(program, f->program, sizeof(program));
	frames_init(f, w, h, cols, rows);
	memcpy(f->program, program, sizeof(program));
	return frames_start(f, now_ns, why, why_size);
}

void checkpoint_recorder_read(checkpoint_recorder *c, int64_t now_ns)
{
	if (!c->on || c->mode != checkpoint_mode_frames)
		return;
	char why[256];
	if (frames_read(&c->frames, now_ns, why, sizeof(why)) == frames_failed)
		recorder_frames_failed(c, why);
}

void checkpoint_recorder_step(checkpoint_recorder *c, int64_t now_ns)
{
	if (!c->on)
		return;
	char why[256];
	if (c->mode == checkpoint_mode_frames) {
		checkpoint_recorder_read(c, now_ns);
		if (c->mode == checkpoint_mode_frames)
			return;
	}
	if (c->mode == checkpoint_mode_probe) {
		screen_signature taken;
		screen_step step = screen_sample_read(&c->sampler, now_ns, &taken, why, sizeof(why));
		if (step == screen_done) {
			c->mode = checkpoint_mode_frames;
			if (!frames_after_probe(&c->frames, &c->sampler, screen_cols, screen_rows,
						now_ns, why, sizeof(why)))
				recorder_frames_failed(c, why);
		} else if (step != screen_running)
			recorder_failed(c, why);
		return;
	}
	if (c->sampler.fd >= 0) {
		int64_t started = c->sampler.started_ns;
		screen_signature *taken = &c->last.screen;
		screen_signature before = c->last.screen;
		screen_step step = screen_sample_read(&c->sampler, now_ns, taken, why, sizeof(why));
		if (step == screen_running)
			return;
		if (step != screen_done) {
			recorder_failed(c, why);
			return;
		}
		bool alike = c->samples > 0 && screen_distance(before, *taken) <= screen_match_max;
		c->samples = alike ? 2 : 1;
		c->last_ns = started;
		c->next_ns = now_ns + checkpoint_interval_ns;
	}
	if (c->sampler.fd < 0 && now_ns >= c->next_ns && recorder_idle(c, now_ns) &&
	    !screen_sample_start(&c->sampler, screen_cols, screen_rows, now_ns, why, sizeof(why)))
		recorder_failed(c, why);
}

static bool stamp_before(long sec, long usec, const input_event &ev)
{
	if (sec != long(ev.input_event_sec))
		return sec < long(ev.input_event_sec);
	return usec < long(ev.input_event_usec);
}

// The time of `ev` on the clock of `now_ns` (the devices report on the
// monotonic clock); `now_ns` where its stamp is of another clock.
static int64_t event_ns(const input_event &ev, int64_t now_ns)
{
	int64_t at = int64_t(ev.input_event_sec) * 1000000000 + int64_t(ev.input_event_usec) * 1000;
	return at <= now_ns && now_ns - at <= 1000LL * 1000 * 1000 ? at : now_ns;
}

size_t checkpoint_recorder_gesture(checkpoint_recorder *c, int64_t now_ns, const input_event &first,
				   char *out)
{
	if (!c->on)
		return 0;
	int64_t at = event_ns(first, now_ns);
	bool idle = recorder_idle(c, now_ns);
	bool taken;
	if (c->mode == checkpoint_mode_frames) {
		taken = idle && frames_still(&c->frames, at);
		if (taken) {
			c->last.screen = c->frames.latest;
			c->last_ns = c->frames.latest_ns;
		}
	} else {
		// A sample taken while the gesture runs shows it, not what it
		// was made on.
		bool probing = c->mode == checkpoint_mode_probe;
		if (!probing)
			screen_sample_cancel(&c->sampler);
		taken = !probing && idle && c->samples >= 2 &&
			at - c->last_ns <= checkpoint_fresh_ns;
		if (!probing)
			c->samples = 0;
	}
	if (!taken)
		return 0;
	c->last.sec = long(c->last_ns / 1000000000);
	c->last.usec = long(c->last_ns % 1000000000 / 1000);
	if (!stamp_before(c->last.sec, c->last.usec, first)) {
		c->last.sec = long(first.input_event_sec);
		c->last.usec = long(first.input_event_usec);
	}
	return checkpoint_line_format(c->last, out);
}

void checkpoint_recorder_input(checkpoint_recorder *c, int64_t now_ns, checkpoint_keys *keys,
			       const input_event *events, int32_t count)
{
	if (!c->on || count <= 0)
		return;
	c->input_ns = now_ns;
	c->next_ns = now_ns + checkpoint_quiet_ns;
	// Keys and buttons down (BTN_TOUCH while a finger is on a screen) and
	// fingers in slots (a screen that reports no BTN_TOUCH) are a gesture
	// under way, however long it holds still.
	for (int32_t i = 0; i < count; i++) {
		int32_t change = held_device_note(&keys->held, events[i]);
		keys->down += change;
		c->down += change;
		keys->dropped |= events[i].type == EV_SYN && events[i].code == SYN_DROPPED;
	}
}

void checkpoint_recorder_dropped(checkpoint_recorder *c, checkpoint_keys *keys, int fd)
{
	if (!keys->dropped)
		return;
	keys->dropped = false;
	int32_t held = held_device_read(&keys->held, fd);
	if (held < 0)
		return;
	c->down += held - keys->down;
	keys->down = held;
}

void checkpoint_recorder_gone(checkpoint_recorder *c, checkpoint_keys *keys)
{
	c->down -= keys->down;
	memset(keys, 0, sizeof(*keys));
}

void checkpoint_recorder_stop(checkpoint_recorder *c)
{
	screen_sampler_close(&c->sampler);
	frames_close(&c->frames);
	c->on = false;
}

// --- Replay ---

static const char waiter_blind[] = "the checkpoints are not waited for";

static int waiter_fd(void *context)
{
	const checkpoint_waiter *w = static_cast<const checkpoint_waiter *>(context);
	if (!w->on || w->mode == checkpoint_mode_screencap)
		return -1;
	return w->mode == checkpoint_mode_frames ? w->frames.fd : w->sampler.fd;
}

static void waiter_frames_failed(checkpoint_waiter *w, const char *why)
{
	fprintf(stderr, "screenrecord: %s; %s\n", why, frames_fallback);
	frames_stop(&w->frames);
	w->mode = checkpoint_mode_screencap;
	clock_watch_set(nullptr);
}

static void waiter_screencap_failed(checkpoint_waiter *w, const char *why)
{
	fprintf(stderr, "screencap: %s; %s\n", why, waiter_blind);
	screen_sample_cancel(&w->sampler);
	frames_stop(&w->frames);
	w->on = false;
	clock_watch_set(nullptr);
}

// Takes what came: the display's size from the screencap that tells it
// (then the frames start), or the frames.
static void waiter_drive(void *context, int64_t now_ns)
{
	checkpoint_waiter *w = static_cast<checkpoint_waiter *>(context);
	if (!w->on)
		return;
	char why[256];
	if (w->mode == checkpoint_mode_probe) {
		screen_signature taken;
		screen_step step = screen_sample_read(&w->sampler, now_ns, &taken, why, sizeof(why));
		if (step == screen_running)
			return;
		if (step != screen_done) {
			waiter_screencap_failed(w, why);
			return;
		}
		w->mode = checkpoint_mode_frames;
		if (!frames_after_probe(&w->frames, &w->sampler, w->cols, w->rows, now_ns, why,
					sizeof(why)))
			waiter_frames_failed(w, why);
		return;
	}
	if (w->mode == checkpoint_mode_frames &&
	    frames_read(&w->frames, now_ns, why, sizeof(why)) == frames_failed)
		waiter_frames_failed(w, why);
}

void checkpoint_waiter_start(checkpoint_waiter *w, screen_source source, int64_t limit_ns,
			     const checkpoint_list *list, int32_t count)
{
	memset(w, 0, sizeof(*w));
	w->sampler.fd = -1;
	w->frames.fd = -1;
	w->limit_ns = limit_ns;
	w->mode = checkpoint_mode_screencap;
	if (count <= 0 || !list || list->count <= 0)
		return;
	w->cols = list->entries[0].cols;
	w->rows = list->entries[0].rows;
	char why[256];
	w->on = screen_sampler_open(&w->sampler, "screencap", why, sizeof(why));
	if (!w->on) {
		fprintf(stderr, "screencap: %s; %s\n", why, waiter_blind);
		return;
	}
	if (source != screen_source_frames)
		return;
	if (!frames_find(&w->frames, "screenrecord", why, sizeof(why))) {
		waiter_frames_failed(w, why);
		return;
	}
	w->mode = checkpoint_mode_probe;
	if (!screen_sample_start(&w->sampler, w->cols, w->rows, clock_now_ns(), why, sizeof(why))) {
		waiter_screencap_failed(w, why);
		return;
	}
	clock_watch watch = {waiter_fd, waiter_drive, w};
	clock_watch_set(&watch);
}

// With frames: from `due_ns` on, the latest frame, then each new one, until
// one matches or the limit passes. False where the frames failed meanwhile
// (the wait goes on with screencap), and where the limit passed before the
// running child gave a frame: a screencap then tells the screen, since the
// limit holds however long a child takes to start.
static bool waiter_frames_wait(checkpoint_waiter *w, const checkpoint &c, int64_t deadline,
			       double *distance, screen_signature *now, int64_t *seen_ns,
			       bool *matched)
{
	*matched = false;
	for (;;) {
		if (stop_signal())
			return true;
		int64_t at = clock_now_ns();
		waiter_drive(w, at);
		if (!w->on || w->mode == checkpoint_mode_screencap)
			return !w->on;
		// A child that has not yet given its first frame may follow one
		// whose last frames were held back: its own are the screen's.
		if (w->mode == checkpoint_mode_frames && w->frames.frames > 0 &&
		    frames_latest(&w->frames, c.screen.cols, c.screen.rows, now)) {
			*seen_ns = w->frames.latest_ns;
			*distance = screen_distance(c.screen, *now);
			if (*distance <= screen_match_max) {
				*matched = true;
				return true;
			}
			if (at >= deadline)
				return true;
		} else if (at >= deadline && w->mode == checkpoint_mode_frames) {
			return false;
		}
		// Until the next frame; a screencap that tells the display's
		// size has its own bound.
		int64_t left = deadline - at;
		if (left < 0 || left > 200LL * 1000 * 1000)
			left = 200LL * 1000 * 1000;
		int fd = waiter_fd(w);
		timespec ts = {time_t(left / 1000000000), long(left % 1000000000)};
		pollfd p = {fd, POLLIN, 0};
		ppoll(&p, fd >= 0 ? 1 : 0, &ts, nullptr);
	}
}

// The wait at checkpoint `index` passed its limit: said, and the replay
// stops. The nanoseconds waited past `due_ns`.
static int64_t waiter_timed_out(checkpoint_waiter *w, const checkpoint_list *list, int32_t index,
				double distance, const screen_signature &now, int64_t sampled_ns,
				int64_t due_ns)
{
	const checkpoint_mark &c = list->entries[index];
	w->timed_out = true;
	char text[screen_text_max];
	screen_format(now, text);
	fprintf(stderr,
		"checkpoint %d [%8ld.%06ld]: the screen is not the recorded one after %.1f s "
		"(distance %.1f, a match is %.1f or less); replay stopped\n",
		int(index + 1), c.sec, c.usec, double(w->limit_ns) / 1e9, distance, screen_match_max);
	fprintf(stderr, "screen [%8ld.%06ld] %s\n", long(sampled_ns / 1000000000),
		long(sampled_ns % 1000000000 / 1000), text);
	int64_t at = clock_now_ns();
	return at > due_ns ? at - due_ns : 0;
}

// Waits at checkpoint `index` of `list` for its event due at `due_ns`;
// the nanoseconds waited past it.
static int64_t waiter_wait_one(checkpoint_waiter *w, const checkpoint_list *list, int32_t index,
			       int64_t due_ns)
{
	checkpoint c;
	checkpoints_get(list, index, &c);
	clock_sleep_until(due_ns - w->sample_ns);
	if (stop_signal())
		return 0;
	int64_t deadline = due_ns + w->limit_ns;
	if (w->limit_ns > INT64_MAX - due_ns)
		deadline = INT64_MAX;
	screen_signature now;
	double distance = 100.0;
	int64_t sampled_ns = 0;
	if (w->mode != checkpoint_mode_screencap) {
		bool matched = false;
		if (waiter_frames_wait(w, c, deadline, &distance, &now, &sampled_ns, &matched)) {
			int64_t at = clock_now_ns();
			if (matched || stop_signal() || !w->on)
				return at > due_ns ? at - due_ns : 0;
			return waiter_timed_out(w, list, index, distance, now, sampled_ns, due_ns);
		}
	}
	for (;;) {
		char why[256];
		sampled_ns = clock_now_ns();
		screen_step step = screen_sample(&w->sampler, c.screen.cols, c.screen.rows, &now, why,
						 sizeof(why));
		int64_t at = clock_now_ns();
		if (step == screen_stopped)
			return at > due_ns ? at - due_ns : 0;
		if (step != screen_done) {
			fprintf(stderr, "screencap: %s; the checkpoints are not waited for\n", why);
			w->on = false;
			clock_sleep_until(due_ns);
			return at > due_ns ? at - due_ns : 0;
		}
		w->sample_ns = at - sampled_ns;
		distance = screen_distance(c.screen, now);
		if (distance <= screen_match_max) {
			at = clock_sleep_until(due_ns);
			return at > due_ns ? at - due_ns : 0;
		}
		if (at >= deadline)
			break;
		int64_t next = sampled_ns + checkpoint_wait_interval_ns;
		clock_sleep_until(next < deadline ? next : deadline);
		if (stop_signal())
			return clock_now_ns() - due_ns;
	}
	return waiter_timed_out(w, list, index, distance, now, sampled_ns, due_ns);
}

bool checkpoint_ahead(const checkpoint_waiter *w, const checkpoint_list *list, int32_t *next,
		      int32_t event)
{
	while (*next < list->count && list->entries[*next].before < event)
		(*next)++;
	return w && w->on && !w->timed_out && *next < list->count &&
	       list->entries[*next].before == event;
}

int64_t checkpoint_wait(checkpoint_waiter *w, const checkpoint_list *list, int32_t *next,
			int32_t event, int64_t due_ns)
{
	int64_t waited = 0;
	while (*next < list->count && list->entries[*next].before <= event) {
		int32_t index = (*next)++;
		if (!w || !w->on || w->timed_out || stop_signal() ||
		    list->entries[index].before != event)
			continue;
		int64_t past = waiter_wait_one(w, list, index, due_ns);
		waited += past;
		due_ns += past;
	}
	clock_sleep_until(due_ns);
	return waited;
}

void checkpoint_waiter_close(checkpoint_waiter *w)
{
	clock_watch_set(nullptr);
	screen_sampler_close(&w->sampler);
	frames_close(&w->frames);
	w->on = false;
}
