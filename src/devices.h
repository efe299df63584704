// Device table: every event device the tool touches is opened here.
//
// Ownership: a device_list owns its `entries` array and the descriptors of
// entries 0 to count - 1. The array is released only by devices_close(), the
// descriptors by it or, for a device that went, by device_drop_at(). The
// descriptor device_open() returns belongs to the table; callers never close
// it. A node that fails to be admitted is closed before device_open returns.
#pragma once

#include <stdint.h>

enum { device_path_size = 4096 };

struct device_entry {
	int32_t fd;
	char path[device_path_size];  // NUL-terminated, zero-filled behind
};

struct device_list {
	device_entry *entries;  // null until the table first grows
	int32_t count;          // admitted devices, in order of admission
};

// The index of the entry for `path` (compared over device_path_size bytes),
// or -1 when it is not in the table.
int32_t device_find(const device_list *list, const char *path);

// Returns the table's descriptor for `path`, opening and admitting it on the
// first call. Returns -1 when the table cannot grow, the path cannot be opened
// read-write (with a message on stderr), or the node is no event device
// (silently): a block device, a FIFO or a character device of another
// subsystem than input is refused without being opened, and an opened node
// must answer the event-device version and identity queries. A failed path
// is not remembered: the next call tries it again.
int32_t device_open(device_list *list, const char *path);

// device_open() for recording, which only reads: where the read-write open is
// refused for lack of permission (EACCES, EPERM), the node is opened
// read-only, silently. The scans admit their devices this way.
int32_t device_open_recording(device_list *list, const char *path);

// device_open_recording() that says nothing: on -1 `*error` holds the open's
// error number, or 0 when the node opened but is no event device (or the
// table could not grow).
int32_t device_try_recording(device_list *list, const char *path, int *error);

// Admits `fd`, opened elsewhere (a twin's uinput descriptor, see twins.h),
// or -1 for a path not open (yet), under `path`; the table owns `fd` from
// now on. False when the table cannot grow (`fd` is then still the
// caller's).
bool device_add(device_list *list, const char *path, int fd);

// Opens `path` read-only, by the same checks as device_open(), for a caller
// that only reads the node's description: the descriptor is the caller's to
// close and is not admitted. On -1, silently, `*error` holds the open's
// error number, or 0 when the node is no event device.
int device_open_readonly(const char *path, int *error);

// device_open_readonly() that opens read-write, for a caller that chose the
// node itself (see fit.h) and admits the descriptor with device_add().
int device_open_readwrite(const char *path, int *error);

// Says on stderr that `path` could not be opened, for the error number `error`.
void device_open_report(const char *path, int error);

// The folder of the event devices.
extern const char devices_dir[];

// Admits every event device found directly under `dir` into `list`, as
// device_open_recording() does.
// The tool scans "/dev/input"; tests scan folders of their own.
void devices_scan_dir(device_list *list, const char *dir);
void devices_scan(device_list *list);

// Says on stderr that the device at `index` is no longer recorded, closes its
// descriptor and removes it from the table; later entries move up one.
void device_drop_at(device_list *list, int32_t index);

// device_drop_at() without a word: for a device the recording does not
// take (see choose.h).
void device_forget_at(device_list *list, int32_t index);

// Closes every admitted descriptor in table order and frees the array.
void devices_close(device_list *list);
