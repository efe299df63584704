// What a twin copies of its original's description, and what it leaves out;
// the twins themselves are made in the guest (tests/e2e/test_twins.py).
#include <gtest/gtest.h>
#include <libevdev/libevdev.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "helpers.h"
#include "twins.h"

namespace {

struct axis {
	unsigned code;
	input_absinfo info;
};

struct description_case {
	const char *what;
	std::vector<std::pair<unsigned, unsigned>> codes;  // (type, code), axes aside
	std::vector<axis> axes;
	std::vector<unsigned> props;
	std::vector<unsigned> left_out;  // the types the twin must not have
};

libevdev *description_make(const description_case &c)
{
	libevdev *dev = libevdev_new();
	libevdev_set_name(dev, c.what);
	libevdev_set_phys(dev, "i2c-3/input0");
	libevdev_set_id_bustype(dev, 0x18);
	libevdev_set_id_vendor(dev, 0x1234);
	libevdev_set_id_product(dev, 0x5678);
	libevdev_set_id_version(dev, 3);
	for (auto [type, code] : c.codes) {
		int rep = 250;
		libevdev_enable_event_code(dev, type, code, type == EV_REP ? &rep : nullptr);
	}
	for (const axis &a : c.axes)
		libevdev_enable_event_code(dev, EV_ABS, a.code, &a.info);
	for (unsigned prop : c.props)
		libevdev_enable_property(dev, prop);
	return dev;
}

TEST(twin_description_prepare, keeps_all_but_key_repeat_and_force_feedback)
{
	const description_case cases[] = {
		{"touchscreen with slots and resolution",
		 {{EV_KEY, BTN_TOUCH}, {EV_MSC, MSC_TIMESTAMP}},
		 {{ABS_X, {0, 0, 1079, 4, 8, 12}},
		  {ABS_MT_SLOT, {0, 0, 9, 0, 0, 0}},
		  {ABS_MT_TRACKING_ID, {0, 0, 65535, 0, 0, 0}},
		  {ABS_MT_POSITION_X, {0, 0, 1079, 2, 0, 12}},
		  {ABS_MT_POSITION_Y, {0, 0, 2399, 2, 0, 20}}},
		 {INPUT_PROP_DIRECT},
		 {}},
		{"keyboard with repeat and force feedback",
		 {{EV_KEY, KEY_A}, {EV_KEY, KEY_VOLUMEUP}, {EV_MSC, MSC_SCAN}, {EV_LED, LED_CAPSL},
		  {EV_SND, SND_BELL}, {EV_REP, REP_DELAY}, {EV_REP, REP_PERIOD}, {EV_FF, FF_RUMBLE},
		  {EV_FF, FF_PERIODIC}},
		 {},
		 {},
		 {EV_REP, EV_FF}},
		{"switches and a relative wheel",
		 {{EV_SW, SW_LID}, {EV_SW, SW_TABLET_MODE}, {EV_REL, REL_WHEEL}, {EV_KEY, KEY_POWER}},
		 {},
		 {INPUT_PROP_BUTTONPAD},
		 {}},
	};
	for (const description_case &c : cases) {
		SCOPED_TRACE(c.what);
		libevdev *dev = description_make(c);
		twin_description_prepare(dev);

		EXPECT_STREQ(libevdev_get_name(dev), c.what);
		EXPECT_STREQ(libevdev_get_phys(dev), "i2c-3/input0");
		EXPECT_EQ(libevdev_get_id_bustype(dev), 0x18);
		EXPECT_EQ(libevdev_get_id_vendor(dev), 0x1234);
		EXPECT_EQ(libevdev_get_id_product(dev), 0x5678);
		EXPECT_EQ(libevdev_get_id_version(dev), 3);
		for (unsigned type : c.left_out)
			EXPECT_FALSE(libevdev_has_event_type(dev, type)) << type;
		for (auto [type, code] : c.codes) {
			bool dropped = type == EV_REP || type == EV_FF;
			EXPECT_EQ(libevdev_has_event_code(dev, type, code), !dropped)
				<< type << " " << code;
		}
		for (const axis &a : c.axes) {
			const input_absinfo *info = libevdev_get_abs_info(dev, a.code);
			ASSERT_NE(info, nullptr) << a.code;
			EXPECT_EQ(info->minimum, a.info.minimum);
			EXPECT_EQ(info->maximum, a.info.maximum);
			EXPECT_EQ(info->fuzz, a.info.fuzz);
			EXPECT_EQ(info->flat, a.info.flat);
			EXPECT_EQ(info->resolution, a.info.resolution);
		}
		if (libevdev_has_event_code(dev, EV_ABS, ABS_MT_SLOT)) {
			EXPECT_EQ(libevdev_get_num_slots(dev), 10);
		}
		for (unsigned prop = 0; prop < INPUT_PROP_CNT; prop++) {
			bool given = std::find(c.props.begin(), c.props.end(), prop) != c.props.end();
			EXPECT_EQ(libevdev_has_property(dev, prop), given) << prop;
		}
		libevdev_free(dev);
	}
}

}  // namespace

