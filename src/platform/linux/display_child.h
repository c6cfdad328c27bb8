// The display in a process of its own.
//
// Every display interaction (the probe, loading SDL, each message box, the
// preview window with its message loop) runs in a child process, forked when
// the state it shows exists, in a process group of its own. The program's
// own process stays one thread, never loads SDL and never waits on the
// display without a bound:
//
// - The child says through a pipe when its dialog or first frame is on the
//   screen. The start (probes included) gets 5 seconds of the run's own
//   time: a stop of the run (Ctrl+Z, then fg) does not count. Past that the
//   child's whole group is killed and reaped, the run says "the display
//   stopped answering" and goes on as without a display.
// - Once the dialog or window is on the screen, the user is in charge: the
//   run waits for the child without a limit, and the child's end, whatever
//   ended it (the user, a lost display, a signal), is the window's close.
// - A signal that ends the run ends the child's group first.
//
// Without DISPLAY and WAYLAND_DISPLAY no child is made: a headless run
// starts no process and no thread.
#pragma once

#include <string>

// How long the start of a dialog or window may take, in the run's own time.
inline constexpr int display_start_timeout_ms = 5000;

// How a child's start ended, as the run sees it.
enum class display_start {
    shown,      // on the screen: wait for the child's end
    finished,   // the dialog came and went before it counted as shown
    unusable,   // a display answered and SDL could not use it (`display_child_failure`)
    not_shown,  // this dialog could not be shown; the display stays
    no_display, // none answers (said once, when one refused)
    stopped,    // the display stopped answering; given up for the run
};

// False when no display can be there for the rest of the run: none named in
// the environment, or one refused, stopped answering or could not be used.
bool display_may_be_there();
// Why SDL could not use the display that answered; empty otherwise.
const std::string &display_unusable_reason();

// Where a call of `fork_display_child` returns.
enum class display_fork {
    in_child, // goes on with the interaction and ends with `end_display_child`
    in_run,   // waits with the two calls below
    failed,   // no process could be made: the run goes on without a display
};
display_fork fork_display_child();

// The run's side: waits for the start, within its bound.
display_start wait_for_display_start();
// The run's side, after `shown`: waits without limit for the child's end.
void wait_for_display_child();

// ---- The child's side ----------------------------------------------------

// Reports to the run. Each is sent once; `report_shown` may come from a
// second thread of the child.
void report_shown();
void report_finished();
void report_failure(const std::string &reason);
void report_not_shown();
void report_no_display(const std::string &line);
void report_silent_display();

// Ends the child at once, without the exit-time work of the process it was
// forked from (its standard streams and files are the run's).
[[noreturn]] void end_display_child();

// The time the child has left of its start, from the moment it was forked.
int display_child_time_left_ms();
