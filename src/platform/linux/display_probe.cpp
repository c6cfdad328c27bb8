/*
 * Asks X11 and Wayland servers whether they reply at all, using raw sockets and no display
 * library. A start function opens a non-blocking connection and sends one small request; the open
 * descriptor in the returned probe means a reply is still awaited. Finishing then polls the
 * started probes together, sets each answer and closes each descriptor. A probe that never
 * connected has descriptor -1 and keeps its default answer, refused, so it can be passed on
 * without a check. Deadlines are points on a steady clock, so repeated waits share one limit.
 */
#include "platform/linux/display_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using probe_clock = std::chrono::steady_clock;

// Rounds down and stops at 0: a passed deadline makes poll return at once, where a negative
// time-out would make it wait without limit.
int milliseconds_left(probe_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - probe_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, probe_clock::time_point deadline)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        // The time left is worked out again on each pass, so a wait interrupted by a signal does
        // not start its full time over.
        int ready = poll(&entry, 1, milliseconds_left(deadline));
        if (ready > 0) {
            // poll also wakes for an error or hang-up that was not asked for; that alone counts as
            // failure.
            return (entry.revents & events) != 0;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// A non-blocking connection to `address`, complete by the deadline; -1 with
// the reason when it is refused or takes too long.
int connect_by(const sockaddr *address, socklen_t length, probe_clock::time_point deadline, std::string &reason)
{
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    if (connect(fd, address, length) == 0) {
        return fd;
    }
    int error = errno;
    if (error == EINPROGRESS) {
        // Stands as the reason if the wait below fails; otherwise getsockopt overwrites it with
        // the connection's own result.
        error = ETIMEDOUT;
        if (wait_for(fd, POLLOUT, deadline)) {
            socklen_t size = sizeof error;
            // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded
            // (0) or why it failed.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
                return fd;
            }
        }
    }
    reason = std::strerror(error);
    close(fd);
    return -1;
}

// A local socket; `abstract` puts the name in the abstract namespace.
int connect_local(const std::string &name, bool abstract, probe_clock::time_point deadline, std::string &reason)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t offset = abstract ? 1 : 0;
    // Keeps one byte spare, which for a path is the closing zero already there from the zeroed
    // address.
    if (name.size() + offset >= sizeof address.sun_path) {
        reason = std::strerror(ENAMETOOLONG);
        return -1;
    }
    std::memcpy(address.sun_path + offset, name.data(), name.size());
    // An abstract name is delimited by its length alone, so a counted closing zero would become
    // part of the name. For the 17 characters of "/tmp/.X11-unix/X0" both forms come to 20: 2 + 1
    // + 17 for the abstract one, 2 + 17 + 1 for the path.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
    return connect_by(reinterpret_cast<const sockaddr *>(&address), length, deadline, reason);
}

int connect_tcp(const std::string &host, int port, probe_clock::time_point deadline, std::string &reason)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int looked_up = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (looked_up != 0) {
        // EAI_SYSTEM means that the cause is in errno; the other codes have their own texts.
        reason = looked_up == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(looked_up);
        return -1;
    }
    int fd = -1;
    // Tries the addresses in turn until one connects, all against the same deadline; if none does,
    // the reason is that of the last one tried.
    for (addrinfo *entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
        fd = connect_by(entry->ai_addr, entry->ai_addrlen, deadline, reason);
    }
    freeaddrinfo(found);
    return fd;
}

// Connects to the X server as Xlib does: "[protocol/][host]:number[.screen]",
// a local socket (abstract name first) for no host or "unix", TCP port
// 6000 + number otherwise; a display starting with "/" is a socket path.
int connect_x11(const std::string &display, probe_clock::time_point deadline, std::string &reason)
{
    // The last colon is the separator, so a host may contain colons itself: "::1:0" gives host
    // "::1" and display 0.
    std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) {
        reason = "not a display name";
        return -1;
    }
    std::string host = display.substr(0, colon);
    if (!host.empty() && host[0] == '/') {
        return connect_local(host, false, deadline, reason);
    }
    std::string protocol;
    std::size_t slash = host.find('/');
    if (slash != std::string::npos) {
        protocol = host.substr(0, slash);
        host = host.substr(slash + 1);
    }
    // atoi stops at the dot, which drops the screen: "unix:0.0" gives 0 and so the socket X0,
    // "host:1" gives TCP port 6001.
    int number = std::atoi(display.c_str() + colon + 1);
    if (host.empty() || host == "unix" || protocol == "unix") {
        std::string socket_path = "/tmp/.X11-unix/X" + std::to_string(number);
        int fd = connect_local(socket_path, true, deadline, reason);
        return fd >= 0 ? fd : connect_local(socket_path, false, deadline, reason);
    }
    return connect_tcp(host, 6000 + number, deadline, reason);
}

