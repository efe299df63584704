// The capture forms that load besides the tool's own lines: getevent's
// notices, labelled fields, lines without a device column. Each fixture is
// checked through the list it loads and the messages: the devices do not
// exist, so every event names its device in an open message, in file order.
#include <gtest/gtest.h>
#include <unistd.h>

#include "capture.h"
#include "helpers.h"

namespace {

struct captured {
	long sec, usec;
	unsigned type, code;
	int value;
	const char *device;  // where the event goes
};

struct capture_case {
	const char *name;
	const char *device;  // -i DEVICE, or null
	std::string text;
	std::vector<captured> events;
	long stop_line;  // 0: read to the end
};

const std::string notices =
	"add device 1: /nonexistent/event4\n"
	"  bus:      0000\n"
	"  vendor    0001\n"
	"  name:     \"sec_touchscreen\"\n"
	"  location: \"\"\n"
	"  version:  1.0.1\n"
	"could not get driver version for /dev/input/mice, Not a typewriter\n"
	"add device 2: /nonexistent/event2\n"
	"  name:     \"gpio-keys\"\n";

const char *const touch = "/nonexistent/event4";
const char *const keys = "/nonexistent/event2";

const capture_case capture_cases[] = {
	{"notices_at_the_start_in_the_middle_and_at_the_end", nullptr,
	 notices +
		 "[    1564.568377] /nonexistent/event4: 0003 0039 0000001a\n"
		 "[    1564.568377] /nonexistent/event4: 0000 0000 00000000\n"
		 "add device 3: /nonexistent/event7\n"
		 "  name:     \"Bluetooth keyboard\"\n"
		 "[    1564.600000] /nonexistent/event2: 0001 0074 00000001\n"
		 "remove device 3: /nonexistent/event7\n"
		 "could not get device name for /dev/input/event7, No such device\n"
		 "[    1564.700000] /nonexistent/event2: 0001 0074 00000000\n"
		 "remove device 1: /nonexistent/event4\n",
	 {{1564, 568377, 3, 0x39, 0x1a, touch},
	  {1564, 568377, 0, 0, 0, touch},
	  {1564, 600000, 1, 0x74, 1, keys},
	  {1564, 700000, 1, 0x74, 0, keys}},
	 0},
	{"labelled_with_the_device_column", nullptr,
	 "[    2311.461360] /nonexistent/event4: EV_ABS       ABS_MT_POSITION_X    0000013f\n"
	 "[    2311.461360] /nonexistent/event4: EV_SYN       SYN_REPORT           00000000\n"
	 "[    2311.500000] /nonexistent/event2: EV_KEY       KEY_POWER            DOWN    \n"
	 "[    2311.600000] /nonexistent/event2: EV_KEY       BTN_TOUCH            UP      \n"
	 "[    2311.700000] /nonexistent/event2: EV_KEY       KEY_VOLUMEUP         REPEAT  \n"
	 "[    2311.800000] /nonexistent/event4: 0016         0001                 00000002\n"
	 "[    2311.900000] /nonexistent/event4: EV_ABS       003d                 00000005\n"
	 "[    2312.000000] /nonexistent/event4: EV_MSC       MSC_SCAN             00070004\n",
	 {{2311, 461360, 3, 0x35, 0x13f, touch},
	  {2311, 461360, 0, 0, 0, touch},
	  {2311, 500000, 1, 116, 1, keys},
	  {2311, 600000, 1, 0x14a, 0, keys},
	  {2311, 700000, 1, 115, 2, keys},
	  {2311, 800000, 0x16, 1, 2, touch},
	  {2311, 900000, 3, 0x3d, 5, touch},
	  {2312, 0, 4, 4, 0x70004, touch}},
	 0},
	{"labelled_with_notices", nullptr,
	 notices + "[    2311.461360] /nonexistent/event4: EV_ABS       ABS_MT_TRACKING_ID   ffffffff\n",
	 {{2311, 461360, 3, 0x39, -1, touch}}, 0},
	{"one_device_numeric", keys,
	 "add device 1: /dev/input/event2\n"
	 "  name:     \"gpio-keys\"\n"
	 "[    1564.568377] 0001 0074 00000001\n"
	 "[    1564.568377] 0000 0000 00000000\n",
	 {{1564, 568377, 1, 0x74, 1, keys}, {1564, 568377, 0, 0, 0, keys}}, 0},
	{"one_device_labelled", keys,
	 "[    2311.461360] EV_KEY       KEY_VOLUMEDOWN       DOWN    \n"
	 "[    2311.461360] EV_SYN       SYN_REPORT           00000000\n"
	 "[    2311.561360] 0005         0002                 00000001\n",
	 {{2311, 461360, 1, 114, 1, keys}, {2311, 461360, 0, 0, 0, keys}, {2311, 561360, 5, 2, 1, keys}},
	 0},
	// getevent -r: the rate behind an event, labelled or not, with the
	// device column or without.
	{"rate_behind_an_event_is_skipped", nullptr,
	 "[    1.000000] /nonexistent/event4: 0003 0035 00000001\n"
	 "[    1.000000] /nonexistent/event4: 0000 0000 00000000             rate 117\n"
	 "[    1.008000] /nonexistent/event4: EV_SYN       SYN_REPORT           00000000             rate 125\n"
	 "[    1.016000] /nonexistent/event4: 0000 0000 00000000\trate 60\n",
	 {{1, 0, 3, 0x35, 1, touch}, {1, 0, 0, 0, 0, touch}, {1, 8000, 0, 0, 0, touch},
	  {1, 16000, 0, 0, 0, touch}},
	 0},
	{"rate_behind_an_event_without_the_device_column", keys,
	 "[    2311.461360] EV_KEY       KEY_VOLUMEDOWN       DOWN\n"
	 "[    2311.461360] EV_SYN       SYN_REPORT           00000000             rate 9\n"
	 "[    2311.561360] 0000 0000 00000000 rate\n",
	 {{2311, 461360, 1, 114, 1, keys}, {2311, 461360, 0, 0, 0, keys}, {2311, 561360, 0, 0, 0, keys}},
	 3},
	// Names must fit their field and type; other text still ends the reading.
	{"a_name_of_another_type_ends_the_reading", nullptr,
	 "[    1.000000] /nonexistent/event4: EV_ABS ABS_X 00000001\n"
	 "[    1.000000] /nonexistent/event4: EV_ABS KEY_POWER 00000001\n",
	 {{1, 0, 3, 0, 1, touch}}, 2},
	{"an_unknown_name_ends_the_reading", nullptr,
	 "[    1.000000] /nonexistent/event4: EV_ABS ABS_NOT_THERE 00000001\n", {}, 1},
	{"up_is_no_value_of_an_axis", nullptr,
	 "[    1.000000] /nonexistent/event4: EV_ABS ABS_X UP\n", {}, 1},
	{"text_after_notices_that_is_not_indented_ends_the_reading", nullptr,
	 notices + "name:     \"stray\"\n" + "[    1.000000] /nonexistent/event4: 0001 0002 00000003\n",
	 {}, 10},
	{"a_device_column_where_none_is_expected", keys,
	 "[    1.000000] /nonexistent/event4: 0001 0002 00000003\n", {}, 1},
};

void PrintTo(const capture_case &c, std::ostream *os)
{
	*os << c.name;
}

class capture_cases_test : public ::testing::TestWithParam<capture_case> {};

}  // namespace

