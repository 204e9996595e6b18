#pragma once

// Screen capture on Wayland goes through the desktop portal's ScreenCast interface: the
// compositor shows its own picker, and the screen the user grants arrives as a PipeWire node
// reachable through a PipeWire connection the portal hands over as a file descriptor.
//
// Wayland gives applications no way to list or read monitors themselves (XRandR under
// XWayland lists outputs, but ximagesrc there sees only X clients' windows), so the portal is
// the only source of screens in a Wayland session. (Not built on macOS.)

#ifndef __APPLE__

#include "core/webrtc/media/media_engine.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <memory>

namespace lumivex::media {

// The user cancelled the portal's dialog.
class ScreenCastCancelled : public MediaError {
public:
    ScreenCastCancelled() : MediaError(QStringLiteral("screen sharing was cancelled in the system dialog")) {}
};

// A Wayland session: the login session says so (XWayland's DISPLAY is then ignored: it shows
// X clients only), or a Wayland display is set while no X display can be opened.
bool isWaylandSession(const QString &sessionType, bool waylandDisplaySet, bool x11Usable);
// The same, read from this process's environment (and an attempt to open the X display
// when the environment does not decide).
bool waylandSession();

// One granted stream: a PipeWire node, and where the screen lies in the desktop.
struct ScreenCastStream {
    quint32 nodeId = 0;
    QString id;        // the portal's stable id of the stream, when it gives one
    QPoint position;   // in the desktop, when known
    QSize size;        // when known
};

// A started portal session: its streams and the PipeWire connection to read them from.
// Destroying it closes the PipeWire descriptor and the portal session (the compositor then
// stops the streams and removes its sharing indicator).
class ScreenCastSession {
public:
    ScreenCastSession(QDBusConnection bus, QString handle);
    ~ScreenCastSession();
    ScreenCastSession(const ScreenCastSession &) = delete;
    ScreenCastSession &operator=(const ScreenCastSession &) = delete;

    QString handle() const { return _handle; }
    const QList<ScreenCastStream> &streams() const { return _streams; }
    // The PipeWire connection (owned by the session; pipewiresrc duplicates it).
    int pipeWireFd() const { return _fd; }

private:
    friend class ScreenCastPortal;
    QDBusConnection _bus;
    QString _handle;
    QList<ScreenCastStream> _streams;
    int _fd = -1;
};

class ScreenCastPortal {
public:
    // `responseLimit` bounds each wait for the portal's answer, including the user's choice.
    explicit ScreenCastPortal(QDBusConnection bus = QDBusConnection::sessionBus(),
                              std::chrono::milliseconds responseLimit = std::chrono::minutes(5));

    // CreateSession → SelectSources (one monitor, the cursor drawn in) → Start (the user
    // picks) → OpenPipeWireRemote. Throws MediaError when the portal is missing, the user
    // cancels, or a step fails; a session already created is closed then.
    QCoro::Task<std::shared_ptr<ScreenCastSession>> open();

private:
    QCoro::Task<QVariantMap> request(QString method, QList<QVariant> arguments, QVariantMap options, QString step);
    QString token();
    QString senderPart() const;

    QDBusConnection _bus;
    std::chrono::milliseconds _responseLimit;
};

} // namespace lumivex::media

#endif // __APPLE__
