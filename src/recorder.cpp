#include "recorder.h"

#include "checkpoint.h"
#include "description.h"
#include "clock.h"
#include "stop.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static bool stamp_before(const input_event &a, const input_event &b)
{
	if (a.input_event_sec != b.input_event_sec)
		return a.input_event_sec < b.input_event_sec;
	return a.input_event_usec < b.input_event_usec;
}

int32_t record_merge(record_queue *queues, int32_t count, bool all, record_pick *picks)
{
	int32_t taken = 0;
	for (;;) {
		int32_t oldest = -1;
		for (int32_t i = 0; i < count; i++) {
			const record_queue &q = queues[i];
			if (q.count == 0) {
				if (q.cut && !all)
					return taken;
				continue;
			}
			// Strictly older only: equal stamps keep table order.
			if (oldest < 0 ||
			    stamp_before(q.events[q.head], queues[oldest].events[queues[oldest].head]))
				oldest = i;
		}
		if (oldest < 0)
			return taken;
		record_queue &q = queues[oldest];
		picks[taken++] = {oldest, q.events[q.head]};
		q.head++;
		q.count--;
	}
}

int64_t record_gather_ns(int32_t events, int64_t elapsed_ns)
{
	if (events <= 0)
		return 0;
	// A busy device already brings many events to every wakeup, and a wait
	// risks its queue: under emulation a short sleep can last ten times
	// as long.
	if (elapsed_ns <= 0 || int64_t(events) * 1000000000 / elapsed_ns > record_gather_rate_max)
		return 0;
	// The time `record_gather_events` take at the rate seen.
	int64_t ns = elapsed_ns / events * record_gather_events;
	return ns < record_gather_max_ns ? ns : record_gather_max_ns;
}

bool record_sync_due(int64_t now_ns, int64_t synced_ns, bool dirty)
{
	return dirty && now_ns - synced_ns >= record_sync_interval_ns;
}

int record_wait_ms(int64_t now_ns, int64_t synced_ns, bool dirty)
{
	if (!dirty)
		return -1;
	int64_t left = synced_ns + record_sync_interval_ns - now_ns;
	if (left <= 0)
		return 0;
	return int((left + 999999) / 1000000);
}

// The syncs run on a thread of their own: one can take tens of
// milliseconds (a journal commit, a slow card), and a device that is not
// read meanwhile overflows its queue in the kernel, which then drops
// events. The recorder asks for a sync and reads on; a failed sync is said
// when it is next asked for, or at the end.
struct record_syncer {
	pthread_t thread;
	pthread_mutex_t lock;
	pthread_cond_t wake;
	int fd;
	bool running;    // the thread was started
	bool requested;  // a sync is asked for
	bool stop;
	bool unsyncable;  // the file cannot be synced (a pipe, a terminal)
	int error;        // of the thread's failed sync, 0 while none failed
	bool said;        // a failed sync was reported
};

static void *record_syncer_run(void *arg)
{
	record_syncer *s = static_cast<record_syncer *>(arg);
	// Writing back a second of a busy stream takes CPU; the reader comes
	// first.
	if (setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 10) != 0) {
		// Left at the reader's priority: the syncs still run.
	}
	pthread_mutex_lock(&s->lock);
	for (;;) {
		while (!s->requested && !s->stop)
			pthread_cond_wait(&s->wake, &s->lock);
		if (!s->requested)
			break;
		s->requested = false;
		pthread_mutex_unlock(&s->lock);
		int error = fdatasync(s->fd) == 0 ? 0 : errno;
		pthread_mutex_lock(&s->lock);
		if (error == EINVAL || error == EROFS)
			s->unsyncable = true;
		else if (error && !s->error)
			s->error = error;
	}
	pthread_mutex_unlock(&s->lock);
	return nullptr;
}

// What one recording holds besides the table.
struct recording {
	const char *path;
	int fd;
	off_t begin;         // where the file's first line went, -1 where unknown
	off_t whole;         // bytes of whole lines written from there
	bool dirty;          // lines written since the last sync
	int64_t synced_ns;
	record_syncer syncer;
	record_queue *queues;  // one per table entry, in table order
	record_pick *picks;    // room for every queued event
	int32_t capacity;      // devices the two arrays have room for
	char *text;            // the lines of one write
	size_t text_size;
	int described;         // device descriptions written
	bool stream;           // standard output: no sync, a reader that may go
	bool socket;           // a stream into a socket
	const sigset_t *wait_mask;  // for waits a stop signal may end, once they are caught
	bool drop_failed;      // what a dropped device left could not be written
	checkpoint_recorder *screen;  // -k's sampling, or null
	const char *checkpoint;       // the line of a gesture that starts, not yet written
	size_t checkpoint_len;        // its length, 0 when none waits
};

