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
        int ready = poll(&entry, 1, milliseconds_left(deadline));
        if (ready > 0) {
            return (entry.revents & events) != 0;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

// A non-blocking connection to `address`, complete by the deadline; -1 when
// it is refused or takes too long.
int connect_by(const sockaddr *address, socklen_t length, probe_clock::time_point deadline)
{
    int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, address, length) == 0) {
        return fd;
    }
    int error = errno;
    if (error == EINPROGRESS && wait_for(fd, POLLOUT, deadline)) {
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
            return fd;
        }
    }
    close(fd);
    return -1;
}

// A local socket; `abstract` puts the name in the abstract namespace.
int connect_local(const std::string &name, bool abstract, probe_clock::time_point deadline)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t offset = abstract ? 1 : 0;
    if (name.size() + offset >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path + offset, name.data(), name.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
    return connect_by(reinterpret_cast<const sockaddr *>(&address), length, deadline);
}

int connect_tcp(const std::string &host, int port, probe_clock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo *entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
        fd = connect_by(entry->ai_addr, entry->ai_addrlen, deadline);
    }
    freeaddrinfo(found);
    return fd;
}

// Sends `request` and waits for the first byte of any reply.
display_answer answer_on(int fd, const void *request, std::size_t size, probe_clock::time_point deadline)
{
    if (fd < 0) {
        return display_answer::refused;
    }
    display_answer answer = display_answer::refused;
    if (send(fd, request, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size)) {
        char first_byte = 0;
        if (!wait_for(fd, POLLIN, deadline)) {
            answer = milliseconds_left(deadline) == 0 ? display_answer::silent : display_answer::refused;
        } else if (recv(fd, &first_byte, 1, MSG_DONTWAIT) == 1) {
            answer = display_answer::answered;
        }
    }
    close(fd);
    return answer;
}

// Connects to the X server as Xlib does: "[protocol/][host]:number[.screen]",
// a local socket (abstract name first) for no host or "unix", TCP port
// 6000 + number otherwise; a display starting with "/" is a socket path.
int connect_x11(const std::string &display, probe_clock::time_point deadline)
{
    std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    std::string host = display.substr(0, colon);
    if (!host.empty() && host[0] == '/') {
        return connect_local(host, false, deadline);
    }
    std::string protocol;
    std::size_t slash = host.find('/');
    if (slash != std::string::npos) {
        protocol = host.substr(0, slash);
        host = host.substr(slash + 1);
    }
    int number = std::atoi(display.c_str() + colon + 1);
    if (host.empty() || host == "unix" || protocol == "unix") {
        std::string socket_path = "/tmp/.X11-unix/X" + std::to_string(number);
        int fd = connect_local(socket_path, true, deadline);
        return fd >= 0 ? fd : connect_local(socket_path, false, deadline);
    }
    return connect_tcp(host, 6000 + number, deadline);
}

} // namespace

display_answer x11_display_answer(const char *display, int timeout_ms)
{
    auto deadline = probe_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Connection setup: little-endian, protocol 11.0, no authorisation. A
    // server that wants one still answers, with a refusal.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return answer_on(connect_x11(display, deadline), setup, sizeof setup, deadline);
}

display_answer wayland_display_answer(const char *display, int timeout_ms)
{
    auto deadline = probe_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string path = display;
    if (path.empty() || path[0] != '/') {
        const char *runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || runtime[0] == '\0') {
            return display_answer::refused;
        }
        path = std::string(runtime) + "/" + path;
    }
    // wl_display.sync (object 1, request 0, 12 bytes) with the new callback 2.
    const std::uint32_t sync[3] = {1, (12U << 16) | 0U, 2};
    return answer_on(connect_local(path, false, deadline), sync, sizeof sync, deadline);
}
