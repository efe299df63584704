#include "fit.h"

#include "capture.h"
#include "devices.h"

#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// More nodes than any machine has; a folder with more is read this far.
static const int32_t fit_nodes_max = 1024;

bool fit_same_device(const device_description &a, const device_description &b)
{
	return a.named && b.named && a.identified && b.identified && strcmp(a.name, b.name) == 0 && a.id.bustype == b.id.bustype &&
	       a.id.vendor == b.id.vendor && a.id.product == b.id.product;
}

bool fit_axis_names(unsigned code)
{
	switch (code) {
	case ABS_MT_SLOT:
	case ABS_MT_TRACKING_ID:
	case ABS_MT_TOOL_TYPE:   // MT_TOOL_FINGER, _PEN, _PALM: its maximum differs by kernel
	case ABS_MT_BLOB_ID:
		return true;
	default:
		return false;
	}
}

void fit_scale_make(const device_description &recorded, const device_description &node,
		    fit_scale *scale)
{
	memset(scale, 0, sizeof(*scale));
	for (unsigned code = 0; code <= ABS_MAX; code++) {
		if (fit_axis_names(code) || !description_code_has(&recorded, EV_ABS, code) ||
		    !description_code_has(&node, EV_ABS, code))
			continue;
		fit_range from = {recorded.abs[code].minimum, recorded.abs[code].maximum};
		fit_range to = {node.abs[code].minimum, node.abs[code].maximum};
		// A description without ranges (all 0) says nothing to scale from.
		if ((from.min == to.min && from.max == to.max) || from.max <= from.min ||
		    to.max < to.min)
			continue;
		scale->scaled[code] = true;
		scale->from[code] = from;
		scale->to[code] = to;
		scale->count++;
	}
}

int32_t fit_value(fit_range from, fit_range to, int32_t value)
{
	// In double: the products of two 32-bit spans overflow 64 bits, and
	// a double keeps every value of a real axis exact.
	double span_from = double(from.max) - double(from.min);
	double span_to = double(to.max) - double(to.min);
	double v = double(to.min) + (double(value) - double(from.min)) * span_to / span_from;
	v = floor(v + 0.5);
	if (v < double(to.min))
		return to.min;
	if (v > double(to.max))
		return to.max;
	return int32_t(v);
}

bool fit_event(const fit_scale &scale, input_event *ev)
{
	if (ev->type != EV_ABS || ev->code > ABS_MAX || !scale.scaled[ev->code])
		return false;
	ev->value = fit_value(scale.from[ev->code], scale.to[ev->code], ev->value);
	return true;
}

// N of "eventN", -1 for any other name.
static int32_t fit_node_number(const char *name)
{
	if (strncmp(name, "event", 5) != 0 || name[5] < '0' || name[5] > '9')
		return -1;
	long n = 0;
	for (const char *c = name + 5; *c; c++) {
		if (*c < '0' || *c > '9' || n > 100000000)
			return -1;
		n = n * 10 + (*c - '0');
	}
	return int32_t(n);
}

static int fit_node_less(const void *a, const void *b)
{
	int32_t x = static_cast<const fit_node *>(a)->number;
	int32_t y = static_cast<const fit_node *>(b)->number;
	return (x > y) - (x < y);
}

// Describes every event node of the device folder, once, in number order.
static void fit_nodes_read(fit_nodes *nodes)
{
	if (nodes->read)
		return;
	nodes->read = true;
	DIR *dir = opendir(devices_dir);
	if (!dir)
		return;
	int32_t capacity = 0;
	while (const dirent *de = readdir(dir)) {
		int32_t number = fit_node_number(de->d_name);
		if (number < 0)
			continue;
		if (nodes->count == capacity) {
			if (capacity >= fit_nodes_max)
				break;
			int32_t grown_capacity = capacity ? capacity * 2 : 16;
			void *grown = realloc(nodes->entries, size_t(grown_capacity) * sizeof(fit_node));
			if (!grown)
				break;
			nodes->entries = static_cast<fit_node *>(grown);
			capacity = grown_capacity;
		}
		char path[device_path_size];
		snprintf(path, sizeof(path), "%s/%s", devices_dir, de->d_name);
		fit_node *node = &nodes->entries[nodes->count];
		int error = 0;
		if (!description_read_node(path, &node->description, &error))
			continue;
		node->number = number;
		nodes->count++;
	}
	closedir(dir);
	qsort(nodes->entries, size_t(nodes->count), sizeof(fit_node), fit_node_less);
}

