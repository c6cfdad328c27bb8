#include "platform/linux/display_watch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client-core.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/display_process_side.h"

namespace {

constexpr int watch_interval_ms = 250;

#define QUENVAR_XCB_FUNCTIONS(X)                                                                                       \
    X(connect)                                                                                                         \
    X(connection_has_error)                                                                                            \
    X(disconnect)                                                                                                      \
    X(get_setup)                                                                                                       \
    X(setup_roots_iterator)                                                                                            \
    X(screen_next)                                                                                                     \
    X(get_file_descriptor)                                                                                             \
    X(flush)                                                                                                           \
    X(poll_for_event)                                                                                                  \
    X(change_window_attributes)                                                                                        \
    X(get_input_focus)                                                                                                 \
    X(get_input_focus_reply)                                                                                           \
    X(intern_atom)                                                                                                     \
    X(intern_atom_reply)                                                                                               \
    X(get_property)                                                                                                    \
    X(get_property_reply)                                                                                              \
    X(get_property_value)                                                                                              \
    X(get_property_value_length)                                                                                       \
    X(query_tree)                                                                                                      \
    X(query_tree_reply)                                                                                                \
    X(query_tree_children)                                                                                             \
    X(query_tree_children_length)

// libxcb's functions of the same names, without the xcb_ prefix.
struct xcb_functions {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument names a member
#define QUENVAR_XCB_POINTER(name) decltype(&xcb_##name) name;
    QUENVAR_XCB_FUNCTIONS(QUENVAR_XCB_POINTER)
#undef QUENVAR_XCB_POINTER
};

#define QUENVAR_WAYLAND_FUNCTIONS(X)                                                                                   \
    X(connect)                                                                                                         \
    X(roundtrip)                                                                                                       \
    X(dispatch)

// libwayland-client's functions of the same names, without the wl_display_
// prefix.
struct wayland_functions {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument names a member
#define QUENVAR_WAYLAND_POINTER(name) decltype(&wl_display_##name) name;
    QUENVAR_WAYLAND_FUNCTIONS(QUENVAR_WAYLAND_POINTER)
#undef QUENVAR_WAYLAND_POINTER
};

// The watch's connection: one of the two.
struct watched_display {
    xcb_functions xcb{};
    xcb_connection_t *x11 = nullptr;
    xcb_window_t root = 0;
    wayland_functions wayland{};
    wl_display *compositor = nullptr;
};

watched_display watched;
long long connect_took_us = 0; // the library's connection call alone

long long microseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

void *load_library(const char *name, std::string &reason)
{
    void *library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        const char *error = dlerror();
        reason = error != nullptr ? error : name;
    }
    return library;
}

