// SDL's video subsystem for the board's window: which driver is opened and
// when a display counts as available.
//
// The driver is chosen from the environment, never by SDL's own fallback
// list: SDL_VIDEODRIVER when set, else x11 when DISPLAY is set, else wayland
// when WAYLAND_DISPLAY is set. SDL on its own would go on to its console
// (KMSDRM) and offscreen drivers and "open" a window nobody sees, and a
// failure of the x11 driver would end in a message about the wrong cause.
// (window_available() keeps the first connection open for the session: an
// X server resets when its last client leaves and refuses connections
// meanwhile.) An X server that takes the connection but does not answer it
// within 2 s counts as no display: Xlib would wait for it for good.
#pragma once

#include <string>

namespace velora {

// The video subsystem, open for this object's lifetime when `ok`; `error`
// says why not otherwise, in words for the user.
struct SdlVideo {
    SdlVideo();
    ~SdlVideo();
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;

    bool ok = false;
    std::string error;
};

} // namespace velora
