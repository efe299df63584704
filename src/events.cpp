#include "events.h"

#include "capture.h"
#include "clock.h"
#include "fit.h"
#include "stop.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

static const int32_t events_growth = 100;

// The table index of `path`, admitted as not yet open (-1) on its first
// call; -1 when the table cannot grow.
static int32_t events_path_index(device_list *names, const char *path)
{
	int32_t known = device_find(names, path);
	if (known >= 0)
		return known;
	return device_add(names, path, -1) ? names->count - 1 : -1;
}

// Makes the twin of every path in the order the file names them, from the
// file's description of it where there is one, at most events_twins_max,
// and gives each event its twin's descriptor.
static void events_twins_make(event_list *list, const device_list *names,
			      const description_list *described)
{
	device_list *devices = &list->devices;
	for (int32_t i = 0; i < names->count; i++) {
		const char *path = names->entries[i].path;
		int fd = -1;
		if (i < events_twins_max)
			fd = twin_make(&list->twins, path, descriptions_find(described, path));
		else if (i == events_twins_max)
			fprintf(stderr,
				"could not make twins of %d devices, %s and those after it: at most "
				"%d twins\n",
				int(names->count - events_twins_max), path, int(events_twins_max));
		if (!device_add(devices, path, fd) && fd >= 0)
			close(fd);
	}
	for (int32_t i = 0; i < list->count; i++) {
		int32_t index = list->entries[i].fd;
		list->entries[i].fd =
			index >= 0 && index < devices->count ? devices->entries[index].fd : -1;
	}
}

// What the loader knows of one path the file names, while it opens them.
struct events_path {
	int32_t fd;         // its descriptor once open, else -1
	bool resolved;      // looked up among the file's descriptions
	bool described;     // described with ids: opened through fit_open(), once
	fit_scale *scale;   // its axes' fitting, null when none is scaled
};

int events_node_open(fit_nodes *nodes, device_list *devices, const char *path,
		     const device_description &described, fit_scale **scale)
{
	*scale = nullptr;
	fit_scale fitted;
	int fd = fit_open(nodes, path, described, &fitted);
	if (fd >= 0 && !device_add(devices, path, fd)) {
		close(fd);
		return -1;
	}
	if (fd >= 0 && fitted.count > 0) {
		*scale = static_cast<fit_scale *>(malloc(sizeof(fit_scale)));
		if (*scale)
			**scale = fitted;
	}
	return fd;
}

// Opens the node of every path, in the order the file names them: a path
// the file describes once (fit_open()), its events fitted to the node; any
// other as device_open() always did, tried again for every event that names
// it while it does not open.
static void events_nodes_open(event_list *list, const device_list *names,
			      const description_list *described)
{
	const int32_t count = names->count;
	events_path *paths = static_cast<events_path *>(calloc(size_t(count) + 1, sizeof(events_path)));
	if (!paths) {
		fprintf(stderr, "could not open %d devices, %s\n", int(count), strerror(ENOMEM));
		for (int32_t i = 0; i < list->count; i++)
			list->entries[i].fd = -1;
		return;
	}
	for (int32_t i = 0; i < count; i++)
		paths[i].fd = -1;
	fit_nodes nodes = {nullptr, 0, false};
	for (int32_t i = 0; i < list->count; i++) {
		event_entry *entry = &list->entries[i];
		int32_t index = entry->fd;
		entry->fd = -1;
		if (index < 0 || index >= count)
			continue;
		events_path *p = &paths[index];
		const char *path = names->entries[index].path;
		if (!p->resolved) {
			p->resolved = true;
			// getevent's plain notices name a device but give no
			// ids: nothing to tell it by.
			const device_description *d = descriptions_find(described, path);
			p->described = d && d->identified;
			if (p->described)
				p->fd = events_node_open(&nodes, &list->devices, path, *d, &p->scale);
		}
		if (p->fd < 0 && !p->described)
			p->fd = device_open(&list->devices, path);
		entry->fd = p->fd;
		if (p->scale)
			fit_event(*p->scale, &entry->event);
	}
	fit_nodes_free(&nodes);
	for (int32_t i = 0; i < count; i++)
		free(paths[i].scale);
	free(paths);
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
	list->checkpoints = {};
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
	    !capture_describe(&reader, &described)) {
		fprintf(stderr, "could not read %s, %s\n", path, strerror(ENOMEM));
		capture_close(&reader);
		fclose(in);
		return;
	}
	capture_checkpoints(&reader, &list->checkpoints);
	// The devices are opened once the whole file is read, from
	// descriptions that may stand anywhere in it: until then an event
	// holds its path's index in `names`.
	device_list names = {nullptr, 0};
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
		entry->fd = events_path_index(&names, named);
		list->count++;
	}
	bool failed = ferror(in);
	int read_error = errno;
	long bad_checkpoint = reader.bad_checkpoint_line;
	capture_close(&reader);
	fclose(in);
	if (twins)
		events_twins_make(list, &names, &described);
	else
		events_nodes_open(list, &names, &described);
	devices_close(&names);
	descriptions_free(&described);
	// A folder opens for reading but gives no text; neither it nor a read
	// failing part way may pass for a file that just ended. Nor may text
	// that fits no form, such as a typo in a hand-edited recording.
	if (bad_checkpoint > 0)
		fprintf(stderr, "%s: the checkpoint at line %ld is of no known form: not waited for\n",
			path, bad_checkpoint);
	if (failed)
		fprintf(stderr, "could not read %s, %s\n", path, strerror(read_error));
	else if (result == capture_stop)
		fprintf(stderr, "could not read %s past line %ld, %d events loaded\n", path,
			reader.stop_line, int(list->count));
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