// Where in `fd` the recorder's first byte goes: the end of a file opened for
// appending, else its offset; -1 for what is no regular file (pipes,
// devices), which is never cut.
static off_t record_begin(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return -1;
	int flags = fcntl(fd, F_GETFL);
	if (flags >= 0 && (flags & O_APPEND))
		return st.st_size;
	return lseek(fd, 0, SEEK_CUR);
}

// A full disk or a file size limit can take part of a write before it
// fails. Cutting the file back to the last whole line keeps every line in it
// loadable: a cut value would load as a different value. Only what this
// recording wrote is cut (`written` bytes from its beginning, down to
// `whole`), and only where the file ends with it, as it left it: where
// another writer added to it meanwhile, or text stands behind it, the
// recorder cannot know what is its own, and leaves the file be.
static void record_cut_to(const recording *rec, off_t written, off_t whole)
{
	if (rec->begin < 0 || whole >= written)
		return;
	off_t end = rec->begin + written;
	struct stat st;
	if (lseek(rec->fd, 0, SEEK_CUR) != end || fstat(rec->fd, &st) != 0 || st.st_size != end)
		return;
	if (ftruncate(rec->fd, rec->begin + whole) != 0) {
		// Nothing more can be done for the file; its message is out.
	}
}

static void record_clock_set(int fd)
{
	int clock = CLOCK_MONOTONIC;
	if (ioctl(fd, EVIOCSCLOCKID, &clock) != 0)
		fprintf(stderr, "Can't enable monotonic clock reporting: %s\n", strerror(errno));
}

// Before a device's first read: its clock, which drops what it queued
// before, then the slot it has selected, where a touch that selects none
// goes (-k counts a finger in a slot as held, and the kernel writes no
// ABS_MT_SLOT for the slot its last event left selected).
static void record_device_start(recording *rec, const device_list *list, int32_t at)
{
	record_clock_set(list->entries[at].fd);
	held_device_prepare(&rec->queues[at].keys.held, list->entries[at].fd);
}

// Room for the queues and picks of `devices` devices; new queues are empty.
static bool record_room(recording *rec, int32_t devices)
{
	if (devices <= rec->capacity)
		return true;
	void *queues = realloc(rec->queues, size_t(devices) * sizeof(record_queue));
	if (queues)
		rec->queues = static_cast<record_queue *>(queues);
	void *picks = realloc(rec->picks, size_t(devices) * record_batch_max * sizeof(record_pick));
	if (picks)
		rec->picks = static_cast<record_pick *>(picks);
	if (!queues || !picks)
		return false;
	memset(rec->queues + rec->capacity, 0,
	       size_t(devices - rec->capacity) * sizeof(record_queue));
	rec->capacity = devices;
	return true;
}

// One pollfd per device in table order, then the watch if there is one.
// Grows the set as the table does; false when it cannot.
static bool record_poll_set(pollfd **fds, nfds_t *capacity, const device_list *list,
			    const device_watch *watch)
{
	// And room for a screen sample's output (-k).
	nfds_t n = nfds_t(list->count) + (watch ? 1 : 0) + 1;
	if (n > *capacity) {
		void *grown = realloc(*fds, n * sizeof(pollfd));
		if (!grown)
			return false;
		*fds = static_cast<pollfd *>(grown);
		*capacity = n;
	}
	for (int32_t i = 0; i < list->count; i++)
		(*fds)[i] = {list->entries[i].fd, POLLIN, 0};
	if (watch)
		(*fds)[list->count] = {watch->fd, POLLIN, 0};
	return true;
}

// Fits the queues and the wait set to the table, as it is at the start and
// whenever devices come or go; says so when there is no memory for them.
static bool record_fit(recording *rec, pollfd **fds, nfds_t *capacity, const device_list *list,
		       const device_watch *watch)
{
	if (record_room(rec, list->count) && record_poll_set(fds, capacity, list, watch))
		return true;
	fprintf(stderr, "could not watch %d devices, %s\n", int(list->count), strerror(ENOMEM));
	return false;
}