TEST(twin_description_from, carries_a_recorded_description_whole)
{
	// A description as a record file gives it: what the twin is made from.
	device_description d;
	memset(&d, 0, sizeof(d));
	snprintf(d.path, sizeof(d.path), "/dev/input/event2");
	snprintf(d.name, sizeof(d.name), "sec_touchscreen");
	snprintf(d.phys, sizeof(d.phys), "i2c-3");
	d.named = true;
	d.id = {0x18, 0x1234, 0x5678, 3};
	description_code_set(&d, EV_KEY, BTN_TOUCH);
	description_code_set(&d, EV_KEY, KEY_BACK);
	description_code_set(&d, EV_ABS, ABS_MT_SLOT);
	d.abs[ABS_MT_SLOT] = {0, 0, 9, 0, 0, 0};
	description_code_set(&d, EV_ABS, ABS_MT_POSITION_X);
	d.abs[ABS_MT_POSITION_X] = {0, 0, 1079, 2, 4, 12};
	description_code_set(&d, EV_REP, 0);
	description_code_set(&d, EV_FF, FF_RUMBLE);
	description_prop_set(&d, INPUT_PROP_DIRECT);

	libevdev *dev = twin_description_from(&d);
	ASSERT_NE(dev, nullptr);
	twin_description_prepare(dev);
	EXPECT_STREQ(libevdev_get_name(dev), "sec_touchscreen");
	EXPECT_STREQ(libevdev_get_phys(dev), "i2c-3");
	EXPECT_EQ(libevdev_get_id_bustype(dev), 0x18);
	EXPECT_EQ(libevdev_get_id_product(dev), 0x5678);
	EXPECT_TRUE(libevdev_has_event_code(dev, EV_KEY, BTN_TOUCH));
	EXPECT_TRUE(libevdev_has_event_code(dev, EV_KEY, KEY_BACK));
	EXPECT_FALSE(libevdev_has_event_code(dev, EV_KEY, KEY_A));
	EXPECT_EQ(libevdev_get_num_slots(dev), 10);
	const input_absinfo *x = libevdev_get_abs_info(dev, ABS_MT_POSITION_X);
	ASSERT_NE(x, nullptr);
	EXPECT_EQ(std::vector<int>({x->maximum, x->fuzz, x->flat, x->resolution}),
		  std::vector<int>({1079, 2, 4, 12}));
	EXPECT_FALSE(libevdev_has_event_type(dev, EV_REP));
	EXPECT_FALSE(libevdev_has_event_type(dev, EV_FF));
	EXPECT_TRUE(libevdev_has_property(dev, INPUT_PROP_DIRECT));
	EXPECT_FALSE(libevdev_has_property(dev, INPUT_PROP_POINTER));
	libevdev_free(dev);
}
