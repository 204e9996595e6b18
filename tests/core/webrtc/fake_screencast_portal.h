#pragma once

// A fake of the desktop portal's ScreenCast interface, for machines without a Wayland
// compositor (a real xdg-desktop-portal cannot run without one). It serves
// org.freedesktop.portal.Desktop on a private dbus-daemon, from its own bus connection, and
// answers each request with a scripted response code.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QPoint>
#include <QProcess>
#include <QSize>
#include <QStringList>

#include <gtest/gtest.h>

namespace lumivex::test {

struct PortalStream {
    uint node = 0;
    QVariantMap properties;
};

} // namespace lumivex::test

Q_DECLARE_METATYPE(lumivex::test::PortalStream)

inline QDBusArgument &operator<<(QDBusArgument &argument, const lumivex::test::PortalStream &stream)
{
    argument.beginStructure();
    argument << stream.node << stream.properties;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument &operator>>(const QDBusArgument &argument, lumivex::test::PortalStream &stream)
{
    argument.beginStructure();
    argument >> stream.node >> stream.properties;
    argument.endStructure();
    return argument;
}

namespace lumivex::test {

// A dbus-daemon of its own (package dbus), for as long as the object lives.
class PrivateBus {
public:
    PrivateBus()
    {
        _daemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (_daemon.waitForStarted() && _daemon.waitForReadyRead(5000))
            _address = QString::fromUtf8(_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        for (const auto &name : _connections)
            QDBusConnection::disconnectFromBus(name);
        _daemon.terminate();
        _daemon.waitForFinished();
    }
    QString address() const { return _address; }
    // A new connection of this process to the bus.
    QDBusConnection connect(const QString &role)
    {
        static int counter = 0;
        const QString name = QStringLiteral("%1-%2").arg(role).arg(++counter);
        _connections << name;
        return QDBusConnection::connectToBus(_address, name);
    }

private:
    QProcess _daemon;
    QString _address;
    QStringList _connections;
};

// Response codes the fake gives, per step: 0 granted, 1 cancelled by the user, 2 failed,
// `silent`: no answer at all (a dialog left open).
struct PortalScript {
    static constexpr uint silent = ~0u;
    uint create = 0;
    uint select = 0;
    uint start = 0;
};

class FakeScreenCastPortal : public QDBusVirtualObject {
public:
    // Grants `node`, reachable through a duplicate of `pipeWireFd`.
    FakeScreenCastPortal(QDBusConnection bus, PortalScript script, uint node, int pipeWireFd)
        : _bus(std::move(bus)), _script(script), _node(node), _fd(pipeWireFd)
    {
        qDBusRegisterMetaType<PortalStream>();
        qDBusRegisterMetaType<QList<PortalStream>>();
        EXPECT_TRUE(_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                               QDBusConnection::SubPath));
        EXPECT_TRUE(_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }
    ~FakeScreenCastPortal() override
    {
        _bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
        _bus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"), QDBusConnection::UnregisterTree);
    }

    QStringList calls;           // ScreenCast methods, in order
    QVariantMap selectOptions;   // SelectSources' options
    QString sessionPath;         // the session CreateSession made
    QStringList sessionArguments; // the session each later call named
    int closes = 0;              // Session.Close calls on that session
    int requestCloses = 0;       // Request.Close calls (withdrawn requests)

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        const QString method = message.member();
        const QList<QVariant> args = message.arguments();
        if (message.interface() == QLatin1String("org.freedesktop.portal.Session") && method == QLatin1String("Close")) {
            if (message.path() == sessionPath)
                ++closes;
            _bus.send(message.createReply());
            return true;
        }
        if (message.interface() == QLatin1String("org.freedesktop.portal.Request") && method == QLatin1String("Close")) {
            ++requestCloses;
            _bus.send(message.createReply());
            return true;
        }
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && method == QLatin1String("Get")) {
            const QString property = args.value(1).toString();
            const uint value = property == QLatin1String("AvailableCursorModes") ? 1 | 2 | 4 : 4;
            _bus.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
            return true;
        }
        if (message.interface() != QLatin1String("org.freedesktop.portal.ScreenCast"))
            return false;
        calls << method;
        const QVariantMap options = qdbus_cast<QVariantMap>(args.value(args.size() - 1));
        if (method != QLatin1String("CreateSession"))
            sessionArguments << args.value(0).value<QDBusObjectPath>().path();
        if (method == QLatin1String("CreateSession")) {
            sessionPath = objectPath(message, QStringLiteral("session"),
                                     options.value(QStringLiteral("session_handle_token")).toString());
            answer(message, options, _script.create, {{QStringLiteral("session_handle"), sessionPath}});
        } else if (method == QLatin1String("SelectSources")) {
            selectOptions = options;
            answer(message, options, _script.select, {});
        } else if (method == QLatin1String("Start")) {
            const QList<PortalStream> streams{{_node,
                                               {{QStringLiteral("id"), QStringLiteral("0")},
                                                {QStringLiteral("position"), QPoint(1920, 0)},
                                                {QStringLiteral("size"), QSize(320, 240)},
                                                {QStringLiteral("source_type"), 1u}}}};
            answer(message, options, _script.start, {{QStringLiteral("streams"), QVariant::fromValue(streams)}});
        } else if (method == QLatin1String("OpenPipeWireRemote")) {
            _bus.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(_fd))));
        } else {
            return false;
        }
        return true;
    }

private:
    // Where the documentation puts a caller's request and session objects.
    static QString objectPath(const QDBusMessage &message, const QString &kind, const QString &token)
    {
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        return QStringLiteral("/org/freedesktop/portal/desktop/%1/%2/%3").arg(kind, sender, token);
    }

    // Answers before the call's own reply goes out, as a quick portal may: a client that
    // subscribes only after the reply misses it.
    void answer(const QDBusMessage &call, const QVariantMap &options, uint code, const QVariantMap &results)
    {
        const QString path = objectPath(call, QStringLiteral("request"), options.value(QStringLiteral("handle_token")).toString());
        if (code != PortalScript::silent) {
            QDBusMessage response = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"),
                                                               QStringLiteral("Response"));
            response << code << results;
            _bus.send(response);
        }
        _bus.send(call.createReply(QVariant::fromValue(QDBusObjectPath(path))));
    }

    QDBusConnection _bus;
    PortalScript _script;
    uint _node;
    int _fd;
};

} // namespace lumivex::test
