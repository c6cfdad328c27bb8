// Holding the save's signals, and removing its one armed name when a signal
// ends the run (save_signals.h).
#include "platform/linux/save_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/linux/fatal_signals.h"
#include "platform/save_policy.h"

namespace {

fatal_signal_handlers removal_handlers;
int armed_folder = -1;
char armed_name[256];
dev_t armed_device = 0;
ino_t armed_file = 0;
volatile std::sig_atomic_t armed = 0;

// The signal mask to put back when the policy lets the signals through.
sigset_t mask_before_hold;

// Async-signal-safe: removes the armed name if it still leads to the file
// it was armed for, puts the signal's earlier action back and raises the
// signal again, so the run ends as it would have.
void remove_armed_name_and_resignal(int signal_number)
{
    int error = errno;
    struct stat now {};
    if (armed != 0 && fstatat(armed_folder, armed_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == armed_device &&
        now.st_ino == armed_file) {
        unlinkat(armed_folder, armed_name, 0);
    }
    errno = error;
    raise_with_earlier_action(removal_handlers, signal_number);
}

} // namespace

void arm_removal(int folder, const char *name, const struct stat &file)
{
    std::size_t length = std::strlen(name);
    if (length >= sizeof armed_name) {
        return; // the program's own names are short, and a created output's is at most 255 bytes
    }
    std::memcpy(armed_name, name, length + 1);
    armed_folder = folder;
    armed_device = file.st_dev;
    armed_file = file.st_ino;
    if (armed == 0) {
        install_fatal_signal_handlers(removal_handlers, remove_armed_name_and_resignal);
    }
    armed = 1;
}

void disarm_removal()
{
    if (armed == 0) {
        return;
    }
    armed = 0;
    remove_fatal_signal_handlers(removal_handlers);
}

// Every signal waits: a step between these ends by itself.
void hold_signals(platform_output *)
{
    sigset_t mask;
    sigfillset(&mask);
    sigprocmask(SIG_BLOCK, &mask, &mask_before_hold);
}

void release_signals(platform_output *)
{
    sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}
