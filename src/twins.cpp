#include "twins.h"

#include "clock.h"
#include "stop.h"

#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/uinput.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

const char *const twin_uinput_nodes[3] = {"/dev/uinput", "/dev/input/uinput", "/dev/misc/uinput"};

// libevdev speaks of failures on its own channel; each one ends in a message
// of ours that names the path.
static void twin_log_quiet(const libevdev *, libevdev_log_priority, void *, const char *, int,
			   const char *, const char *, va_list)
{
}

void twins_start(twin_list *twins)
{
	twins->entries = nullptr;
	twins->count = 0;
	twins->watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	if (twins->watch_fd >= 0 && inotify_add_watch(twins->watch_fd, devices_dir, IN_OPEN) < 0) {
		close(twins->watch_fd);
		twins->watch_fd = -1;
	}
}

void twin_description_prepare(libevdev *description)
{
	libevdev_disable_event_type(description, EV_REP);
	libevdev_disable_event_type(description, EV_FF);
}

// The node's own description, read through a read-only open that is closed
// again. False with `*why` set when there is none.
static bool twin_describe(const char *path, device_description *d, const char **why)
{
	int error = 0;
	if (description_read_node(path, d, &error))
		return true;
	*why = error ? strerror(error) : "not an event device";
	return false;
}

libevdev *twin_description_from(const device_description *d)
{
	libevdev *dev = libevdev_new();
	if (!dev)
		return nullptr;
	libevdev_set_device_log_function(dev, twin_log_quiet, LIBEVDEV_LOG_ERROR, nullptr);
	libevdev_set_name(dev, d->name);
	if (d->phys[0])
		libevdev_set_phys(dev, d->phys);
	libevdev_set_id_bustype(dev, d->id.bustype);
	libevdev_set_id_vendor(dev, d->id.vendor);
	libevdev_set_id_product(dev, d->id.product);
	libevdev_set_id_version(dev, d->id.version);
	for (unsigned t = 1; t <= EV_MAX; t++) {
		if (!d->types[t])
			continue;
		libevdev_enable_event_type(dev, t);
		for (unsigned code = 0; code <= description_code_max(t); code++) {
			if (description_code_has(d, t, code))
				libevdev_enable_event_code(dev, t, code, t == EV_ABS ? &d->abs[code] : nullptr);
		}
	}
	for (unsigned p = 0; p <= INPUT_PROP_MAX; p++) {
		if (description_prop_has(d, p))
			libevdev_enable_property(dev, p);
	}
	return dev;
}

// The first uinput node that exists, opened read-write; -1 with the node
// tried and the reason in `why` (a buffer of `size` bytes).
static int twin_uinput_open(char *why, size_t size)
{
	for (const char *node : twin_uinput_nodes) {
		int fd = open(node, O_RDWR | O_CLOEXEC);
		if (fd >= 0)
			return fd;
		if (errno != ENOENT) {
			snprintf(why, size, "could not open %s, %s", node, strerror(errno));
			return -1;
		}
	}
	snprintf(why, size, "no uinput node (%s, %s, %s)", twin_uinput_nodes[0],
		 twin_uinput_nodes[1], twin_uinput_nodes[2]);
	return -1;
}

// Makes a twin from `d`: its uinput descriptor, with the libevdev record in
// `*made`, or -1 with the reason in `why`.
static int twin_create(const device_description *d, libevdev_uinput **made, char *why,
		       size_t size)
{
	libevdev *description = twin_description_from(d);
	if (!description) {
		snprintf(why, size, "%s", strerror(ENOMEM));
		return -1;
	}
	twin_description_prepare(description);
	int fd = twin_uinput_open(why, size);
	if (fd >= 0) {
		// libevdev leaves the physical path out; uinput keeps it for
		// the device created on this descriptor. A twin without it
		// still plays.
		if (d->phys[0])
			ioctl(fd, UI_SET_PHYS, d->phys);
		int rc = libevdev_uinput_create_from_device(description, fd, made);
		if (rc < 0) {
			snprintf(why, size, "uinput refused it, %s", strerror(-rc));
			close(fd);
			fd = -1;
		}
	}
	libevdev_free(description);
	return fd;
}

