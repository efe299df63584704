#include "screen.h"

#include "clock.h"
#include "stop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static uint32_t word_at(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static int pixel_bytes(uint32_t format)
{
	switch (format) {
	case 1:  // RGBA_8888
	case 2:  // RGBX_8888
	case 5:  // BGRA_8888
		return 4;
	case 3:  // RGB_888
		return 3;
	case 4:  // RGB_565
		return 2;
	default:
		return 0;
	}
}

static unsigned pixel_grey(const uint8_t *p, uint32_t format)
{
	unsigned r, g, b;
	if (format == 4) {
		unsigned v = unsigned(p[0]) | unsigned(p[1]) << 8;
		unsigned r5 = v >> 11, g6 = v >> 5 & 63, b5 = v & 31;
		r = r5 << 3 | r5 >> 2;
		g = g6 << 2 | g6 >> 4;
		b = b5 << 3 | b5 >> 2;
	} else if (format == 5) {
		b = p[0], g = p[1], r = p[2];
	} else {
		r = p[0], g = p[1], b = p[2];
	}
	return (77 * r + 150 * g + 29 * b) >> 8;
}

bool screen_image_signature(const uint8_t *data, size_t size, int32_t cols, int32_t rows,
			    screen_signature *out, char *why, size_t why_size)
{
	if (cols < 1 || rows < 1 || cols > screen_side_max || rows > screen_side_max) {
		snprintf(why, why_size, "no grid of %dx%d", int(cols), int(rows));
		return false;
	}
	if (size < 12) {
		snprintf(why, why_size, "printed %zu bytes, no raw image", size);
		return false;
	}
	uint32_t width = word_at(data), height = word_at(data + 4), format = word_at(data + 8);
	int bytes = pixel_bytes(format);
	if (bytes == 0) {
		snprintf(why, why_size, "printed pixel format %u, not one read here", unsigned(format));
		return false;
	}
	// 32 bits a side at most: width x height fits 64 bits, but times the
	// bytes of a pixel it may wrap (2^31 x 2^31 x 4 is 0). Only an image
	// the output can hold is multiplied out; that also bounds the width
	// that the cells' table below takes.
	uint64_t pixels = uint64_t(width) * height;
	bool fits = width > 0 && height > 0 && pixels <= uint64_t(size) / uint64_t(bytes);
	pixels *= uint64_t(bytes);
	size_t start;
	if (fits && size - 12 == pixels)
		start = 12;
	else if (fits && size >= 16 && size - 16 == pixels)
		start = 16;  // the colour space follows the format
	else {
		snprintf(why, why_size, "printed %zu bytes for an image of %ux%u in format %u", size,
			 unsigned(width), unsigned(height), unsigned(format));
		return false;
	}
	return screen_pixels_signature(data + start, width, height, size_t(width) * unsigned(bytes),
				       format, cols, rows, out, why, why_size);
}

