#include "stream.h"

#include "capture.h"
#include "clock.h"
#include "description.h"
#include "devices.h"
#include "events.h"
#include "fit.h"
#include "held.h"
#include "stop.h"
#include "timeline.h"
#include "twins.h"

#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

int64_t stream_due_ns(stream_clock *clock, int64_t stamp_ns, int64_t arrival_ns,
		      int64_t delay_ns, bool idle)
{
	// The stamps are within INT64_MAX / 2 of 0 (stamp_ns_of), so a gap
	// fits; the offset stops at the end of time.
	if (!clock->started)
		clock->offset_ns = 0;
	else if (stamp_ns > clock->stamp_ns &&
		 __builtin_add_overflow(clock->offset_ns, stamp_ns - clock->stamp_ns,
					&clock->offset_ns))
		clock->offset_ns = INT64_MAX / 2;
	clock->stamp_ns = stamp_ns;
	int64_t offset = clock->offset_ns;
	// A new gesture starts with the whole delay before it, whatever
	// lateness the last one added.
	if (!clock->started || idle) {
		clock->started = true;
		clock->base_ns = arrival_ns + delay_ns - offset;
	}
	// Late: at once, and the rest keep their gaps behind it.
	if (clock->base_ns + offset < arrival_ns)
		clock->base_ns = arrival_ns - offset;
	return clock->base_ns + offset;
}

