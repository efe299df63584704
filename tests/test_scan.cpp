// The record reader against the C library's own formatted input (see
// scan_reference.h). Random mutations of record lines probe the corners
// (signs, 0x prefixes, widths, stray white space).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>

#include "scan_reference.h"

namespace {

void expect_same(const std::string &text, bool no_device = false)
{
	std::vector<scanned> want = no_device ? scan_with_fscanf_no_device(text.data(), text.size())
					      : scan_with_fscanf(text.data(), text.size());
	std::vector<scanned> got = scan_with_capture(text.data(), text.size(), no_device);
	ASSERT_EQ(got.size(), want.size()) << "text: " << ::testing::PrintToString(text);
	for (size_t i = 0; i < want.size(); i++) {
		SCOPED_TRACE(::testing::PrintToString(text));
		EXPECT_EQ(got[i].sec, want[i].sec);
		EXPECT_EQ(got[i].usec, want[i].usec);
		EXPECT_EQ(got[i].type, want[i].type);
		EXPECT_EQ(got[i].code, want[i].code);
		EXPECT_EQ(got[i].value, want[i].value);
		EXPECT_EQ(got[i].token, want[i].token);
	}
}

}  // namespace

TEST(capture_next, reads_as_the_c_library_does)
{
	const char *corners[] = {
		"[1.2] /d: 0x 1 2\n", "[1.2] /d: 0xg 1 2\n", "[1.2] /d: -1 -0x1 -ffffffff\n",
		"[1.2] /d: +1 +2 +3\n", "[+.2] /d: 1 2 3\n", "[-1.-2] /d: 1 2 3\n",
		"[1.+12345] /d: 1 2 3\n", "[1.+123456] /d: 1 2 3\n", "[1.-] /d: 1 2 3\n",
		"[99999999999999999999.1] /d: 1 2 3\n", "[-99999999999999999999.1] /d: 1 2 3\n",
		"[1.2] /d: 0X0x 1 2\n", "[1.2] /d: 00000 1 2\n", "[1.2] /d: 123456789 1 2\n",
		"[1.2]\n\n/d:\t1\r\n2\f3\v[3.4] e: 4 5 6", "[1.2] /d: 1 2", "[1.2] /d:", "[",
		"[1.2] /d: 1 2 fffffffff\n", "[1.2] /d: x 2 3\n",
	};
	for (const char *text : corners)
		expect_same(text);
	std::string with_nul = "[1.2] /d\0ev: 1 2 3\n[2.3] /e: 4 5 6\n";
	with_nul[8] = '\0';
	expect_same(with_nul);
	expect_same("[1.2] /" + std::string(5000, 'p') + ": 1 2 3\n");
}

TEST(capture_next, random_mutations_read_as_the_c_library_does)
{
	// With the device column, and without it as getevent DEVICE writes.
	const std::string bases[] = {"[   20897.702414] /dev/input/event1: 0003 0035 000000b1\n"
				     "[   20897.712414] /dev/input/event2: 0000 0000 ffffffff\n",
				     "[   20897.702414] 0003 0035 000000b1\n"
				     "[   20897.712414] 0000 0000 ffffffff\n"};
	const std::string alphabet = "[]. :-+0123456789abcdefABCDEFxX\n\r\tg";
	std::mt19937 random(20261218);
	for (int round = 0; round < 20000; round++) {
		bool no_device = round % 2;
		std::string text = bases[no_device];
		int mutations = 1 + int(random() % 4);
		for (int m = 0; m < mutations; m++) {
			size_t at = random() % (text.size() + 1);
			char c = alphabet[random() % alphabet.size()];
			switch (random() % 3) {
			case 0:
				text.insert(at, 1, c);
				break;
			case 1:
				if (at < text.size())
					text.erase(at, 1);
				break;
			default:
				if (at < text.size())
					text[at] = c;
				break;
			}
		}
		expect_same(text, no_device);
		if (HasFailure())
			return;
	}
}
