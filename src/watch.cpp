#include "watch.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

bool device_watch_start(device_watch *watch, const char *dir)
{
	watch->fd = -1;
	snprintf(watch->dir, sizeof(watch->dir), "%s", dir);
	int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	int err = errno;
	if (fd >= 0 && inotify_add_watch(fd, dir, IN_CREATE | IN_MOVED_TO | IN_DELETE |
							  IN_MOVED_FROM | IN_ONLYDIR) >= 0) {
		watch->fd = fd;
		return true;
	}
	if (fd >= 0) {
		err = errno;
		close(fd);
	}
	if (err != ENOENT)
		fprintf(stderr, "could not watch %s, %s: devices added later are not recorded\n", dir,
			strerror(err));
	return false;
}

// A device whose node went is let go, even while it still reports: its path
// may be taken by a new device, which must be opened afresh.
static bool watch_node_gone(device_list *list, const char *path, int32_t *admitted)
{
	for (int32_t i = 0; i < list->count; i++) {
		if (strncmp(list->entries[i].path, path, device_path_size) == 0) {
			if (i >= list->count - *admitted)
				(*admitted)--;
			device_drop_at(list, i);
			return true;
		}
	}
	return false;
}

bool device_watch_read(device_watch *watch, device_list *list, int32_t *admitted)
{
	*admitted = 0;
	alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
	bool changed = false;
	for (;;) {
		ssize_t n = read(watch->fd, buf, sizeof(buf));
		if (n <= 0)
			return changed;
		for (ssize_t at = 0; at < n;) {
			const inotify_event *ev = reinterpret_cast<const inotify_event *>(buf + at);
			at += ssize_t(sizeof(inotify_event) + ev->len);
			if (ev->mask & IN_Q_OVERFLOW) {
				// Notifications were lost: whatever is there now
				// and not yet in the table is admitted.
				int32_t before = list->count;
				devices_scan_dir(list, watch->dir);
				*admitted += list->count - before;
				changed |= list->count != before;
				continue;
			}
			if (ev->len == 0)
				continue;
			char path[device_path_size];
			int len = snprintf(path, sizeof(path), "%s/%s", watch->dir, ev->name);
			if (len < 0 || size_t(len) >= sizeof(path))
				continue;
			if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
				changed |= watch_node_gone(list, path, admitted);
			} else {
				int32_t before = list->count;
				device_open_recording(list, path);
				*admitted += list->count - before;
				changed |= list->count != before;
			}
		}
	}
}

void device_watch_stop(device_watch *watch)
{
	if (watch->fd >= 0)
		close(watch->fd);
	watch->fd = -1;
}
