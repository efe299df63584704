// The watch of the device folder, on a folder of our own: what appears is
// admitted by the first scan's rules, what goes is let go.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.h"
#include "watch.h"

TEST(device_watch, admits_by_the_scan_rules_and_lets_go_what_goes)
{
	std::string dir = temp_dir_make();
	device_watch watch;
	ASSERT_TRUE(device_watch_start(&watch, dir.c_str()));

	// A device of the first scan, standing in as a pipe, whose node goes.
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	file_write(dir + "/event0", "");
	device_list list = {nullptr, 0};
	list.entries = static_cast<device_entry *>(calloc(1, sizeof(device_entry)));
	list.entries[0].fd = p[0];
	strcpy(list.entries[0].path, (dir + "/event0").c_str());
	list.count = 1;
	int before = fds_open_count();

	// A folder speaks as in the scan; a node that is no event device is
	// closed silently; the node that went drops its device.
	mkdir((dir + "/by-id").c_str(), 0755);
	file_write(dir + "/mouse0", "");
	unlink((dir + "/event0").c_str());
	int32_t admitted = -1;
	stderr_capture capture = stderr_capture_begin();
	EXPECT_TRUE(device_watch_read(&watch, &list, &admitted));
	EXPECT_EQ(stderr_capture_end(&capture),
		  "could not open " + dir + "/by-id, Is a directory\n" + dir +
			  "/event0 stopped reporting, no longer recorded\n");
	EXPECT_EQ(admitted, 0);
	EXPECT_EQ(list.count, 0);
	EXPECT_EQ(fds_open_count(), before - 1) << "the dropped device kept its descriptor";

	// Nothing pending: nothing changes, nothing blocks.
	EXPECT_FALSE(device_watch_read(&watch, &list, &admitted));

	device_watch_stop(&watch);
	devices_close(&list);
	close(p[1]);
	unlink((dir + "/mouse0").c_str());
	rmdir((dir + "/by-id").c_str());
	rmdir(dir.c_str());
}

TEST(device_watch, a_watch_that_cannot_be_set_up_says_so_once)
{
	std::string dir = temp_dir_make();
	file_write(dir + "/file", "");
	struct start_case {
		std::string path, message;
	};
	const start_case cases[] = {
		{dir + "/file", "could not watch " + dir +
					"/file, Not a directory: devices added later are not recorded\n"},
		{dir + "/missing", ""},  // the scan says the folder is missing
	};
	for (const start_case &c : cases) {
		device_watch watch;
		stderr_capture capture = stderr_capture_begin();
		EXPECT_FALSE(device_watch_start(&watch, c.path.c_str()));
		EXPECT_EQ(stderr_capture_end(&capture), c.message);
		EXPECT_EQ(watch.fd, -1);
		device_watch_stop(&watch);
	}
	unlink((dir + "/file").c_str());
	rmdir(dir.c_str());
}