static char *hex_put(char *p, unsigned value, int digits)
{
	static const char hex[] = "0123456789abcdef";
	for (int i = digits - 1; i >= 0; i--, value >>= 4)
		p[i] = hex[value & 0xf];
	return p + digits;
}

// One line, "[%8ld.%06ld] %s: %04x %04x %08x\n", formatted by hand where the
// stamp is as the kernel gives it (the C library's formatting costs more
// than the rest of recording an event); by snprintf otherwise. `room` holds
// the path and 80 bytes more.
static size_t record_line(char *out, size_t room, const input_event &ev, const char *path)
{
	long sec = long(ev.input_event_sec), usec = long(ev.input_event_usec);
	if (sec < 0 || usec < 0 || usec > 999999) {
		int n = snprintf(out, room, "[%8ld.%06ld] %s: %04x %04x %08x\n", sec, usec, path,
				 unsigned(ev.type), unsigned(ev.code), unsigned(ev.value));
		return n > 0 ? size_t(n) : 0;
	}
	char digits[24];
	int count = 0;
	do {
		digits[count++] = char('0' + sec % 10);
		sec /= 10;
	} while (sec > 0);
	char *p = out;
	*p++ = '[';
	for (int i = count; i < 8; i++)
		*p++ = ' ';
	while (count > 0)
		*p++ = digits[--count];
	*p++ = '.';
	for (int i = 5; i >= 0; i--, usec /= 10)
		p[i] = char('0' + usec % 10);
	p += 6;
	*p++ = ']';
	*p++ = ' ';
	size_t path_len = strlen(path);
	memcpy(p, path, path_len);
	p += path_len;
	*p++ = ':';
	*p++ = ' ';
	p = hex_put(p, ev.type, 4);
	*p++ = ' ';
	p = hex_put(p, ev.code, 4);
	*p++ = ' ';
	p = hex_put(p, unsigned(ev.value), 8);
	*p++ = '\n';
	return size_t(p - out);
}

static void record_write_failed(recording *rec, int error)
{
	// A stream's reader that went is the end of the stream, not a fault.
	if (rec->stream && error == EPIPE)
		return;
	fprintf(stderr, "could not write %s, %s\n", rec->path, strerror(error));
}

// Waits until the reader of a stream has made room for more; once a stop
// signal came, only looks. False when there is none after a stop (`*error`
// 0) or the wait failed (`*error`).
static bool record_room_wait(const recording *rec, int *error)
{
	*error = 0;
	pollfd pfd = {rec->fd, POLLOUT, 0};
	for (;;) {
		bool stopped = rec->wait_mask && stop_signal();
		int ready = stopped	      ? poll(&pfd, 1, 0)
			    : rec->wait_mask ? ppoll(&pfd, 1, nullptr, rec->wait_mask)
					     : poll(&pfd, 1, -1);
		if (ready > 0)
			return true;
		if (ready < 0 && errno != EINTR) {
			*error = errno;
			return false;
		}
		if (stopped)
			return false;
	}
}

// How much of `len` bytes of lines goes into a pipe or a socket in one
// write: whole lines, at most PIPE_BUF bytes (a longer line in pieces). A
// pipe takes such a write whole or not at all, so a stop while its reader
// stalls leaves no line cut short in it: the reader would take a cut value
// for another value.
static size_t record_piece(const char *text, size_t len)
{
	if (len <= PIPE_BUF)
		return len;
	for (size_t end = PIPE_BUF; end > 0; end--) {
		if (text[end - 1] == '\n')
			return end;
	}
	return PIPE_BUF;
}

// Writes a piece into a stream that had room for it. Standard output's open
// file is shared (a shell's group, 2>&1 onto the same pipe), so it is never
// made non-blocking, where the others' writes would fail for want of room:
// a socket's write is non-blocking by itself, and a pipe's write of at most
// PIPE_BUF bytes with room for them does not wait; where it waits all the
// same (another writer took the room), a stop signal ends it.
static ssize_t record_stream_put(const recording *rec, const char *text, size_t len)
{
	if (rec->socket)
		return send(rec->fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL);
	sigset_t held;
	bool let_through =
		rec->wait_mask && pthread_sigmask(SIG_SETMASK, rec->wait_mask, &held) == 0;
	ssize_t n = write(rec->fd, text, len);
	int error = errno;
	if (let_through)
		pthread_sigmask(SIG_SETMASK, &held, nullptr);
	errno = error;
	return n;
}

