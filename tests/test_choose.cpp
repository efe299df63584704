// What kind of device a recording with -e takes, from its capabilities: the
// kinds evtape-edit tells apart, by the same rules.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "choose.h"

namespace {

struct caps_case {
	const char *name;
	std::vector<unsigned> types;
	std::vector<unsigned> keys, rel, abs, props;
	const char *kind;
};

const caps_case caps_cases[] = {
	{"a_multitouch_screen", {EV_KEY, EV_ABS}, {BTN_TOUCH}, {},
	 {ABS_MT_SLOT, ABS_MT_TRACKING_ID, ABS_MT_POSITION_X, ABS_MT_POSITION_Y}, {INPUT_PROP_DIRECT},
	 "touchscreen"},
	{"a_single_touch_screen", {EV_KEY, EV_ABS}, {BTN_TOUCH}, {}, {ABS_X, ABS_Y}, {},
	 "touchscreen"},
	{"a_touchpad", {EV_KEY, EV_ABS}, {BTN_TOUCH, BTN_TOOL_FINGER, BTN_LEFT}, {},
	 {ABS_MT_SLOT, ABS_MT_POSITION_X}, {INPUT_PROP_POINTER}, "touchpad"},
	{"a_mouse", {EV_KEY, EV_REL}, {BTN_LEFT, BTN_RIGHT}, {REL_X, REL_Y, REL_WHEEL}, {}, {},
	 "mouse"},
	{"gpio_keys_with_a_lid_switch", {EV_KEY, EV_SW}, {KEY_POWER, KEY_VOLUMEUP}, {}, {}, {},
	 "keys"},
	{"a_headphone_jack", {EV_SW}, {}, {}, {}, {}, "switch"},
	{"a_proximity_sensor", {EV_ABS}, {}, {}, {ABS_DISTANCE}, {}, "sensor"},
	{"an_accelerometer", {EV_ABS}, {}, {}, {ABS_X, ABS_Y, ABS_Z}, {INPUT_PROP_ACCELEROMETER},
	 "sensor"},
	{"a_gamepad_of_buttons", {EV_KEY}, {BTN_A, BTN_B}, {}, {}, {}, "keys"},
	{"nothing", {}, {}, {}, {}, {}, "other"},
};

class choose_kind : public testing::TestWithParam<caps_case> {};

void bits_set(uint8_t *bits, const std::vector<unsigned> &ns)
{
	for (unsigned n : ns)
		bits[n / 8] |= uint8_t(1u << (n % 8));
}

TEST_P(choose_kind, from_the_capabilities)
{
	const caps_case &c = GetParam();
	device_caps caps;
	memset(&caps, 0, sizeof(caps));
	bits_set(caps.types, c.types);
	bits_set(caps.keys, c.keys);
	bits_set(caps.rel, c.rel);
	bits_set(caps.abs, c.abs);
	bits_set(caps.props, c.props);
	EXPECT_STREQ(device_kind(caps), c.kind);
}

INSTANTIATE_TEST_SUITE_P(cases, choose_kind, testing::ValuesIn(caps_cases),
			 [](const testing::TestParamInfo<caps_case> &info) {
				 return std::string(info.param.name);
			 });

}  // namespace