int64_t events_span_at(int64_t span, double speed)
{
	if (span <= 0)
		return 0;
	if (speed == 1.0)
		return span;
	double at = double(span) / speed + 0.5;
	if (!(at < 9223372036854775807.0))
		return INT64_MAX;
	return int64_t(at);
}

bool events_write(const event_entry &entry, held_list *held)
{
	if (held)
		held_prepare(held, entry.fd);
	ssize_t ret = write(entry.fd, &entry.event, sizeof(entry.event));
	if (ret < ssize_t(sizeof(entry.event))) {
		// A short write leaves errno alone; say it as an I/O error.
		int err = ret < 0 ? errno : EIO;
		fprintf(stderr, "write fd:%d event failed, %s\n", int(entry.fd), strerror(err));
		return false;
	}
	if (held)
		held_note(held, entry.fd, entry.event);
	return true;
}

int32_t events_replay(const event_list *list, double speed, held_list *held,
		      checkpoint_waiter *waiter)
{
	// The default timer slack rounds every sleep up by 50 us; a gesture
	// replayed slower than recorded is another gesture.
	prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

	int32_t next_checkpoint = 0;
	int64_t due = clock_now_ns();  // of an event that a checkpoint stands ahead of
	for (int32_t i = 0; i < list->count && !stop_signal(); i++) {
		const event_entry &entry = list->entries[i];
		if (checkpoint_ahead(waiter, &list->checkpoints, &next_checkpoint, i)) {
			checkpoint_wait(waiter, &list->checkpoints, &next_checkpoint, i, due);
			if (waiter->timed_out || stop_signal())
				break;
		}
		events_write(entry, held);
		if (i + 1 >= list->count) {
			clock_sleep_us(0);
			break;
		}
		int64_t gap = events_span_at(events_gap_us(entry.event, list->entries[i + 1].event),
					     speed);
		// The wait at a checkpoint sleeps the gap itself, sampling ahead.
		if (checkpoint_ahead(waiter, &list->checkpoints, &next_checkpoint, i + 1))
			due = clock_now_ns() + (gap < INT64_MAX / 1000 ? gap * 1000 : INT64_MAX / 2);
		else
			clock_sleep_us(gap);
	}
	return 0;
}

int events_max_fd(const event_list *list)
{
	int max_fd = -1;
	for (int32_t i = 0; i < list->devices.count; i++) {
		if (list->devices.entries[i].fd > max_fd)
			max_fd = list->devices.entries[i].fd;
	}
	return max_fd;
}

void events_free(event_list *list)
{
	twins_destroy(&list->twins, 0);
	devices_close(&list->devices);
	free(list->entries);
	list->entries = nullptr;
	list->count = 0;
	checkpoints_free(&list->checkpoints);
}
