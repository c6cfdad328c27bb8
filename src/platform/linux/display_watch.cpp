#include "platform/linux/display_watch.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client-core.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
    X(get_window_attributes)                                                                                           \
    X(get_window_attributes_reply)                                                                                     \
    X(parse_display)

// libxcb's functions of the same names, without the xcb_ prefix.
struct xcb_functions {
// NOLINTNEXTLINE(bugprone-macro-parentheses): the argument names a member
#define QUENVAR_XCB_POINTER(name) decltype(&xcb_##name) name;
    // decltype takes each signature from the header without using the function, so this needs no
    // link against libxcb.
    QUENVAR_XCB_FUNCTIONS(QUENVAR_XCB_POINTER)
#undef QUENVAR_XCB_POINTER
};

#define QUENVAR_WAYLAND_FUNCTIONS(X)                                                                                   \
    X(connect)                                                                                                         \
    X(roundtrip)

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
    // Set only once connection_has_error has found no error; start_display_watch takes a non-null
    // value as the sign to watch X11.
    xcb_connection_t *x11 = nullptr;
    xcb_window_t root = 0;
    wayland_functions wayland{};
    wl_display *compositor = nullptr;
};

watched_display watched;
long long first_round_trip_us = 0; // the display's answer to a first request after connecting

long long microseconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// Returns the dlopen handle, or null with `reason` set. The callers do not close the handle, since
// the function pointers taken from it are valid only while the library stays loaded.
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
// Once the library or one function is missing, `complete` stays false and each later pointer is
// set to null without a lookup.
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

// Puts a pipe in the place of standard error until release_stderr. When no pipe can be made,
// standard error is left alone and both ends stay -1, which release_stderr takes as nothing
// caught.
caught_stderr catch_stderr()
{
    caught_stderr caught;
    // The pipe is not read until the connection call has returned, so without O_NONBLOCK a message
    // larger than the pipe would block that call for ever.
    if (pipe2(caught.pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return caught;
    }
    // The copy's number is at least 3, so it cannot take the number of a standard stream that is
    // closed.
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
    // Descriptor 2 is itself a write end of the pipe. Putting the saved stream back over it and
    // then closing pipe_ends[1] leaves no writer here, so the read below can reach end of file.
    if (caught.saved >= 0) {
        dup2(caught.saved, STDERR_FILENO);
        close(caught.saved);
    }
    close(caught.pipe_ends[1]);
    char buffer[512];
    ssize_t got = 0;
    // The size is tested before each append, so full reads of 512 bytes stop at 2048: with 1536
    // held a fourth is added, and a fifth is read but dropped.
    while ((got = read(caught.pipe_ends[0], buffer, sizeof buffer)) > 0 && text.size() < 2000) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(caught.pipe_ends[0]);
    // The text goes between brackets in a one-line message, so its line end is cut off.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// ---- Why a display cannot be reached ------------------------------------------

// libxcb says only that its connection failed, and errno then holds
// whatever its last call left (a missing Xauthority file, say), so the
// reason is asked again of the name lookup and the connection themselves,
// the way libxcb reaches the display.
constexpr int probe_timeout_ms = 2000;

// The reason a connection to `address` fails, or empty when it is taken.
std::string connection_refusal(const sockaddr *address, socklen_t length)
{
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return std::strerror(errno);
    }
    int error = connect(fd, address, length) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        socklen_t size = sizeof error;
        error = poll(&entry, 1, probe_timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0
                    ? error
                    : ETIMEDOUT;
    }
    close(fd);
    return error == 0 ? "" : std::strerror(error);
}

std::string unix_refusal(const std::string &path, bool abstract)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) {
        return std::strerror(ENAMETOOLONG);
    }
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    return connection_refusal(reinterpret_cast<sockaddr *>(&address),
                              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size()));
}

std::string tcp_refusal(const std::string &host, int number)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    int lookup = getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found);
    if (lookup != 0) {
        return lookup == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(lookup);
    }
    std::string reason = "no address";
    for (addrinfo *each = found; each != nullptr && !reason.empty(); each = each->ai_next) {
        reason = connection_refusal(each->ai_addr, each->ai_addrlen);
    }
    freeaddrinfo(found);
    return reason;
}

