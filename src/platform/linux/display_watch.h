// The display reached through the window system's own client library, in the
// display's process only (display_process_side.h): libxcb for DISPLAY,
// libwayland-client for WAYLAND_DISPLAY, each loaded at run time. They take
// the display's name, its Xauthority cookie, an ssh forward, TCP and
// "[::1]:N" exactly as every other program does, and say why a display
// cannot be reached.
//
// The connection made here is the watch's: SDL makes its own. The watch runs
// on a second thread, started once SDL's video runs (a second thread makes
// SDL's start about a fifth slower), which calls nothing of SDL: it asks the
// display for a reply every quarter of a second and reports each answer
// with its round trip, so the run can tell a slow display from one that
// stopped; it reports a dialog shown once a window of the dialog's title is
// mapped (X11); and on Wayland it ends the process when the compositor goes
// away, which would leave SDL waiting for events for ever.
#pragma once

#include <string>

// Connects to the display named in the environment, DISPLAY before
// WAYLAND_DISPLAY. Returns the SDL video driver for the one that answered
// ("x11" or "wayland"), or empty with `refusal` holding the line that names
// the display that refused and why (empty when none is named). `took_us` is
// how long the library's connection call took, a first measure of the
// display's round trip.
std::string connect_to_display(std::string &refusal, long long &took_us);

// Starts the watch over the connection made by `connect_to_display`, before
// the window or dialog is made. With a caption, a window of that title
// mapped on the X server is the dialog on the screen.
void start_display_watch(const std::string &dialog_caption);
