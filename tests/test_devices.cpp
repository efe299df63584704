// The device table on the host: every way a node can fail admission, and the
// lookup that keeps a path from being opened twice. Admission of real event
// devices is tested in the guest (tests/e2e).
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helpers.h"

TEST(device_open, known_path_gives_its_descriptor_without_opening)
{
	device_list list = {nullptr, 0};
	list.entries = static_cast<device_entry *>(calloc(1, sizeof(device_entry)));
	list.entries[0].fd = dup(0);
	strcpy(list.entries[0].path, "/dev/input/event7");
	list.count = 1;

	int before = fds_open_count();
	EXPECT_EQ(device_open(&list, "/dev/input/event7"), list.entries[0].fd);
	EXPECT_EQ(device_open(&list, "/dev/input/event7"), list.entries[0].fd);
	EXPECT_EQ(fds_open_count(), before);
	EXPECT_EQ(list.count, 1);
	devices_close(&list);
}

TEST(device_open, refusals)
{
	std::string dir = temp_dir_make();
	std::string plain = dir + "/plain";
	file_write(plain, "not a device");
	std::string deleted = dir + "/deleted";
	std::string long_path = "/" + std::string(300, 'x');

	struct refusal {
		std::string path;
		std::string message;  // empty: refused silently
	};
	const refusal cases[] = {
		{dir + "/missing", "could not open " + dir + "/missing, No such file or directory\n"},
		{dir, "could not open " + dir + ", Is a directory\n"},
		{"/dev/null", ""},  // a character device that is not an event device
		{plain, ""},
		{deleted, "could not open " + deleted + ", No such file or directory\n"},
		{long_path, "could not open " + long_path + ", File name too long\n"},
	};

	device_list list = {nullptr, 0};
	int before = fds_open_count();
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.path);
		// A refused path is tried again, message and all, on every call.
		for (int attempt = 0; attempt < 2; attempt++) {
			stderr_capture capture = stderr_capture_begin();
			EXPECT_EQ(device_open(&list, c.path.c_str()), -1);
			EXPECT_EQ(stderr_capture_end(&capture), c.message);
		}
	}
	EXPECT_EQ(list.count, 0);
	EXPECT_EQ(fds_open_count(), before) << "a refused node kept its descriptor";
	devices_close(&list);
	unlink(plain.c_str());
	rmdir(dir.c_str());
}

TEST(devices_scan, lists_every_name_but_dot_and_dot_dot)
{
	std::string dir = temp_dir_make();
	mkdir((dir + "/by-id").c_str(), 0755);
	mkdir((dir + "/.x").c_str(), 0755);  // a dot and one more: tried
	file_write(dir + "/event0", "");
	bool have_node = mknod((dir + "/mice").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

	device_list list = {nullptr, 0};
	int before = fds_open_count();
	stderr_capture capture = stderr_capture_begin();
	devices_scan_dir(&list, dir.c_str());
	std::string err = stderr_capture_end(&capture);

	EXPECT_EQ(list.count, 0);
	EXPECT_EQ(fds_open_count(), before);
	// Only the two folders speak; order follows the directory listing.
	std::string by_id = "could not open " + dir + "/by-id, Is a directory\n";
	std::string dot_x = "could not open " + dir + "/.x, Is a directory\n";
	EXPECT_TRUE(err == by_id + dot_x || err == dot_x + by_id) << err;
	devices_close(&list);

	if (have_node)
		unlink((dir + "/mice").c_str());
	unlink((dir + "/event0").c_str());
	rmdir((dir + "/.x").c_str());
	rmdir((dir + "/by-id").c_str());
	rmdir(dir.c_str());
}

TEST(devices_scan, missing_folder_gives_one_message_and_an_empty_table)
{
	device_list list = {nullptr, 0};
	stderr_capture capture = stderr_capture_begin();
	devices_scan_dir(&list, "/nonexistent-input");
	EXPECT_EQ(stderr_capture_end(&capture),
		  "could not open /nonexistent-input, No such file or directory\n");
	EXPECT_EQ(list.count, 0);
	devices_close(&list);
}

TEST(device_open, foreign_device_nodes_are_never_opened)
{
	// Nodes of our own, so that an inotify watch sees only our opens: the
	// null and zero character devices and a loop block device, none of
	// which the input subsystem serves.
	std::string dir = temp_dir_make();
	struct node {
		const char *name;
		mode_t type;
		dev_t dev;
	};
	const node nodes[] = {
		{"null", S_IFCHR, makedev(1, 3)},
		{"zero", S_IFCHR, makedev(1, 5)},
		{"loop", S_IFBLK, makedev(7, 0)},
	};
	int watch = inotify_init1(IN_NONBLOCK);
	ASSERT_GE(watch, 0);
	std::string record;
	for (const node &n : nodes) {
		std::string path = dir + "/" + n.name;
		if (mknod(path.c_str(), n.type | 0600, n.dev) != 0) {
			close(watch);
			GTEST_SKIP() << "cannot make device nodes here: " << strerror(errno);
		}
		ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
		record += "[       1.000000] " + path + ": 0001 0002 00000003\n";
	}
	file_write(dir + "/record", record);

	device_list list = {nullptr, 0};
	int before = fds_open_count();
	stderr_capture capture = stderr_capture_begin();
	for (const node &n : nodes)
		EXPECT_EQ(device_open(&list, (dir + "/" + n.name).c_str()), -1) << n.name;
	EXPECT_EQ(stderr_capture_end(&capture), "");
	EXPECT_EQ(fds_open_count(), before);
	devices_close(&list);

	// A replay of a file naming them fails their writes, as for any node
	// that is no event device, and opens none of them.
	run_result r = evtape_run({"-p", dir + "/record"});
	EXPECT_EQ(r.status, 0);
	std::string failed = "write fd:-1 event failed, Bad file descriptor\n";
	EXPECT_EQ(r.err, failed + failed + failed);
	char buf[4096];
	EXPECT_EQ(read(watch, buf, sizeof(buf)), -1) << "a foreign node was opened";
	close(watch);

	for (const node &n : nodes)
		unlink((dir + "/" + n.name).c_str());
	unlink((dir + "/record").c_str());
	rmdir(dir.c_str());
}

TEST(device_open_recording, falls_back_to_read_only_where_writing_is_refused)
{
	// A node this user may read but not write: as root, in a child that
	// gives up root first. Replay's open says so; recording's reads the node
	// (which, being no event device here, then fails the queries silently).
	std::string dir = temp_dir_make();
	std::string node = dir + "/event0";
	file_write(node, "");
	chmod(dir.c_str(), 0755);
	chmod(node.c_str(), 0444);
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	pid_t child = fork();
	if (child == 0) {
		dup2(out[1], 2);
		if (geteuid() == 0 && setuid(65534) != 0)
			_exit(2);
		device_list list = {nullptr, 0};
		int before = fds_open_count();
		bool ok = device_open(&list, node.c_str()) == -1;
		fprintf(stderr, "|");
		ok = ok && device_open_recording(&list, node.c_str()) == -1;
		ok = ok && fds_open_count() == before;
		devices_close(&list);
		_exit(ok ? 0 : 1);
	}
	close(out[1]);
	std::string err;
	char buf[512];
	for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;)
		err.append(buf, size_t(n));
	close(out[0]);
	int status = 0;
	waitpid(child, &status, 0);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
	EXPECT_EQ(err, "could not open " + node + ", Permission denied\n|");
	unlink(node.c_str());
	rmdir(dir.c_str());
}