// What the lookup or the connection says about display `name`; "the
// connection was closed" when it is taken (the server, or a forward, closed
// the connection's setup).
std::string x11_connection_reason(const char *name)
{
    char *parsed_host = nullptr;
    int number = 0;
    int screen = 0;
    if (watched.xcb.parse_display(name, &parsed_host, &number, &screen) == 0) {
        return "not a display name";
    }
    std::string host = parsed_host != nullptr ? parsed_host : "";
    std::free(parsed_host);
    std::string protocol;
    if (std::size_t slash = host.find('/'); slash != std::string::npos && host[0] != '/') {
        protocol = host.substr(0, slash);
        host.erase(0, slash + 1);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::string reason;
    if (!host.empty() && host[0] == '/') {
        reason = unix_refusal(host, false);
    } else if (protocol == "unix" || (protocol.empty() && (host.empty() || host == "unix"))) {
        // As libxcb tries them: the abstract socket, the one on disk, then,
        // for a bare ":N", TCP on this machine. The first reason is said.
        std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        reason = unix_refusal(path, true);
        bool taken = reason.empty() || unix_refusal(path, false).empty() ||
                     (protocol.empty() && host.empty() && tcp_refusal("localhost", number).empty());
        reason = taken ? "" : reason;
    } else {
        reason = tcp_refusal(host, number);
    }
    return reason.empty() ? "the connection was closed" : reason;
}

// Why libxcb could not connect: what it wrote, or its error code and what
// the connection says.
std::string x11_refusal_reason(const char *name, int error, const std::string &written)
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
        return x11_connection_reason(name);
    default:
        return "the X connection failed with error " + std::to_string(error);
    }
}

// Steps to the screen whose number xcb.connect took from the display name, as 1 in ":0.1". It
// stops at the last one: with 2 screens and number 5, one step leaves rem at 1 and that screen's
// root is returned. A setup without screens gives 0.
xcb_window_t root_of_screen(const xcb_functions &xcb, xcb_connection_t *connection, int screen)
{
    xcb_screen_iterator_t each = xcb.setup_roots_iterator(xcb.get_setup(connection));
    for (int i = 0; i < screen && each.rem > 1; ++i) {
        xcb.screen_next(&each);
    }
    return each.rem > 0 ? each.data->root : 0;
}

// The display's answer to a first request, timed: a first measure of its
// round trip (the connection's own time holds the name lookup and the
// setup, and may be much longer once).
long long x11_first_round_trip()
{
    const xcb_functions &xcb = watched.xcb;
    auto asked = std::chrono::steady_clock::now();
    std::free(xcb.get_input_focus_reply(watched.x11, xcb.get_input_focus(watched.x11), nullptr));
    return microseconds_since(asked);
}

bool connect_x11(const char *name, std::string &reason)
{
    if (!load_xcb(watched.xcb, reason)) {
        return false;
    }
    int screen = 0;
    caught_stderr caught = catch_stderr();
    xcb_connection_t *connection = watched.xcb.connect(name, &screen);
    std::string written = release_stderr(caught);
    int error = watched.xcb.connection_has_error(connection);
    if (error != 0) {
        watched.xcb.disconnect(connection);
        reason = x11_refusal_reason(name, error, written);
        return false;
    }
    watched.x11 = connection;
    watched.root = root_of_screen(watched.xcb, connection, screen);
    first_round_trip_us = x11_first_round_trip();
    return true;
}

bool connect_wayland(std::string &reason)
{
    if (!load_wayland(watched.wayland, reason)) {
        return false;
    }
    caught_stderr caught = catch_stderr(); // libwayland's own complaint is the reason, as libxcb's is
    errno = 0;
    watched.compositor = watched.wayland.connect(nullptr);
    int system_error = errno;
    std::string written = release_stderr(caught);
    if (watched.compositor == nullptr) {
        if (written.rfind("error: ", 0) == 0) {
            written.erase(0, 7);
        }
        reason = !written.empty() ? written : system_error != 0 ? std::strerror(system_error) : "the connection failed";
        return false;
    }
    auto asked = std::chrono::steady_clock::now();
    watched.wayland.roundtrip(watched.compositor);
    first_round_trip_us = microseconds_since(asked);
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
    // The 0 is only_if_exists: the server makes the atom if it is new, so the result is 0 only
    // when the request fails.
    xcb_intern_atom_reply_t *reply = xcb.intern_atom_reply(
        watched.x11, xcb.intern_atom(watched.x11, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = reply != nullptr ? reply->atom : 0;
    std::free(reply);
    return atom;
}

// Returns the property's bytes whatever their type, or an empty text when the window is gone or
// lacks the property. The length asked for counts units of 4 bytes, so 1024 gives at most 4096
// bytes.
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

// A program may set _NET_WM_NAME, the older WM_NAME or both, so either may match. The caption must
// not be empty: a window without a title gives an empty text, which would equal it.
bool has_title(xcb_window_t window, const dialog_title &title)
{
    return text_property(window, title.net_wm_name) == title.caption ||
           text_property(window, XCB_ATOM_WM_NAME) == title.caption;
}

bool is_viewable(xcb_window_t window)
{
    const xcb_functions &xcb = watched.xcb;
    xcb_get_window_attributes_reply_t *attributes =
        xcb.get_window_attributes_reply(watched.x11, xcb.get_window_attributes(watched.x11, window), nullptr);
    bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return viewable;
}

// A window made on the root (every top-level window is, before a window
// manager puts it in a frame, however deep): from now on its own map and
// exposures reach the watch, wherever it ends up. True when it is on the
// screen already, mapped before the watch asked.
bool follow_new_window(xcb_window_t window)
{
    std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE;
    watched.xcb.change_window_attributes(watched.x11, window, XCB_CW_EVENT_MASK, &mask);
    return is_viewable(window);
}

// The window an event says is on the screen: its first exposure, or its map
// once it is viewable (all its window manager's frames mapped); 0 for any
// other event.
xcb_window_t window_shown_by(const xcb_generic_event_t *event)
{
    switch (event->response_type & 0x7f) {
    case XCB_CREATE_NOTIFY: {
        const auto *created = reinterpret_cast<const xcb_create_notify_event_t *>(event);
        return created->parent == watched.root && follow_new_window(created->window) ? created->window : 0;
    }
    case XCB_MAP_NOTIFY: {
        xcb_window_t window = reinterpret_cast<const xcb_map_notify_event_t *>(event)->window;
        return is_viewable(window) ? window : 0;
    }
    case XCB_EXPOSE:
        return reinterpret_cast<const xcb_expose_event_t *>(event)->window;
    default:
        return 0;
    }
}

// Takes the events that have come; true when one says the dialog is on the
// screen.
bool dialog_shown(const dialog_title *title)
{
    const xcb_functions &xcb = watched.xcb;
    bool found = false;
    while (xcb_generic_event_t *event = xcb.poll_for_event(watched.x11)) {
        if (title != nullptr && !found) {
            xcb_window_t window = window_shown_by(event);
            found = window != 0 && has_title(window, *title);
        }
        std::free(event);
    }
    return found;
}

// Waits the watch's interval, taking the events that come meanwhile; true
// when one says the dialog is on the screen.
bool wait_interval(const dialog_title *title)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(watch_interval_ms);
    bool found = false;
    for (;;) {
        found = dialog_shown(title) || found;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return found;
        }
        pollfd entry{watched.xcb.get_file_descriptor(watched.x11), POLLIN, 0};
        poll(&entry, 1, static_cast<int>(left.count()));
    }
}

