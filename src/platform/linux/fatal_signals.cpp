/*
 * Puts one handler on the fatal signals and keeps each signal's earlier action in the caller's
 * set, where `installed` marks the signals that have something to put back. Restoring a signal
 * clears its mark, so a second restore, from a handler or from remove_fatal_signal_handlers, does
 * nothing.
 */
#include "platform/linux/fatal_signals.h"

#include <cerrno>

namespace {

constexpr int fatal_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                 SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                 SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS};

template <typename Action>
void for_each_fatal_signal(Action action)
{
    for (int signal_number : fatal_signals) {
        action(signal_number);
    }
    // SIGRTMIN and SIGRTMAX are not constants in the C library, so these signals cannot be in the
    // table.
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        action(signal_number);
    }
}

void put_back(fatal_signal_handlers &set, int signal_number)
{
    if (signal_number > 0 && signal_number < _NSIG && set.installed[signal_number]) {
        sigaction(signal_number, &set.earlier[signal_number], nullptr);
        set.installed[signal_number] = false;
    }
}

} // namespace

void install_fatal_signal_handlers(fatal_signal_handlers &set, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    // The signal stays unblocked while its handler runs, so the raise in raise_with_earlier_action
    // acts at once, not after the handler returns.
    action.sa_flags = SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for_each_fatal_signal([&](int signal_number) {
        struct sigaction &earlier = set.earlier[signal_number];
        if (sigaction(signal_number, &action, &earlier) != 0) {
            return;
        }
        if (earlier.sa_handler == SIG_IGN) {
            // The signal stays unmarked, so a later removal passes over it.
            sigaction(signal_number, &earlier, nullptr);
            return;
        }
        set.installed[signal_number] = true;
    });
}

void remove_fatal_signal_handlers(fatal_signal_handlers &set)
{
    for_each_fatal_signal([&](int signal_number) { put_back(set, signal_number); });
}

void raise_with_earlier_action(fatal_signal_handlers &set, int signal_number)
{
    int error = errno;
    put_back(set, signal_number);
    raise(signal_number);
    errno = error;
}
