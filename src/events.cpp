#include "events.h"

#include "capture.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static const int32_t events_growth = 100;

// Writes one record line. Formatting it in one call on the unbuffered stream
// makes it one write: a recording stopped from outside ends on a whole line,
// and a busy device costs one system call per event less than three would.
// Returns the bytes written, or -1.
static int event_write_line(FILE *out, const input_event &ev, const char *path)
{
	return fprintf(out, "[%8ld.%06ld] %s: %04x %04x %08x\n", long(ev.input_event_sec),
		       long(ev.input_event_usec), path, unsigned(ev.type), unsigned(ev.code),
		       unsigned(ev.value));
}

// A full disk or a file size limit can take part of a line before the write
// fails. Cutting the file back to the last whole line keeps every line in it
// loadable: a cut value would load as a different value. Streams that cannot
// seek or be cut (pipes, devices) are left as they are. True when it cut.
static bool record_cut_to(FILE *out, off_t whole)
{
	int fd = fileno(out);
	return lseek(fd, 0, SEEK_CUR) > whole && ftruncate(fd, whole) == 0;
}

static void record_clock_set(int fd)
{
	int clock = CLOCK_MONOTONIC;
	if (ioctl(fd, EVIOCSCLOCKID, &clock) != 0)
		fprintf(stderr, "Can't enable monotonic clock reporting: %s\n", strerror(errno));
}

// One pollfd per device in table order, then the watch if there is one.
// Grows the set as the table does; false when it cannot.
static bool record_poll_set(pollfd **fds, nfds_t *capacity, const device_list *list,
			    const device_watch *watch)
{
	nfds_t n = nfds_t(list->count) + (watch ? 1 : 0);
	if (n > *capacity) {
		void *grown = realloc(*fds, n * sizeof(pollfd));
		if (!grown) {
			fprintf(stderr, "could not watch %d devices, %s\n", int(list->count),
				strerror(ENOMEM));
			return false;
		}
		*fds = static_cast<pollfd *>(grown);
		*capacity = n;
	}
	for (int32_t i = 0; i < list->count; i++)
		(*fds)[i] = {list->entries[i].fd, POLLIN, 0};
	if (watch)
		(*fds)[list->count] = {watch->fd, POLLIN, 0};
	return true;
}

int32_t events_recorder(device_list *list, const char *path, device_watch *watch)
{
	FILE *out = fopen(path, "w+");
	if (!out) {
		fprintf(stderr, "could not open %s\n", path);
		return 0;
	}
	// Unbuffered, so that a recording stopped from outside keeps every
	// piece formatted before the stop.
	setvbuf(out, nullptr, _IONBF, 0);
	if (watch && watch->fd < 0)
		watch = nullptr;

	pollfd *fds = nullptr;
	nfds_t capacity = 0;
	if (!record_poll_set(&fds, &capacity, list, watch)) {
		fclose(out);
		return 1;
	}
	for (int32_t i = 0; i < list->count; i++)
		record_clock_set(list->entries[i].fd);

	off_t whole = 0;  // bytes of whole lines written
	bool failed = false;
	while (!failed) {
		nfds_t nfds = nfds_t(list->count) + (watch ? 1 : 0);
		if (poll(fds, nfds, -1) < 0) {
			if (errno == EINTR)
				continue;
			fprintf(stderr, "could not wait for events, %s\n", strerror(errno));
			break;
		}

		// Devices that go leave the table as they are met; `at` follows
		// the poll set's entry in the table.
		int32_t devices = list->count;
		bool changed = false;
		for (int32_t i = 0, at = 0; i < devices && !failed; i++, at++) {
			short revents = fds[i].revents;
			const device_entry &entry = list->entries[at];
			if (revents & POLLIN) {
				input_event ev;
				ssize_t ret = read(entry.fd, &ev, sizeof(ev));
				if (ret < ssize_t(sizeof(ev))) {
					fprintf(stderr, "could not get event ret:%d sizeof(%d)\n",
						int(ret), int(sizeof(ev)));
					failed = true;
				} else if (int n = event_write_line(out, ev, entry.path); n >= 0) {
					whole += n;
				} else {
					int err = errno;
					record_cut_to(out, whole);
					fprintf(stderr, "could not write %s, %s\n", path, strerror(err));
					failed = true;
				}
			} else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
				// Without this every later wait returns at once and
				// the loop spins; the other devices carry on. Its
				// descriptor goes too: devices that come and go
				// must not pile them up.
				device_drop_at(list, at--);
				changed = true;
			}
		}
		if (!failed && watch && (fds[devices].revents & POLLIN)) {
			int32_t admitted = 0;
			changed |= device_watch_read(watch, list, &admitted);
			for (int32_t i = list->count - admitted; i < list->count; i++)
				record_clock_set(list->entries[i].fd);
		}
		if (changed && !failed && !record_poll_set(&fds, &capacity, list, watch))
			break;
	}
	free(fds);
	fclose(out);
	return 1;
}

