// A device table for the benchmarks and the fuzzer: every path is admitted
// without being opened, so that loading measures the loader itself (reading,
// looking up, storing) on a machine without event devices, and prints no
// message.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "devices.h"
#include "fit.h"
#include "twins.h"

int32_t device_find(const device_list *list, const char *path)
{
	for (int32_t i = 0; i < list->count; i++) {
		if (strncmp(list->entries[i].path, path, device_path_size) == 0)
			return i;
	}
	return -1;
}

int32_t device_open(device_list *list, const char *path)
{
	if (int32_t known = device_find(list, path); known >= 0)
		return list->entries[known].fd;
	int fd = 1000 + list->count;
	return device_add(list, path, fd) ? fd : -1;
}

void devices_close(device_list *list)
{
	free(list->entries);
	list->entries = nullptr;
	list->count = 0;
}

int32_t device_open_recording(device_list *list, const char *path)
{
	return device_open(list, path);
}

void devices_scan_dir(device_list *, const char *)
{
}

void device_drop_at(device_list *list, int32_t index)
{
	memmove(&list->entries[index], &list->entries[index + 1],
		size_t(list->count - index - 1) * sizeof(device_entry));
	list->count--;
}

void device_forget_at(device_list *list, int32_t index)
{
	device_drop_at(list, index);
}

int32_t device_try_recording(device_list *list, const char *path, int *error)
{
	*error = 0;
	return device_open(list, path);
}

void device_open_report(const char *, int)
{
}

int device_open_readonly(const char *, int *error)
{
	*error = ENOENT;
	return -1;
}

// Twins: every path is admitted as a device would be, none is made.
void twins_start(twin_list *twins)
{
	*twins = {nullptr, 0, -1};
}

int twin_make(twin_list *, const char *, const device_description *)
{
	static int next = 2000;
	return next++;
}

void twins_destroy(twin_list *, int64_t)
{
}

bool device_add(device_list *list, const char *path, int fd)
{
	void *grown = realloc(list->entries, (size_t(list->count) + 1) * sizeof(device_entry));
	if (!grown)
		return false;
	list->entries = static_cast<device_entry *>(grown);
	device_entry *entry = &list->entries[list->count++];
	entry->fd = fd;
	memset(entry->path, 0, sizeof(entry->path));
	strncpy(entry->path, path, sizeof(entry->path) - 1);
	return true;
}

// Described devices: admitted as any other, played as recorded.
int fit_open(fit_nodes *, const char *, const device_description &, fit_scale *scale)
{
	static int next = 3000;
	scale->count = 0;
	return next++;
}

bool fit_event(const fit_scale &, input_event *)
{
	return false;
}

void fit_nodes_free(fit_nodes *)
{
}
