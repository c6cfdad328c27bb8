// The display's process as it sees itself: forked by the run for one dialog
// or one preview window (display_run_side.h), it enters `enter_display_process`
// right after the fork and never returns into the run's call stack. Its one
// thread calls SDL; a second thread may watch the display (display_watch.h)
// and calls nothing of SDL.
//
// It reports each step of its start to the run, one line each through a
// pipe: the display connected (with the time that took), SDL's video
// started, the window or dialog made, the display answering the watch (with
// its round-trip time), and how the start ended (on the screen, a dialog
// already done, SDL unusable, no display, not shown). The run bounds the
// silence between steps, not the whole start.
#pragma once

#include <string>

// The job of the process: shows its dialog or window until it is done, then
// calls `end_display_process`.
using display_job = void (*)(const void *data);

// In the new child, right after fork: its own house in order (signal mask
// emptied, every disposition back to its default but SIGTERM's, which ends
// its whole group, a process group of its own, the run's death sent as
// SIGTERM, the libraries' start trimmed to what one window needs), then the
// job, then `_exit`. Nothing of the run's exit-time work runs in it.
[[noreturn]] void enter_display_process(display_job job, const void *data, int report_fd, int run_pid);

// Ends the display's process at once, with status 0.
[[noreturn]] void end_display_process();

// ---- Steps of the start (any thread) ----------------------------------------
// The display's own library reached the display, which then answered a
// first request after `round_trip_us`.
void report_connected(long long round_trip_us);
void report_video_started(); // SDL runs on it
void report_made();          // the window or dialog exists, not yet on the screen
// The display answered a request of the watch after `round_trip_us` (for
// the whole life of the dialog or window).
void report_answered(long long round_trip_us);

// ---- How the start ended: only the first of these reaches the run ------------
void report_shown();                            // the window or dialog is mapped, as the display says
void report_finished();                         // the dialog came and went before it counted as shown
void report_failure(const std::string &reason); // SDL cannot use the display
void report_not_shown();                        // this dialog could not be shown
// No display answers; `line` is said once by the run when not empty.
void report_no_display(const std::string &line);

// True once an end of the start has been reported.
bool start_reported();

// The first byte of each report line; the rest of the line is its text.
namespace display_report {
inline constexpr char connected = 'C';
inline constexpr char video_started = 'V';
inline constexpr char made = 'M';
inline constexpr char answered = 'A';
inline constexpr char shown = 'S';
inline constexpr char finished = 'D';
inline constexpr char failure = 'F';
inline constexpr char not_shown = 'X';
inline constexpr char no_display = 'N';
} // namespace display_report
