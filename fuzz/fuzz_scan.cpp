// libFuzzer target for the record reader: whatever the text, it must read the
// same events as the C library's fscanf with the format's rules, and never
// crash or read out of bounds (run with ASan).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	FILE *ours = fmemopen(const_cast<uint8_t *>(data), size, "r");
	FILE *ref = fmemopen(const_cast<uint8_t *>(data), size, "r");
	static char token[device_path_size], ref_token[device_path_size];
	input_event ev;
	long sec, usec;
	unsigned type, code, value;
	for (;;) {
		bool got = events_scan(ours, &ev, token);
		bool want = fscanf(ref, "[%ld.%6ld] %4095s %4x %4x %8x ", &sec, &usec, ref_token,
				   &type, &code, &value) == 6;
		if (got != want)
			abort();
		if (!got)
			break;
		if (ev.input_event_sec != sec || ev.input_event_usec != usec ||
		    ev.type != uint16_t(type) || ev.code != uint16_t(code) ||
		    ev.value != int32_t(value) || strcmp(token, ref_token) != 0)
			abort();
	}
	fclose(ours);
	fclose(ref);
	return 0;
}