int twin_make(twin_list *twins, const char *path, const device_description *described)
{
	void *grown = realloc(twins->entries, (size_t(twins->count) + 1) * sizeof(twin_entry));
	if (!grown)
		return -1;
	twins->entries = static_cast<twin_entry *>(grown);

	char why[device_path_size + 64];
	libevdev_uinput *made = nullptr;
	int fd = -1;
	device_description *own = nullptr;
	// A twin of a description that lists no events (a notice of getevent
	// -t, a name alone) would take none: the kernel drops every event
	// written to it. The node says what it sends, where it is here.
	bool thin = described && !description_lists_events(described);
	if (thin)
		described = nullptr;
	if (!described) {
		const char *reason = nullptr;
		own = static_cast<device_description *>(malloc(sizeof(device_description)));
		if (!own)
			snprintf(why, sizeof(why), "%s", strerror(ENOMEM));
		else if (twin_describe(path, own, &reason))
			described = own;
		else if (thin)
			snprintf(why, sizeof(why),
				 "its description lists no events and its node cannot be read, %s",
				 reason);
		else
			snprintf(why, sizeof(why), "%s", reason);
	}
	if (described)
		fd = twin_create(described, &made, why, sizeof(why));
	free(own);
	if (fd < 0) {
		fprintf(stderr, "could not make a twin of %s, %s\n", path, why);
		return -1;
	}
	twin_entry *twin = &twins->entries[twins->count++];
	twin->uinput = made;
	twin->opened = false;
	const char *node = libevdev_uinput_get_devnode(made);
	snprintf(twin->node, sizeof(twin->node), "%s", node ? node : "");
	return fd;
}

// The name of a twin's node in the device folder, or null when it is
// elsewhere or unknown (its opens cannot be seen).
static const char *twin_node_name(const twin_entry &twin)
{
	size_t dir = strlen(devices_dir);
	if (strncmp(twin.node, devices_dir, dir) != 0 || twin.node[dir] != '/')
		return nullptr;
	return twin.node + dir + 1;
}

void twins_wait_ready(twin_list *twins)
{
	if (twins->count == 0)
		return;
	int32_t waiting = twins->count;
	bool watchable = twins->watch_fd >= 0;
	for (int32_t i = 0; watchable && i < twins->count; i++)
		watchable = twin_node_name(twins->entries[i]) != nullptr;

	int64_t deadline = clock_now_ns() + twin_ready_wait_ns;
	alignas(inotify_event) char buf[4096];
	while (waiting > 0 && !stop_signal()) {
		int64_t left = deadline - clock_now_ns();
		if (left <= 0)
			break;
		if (!watchable) {
			clock_sleep_us(left / 1000);
			continue;
		}
		pollfd pfd = {twins->watch_fd, POLLIN, 0};
		// Short waits: a stop signal just before the poll does not end it.
		int ms = int((left + 999999) / 1000000);
		if (ms > 200)
			ms = 200;
		int ready = poll(&pfd, 1, ms);
		if (ready < 0 && errno != EINTR)
			watchable = false;
		if (ready <= 0)
			continue;
		ssize_t n = read(twins->watch_fd, buf, sizeof(buf));
		for (ssize_t at = 0; n > 0 && at < n;) {
			const inotify_event *ev = reinterpret_cast<const inotify_event *>(buf + at);
			for (int32_t i = 0; ev->len > 0 && i < twins->count; i++) {
				twin_entry &twin = twins->entries[i];
				if (!twin.opened && strcmp(ev->name, twin_node_name(twin)) == 0) {
					twin.opened = true;
					waiting--;
				}
			}
			at += ssize_t(sizeof(inotify_event) + ev->len);
		}
	}
	// A reader that opened a node goes on setting it up, and its clock
	// setting drops whatever is queued by then: let it finish.
	if (waiting == 0) {
		int64_t left = deadline - clock_now_ns();
		int64_t settle = left < twin_settle_ns ? left : twin_settle_ns;
		if (settle > 0)
			clock_sleep_us(settle / 1000);
	}
}

// Sleeps to the CLOCK_MONOTONIC deadline `due_ns`, whatever signal comes.
static void twins_sleep_until(int64_t due_ns)
{
	timespec due = {time_t(due_ns / 1000000000), long(due_ns % 1000000000)};
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
	}
}

void twins_destroy(twin_list *twins, int64_t written_ns)
{
	if (twins->count > 0 && written_ns > 0)
		twins_sleep_until(written_ns + twin_settle_ns);
	for (int32_t i = 0; i < twins->count; i++)
		libevdev_uinput_destroy(twins->entries[i].uinput);
	free(twins->entries);
	twins->entries = nullptr;
	twins->count = 0;
	if (twins->watch_fd >= 0)
		close(twins->watch_fd);
	twins->watch_fd = -1;
}
