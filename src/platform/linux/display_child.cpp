#include "platform/linux/display_child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/linux/fatal_signals.h"

namespace {

// ---- What the run knows of the display --------------------------------------

enum class display_state {
    untried,  // named in the environment, not asked yet
    usable,   // a child has shown something on it
    unusable, // it answered and SDL could not use it
    absent,   // refused, stopped answering, or not named at all
};

display_state state = display_state::untried;
std::string unusable_reason;

bool environment_has(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// ---- The child as the run sees it --------------------------------------------

// The child and its group; 0 when there is none. Read by the signal handler.
volatile pid_t child_pid = 0;
volatile pid_t child_group = 0;
int report_fd = -1;      // the reading end of the child's reports
std::string report_text; // what has been read and not yet taken

// While a child lives, a signal that ends the run takes the child's group
// with it.
fatal_signal_handlers run_handlers;

// Async-signal-safe: kills the child's group, reaps the child, puts the
// signal's earlier action back and raises the signal again, so the run ends
// as it would have.
void end_child_and_resignal(int signal_number)
{
    int error = errno;
    pid_t group = child_group;
    pid_t pid = child_pid;
    if (group > 0) {
        kill(-group, SIGKILL);
        if (pid > 0) {
            waitpid(pid, nullptr, 0);
        }
        child_group = 0;
        child_pid = 0;
    }
    errno = error;
    raise_with_earlier_action(run_handlers, signal_number);
}

// Kills what is left of the child's group and reaps the child; the group
// still exists while the child is unreaped, so no other group is hit.
void end_child()
{
    sigset_t all;
    sigset_t earlier;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &earlier);
    pid_t group = child_group;
    pid_t pid = child_pid;
    child_group = 0;
    child_pid = 0;
    if (group > 0) {
        kill(-group, SIGKILL);
    }
    while (pid > 0 && waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    remove_fatal_signal_handlers(run_handlers);
    sigprocmask(SIG_SETMASK, &earlier, nullptr);
    if (report_fd >= 0) {
        close(report_fd);
        report_fd = -1;
    }
    report_text.clear();
}

void give_up_display()
{
    end_child();
    state = display_state::absent;
    std::fputs("quenvar: the display stopped answering\n", stderr);
    std::fflush(stderr);
}

// ---- Reports -------------------------------------------------------------------

// Each report is one line: its kind, then its text.
constexpr char shown_report = 'S';
constexpr char finished_report = 'D';
constexpr char failure_report = 'F';
constexpr char not_shown_report = 'X';
constexpr char no_display_report = 'N';
constexpr char silent_report = 'Q';

// Reads what the child has sent; false once no writer is left.
bool read_reports()
{
    char buffer[512];
    for (;;) {
        ssize_t got = read(report_fd, buffer, sizeof buffer);
        if (got > 0) {
            report_text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        return got != 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// The first whole report, taken from what has been read; false when none is
// whole yet.
bool take_report(char &kind, std::string &text)
{
    std::size_t end = report_text.find('\n');
    if (end == std::string::npos || end == 0) {
        return false;
    }
    kind = report_text[0];
    text = report_text.substr(1, end - 1);
    report_text.erase(0, end + 1);
    return true;
}

void say_once(const std::string &line)
{
    static bool said = false;
    if (!said && !line.empty()) {
        said = true;
        std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

// What a report ends the start with; the child is reaped when it will not
// show anything.
display_start start_ended_by(char kind, const std::string &text)
{
    switch (kind) {
    case shown_report:
        state = display_state::usable;
        return display_start::shown;
    case finished_report:
        end_child();
        return display_start::finished;
    case failure_report:
        end_child();
        state = display_state::unusable;
        unusable_reason = text;
        return display_start::unusable;
    case no_display_report:
        end_child();
        state = display_state::absent;
        say_once(text);
        return display_start::no_display;
    case silent_report:
        give_up_display();
        return display_start::stopped;
    default:
        end_child();
        return display_start::not_shown;
    }
}

// ---- Time --------------------------------------------------------------------

long long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The run waits in slices; each counts at most its own length (and a little
// for the work around it), so time in which the run could not wait (stopped
// by Ctrl+Z, or a machine asleep) is not held against the display.
constexpr int wait_slice_ms = 100;
constexpr int slice_allowance_ms = 25;

// ---- The child's side ----------------------------------------------------------

int child_report_fd = -1;
long long child_forked_at_ms = 0;
std::atomic<bool> start_reported{false};

void send_report(char kind, const std::string &text)
{
    std::string line = kind + text + "\n";
    const char *data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t written = write(child_report_fd, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

// The first report of the start is the one the run acts on.
void report_start(char kind, const std::string &text)
{
    if (!start_reported.exchange(true)) {
        send_report(kind, text);
    }
}

// A SIGTERM to the child, or the run's death, ends the child's whole group,
// SDL's dialog process with it.
void end_child_group(int)
{
    kill(0, SIGKILL);
}

void end_without_exit_work()
{
    _exit(0);
}

// In the new child: its own group, default handlers, no stop for writing to
// a terminal it does not own, and an end that takes its group along.
void set_up_child(pid_t run_pid, const sigset_t &earlier_mask)
{
    setpgid(0, 0);
    remove_fatal_signal_handlers(run_handlers);
    std::signal(SIGTTOU, SIG_IGN);
    std::signal(SIGTTIN, SIG_IGN);
    std::signal(SIGTERM, end_child_group);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != run_pid) {
        kill(0, SIGKILL);
    }
    // Xlib ends the process with exit() when its connection breaks; nothing
    // of the run's exit-time work (buffers, files) may run in the child.
    std::atexit(end_without_exit_work);
    child_forked_at_ms = monotonic_ms();
    sigprocmask(SIG_SETMASK, &earlier_mask, nullptr);
}

} // namespace

bool display_may_be_there()
{
    if (state == display_state::untried && !environment_has("DISPLAY") && !environment_has("WAYLAND_DISPLAY")) {
        state = display_state::absent;
    }
    return state == display_state::untried || state == display_state::usable;
}

const std::string &display_unusable_reason()
{
    return unusable_reason;
}

display_fork fork_display_child()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return display_fork::failed;
    }
    sigset_t all;
    sigset_t earlier;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &earlier);
    install_fatal_signal_handlers(run_handlers, end_child_and_resignal);
    pid_t run_pid = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        child_report_fd = ends[1];
        set_up_child(run_pid, earlier);
        return display_fork::in_child;
    }
    close(ends[1]);
    if (pid < 0) {
        remove_fatal_signal_handlers(run_handlers);
        sigprocmask(SIG_SETMASK, &earlier, nullptr);
        close(ends[0]);
        return display_fork::failed;
    }
    setpgid(pid, pid);
    child_pid = pid;
    child_group = pid;
    report_fd = ends[0];
    fcntl(report_fd, F_SETFL, O_NONBLOCK);
    sigprocmask(SIG_SETMASK, &earlier, nullptr);
    return display_fork::in_run;
}

display_start wait_for_display_start()
{
    long long counted = 0;
    long long last = monotonic_ms();
    for (;;) {
        long long left = display_start_timeout_ms - counted;
        if (left <= 0) {
            give_up_display();
            return display_start::stopped;
        }
        int slice = left < wait_slice_ms ? static_cast<int>(left) : wait_slice_ms;
        pollfd entry{report_fd, POLLIN, 0};
        poll(&entry, 1, slice);
        long long now = monotonic_ms();
        counted += now - last < slice + slice_allowance_ms ? now - last : slice + slice_allowance_ms;
        last = now;
        bool writers_left = read_reports();
        char kind = 0;
        std::string text;
        if (take_report(kind, text)) {
            return start_ended_by(kind, text);
        }
        if (!writers_left || waitpid(child_pid, nullptr, WNOHANG) == child_pid) {
            if (writers_left) {
                child_pid = 0; // reaped here; its group may live on
            }
            // Its last word may have arrived with its end.
            read_reports();
            if (!take_report(kind, text)) {
                kind = not_shown_report;
            }
            return start_ended_by(kind, text);
        }
    }
}

void wait_for_display_child()
{
    pid_t pid = child_pid;
    if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    end_child();
}

void report_shown()
{
    report_start(shown_report, "");
}

void report_finished()
{
    report_start(finished_report, "");
}

// A report is one line: control bytes in its text become `stand_in`.
std::string one_line(std::string text, char stand_in)
{
    for (char &c : text) {
        if (static_cast<unsigned char>(c) < 32) {
            c = stand_in;
        }
    }
    return text;
}

void report_failure(const std::string &reason)
{
    report_start(failure_report, one_line(reason, ' '));
}

void report_not_shown()
{
    report_start(not_shown_report, "");
}

void report_no_display(const std::string &line)
{
    report_start(no_display_report, one_line(line, '?'));
}

void report_silent_display()
{
    report_start(silent_report, "");
}

void end_display_child()
{
    _exit(0);
}

int display_child_time_left_ms()
{
    long long left = display_start_timeout_ms - (monotonic_ms() - child_forked_at_ms);
    return left > 0 ? static_cast<int>(left) : 0;
}