// Sends the first request on a new connection; the probe then awaits a reply.
display_probe send_first_request(int fd, const void *request, std::size_t size, const std::string &reason)
{
    display_probe probe;
    // May hold the text of an earlier failed attempt even when a later one connected, so it means
    // something only if the answer ends as refused.
    probe.reason = reason;
    if (fd < 0) {
        return probe;
    }
    // With MSG_NOSIGNAL a server that has already hung up gives an error here instead of a SIGPIPE
    // that would end the process.
    if (send(fd, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        probe.reason = std::strerror(errno);
        close(fd);
        return probe;
    }
    probe.fd = fd;
    return probe;
}

} // namespace

display_probe start_x11_probe(const char *display, int timeout_ms)
{
    auto deadline = probe_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Connection setup: little-endian, protocol 11.0, no authorisation. A
    // server that wants one still answers, with a refusal.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::string reason;
    int fd = connect_x11(display, deadline, reason);
    return send_first_request(fd, setup, sizeof setup, reason);
}

display_probe start_wayland_probe(const char *display)
{
    std::string path = display;
    if (path.empty() || path[0] != '/') {
        const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || runtime[0] == '\0') {
            display_probe probe;
            probe.reason = "XDG_RUNTIME_DIR is not set";
            return probe;
        }
        // A relative name such as "wayland-0" with "/run/user/1000" becomes
        // "/run/user/1000/wayland-0".
        path = std::string(runtime) + "/" + path;
    }
    // wl_display.sync (object 1, request 0, 12 bytes) with the new callback 2.
    const std::uint32_t sync[3] = {1, (12U << 16) | 0U, 2};
    std::string reason;
    // The deadline is already reached, so this connection succeeds at once or counts as failed.
    int fd = connect_local(path, false, probe_clock::now(), reason);
    return send_first_request(fd, sync, sizeof sync, reason);
}

void finish_probes(display_probe *probes, int count, int timeout_ms)
{
    auto deadline = probe_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd entries[2];
        display_probe *waiting[2];
        nfds_t pending = 0;
        // The list is rebuilt on each pass from the descriptors still open, so a settled probe
        // drops out while the other keeps the rest of the time.
        for (int i = 0; i < count && pending < 2; ++i) {
            if (probes[i].fd >= 0) {
                entries[pending] = pollfd{probes[i].fd, POLLIN, 0};
                waiting[pending++] = &probes[i];
            }
        }
        if (pending == 0) {
            return;
        }
        int ready = poll(entries, pending, milliseconds_left(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        for (nfds_t i = 0; i < pending; ++i) {
            display_probe &probe = *waiting[i];
            char first_byte = 0;
            // Time is up, or poll itself failed: every probe still waiting is settled as silent,
            // which also ends the loop.
            if (ready <= 0) {
                probe.answer = display_answer::silent;
            } else if (entries[i].revents == 0) {
                continue;
            } else if (recv(probe.fd, &first_byte, 1, MSG_DONTWAIT) == 1) {
                // One byte is enough, whatever it says: even a refused connection setup shows that
                // the server replies.
                probe.answer = display_answer::answered;
            } else {
                // The answer is left at its default, refused.
                probe.reason = "the connection was closed";
            }
            close(probe.fd);
            probe.fd = -1;
        }
    }
}

// Connecting and waiting for the reply are each given the full time-out, one after the other.
display_answer x11_display_answer(const char *display, int timeout_ms)
{
    display_probe probe = start_x11_probe(display, timeout_ms);
    finish_probes(&probe, 1, timeout_ms);
    return probe.answer;
}