bool screen_pixels_signature(const uint8_t *pixels, uint32_t width, uint32_t height, size_t stride,
			     uint32_t format, int32_t cols, int32_t rows, screen_signature *out,
			     char *why, size_t why_size)
{
	int bytes = pixel_bytes(format);
	if (cols < 1 || rows < 1 || cols > screen_side_max || rows > screen_side_max || bytes == 0 ||
	    width == 0 || height == 0) {
		snprintf(why, why_size, "no grid of %dx%d for %ux%u pixels in format %u", int(cols),
			 int(rows), unsigned(width), unsigned(height), unsigned(format));
		return false;
	}
	// Each pixel counts in the cell its column and row fall in.
	int32_t *cell_of_x = static_cast<int32_t *>(calloc(width, sizeof(int32_t)));
	uint64_t sums[screen_cells_max] = {};
	uint32_t counts[screen_cells_max] = {};
	if (!cell_of_x) {
		snprintf(why, why_size, "%s", strerror(ENOMEM));
		return false;
	}
	for (uint32_t x = 0; x < width; x++)
		cell_of_x[x] = int32_t(uint64_t(x) * uint64_t(cols) / width);
	for (uint32_t y = 0; y < height; y++) {
		int32_t row = int32_t(uint64_t(y) * uint64_t(rows) / height) * cols;
		const uint8_t *p = pixels + size_t(y) * stride;
		for (uint32_t x = 0; x < width; x++, p += bytes) {
			sums[row + cell_of_x[x]] += pixel_grey(p, format);
			counts[row + cell_of_x[x]]++;
		}
	}
	free(cell_of_x);
	out->cols = cols;
	out->rows = rows;
	memset(out->levels, 0, sizeof(out->levels));
	for (int32_t r = 0; r < rows; r++) {
		for (int32_t c = 0; c < cols; c++) {
			int32_t i = r * cols + c;
			if (counts[i] > 0) {
				out->levels[i] = uint8_t((sums[i] + counts[i] / 2) / counts[i]);
				continue;
			}
			// An image narrower or lower than the grid: the pixel
			// the cell's corner falls on.
			uint64_t x = uint64_t(c) * width / uint64_t(cols);
			uint64_t y = uint64_t(r) * height / uint64_t(rows);
			out->levels[i] = uint8_t(pixel_grey(pixels + y * stride + x * uint64_t(bytes),
							    format));
		}
	}
	return true;
}

double screen_distance(const screen_signature &a, const screen_signature &b)
{
	if (a.cols != b.cols || a.rows != b.rows || a.cols < 1 || a.rows < 1)
		return 100.0;
	int32_t cells = a.cols * a.rows;
	int32_t differ = 0;
	for (int32_t i = 0; i < cells; i++) {
		int d = int(a.levels[i]) - int(b.levels[i]);
		if (d > screen_level_tolerance || -d > screen_level_tolerance)
			differ++;
	}
	return 100.0 * differ / cells;
}

size_t screen_format(const screen_signature &s, char *out)
{
	static const char hex[] = "0123456789abcdef";
	int n = snprintf(out, 16, "%dx%d ", int(s.cols), int(s.rows));
	char *p = out + n;
	for (int32_t i = 0; i < s.cols * s.rows; i++) {
		*p++ = hex[s.levels[i] >> 4];
		*p++ = hex[s.levels[i] & 15];
	}
	*p = '\0';
	return size_t(p - out);
}

static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// A side of 1 to screen_side_max in decimal at text[*at], without sign or
// leading zero.
static bool side_parse(const char *text, size_t len, size_t *at, int32_t *side)
{
	int32_t v = 0;
	size_t from = *at;
	while (*at < len && text[*at] >= '0' && text[*at] <= '9' && *at - from < 3)
		v = v * 10 + (text[(*at)++] - '0');
	if (*at == from || text[from] == '0' || v > screen_side_max)
		return false;
	*side = v;
	return true;
}

