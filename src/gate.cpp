#include "gate.h"

#include "stop.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

bool gate_wait(int fd)
{
	fputs("ready\n", stdout);
	fflush(stdout);
	while (!stop_signal()) {
		// Short waits: a stop signal just before the poll does not
		// hold it up.
		pollfd pfd = {fd, POLLIN, 0};
		int ready = poll(&pfd, 1, 200);
		if (ready < 0 && errno != EINTR)
			return false;
		if (ready <= 0)
			continue;
		// Byte by byte: what follows the line is not ours to take.
		char c;
		ssize_t n = read(fd, &c, 1);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		if (n <= 0)
			return false;
		if (c == '\n')
			return true;
	}
	return false;
}
