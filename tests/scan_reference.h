// The record reader and the C library's fscanf side by side: the reading
// rules are those of fscanf with "[%ld.%6ld] %4095s %4x %4x %8x ", so both
// must load the same events from any text. Shared by the unit test and the
// fuzz target.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "events.h"

struct scanned {
	long sec, usec;
	uint16_t type, code;  // the low 16 bits, as the loader keeps them
	unsigned value;
	std::string token;

	bool operator==(const scanned &o) const
	{
		return sec == o.sec && usec == o.usec && type == o.type && code == o.code &&
		       value == o.value && token == o.token;
	}
};

inline std::vector<scanned> scan_with_fscanf(const void *text, size_t size)
{
	std::vector<scanned> events;
	FILE *in = fmemopen(const_cast<void *>(text), size, "r");
	static char token[device_path_size];
	long sec, usec;
	unsigned type, code, value;
	while (fscanf(in, "[%ld.%6ld] %4095s %4x %4x %8x ", &sec, &usec, token, &type, &code,
		      &value) == 6)
		events.push_back({sec, usec, uint16_t(type), uint16_t(code), value, token});
	fclose(in);
	return events;
}

inline std::vector<scanned> scan_with_events_scan(const void *text, size_t size)
{
	std::vector<scanned> events;
	FILE *in = fmemopen(const_cast<void *>(text), size, "r");
	static char token[device_path_size];
	input_event ev;
	while (events_scan(in, &ev, token)) {
		events.push_back({long(ev.input_event_sec), long(ev.input_event_usec), ev.type,
				  ev.code, unsigned(ev.value), token});
	}
	fclose(in);
	return events;
}