// Writes `len` bytes of whole lines, in one write where the file takes them
// whole (a stream: in pieces, each once it has room). False when it would
// not: it is cut back to its last whole line and the failure said; or when a
// stop signal came while a stream's reader took nothing (said by the stop).
static bool record_write(recording *rec, const char *text, size_t len)
{
	size_t done = 0;
	while (done < len) {
		ssize_t n;
		int error = 0;
		if (rec->stream) {
			size_t piece = record_piece(text + done, len - done);
			if (!record_room_wait(rec, &error) && error == 0)
				return false;
			n = error ? -1 : record_stream_put(rec, text + done, piece);
		} else {
			n = write(rec->fd, text + done, len - done);
		}
		if (n < 0 && error == 0)
			error = errno;
		bool again = error == EAGAIN || error == EWOULDBLOCK;
		if (n < 0 && again && rec->wait_mask && stop_signal())
			return false;  // no room after a stop
		if (n < 0 && (error == EINTR || again))
			continue;
		if (n <= 0) {
			if (error == 0)
				error = EIO;
			size_t kept = done;
			while (kept > 0 && text[kept - 1] != '\n')
				kept--;
			record_cut_to(rec, rec->whole + off_t(done), rec->whole + off_t(kept));
			rec->dirty = true;  // the cut is made durable too
			record_write_failed(rec, error);
			return false;
		}
		done += size_t(n);
	}
	rec->whole += off_t(len);
	rec->dirty = true;
	return true;
}

// Writes the queued events as lines, in one write (more only where the
// file takes part of it), oldest first; with `all` every queued event,
// else up to where a cut queue ran empty. False when the file would not
// take them: it is cut back to its last whole line and the failure said.
static bool record_flush(recording *rec, const device_list *list, bool all)
{
	// Devices the watch admitted a moment ago may have no queue yet; they
	// have read nothing either.
	int32_t queued = list->count < rec->capacity ? list->count : rec->capacity;
	int32_t picked = record_merge(rec->queues, queued, all, rec->picks);
	if (picked == 0)
		return true;
	size_t len = 0;
	for (int32_t i = 0; i < picked; i++) {
		const record_pick &pick = rec->picks[i];
		const char *path = list->entries[pick.device].path;
		// The widest line: stamp, path, three fields and the newline.
		size_t need = len + strlen(path) + 80;
		if (need > rec->text_size) {
			size_t size = need > 2 * rec->text_size ? need : 2 * rec->text_size;
			void *grown = realloc(rec->text, size);
			if (!grown) {
				record_write_failed(rec, ENOMEM);
				return false;
			}
			rec->text = static_cast<char *>(grown);
			rec->text_size = size;
		}
		len += record_line(rec->text + len, rec->text_size - len, pick.event, path);
	}
	return record_write(rec, rec->text, len);
}

// Writes the checkpoint line of a gesture that starts, where one waits:
// ahead of any of the wakeup's events.
static bool record_checkpoint_put(recording *rec)
{
	size_t len = rec->checkpoint_len;
	rec->checkpoint_len = 0;
	return len == 0 || record_write(rec, rec->checkpoint, len);
}

// Before the device at `at` leaves the table: what it and the others read
// is written, under their own paths (behind a gesture's checkpoint), and its
// queue leaves with it, so that each queue stays with its device. Nothing is
// written once a write failed.
static void record_drop(recording *rec, const device_list *list, int32_t at)
{
	if (!rec->drop_failed && (!record_checkpoint_put(rec) || !record_flush(rec, list, true)))
		rec->drop_failed = true;
	int32_t queued = list->count < rec->capacity ? list->count : rec->capacity;
	if (at >= queued)
		return;
	// What it held down goes with it.
	if (rec->screen)
		checkpoint_recorder_gone(rec->screen, &rec->queues[at].keys);
	memmove(&rec->queues[at], &rec->queues[at + 1],
		size_t(queued - at - 1) * sizeof(record_queue));
	memset(&rec->queues[queued - 1], 0, sizeof(record_queue));
}

// The watch's call before it drops a device whose node went.
static void record_drop_hook(void *context, const device_list *list, int32_t index)
{
	record_drop(static_cast<recording *>(context), list, index);
}

