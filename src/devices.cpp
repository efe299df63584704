#include "devices.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/major.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

const char devices_dir[] = "/dev/input";

// Anything that answers both queries speaks the event-device interface; the
// answers themselves are of no use to us.
static bool device_answers_queries(int fd)
{
	int version = 0;
	input_id id = {};
	return ioctl(fd, EVIOCGVERSION, &version) == 0 &&
	       ioctl(fd, EVIOCGID, &id) == 0;
}

// Opening some nodes acts by itself: a watchdog arms, a drive closes its
// tray, a terminal becomes the controlling one; a FIFO lets a writer that
// waits for its reader go on, into a FIFO whose reader is then gone. A
// record file may name any path, so a device node is opened only when it
// can be an event device: a character device of the input subsystem.
// Anything else that is no device node (missing, a folder, a file, a
// socket) goes on to the open and its message.
static bool device_node_foreign(const struct stat &st)
{
	return S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
	       (S_ISCHR(st.st_mode) && major(st.st_rdev) != INPUT_MAJOR);
}

// Recording only reads, and a shell may be allowed no more: Android's policy
// lets the adb shell read input devices but never write them. So where a
// recording's read-write open is refused, the node is opened read-only.
enum node_access { node_read_write, node_read, node_read_write_or_read };

// Opened without blocking, so that a FIFO put in a node's place between
// the look and the open is refused at once instead of waiting for a
// writer; the descriptor then blocks again, as every caller expects.
static int device_open_node(const char *path, node_access how)
{
	int fd = open(path, (how == node_read ? O_RDONLY : O_RDWR) | O_NONBLOCK);
	if (fd < 0 && how == node_read_write_or_read && (errno == EACCES || errno == EPERM)) {
		int err = errno;
		fd = open(path, O_RDONLY | O_NONBLOCK);
		if (fd < 0)
			errno = err;
	}
	if (fd >= 0) {
		int flags = fcntl(fd, F_GETFL);
		if (flags >= 0)
			fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
	}
	return fd;
}

// On -1 `*error` holds the open's error number, or 0 for a node
// that is no event device.
static int device_open_checked(const char *path, node_access how, int *error)
{
	*error = 0;
	struct stat st;
	if (stat(path, &st) == 0 && device_node_foreign(st))
		return -1;
	int fd = device_open_node(path, how);
	if (fd < 0) {
		*error = errno;
		return -1;
	}
	// The node may have been swapped between the look and the open; such a
	// one is not kept either.
	if ((fstat(fd, &st) == 0 && device_node_foreign(st)) || !device_answers_queries(fd)) {
		// Nothing else refers to this descriptor: keep it from leaking
		// once per record line that names the node.
		close(fd);
		return -1;
	}
	return fd;
}

int device_open_readonly(const char *path, int *error)
{
	return device_open_checked(path, node_read, error);
}

int device_open_readwrite(const char *path, int *error)
{
	return device_open_checked(path, node_read_write, error);
}

void device_open_report(const char *path, int error)
{
	fprintf(stderr, "could not open %s, %s\n", path, strerror(error));
}

int32_t device_find(const device_list *list, const char *path)
{
	for (int32_t i = 0; i < list->count; i++) {
		if (strncmp(list->entries[i].path, path, device_path_size) == 0)
			return i;
	}
	return -1;
}

static bool device_room(device_list *list)
{
	void *grown = realloc(list->entries, (size_t(list->count) + 1) * sizeof(device_entry));
	if (!grown)
		return false;
	list->entries = static_cast<device_entry *>(grown);
	return true;
}

// Appends an entry; device_room() made space for it.
static void device_put(device_list *list, const char *path, int fd)
{
	device_entry *entry = &list->entries[list->count];
	entry->fd = fd;
	memset(entry->path, 0, sizeof(entry->path));
	strncpy(entry->path, path, sizeof(entry->path) - 1);
	list->count++;
}

// Says why an open failed, or with `error` hands the error number back
// instead (0 where nothing failed to open).
static int32_t device_admit(device_list *list, const char *path, bool recording, int *error)
{
	if (error)
		*error = 0;
	if (int32_t known = device_find(list, path); known >= 0)
		return list->entries[known].fd;

	// Room for exactly the device being tried; a failed attempt leaves one
	// spare entry that the next attempt reuses.
	if (!device_room(list))
		return -1;
	int open_error = 0;
	int fd = device_open_checked(path, recording ? node_read_write_or_read : node_read_write,
				     &open_error);
	if (fd < 0) {
		if (error)
			*error = open_error;
		else if (open_error)
			device_open_report(path, open_error);
		return -1;
	}
	device_put(list, path, fd);
	return fd;
}

bool device_add(device_list *list, const char *path, int fd)
{
	if (!device_room(list))
		return false;
	device_put(list, path, fd);
	return true;
}

int32_t device_open(device_list *list, const char *path)
{
	return device_admit(list, path, false, nullptr);
}

int32_t device_open_recording(device_list *list, const char *path)
{
	return device_admit(list, path, true, nullptr);
}

int32_t device_try_recording(device_list *list, const char *path, int *error)
{
	return device_admit(list, path, true, error);
}

void devices_scan_dir(device_list *list, const char *dir)
{
	DIR *d = opendir(dir);
	if (!d) {
		device_open_report(dir, errno);
		return;
	}

	char name[device_path_size];
	int prefix = snprintf(name, sizeof(name), "%s/", dir);
	if (prefix < 0 || size_t(prefix) >= sizeof(name)) {
		closedir(d);
		return;
	}
	while (const dirent *de = readdir(d)) {
		if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
			continue;
		snprintf(name + prefix, sizeof(name) - size_t(prefix), "%s", de->d_name);
		device_open_recording(list, name);
	}
	closedir(d);
}

void devices_scan(device_list *list)
{
	devices_scan_dir(list, devices_dir);
}

void device_drop_at(device_list *list, int32_t index)
{
	fprintf(stderr, "%s stopped reporting, no longer recorded\n", list->entries[index].path);
	device_forget_at(list, index);
}

void device_forget_at(device_list *list, int32_t index)
{
	device_entry *entry = &list->entries[index];
	if (entry->fd >= 0)
		close(entry->fd);
	memmove(entry, entry + 1, size_t(list->count - index - 1) * sizeof(device_entry));
	list->count--;
}

void devices_close(device_list *list)
{
	for (int32_t i = 0; i < list->count; i++) {
		if (list->entries[i].fd >= 0)
			close(list->entries[i].fd);
	}
	free(list->entries);
	list->entries = nullptr;
	list->count = 0;
}
