// Reading record files back, in every form that loads: the tool's own line
// format, and the captures of Android's getevent (its device notices and
// error lines skipped or read as descriptions, labelled fields, lines
// without a device column, the rate after an event of getevent -r).
//
// Ownership: a capture_reader reads a stream it does not own (the caller
// closes it) through a read-ahead buffer it owns until capture_close().
#pragma once

#include <linux/input.h>
#include <stdint.h>
#include <stdio.h>

#include "checkpoint.h"
#include "description.h"

struct capture_reader {
	FILE *in;
	char *buf;   // text read ahead of the scanner
	size_t len;  // bytes held in buf
	size_t pos;  // the scanner's place in buf
	bool eof;    // the stream has given all it had
	bool no_device;  // lines carry no device column (getevent DEVICE)
	bool in_notice;  // behind an "add device" notice, whose indented lines follow
	bool indented;   // the line at pos began with white space
	long line;       // line number at pos, from 1
	long stop_line;  // where reading stopped on text of no known form
	description_list *descriptions;  // where the notices' descriptions go, or null
	device_description *block;       // the description being read, owned
	int section;                     // of the block: 0 ids and names, 1 events, 2 props
	unsigned block_type;             // the type whose codes a line of events lists
	checkpoint_list *checkpoints;    // where checkpoint lines go, or null: skipped
	int32_t events;                  // events read so far
	long bad_checkpoint_line;        // the first checkpoint line of no known form, 0 for none
};

enum capture_result {
	capture_event,  // one event read
	capture_end,    // the text ended
	capture_stop,   // text of no known form: reading stops at stop_line
};

// Starts reading `in`. With `no_device` every event is read as
// "[seconds.microseconds] type code value"; otherwise a device token stands
// before the type. Returns false when the buffer cannot be allocated.
bool capture_open(capture_reader *reader, FILE *in, bool no_device);

// Collects into `list` the descriptions of getevent's -p, -lp and -i
// device notices, wherever they stand; a later block for a path replaces an
// earlier one, and a block without a name is none. False when there is no
// memory for it (reading goes on without).
bool capture_describe(capture_reader *reader, description_list *list);

// Reads the next event into `ev`, its device token (device_path_size bytes,
// the recorder's ":" still on it) into `token` unless `no_device`. Numbers
// follow the C library's formatted input with "[%ld.%6ld] %4095s %4x %4x %8x ";
// type, code and value may also be the kernel's names (EV_ABS, ABS_X, and
// UP, DOWN, REPEAT for keys). A file without names or notices reads exactly
// as that format does.
capture_result capture_next(capture_reader *reader, input_event *ev, char *token);

// Collects into `list` the file's checkpoint lines (checkpoint.h), each with
// the number of events read before it; without, they are skipped, as they
// are for a stream. A checkpoint line of no known form is skipped too, the
// first one's number kept in bad_checkpoint_line; a checkpoint that finds no
// memory is left out.
void capture_checkpoints(capture_reader *reader, checkpoint_list *list);

void capture_close(capture_reader *reader);

// The value of the kernel's name `name` (`len` bytes) for a field of an event
// of `type`: `field` 0 for the type, 1 for the code, 2 for the value, 3 for
// a device property (INPUT_PROP_*). False
// when there is no such name there.
bool capture_name_value(int field, unsigned type, const char *name, size_t len, unsigned *value);

// The kernel's name of `code` of events of `type` (ABS_MT_POSITION_X), null
// where it has none.
const char *capture_code_name(unsigned type, unsigned code);
