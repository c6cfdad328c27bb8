#pragma once

#include <csignal>

// Handlers on every signal whose default action ends the process (SIGKILL and
// SIGSTOP aside, as they cannot be caught), the real-time signals included,
// so that the run can tidy up before it ends as it would have. Each user
// keeps its own set, so one set installed while another is in place puts the
// other back when it is removed.
struct fatal_signal_handlers {
    struct sigaction earlier[_NSIG];
    bool installed[_NSIG];
};

// Installs `handler` on every such signal, keeping what each did before. A
// signal the run ignores stays ignored. Call with the signals blocked.
void install_fatal_signal_handlers(fatal_signal_handlers &set, void (*handler)(int));

// Puts back what every signal did before. Call with the signals blocked.
void remove_fatal_signal_handlers(fatal_signal_handlers &set);

// Async-signal-safe, for the end of a handler: puts back what the signal did
// before and raises it again, so the run ends by it. errno is kept.
void raise_with_earlier_action(fatal_signal_handlers &set, int signal_number);