namespace {

// A stream's text waiting to be read is bounded: a line never ends past
// this (bad input), and is dropped.
const size_t stream_text_max = 4 * 1024 * 1024;
const size_t stream_read_size = 64 * 1024;

struct stream_path {
	char path[device_path_size];
	int fd;
	bool described;    // set up once from its description
	fit_scale *scale;  // its axes' fitting, null when none is scaled
};

struct stream_event {
	int fd;
	input_event event;
	int64_t offset_ns;  // on the stream's timeline (stream_clock)
};

struct stream_state {
	const stream_settings *set;
	device_list devices;
	twin_list twins;
	fit_nodes nodes;
	held_list held;
	description_list described;
	stream_path *paths;
	int32_t path_count, path_capacity;
	stream_event *queue;  // events read and not yet due, from `head`
	int32_t head, count, capacity;
	stream_clock clock;
	int64_t last_ns;  // when an event last came or went out
	int64_t written;
	long line;        // lines read, for the messages
	bool ready_said;
	bool bound_said;  // the twins' bound was said
	bool stop_said;   // text of no known form was said
};

int64_t stamp_ns_of(const input_event &ev)
{
	int64_t ns;
	if (__builtin_mul_overflow(int64_t(ev.input_event_sec), int64_t(1000000000), &ns) ||
	    __builtin_add_overflow(ns, int64_t(ev.input_event_usec) * 1000, &ns))
		return ev.input_event_sec < 0 ? INT64_MIN / 2 : INT64_MAX / 2;
	return ns;
}

// The state of `path`, set up on its first sight: its twin, its node found
// by its description, or plainly opened. Null without memory.
stream_path *stream_path_of(stream_state *st, const char *path)
{
	for (int32_t i = 0; i < st->path_count; i++) {
		if (strcmp(st->paths[i].path, path) == 0)
			return &st->paths[i];
	}
	if (st->path_count == st->path_capacity) {
		int32_t capacity = st->path_capacity ? 2 * st->path_capacity : 16;
		void *grown = realloc(st->paths, size_t(capacity) * sizeof(stream_path));
		if (!grown)
			return nullptr;
		st->paths = static_cast<stream_path *>(grown);
		st->path_capacity = capacity;
	}
	stream_path *p = &st->paths[st->path_count++];
	memset(p, 0, sizeof(*p));
	snprintf(p->path, sizeof(p->path), "%s", path);
	p->fd = -1;
	const device_description *d = descriptions_find(&st->described, path);
	if (st->set->twins) {
		p->described = true;  // one try: a twin, or none
		if (st->twins.count < events_twins_max) {
			p->fd = twin_make(&st->twins, path, d);
		} else if (!st->bound_said) {
			st->bound_said = true;
			fprintf(stderr, "could not make a twin of %s and those after it: at most %d twins\n",
				path, int(events_twins_max));
		}
		if (p->fd >= 0 && !device_add(&st->devices, path, p->fd)) {
			close(p->fd);
			p->fd = -1;
		}
	} else if (d && d->identified) {
		p->described = true;
		p->fd = events_node_open(&st->nodes, &st->devices, path, *d, &p->scale);
	}
	return p;
}

// The descriptor for an event of `path`: an undescribed node is opened
// again for every event while it does not open, as a file's is.
int stream_fd_for(stream_state *st, const char *path, input_event *ev)
{
	stream_path *p = stream_path_of(st, path);
	if (!p)
		return -1;
	if (p->fd < 0 && !p->described) {
		p->fd = device_open(&st->devices, path);
		if (p->fd >= 0)
			p->described = true;  // admitted: the table holds it
	}
	if (p->scale)
		fit_event(*p->scale, ev);
	// Without room it is played, just not released at the end.
	if (p->fd >= 0)
		held_grow(&st->held, p->fd);
	return p->fd;
}

bool stream_queue_put(stream_state *st, int fd, const input_event &ev, int64_t offset_ns)
{
	if (st->head > 0 && st->head + st->count == st->capacity) {
		memmove(st->queue, st->queue + st->head, size_t(st->count) * sizeof(stream_event));
		st->head = 0;
	}
	if (st->count == st->capacity) {
		int32_t capacity = st->capacity ? 2 * st->capacity : 256;
		void *grown = realloc(st->queue, size_t(capacity) * sizeof(stream_event));
		if (!grown)
			return false;
		st->queue = static_cast<stream_event *>(grown);
		st->capacity = capacity;
	}
	st->queue[st->head + st->count++] = {fd, ev, offset_ns};
	return true;
}

// Where the text that can be read now ends: after its last whole line, but
// before a description block that may not be whole yet, unless `whole`. A
// block is whole once a line that is not its own follows (one that does not
// start with white space: an event, the next block, an empty line), of which
// the first byte tells; however long the text pauses, until then more of
// its lines may come.
size_t stream_readable_end(const char *text, size_t len, bool whole)
{
	size_t end = len;
	while (end > 0 && text[end - 1] != '\n')
		end--;
	if (whole || (end < len && text[end] != ' ' && text[end] != '\t'))
		return end;
	// The last line that does not start with white space: a block's head
	// there may have more of its lines to come.
	size_t at = 0, last_head = SIZE_MAX;
	while (at < end) {
		const char *nl = static_cast<const char *>(memchr(text + at, '\n', end - at));
		size_t next = size_t(nl - text) + 1;
		if (text[at] != ' ' && text[at] != '\t')
			last_head = at;
		at = next;
	}
	if (last_head != SIZE_MAX && end - last_head >= 10 &&
	    memcmp(text + last_head, "add device", 10) == 0)
		return last_head;
	return end;
}

// The offset of line `line` (from 1) of `len` bytes of text, `len` when it
// has fewer.
size_t line_offset(const char *text, size_t len, long line)
{
	size_t at = 0;
	for (long n = 1; n < line && at < len; n++) {
		const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
		at = nl ? size_t(nl - text) + 1 : len;
	}
	return at;
}

// stream_take() up to the end of `len` bytes or past a line of no known
// form: the bytes used.
size_t stream_take_some(stream_state *st, char *text, size_t len, int64_t arrival_ns)
{
	FILE *in = fmemopen(text, len, "r");
	capture_reader reader;
	if (!in || !capture_open(&reader, in, false) ||
	    !capture_describe(&reader, &st->described)) {
		fprintf(stderr, "could not read the stream, %s\n", strerror(ENOMEM));
		if (in) {
			capture_close(&reader);
			fclose(in);
		}
		return len;
	}
	char token[device_path_size];
	input_event ev = {};
	capture_result result;
	while ((result = capture_next(&reader, &ev, token)) == capture_event) {
		size_t token_len = strlen(token);
		if (token_len > 0)
			token[token_len - 1] = '\0';  // the recorder's ":"
		int fd = stream_fd_for(st, token, &ev);
		bool idle = st->count == 0 && arrival_ns - st->last_ns >= stream_idle_ns;
		stream_due_ns(&st->clock, stamp_ns_of(ev), arrival_ns, st->set->delay_ns, idle);
		st->last_ns = arrival_ns;
		if (!stream_queue_put(st, fd, ev, st->clock.offset_ns)) {
			fprintf(stderr, "could not keep an event of %s, %s\n", token, strerror(ENOMEM));
			break;
		}
	}
	size_t used = len;
	if (result == capture_stop) {
		if (!st->stop_said)
			fprintf(stderr, "the stream has text of no known form at line %ld: skipped\n",
				st->line + reader.stop_line);
		st->stop_said = true;
		used = line_offset(text, len, reader.stop_line + 1);
		if (used == 0)
			used = len;
		st->line += reader.stop_line;
	} else {
		st->line += reader.line - 1;
	}
	capture_close(&reader);
	fclose(in);
	// Every described device set up before its first event is due.
	for (int32_t i = 0; i < st->described.count; i++)
		stream_path_of(st, st->described.entries[i].path);
	return used;
}

// Once every device described before the first event is set up (`left`
// bytes of text not yet taken): an event came, or the blocks came and all
// of the text is taken, which a line not their own behind the last allows.
// The twins are then given to the system, and with -w "ready" said.
void stream_ready_check(stream_state *st, size_t left)
{
	if (st->ready_said || !(st->count > 0 || (st->described.count > 0 && left == 0)))
		return;
	st->ready_said = true;
	twins_wait_ready(&st->twins);
	if (st->set->say_ready) {
		printf("ready\n");
		fflush(stdout);
	}
}

// Reads the events and descriptions of `len` bytes of whole lines, queueing
// each event, due as stream_due_ns() says. A line of no known form is
// skipped, said once.
void stream_take(stream_state *st, char *text, size_t len, int64_t arrival_ns)
{
	while (len > 0) {
		size_t used = stream_take_some(st, text, len, arrival_ns);
		text += used;
		len -= used;
	}
}

// Writes every queued event that is due; the time until the next, -1 for
// none.
int64_t stream_write_due(stream_state *st)
{
	while (st->count > 0 && !stop_signal()) {
		stream_event &next = st->queue[st->head];
		int64_t now = clock_now_ns();
		int64_t due = st->clock.base_ns + next.offset_ns;
		if (due > now)
			return due - now;
		// Held up here (a stall): the rest move by it too.
		st->clock.base_ns = timeline_shift(st->clock.base_ns, due, now);
		if (next.fd >= 0 && events_write({next.fd, next.event}, &st->held))
			st->written++;
		st->last_ns = now;
		st->head++;
		st->count--;
	}
	return -1;
}

}  // namespace

