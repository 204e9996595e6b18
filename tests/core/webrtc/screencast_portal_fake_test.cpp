// The ScreenCast portal client against a fake portal: a real xdg-desktop-portal needs a
// Wayland compositor, which cannot run here. The fake serves org.freedesktop.portal.Desktop
// on a private dbus-daemon, from a second bus connection of this process, and answers each
// request with a scripted response code.

#include "core/webrtc/media/media_engine.h"
#include "core/webrtc/media/screencast_portal.h"
#include "coro_run.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumivex::media;
using lumivex::test::run;

namespace {

struct PortalStream {
    uint node = 0;
    QVariantMap properties;
};

} // namespace

Q_DECLARE_METATYPE(PortalStream)

QDBusArgument &operator<<(QDBusArgument &argument, const PortalStream &stream)
{
    argument.beginStructure();
    argument << stream.node << stream.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalStream &stream)
{
    argument.beginStructure();
    argument >> stream.node >> stream.properties;
    argument.endStructure();
    return argument;
}

namespace {

const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

// Response codes the fake gives, per step.
struct Script {
    uint create = 0;
    uint select = 0;
    uint start = 0;
};

class FakeSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Session")
public:
    int closes = 0;
public slots:
    void Close() { ++closes; }
};

class FakePortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.ScreenCast")
    Q_PROPERTY(uint AvailableCursorModes READ availableCursorModes)
    Q_PROPERTY(uint version READ version)
public:
    FakePortal(QDBusConnection bus, Script script) : _bus(std::move(bus)), _script(script)
    {
        EXPECT_EQ(::pipe(_pipe), 0);
    }
    ~FakePortal() override
    {
        ::close(_pipe[0]);
        ::close(_pipe[1]);
    }
    uint availableCursorModes() const { return 1 | 2 | 4; }
    uint version() const { return 4; }

    QStringList calls;
    QVariantMap selectOptions;
    QString sessionPath;
    QStringList sessionArguments; // the session each later call named
    FakeSession session;
    int pipeReadEnd() const { return _pipe[0]; }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap &options)
    {
        calls << QStringLiteral("CreateSession");
        sessionPath = objectPath(QStringLiteral("session"), options.value(QStringLiteral("session_handle_token")).toString());
        if (_script.create == 0)
            _bus.registerObject(sessionPath, &session, QDBusConnection::ExportAllSlots);
        return answer(options, _script.create, {{QStringLiteral("session_handle"), sessionPath}});
    }
    QDBusObjectPath SelectSources(const QDBusObjectPath &session, const QVariantMap &options)
    {
        calls << QStringLiteral("SelectSources");
        sessionArguments << session.path();
        selectOptions = options;
        return answer(options, _script.select, {});
    }
    QDBusObjectPath Start(const QDBusObjectPath &session, const QString &, const QVariantMap &options)
    {
        calls << QStringLiteral("Start");
        sessionArguments << session.path();
        const QList<PortalStream> streams{
            {42, {{QStringLiteral("id"), QStringLiteral("0")},
                  {QStringLiteral("position"), QPoint(1920, 0)},
                  {QStringLiteral("size"), QSize(2560, 1440)},
                  {QStringLiteral("source_type"), 1u}}}};
        return answer(options, _script.start, {{QStringLiteral("streams"), QVariant::fromValue(streams)}});
    }
    QDBusUnixFileDescriptor OpenPipeWireRemote(const QDBusObjectPath &session, const QVariantMap &)
    {
        calls << QStringLiteral("OpenPipeWireRemote");
        sessionArguments << session.path();
        return QDBusUnixFileDescriptor(_pipe[0]);
    }

private:
    // Where the documentation puts a caller's request and session objects.
    QString objectPath(const QString &kind, const QString &token) const
    {
        QString sender = message().service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        return QStringLiteral("/org/freedesktop/portal/desktop/%1/%2/%3").arg(kind, sender, token);
    }

    // Answers before the call's own reply goes out, as a quick portal may: a client that
    // subscribes only after the reply misses it.
    QDBusObjectPath answer(const QVariantMap &options, uint code, const QVariantMap &results)
    {
        const QString path = objectPath(QStringLiteral("request"), options.value(QStringLiteral("handle_token")).toString());
        QDBusMessage response = QDBusMessage::createSignal(path, requestInterface, QStringLiteral("Response"));
        response << code << results;
        _bus.send(response);
        return QDBusObjectPath(path);
    }

    QDBusConnection _bus;
    Script _script;
    int _pipe[2] = {-1, -1};
};

bool sameFile(int a, int b)
{
    struct stat first {}, second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev
           && first.st_ino == second.st_ino;
}

