#pragma once

// What every pipeline of one engine shares: options, the common clock, the main-thread
// context that GStreamer's threads hop onto, and the count of live pipelines.

#include "core/webrtc/media/x11_monitors.h"

#include <gst/gst.h>

#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

namespace lumivex::media {

Q_DECLARE_LOGGING_CATEGORY(lcMedia)

class ScreenCastSession;

struct GstEngineState {
    // Main-thread target of every hop from a GStreamer thread.
    QObject context;
    bool initialized = false;
    bool testSources = false;
    QString audioOutput; // a sound-server sink name; empty: the default output
    unsigned latencyMs = 200;
    QString videoEncoder = QStringLiteral("x264enc");
    bool haveWebrtcDsp = false;
    // A microphone went without the echo canceller it asked for, and the log said why.
    bool echoCancelWarned = false;
    bool haveQml6 = false;
    // One clock and one base time for every pipeline, so running times agree across the
    // proxysink/proxysrc joints.
    GstClock *clock = nullptr;
    GstClockTime baseTime = 0;
    QList<X11Monitor> monitors;
    // Wayland: screens come from the desktop portal. A session the user granted waits here for
    // its capture; the capture then holds it (closing the capture closes the session).
    bool wayland = false;
    std::shared_ptr<ScreenCastSession> screenCast;
    // When the user last cancelled the portal's dialog (ms since the epoch; 0: never).
    qint64 screenCastRefusedAt = 0;
    // The bus the portal is reached on (an address); empty: the session bus.
    QString portalBus;
    int counter = 0;
    // Pipelines built and not yet torn down.
    std::atomic<int> livePipelines{0};

    QString nextId(const char *prefix) { return QStringLiteral("%1-%2").arg(QLatin1String(prefix)).arg(++counter); }

    ~GstEngineState()
    {
        if (clock)
            gst_object_unref(clock);
    }
};

namespace gst {

// Runs `fn` on the main thread, unless the engine is gone by then.
template <typename Fn>
void onMainThread(const std::shared_ptr<GstEngineState> &state, Fn fn)
{
    QMetaObject::invokeMethod(&state->context, std::move(fn), Qt::QueuedConnection);
}

} // namespace gst

} // namespace lumivex::media
