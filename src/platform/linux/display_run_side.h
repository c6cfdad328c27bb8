// The display's process as the run holds it.
//
// Every display interaction (each message box, the preview window with its
// message loop) runs in a process of its own (display_process_side.h), forked
// when the state it shows exists, in a process group of its own. The
// program's own process stays one thread, never loads a GUI library and
// never waits on the display without a bound:
//
// - The child reports each step of its start, and how long the display
//   takes to answer (a first request of its own right after it connected,
//   then the watch's replies). The run gives the start up when no step comes
//   for 5 seconds of the run's own time and 150 of the display's round trips
//   (the smallest of its latest few; a stop of the run, Ctrl+Z then fg, does
//   not count), so a display behind a slow link shows its window however
//   long the start takes.
// - Alive is what the display answers: from the watch's start to the
//   child's end, the dialog or window on the screen included, the run gives
//   the display up when it has not answered the watch for 5 seconds. How
//   long a step takes (a first frame's pixels over a slow link) is no
//   silence while the display answers. Given up, the child's whole group is
//   killed and reaped, the run says "the display stopped answering" and goes
//   on as without a display.
// - Once the dialog or window is on the screen, the user is in charge: the
//   child's end, whatever ended it (the user, a lost display, a signal), is
//   the window's close.
// - A signal that ends the run ends the child's group first.
// - The group is killed while the child is still a zombie, so its id cannot
//   name another group yet; then the child is reaped.
//
// Without DISPLAY and WAYLAND_DISPLAY no child is made: a headless run
// starts no process and no thread.
#pragma once

#include <string>

#include "platform/linux/display_process_side.h"

// How long the start may go without a step, or the display without an
// answer to the watch (during the start and after it), in the run's own
// time.
inline constexpr int display_silence_limit_ms = 5000;
// How many of the display's round trips one step of the start may take
// beyond that (SDL's video start alone is some 60 of them in a row).
inline constexpr int display_round_trips_per_step = 150;

// How a child's start ended, as the run sees it.
enum class display_start {
    shown,      // on the screen: wait for the child's end
    finished,   // the dialog came and went before it counted as shown
    unusable,   // a display answered and could not be used (`display_unusable_reason`)
    not_shown,  // this dialog could not be shown; the display stays
    no_display, // none answers (said once, when one refused)
    stopped,    // the display stopped answering; given up for the run
};

// False when no display can be there for the rest of the run: none named in
// the environment, or one refused, stopped answering or could not be used.
bool display_may_be_there();
// Why the display that answered could not be used; empty otherwise.
const std::string &display_unusable_reason();

// Forks the display's process, which runs `job(data)` and ends (it never
// returns here). False when no process could be made: the run goes on
// without a display.
bool start_display_child(display_job job, const void *data);
// Waits for the start to end, within the bound on silence.
display_start wait_for_display_start();
// How the dialog or window on the screen ended.
enum class display_end {
    closed,  // the child ended: the user, a lost display or a signal ended it
    stopped, // the display stopped answering; given up for the run
};

// After `shown`: waits for the child's end as long as the display answers,
// then ends it.
display_end wait_for_display_end();