// Writes the device descriptions of table entries `from` to `to` - 1, as
// getevent -i prints them: the recording carries its devices to another
// machine, where replay with -u makes twins of them.
static bool record_describe(recording *rec, const device_list *list, int32_t from, int32_t to)
{
	char *text = static_cast<char *>(malloc(description_text_max));
	device_description *d = static_cast<device_description *>(malloc(sizeof(*d)));
	bool ok = text && d;
	if (!ok)
		record_write_failed(rec, ENOMEM);
	for (int32_t i = from; ok && i < to; i++) {
		if (description_read(list->entries[i].fd, list->entries[i].path, d))
			ok = record_write(rec, text, description_format(d, ++rec->described, text));
	}
	free(text);
	free(d);
	return ok;
}

static void record_syncer_start(recording *rec)
{
	record_syncer *s = &rec->syncer;
	s->fd = rec->fd;
	pthread_mutex_init(&s->lock, nullptr);
	pthread_cond_init(&s->wake, nullptr);
	s->running = pthread_create(&s->thread, nullptr, record_syncer_run, s) == 0;
}

// Stops the thread once its last sync is done. False when one of its syncs
// failed.
static bool record_syncer_stop(recording *rec)
{
	record_syncer *s = &rec->syncer;
	if (s->running) {
		pthread_mutex_lock(&s->lock);
		s->stop = true;
		pthread_cond_broadcast(&s->wake);
		pthread_mutex_unlock(&s->lock);
		pthread_join(s->thread, nullptr);
	}
	pthread_cond_destroy(&s->wake);
	pthread_mutex_destroy(&s->lock);
	return s->error == 0;
}

// Says, once, that a sync failed with `error`. Returns false.
static bool record_sync_failed(recording *rec, int error)
{
	if (!rec->syncer.said)
		record_write_failed(rec, error);
	rec->syncer.said = true;
	return false;
}

// Asks for what was written to be made durable, or with `now` makes it so
// before returning (the last sync, or without a thread). False on a failed
// sync, said as a failed write.
static bool record_sync(recording *rec, bool now)
{
	record_syncer *s = &rec->syncer;
	if (!rec->dirty)
		return true;
	rec->dirty = false;
	rec->synced_ns = clock_now_ns();
#ifdef EVTAPE_RECORD_NO_SYNC
	// The benchmarks' build without syncs, to show what they cost.
	return true;
#endif
	if (s->running && !now) {
		pthread_mutex_lock(&s->lock);
		int error = s->error;
		// Behind one still under way, the next follows it at once.
		if (!error && !s->unsyncable) {
			s->requested = true;
			pthread_cond_signal(&s->wake);
		}
		pthread_mutex_unlock(&s->lock);
		return error == 0 || record_sync_failed(rec, error);
	}
	if (s->unsyncable || fdatasync(rec->fd) == 0)
		return true;
	if (errno == EINVAL || errno == EROFS) {
		s->unsyncable = true;
		return true;
	}
	return record_sync_failed(rec, errno);
}

// Reads what `entry` has queued into the free end of `q`. False on a failed
// or short read (said); the whole events before a short piece are kept.
static bool record_read(record_queue *q, const device_entry &entry)
{
	if (q->head > 0) {
		memmove(q->events, q->events + q->head, size_t(q->count) * sizeof(input_event));
		q->head = 0;
	}
	size_t room = size_t(record_batch_max - q->count) * sizeof(input_event);
	if (room == 0)
		return true;  // still cut: read again once the others caught up
	ssize_t ret = read(entry.fd, q->events + q->count, room);
	if (ret > 0) {
		q->count += int32_t(size_t(ret) / sizeof(input_event));
		q->cut = size_t(ret) == room;
		ret = ssize_t(size_t(ret) % sizeof(input_event));
		if (ret == 0)
			return true;
	}
	fprintf(stderr, "could not get event ret:%d sizeof(%d)\n", int(ret),
		int(sizeof(input_event)));
	return false;
}

// Whether events wait in a queue for the rest of a device whose read filled
// its queue.
static bool held_back(const recording *rec, const device_list *list)
{
	for (int32_t i = 0; i < list->count; i++) {
		if (rec->queues[i].count > 0 || rec->queues[i].cut)
			return true;
	}
	return false;
}