bool load_xcb(xcb_functions &xcb, std::string &reason)
{
    void *library = load_library("libxcb.so.1", reason);
    bool complete = library != nullptr;
#define QUENVAR_XCB_LOOK_UP(name)                                                                                      \
    xcb.name = complete ? reinterpret_cast<decltype(xcb.name)>(dlsym(library, "xcb_" #name)) : nullptr;                \
    complete = complete && xcb.name != nullptr;
    QUENVAR_XCB_FUNCTIONS(QUENVAR_XCB_LOOK_UP)
#undef QUENVAR_XCB_LOOK_UP
    if (library != nullptr && !complete) {
        reason = "libxcb.so.1 lacks a function this program uses";
    }
    return complete;
}

bool load_wayland(wayland_functions &wayland, std::string &reason)
{
    void *library = load_library("libwayland-client.so.0", reason);
    bool complete = library != nullptr;
#define QUENVAR_WAYLAND_LOOK_UP(name)                                                                                  \
    wayland.name = complete ? reinterpret_cast<decltype(wayland.name)>(dlsym(library, "wl_display_" #name)) : nullptr; \
    complete = complete && wayland.name != nullptr;
    QUENVAR_WAYLAND_FUNCTIONS(QUENVAR_WAYLAND_LOOK_UP)
#undef QUENVAR_WAYLAND_LOOK_UP
    if (library != nullptr && !complete) {
        reason = "libwayland-client.so.0 lacks a function this program uses";
    }
    return complete;
}

// What libxcb writes to standard error while it connects (the server's own
// refusal, such as "Authorization required, but no authorization protocol
// specified") is its reason; it is caught here, so the user sees it once,
// in the program's line. The process has one thread while it connects.
struct caught_stderr {
    int saved = -1;
    int pipe_ends[2] = {-1, -1};
};

caught_stderr catch_stderr()
{
    caught_stderr caught;
    if (pipe2(caught.pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return caught;
    }
    caught.saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(caught.pipe_ends[1], STDERR_FILENO);
    return caught;
}

std::string release_stderr(caught_stderr &caught)
{
    std::string text;
    if (caught.pipe_ends[0] < 0) {
        return text;
    }
    if (caught.saved >= 0) {
        dup2(caught.saved, STDERR_FILENO);
        close(caught.saved);
    }
    close(caught.pipe_ends[1]);
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(caught.pipe_ends[0], buffer, sizeof buffer)) > 0 && text.size() < 2000) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(caught.pipe_ends[0]);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Why libxcb could not connect: what it wrote, or its error code and the
// system's error.
std::string x11_refusal_reason(int error, int system_error, const std::string &written)
{
    if (!written.empty()) {
        return written;
    }
    switch (error) {
    case XCB_CONN_CLOSED_PARSE_ERR:
        return "not a display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return "no such screen";
    case XCB_CONN_ERROR:
        if (system_error != 0 && system_error != EAGAIN) {
            return std::strerror(system_error);
        }
        return "the connection was closed";
    default:
        return "the X connection failed with error " + std::to_string(error);
    }
}

xcb_window_t root_of_screen(const xcb_functions &xcb, xcb_connection_t *connection, int screen)
{
    xcb_screen_iterator_t each = xcb.setup_roots_iterator(xcb.get_setup(connection));
    for (int i = 0; i < screen && each.rem > 1; ++i) {
        xcb.screen_next(&each);
    }
    return each.rem > 0 ? each.data->root : 0;
}

bool connect_x11(const char *name, std::string &reason)
{
    if (!load_xcb(watched.xcb, reason)) {
        return false;
    }
    int screen = 0;
    caught_stderr caught = catch_stderr();
    errno = 0;
    auto asked = std::chrono::steady_clock::now();
    xcb_connection_t *connection = watched.xcb.connect(name, &screen);
    connect_took_us = microseconds_since(asked);
    int system_error = errno;
    std::string written = release_stderr(caught);
    int error = watched.xcb.connection_has_error(connection);
    if (error != 0) {
        watched.xcb.disconnect(connection);
        reason = x11_refusal_reason(error, system_error, written);
        return false;
    }
    watched.x11 = connection;
    watched.root = root_of_screen(watched.xcb, connection, screen);
    return true;
}

bool connect_wayland(std::string &reason)
{
    if (!load_wayland(watched.wayland, reason)) {
        return false;
    }
    errno = 0;
    auto asked = std::chrono::steady_clock::now();
    watched.compositor = watched.wayland.connect(nullptr);
    connect_took_us = microseconds_since(asked);
    if (watched.compositor == nullptr) {
        reason = errno != 0 ? std::strerror(errno) : "the connection failed";
        return false;
    }
    return true;
}

bool environment_has(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// ---- The X server's watch ------------------------------------------------------

xcb_atom_t atom_named(const char *name)
{
    const xcb_functions &xcb = watched.xcb;
    xcb_intern_atom_reply_t *reply = xcb.intern_atom_reply(
        watched.x11, xcb.intern_atom(watched.x11, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return atom;
}

std::string text_property(xcb_window_t window, xcb_atom_t property)
{
    const xcb_functions &xcb = watched.xcb;
    xcb_get_property_reply_t *reply = xcb.get_property_reply(
        watched.x11, xcb.get_property(watched.x11, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    std::string text;
    if (reply != nullptr) {
        text.assign(static_cast<const char *>(xcb.get_property_value(reply)),
                    static_cast<std::size_t>(xcb.get_property_value_length(reply)));
        std::free(reply);
    }
    return text;
}

struct dialog_title {
    std::string caption;
    xcb_atom_t net_wm_name = 0;
};

bool has_title(xcb_window_t window, const dialog_title &title)
{
    return text_property(window, title.net_wm_name) == title.caption ||
           text_property(window, XCB_ATOM_WM_NAME) == title.caption;
}

// A mapped top-level window of the dialog's title, or a window manager's
// frame holding one.
bool is_the_dialog(xcb_window_t window, const dialog_title &title)
{
    if (has_title(window, title)) {
        return true;
    }
    const xcb_functions &xcb = watched.xcb;
    xcb_query_tree_reply_t *tree = xcb.query_tree_reply(watched.x11, xcb.query_tree(watched.x11, window), nullptr);
    bool found = false;
    if (tree != nullptr) {
        xcb_window_t *children = xcb.query_tree_children(tree);
        for (int i = 0; i < xcb.query_tree_children_length(tree) && !found; ++i) {
            found = has_title(children[i], title);
        }
        std::free(tree);
    }
    return found;
}

// Waits up to the watch's interval for windows mapped on the root; true
// when one is the dialog.
bool dialog_mapped(const dialog_title &title)
{
    const xcb_functions &xcb = watched.xcb;
    pollfd entry{xcb.get_file_descriptor(watched.x11), POLLIN, 0};
    poll(&entry, 1, watch_interval_ms);
    bool found = false;
    while (xcb_generic_event_t *event = xcb.poll_for_event(watched.x11)) {
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY && !found) {
            found = is_the_dialog(reinterpret_cast<xcb_map_notify_event_t *>(event)->window, title);
        }
        std::free(event);
    }
    return found;
}

// Until the start has ended: a reply asked for and timed, then the dialog
// looked for. Ends with the connection when the start ends or the server
// goes (SDL's own connection then says so).
void watch_x11(const dialog_title &title)
{
    const xcb_functions &xcb = watched.xcb;
    while (!start_reported()) {
        auto asked = std::chrono::steady_clock::now();
        xcb_get_input_focus_reply_t *reply =
            xcb.get_input_focus_reply(watched.x11, xcb.get_input_focus(watched.x11), nullptr);
        if (reply == nullptr) {
            break;
        }
        std::free(reply);
        report_answered(microseconds_since(asked));
        if (title.caption.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(watch_interval_ms));
        } else if (dialog_mapped(title)) {
            report_shown();
        }
    }
    xcb.disconnect(watched.x11);
}

// ---- The compositor's watch ------------------------------------------------------

// The file a process runs, or "" once it is gone.
std::string executable_of(const std::string &process)
{
    char target[4096];
    ssize_t length = readlink(("/proc/" + process + "/exe").c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// No other client of a compositor sees a window mapped. SDL shows a dialog
// there through a program of its own that it starts from this process's
// main thread, so the dialog counts as on the screen once a child of that
// thread runs another program than ours.
bool dialog_program_runs()
{
    std::string own = executable_of("self");
    std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
    std::string child;
    while (!own.empty() && children >> child) {
        std::string running = executable_of(child);
        if (!running.empty() && running != own) {
            return true;
        }
    }
    return false;
}

// Round trips until the start has ended (for a dialog, until its program
// runs), then events until the compositor goes away, which ends the
// process: the window's close.
void watch_wayland(bool dialog)
{
    const wayland_functions &wayland = watched.wayland;
    while (!start_reported()) {
        auto asked = std::chrono::steady_clock::now();
        if (wayland.roundtrip(watched.compositor) < 0) {
            end_display_process();
        }
        report_answered(microseconds_since(asked));
        if (dialog && dialog_program_runs()) {
            report_shown();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(watch_interval_ms));
    }
    while (wayland.dispatch(watched.compositor) >= 0) {
    }
    end_display_process();
}

} // namespace

std::string connect_to_display(std::string &refusal, long long &took_us)
{
    std::string reason;
    std::string driver;
    if (environment_has("DISPLAY")) {
        if (connect_x11(std::getenv("DISPLAY"), reason)) {
            driver = "x11";
        } else {
            refusal = "no display at " + std::string(std::getenv("DISPLAY")) + " (" + reason +
                      "): messages go to standard error";
        }
    }
    if (driver.empty() && environment_has("WAYLAND_DISPLAY")) {
        if (connect_wayland(reason)) {
            driver = "wayland";
        } else if (refusal.empty()) {
            refusal = "no display at " + std::string(std::getenv("WAYLAND_DISPLAY")) + " (" + reason +
                      "): messages go to standard error";
        }
    }
    took_us = connect_took_us;
    return driver;
}

void start_display_watch(const std::string &dialog_caption)
{
    if (watched.x11 != nullptr) {
        dialog_title title{dialog_caption, 0};
        if (!dialog_caption.empty()) {
            // Asked for before the dialog exists, so its map is never missed.
            title.net_wm_name = atom_named("_NET_WM_NAME");
            std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            watched.xcb.change_window_attributes(watched.x11, watched.root, XCB_CW_EVENT_MASK, &mask);
            watched.xcb.flush(watched.x11);
        }
        std::thread(watch_x11, title).detach();
    } else if (watched.compositor != nullptr) {
        std::thread(watch_wayland, !dialog_caption.empty()).detach();
    }
}
