/*
 * Reads the monitors of an X display from XRandR's monitor list, primary first, or returns nothing
 * when the display cannot be opened; on macOS it always returns nothing. The display is opened and
 * closed within each call, so nothing is kept between calls.
 */
#include "core/webrtc/media/x11_monitors.h"

#ifndef __APPLE__
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#endif

namespace lumivex::media {

#ifdef __APPLE__

std::optional<QList<X11Monitor>> x11Monitors(const QString &) { return std::nullopt; }

#else

std::optional<QList<X11Monitor>> x11Monitors(const QString &displayName)
{
    const QByteArray name = displayName.toLocal8Bit();
    ::Display *display = XOpenDisplay(displayName.isEmpty() ? nullptr : name.constData());
    if (!display)
        return std::nullopt;
    QList<X11Monitor> monitors;
    int count = 0;
    // True asks for active monitors only; a null result is treated as an empty list.
    XRRMonitorInfo *info = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; info && i < count; ++i) {
        X11Monitor monitor;
        if (char *atom = XGetAtomName(display, info[i].name)) {
            monitor.name = QString::fromLocal8Bit(atom);
            XFree(atom);
        }
        monitor.x = info[i].x;
        monitor.y = info[i].y;
        monitor.width = info[i].width;
        monitor.height = info[i].height;
        monitor.primary = info[i].primary;
        // Prepending puts a primary monitor before all others; among several flagged primary, the
        // last one read would come first.
        if (monitor.primary)
            monitors.prepend(monitor);
        else
            monitors.append(monitor);
    }
    if (info)
        XRRFreeMonitors(info);
    // Without RandR monitors the whole screen is the one monitor.
    if (monitors.isEmpty()) {
        const int screen = DefaultScreen(display);
        // The fallback spans the whole default screen from the origin and is marked primary.
        monitors.append({QStringLiteral("default"), 0, 0, DisplayWidth(display, screen),
                         DisplayHeight(display, screen), true});
    }
    XCloseDisplay(display);
    return monitors;
}

#endif

} // namespace lumivex::media
