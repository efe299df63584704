// The start gate of -w: a replay that is ready (file loaded, devices opened,
// twins made and opened by the system) says so and waits for one line on
// standard input before its first pass, so that a driver on another machine
// (evtape-adb) starts the replays of many phones together.
//
// No state of its own; the descriptor read is the caller's.
#pragma once

// Writes "ready\n" to standard output, flushed, then reads `fd` up to the
// first line end. True once it came; false when `fd` ended or failed first,
// or a stop signal was caught (stop.h).
bool gate_wait(int fd);