size_t screen_parse(const char *text, size_t len, screen_signature *out)
{
	size_t at = 0;
	int32_t cols = 0, rows = 0;
	if (!side_parse(text, len, &at, &cols) || at >= len || text[at++] != 'x' ||
	    !side_parse(text, len, &at, &rows) || at >= len || (text[at] != ' ' && text[at] != '\t'))
		return 0;
	at++;
	size_t cells = size_t(cols) * size_t(rows);
	if (len - at < 2 * cells)
		return 0;
	for (size_t i = 0; i < cells; i++) {
		int hi = hex_digit(text[at + 2 * i]), lo = hex_digit(text[at + 2 * i + 1]);
		if (hi < 0 || lo < 0)
			return 0;
		out->levels[i] = uint8_t(hi << 4 | lo);
	}
	at += 2 * cells;
	if (at < len && text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
		return 0;
	out->cols = cols;
	out->rows = rows;
	return at;
}

bool screen_sampler_open(screen_sampler *s, const char *name, char *why, size_t why_size)
{
	memset(s, 0, sizeof(*s));
	s->fd = -1;
	if (strchr(name, '/')) {
		if (access(name, X_OK) != 0) {
			snprintf(why, why_size, "%s, %s", name, strerror(errno));
			return false;
		}
		snprintf(s->program, sizeof(s->program), "%s", name);
		return true;
	}
	const char *path = getenv("PATH");
	if (!path)
		path = "/system/bin:/bin:/usr/bin";
	for (const char *dir = path;; dir++) {
		const char *end = strchr(dir, ':');
		size_t dir_len = end ? size_t(end - dir) : strlen(dir);
		// An empty entry is the current folder, as for the shell.
		int n = snprintf(s->program, sizeof(s->program), "%.*s%s%s", int(dir_len), dir,
				 dir_len ? "/" : "", name);
		struct stat st;
		if (n > 0 && size_t(n) < sizeof(s->program) && stat(s->program, &st) == 0 &&
		    S_ISREG(st.st_mode) && access(s->program, X_OK) == 0)
			return true;
		if (!end)
			break;
		dir = end;
	}
	s->program[0] = '\0';
	snprintf(why, why_size, "not found on PATH");
	return false;
}

bool screen_child_start(const char *program, char *const argv[], pid_t *pid_out, int *fd_out,
			char *why, size_t why_size)
{
	int pipe_fds[2];
	if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
		snprintf(why, why_size, "could not start %s, %s", program, strerror(errno));
		return false;
	}
	// What the child needs is made before the fork: between fork and exec
	// a process with threads (the recorder's syncer) may only make calls
	// that are safe in a signal handler.
	sigset_t none;
	sigemptyset(&none);
	// The tool's own descriptors are small numbers: a phone has 5 to 30
	// input devices.
	long open_max = sysconf(_SC_OPEN_MAX);
	int fd_end = open_max > 0 && open_max < 1024 ? int(open_max) : 1024;
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid < 0) {
		snprintf(why, why_size, "could not start %s, %s", program, strerror(errno));
		close(pipe_fds[0]);
		close(pipe_fds[1]);
		return false;
	}
	if (pid == 0) {
		// A stop signal the tool was started with ignored (a hang-up,
		// for a recorder that outlives its connection) stays ignored:
		// the tool never catches those (stop.h).
		for (int sig : stop_signal_numbers) {
			struct sigaction was;
			if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
				signal(sig, SIG_DFL);
		}
		signal(SIGPIPE, SIG_DFL);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		// Not even a kill -9 of the tool leaves it behind: a still
		// screen would never make it write, and fail, again.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		if (getppid() != parent)
			_exit(127);
		int null_fd = open("/dev/null", O_RDWR);
		if (dup2(pipe_fds[1], STDOUT_FILENO) < 0 || null_fd < 0 ||
		    dup2(null_fd, STDIN_FILENO) < 0 || dup2(null_fd, STDERR_FILENO) < 0)
			_exit(127);
		// The devices' and the recording's descriptors are none of its
		// business.
#ifdef SYS_close_range
		if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
			fd_end = 3;
#endif
		for (int fd = 3; fd < fd_end; fd++)
			close(fd);
		execv(program, argv);
		_exit(127);
	}
	close(pipe_fds[1]);
	fcntl(pipe_fds[0], F_SETFL, fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
	*pid_out = pid;
	*fd_out = pipe_fds[0];
	return true;
}

bool screen_sample_start(screen_sampler *s, int32_t cols, int32_t rows, int64_t now_ns, char *why,
			 size_t why_size)
{
	screen_sample_cancel(s);
	if (!s->program[0]) {
		snprintf(why, why_size, "no program to sample the screen");
		return false;
	}
	char *const argv[] = {s->program, nullptr};
	if (!screen_child_start(s->program, argv, &s->pid, &s->fd, why, why_size))
		return false;
	s->len = 0;
	s->started_ns = now_ns;
	s->cols = cols;
	s->rows = rows;
	return true;
}

void screen_sample_cancel(screen_sampler *s)
{
	if (s->pid > 0) {
		kill(s->pid, SIGKILL);
		while (waitpid(s->pid, nullptr, 0) < 0 && errno == EINTR) {
		}
	}
	s->pid = 0;
	if (s->fd >= 0)
		close(s->fd);
	s->fd = -1;
}