// The screen sampling of -k, where it runs: null without -k, on a stream,
// or where screencap cannot run (said once).
static checkpoint_recorder *record_checkpoints_start(bool checkpoints, bool stream,
						     screen_source source)
{
	if (!checkpoints)
		return nullptr;
	if (stream) {
		fprintf(stderr, "-k does not apply to standard output: a stream carries no "
				"checkpoints\n");
		return nullptr;
	}
	checkpoint_recorder *c = static_cast<checkpoint_recorder *>(malloc(sizeof(*c)));
	if (!c) {
		fprintf(stderr, "screencap: %s; recording without checkpoints\n", strerror(ENOMEM));
		return nullptr;
	}
	if (checkpoint_recorder_start(c, source, clock_now_ns()))
		return c;
	checkpoint_recorder_stop(c);
	free(c);
	return nullptr;
}

int32_t events_recorder(device_list *list, const char *path, device_watch *watch, bool describe,
			bool checkpoints, screen_source source)
{
	bool stream = strcmp(path, "-") == 0;
	int fd = stream ? dup(STDOUT_FILENO)
			: open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0) {
		fprintf(stderr, "could not open %s\n", stream ? "standard output" : path);
		return 0;
	}
	if (watch && watch->fd < 0)
		watch = nullptr;
	// A write into a pipe or socket whose reader stalls would block with the
	// stop signals held back: it waits for room in ppoll instead, where a
	// stop ends it (record_write).
	struct stat st;
	bool socket = stream && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
	// A write to a pipe whose reader went fails with EPIPE instead of
	// ending the process, so that recording ends as on a stop.
	struct sigaction pipe_saved;
	struct sigaction pipe_ignore = {};
	pipe_ignore.sa_handler = SIG_IGN;
	if (stream)
		sigaction(SIGPIPE, &pipe_ignore, &pipe_saved);

	recording rec = {};
	rec.path = stream ? "standard output" : path;
	rec.fd = fd;
	rec.begin = record_begin(fd);
	rec.stream = stream;
	rec.syncer.unsyncable = stream;
	rec.socket = socket;
	rec.synced_ns = clock_now_ns();
	pollfd *fds = nullptr;
	nfds_t capacity = 0;
	bool ok = record_fit(&rec, &fds, &capacity, list, watch);
	for (int32_t i = 0; ok && i < list->count; i++)
		record_device_start(&rec, list, i);
	ok = ok && (!describe || record_describe(&rec, list, 0, list->count));
	bool written = ok;  // false once a write failed: nothing more goes out

	stop_signals signals;
	stop_signals_catch(&signals, true);
	rec.wait_mask = &signals.wait_mask;
	// Started with the stop signals held back, the thread never takes one.
	record_syncer_start(&rec);
	int64_t read_ns = clock_now_ns();  // when the devices were last read
	int64_t recent_ns = read_ns;        // the busiest devices' rate: since then,
	int32_t recent_events = 0;          // so many events
	checkpoint_recorder *screen = record_checkpoints_start(checkpoints, stream, source);
	char *checkpoint_line = screen ? static_cast<char *>(malloc(checkpoint_line_max)) : nullptr;
	rec.screen = screen;
	rec.checkpoint = checkpoint_line;
	while (ok) {
		// Events held back for a cut queue are merged again at once.
		bool held = held_back(&rec, list);
		int ms = held ? 0 : record_wait_ms(clock_now_ns(), rec.synced_ns, rec.dirty);
		timespec limit = {time_t(ms / 1000), long(ms % 1000) * 1000000};
		nfds_t nfds = nfds_t(list->count) + (watch ? 1 : 0);
		if (screen) {
			int screen_ms = checkpoint_recorder_wait_ms(screen, clock_now_ns());
			if (screen_ms >= 0 && (ms < 0 || screen_ms < ms)) {
				ms = screen_ms;
				limit = {time_t(ms / 1000), long(ms % 1000) * 1000000};
			}
			if (checkpoint_recorder_fd(screen) >= 0)
				fds[nfds++] = {checkpoint_recorder_fd(screen), POLLIN, 0};
		}
		if (stop_signal())
			break;
		if (ppoll(fds, nfds, ms < 0 ? nullptr : &limit, &signals.wait_mask) < 0) {
			if (errno == EINTR && !stop_signal())
				continue;
			if (errno != EINTR)
				fprintf(stderr, "could not wait for events, %s\n", strerror(errno));
			break;
		}

		// The frames that came before this wakeup's input show what its
		// gesture was made on.
		if (screen)
			checkpoint_recorder_read(screen, clock_now_ns());
		// Devices that go leave the table as they are met; `at` follows
		// the poll set's entry in the table.
		int32_t devices = list->count;
		bool changed = false;
		bool read_failed = false;
		int32_t busiest = 0;  // the most events one device gave
		bool input = false;
		for (int32_t i = 0, at = 0; i < devices && !read_failed; i++, at++) {
			short revents = fds[i].revents;
			record_queue *q = &rec.queues[at];
			if (revents & POLLIN) {
				int32_t before = q->count;
				read_failed = !record_read(q, list->entries[at]);
				if (q->count - before > busiest)
					busiest = q->count - before;
				if (screen && q->count > before) {
					int64_t now = clock_now_ns();
					if (!input && checkpoint_line)
						rec.checkpoint_len = checkpoint_recorder_gesture(
							screen, now, q->events[before], checkpoint_line);
					input = true;
					checkpoint_recorder_input(screen, now, &q->keys,
								  q->events + before, q->count - before);
				}
				if (screen && !q->cut)
					checkpoint_recorder_dropped(screen, &q->keys,
								    list->entries[at].fd);
			} else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
				// Without this every later wait returns at once and
				// the loop spins; the other devices carry on. Its
				// descriptor goes too: devices that come and go
				// must not pile them up. What it left is written
				// first.
				record_drop(&rec, list, at);
				written = !rec.drop_failed;
				if (!written)
					break;
				device_drop_at(list, at);
				at--;
				changed = true;
			} else {
				q->cut = false;  // nothing more was queued
			}
		}
		if (!written)
			break;
		int32_t admitted = 0;
		if (!read_failed && watch && (fds[devices].revents & POLLIN))
			changed |= device_watch_read(watch, list, &admitted, record_drop_hook, &rec);
		if (rec.drop_failed) {
			written = false;
			break;
		}
		// Before anything of a new device is merged and written.
		if (changed && !record_fit(&rec, &fds, &capacity, list, watch))
			break;
		for (int32_t i = list->count - admitted; i < list->count; i++)
			record_device_start(&rec, list, i);
		if (admitted > 0 && describe) {
			written = record_describe(&rec, list, list->count - admitted, list->count);
			if (!written)
				break;
		}
		// The gesture's checkpoint goes ahead of its first event.
		if (!record_checkpoint_put(&rec)) {
			written = false;
			break;
		}
		written = record_flush(&rec, list, read_failed);
		if (!written || read_failed)
			break;
		if (screen)
			checkpoint_recorder_step(screen, clock_now_ns());
		if (record_sync_due(clock_now_ns(), rec.synced_ns, rec.dirty) &&
		    !record_sync(&rec, false)) {
			written = false;
			break;
		}
		// Input came: let more gather before the next read, so that one
		// wakeup takes several reports (a screen sends one every few
		// milliseconds). Not where a device has more queued than was
		// read, nor for longer than the busiest device's rate lets its
		// queue in the kernel take. The rate is that of the last tenth
		// of a second or so, not of one wakeup: input comes in bursts,
		// and a short pause before one would pass for a slow device.
		int64_t now = clock_now_ns();
		if (now - recent_ns > record_rate_window_ns) {
			recent_ns = read_ns;
			recent_events = 0;
		}
		recent_events += busiest;
		int64_t gather = busiest ? record_gather_ns(recent_events, now - recent_ns) : 0;
		read_ns = now;
		// A stream's reader plays what it gets as it comes: a wait for
		// more would be latency, and a pipe takes many small writes.
		if (gather > 0 && !rec.stream && !held_back(&rec, list))
			clock_sleep_us(gather / 1000);
	}
	// However recording ends, what was read goes out and is made durable.
	if (written && record_checkpoint_put(&rec))
		record_flush(&rec, list, true);
	if (record_syncer_stop(&rec))
		record_sync(&rec, true);
	else
		record_sync_failed(&rec, rec.syncer.error);
	rec.screen = nullptr;
	if (screen)
		checkpoint_recorder_stop(screen);
	free(screen);
	free(checkpoint_line);
	stop_signals_restore(&signals);
	if (stream)
		sigaction(SIGPIPE, &pipe_saved, nullptr);
	free(fds);
	free(rec.queues);
	free(rec.picks);
	free(rec.text);
	close(fd);
	return 1;
}
