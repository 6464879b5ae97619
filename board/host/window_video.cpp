#include "host/window_video.h"

#include <SDL.h>

#include <string>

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
    SDL_SetHint(SDL_HINT_VIDEODRIVER, driver.c_str());
    for (int i = 0; i < attempts && !ok; ++i) {
        if (i > 0)
            SDL_Delay(kDisplayRetryMs);
        ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }
    if (!ok)
        error = "cannot open the " + driver + " display" + where + ": " + SDL_GetError();
}

SdlVideo::~SdlVideo()
{
    if (ok)
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

} // namespace velora
