#include "platform/linux/display_run_side.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/linux/fatal_signals.h"
#include "store/stderr_line.h"

namespace {

// ---- What the run knows of the display --------------------------------------

enum class display_state {
    untried,  // named in the environment, not asked yet
    usable,   // a child has shown something on it
    unusable, // it answered and could not be used
    absent,   // refused, stopped answering, or not named at all
};

display_state state = display_state::untried;
std::string unusable_reason;

bool environment_has(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// ---- The one child -------------------------------------------------------------

// The child, also the id of its group; 0 when there is none. Read by the
// signal handler.
volatile pid_t child_pid = 0;

struct child_reports {
    int fd = -1;        // the reading end of the child's reports
    std::string unread; // what has been read and not yet taken
};
child_reports reports;

// While a child lives, a signal that ends the run takes the child's group
// with it.
fatal_signal_handlers run_handlers;

// The group is killed while the child is unreaped (alive or a zombie), so
// its id still names that group; the child is reaped after.
void kill_group_then_reap(pid_t pid)
{
    kill(-pid, SIGKILL);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    kill(-pid, SIGKILL); // what it forked while it was dying
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Async-signal-safe: ends the child's group, then ends the run as the signal
// would have.
void end_child_and_resignal(int signal_number)
{
    int error = errno;
    pid_t pid = child_pid;
    if (pid > 0) {
        child_pid = 0;
        kill_group_then_reap(pid);
    }
    errno = error;
    raise_with_earlier_action(run_handlers, signal_number);
}

void end_child()
{
    sigset_t all;
    sigset_t earlier;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &earlier);
    pid_t pid = child_pid;
    child_pid = 0;
    if (pid > 0) {
        kill_group_then_reap(pid);
    }
    remove_fatal_signal_handlers(run_handlers);
    sigprocmask(SIG_SETMASK, &earlier, nullptr);
    if (reports.fd >= 0) {
        close(reports.fd);
    }
    reports = child_reports{};
}

// In the new child: the run's hold on its children is the run's alone, so
// the child keeps no copy of it that could be taken for its own.
void forget_the_run_side()
{
    child_pid = 0;
    reports = child_reports{};
    state = display_state::untried;
    unusable_reason.clear();
}

void give_up_display()
{
    end_child();
    state = display_state::absent;
    write_stderr_line("", "the display stopped answering");
}

// ---- Reports -------------------------------------------------------------------

// Reads what the child has sent; false once no writer is left.
bool read_reports()
{
    char buffer[512];
    for (;;) {
        ssize_t got = read(reports.fd, buffer, sizeof buffer);
        if (got > 0) {
            reports.unread.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        return got != 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// The first whole report; false when none is whole yet.
bool take_report(char &kind, std::string &text)
{
    std::size_t end = reports.unread.find('\n');
    if (end == std::string::npos) {
        return false;
    }
    kind = end > 0 ? reports.unread[0] : display_report::not_shown;
    text = end > 0 ? reports.unread.substr(1, end - 1) : "";
    reports.unread.erase(0, end + 1);
    return true;
}

void say_once(const std::string &line)
{
    static bool said = false;
    if (!said && !line.empty()) {
        said = true;
        write_stderr_line("", line);
    }
}

// What a report that ends the start ends it with; the child is ended when
// it will not show anything.
display_start start_ended_by(char kind, const std::string &text)
{
    switch (kind) {
    case display_report::shown:
        state = display_state::usable;
        return display_start::shown;
    case display_report::finished:
        end_child();
        return display_start::finished;
    case display_report::failure:
        end_child();
        state = display_state::unusable;
        unusable_reason = text;
        return display_start::unusable;
    case display_report::no_display:
        end_child();
        state = display_state::absent;
        say_once(text);
        return display_start::no_display;
    default:
        end_child();
        return display_start::not_shown;
    }
}

// Why the child ended before its start did (its reports have ended): by a
// signal it is a failure the run names; otherwise it said its last word.
display_start start_ended_by_the_end(pid_t pid)
{
    read_reports();
    char kind = 0;
    std::string text;
    while (take_report(kind, text)) {
        if (kind == display_report::shown || kind == display_report::finished || kind == display_report::failure ||
            kind == display_report::not_shown || kind == display_report::no_display) {
            return start_ended_by(kind, text);
        }
    }
    // Its reports end when it does: its end is at most a moment away.
    siginfo_t info{};
    int waited = 0;
    while ((waited = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (waited == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
        const char *name = sigabbrev_np(info.si_status);
        return start_ended_by(display_report::failure, std::string("the display's process ended by SIG") +
                                                           (name != nullptr ? name : "?") + " (" +
                                                           strsignal(info.si_status) + ")");
    }
    return start_ended_by(display_report::not_shown, "");
}

bool child_has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// ---- Time --------------------------------------------------------------------

long long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The run waits in slices of this length.
constexpr int wait_slice_ms = 100;
constexpr int slice_allowance_ms = 25;

// How many of the display's latest round trips its typical one is taken
// from: the smallest of them, so one slow answer does not stretch the bound
// a hundred and fifty times.
constexpr int round_trips_kept = 4;

// The silence the child has had, in the run's own time: since the last step
// of its start, and, once the display's watch runs, since its last answer.
struct display_silence {
    long long since_step_ms = 0;
    long long since_answer_ms = 0;
    bool watched = false; // the watch's answers have begun
    long long round_trips_ms[round_trips_kept] = {};
    int round_trips_noted = 0;

    long long round_trip_ms() const
    {
        long long smallest = 0;
        for (int i = 0; i < round_trips_noted && i < round_trips_kept; ++i) {
            smallest = i == 0 || round_trips_ms[i] < smallest ? round_trips_ms[i] : smallest;
        }
        return smallest;
    }
    bool display_silent() const { return watched && since_answer_ms >= display_silence_limit_ms; }
    bool start_too_long() const
    {
        return display_silent() ||
               since_step_ms >= display_silence_limit_ms + display_round_trips_per_step * round_trip_ms();
    }
    void add(long long ms)
    {
        since_answer_ms += ms;
        since_step_ms += ms;
    }
    void note_round_trip(const std::string &microseconds)
    {
        round_trips_ms[round_trips_noted % round_trips_kept] = std::atoll(microseconds.c_str()) / 1000 + 1;
        ++round_trips_noted;
    }
    void heard(char kind, const std::string &text)
    {
        if (kind == display_report::answered) {
            watched = true;
            since_answer_ms = 0;
            note_round_trip(text);
            return;
        }
        if (kind == display_report::connected) {
            note_round_trip(text); // the display's first answer: a first measure
        }
        since_step_ms = 0;
    }
};

display_silence silence;

// Waits one slice for the child's reports and counts the time that passed,
// at most the slice's own length (and a little for the work around it), so
// time in which the run could not wait (stopped by Ctrl+Z, or a machine
// asleep) is not held against the display. False once no writer is left.
bool wait_one_slice(long long &last)
{
    pollfd entry{reports.fd, POLLIN, 0};
    poll(&entry, 1, wait_slice_ms);
    long long now = monotonic_ms();
    silence.add(now - last < wait_slice_ms + slice_allowance_ms ? now - last : wait_slice_ms + slice_allowance_ms);
    last = now;
    return read_reports();
}

bool ends_the_start(char kind)
{
    return kind != display_report::connected && kind != display_report::video_started && kind != display_report::made &&
           kind != display_report::answered;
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

bool start_display_child(display_job job, const void *data)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    // Blocked until each side has its own handlers: no handler of the run
    // may run in the child.
    sigset_t all;
    sigset_t earlier;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &earlier);
    install_fatal_signal_handlers(run_handlers, end_child_and_resignal);
    pid_t run_pid = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        forget_the_run_side();
        enter_display_process(job, data, ends[1], run_pid);
    }
    close(ends[1]);
    if (pid < 0) {
        remove_fatal_signal_handlers(run_handlers);
        sigprocmask(SIG_SETMASK, &earlier, nullptr);
        close(ends[0]);
        return false;
    }
    setpgid(pid, pid); // as the child does, so a signal to the group cannot come before it exists
    child_pid = pid;
    silence = display_silence{};
    reports.fd = ends[0];
    fcntl(reports.fd, F_SETFL, O_NONBLOCK);
    sigprocmask(SIG_SETMASK, &earlier, nullptr);
    return true;
}

display_start wait_for_display_start()
{
    long long last = monotonic_ms();
    for (;;) {
        if (silence.start_too_long()) {
            give_up_display();
            return display_start::stopped;
        }
        bool writers_left = wait_one_slice(last);
        char kind = 0;
        std::string text;
        while (take_report(kind, text)) {
            if (ends_the_start(kind)) {
                return start_ended_by(kind, text);
            }
            silence.heard(kind, text);
        }
        if (!writers_left || child_has_ended(child_pid)) {
            return start_ended_by_the_end(child_pid);
        }
    }
}

display_end wait_for_display_end()
{
    long long last = monotonic_ms();
    silence.since_answer_ms = 0;
    for (;;) {
        if (silence.display_silent()) {
            give_up_display();
            return display_end::stopped;
        }
        bool writers_left = wait_one_slice(last);
        char kind = 0;
        std::string text;
        while (take_report(kind, text)) {
            silence.heard(kind, text);
        }
        if (!writers_left || child_has_ended(child_pid)) {
            break;
        }
    }
    pid_t pid = child_pid;
    siginfo_t info{};
    while (pid > 0 && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    end_child();
    return display_end::closed;
}
