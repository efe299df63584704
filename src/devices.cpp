#include "devices.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char input_dir[] = "/dev/input";

// Anything that answers both queries speaks the event-device interface; the
// answers themselves are of no use to us.
static bool device_answers_queries(int fd)
{
	int version = 0;
	input_id id = {};
	return ioctl(fd, EVIOCGVERSION, &version) == 0 &&
	       ioctl(fd, EVIOCGID, &id) == 0;
}

int32_t device_open(device_list *list, const char *path)
{
	for (int32_t i = 0; i < list->count; i++) {
		if (strncmp(list->entries[i].path, path, device_path_size) == 0)
			return list->entries[i].fd;
	}

	// Room for exactly the device being tried; a failed attempt leaves one
	// spare entry that the next attempt reuses.
	void *grown = realloc(list->entries,
			      (size_t(list->count) + 1) * sizeof(device_entry));
	if (!grown)
		return -1;
	list->entries = static_cast<device_entry *>(grown);

	int fd = open(path, O_RDWR);
	if (fd < 0) {
		fprintf(stderr, "could not open %s, %s\n", path, strerror(errno));
		return -1;
	}
	if (!device_answers_queries(fd)) {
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

void devices_scan_dir(device_list *list, const char *dir)
{
	DIR *d = opendir(dir);
	if (!d) {
		fprintf(stderr, "could not open %s, %s\n", dir, strerror(errno));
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
		device_open(list, name);
	}
	closedir(d);
}

void devices_scan(device_list *list)
{
	devices_scan_dir(list, input_dir);
}

void devices_close(device_list *list)
{
	for (int32_t i = 0; i < list->count; i++)
		close(list->entries[i].fd);
	free(list->entries);
	list->entries = nullptr;
	list->count = 0;
}
