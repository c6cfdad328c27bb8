#include "platform/linux/display_process_side.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "store/stderr_line.h"

namespace {

int report_fd = -1;
std::atomic<bool> start_ended{false};

// At most `limit` bytes: the start and the end of a longer text, with "..."
// between them, so a reason at its end is never lost.
std::string shortened_in_the_middle(const std::string &text, std::size_t limit)
{
    if (text.size() <= limit) {
        return text;
    }
    std::size_t kept = (limit - 3) / 2;
    return text.substr(0, kept) + "..." + text.substr(text.size() - kept);
}

// A report is one line, written with one call so that the two threads' lines
// never mix (a pipe keeps writes of up to 4096 bytes whole). The texts come
// shortened (`shortened_in_the_middle`) and escaped stays within that.
constexpr std::size_t report_text_limit = 1000;

void send_report(char kind, const std::string &text)
{
    std::string line = kind + escape_control_bytes(shortened_in_the_middle(text, report_text_limit)) + "\n";
    while (write(report_fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

void report_end(char kind, const std::string &text)
{
    if (!start_ended.exchange(true)) {
        send_report(kind, text);
    }
}

// SIGTERM (the run's death included) ends the whole group, SDL's dialog
// process with it.
void end_own_group(int)
{
    kill(0, SIGKILL);
}

void set_disposition(int signal_number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

// Whatever the caller handed down (ignored SIGCHLD, blocked SIGTERM, the
// run's own handlers) stops here. Two dispositions are the process's own:
// SIGTERM ends its group, and a write to a terminal it is not the foreground
// of does not stop it (it is in a group of its own).
void set_own_house_in_order(int run_pid)
{
    setpgid(0, 0);
    for (int signal_number = 1; signal_number < _NSIG; ++signal_number) {
        if (signal_number != SIGKILL && signal_number != SIGSTOP) {
            set_disposition(signal_number, SIG_DFL); // fails harmlessly for the C library's own signals
        }
    }
    set_disposition(SIGTERM, end_own_group);
    set_disposition(SIGTTOU, SIG_IGN);
    set_disposition(SIGTTIN, SIG_IGN);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != run_pid) {
        kill(0, SIGKILL); // the run died before the parent-death signal was set
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// SDL's video start does what one window or one dialog without text input
// does not need; two of its costs are cut here, before the libraries load:
// - Xlib's input method reads the compose table (half a megabyte of text,
//   about a sixth of the start): nothing here takes text, so it reads none;
// - without a session bus, libdbus would try to start one (dbus-launch,
//   which would outlive the run); it is told there is none instead. A bus
//   that is there is used as it is.
void trim_library_start()
{
    setenv("XCOMPOSEFILE", "/dev/null", 1);
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || bus[0] == '\0') {
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }
}

} // namespace

void enter_display_process(display_job job, const void *data, int fd, int run_pid)
{
    report_fd = fd;
    set_own_house_in_order(run_pid);
    trim_library_start();
    job(data);
    end_display_process();
}

void end_display_process()
{
    _exit(0);
}

void report_connected(long long took_us)
{
    send_report(display_report::connected, std::to_string(took_us));
}

void report_video_started()
{
    send_report(display_report::video_started, "");
}

void report_made()
{
    send_report(display_report::made, "");
}

void report_answered(long long round_trip_us)
{
    send_report(display_report::answered, std::to_string(round_trip_us));
}

void report_shown()
{
    report_end(display_report::shown, "");
}

void report_finished()
{
    report_end(display_report::finished, "");
}

void report_failure(const std::string &reason)
{
    report_end(display_report::failure, reason);
}

void report_not_shown()
{
    report_end(display_report::not_shown, "");
}

void report_no_display(const std::string &line)
{
    report_end(display_report::no_display, line);
}

bool start_reported()
{
    return start_ended;
}
