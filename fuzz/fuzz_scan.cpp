// libFuzzer target for the record reader: whatever the text, it must read the
// same events as the C library's fscanf with the format's rules, and never
// crash or read out of bounds (run with ASan).
#include <stdint.h>
#include <stdlib.h>

#include "scan_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0 && scan_with_events_scan(data, size) != scan_with_fscanf(data, size))
		abort();
	return 0;
}