int64_t stream_replay(int fd, const stream_settings &settings)
{
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
	stream_state st = {};
	st.set = &settings;
	st.twins = {nullptr, 0, -1};
	st.nodes = {nullptr, 0, false};
	if (settings.twins)
		twins_start(&st.twins);
	held_start(&st.held, -1);

	stop_signals signals;
	stop_signals_catch(&signals, true);
	size_t capacity = stream_read_size * 2;
	char *text = static_cast<char *>(malloc(capacity));
	size_t len = 0;
	bool eof = text == nullptr;
	if (!text)
		fprintf(stderr, "could not read the stream, %s\n", strerror(ENOMEM));
	int64_t data_ns = clock_now_ns();  // when text last came
	while (!stop_signal()) {
		int64_t wait_ns = stream_write_due(&st);
		if (stop_signal())
			break;
		if (eof && st.count == 0)
			break;
		pollfd pfd = {fd, POLLIN, 0};
		timespec limit = {time_t(wait_ns / 1000000000), long(wait_ns % 1000000000)};
		int ready = ppoll(&pfd, eof ? 0 : 1, wait_ns < 0 ? nullptr : &limit, &signals.wait_mask);
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			fprintf(stderr, "could not wait for the stream, %s\n", strerror(errno));
			break;
		}
		if (ready == 0 || eof)
			continue;
		if (capacity - len < stream_read_size) {
			size_t grown_size = capacity * 2;
			void *grown = grown_size <= stream_text_max ? realloc(text, grown_size) : nullptr;
			if (!grown) {
				fprintf(stderr, "the stream has a line longer than %zu bytes: dropped\n",
					capacity);
				len = 0;
				continue;
			}
			text = static_cast<char *>(grown);
			capacity = grown_size;
		}
		ssize_t n = read(fd, text + len, capacity - len);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n < 0)
			fprintf(stderr, "could not read the stream, %s\n", strerror(errno));
		if (n <= 0) {
			eof = true;  // what came is played; nothing more comes
		} else {
			len += size_t(n);
			data_ns = clock_now_ns();
		}
		size_t end = stream_readable_end(text, len, eof);
		if (eof && end < len)
			text[len++] = '\n';  // the last line without its newline
		end = stream_readable_end(text, len, eof);
		if (end > 0) {
			stream_take(&st, text, end, data_ns);
			memmove(text, text + end, len - end);
			len -= end;
			stream_ready_check(&st, len);
		}
	}
	// As a file's replay: nothing stays pressed, and the twins' readers
	// get what was written last before the twins go.
	held_release(&st.held);
	twins_destroy(&st.twins, st.held.written_ns);
	held_free(&st.held);
	devices_close(&st.devices);
	fit_nodes_free(&st.nodes);
	descriptions_free(&st.described);
	for (int32_t i = 0; i < st.path_count; i++)
		free(st.paths[i].scale);
	free(st.paths);
	free(st.queue);
	free(text);
	stop_signals_restore(&signals);
	return st.written;
}
