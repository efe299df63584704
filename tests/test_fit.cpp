// Fitting a described device to the node that plays it: which node is the
// same device, and how its axes are scaled.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "fit.h"

namespace {

device_description described(const char *name, input_id id)
{
	device_description d;
	memset(&d, 0, sizeof(d));
	snprintf(d.name, sizeof(d.name), "%s", name);
	d.named = true;
	d.identified = true;
	d.id = id;
	return d;
}

void axis(device_description *d, unsigned code, int min, int max)
{
	description_code_set(d, EV_ABS, code);
	d->abs[code].minimum = min;
	d->abs[code].maximum = max;
}

}  // namespace

TEST(fit_value, linear_rounded_and_clamped)
{
	struct value_case {
		fit_range from, to;
		int32_t value, fitted;
	};
	const value_case cases[] = {
		{{0, 1079}, {0, 2159}, 0, 0},
		{{0, 1079}, {0, 2159}, 1079, 2159},
		{{0, 1079}, {0, 2159}, 540, 1081},     // 540 * 2159 / 1079 = 1080.5...
		{{0, 1079}, {0, 1439}, 100, 133},      // 133.4 down
		{{0, 2}, {0, 1}, 1, 1},                // 0.5 rounds up
		{{-100, 100}, {0, 1000}, 0, 500},
		{{0, 1079}, {0, 2159}, 2000, 2159},    // beyond the recorded range: clamped
		{{0, 1079}, {0, 2159}, -5, 0},
		{{INT32_MIN, INT32_MAX}, {0, 1}, INT32_MAX, 1},  // spans past 32 bits
		{{0, 4095}, {INT32_MIN, INT32_MAX}, 4095, INT32_MAX},
		{{0, 255}, {7, 7}, 100, 7},            // a node range of one value
	};
	for (const value_case &c : cases)
		EXPECT_EQ(fit_value(c.from, c.to, c.value), c.fitted)
			<< c.value << " of " << c.from.min << ".." << c.from.max << " onto "
			<< c.to.min << ".." << c.to.max;
}

TEST(fit_scale_make, only_axes_whose_ranges_differ_and_never_slots_or_ids)
{
	device_description rec = described("touch", {0x18, 1, 2, 3});
	device_description node = rec;
	axis(&rec, ABS_MT_POSITION_X, 0, 1079);
	axis(&node, ABS_MT_POSITION_X, 0, 2159);
	axis(&rec, ABS_MT_POSITION_Y, 0, 2399);
	axis(&node, ABS_MT_POSITION_Y, 0, 2399);  // equal: untouched
	axis(&rec, ABS_MT_SLOT, 0, 9);
	axis(&node, ABS_MT_SLOT, 0, 4);
	axis(&rec, ABS_MT_TRACKING_ID, 0, 65535);
	axis(&node, ABS_MT_TRACKING_ID, 0, 1000);
	axis(&rec, ABS_PRESSURE, 0, 0);           // a description without a range
	axis(&node, ABS_PRESSURE, 0, 255);
	axis(&rec, ABS_DISTANCE, 0, 10);          // an axis the node lacks
	axis(&node, ABS_X, 0, 100);               // one the file lacks

	fit_scale scale;
	fit_scale_make(rec, node, &scale);
	EXPECT_EQ(scale.count, 1);
	for (unsigned code = 0; code <= ABS_MAX; code++)
		EXPECT_EQ(scale.scaled[code], code == ABS_MT_POSITION_X) << code;

	input_event ev = {};
	ev.type = EV_ABS;
	ev.code = ABS_MT_POSITION_X;
	ev.value = 1079;
	EXPECT_TRUE(fit_event(scale, &ev));
	EXPECT_EQ(ev.value, 2159);
	ev.code = ABS_MT_TRACKING_ID;
	ev.value = 65000;
	EXPECT_FALSE(fit_event(scale, &ev));
	EXPECT_EQ(ev.value, 65000);
	ev.type = EV_KEY;
	ev.code = ABS_MT_POSITION_X;
	EXPECT_FALSE(fit_event(scale, &ev));
}

TEST(fit_scale_make, axes_that_name_a_kind_are_copied_onto_any_range)
{
	// Another model's touchscreen: its kernel gives tool types another
	// maximum (2 or 15), its blob ids another count; each value stays.
	struct kind_case {
		unsigned code;
		fit_range recorded, node;
		int32_t value;
	};
	const kind_case cases[] = {
		{ABS_MT_TOOL_TYPE, {0, 15}, {0, 2}, MT_TOOL_PEN},
		{ABS_MT_TOOL_TYPE, {0, 15}, {0, 2}, MT_TOOL_PALM},
		{ABS_MT_TOOL_TYPE, {0, 2}, {0, 15}, MT_TOOL_PEN},
		{ABS_MT_TOOL_TYPE, {0, 2}, {0, 15}, MT_TOOL_FINGER},
		{ABS_MT_BLOB_ID, {0, 9}, {0, 99}, 3},
		{ABS_MT_SLOT, {0, 9}, {0, 4}, 2},
		{ABS_MT_TRACKING_ID, {0, 65535}, {0, 1000}, 900},
	};
	for (const kind_case &c : cases) {
		SCOPED_TRACE(std::to_string(c.code) + " value " + std::to_string(c.value));
		device_description rec = described("touch", {0x18, 1, 2, 3});
		device_description node = described("other touch", {0x18, 4, 5, 6});
		axis(&rec, c.code, c.recorded.min, c.recorded.max);
		axis(&node, c.code, c.node.min, c.node.max);
		// A quantity beside it is still scaled.
		axis(&rec, ABS_MT_POSITION_X, 0, 1079);
		axis(&node, ABS_MT_POSITION_X, 0, 2159);
		fit_scale scale;
		fit_scale_make(rec, node, &scale);
		EXPECT_EQ(scale.count, 1);
		EXPECT_FALSE(scale.scaled[c.code]);
		input_event ev = {};
		ev.type = EV_ABS;
		ev.code = uint16_t(c.code);
		ev.value = c.value;
		EXPECT_FALSE(fit_event(scale, &ev));
		EXPECT_EQ(ev.value, c.value);
		ev.code = ABS_MT_POSITION_X;
		ev.value = 1079;
		EXPECT_TRUE(fit_event(scale, &ev));
		EXPECT_EQ(ev.value, 2159);
	}
}

TEST(fit_same_device, name_bus_vendor_and_product)
{
	device_description a = described("sec_touchscreen", {0x18, 0x1234, 0x5678, 3});
	struct same_case {
		const char *what;
		device_description b;
		bool same;
	};
	device_description other_version = a, other_phys = a, unidentified = a;
	other_version.id.version = 9;
	snprintf(other_phys.phys, sizeof(other_phys.phys), "i2c-9");
	unidentified.identified = false;
	const same_case cases[] = {
		{"itself", a, true},
		{"another version", other_version, true},
		{"another location", other_phys, true},
		{"another name", described("gpio-keys", {0x18, 0x1234, 0x5678, 3}), false},
		{"another bus", described("sec_touchscreen", {0x3, 0x1234, 0x5678, 3}), false},
		{"another vendor", described("sec_touchscreen", {0x18, 0x1235, 0x5678, 3}), false},
		{"another product", described("sec_touchscreen", {0x18, 0x1234, 0x5679, 3}), false},
		{"a notice without ids", unidentified, false},
	};
	for (const same_case &c : cases)
		EXPECT_EQ(fit_same_device(a, c.b), c.same) << c.what;
}
