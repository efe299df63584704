// Shared helpers of the test suite: temp folders, files, the built binary.
#pragma once

#include <string>
#include <vector>

#include "devices.h"
#include "events.h"

struct run_result {
	int status;        // exit status, or 128 + signal when killed
	std::string out;
	std::string err;
};

// Runs the built evtape with `args`; when `kill_after_ms` is above 0 the
// process is sent SIGTERM after that long (for runs that never end).
run_result evtape_run(const std::vector<std::string> &args, int kill_after_ms = 0,
		      const std::string &cwd = "");
std::string evtape_binary();

std::string temp_dir_make();
std::string file_read(const std::string &path);
void file_write(const std::string &path, const std::string &text);
int fds_open_count();

// Collects what the code under test writes to standard error.
struct stderr_capture {
	int saved_fd;
	std::string path;
};
stderr_capture stderr_capture_begin();
std::string stderr_capture_end(stderr_capture *capture);

input_event event_make(long sec, long usec, unsigned type, unsigned code, int value);