template <typename Condition>
bool eventually(Condition condition)
{
    QDeadlineTimer deadline(5000);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

class ScreenCastPortalFakeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qDBusRegisterMetaType<PortalStream>();
        qDBusRegisterMetaType<QList<PortalStream>>();
        daemon = new QProcess;
        daemon->start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        ASSERT_TRUE(daemon->waitForStarted()) << "dbus-daemon (package dbus) is needed";
        ASSERT_TRUE(daemon->waitForReadyRead(5000));
        address = QString::fromUtf8(daemon->readLine()).trimmed();
    }
    static void TearDownTestSuite()
    {
        daemon->terminate();
        daemon->waitForFinished();
        delete daemon;
    }

    void TearDown() override
    {
        for (const auto &name : connections)
            QDBusConnection::disconnectFromBus(name);
    }

    QDBusConnection connect(const QString &role)
    {
        const QString name = QStringLiteral("%1-%2").arg(role).arg(++counter);
        connections << name;
        return QDBusConnection::connectToBus(address, name);
    }

    // A fake portal following `script` on its own connection.
    std::unique_ptr<FakePortal> servePortal(Script script)
    {
        QDBusConnection bus = connect(QStringLiteral("portal"));
        auto portal = std::make_unique<FakePortal>(bus, script);
        EXPECT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal.get(),
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        EXPECT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
        return portal;
    }

    static inline QProcess *daemon = nullptr;
    static inline QString address;
    static inline int counter = 0;
    QStringList connections;
};

TEST_F(ScreenCastPortalFakeTest, GrantedScreenGivesItsNodeAndThePipeWireConnectionAndClosesWithTheSession)
{
    auto portal = servePortal({});
    ScreenCastPortal client(connect(QStringLiteral("app")), std::chrono::seconds(5));

    auto session = run(client.open());

    EXPECT_EQ(portal->calls, (QStringList{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}));
    EXPECT_EQ(session->handle(), portal->sessionPath);
    EXPECT_EQ(portal->sessionArguments, QStringList(3, portal->sessionPath));
    // One monitor, the pointer drawn into the picture.
    EXPECT_EQ(portal->selectOptions.value("types").toUInt(), 1u);
    EXPECT_EQ(portal->selectOptions.value("multiple").toBool(), false);
    EXPECT_EQ(portal->selectOptions.value("cursor_mode").toUInt(), 2u);
    ASSERT_EQ(session->streams().size(), 1);
    EXPECT_EQ(session->streams()[0].nodeId, 42u);
    EXPECT_EQ(session->streams()[0].id, "0");
    EXPECT_EQ(session->streams()[0].position, QPoint(1920, 0));
    EXPECT_EQ(session->streams()[0].size, QSize(2560, 1440));
    ASSERT_GE(session->pipeWireFd(), 0);
    EXPECT_TRUE(sameFile(session->pipeWireFd(), portal->pipeReadEnd()));
    EXPECT_EQ(portal->session.closes, 0);

    const int fd = session->pipeWireFd();
    session.reset();
    EXPECT_TRUE(eventually([&] { return portal->session.closes == 1; }));
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the PipeWire connection is closed with the session";
}

struct RefusalCase {
    const char *name;
    Script script;
    const char *error;
    QStringList calls;
    int closes; // Session.Close calls: once a session was created, it is closed
};

void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }

class ScreenCastPortalRefusalTest : public ScreenCastPortalFakeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ScreenCastPortalRefusalTest, FailsWithAClearErrorAndClosesTheSession)
{
    const RefusalCase &c = GetParam();
    auto portal = servePortal(c.script);
    ScreenCastPortal client(connect(QStringLiteral("app")), std::chrono::seconds(5));

    try {
        run(client.open());
        FAIL() << "the portal's refusal did not fail the call";
    } catch (const MediaError &error) {
        EXPECT_TRUE(error.text().contains(QLatin1String(c.error))) << error.text().toStdString();
    }
    EXPECT_EQ(portal->calls, c.calls);
    EXPECT_TRUE(eventually([&] { return portal->session.closes == c.closes; }));
    // Nothing more arrives later.
    QCoreApplication::processEvents();
    EXPECT_EQ(portal->session.closes, c.closes);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, ScreenCastPortalRefusalTest,
    ::testing::Values(
        RefusalCase{"StartCancelled", {0, 0, 1}, "cancelled", {"CreateSession", "SelectSources", "Start"}, 1},
        RefusalCase{"StartFailed", {0, 0, 2}, "failed (Start, code 2)", {"CreateSession", "SelectSources", "Start"}, 1},
        RefusalCase{"SelectionCancelled", {0, 1, 0}, "cancelled", {"CreateSession", "SelectSources"}, 1},
        RefusalCase{"NoSession", {2, 0, 0}, "failed (CreateSession, code 2)", {"CreateSession"}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScreenCastPortalFakeTest, NoPortalOnTheBusFailsClearly)
{
    ScreenCastPortal client(connect(QStringLiteral("app")), std::chrono::seconds(5));
    try {
        run(client.open());
        FAIL() << "opened without a portal";
    } catch (const MediaError &error) {
        EXPECT_TRUE(error.text().contains(QLatin1String("not available"))) << error.text().toStdString();
    }
}

TEST(WaylandSessionTest, SessionTypeDecidesElseAWaylandDisplayWithoutX)
{
    struct Case {
        const char *type;
        bool waylandDisplay;
        bool x11Usable;
        bool wayland;
    };
    const Case cases[] = {
        {"wayland", true, true, true},  // XWayland's display shows X clients only
        {"wayland", false, false, true},
        {"x11", true, false, false},
        {"", true, false, true},
        {"", true, true, false},
        {"tty", true, false, true},
        {"", false, false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isWaylandSession(QString::fromLatin1(c.type), c.waylandDisplay, c.x11Usable), c.wayland)
            << c.type << " " << c.waylandDisplay << " " << c.x11Usable;
}

} // namespace

#include "screencast_portal_fake_test.moc"
