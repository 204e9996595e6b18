// The engine's Wayland capture. No compositor runs here, so a fake portal grants the screen;
// the screen is a node of a real, private PipeWire daemon (with WirePlumber to link it) fed
// by a test pattern, and the engine's pipewiresrc reads it through the fd the portal hands over.

#include "core/webrtc/coro_run.h"
#include "core/webrtc/fake_screencast_portal.h"
#include "core/webrtc/media/gst_media_engine.h"
#include "support/qt_wait.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace lumivex;
using namespace lumivex::media;
using namespace lumivex::test;

namespace {

// A PipeWire daemon and its session manager of their own, on a private runtime directory.
class PrivatePipeWire {
public:
    explicit PrivatePipeWire(const QString &busAddress)
    {
        _env = QProcessEnvironment::systemEnvironment();
        _env.insert(QStringLiteral("XDG_RUNTIME_DIR"), _dir.path());
        _env.insert(QStringLiteral("XDG_STATE_HOME"), _dir.filePath(QStringLiteral("state")));
        _env.remove(QStringLiteral("PIPEWIRE_RUNTIME_DIR"));
        _env.remove(QStringLiteral("PIPEWIRE_REMOTE"));
        _env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        QFile::setPermissions(_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        start(_daemon, QStringLiteral("pipewire"));
        waitUntil([&] { return QFileInfo::exists(socketPath()); });
        start(_manager, QStringLiteral("wireplumber"));
    }
    ~PrivatePipeWire()
    {
        for (QProcess *process : {&_feeder, &_manager, &_daemon}) {
            process->terminate();
            process->waitForFinished(3000);
        }
    }
    QString socketPath() const { return _dir.filePath(QStringLiteral("pipewire-0")); }

    // A screen-like source node named `name`, fed by a moving test pattern.
    void feed(const QString &name)
    {
        _feeder.setProcessEnvironment(_env);
        _feeder.start(QStringLiteral("gst-launch-1.0"),
                      {QStringLiteral("-q"), QStringLiteral("videotestsrc"), QStringLiteral("is-live=true"),
                       QStringLiteral("pattern=ball"), QStringLiteral("!"),
                       QStringLiteral("video/x-raw,format=BGRx,width=320,height=240,framerate=30/1"),
                       QStringLiteral("!"), QStringLiteral("pipewiresink"), QStringLiteral("mode=provide"),
                       QStringLiteral("stream-properties=props,media.class=Video/Source,node.name=%1").arg(name)});
    }

    // The id of the node named `name`, once it exists.
    std::optional<uint> nodeId(const QString &name)
    {
        QProcess dump;
        dump.setProcessEnvironment(_env);
        dump.start(QStringLiteral("pw-dump"), {});
        dump.waitForFinished(5000);
        const auto objects = QJsonDocument::fromJson(dump.readAllStandardOutput()).array();
        for (const auto &value : objects) {
            const QJsonObject object = value.toObject();
            if (object.value(QStringLiteral("type")).toString() == QLatin1String("PipeWire:Interface:Node")
                && object.value(QStringLiteral("info")).toObject().value(QStringLiteral("props")).toObject()
                           .value(QStringLiteral("node.name")).toString() == name)
                return uint(object.value(QStringLiteral("id")).toInt());
        }
        return std::nullopt;
    }

    // A new connection to the daemon, as the portal hands one out.
    int connect() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath());
        qstrncpy(address.sun_path, path.constData(), sizeof(address.sun_path));
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    void start(QProcess &process, const QString &program)
    {
        process.setProcessEnvironment(_env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.start(program, {});
        ASSERT_TRUE(process.waitForStarted()) << program.toStdString() << " is needed";
    }

    QTemporaryDir _dir;
    QProcessEnvironment _env;
    QProcess _daemon;
    QProcess _manager;
    QProcess _feeder;
};

std::shared_ptr<GstMediaEngine> portalEngine(const PrivateBus &bus)
{
    auto engine = std::make_shared<GstMediaEngine>();
    Json options = Json::object();
    options["screenCapture"] = "portal";
    options["portalBus"] = bus.address().toStdString();
    run(engine->initialize(options));
    return engine;
}

TEST(GstScreenCastFakePortal, CapturesTheGrantedPipeWireNodeAndClosesTheSessionWithTheCapture)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon (package dbus) is needed";
    PrivatePipeWire pipeWire(bus.address());
    pipeWire.feed(QStringLiteral("lumivex-test-screen"));
    std::optional<uint> node;
    ASSERT_TRUE(waitUntil([&] { return (node = pipeWire.nodeId(QStringLiteral("lumivex-test-screen"))).has_value(); }))
        << "no PipeWire node from the test pattern";
    const int fd = pipeWire.connect();
    ASSERT_GE(fd, 0);
    FakeScreenCastPortal portal(bus.connect(QStringLiteral("portal")), {}, *node, fd);
    auto engine = portalEngine(bus);

    // The portal's grant is the list of screens.
    const auto sources = run(engine->desktopSources({DesktopSource::Type::Screen}));
    ASSERT_EQ(sources.size(), 1);
    EXPECT_EQ(sources[0].id, QStringLiteral("screen:pipewire-%1").arg(*node));
    EXPECT_EQ(sources[0].name, QStringLiteral("320×240"));

    // Capturing the listed screen uses that grant (no second dialog); the capture opens only
    // once frames arrive from PipeWire.
    Json constraints = Json::parse(R"({"audio":false,"video":{"mandatory":{"frameRate":30}}})");
    constraints["video"]["deviceId"] = {{"exact", sources[0].id.toStdString()}};
    auto stream = run(engine->getDisplayMedia(constraints));
    ASSERT_EQ(stream->videoTracks().size(), 1);
    EXPECT_EQ(portal.calls, (QStringList{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}));
    EXPECT_EQ(portal.closes, 0);

    // The session lives as long as the capture.
    run(stream->videoTracks().first()->stop());
    EXPECT_TRUE(waitUntil([&] { return portal.closes == 1; }));
    EXPECT_EQ(engine->livePipelines(), 0);
    ::close(fd);
}

TEST(GstScreenCastFakePortal, ACancelledDialogFailsTheListingAndTheCapturesRightAfterIt)
{
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon (package dbus) is needed";
    FakeScreenCastPortal portal(bus.connect(QStringLiteral("portal")), {0, 0, 1}, 1, -1);
    auto engine = portalEngine(bus);

    try {
        run(engine->desktopSources({DesktopSource::Type::Screen}));
        FAIL() << "listed screens the user did not grant";
    } catch (const MediaError &error) {
        EXPECT_TRUE(error.text().contains(QLatin1String("cancelled"))) << error.text().toStdString();
    }
    // The manager's less demanding attempts that follow do not show the dialog again.
    for (const char *constraints : {R"({"audio":false,"video":{"mandatory":{"frameRate":30}}})", R"({"audio":false,"video":true})"}) {
        try {
            run(engine->getDisplayMedia(Json::parse(constraints)));
            FAIL() << "captured after the user cancelled";
        } catch (const MediaError &error) {
            EXPECT_TRUE(error.text().contains(QLatin1String("cancelled"))) << error.text().toStdString();
        }
    }
    EXPECT_EQ(portal.calls, (QStringList{"CreateSession", "SelectSources", "Start"}));
    EXPECT_TRUE(waitUntil([&] { return portal.closes == 1; }));
}

} // namespace