// For the whole life of the process: a reply asked for and timed, then the
// watch's interval, in which a dialog is looked for until it is shown. Ends
// with the connection when the server goes (SDL's own connection then says
// so and ends the process); the process ends with it otherwise.
void watch_x11(const dialog_title &title)
{
    const xcb_functions &xcb = watched.xcb;
    for (;;) {
        auto asked = std::chrono::steady_clock::now();
        xcb_get_input_focus_reply_t *reply =
            xcb.get_input_focus_reply(watched.x11, xcb.get_input_focus(watched.x11), nullptr);
        if (reply == nullptr) {
            break;
        }
        std::free(reply);
        report_answered(microseconds_since(asked));
        bool looking = !title.caption.empty() && !start_reported();
        if (wait_interval(looking ? &title : nullptr)) {
            report_shown();
        }
    }
    xcb.disconnect(watched.x11);
}

// ---- The compositor's watch ------------------------------------------------------

// Round trips for the whole life of the process; the compositor gone ends
// the process, which would leave SDL waiting for events for ever: the
// window's close.
void watch_wayland()
{
    const wayland_functions &wayland = watched.wayland;
    for (;;) {
        auto asked = std::chrono::steady_clock::now();
        if (wayland.roundtrip(watched.compositor) < 0) {
            end_display_process();
        }
        report_answered(microseconds_since(asked));
        std::this_thread::sleep_for(std::chrono::milliseconds(watch_interval_ms));
    }
}

// The display's name in a line: a long one shortened in the middle, so the
// reason after it is always there.
constexpr std::size_t display_name_limit = 200;

std::string refusal_line(const std::string &name, const std::string &reason)
{
    std::string shown = name;
    if (shown.size() > display_name_limit) {
        std::size_t kept = (display_name_limit - 3) / 2;
        shown = name.substr(0, kept) + "..." + name.substr(name.size() - kept);
    }
    return "no display at " + shown + " (" + reason + "): messages go to standard error";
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
            refusal = refusal_line(std::getenv("DISPLAY"), reason);
        }
    }
    if (driver.empty() && environment_has("WAYLAND_DISPLAY")) {
        if (connect_wayland(reason)) {
            driver = "wayland";
        } else if (refusal.empty()) {
            refusal = refusal_line(std::getenv("WAYLAND_DISPLAY"), reason);
        }
    }
    took_us = first_round_trip_us;
    return driver;
}

void start_display_watch(const std::string &dialog_caption)
{
    if (watched.x11 != nullptr) {
        dialog_title title{dialog_caption, 0};
        if (!dialog_caption.empty()) {
            // Asked for before the dialog exists, so its making is never
            // missed.
            title.net_wm_name = atom_named("_NET_WM_NAME");
            std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            watched.xcb.change_window_attributes(watched.x11, watched.root, XCB_CW_EVENT_MASK, &mask);
            watched.xcb.flush(watched.x11);
        }
        std::thread(watch_x11, title).detach();
    } else if (watched.compositor != nullptr) {
        std::thread(watch_wayland).detach();
    }
}
