// Whether a display server answers, asked before SDL connects to it: SDL
// waits for ever on a server that accepts the connection and never replies.
// The probes run in the display's own process (display_child.h), whose start
// is bounded as a whole; their own time-out only keeps one silent display
// from hiding another that answers.
#pragma once

#include <string>

// How long a display may take to answer before the run goes on without it.
inline constexpr int display_answer_timeout_ms = 3000;

enum class display_answer {
    answered, // a reply came in time
    refused,  // no such display, or the connection could not be made
    silent,   // connected, and no reply came in time
};

// One display asked: its answer and, when refused, why.
struct display_probe {
    display_answer answer = display_answer::refused;
    std::string reason;
    int fd = -1; // the connection while its reply is awaited
};

// The X server named as the DISPLAY variable names it (":0", "unix:0.0",
// "host:1", "/path/to/socket:0"): connects as Xlib would and sends the
// connection setup.
display_probe start_x11_probe(const char *display, int timeout_ms);

// The Wayland compositor named as WAYLAND_DISPLAY names it (a socket in
// XDG_RUNTIME_DIR, or an absolute path): connects and asks for a sync.
display_probe start_wayland_probe(const char *display);

// Waits up to `timeout_ms` for the first byte of a reply on every started
// probe, all at once, and closes their connections.
void finish_probes(display_probe *probes, int count, int timeout_ms);

// One X server asked and waited for, as the two steps above.
display_answer x11_display_answer(const char *display, int timeout_ms);
