// Shared helpers of the test suite: temp folders, files, the built binary.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "devices.h"
#include "events.h"

struct run_result {
	int status;        // exit status, or 128 + signal when killed
	std::string out;
	std::string err;
};

// Runs the built evtape with `args` in `cwd` until it exits. A run that never
// ends by itself is given `stop_when`: it is sent SIGTERM once that holds of
// what it printed so far, or after 30 s at the latest. Its standard input is
// the file `input` when one is named.
using run_check = std::function<bool(const run_result &)>;
run_result evtape_run(const std::vector<std::string> &args, const run_check &stop_when = nullptr,
		      const std::string &cwd = "", const std::string &input = "");
std::string evtape_binary();
// CLOCK_MONOTONIC in milliseconds and in nanoseconds.
long long now_ms();
long long now_ns();

// The loader's message for a file whose reading stopped early at `line`.
std::string stop_message(const std::string &file, long line, size_t events);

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
