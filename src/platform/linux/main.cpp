// Process start-up on Linux: forms the command tail and runs WinMain, whose
// -1 becomes exit status 255.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "platform/linux/command_tail.h"
#include "platform/platform.h"

namespace {

// A closed standard stream would hand its number to the next file opened,
// and messages meant for standard error would land in an output file.
void keep_standard_streams_open()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    keep_standard_streams_open();
    // A message to a standard error whose reader has gone, or a write past the
    // file-size limit, fails as a plain write error instead of ending the run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // An ignored SIGCHLD, handed down by the caller, would have the kernel
    // reap the display's process the moment it ends, before the run has
    // killed its group: the group's id could then name another group.
    std::signal(SIGCHLD, SIG_DFL);
    std::string tail = form_command_tail(argc, argv);
    return WinMain(nullptr, nullptr, tail.data(), SW_SHOWDEFAULT) & 0xff;
}
