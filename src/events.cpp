#include "events.h"

#include "capture.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static const int32_t events_growth = 100;

// The table index of `path`, admitted as not yet open (-1) on its first
// call; -1 when the table cannot grow.
static int32_t events_path_index(device_list *devices, const char *path)
{
	int32_t known = device_find(devices, path);
	if (known >= 0)
		return known;
	return device_add(devices, path, -1) ? devices->count - 1 : -1;
}

// Makes the twin of every path in table order, from the file's description
// of it where there is one, and gives each event its twin's descriptor.
static void events_twins_make(event_list *list, const description_list *described)
{
	device_list *devices = &list->devices;
	for (int32_t i = 0; i < devices->count; i++) {
		const char *path = devices->entries[i].path;
		devices->entries[i].fd =
			twin_make(&list->twins, path, descriptions_find(described, path));
	}
	for (int32_t i = 0; i < list->count; i++) {
		int32_t index = list->entries[i].fd;
		list->entries[i].fd = index >= 0 ? devices->entries[index].fd : -1;
	}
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
	description_list described = {nullptr, 0};
	if (!capture_open(&reader, in, device != nullptr) ||
	    (twins && !capture_describe(&reader, &described))) {
		fprintf(stderr, "could not read %s, %s\n", path, strerror(ENOMEM));
		capture_close(&reader);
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
		// Twins are made once the whole file is read, from descriptions
		// that may stand anywhere in it: until then an event holds its
		// device's index in the table.
		entry->fd = twins ? events_path_index(&list->devices, named)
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
	if (twins)
		events_twins_make(list, &described);
	descriptions_free(&described);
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

int64_t events_clock_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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
