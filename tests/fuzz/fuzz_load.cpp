// libFuzzer target for the loader: any bytes are written to a file and loaded
// with events_create(), as `evtape -p` loads a record file. The list must hold
// exactly the events the C library's fscanf reads with the format's rules,
// each with the descriptor of its device, the devices admitted once each in
// the order they first appear. The device table is the stub one, which admits
// every path unopened: a fuzzed path must never be opened for real.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scan_reference.h"

namespace {

void expect(bool ok, const char *what, size_t index)
{
	if (!ok) {
		fprintf(stderr, "fuzz_load: %s (event %zu)\n", what, index);
		abort();
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int fd = -1;
	static char path[64];
	if (fd < 0) {
		fd = memfd_create("record", 0);
		if (fd < 0) {
			perror("fuzz_load: memfd_create");
			abort();
		}
		snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	}
	if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) {
		perror("fuzz_load: writing the record file");
		abort();
	}

	std::vector<scanned> want = scan_with_fscanf(data, size);
	event_list list;
	events_create(path, &list);

	expect(list.count == int32_t(want.size()), "count differs from fscanf", want.size());
	std::vector<std::string> paths;  // in order of admission
	for (int32_t i = 0; i < list.count; i++) {
		const event_entry &e = list.entries[i];
		const scanned &w = want[size_t(i)];
		expect(e.event.input_event_sec == w.sec && e.event.input_event_usec == w.usec &&
			       e.event.type == w.type && e.event.code == w.code &&
			       unsigned(e.event.value) == w.value,
		       "event differs from fscanf", size_t(i));
		std::string device = w.token.substr(0, w.token.empty() ? 0 : w.token.size() - 1);
		size_t k = 0;
		while (k < paths.size() && paths[k] != device)
			k++;
		if (k == paths.size())
			paths.push_back(device);
		expect(int32_t(k) < list.devices.count &&
			       strcmp(list.devices.entries[k].path, device.c_str()) == 0 &&
			       e.fd == list.devices.entries[k].fd,
		       "event not written to its device", size_t(i));
		if (i > 0)
			expect(events_gap_us(list.entries[i - 1].event, e.event) >= 0,
			       "negative gap", size_t(i));
	}
	expect(list.devices.count == int32_t(paths.size()), "devices admitted twice", 0);
	expect((list.entries == nullptr) == (list.count == 0), "array without events", 0);
	events_free(&list);
	return 0;
}
