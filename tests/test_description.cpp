// Device descriptions in record files: getevent's -p, -lp and -i blocks read
// into what a twin is made from, and the tool's own block read back.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "description.h"

namespace {

// Reads `text` to its end, collecting descriptions; the events it holds.
int read_all(const std::string &text, description_list *list)
{
	FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
	capture_reader reader;
	EXPECT_TRUE(capture_open(&reader, in, false));
	EXPECT_TRUE(capture_describe(&reader, list));
	input_event ev;
	char token[device_path_size];
	int events = 0;
	while (capture_next(&reader, &ev, token) == capture_event)
		events++;
	capture_close(&reader);
	fclose(in);
	return events;
}

struct axis_expect {
	unsigned code;
	input_absinfo info;
};

struct described_case {
	const char *what;
	std::string text;
	int events;
	int devices;  // descriptions found
	const char *path;  // the one checked
	const char *name;
	input_id id;
	std::vector<std::pair<unsigned, unsigned>> codes;  // (type, code) it has
	std::vector<axis_expect> axes;
	std::vector<unsigned> props;
	std::vector<unsigned> types;  // it has, codes or not
};

const std::string numeric_i =
	"add device 3: /dev/input/event2\n"
	"  bus:      0018\n"
	"  vendor    1234\n"
	"  product   5678\n"
	"  version   0003\n"
	"  name:     \"sec_touchscreen\"\n"
	"  location: \"i2c-3\"\n"
	"  id:       \"\"\n"
	"  version:  1.0.1\n"
	"  events:\n"
	"    KEY (0001): 014a\n"
	"    ABS (0003): 002f  : value 0, min 0, max 9, fuzz 0, flat 0, resolution 0\n"
	"                0035  : value 0, min 0, max 1079, fuzz 2, flat 4, resolution 12\n"
	"                0036  : value 0, min 0, max 2399, fuzz 0, flat 0, resolution 20\n"
	"                0039  : value 0, min 0, max 65535, fuzz 0, flat 0, resolution 0\n"
	"  input props:\n"
	"    INPUT_PROP_DIRECT\n";

const std::string labelled_p =
	"add device 1: /dev/input/event0\n"
	"  name:     \"gpio-keys\"\n"
	"  events:\n"
	"    KEY (0001): KEY_VOLUMEDOWN        KEY_VOLUMEUP          KEY_POWER             KEY_HOMEPAGE\n"
	"                KEY_BACK*             BTN_TOUCH\n"
	"    SW  (0005): SW_LID                SW_HEADPHONE_INSERT\n"
	"    LED (0011): LED_CAPSL\n"
	"  input props:\n"
	"    <none>\n"
	"add device 2: /dev/input/event1\n"
	"  name:     \"touch\"\n"
	"  events:\n"
	"    ABS (0003): ABS_MT_SLOT           : value 0, min 0, max 9, fuzz 0, flat 0, resolution 0\n"
	"                ABS_MT_POSITION_X     : value 0, min 0, max 1439, fuzz 0, flat 0, resolution 0\n"
	"  input props:\n"
	"    INPUT_PROP_DIRECT\n";

const std::string events_after = "[    1564.568377] /dev/input/event2: 0003 0035 0000001a\n"
				 "[    1564.568377] /dev/input/event2: 0000 0000 00000000\n";

const described_case described_cases[] = {
	{"numeric -i block", numeric_i + events_after, 2, 1, "/dev/input/event2",
	 "sec_touchscreen", {0x18, 0x1234, 0x5678, 3},
	 {{EV_KEY, BTN_TOUCH}, {EV_ABS, ABS_MT_SLOT}, {EV_ABS, ABS_MT_TRACKING_ID}},
	 {{ABS_MT_POSITION_X, {0, 0, 1079, 2, 4, 12}}, {ABS_MT_POSITION_Y, {0, 0, 2399, 0, 0, 20}}},
	 {INPUT_PROP_DIRECT},
	 {EV_KEY, EV_ABS}},
	{"labelled -lp blocks, wrapped codes, a state mark, <none>", labelled_p + events_after, 2, 2,
	 "/dev/input/event0", "gpio-keys", {0, 0, 0, 0},
	 {{EV_KEY, KEY_VOLUMEDOWN}, {EV_KEY, KEY_HOMEPAGE}, {EV_KEY, KEY_BACK}, {EV_KEY, BTN_TOUCH},
	  {EV_SW, SW_LID}, {EV_SW, SW_HEADPHONE_INSERT}, {EV_LED, LED_CAPSL}},
	 {},
	 {},
	 {EV_KEY, EV_SW, EV_LED}},
	{"labelled axes", labelled_p, 0, 2, "/dev/input/event1", "touch", {0, 0, 0, 0},
	 {{EV_ABS, ABS_MT_SLOT}},
	 {{ABS_MT_POSITION_X, {0, 0, 1439, 0, 0, 0}}},
	 {INPUT_PROP_DIRECT},
	 {EV_ABS}},
	{"a later block for the path replaces the earlier",
	 numeric_i + events_after +
		 "add device 4: /dev/input/event2\n"
		 "  name:     \"replugged\"\n"
		 "  events:\n"
		 "    KEY (0001): 0074\n",
	 2, 1, "/dev/input/event2", "replugged", {0, 0, 0, 0}, {{EV_KEY, KEY_POWER}}, {}, {},
	 {EV_KEY}},
	{"a block cut short is what it got to",
	 "add device 1: /dev/input/event5\n  name:     \"half\"\n  events:\n    KEY (0001): 0074  00",
	 0, 1, "/dev/input/event5", "half", {0, 0, 0, 0}, {{EV_KEY, KEY_POWER}}, {}, {}, {EV_KEY}},
	{"a block without a name is none, and text that fits nothing is passed over",
	 "add device 1: /dev/input/event6\n  events:\n    KEY (0001): 0074\n"
	 "add device 2: /dev/input/event7\n  name:     \"odd\"\n  frobnicate: 12\n  events:\n"
	 "    ??? (zzzz): nonsense here\n    KEY (0001): not_a_code 0074\n" + events_after,
	 2, 1, "/dev/input/event7", "odd", {0, 0, 0, 0}, {{EV_KEY, KEY_POWER}}, {}, {}, {EV_KEY}},
};

TEST(capture_describe, reads_getevents_blocks_into_descriptions)
{
	for (const described_case &c : described_cases) {
		SCOPED_TRACE(c.what);
		description_list list = {nullptr, 0};
		EXPECT_EQ(read_all(c.text, &list), c.events);
		EXPECT_EQ(list.count, c.devices);
		const device_description *d = descriptions_find(&list, c.path);
		ASSERT_NE(d, nullptr);
		EXPECT_STREQ(d->name, c.name);
		EXPECT_EQ(d->id.bustype, c.id.bustype);
		EXPECT_EQ(d->id.vendor, c.id.vendor);
		EXPECT_EQ(d->id.product, c.id.product);
		EXPECT_EQ(d->id.version, c.id.version);
		for (auto [type, code] : c.codes)
			EXPECT_TRUE(description_code_has(d, type, code)) << type << " " << code;
		for (const axis_expect &a : c.axes) {
			EXPECT_TRUE(description_code_has(d, EV_ABS, a.code)) << a.code;
			const input_absinfo &got = d->abs[a.code];
			EXPECT_EQ(std::vector<int>({got.minimum, got.maximum, got.fuzz, got.flat,
						    got.resolution}),
				  std::vector<int>({a.info.minimum, a.info.maximum, a.info.fuzz,
						    a.info.flat, a.info.resolution}))
				<< a.code;
		}
		for (unsigned p = 0; p <= INPUT_PROP_MAX; p++) {
			bool want = std::find(c.props.begin(), c.props.end(), p) != c.props.end();
			EXPECT_EQ(description_prop_has(d, p), want) << p;
		}
		for (unsigned t = 1; t <= EV_MAX; t++) {
			bool want = std::find(c.types.begin(), c.types.end(), t) != c.types.end();
			EXPECT_EQ(d->types[t], want) << t;
		}
		descriptions_free(&list);
	}
}

TEST(description_format, reads_back_as_it_was)
{
	device_description d;
	memset(&d, 0, sizeof(d));
	snprintf(d.path, sizeof(d.path), "/dev/input/event9");
	snprintf(d.name, sizeof(d.name), "a \"quoted\" name");
	snprintf(d.phys, sizeof(d.phys), "usb-1/input0");
	d.named = true;
	d.identified = true;
	d.id = {0x3, 0x45e, 0x7a5, 0x111};
	for (unsigned code = KEY_ESC; code <= KEY_F12; code++)  // wraps over lines
		description_code_set(&d, EV_KEY, code);
	description_code_set(&d, EV_KEY, KEY_MAX);
	description_code_set(&d, EV_MSC, MSC_SCAN);
	description_code_set(&d, EV_LED, LED_CAPSL);
	description_code_set(&d, EV_REP, 0);
	description_code_set(&d, EV_ABS, ABS_MT_POSITION_X);
	d.abs[ABS_MT_POSITION_X] = {5, -100, 1079, 2, 4, 12};
	description_code_set(&d, EV_ABS, ABS_PRESSURE);
	d.abs[ABS_PRESSURE] = {0, 0, 255, 0, 0, 0};
	description_prop_set(&d, INPUT_PROP_POINTER);
	description_prop_set(&d, INPUT_PROP_BUTTONPAD);

	std::string text(description_text_max, '\0');
	text.resize(description_format(&d, 1, &text[0]));
	description_list list = {nullptr, 0};
	read_all(text, &list);
	ASSERT_EQ(list.count, 1) << text;
	device_description back = list.entries[0];
	EXPECT_STREQ(back.name, "a  quoted  name");  // no quote inside quotes
	snprintf(back.name, sizeof(back.name), "%s", d.name);
	EXPECT_EQ(memcmp(&back, &d, sizeof(d)), 0) << text;
	descriptions_free(&list);
}

}  // namespace
