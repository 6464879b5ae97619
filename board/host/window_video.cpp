#include "host/window_video.h"

#include <SDL.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velora {

namespace {

std::string env(const char* name)
{
    const char* v = SDL_getenv(name);
    return v ? v : "";
}

// An X server that is still starting refuses connections for a moment (a
// display started just before the board, as test set-ups do): the x11
// driver is given two seconds before the board gives up on the window.
constexpr int kDisplayAttempts = 20;
constexpr Uint32 kDisplayRetryMs = 100;

// How long an X server that took the connection may take to answer it.
constexpr int kAnswerMs = 2000;

// Connects a non-blocking socket to `addr` within timeout_ms; the socket,
// or -1.
int connect_within(int family, const sockaddr* addr, socklen_t len, int timeout_ms)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, addr, len) == 0)
        return fd;
    if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t n = sizeof err;
        if (::poll(&p, 1, timeout_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0)
            return fd;
    }
    ::close(fd);
    return -1;
}

// A connection to the X server DISPLAY names, as Xlib makes it: a local
// display (":0", "unix:0") on the abstract and then the filesystem socket
// of /tmp/.X11-unix, falling back to TCP on this machine; "host:0" over
// TCP port 6000 + 0. -1 when nothing takes the connection, or for a form
// of DISPLAY this does not know.
int connect_display(const std::string& display)
{
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos || display[0] == '/')
        return -1;
    std::string host = display.substr(0, colon);
    if (const size_t slash = host.find('/'); slash != std::string::npos)
        host = host.substr(slash + 1) == "unix" ? "" : host.substr(0, slash);
    if (host == "unix")
        host.clear();
    char* end = nullptr;
    const long number = std::strtol(display.c_str() + colon + 1, &end, 10);
    if (end == display.c_str() + colon + 1 || (*end && *end != '.') || number < 0 || number > 59535)
        return -1;
    if (host.empty()) {
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        for (const bool abstract : {true, false}) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path + (abstract ? 1 : 0), path.c_str(), path.size());
            const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
            if (const int fd = connect_within(AF_UNIX, reinterpret_cast<sockaddr*>(&a), len, kAnswerMs); fd >= 0)
                return fd;
        }
        host = "localhost";
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next)
        fd = connect_within(a->ai_family, a->ai_addr, a->ai_addrlen, kAnswerMs);
    ::freeaddrinfo(found);
    return fd;
}

// A server that takes the connection and never answers would hold Xlib,
// and the board with it, for good. Sends the start of a connection (no
// authorisation: a server that wants one answers with a refusal, which is
// an answer) and waits kAnswerMs for any reply. False only for a server
// that took the connection and said nothing; `held` keeps the connection
// open until SDL has its own (an X server resets when its last client
// leaves).
bool display_answers(const std::string& display, int& held)
{
    held = connect_display(display);
    if (held < 0)
        return true;   // nothing listening (yet): SDL's attempts say so
    // Byte order 'l', protocol 11.0, no authorisation name or data.
    const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (::send(held, setup, sizeof setup, MSG_NOSIGNAL) != ssize_t(sizeof setup))
        return true;
    pollfd p{held, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, kAnswerMs);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

} // namespace

SdlVideo::SdlVideo()
{
    // The command line keeps its own SIGINT and SIGTERM handling.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    std::string driver = env("SDL_VIDEODRIVER");
    if (driver.empty()) {
        if (!env("DISPLAY").empty()) {
            driver = "x11";
        } else if (!env("WAYLAND_DISPLAY").empty()) {
            driver = "wayland";
        } else {
            error = "DISPLAY and WAYLAND_DISPLAY are not set";
            return;
        }
    }
    std::string where;
    int attempts = 1;
    if (driver == "x11" && !env("DISPLAY").empty()) {
        where = " '" + env("DISPLAY") + "'";
        attempts = kDisplayAttempts;
    } else if (driver == "wayland" && !env("WAYLAND_DISPLAY").empty()) {
        where = " '" + env("WAYLAND_DISPLAY") + "'";
    }
    int held = -1;
    if (driver == "x11" && !env("DISPLAY").empty() && !display_answers(env("DISPLAY"), held)) {
        ::close(held);
        error = "the X display" + where + " does not answer (nothing within 2 s)";
        return;
    }
    SDL_SetHint(SDL_HINT_VIDEODRIVER, driver.c_str());
    for (int i = 0; i < attempts && !ok; ++i) {
        if (i > 0)
            SDL_Delay(kDisplayRetryMs);
        ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }
    if (held >= 0)
        ::close(held);
    if (!ok)
        error = "cannot open the " + driver + " display" + where + ": " + SDL_GetError();
}

SdlVideo::~SdlVideo()
{
    if (ok)
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

} // namespace velora
