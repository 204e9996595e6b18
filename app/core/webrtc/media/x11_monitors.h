#pragma once

// The X11 screen's monitors, read through XRandR. Kept apart so that Xlib's macros
// (None, Status, Bool...) never meet Qt's or GStreamer's headers.

#include <QList>
#include <QString>

#include <optional>

namespace lumivex::media {

struct X11Monitor {
    QString name; // the output's name, e.g. "DP-1"; stable across runs
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};

// The monitors of the default X display, primary first; nothing when no display can be opened.
std::optional<QList<X11Monitor>> x11Monitors(const QString &displayName = {});

} // namespace lumivex::media
