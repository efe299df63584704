// The record reader and the C library's fscanf side by side: the reading
// rules are those of fscanf with "[%ld.%6ld] %4095s %4x %4x %8x ", so both
// must load the same events from any text that holds none of getevent's
// names and notices. Shared by the unit test and the fuzz target.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "capture.h"
#include "devices.h"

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

// With `no_device` the lines are read without a device column, and fscanf
// with "[%ld.%6ld] %4x %4x %8x " is the reference.
inline std::vector<scanned> scan_with_fscanf_no_device(const void *text, size_t size)
{
	std::vector<scanned> events;
	FILE *in = fmemopen(const_cast<void *>(text), size, "r");
	long sec, usec;
	unsigned type, code, value;
	while (fscanf(in, "[%ld.%6ld] %4x %4x %8x ", &sec, &usec, &type, &code, &value) == 5)
		events.push_back({sec, usec, uint16_t(type), uint16_t(code), value, ""});
	fclose(in);
	return events;
}

inline std::vector<scanned> scan_with_capture(const void *text, size_t size, bool no_device = false)
{
	std::vector<scanned> events;
	FILE *in = fmemopen(const_cast<void *>(text), size, "r");
	static char token[device_path_size];
	input_event ev;
	capture_reader reader;
	if (!capture_open(&reader, in, no_device))
		abort();
	token[0] = '\0';
	while (capture_next(&reader, &ev, token) == capture_event) {
		events.push_back({long(ev.input_event_sec), long(ev.input_event_usec), ev.type,
				  ev.code, unsigned(ev.value), token});
	}
	capture_close(&reader);
	fclose(in);
	return events;
}

// Whether the text holds what only getevent's forms read: a name (they hold
// a "_", or are a key's state) or a notice. Elsewhere the reader and fscanf
// must agree to the letter.
inline bool text_has_capture_forms(const void *text, size_t size)
{
	const char *t = static_cast<const char *>(text);
	for (const char *word : {"_", "UP", "DOWN", "REPEAT", "add device ", "remove device ",
				 "could not ", "rate", "checkpoint"}) {
		if (memmem(t, size, word, strlen(word)))
			return true;
	}
	return false;
}
