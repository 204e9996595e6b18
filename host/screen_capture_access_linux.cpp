#include "screen_capture_access.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>

namespace lumivex {

namespace {

// The portal lists the kinds of source it can cast; bit 1 is a whole monitor.
bool portalCanCastMonitor()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.portal.ScreenCast") << QStringLiteral("AvailableSourceTypes");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    const uint types = reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
    return (types & 1u) != 0;
}

bool sessionAllowsCapture()
{
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("xcb"))
        return true;
    if (platform.startsWith(QLatin1String("wayland")))
        return portalCanCastMonitor();
    return false;
}

} // namespace

bool ScreenCaptureAccess::hasAccess()
{
    return sessionAllowsCapture();
}

bool ScreenCaptureAccess::requestAccess()
{
    // There is nothing to ask for ahead of time: a Wayland portal asks the user when a
    // capture starts.
    return sessionAllowsCapture();
}

void ScreenCaptureAccess::openSettings()
{
    // GNOME is the one Linux desktop with a privacy page that covers screen sharing.
    const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    if (!desktop.contains(QLatin1String("GNOME"), Qt::CaseInsensitive))
        return;
    const QString controlCenter = QStandardPaths::findExecutable(QStringLiteral("gnome-control-center"));
    if (!controlCenter.isEmpty())
        QProcess::startDetached(controlCenter, {QStringLiteral("privacy")});
}

} // namespace lumivex
