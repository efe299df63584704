// screenrecord's frames as the source reads them: the header and the rows, a
// frame cut short, headers that lie, a frame of another aspect with its bars,
// and the stillness rule, fed byte by byte where it matters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "frames.h"
#include "screen_paint.h"

namespace {

const int64_t ms = 1000 * 1000;

screen_signature pixels_signature(const paint_image &im)
{
	std::string raw = frame_raw(im);
	screen_signature s = {};
	char why[160] = "";
	EXPECT_TRUE(screen_pixels_signature(reinterpret_cast<const uint8_t *>(raw.data()) + 20,
					    uint32_t(im.width), uint32_t(im.height),
					    size_t(im.width) * 3, 3, screen_cols, screen_rows, &s, why,
					    sizeof(why)))
		<< why;
	return s;
}

int32_t feed(frames_source *s, const std::string &bytes, int64_t now, std::string *why = nullptr)
{
	char reason[200] = "";
	int32_t n = frames_feed(s, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), now,
				reason, sizeof(reason));
	if (why)
		*why = reason;
	return n;
}

std::string word(uint32_t v)
{
	return std::string(reinterpret_cast<const char *>(&v), 4);
}

struct frames_fixture : ::testing::Test {
	frames_source s;
	void SetUp() override { frames_init(&s, 1080, 2400, screen_cols, screen_rows); }
	void TearDown() override { frames_close(&s); }
};

}  // namespace

TEST_F(frames_fixture, the_size_asked_has_the_displays_aspect)
{
	EXPECT_EQ(s.width, frames_width);
	EXPECT_EQ(s.height % 2, 0);
	EXPECT_NEAR(double(s.height) / s.width, 2400.0 / 1080, 0.02);
}

TEST_F(frames_fixture, frames_give_the_signature_of_their_content)
{
	const paint_image home = paint(page_home(), 144, 320);
	const screen_signature want = pixels_signature(home);
	struct frame_case {
		const char *name;
		std::string bytes;
		int32_t pieces;  // fed in this many parts
	} cases[] = {
		{"RGB_888 rows", frame_raw(home), 1},
		{"rows with padding after their pixels", frame_raw(home, 5), 1},
		{"byte by byte", frame_raw(home), int32_t(frame_raw(home).size())},
		{"another aspect: bars left and right", frame_raw(paint_barred(home, 200, 320, 28, 0)), 3},
		{"another aspect: bars above and below", frame_raw(paint_barred(paint(page_home(), 90, 200),
										   120, 200, 15, 0)),
		 1},
	};
	for (const frame_case &c : cases) {
		SCOPED_TRACE(c.name);
		frames_close(&s);
		frames_init(&s, 1080, 2400, screen_cols, screen_rows);
		size_t step = (c.bytes.size() + size_t(c.pieces) - 1) / size_t(c.pieces);
		int32_t taken = 0;
		for (size_t at = 0; at < c.bytes.size(); at += step)
			taken += feed(&s, c.bytes.substr(at, step), 100 * ms);
		ASSERT_EQ(taken, 1);
		EXPECT_LE(screen_distance(s.latest, want), screen_match_max);
		screen_signature other = {};
		ASSERT_TRUE(frames_latest(&s, 8, 16, &other));
		EXPECT_EQ(other.cols, 8);
	}
	// The bars themselves would be another screen.
	frames_close(&s);
	frames_init(&s, 200, 320, screen_cols, screen_rows);
	feed(&s, frame_raw(paint_barred(home, 200, 320, 28, 0)), 100 * ms);
	EXPECT_GT(screen_distance(s.latest, want), screen_match_max);
}

TEST_F(frames_fixture, a_frame_cut_short_is_none_and_the_next_one_counts)
{
	std::string whole = frame_raw(paint(page_home(), 144, 320));
	EXPECT_EQ(feed(&s, whole.substr(0, whole.size() / 2), 100 * ms), 0);
	EXPECT_FALSE(s.have);
	frames_feed_end(&s);  // the child ended mid-frame
	EXPECT_EQ(feed(&s, whole + whole.substr(0, 30), 200 * ms), 1);
	EXPECT_EQ(feed(&s, whole.substr(30), 300 * ms), 1);
	EXPECT_EQ(s.frames, 2);
}

TEST_F(frames_fixture, headers_that_lie_are_refused_with_their_reason)
{
	std::string rows(16 * 3 * 4, '\0');
	struct bad_case {
		const char *name;
		std::string bytes;
		const char *why;
	} cases[] = {
		{"a length that is not the rows'", word(100) + word(16) + word(4) + word(48) + word(3),
		 "printed a frame header of no known form (100 bytes for 16x4, 48 bytes a row)"},
		{"rows shorter than their pixels", word(16 + 40 * 4) + word(16) + word(4) + word(40) + word(3),
		 "printed a frame header of no known form (176 bytes for 16x4, 40 bytes a row)"},
		{"no pixels", word(16) + word(0) + word(0) + word(0) + word(3),
		 "printed a frame header of no known form (16 bytes for 0x0, 0 bytes a row)"},
		{"sides that overflow", word(16) + word(0xffffffffu) + word(0xffffffffu) +
					       word(0xffffffffu) + word(3),
		 "printed a frame header of no known form (16 bytes for 4294967295x4294967295, "
		 "4294967295 bytes a row)"},
		{"RGBA_8888", word(16 + 64 * 4) + word(16) + word(4) + word(64) + word(1),
		 "printed a frame in pixel format 1, not RGB_888"},
		{"text", "screenrecord: unknown format\n", "printed a frame in pixel format 2003791467, not RGB_888"},
	};
	for (const bad_case &c : cases) {
		SCOPED_TRACE(c.name);
		frames_close(&s);
		frames_init(&s, 1080, 2400, screen_cols, screen_rows);
		std::string why;
		EXPECT_EQ(feed(&s, c.bytes + rows, 100 * ms, &why), -1);
		EXPECT_EQ(why, c.why);
		EXPECT_FALSE(s.have);
	}
}

