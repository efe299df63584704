// libFuzzer target for the loader: any bytes are written to a file and loaded
// with events_create(), as `evtape -p` loads a record file, and with
// events_create_for_device(), as `evtape -p -i DEVICE` does. The reader must
// read what the C library's fscanf reads with the format's rules (where the
// text holds none of getevent's names and notices), the list must hold what
// the reader read, each event with the descriptor of its device, the devices
// admitted once each in the order they first appear. The device table is the stub one, which admits
// every path unopened: a fuzzed path must never be opened for real.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "events.h"
#include "scan_reference.h"

namespace {

void expect(bool ok, const char *what, size_t index)
{
	if (!ok) {
		fprintf(stderr, "fuzz_load: %s (event %zu)\n", what, index);
		abort();
	}
}

bool same_event(const input_event &e, const scanned &w)
{
	return e.input_event_sec == w.sec && e.input_event_usec == w.usec && e.type == w.type &&
	       e.code == w.code && unsigned(e.value) == w.value;
}

// Text without getevent's names and notices reads exactly as fscanf reads
// it. With them the reader may read on where fscanf stops, and may read a
// key's state ("DOWN") as a name where fscanf took its first letter as a
// number and stopped behind it: all before that event must agree.
void same_as_fscanf(const std::vector<scanned> &read, const std::vector<scanned> &want, bool forms)
{
	if (!forms) {
		expect(read.size() == want.size(), "count differs from fscanf", want.size());
	} else {
		expect(read.size() + 1 >= want.size(), "fewer events than fscanf", want.size());
	}
	size_t agree = forms && !want.empty() ? want.size() - 1 : want.size();
	for (size_t i = 0; i < agree && i < read.size(); i++)
		expect(read[i] == want[i], "event differs from fscanf", i);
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

	// The reader against fscanf, with and without the device column.
	bool forms = text_has_capture_forms(data, size);
	std::vector<scanned> read = scan_with_capture(data, size);
	std::vector<scanned> read_nd = scan_with_capture(data, size, true);
	same_as_fscanf(read, scan_with_fscanf(data, size), forms);
	same_as_fscanf(read_nd, scan_with_fscanf_no_device(data, size), forms);

	// The loader keeps what the reader reads, each event on its device.
	event_list list;
	events_create(path, &list);
	expect(list.count == int32_t(read.size()), "count differs from the reader", read.size());
	std::vector<std::string> paths;  // in order of admission
	for (int32_t i = 0; i < list.count; i++) {
		const event_entry &e = list.entries[i];
		const scanned &w = read[size_t(i)];
		expect(same_event(e.event, w), "event differs from the reader", size_t(i));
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

	// Without the device column every event goes to the one device given.
	events_create_for_device(path, "/dev/input/event0", &list);
	expect(list.count == int32_t(read_nd.size()), "count differs from the reader (-i)", 0);
	expect(list.devices.count == (list.count > 0 ? 1 : 0), "devices of -i", 0);
	for (int32_t i = 0; i < list.count; i++) {
		expect(same_event(list.entries[i].event, read_nd[size_t(i)]),
		       "event differs from the reader (-i)", size_t(i));
		expect(list.entries[i].fd == list.devices.entries[0].fd, "event not on the device",
		       size_t(i));
	}
	events_free(&list);

	// With twins the notices' descriptions are read too; the events are
	// the same, each on its path's twin.
	events_create_twins(path, nullptr, &list);
	expect(list.count == int32_t(read.size()), "count differs from the reader (-u)", 0);
	expect(list.devices.count == int32_t(paths.size()), "devices of -u", 0);
	for (int32_t i = 0; i < list.count; i++)
		expect(same_event(list.entries[i].event, read[size_t(i)]),
		       "event differs from the reader (-u)", size_t(i));
	events_free(&list);
	return 0;
}