// Loads `path` into `list`; every event goes to `device` when it is given,
// else to the device its line names.
static void events_load(const char *path, const char *device, bool twins, event_list *list)
{
	list->entries = nullptr;
	list->count = 0;
	list->devices.entries = nullptr;
	list->devices.count = 0;
	list->twins = {nullptr, 0, -1};
	if (twins)
		twins_start(&list->twins);

	FILE *in = fopen(path, "r");
	if (!in) {
		fprintf(stderr, "could not open %s\n", path);
		return;
	}
	capture_reader reader;
	if (!capture_open(&reader, in, device != nullptr)) {
		fprintf(stderr, "could not read %s, %s\n", path, strerror(ENOMEM));
		fclose(in);
		return;
	}
	int32_t capacity = 0;
	char token[device_path_size];
	input_event ev = {};
	capture_result result;
	while ((result = capture_next(&reader, &ev, token)) == capture_event) {
		if (list->count == capacity) {
			if (capacity > INT32_MAX - events_growth)
				break;
			int32_t grown_capacity = capacity + events_growth;
			void *grown = realloc(list->entries,
					      size_t(grown_capacity) * sizeof(event_entry));
			if (!grown)
				break;
			list->entries = static_cast<event_entry *>(grown);
			capacity = grown_capacity;
		}
		event_entry *entry = &list->entries[list->count];
		entry->event = ev;
		const char *named = device;
		if (!named) {
			// The recorder writes "path:"; whatever the last
			// character is, it is not part of the path.
			size_t len = strlen(token);
			if (len > 0)
				token[len - 1] = '\0';
			named = token;
		}
		entry->fd = twins ? twin_open(&list->twins, &list->devices, named)
				  : device_open(&list->devices, named);
		list->count++;
	}
	// A folder opens for reading but gives no text; neither it nor a read
	// failing part way may pass for a file that just ended. Nor may text
	// that fits no form, such as a typo in a hand-edited recording.
	if (ferror(in))
		fprintf(stderr, "could not read %s, %s\n", path, strerror(errno));
	else if (result == capture_stop)
		fprintf(stderr, "could not read %s past line %ld, %d events loaded\n", path,
			reader.stop_line, int(list->count));
	capture_close(&reader);
	fclose(in);
}

int32_t events_create(const char *path, event_list *list)
{
	events_load(path, nullptr, false, list);
	return 0;
}

int32_t events_create_for_device(const char *path, const char *device, event_list *list)
{
	events_load(path, device, false, list);
	return 0;
}

int32_t events_create_twins(const char *path, const char *device, event_list *list)
{
	events_load(path, device, true, list);
	return 0;
}

// Splits microseconds into whole seconds and a remainder in [0, 1e6).
static void usec_split(int64_t usec, int64_t *sec, int64_t *rest)
{
	*sec = usec / 1000000;
	*rest = usec % 1000000;
	if (*rest < 0) {
		*rest += 1000000;
		(*sec)--;
	}
}

int64_t events_gap_us(const input_event &a, const input_event &b)
{
	// (b.sec - a.sec) * 1e6 + b.usec - a.usec, exactly and in 64 bits: the
	// stamps of 32-bit builds have no wider type to compute in.
	int64_t a_carry, a_rest, b_carry, b_rest;
	usec_split(int64_t(a.input_event_usec), &a_carry, &a_rest);
	usec_split(int64_t(b.input_event_usec), &b_carry, &b_rest);
	int64_t rest = b_rest - a_rest;
	int64_t carry = b_carry - a_carry;
	if (rest < 0) {
		rest += 1000000;
		carry--;
	}
	int64_t sec;
	if (__builtin_sub_overflow(int64_t(b.input_event_sec), int64_t(a.input_event_sec), &sec))
		return int64_t(b.input_event_sec) > int64_t(a.input_event_sec) ? INT64_MAX : 0;
	if (__builtin_add_overflow(sec, carry, &sec))
		return carry > 0 ? INT64_MAX : 0;
	// sec * 1e6 + rest, with 0 <= rest < 1e6.
	if (sec < 0)
		return 0;
	if (sec > (INT64_MAX - rest) / 1000000)
		return INT64_MAX;
	return sec * 1000000 + rest;
}

void events_sleep(int64_t us)
{
	// usleep takes at most 2^32 - 1 us; longer waits go in slices.
	const int64_t slice = 1000000000;
	if (us <= 0) {
		usleep(0);
		return;
	}
	while (us > 0) {
		int64_t now = us < slice ? us : slice;
		usleep(useconds_t(now));
		us -= now;
	}
}

void events_write(const event_entry &entry)
{
	ssize_t ret = write(entry.fd, &entry.event, sizeof(entry.event));
	if (ret < ssize_t(sizeof(entry.event))) {
		// A short write leaves errno alone; say it as an I/O error.
		int err = ret < 0 ? errno : EIO;
		fprintf(stderr, "write fd:%d event failed, %s\n", int(entry.fd), strerror(err));
	}
}

int32_t events_replay(const event_list *list)
{
	// The default timer slack rounds every sleep up by 50 us; a gesture
	// replayed slower than recorded is another gesture.
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

	for (int32_t i = 0; i < list->count; i++) {
		const event_entry &entry = list->entries[i];
		events_write(entry);
		if (i + 1 < list->count)
			events_sleep(events_gap_us(entry.event, list->entries[i + 1].event));
		else
			events_sleep(0);
	}
	return 0;
}

void events_free(event_list *list)
{
	twins_destroy(&list->twins);
	devices_close(&list->devices);
	free(list->entries);
	list->entries = nullptr;
	list->count = 0;
}