TEST_F(frames_fixture, still_once_no_frame_changed_the_screen_for_the_window)
{
	paint_page page = page_home();
	auto frame_of = [](const paint_page &p) { return frame_raw(paint(p, 144, 320)); };
	const int64_t t0 = 1000 * ms;
	EXPECT_FALSE(frames_still(&s, t0));  // no frame yet
	feed(&s, frame_of(page), t0);
	EXPECT_FALSE(frames_still(&s, t0 + frames_still_ns - 1));
	EXPECT_TRUE(frames_still(&s, t0 + frames_still_ns));
	// A blinking cursor and a clock send frames and change nothing.
	page.cursor = false;
	feed(&s, frame_of(page), t0 + 100 * ms);
	page.clock = "12:05";
	feed(&s, frame_of(page), t0 + 140 * ms);
	EXPECT_TRUE(frames_still(&s, t0 + frames_still_ns));
	// Another page does.
	int64_t t1 = t0 + 500 * ms;
	feed(&s, frame_of(page_detail()), t1);
	EXPECT_FALSE(frames_still(&s, t1 + frames_still_ns - 1));
	EXPECT_TRUE(frames_still(&s, t1 + frames_still_ns));
	// A fade: every frame near the one before, the screen far from where
	// it began.
	int64_t t2 = t1 + 500 * ms;
	bool changed = false;
	for (int step = 1; step <= 8; step++) {
		paint_image im = paint(page_detail(), 144, 320);
		for (size_t i = 0; i < im.rgba.size(); i += 4)
			for (int k = 0; k < 3; k++)
				im.rgba[i + k] = uint8_t(im.rgba[i + k] * (8 - step) / 8);
		feed(&s, frame_raw(im), t2 + step * 16 * ms);
		changed |= s.changed_ns == t2 + step * 16 * ms;
	}
	EXPECT_TRUE(changed);
	EXPECT_FALSE(frames_still(&s, t2 + 8 * 16 * ms));
	// A frame under way is a change under way, whatever the frame before.
	int64_t t3 = t2 + 2000 * ms;
	feed(&s, frame_of(page_home()), t3);
	ASSERT_TRUE(frames_still(&s, t3 + frames_still_ns));
	std::string next = frame_of(page_detail());
	feed(&s, next.substr(0, next.size() / 2), t3 + frames_still_ns);
	EXPECT_FALSE(frames_still(&s, t3 + 2 * frames_still_ns));
	feed(&s, next.substr(next.size() / 2), t3 + 2 * frames_still_ns);
	EXPECT_FALSE(frames_still(&s, t3 + 2 * frames_still_ns));
	EXPECT_TRUE(frames_still(&s, t3 + 3 * frames_still_ns));
	// A child that has not yet given its first frame (a restart) shows no
	// still screen: the screen may have changed in between.
	frames_stop(&s);
	EXPECT_FALSE(frames_still(&s, t2 + 10 * 1000 * ms));
}

// Where the system keeps the child's pipe smaller than a frame (a user's
// pipe quota, a lower pipe-max-size), every frame fills it: that is no
// child held back, and the child goes on, not restarted at each frame.
TEST_F(frames_fixture, a_pipe_smaller_than_a_frame_is_no_reason_to_restart)
{
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
	ASSERT_GT(fcntl(fds[0], F_SETPIPE_SZ, 65536), 0);
	s.fd = fds[0];
	s.pipe_size = size_t(fcntl(fds[0], F_GETPIPE_SZ));
	snprintf(s.program, sizeof(s.program), "/nonexistent/screenrecord");  // no restart can run
	const std::string frame = frame_raw(paint(page_home(), 144, 320));
	ASSERT_GT(frame.size(), s.pipe_size);
	fcntl(fds[1], F_SETFL, 0);  // the child's writes block
	signal(SIGPIPE, SIG_IGN);    // where the test fails, its reader goes
	std::thread child([&] {
		for (int i = 0; i < 3; i++)
			if (write(fds[1], frame.data(), frame.size()) != ssize_t(frame.size()))
				break;
	});
	char why[256] = "";
	frames_step step = frames_idle;
	for (int reads = 0; s.frames < 3 && reads < 10000 && step != frames_failed; reads++) {
		pollfd p = {s.fd, POLLIN, 0};
		poll(&p, 1, 1000);
		step = frames_read(&s, 100 * ms, why, sizeof(why));
	}
	EXPECT_EQ(s.starts, 0);
	EXPECT_NE(step, frames_failed) << why;
	EXPECT_EQ(s.frames, 3);
	frames_stop(&s);
	child.join();
	close(fds[1]);
	signal(SIGPIPE, SIG_DFL);
}
