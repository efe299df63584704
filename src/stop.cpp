#include "stop.h"

const int stop_signal_numbers[stop_signal_count] = {SIGINT, SIGTERM, SIGHUP};

static volatile sig_atomic_t stop_caught = 0;

static void stop_signal_catch(int sig)
{
	stop_caught = sig;
}

void stop_signals_catch(stop_signals *s, bool hold)
{
	stop_caught = 0;
	// Held back first: one that comes before its handler is in place then
	// waits for the wait, instead of being caught before it.
	sigset_t stop;
	sigemptyset(&stop);
	for (int sig : stop_signal_numbers)
		sigaddset(&stop, sig);
	sigprocmask(hold ? SIG_BLOCK : SIG_SETMASK, nullptr, &s->saved_mask);
	if (hold)
		sigprocmask(SIG_BLOCK, &stop, nullptr);
	s->wait_mask = s->saved_mask;
	for (int i = 0; i < stop_signal_count; i++) {
		struct sigaction action = {};
		action.sa_handler = stop_signal_catch;
		sigemptyset(&action.sa_mask);
		// No SA_RESTART: a sleep or a wait that the signal cuts short
		// returns, and the caller sees it.
		s->caught[i] = sigaction(stop_signal_numbers[i], nullptr, &s->saved[i]) == 0 &&
			       s->saved[i].sa_handler != SIG_IGN &&
			       sigaction(stop_signal_numbers[i], &action, nullptr) == 0;
		if (s->caught[i])
			sigdelset(&s->wait_mask, stop_signal_numbers[i]);
	}
}

void stop_signals_restore(stop_signals *s)
{
	for (int i = 0; i < stop_signal_count; i++) {
		if (s->caught[i])
			sigaction(stop_signal_numbers[i], &s->saved[i], nullptr);
	}
	sigprocmask(SIG_SETMASK, &s->saved_mask, nullptr);
}

int stop_signal()
{
	return stop_caught;
}

void stop_signal_raise()
{
	int sig = stop_caught;
	if (sig == 0)
		return;
	signal(sig, SIG_DFL);
	sigset_t only;
	sigemptyset(&only);
	sigaddset(&only, sig);
	sigprocmask(SIG_UNBLOCK, &only, nullptr);
	raise(sig);
}