bool screen_child_reap(pid_t pid, int *status)
{
	for (int tries = 0; tries < 200; tries++) {
		pid_t got = waitpid(pid, status, WNOHANG);
		if (got == pid)
			return true;
		if (got < 0 && errno != EINTR)
			return false;
		timespec ms = {0, 1000 * 1000};
		nanosleep(&ms, nullptr);
	}
	return false;
}

// The status of the child that closed its output; -1 when it did not end
// and was killed.
static int sample_reap(screen_sampler *s)
{
	int status = 0;
	if (screen_child_reap(s->pid, &status)) {
		s->pid = 0;
		return status;
	}
	screen_sample_cancel(s);
	return -1;
}

screen_step screen_sample_read(screen_sampler *s, int64_t now_ns, screen_signature *out, char *why,
			       size_t why_size)
{
	if (s->fd < 0) {
		snprintf(why, why_size, "no sample running");
		return screen_failed;
	}
	bool ended = false;
	for (;;) {
		if (s->len == s->room) {
			if (s->room >= screen_output_max) {
				screen_sample_cancel(s);
				snprintf(why, why_size, "%s printed more than %zu MiB", s->program,
					 screen_output_max >> 20);
				return screen_failed;
			}
			size_t room = s->room ? 2 * s->room : size_t(1) << 20;
			void *grown = realloc(s->image, room);
			if (!grown) {
				screen_sample_cancel(s);
				snprintf(why, why_size, "%s", strerror(ENOMEM));
				return screen_failed;
			}
			s->image = static_cast<uint8_t *>(grown);
			s->room = room;
		}
		ssize_t n = read(s->fd, s->image + s->len, s->room - s->len);
		if (n > 0) {
			s->len += size_t(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		ended = n == 0;
		if (n < 0 && errno != EAGAIN) {
			screen_sample_cancel(s);
			snprintf(why, why_size, "could not read %s, %s", s->program, strerror(errno));
			return screen_failed;
		}
		break;
	}
	if (!ended) {
		if (now_ns - s->started_ns <= screen_sample_timeout_ns)
			return screen_running;
		screen_sample_cancel(s);
		snprintf(why, why_size, "%s took more than %d s", s->program,
			 int(screen_sample_timeout_ns / 1000000000));
		return screen_failed;
	}
	close(s->fd);
	s->fd = -1;
	int status = sample_reap(s);
	if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		if (status >= 0 && WIFSIGNALED(status))
			snprintf(why, why_size, "%s ended by signal %d", s->program,
				 WTERMSIG(status));
		else if (status >= 0 && WIFEXITED(status))
			snprintf(why, why_size, "%s exited with status %d", s->program,
				 WEXITSTATUS(status));
		else
			snprintf(why, why_size, "%s did not end after its output", s->program);
		return screen_failed;
	}
	char reason[160];
	if (!screen_image_signature(s->image, s->len, s->cols, s->rows, out, reason, sizeof(reason))) {
		snprintf(why, why_size, "%s %s", s->program, reason);
		return screen_failed;
	}
	return screen_done;
}

screen_step screen_sample(screen_sampler *s, int32_t cols, int32_t rows, screen_signature *out,
			  char *why, size_t why_size)
{
	if (!screen_sample_start(s, cols, rows, clock_now_ns(), why, why_size))
		return screen_failed;
	for (;;) {
		if (stop_signal()) {
			screen_sample_cancel(s);
			return screen_stopped;
		}
		// In slices: a stop that comes just before the wait is seen
		// at the next.
		pollfd p = {s->fd, POLLIN, 0};
		if (poll(&p, 1, 50) < 0 && errno != EINTR) {
			screen_sample_cancel(s);
			snprintf(why, why_size, "could not wait for %s, %s", s->program,
				 strerror(errno));
			return screen_failed;
		}
		screen_step step = screen_sample_read(s, clock_now_ns(), out, why, why_size);
		if (step != screen_running)
			return step;
	}
}

void screen_sampler_close(screen_sampler *s)
{
	screen_sample_cancel(s);
	free(s->image);
	s->image = nullptr;
	s->len = s->room = 0;
}
