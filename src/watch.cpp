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
	watch->waiting_count = 0;
	watch->choice = nullptr;
	snprintf(watch->dir, sizeof(watch->dir), "%s", dir);
	int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	int err = errno;
	if (fd >= 0 && inotify_add_watch(fd, dir, IN_CREATE | IN_MOVED_TO | IN_DELETE |
							  IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR) >= 0) {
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
static bool watch_node_gone(device_list *list, const char *path, int32_t *admitted,
			    device_drop_hook before_drop, void *context)
{
	int32_t i = device_find(list, path);
	if (i < 0)
		return false;
	if (i >= list->count - *admitted)
		(*admitted)--;
	if (before_drop)
		before_drop(context, list, i);
	device_drop_at(list, i);
	return true;
}

// The slot of `name` among the nodes waiting for permission, or -1.
static int32_t watch_waiting_find(const device_watch *watch, const char *name)
{
	for (int32_t i = 0; i < watch->waiting_count; i++) {
		if (strcmp(watch->waiting[i], name) == 0)
			return i;
	}
	return -1;
}

static void watch_waiting_forget(device_watch *watch, const char *name)
{
	int32_t i = watch_waiting_find(watch, name);
	if (i < 0)
		return;
	watch->waiting_count--;
	memmove(watch->waiting[i], watch->waiting[i + 1],
		size_t(watch->waiting_count - i) * sizeof(watch->waiting[0]));
}

// Admits a node that appeared, or that waits for permission and has changed
// (`again`: then a refusal says nothing, as it was said once already).
static void watch_node_try(device_watch *watch, device_list *list, const char *name,
			   const char *path, bool again)
{
	int err = 0;
	device_try_recording(list, path, &err);
	bool refused = err == EACCES || err == EPERM;
	if (err && !again)
		device_open_report(path, err);
	if (refused && !again && watch->waiting_count < watch_waiting_max &&
	    strlen(name) <= NAME_MAX)
		strcpy(watch->waiting[watch->waiting_count++], name);
	else if (!refused)
		watch_waiting_forget(watch, name);
}

bool device_watch_read(device_watch *watch, device_list *list, int32_t *admitted,
		       device_drop_hook before_drop, void *context)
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
				if (watch->choice)
					devices_keep_chosen(list, before, *watch->choice);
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
			int32_t before = list->count;
			if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
				watch_waiting_forget(watch, ev->name);
				changed |= watch_node_gone(list, path, admitted, before_drop, context);
				continue;
			}
			if (ev->mask & IN_ATTRIB) {
				if (watch_waiting_find(watch, ev->name) < 0)
					continue;
				watch_node_try(watch, list, ev->name, path, true);
			} else {
				watch_node_try(watch, list, ev->name, path, false);
			}
			if (watch->choice)
				devices_keep_chosen(list, before, *watch->choice);
			*admitted += list->count - before;
			changed |= list->count != before;
		}
	}
}

void device_watch_stop(device_watch *watch)
{
	if (watch->fd >= 0)
		close(watch->fd);
	watch->fd = -1;
}