TEST_P(capture_cases_test, load_the_events_of_the_capture)
{
	const capture_case &c = GetParam();
	std::string dir = temp_dir_make();
	std::string record = dir + "/capture.txt";
	file_write(record, c.text);

	event_list list;
	stderr_capture capture = stderr_capture_begin();
	if (c.device)
		events_create_for_device(record.c_str(), c.device, &list);
	else
		events_create(record.c_str(), &list);
	std::string err = stderr_capture_end(&capture);

	ASSERT_EQ(list.count, int32_t(c.events.size())) << err;
	// The notices describe the touchscreen with its ids: a device that is
	// not here is said once, not at every event.
	const std::string not_here = "\"sec_touchscreen\" of /nonexistent/event4 is not here (bus "
				     "0000 vendor 0001 product 0000): its events are not played\n";
	bool described = c.text.find("  bus:      0000\n") != std::string::npos;
	std::string want_err;
	for (int32_t i = 0; i < list.count; i++) {
		SCOPED_TRACE(i);
		const input_event &ev = list.entries[i].event;
		const captured &w = c.events[size_t(i)];
		EXPECT_EQ(ev.input_event_sec, w.sec);
		EXPECT_EQ(ev.input_event_usec, w.usec);
		EXPECT_EQ(ev.type, w.type);
		EXPECT_EQ(ev.code, w.code);
		EXPECT_EQ(ev.value, w.value);
		if (described && w.device == touch)
			want_err += want_err.find(not_here) == std::string::npos ? not_here : "";
		else
			want_err += std::string("could not open ") + w.device +
				    ", No such file or directory\n";
	}
	if (c.stop_line)
		want_err += stop_message(record, c.stop_line, c.events.size());
	EXPECT_EQ(err, want_err);
	events_free(&list);
	unlink(record.c_str());
	rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(captures, capture_cases_test, ::testing::ValuesIn(capture_cases),
			 [](const ::testing::TestParamInfo<capture_case> &info) {
				 return std::string(info.param.name);
			 });

TEST(capture_name_value, names_come_from_the_kernel_header)
{
	// A few names from every family, as the kernel's header numbers them.
	struct name_case {
		int field;
		unsigned type;
		const char *name;
		unsigned value;
	};
	const name_case cases[] = {
		{0, 0, "EV_SYN", EV_SYN},        {0, 0, "EV_FF_STATUS", EV_FF_STATUS},
		{1, EV_SYN, "SYN_DROPPED", 3},   {1, EV_KEY, "KEY_RESERVED", 0},
		{1, EV_KEY, "BTN_TOOL_PEN", 0x140}, {1, EV_KEY, "KEY_MIN_INTERESTING", KEY_MUTE},
		{1, EV_REL, "REL_WHEEL", 8},     {1, EV_ABS, "ABS_MT_SLOT", 0x2f},
		{1, EV_SW, "SW_LID", 0},         {1, EV_LED, "LED_CAPSL", 1},
		{1, EV_REP, "REP_PERIOD", 1},
		{2, EV_KEY, "REPEAT", 2},
	};
	for (const name_case &c : cases) {
		unsigned value = 12345;
		EXPECT_TRUE(capture_name_value(c.field, c.type, c.name, strlen(c.name), &value)) << c.name;
		EXPECT_EQ(value, c.value) << c.name;
	}
	unsigned value;
	EXPECT_FALSE(capture_name_value(1, EV_PWR, "KEY_POWER", 9, &value));
	EXPECT_FALSE(capture_name_value(1, EV_FF, "FF_RUMBLE", 9, &value));
	EXPECT_FALSE(capture_name_value(0, 0, "ABS_X", 5, &value));
	EXPECT_FALSE(capture_name_value(1, EV_ABS, "ABS_X", 4, &value));  // "ABS_" alone
	EXPECT_FALSE(capture_name_value(2, EV_ABS, "DOWN", 4, &value));
}
