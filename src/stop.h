// The stop signals, SIGINT, SIGTERM and SIGHUP (Ctrl-C, kill, a closed
// terminal), caught so that the tool can finish what it owes before it ends:
// the recorder writes and syncs what it holds, replay releases the keys and
// touches it holds down. The process then ends by the same signal, as it
// would have without, so callers see the status they expect.
//
// Signals that the caller ignored (nohup, a shell's background job) stay
// ignored. Ownership: a stop_signals record holds what it replaced until
// stop_signals_restore(); the caught signal itself is process state, as
// signals are.
#pragma once

#include <signal.h>

enum { stop_signal_count = 3 };
extern const int stop_signal_numbers[stop_signal_count];

struct stop_signals {
	sigset_t saved_mask;   // the mask before stop_signals_catch()
	sigset_t wait_mask;    // with `hold`: the mask for waits, the stop signals let through
	struct sigaction saved[stop_signal_count];
	bool caught[stop_signal_count];
};

// Catches the stop signals, forgetting one caught before. With `hold` they
// are also held back but for waits that use `wait_mask` (ppoll), so that one
// never falls between a check and the next wait; without, one cuts a sleep
// short (see clock.h).
void stop_signals_catch(stop_signals *s, bool hold);

// Puts back the handlers and the mask that stop_signals_catch() replaced.
void stop_signals_restore(stop_signals *s);

// The stop signal caught since the last stop_signals_catch(), 0 for none.
int stop_signal();

// Ends the process by the caught stop signal, with its default action;
// returns when none was caught.
void stop_signal_raise();
