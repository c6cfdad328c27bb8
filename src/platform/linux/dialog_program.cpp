#include "platform/linux/dialog_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/display_process_side.h"

extern char **environ;

namespace {

constexpr int poll_interval_ms = 250;
constexpr int polls_per_step = 4; // the run hears that the start goes on once a second

// zenity's exit status is 0 for OK, and, by these settings, for Escape and
// the close box too; a GTK that cannot reach the display ends it with 1.
// Whatever the caller set for them is replaced.
std::vector<std::string> program_environment()
{
    std::vector<std::string> settings;
    for (char **each = environ; *each != nullptr; ++each) {
        std::string setting = *each;
        if (setting.rfind("ZENITY_OK=", 0) != 0 && setting.rfind("ZENITY_ESC=", 0) != 0) {
            settings.push_back(setting);
        }
    }
    settings.emplace_back("ZENITY_OK=0");
    settings.emplace_back("ZENITY_ESC=0");
    return settings;
}

std::vector<char *> pointers_to(std::vector<std::string> &texts)
{
    std::vector<char *> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string &text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The process may have a second thread: everything is made before the fork,
// and the child makes only async-signal-safe calls before the program runs.
pid_t start_program(std::vector<std::string> &arguments, std::vector<std::string> &environment)
{
    std::vector<char *> argv = pointers_to(arguments);
    std::vector<char *> envp = pointers_to(environment);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(null_fd);
    return pid;
}

} // namespace

dialog_outcome run_dialog_program(const std::string &caption, const std::string &text)
{
    std::vector<std::string> arguments{"zenity", "--info",    "--title",     caption,       "--text",
                                       text,     "--no-wrap", "--no-markup", "--icon-name", "dialog-information"};
    std::vector<std::string> environment = program_environment();
    pid_t pid = start_program(arguments, environment);
    if (pid < 0) {
        return dialog_outcome::not_shown;
    }
    int status = 0;
    for (int polls = 1;; ++polls) {
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended < 0 && errno != EINTR) {
            return dialog_outcome::not_shown;
        }
        if (ended == pid) {
            break;
        }
        if (polls % polls_per_step == 0) {
            report_made(); // still up: the start goes on while the compositor answers
        }
        usleep(poll_interval_ms * 1000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? dialog_outcome::dismissed : dialog_outcome::not_shown;
}
