#include "helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

std::string evtape_binary()
{
	return EVTAPE_BINARY;
}

static void fd_drain(int fd, std::string *into)
{
	char buf[4096];
	ssize_t n = read(fd, buf, sizeof(buf));
	if (n > 0)
		into->append(buf, size_t(n));
}

long long now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

long long now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::string stop_message(const std::string &file, long line, size_t events)
{
	return "could not read " + file + " past line " + std::to_string(line) + ", " +
	       std::to_string(events) + " events loaded\n";
}

run_result evtape_run(const std::vector<std::string> &args, const run_check &stop_when,
		      const std::string &cwd, const std::string &input)
{
	std::vector<std::string> argv_s;
	std::istringstream emulator(EVTAPE_EMULATOR);
	for (std::string word; emulator >> word;)
		argv_s.push_back(word);
	argv_s.push_back(evtape_binary());
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &s : argv_s)
		argv.push_back(&s[0]);
	argv.push_back(nullptr);

	int out_pipe[2], err_pipe[2];
	if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
		abort();
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out_pipe[1], 1);
		dup2(err_pipe[1], 2);
		close(out_pipe[0]);
		close(err_pipe[0]);
		if (!input.empty()) {
			int in = open(input.c_str(), O_RDONLY);
			if (in < 0 || dup2(in, 0) < 0)
				_exit(126);
		}
		if (!cwd.empty() && chdir(cwd.c_str()) != 0)
			_exit(126);
		execv(argv[0], argv.data());
		_exit(127);
	}
	close(out_pipe[1]);
	close(err_pipe[1]);

	run_result result = {0, "", ""};
	long long deadline = now_ms() + 30000;
	bool killed = false;
	pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
	while (fds[0].fd >= 0 || fds[1].fd >= 0) {
		if (stop_when && !killed && (stop_when(result) || now_ms() > deadline)) {
			kill(pid, SIGTERM);
			killed = true;
		}
		// Without a condition the run is waited for; with one it is
		// checked every few milliseconds.
		if (poll(fds, 2, stop_when && !killed ? 5 : -1) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			if (!fds[i].revents)
				continue;
			std::string *into = i == 0 ? &result.out : &result.err;
			size_t before = into->size();
			fd_drain(fds[i].fd, into);
			if (into->size() == before) {
				close(fds[i].fd);
				fds[i].fd = -1;
			}
		}
	}
	int status = 0;
	waitpid(pid, &status, 0);
	result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	return result;
}

std::string temp_dir_make()
{
	const char *base = getenv("TMPDIR");
	std::string tmpl = std::string(base ? base : "/tmp") + "/evtape-test-XXXXXX";
	if (!mkdtemp(&tmpl[0]))
		abort();
	return tmpl;
}

std::string file_read(const std::string &path)
{
	std::string text;
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return text;
	for (;;) {
		size_t before = text.size();
		fd_drain(fd, &text);
		if (text.size() == before)
			break;
	}
	close(fd);
	return text;
}

void file_write(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
		abort();
	close(fd);
}

int fds_open_count()
{
	int count = 0;
	DIR *d = opendir("/proc/self/fd");
	while (dirent *de = readdir(d))
		count += de->d_name[0] != '.';
	closedir(d);
	return count - 1;  // the listing's own descriptor
}

stderr_capture stderr_capture_begin()
{
	fflush(stderr);
	stderr_capture capture;
	capture.path = temp_dir_make() + "/stderr";
	capture.saved_fd = dup(2);
	int fd = open(capture.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	dup2(fd, 2);
	close(fd);
	return capture;
}

std::string stderr_capture_end(stderr_capture *capture)
{
	fflush(stderr);
	dup2(capture->saved_fd, 2);
	close(capture->saved_fd);
	std::string text = file_read(capture->path);
	unlink(capture->path.c_str());
	rmdir(capture->path.substr(0, capture->path.rfind('/')).c_str());
	return text;
}

input_event event_make(long sec, long usec, unsigned type, unsigned code, int value)
{
	input_event ev = {};
	ev.input_event_sec = sec;
	ev.input_event_usec = usec;
	ev.type = uint16_t(type);
	ev.code = uint16_t(code);
	ev.value = value;
	return ev;
}