// The node of the folder that is the device `recorded`, with how many are.
static const fit_node *fit_find(fit_nodes *nodes, const device_description &recorded,
				int32_t *alike)
{
	fit_nodes_read(nodes);
	const fit_node *first = nullptr, *first_here = nullptr;
	int32_t same = 0, same_here = 0;
	for (int32_t i = 0; i < nodes->count; i++) {
		const fit_node &node = nodes->entries[i];
		if (!fit_same_device(node.description, recorded))
			continue;
		same++;
		if (!first)
			first = &node;
		if (strcmp(node.description.phys, recorded.phys) == 0) {
			same_here++;
			if (!first_here)
				first_here = &node;
		}
	}
	*alike = first_here ? same_here : same;
	return first_here ? first_here : first;
}

bool fit_is_touchscreen(const device_description &d)
{
	return description_prop_has(&d, INPUT_PROP_DIRECT) &&
	       description_code_has(&d, EV_ABS, ABS_MT_POSITION_X) &&
	       description_code_has(&d, EV_ABS, ABS_MT_POSITION_Y);
}

// The folder's touchscreen when it has exactly one, else null.
static const fit_node *fit_touchscreen(fit_nodes *nodes)
{
	fit_nodes_read(nodes);
	const fit_node *found = nullptr;
	for (int32_t i = 0; i < nodes->count; i++) {
		if (!fit_is_touchscreen(nodes->entries[i].description))
			continue;
		if (found)
			return nullptr;
		found = &nodes->entries[i];
	}
	return found;
}

static void fit_scale_report(const char *path, const fit_scale &scale)
{
	if (scale.count == 0)
		return;
	char text[4096];
	size_t len = 0;
	for (unsigned code = 0; code <= ABS_MAX && len < sizeof(text); code++) {
		if (!scale.scaled[code])
			continue;
		char number[8];
		const char *name = capture_code_name(EV_ABS, code);
		if (!name) {
			snprintf(number, sizeof(number), "%04x", code);
			name = number;
		}
		int n = snprintf(text + len, sizeof(text) - len, "%s%s %d..%d scaled to %d..%d",
				 len ? ", " : "", name, int(scale.from[code].min),
				 int(scale.from[code].max), int(scale.to[code].min),
				 int(scale.to[code].max));
		if (n < 0)
			break;
		len += size_t(n);
	}
	fprintf(stderr, "%s: %s\n", path, text);
}

int fit_open(fit_nodes *nodes, const char *path, const device_description &recorded,
	     fit_scale *scale)
{
	memset(scale, 0, sizeof(*scale));
	device_description *own =
		static_cast<device_description *>(malloc(sizeof(device_description)));
	if (!own) {
		device_open_report(path, ENOMEM);
		return -1;
	}
	const device_description *target = nullptr;
	int error = 0;
	if (description_read_node(path, own, &error) && fit_same_device(*own, recorded)) {
		target = own;
	} else if (error && error != ENOENT) {
		// A node that may not even be read here says why; the others
		// would not tell more.
		device_open_report(path, error);
		free(own);
		return -1;
	} else {
		int32_t alike = 0;
		const fit_node *found = fit_find(nodes, recorded, &alike);
		// Another model's touchscreen has another name and ids, but
		// one screen plays the part of another.
		const fit_node *screen =
			found || !fit_is_touchscreen(recorded) ? nullptr : fit_touchscreen(nodes);
		if (screen) {
			target = &screen->description;
			fprintf(stderr, "\"%s\" of %s is not here: its events go to the touchscreen "
				"\"%s\", %s\n",
				recorded.name, path, target->name, target->path);
		} else if (!found) {
			fprintf(stderr,
				"\"%s\" of %s is not here (bus %04x vendor %04x product %04x): its "
				"events are not played\n",
				recorded.name, path, unsigned(recorded.id.bustype),
				unsigned(recorded.id.vendor), unsigned(recorded.id.product));
			free(own);
			return -1;
		} else {
			target = &found->description;
			if (alike > 1)
				fprintf(stderr,
					"\"%s\" is %s here, not %s (the lowest of %d alike): its "
					"events go there\n",
					recorded.name, target->path, path, int(alike));
			else
				fprintf(stderr, "\"%s\" is %s here, not %s: its events go there\n",
					recorded.name, target->path, path);
		}
	}
	int fd = device_open_readwrite(target->path, &error);
	if (fd < 0) {
		if (error)
			device_open_report(target->path, error);
	} else {
		fit_scale_make(recorded, *target, scale);
		fit_scale_report(target->path, *scale);
	}
	free(own);
	return fd;
}

void fit_nodes_free(fit_nodes *nodes)
{
	free(nodes->entries);
	nodes->entries = nullptr;
	nodes->count = 0;
	nodes->read = false;
}
