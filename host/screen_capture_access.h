#pragma once

namespace lumivex {

// Whether this program may record the screen, asked of the platform. macOS: the
// screen-recording privacy permission. Linux: X11 lets any client read the screen;
// Wayland goes through the desktop's ScreenCast portal.
class ScreenCaptureAccess {
public:
    static bool hasAccess();
    // May show the system's prompt where the platform has one.
    static bool requestAccess();
    // Shows the desktop's privacy settings where it has such a page; otherwise nothing.
    static void openSettings();
};

} // namespace lumivex
