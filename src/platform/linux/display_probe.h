// Whether a display server answers, asked before SDL connects to it: SDL
// waits for ever on a server that accepts the connection and never replies.
#pragma once

// How long a display may take to answer before the run goes on without it.
inline constexpr int display_answer_timeout_ms = 3000;

enum class display_answer {
    answered, // a reply came in time
    refused,  // no such display, or the connection could not be made
    silent,   // connected, and no reply came in time
};

// The X server named as the DISPLAY variable names it (":0", "unix:0.0",
// "host:1", "/path/to/socket:0"): connects as Xlib would and sends the
// connection setup, then waits up to `timeout_ms` for any reply.
display_answer x11_display_answer(const char *display, int timeout_ms);

// The Wayland compositor named as WAYLAND_DISPLAY names it (a socket in
// XDG_RUNTIME_DIR, or an absolute path): connects and asks for a sync, then
// waits up to `timeout_ms` for any reply.
display_answer wayland_display_answer(const char *display, int timeout_ms);
