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
// tray, a terminal becomes the controlling one. A record file may name any
// path, so a device node is opened only when it can be an event device: a
// character device of the input subsystem. Anything that is no device node
// (missing, a folder, a file, a FIFO) goes on to the open and its message.
static bool device_node_foreign(const struct stat &st)
{
	return S_ISBLK(st.st_mode) || (S_ISCHR(st.st_mode) && major(st.st_rdev) != INPUT_MAJOR);
}

// Recording only reads, and a shell may be allowed no more: Android's policy
// lets the adb shell read input devices but never write them. So where a
// recording's read-write open is refused, the node is opened read-only.
static int device_open_node(const char *path, bool recording)
{
	int fd = open(path, O_RDWR);
	if (fd < 0 && recording && (errno == EACCES || errno == EPERM)) {
		int err = errno;
		fd = open(path, O_RDONLY);
		if (fd < 0)
			errno = err;
	}
	return fd;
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
	void *grown = realloc(list->entries,
			      (size_t(list->count) + 1) * sizeof(device_entry));
	if (!grown)
		return -1;
	list->entries = static_cast<device_entry *>(grown);

	struct stat st;
	if (stat(path, &st) == 0 && device_node_foreign(st))
		return -1;
	int fd = device_open_node(path, recording);
	if (fd < 0) {
		if (error)
			*error = errno;
		else
			device_open_report(path, errno);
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

	device_entry *entry = &list->entries[list->count];
	entry->fd = fd;
	memset(entry->path, 0, sizeof(entry->path));
	strncpy(entry->path, path, sizeof(entry->path) - 1);
	list->count++;
	return fd;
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
	device_entry *entry = &list->entries[index];
	fprintf(stderr, "%s stopped reporting, no longer recorded\n", entry->path);
	close(entry->fd);
	memmove(entry, entry + 1, size_t(list->count - index - 1) * sizeof(device_entry));
	list->count--;
}

void devices_close(device_list *list)
{
	for (int32_t i = 0; i < list->count; i++)
		close(list->entries[i].fd);
	free(list->entries);
	list->entries = nullptr;
	list->count = 0;
}
