#include "frames.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { frames_header_size = 20 };

static uint32_t word_at(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void frames_init(frames_source *s, int32_t display_w, int32_t display_h, int32_t cols,
		 int32_t rows)
{
	memset(s, 0, sizeof(*s));
	s->fd = -1;
	s->display_w = display_w > 0 ? display_w : 1;
	s->display_h = display_h > 0 ? display_h : 1;
	s->cols = cols;
	s->rows = rows;
	s->width = frames_width;
	int64_t h = (int64_t(frames_width) * s->display_h + s->display_w / 2) / s->display_w;
	h += h & 1;
	s->height = int32_t(h < 2 ? 2 : h > 4096 ? 4096 : h);
}

bool frames_find(frames_source *s, const char *name, char *why, size_t why_size)
{
	screen_sampler finder;
	if (!screen_sampler_open(&finder, name, why, why_size))
		return false;
	memcpy(s->program, finder.program, sizeof(s->program));
	return true;
}

// The content of a frame of `w` x `h`: the display's aspect fitted inside
// it, centred, the rest bars.
static void frames_content(const frames_source *s, uint32_t w, uint32_t h, uint32_t *x0,
			   uint32_t *y0, uint32_t *cw, uint32_t *ch)
{
	uint64_t dw = uint64_t(s->display_w), dh = uint64_t(s->display_h);
	*x0 = *y0 = 0;
	*cw = w;
	*ch = h;
	if (uint64_t(w) * dh > uint64_t(h) * dw) {
		// Wider than the display: bars left and right.
		uint64_t c = (uint64_t(h) * dw + dh / 2) / dh;
		*cw = uint32_t(c < 1 ? 1 : c);
		*x0 = (w - *cw) / 2;
	} else if (uint64_t(w) * dh < uint64_t(h) * dw) {
		uint64_t c = (uint64_t(w) * dh + dw / 2) / dw;
		*ch = uint32_t(c < 1 ? 1 : c);
		*y0 = (h - *ch) / 2;
	}
}

static bool frames_sign(const frames_source *s, const uint8_t *frame, int32_t cols, int32_t rows,
			screen_signature *out, char *why, size_t why_size)
{
	uint32_t w = word_at(frame + 4), h = word_at(frame + 8), stride = word_at(frame + 12);
	uint32_t x0, y0, cw, ch;
	frames_content(s, w, h, &x0, &y0, &cw, &ch);
	const uint8_t *pixels = frame + frames_header_size + size_t(y0) * stride + size_t(x0) * 3;
	return screen_pixels_signature(pixels, cw, ch, stride, frames_format_rgb_888, cols, rows,
				       out, why, why_size);
}

// Whether the header at `p` is one of a frame: false with a reason.
static bool frames_header_check(const uint8_t *p, char *why, size_t why_size)
{
	uint32_t length = word_at(p), w = word_at(p + 4), h = word_at(p + 8);
	uint32_t stride = word_at(p + 12), format = word_at(p + 16);
	if (format != frames_format_rgb_888) {
		snprintf(why, why_size, "printed a frame in pixel format %u, not RGB_888",
			 unsigned(format));
		return false;
	}
	uint64_t rows = uint64_t(stride) * h;
	if (w == 0 || h == 0 || uint64_t(stride) < uint64_t(w) * 3 ||
	    rows + 16 > frames_frame_max || length != rows + 16) {
		snprintf(why, why_size,
			 "printed a frame header of no known form (%u bytes for %ux%u, %u bytes "
			 "a row)",
			 unsigned(length), unsigned(w), unsigned(h), unsigned(stride));
		return false;
	}
	return true;
}

static bool frames_room(uint8_t **buf, size_t *room, size_t need)
{
	if (need <= *room)
		return true;
	size_t grown_room = *room ? *room : 64 * 1024;
	while (grown_room < need)
		grown_room *= 2;
	void *grown = realloc(*buf, grown_room);
	if (!grown)
		return false;
	*buf = static_cast<uint8_t *>(grown);
	*room = grown_room;
	return true;
}

int32_t frames_feed(frames_source *s, const uint8_t *data, size_t len, int64_t now_ns, char *why,
		    size_t why_size)
{
	if (!frames_room(&s->buf, &s->room, s->len + len)) {
		snprintf(why, why_size, "%s", strerror(ENOMEM));
		return -1;
	}
	memcpy(s->buf + s->len, data, len);
	s->len += len;
	int32_t taken = 0;
	size_t at = 0;
	while (s->len - at >= frames_header_size) {
		const uint8_t *p = s->buf + at;
		if (!frames_header_check(p, why, why_size))
			return -1;
		size_t whole = 4 + size_t(word_at(p));
		if (s->len - at < whole)
			break;
		screen_signature sig;
		char reason[160];
		if (!frames_sign(s, p, s->cols, s->rows, &sig, reason, sizeof(reason))) {
			snprintf(why, why_size, "printed a frame that gives no signature, %s", reason);
			return -1;
		}
		if (!frames_room(&s->frame, &s->frame_room, whole)) {
			snprintf(why, why_size, "%s", strerror(ENOMEM));
			return -1;
		}
		memcpy(s->frame, p, whole);
		s->frame_len = whole;
		// Against the frame that began the stillness, not only the one
		// before: a slow fade changes every frame a little and the
		// screen a lot.
		if (!s->have || screen_distance(s->anchor, sig) > screen_match_max) {
			s->anchor = sig;
			s->changed_ns = now_ns;
		}
		s->have = true;
		s->latest = sig;
		s->latest_ns = now_ns;
		s->frames++;
		taken++;
		at += whole;
	}
	memmove(s->buf, s->buf + at, s->len - at);
	s->len -= at;
	return taken;
}

void frames_feed_end(frames_source *s)
{
	s->len = 0;
}

bool frames_still(const frames_source *s, int64_t at_ns)
{
	// Part of a frame read: the child is writing a newer one, whatever it
	// shows.
	return s->have && s->frames > 0 && s->len == 0 && at_ns - s->changed_ns >= frames_still_ns;
}

bool frames_latest(const frames_source *s, int32_t cols, int32_t rows, screen_signature *out)
{
	if (!s->have)
		return false;
	if (cols == s->cols && rows == s->rows) {
		*out = s->latest;
		return true;
	}
	char why[160];
	return frames_sign(s, s->frame, cols, rows, out, why, sizeof(why));
}

bool frames_start(frames_source *s, int64_t now_ns, char *why, size_t why_size)
{
	frames_stop(s);
	char size[32];
	snprintf(size, sizeof(size), "%dx%d", int(s->width), int(s->height));
	char format[] = "--output-format=frames", size_flag[] = "--size", out[] = "-";
	char *const argv[] = {s->program, format, size_flag, size, out, nullptr};
	if (!screen_child_start(s->program, argv, &s->pid, &s->fd, why, why_size))
		return false;
	// Room for some frames while the reader is busy elsewhere; where the
	// system refuses, its default.
	fcntl(s->fd, F_SETPIPE_SZ, 1 << 20);
	int got = fcntl(s->fd, F_GETPIPE_SZ);
	s->pipe_size = got > 0 ? size_t(got) : 65536;
	s->started_ns = now_ns;
	s->frames = 0;
	s->len = 0;
	s->starts++;
	return true;
}

// The status of the child whose output ended: a moment to end, then it is
// killed. -1 when it was killed.
static int frames_reap(frames_source *s)
{
	int status = 0;
	if (screen_child_reap(s->pid, &status)) {
		s->pid = 0;
		return status;
	}
	frames_stop(s);
	return -1;
}

static frames_step frames_fail(frames_source *s, frames_step step)
{
	frames_stop(s);
	return step;
}

frames_step frames_read(frames_source *s, int64_t now_ns, char *why, size_t why_size)
{
	if (s->fd < 0) {
		snprintf(why, why_size, "%s is not running", s->program);
		return frames_failed;
	}
	uint8_t chunk[64 * 1024];
	size_t got = 0;
	int32_t taken = 0;
	bool ended = false;
	for (;;) {
		ssize_t n = read(s->fd, chunk, sizeof(chunk));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN)
			break;
		if (n < 0) {
			snprintf(why, why_size, "could not read %s, %s", s->program, strerror(errno));
			return frames_fail(s, frames_failed);
		}
		if (n == 0) {
			ended = true;
			break;
		}
		got += size_t(n);
		char reason[200];
		int32_t t = frames_feed(s, chunk, size_t(n), now_ns, reason, sizeof(reason));
		if (t < 0) {
			snprintf(why, why_size, "%s %s", s->program, reason);
			return frames_fail(s, frames_failed);
		}
		taken += t;
		// Not forever: the input is waited for too.
		if (got >= 4 * s->pipe_size)
			break;
	}
	if (ended) {
		close(s->fd);
		s->fd = -1;
		frames_feed_end(s);
		int status = frames_reap(s);
		if (s->frames == 0) {
			if (status >= 0 && WIFEXITED(status))
				snprintf(why, why_size, "%s exited with status %d before a frame",
					 s->program, WEXITSTATUS(status));
			else if (status >= 0 && WIFSIGNALED(status))
				snprintf(why, why_size, "%s ended by signal %d before a frame",
					 s->program, WTERMSIG(status));
			else
				snprintf(why, why_size, "%s gave no frame", s->program);
			return frames_fail(s, frames_failed);
		}
		s->quick_ends = now_ns - s->started_ns < frames_quick_end_ns ? s->quick_ends + 1 : 0;
		if (s->quick_ends >= frames_quick_ends_max) {
			snprintf(why, why_size, "%s ended %d times within a second of its start",
				 s->program, int(s->quick_ends));
			return frames_fail(s, frames_failed);
		}
		// Its time limit, or a crash: the next takes over.
		if (!frames_start(s, now_ns, why, why_size))
			return frames_fail(s, frames_failed);
		return taken > 0 ? frames_new : frames_idle;
	}
	if (s->frames == 0 && now_ns - s->started_ns > frames_start_timeout_ns) {
		snprintf(why, why_size, "%s gave no frame in %d s", s->program,
			 int(frames_start_timeout_ns / 1000000000));
		return frames_fail(s, frames_failed);
	}
	// A full pipe held the child back: what it writes next may be a
	// frame of some time ago, and a still screen sends no newer one. Not
	// where the pipe is smaller than a frame (the system refused a larger
	// one): every frame fills it then.
	size_t frame_bytes = frames_header_size + size_t(s->width) * size_t(s->height) * 3;
	if (frame_bytes < s->frame_len)
		frame_bytes = s->frame_len;
	if (got >= s->pipe_size && s->pipe_size >= frame_bytes &&
	    !frames_start(s, now_ns, why, why_size))
		return frames_fail(s, frames_failed);
	return taken > 0 ? frames_new : frames_idle;
}

