// What the replay's loader holds for a record file, for the laptop reader's
// tests to compare with: one line an event, "SEC USEC TYPE CODE VALUE PATH"
// (the path in hex), then "checkpoint BEFORE SEC USEC" for each checkpoint;
// the loader's own messages on standard error. The device table is the stub
// one, which admits every path unopened.
//   load_dump FILE [DEVICE]
#include <stdio.h>

#include "events.h"

int main(int argc, char **argv)
{
	if (argc < 2 || argc > 3) {
		fprintf(stderr, "usage: load_dump FILE [DEVICE]\n");
		return 2;
	}
	event_list list;
	if (argc == 3)
		events_create_for_device(argv[1], argv[2], &list);
	else
		events_create(argv[1], &list);
	for (int32_t i = 0; i < list.count; i++) {
		const event_entry &e = list.entries[i];
		const char *path = "";
		for (int32_t k = 0; k < list.devices.count; k++) {
			if (list.devices.entries[k].fd == e.fd)
				path = list.devices.entries[k].path;
		}
		printf("%ld %ld %u %u %d ", long(e.event.input_event_sec),
		       long(e.event.input_event_usec), unsigned(e.event.type), unsigned(e.event.code),
		       int(e.event.value));
		for (const char *p = path; *p; p++)
			printf("%02x", unsigned(static_cast<unsigned char>(*p)));
		printf("\n");
	}
	for (int32_t i = 0; i < list.checkpoints.count; i++) {
		const checkpoint_mark &c = list.checkpoints.entries[i];
		printf("checkpoint %d %ld %ld\n", int(c.before), c.sec, c.usec);
	}
	events_free(&list);
	return 0;
}
