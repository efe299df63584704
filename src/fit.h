// Replay into the nodes themselves (no -u) of a file that describes its
// devices (getevent's -p, -lp and -i blocks, a recording made with -u):
// each described path plays into the node that is that device here, and its
// absolute axes are scaled onto that node's ranges.
//
// Node numbers follow probe order: they change when a device is plugged in,
// after an update, from one phone to the next of the same model. So a node
// is written only when its name and bus, vendor and product are those the
// file describes; else the node under the device folder that has them takes
// the path's events, and where none has, they are not played, but for a
// touchscreen, which goes to this machine's one touchscreen.
//
// Ownership: a fit_nodes record owns the descriptions of the folder's nodes
// (read once, when first needed) until fit_nodes_free(). The descriptor
// fit_open() returns is the caller's, to admit to its table.
#pragma once

#include <linux/input.h>
#include <stdint.h>

#include "description.h"

struct fit_range {
	int32_t min, max;
};

// How the values of one device's absolute axes are fitted to the node.
struct fit_scale {
	int32_t count;                // axes scaled; 0 plays every value as recorded
	bool scaled[ABS_CNT];
	fit_range from[ABS_CNT];      // the range the file describes
	fit_range to[ABS_CNT];        // the node's range
};

struct fit_node {
	int32_t number;  // N of eventN, the order of choice among equals
	device_description description;
};

struct fit_nodes {
	fit_node *entries;  // null until read
	int32_t count;
	bool read;
};

// Whether `a` and `b` are the same device: the same name, bus, vendor and
// product (the version and location may differ), both with known ids.
bool fit_same_device(const device_description &a, const device_description &b);

// Whether the values of the absolute axis `code` name something (a slot, a
// contact, a kind of tool, a group) rather than measure it: these play as
// recorded onto any range (scaled, a pen would become a finger).
bool fit_axis_names(unsigned code);

// The scaling from `recorded` onto `node`: every absolute axis both have
// whose ranges differ, both ranges usable (max above min in the file, not
// below it on the node), never one that names (fit_axis_names()).
void fit_scale_make(const device_description &recorded, const device_description &node,
		    fit_scale *scale);

// `value` of an axis moved linearly from `from` onto `to`, rounded to the
// nearest, clamped into `to`.
int32_t fit_value(fit_range from, fit_range to, int32_t value);

// Fits an event of the device in place; false when it is left as it was.
bool fit_event(const fit_scale &scale, input_event *ev);

// Whether `d` is a touchscreen: a direct device with multitouch positions.
bool fit_is_touchscreen(const device_description &d);

// Opens, read-write, the node that plays `path`, the device the file
// describes as `recorded`: the node at `path` when it is that device, else
// the one under the device folder that is (of several, the one at the
// recorded location, then the lowest-numbered), said once on stderr; where
// none is and `recorded` is a touchscreen, the folder's one touchscreen if
// it has exactly one (another model's screen), also said. Fills
// `scale` for it (said once when any axis is scaled). Returns -1 after one
// line on stderr when no node is that device or it cannot be opened.
int fit_open(fit_nodes *nodes, const char *path, const device_description &recorded,
	     fit_scale *scale);

void fit_nodes_free(fit_nodes *nodes);
