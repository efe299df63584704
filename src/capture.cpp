#include "capture.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "devices.h"

// The record format is read as scanf would read it with
// "[%ld.%6ld] %4095s %4x %4x %8x ", the seconds in full so that a 9-digit
// wall-clock stamp, which the recorder writes, reads back. Scanning by hand
// keeps those rules, loads a long capture several times faster than fscanf,
// and can look a few characters ahead, as getevent's forms need.
namespace {

const size_t capture_buffer_size = 64 * 1024;

// The longest name worth looking up; longer words are no names.
const size_t name_max = 48;

struct event_name {
	const char *name;
	unsigned value;
};

const event_name event_names[] = {
#include "input_names.inc"
};

bool capture_fill(capture_reader *r, size_t ahead)
{
	while (r->len - r->pos <= ahead && !r->eof) {
		if (r->pos > 0) {
			memmove(r->buf, r->buf + r->pos, r->len - r->pos);
			r->len -= r->pos;
			r->pos = 0;
		}
		size_t n = fread(r->buf + r->len, 1, capture_buffer_size - r->len, r->in);
		r->len += n;
		if (n == 0)
			r->eof = true;
	}
	return r->len - r->pos > ahead;
}

// The character `ahead` places past the scanner's, or EOF.
inline int peek_at(capture_reader *r, size_t ahead)
{
	if (r->len - r->pos <= ahead && !capture_fill(r, ahead))
		return EOF;
	return static_cast<unsigned char>(r->buf[r->pos + ahead]);
}

inline int peek(capture_reader *r)
{
	return peek_at(r, 0);
}

inline void advance(capture_reader *r)
{
	r->pos++;
}

inline bool is_space(int c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

// Line ends only ever pass here and in skip_line: white space is what
// separates the events and the fields.
void skip_space(capture_reader *r)
{
	for (int c; is_space(c = peek(r)); advance(r)) {
		if (c == '\n') {
			r->line++;
			r->indented = false;
		} else {
			r->indented = true;
		}
	}
}

void skip_line(capture_reader *r)
{
	for (int c; (c = peek(r)) != EOF;) {
		advance(r);
		if (c == '\n') {
			r->line++;
			r->indented = false;
			break;
		}
	}
	skip_space(r);
}

bool starts_with(capture_reader *r, const char *text)
{
	for (size_t i = 0; text[i]; i++) {
		if (peek_at(r, i) != static_cast<unsigned char>(text[i]))
			return false;
	}
	return true;
}

int digit_of(int c, int base)
{
	int d = c >= '0' && c <= '9'   ? c - '0'
		: c >= 'a' && c <= 'f' ? c - 'a' + 10
		: c >= 'A' && c <= 'F' ? c - 'A' + 10
				       : 99;
	return d < base ? d : -1;
}

// A number with an optional sign of at most `width` characters (0: no bound),
// as %ld and %x read it: hexadecimal may carry 0x, and a value beyond the
// range saturates (decimal) or wraps (hexadecimal), as the C library does.
bool scan_number(capture_reader *r, int base, int width, long *decimal, unsigned *hex)
{
	skip_space(r);
	int left = width > 0 ? width : -1;
	bool negative = false;
	int c = peek(r);
	if ((c == '+' || c == '-') && left != 0) {
		negative = c == '-';
		advance(r);
		left--;
	}
	bool digits = false;
	unsigned long long magnitude = 0;
	bool overflow = false;
	if (base == 16 && peek(r) == '0' && left != 0) {
		digits = true;
		advance(r);
		left--;
		c = peek(r);
		if ((c == 'x' || c == 'X') && left != 0) {
			advance(r);
			left--;
		}
	}
	for (int d; left != 0 && (d = digit_of(peek(r), base)) >= 0; left--) {
		digits = true;
		if (magnitude > (~0ULL - unsigned(d)) / unsigned(base))
			overflow = true;
		else
			magnitude = magnitude * unsigned(base) + unsigned(d);
		advance(r);
	}
	if (!digits)
		return false;
	if (base == 16) {
		unsigned v = unsigned(magnitude);
		*hex = negative ? 0u - v : v;
		return true;
	}
	const unsigned long long long_max = LONG_MAX;
	const unsigned long long limit = negative ? long_max + 1 : long_max;
	if (overflow || magnitude > limit)
		magnitude = limit;
	*decimal = negative ? long(0 - magnitude) : long(magnitude);
	return true;
}

bool scan_literal(capture_reader *r, int c)
{
	if (peek(r) != c)
		return false;
	advance(r);
	return true;
}

bool scan_token(capture_reader *r, char *token, int width)
{
	skip_space(r);
	int n = 0;
	for (int c; n < width && (c = peek(r)) != EOF && !is_space(c); advance(r))
		token[n++] = char(c);
	token[n] = '\0';
	return n > 0;
}

bool is_name_char(int c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A field of getevent -l: the kernel's name where it has one, else a number
// by the format's rules. Only words that can be names are looked up (they
// hold a "_", or are a key's value), so numbers read as they always did.
bool scan_field(capture_reader *r, int field, unsigned type, int width, unsigned *value)
{
	skip_space(r);
	// Peeking keeps the word in the buffer, from the scanner's place on.
	size_t len = 0;
	bool underscore = false;
	for (int c; len <= name_max && is_name_char(c = peek_at(r, len)); len++)
		underscore |= c == '_';
	bool key_word = field == 2 && type == EV_KEY && len >= 2;
	if (len > 0 && len <= name_max && (underscore || key_word) &&
	    capture_name_value(field, type, r->buf + r->pos, len, value)) {
		r->pos += len;
		return true;
	}
	return scan_number(r, 16, width, nullptr, value);
}

bool scan_event(capture_reader *r, input_event *ev, char *token)
{
	long sec = 0, usec = 0;
	unsigned type = 0, code = 0, value = 0;
	bool ok = scan_literal(r, '[') && scan_number(r, 10, 0, &sec, nullptr) &&
		  scan_literal(r, '.') && scan_number(r, 10, 6, &usec, nullptr) &&
		  scan_literal(r, ']') &&
		  (r->no_device || scan_token(r, token, device_path_size - 1)) &&
		  scan_field(r, 0, 0, 4, &type) && scan_field(r, 1, type & 0xffff, 4, &code) &&
		  scan_field(r, 2, type & 0xffff, 8, &value);
	if (!ok)
		return false;
	ev->input_event_sec = sec;
	ev->input_event_usec = usec;
	ev->type = uint16_t(type);
	ev->code = uint16_t(code);
	ev->value = int32_t(value);
	return true;
}

// The rest of the line at the scanner's place, at most `size` - 1
// characters of it, the line end left out.
void line_copy(capture_reader *r, char *out, size_t size)
{
	size_t n = 0;
	for (int c; n + 1 < size && (c = peek_at(r, n)) != EOF && c != '\n'; n++)
		out[n] = char(c);
	while (n > 0 && is_space(static_cast<unsigned char>(out[n - 1])))
		n--;
	out[n] = '\0';
}

bool text_starts(const char *text, const char *prefix)
{
	return strncmp(text, prefix, strlen(prefix)) == 0;
}

const char *text_skip_space(const char *t)
{
	while (*t == ' ' || *t == '\t')
		t++;
	return t;
}

// A hexadecimal number of at most `digits` digits filling a whole word.
bool text_hex(const char *word, size_t len, size_t digits, unsigned *value)
{
	if (len == 0 || len > digits)
		return false;
	unsigned v = 0;
	for (size_t i = 0; i < len; i++) {
		int d = digit_of(static_cast<unsigned char>(word[i]), 16);
		if (d < 0)
			return false;
		v = v * 16 + unsigned(d);
	}
	*value = v;
	return true;
}

// A word of a block's line: a code or property as a number or a name of
// `field` (1 codes, 3 properties) for `type`. getevent marks a key, LED or
// switch that is on with "*".
bool block_word_value(const char *word, size_t len, int field, unsigned type, unsigned *value)
{
	if (len > 0 && word[len - 1] == '*')
		len--;
	return text_hex(word, len, 4, value) || capture_name_value(field, type, word, len, value);
}

// "value 0, min 0, max 1079, fuzz 0, flat 0, resolution 0": what is missing
// stays 0.
void block_absinfo(const char *t, input_absinfo *a)
{
	static const char *const keys[] = {"value", "min", "max", "fuzz", "flat", "resolution"};
	int32_t *fields[] = {&a->value, &a->minimum, &a->maximum, &a->fuzz, &a->flat, &a->resolution};
	*a = {};
	for (size_t k = 0; k < 6; k++) {
		const char *at = strstr(t, keys[k]);
		// "min" and "max" must not be found inside another word.
		while (at && at > t && is_name_char(static_cast<unsigned char>(at[-1])))
			at = strstr(at + 1, keys[k]);
		if (!at)
			continue;
		char *end = nullptr;
		long v = strtol(at + strlen(keys[k]), &end, 10);
		if (end != at + strlen(keys[k]))
			*fields[k] = int32_t(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
	}
}

// The codes after a type's label, or on a line that goes on with them.
void block_codes(capture_reader *r, const char *t)
{
	device_description *d = r->block;
	unsigned type = r->block_type;
	for (;;) {
		t = text_skip_space(t);
		size_t len = 0;
		while (t[len] && t[len] != ' ' && t[len] != '\t' && t[len] != ':')
			len++;
		if (len == 0)
			return;
		unsigned code = 0;
		bool known = block_word_value(t, len, 1, type, &code);
		if (type == EV_ABS) {
			// One axis a line: its code, then its range.
			if (known && code <= ABS_MAX) {
				description_code_set(d, type, code);
				block_absinfo(t + len, &d->abs[code]);
			}
			return;
		}
		if (known)
			description_code_set(d, type, code);
		t += len;
	}
}

// Takes one indented line of a device notice into the block being read.
// Lines that fit no part of a block are passed over, as notice text is.
void block_line(capture_reader *r, const char *t)
{
	device_description *d = r->block;
	unsigned v = 0;
	auto hex_after = [&](const char *key, uint16_t *field) {
		const char *at = text_skip_space(t + strlen(key));
		size_t len = 0;
		while (digit_of(static_cast<unsigned char>(at[len]), 16) >= 0)
			len++;
		if (text_hex(at, len, 4, &v))
			*field = uint16_t(v);
	};
	auto quoted_after = [&](const char *key, char *out, size_t size) {
		const char *open = strchr(t + strlen(key), '"');
		const char *close = open ? strrchr(open + 1, '"') : nullptr;
		if (!close)
			return false;
		size_t n = size_t(close - open - 1) < size - 1 ? size_t(close - open - 1) : size - 1;
		memcpy(out, open + 1, n);
		out[n] = '\0';
		return true;
	};
	if (text_starts(t, "bus:")) {
		hex_after("bus:", &d->id.bustype);
		d->identified = true;
	} else if (text_starts(t, "vendor")) {
		hex_after("vendor", &d->id.vendor);
	} else if (text_starts(t, "product")) {
		hex_after("product", &d->id.product);
	} else if (text_starts(t, "version:")) {
		// the driver's version, which a twin does not take
	} else if (text_starts(t, "version")) {
		hex_after("version", &d->id.version);
	} else if (text_starts(t, "name:")) {
		d->named = quoted_after("name:", d->name, sizeof(d->name));
	} else if (text_starts(t, "location:")) {
		quoted_after("location:", d->phys, sizeof(d->phys));
	} else if (text_starts(t, "events:")) {
		r->section = 1;
		r->block_type = EV_MAX + 1;
	} else if (text_starts(t, "input props:")) {
		r->section = 2;
	} else if (r->section == 1) {
		// "KEY (0001): 0074 ..." starts a type; other lines go on with it.
		const char *open = strchr(t, '(');
		size_t len = 0;
		if (open && open - t <= 4) {
			while (digit_of(static_cast<unsigned char>(open[1 + len]), 16) >= 0)
				len++;
		}
		if (len > 0 && open[1 + len] == ')' && open[2 + len] == ':' &&
		    text_hex(open + 1, len, 4, &v)) {
			r->block_type = v;
			// The type counts even where no code of it follows.
			if (v > EV_SYN && v <= EV_MAX)
				d->types[v] = true;
			t = open + 3 + len;
		}
		if (r->block_type <= EV_MAX)
			block_codes(r, t);
	} else if (r->section == 2) {
		size_t len = strlen(t);
		if (block_word_value(t, len, 3, 0, &v))
			description_prop_set(d, v);
	}
}

// Ends the block being read: one with a name becomes the path's description.
void block_end(capture_reader *r)
{
	if (r->block && r->block->named && r->block->path[0])
		descriptions_put(r->descriptions, *r->block);
	if (r->block)
		r->block->path[0] = '\0';
}

// Starts a block at "add device 1: /dev/input/event4".
void block_start(capture_reader *r)
{
	block_end(r);
	if (!r->block)
		return;
	char line[device_path_size + 32];
	line_copy(r, line, sizeof(line));
	memset(r->block, 0, sizeof(*r->block));
	r->section = 0;
	r->block_type = EV_MAX + 1;
	const char *colon = strchr(line, ':');
	if (colon)
		snprintf(r->block->path, sizeof(r->block->path), "%s", text_skip_space(colon + 1));
}

// getevent's notices: a device found ("add device 1: /dev/input/event4",
// then indented lines of its name, ids, events and properties), a device
// gone, and its error lines when standard error went into the capture too.
bool scan_notice(capture_reader *r)
{
	if (starts_with(r, "add device ")) {
		r->in_notice = true;
		block_start(r);
		return true;
	}
	if (starts_with(r, "remove device ")) {
		r->in_notice = false;
		block_end(r);
		return true;
	}
	if (r->in_notice && r->indented) {
		if (r->block && r->block->path[0]) {
			char line[4096];
			line_copy(r, line, sizeof(line));
			block_line(r, line);
		}
		return true;
	}
	return starts_with(r, "could not ");
}

// A checkpoint line (checkpoint.h), kept where the reader collects them.
bool scan_checkpoint(capture_reader *r)
{
	static const char word[] = "checkpoint";
	char head[sizeof(word) + 1];
	size_t n = 0;
	for (int ch; n < sizeof(head) && (ch = peek_at(r, n)) != EOF; n++)
		head[n] = char(ch);
	if (!checkpoint_line_is(head, n))
		return false;
	// It ends a notice's block as an event line does, kept or not.
	if (r->in_notice)
		block_end(r);
	r->in_notice = false;
	if (!r->checkpoints)
		return true;
	char *line = static_cast<char *>(malloc(checkpoint_line_max));
	checkpoint c;
	if (line) {
		line_copy(r, line, checkpoint_line_max);
		if (!checkpoint_line_parse(line, strlen(line), &c)) {
			if (r->bad_checkpoint_line == 0)
				r->bad_checkpoint_line = r->line;
		} else {
			c.before = r->events;
			checkpoints_add(r->checkpoints, c);
		}
	}
	free(line);
	return true;
}

// getevent -r puts the event rate behind some events: "rate 117".
void skip_rate(capture_reader *r)
{
	size_t at = 0;
	while (peek_at(r, at) == ' ' || peek_at(r, at) == '\t')
		at++;
	static const char word[] = "rate";
	for (size_t i = 0; i < 4; i++) {
		if (peek_at(r, at + i) != word[i])
			return;
	}
	at += 4;
	size_t space = at;
	while (peek_at(r, at) == ' ' || peek_at(r, at) == '\t')
		at++;
	if (at == space || digit_of(peek_at(r, at), 10) < 0)
		return;
	while (digit_of(peek_at(r, at), 10) >= 0)
		at++;
	int c = peek_at(r, at);
	if (c == EOF || is_space(c))
		r->pos += at;
}

bool name_less(const event_name &a, const event_name &b)
{
	return strcmp(a.name, b.name) < 0;
}

}  // namespace

bool capture_name_value(int field, unsigned type, const char *name, size_t len, unsigned *value)
{
	char key[name_max + 1];
	if (len > name_max)
		return false;
	memcpy(key, name, len);
	key[len] = '\0';
	if (field == 2) {
		// getevent's words for a key's state.
		static const char *const states[] = {"UP", "DOWN", "REPEAT"};
		for (unsigned i = 0; i < 3 && type == EV_KEY; i++) {
			if (strcmp(key, states[i]) == 0) {
				*value = i;
				return true;
			}
		}
		return false;
	}
	// The prefixes of the names a field of this type takes.
	const char *prefixes[2] = {nullptr, nullptr};
	if (field == 0) {
		prefixes[0] = "EV_";
	} else if (field == 3) {
		prefixes[0] = "INPUT_PROP_";
	} else {
		switch (type) {
		case EV_SYN: prefixes[0] = "SYN_"; break;
		case EV_KEY: prefixes[0] = "KEY_"; prefixes[1] = "BTN_"; break;
		case EV_REL: prefixes[0] = "REL_"; break;
		case EV_ABS: prefixes[0] = "ABS_"; break;
		case EV_MSC: prefixes[0] = "MSC_"; break;
		case EV_SW: prefixes[0] = "SW_"; break;
		case EV_LED: prefixes[0] = "LED_"; break;
		case EV_SND: prefixes[0] = "SND_"; break;
		case EV_REP: prefixes[0] = "REP_"; break;
		default: return false;  // force feedback codes have no names there
		}
	}
	bool fits = false;
	for (const char *prefix : prefixes)
		fits |= prefix && strncmp(key, prefix, strlen(prefix)) == 0;
	if (!fits)
		return false;
	const event_name *end = event_names + sizeof(event_names) / sizeof(event_names[0]);
	const event_name probe = {key, 0};
	const event_name *found = std::lower_bound(event_names, end, probe, name_less);
	if (found == end || strcmp(found->name, key) != 0)
		return false;
	*value = found->value;
	return true;
}

bool capture_open(capture_reader *r, FILE *in, bool no_device)
{
	*r = {};
	r->in = in;
	r->no_device = no_device;
	r->line = 1;
	r->buf = static_cast<char *>(malloc(capture_buffer_size));
	return r->buf != nullptr;
}

capture_result capture_next(capture_reader *r, input_event *ev, char *token)
{
	for (;;) {
		int c = peek(r);
		if (c == EOF) {
			block_end(r);
			return capture_end;
		}
		r->stop_line = r->line;
		if (c == '[') {
			if (!scan_event(r, ev, token))
				return capture_stop;
			if (r->in_notice)
				block_end(r);
			r->in_notice = false;
			skip_rate(r);
			skip_space(r);
			r->events++;
			return capture_event;
		}
		if (c == 'c' && scan_checkpoint(r)) {
			skip_line(r);
			continue;
		}
		if (scan_notice(r)) {
			skip_line(r);
			continue;
		}
		// White space before the first event ends the reading, as it
		// always did; a file of nothing else is just empty.
		if (is_space(c)) {
			skip_space(r);
			if (peek(r) == EOF)
				return capture_end;
		}
		return capture_stop;
	}
}

bool capture_describe(capture_reader *r, description_list *list)
{
	r->block = static_cast<device_description *>(calloc(1, sizeof(device_description)));
	r->descriptions = r->block ? list : nullptr;
	return r->block != nullptr;
}

void capture_checkpoints(capture_reader *r, checkpoint_list *list)
{
	r->checkpoints = list;
}

void capture_close(capture_reader *r)
{
	block_end(r);
	free(r->buf);
	free(r->block);
	r->buf = nullptr;
	r->block = nullptr;
}

const char *capture_code_name(unsigned type, unsigned code)
{
	for (const event_name &n : event_names) {
		unsigned value = 0;
		if (n.value == code &&
		    capture_name_value(1, type, n.name, strlen(n.name), &value) && value == code)
			return n.name;
	}
	return nullptr;
}