int frames_wait_ms(const frames_source *s, int64_t now_ns)
{
	if (s->fd < 0 || s->frames > 0)
		return -1;
	int64_t left = s->started_ns + frames_start_timeout_ns - now_ns;
	return left <= 0 ? 0 : int((left + 999999) / 1000000) + 1;
}

void frames_stop(frames_source *s)
{
	if (s->pid > 0) {
		// Asked first, as a user's Ctrl-C: screenrecord ends its virtual
		// display; killed when it does not end at once.
		kill(s->pid, SIGINT);
		bool gone = false;
		for (int tries = 0; tries < 50 && !gone; tries++) {
			pid_t got = waitpid(s->pid, nullptr, WNOHANG);
			gone = got == s->pid || (got < 0 && errno != EINTR);
			if (!gone) {
				timespec ms = {0, 1000 * 1000};
				nanosleep(&ms, nullptr);
			}
		}
		if (!gone) {
			kill(s->pid, SIGKILL);
			while (waitpid(s->pid, nullptr, 0) < 0 && errno == EINTR) {
			}
		}
	}
	s->pid = 0;
	if (s->fd >= 0)
		close(s->fd);
	s->fd = -1;
	s->frames = 0;
	s->len = 0;
}

void frames_close(frames_source *s)
{
	frames_stop(s);
	free(s->buf);
	free(s->frame);
	s->buf = s->frame = nullptr;
	s->len = s->room = s->frame_len = s->frame_room = 0;
}
