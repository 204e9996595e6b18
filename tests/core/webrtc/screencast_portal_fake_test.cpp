// The ScreenCast portal client against a fake portal on a private bus (a real
// xdg-desktop-portal needs a Wayland compositor, which cannot run here).

#include "core/webrtc/media/media_engine.h"
#include "core/webrtc/media/screencast_portal.h"
#include "coro_run.h"
#include "fake_screencast_portal.h"
#include "support/qt_wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumivex::media;
using namespace lumivex::test;

namespace {

// Tests the ScreenCast portal client against a fake portal on a private D-Bus; it also checks the
// rule that decides whether a session counts as Wayland. The fixture owns the bus and a pipe, and
// each fake portal hands out the pipe's read end as its PipeWire connection, so a test can tell
// whether the session returns that same open file. The granted case checks the order of calls, the
// options sent to SelectSources, the stream's fields and that destroying the session closes both
// the portal session and the descriptor. The parameterised cases check each refusal's error text
// and how many closes follow.
bool sameFile(int a, int b)
{
    // Two descriptors count as the same file when their device and inode match; if either fstat
    // fails the answer is false.
    struct stat first {}, second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev
           && first.st_ino == second.st_ino;
}

class ScreenCastPortalFakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon (package dbus) is needed";
        // The pipe only stands in for a PipeWire socket; both ends are closed in TearDown whatever
        // the test did.
        ASSERT_EQ(::pipe(pipeFds), 0);
    }
    void TearDown() override
    {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
    // A fake portal following `script` on its own connection; it grants node 42 and hands out
    // the read end of a pipe as the PipeWire connection.
    std::unique_ptr<FakeScreenCastPortal> servePortal(PortalScript script)
    {
        return std::make_unique<FakeScreenCastPortal>(bus.connect(QStringLiteral("portal")), script, 42, pipeFds[0]);
    }

    PrivateBus bus;
    int pipeFds[2] = {-1, -1};
};

TEST_F(ScreenCastPortalFakeTest, GrantedScreenGivesItsNodeAndThePipeWireConnectionAndClosesWithTheSession)
{
    auto portal = servePortal({});
    ScreenCastPortal client(bus.connect(QStringLiteral("app")), std::chrono::seconds(5));

    auto session = run(client.open());

    EXPECT_EQ(portal->calls, (QStringList{"CreateSession", "SelectSources", "Start", "OpenPipeWireRemote"}));
    EXPECT_EQ(session->handle(), portal->sessionPath);
    // All three recorded session arguments must equal the path CreateSession returned, so the
    // later calls address that session.
    EXPECT_EQ(portal->sessionArguments, QStringList(3, portal->sessionPath));
    // One monitor, the pointer drawn into the picture.
    EXPECT_EQ(portal->selectOptions.value("types").toUInt(), 1u);
    EXPECT_EQ(portal->selectOptions.value("multiple").toBool(), false);
    EXPECT_EQ(portal->selectOptions.value("cursor_mode").toUInt(), 2u);
    ASSERT_EQ(session->streams().size(), 1);
    EXPECT_EQ(session->streams()[0].nodeId, 42u);
    EXPECT_EQ(session->streams()[0].id, "0");
    EXPECT_EQ(session->streams()[0].position, QPoint(1920, 0));
    EXPECT_EQ(session->streams()[0].size, QSize(320, 240));
    ASSERT_GE(session->pipeWireFd(), 0);
    // The descriptor the session holds may differ in number from pipeFds[0], so identity is
    // checked on the open file rather than the integer.
    EXPECT_TRUE(sameFile(session->pipeWireFd(), pipeFds[0]));
    EXPECT_EQ(portal->closes, 0);

    // The descriptor is saved first because the session object is gone after the reset.
    const int fd = session->pipeWireFd();
    session.reset();
    // Session.Close reaches the fake asynchronously, so its count is polled rather than read at
    // once.
    EXPECT_TRUE(waitUntil([&] { return portal->closes == 1; }));
    // F_GETFD fails on a descriptor that is no longer open, which shows the session closed its
    // copy.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the PipeWire connection is closed with the session";
}

struct RefusalCase {
    const char *name;
    PortalScript script;
    const char *error;
    QStringList calls;
    int closes; // Session.Close calls: once a session was created, it is closed
    int requestCloses; // a request left unanswered is withdrawn
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const RefusalCase &c, std::ostream *out) { *out << c.name; }

class ScreenCastPortalRefusalTest : public ScreenCastPortalFakeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ScreenCastPortalRefusalTest, FailsWithAClearErrorAndClosesTheSession)
{
    const RefusalCase &c = GetParam();
    auto portal = servePortal(c.script);
    // The fake answers at once; only the unanswered request waits out the limit.
    ScreenCastPortal client(bus.connect(QStringLiteral("app")), std::chrono::milliseconds(300));

    try {
        run(client.open());
        FAIL() << "the portal's refusal did not fail the call";
    } catch (const MediaError &error) {
        EXPECT_TRUE(error.text().contains(QLatin1String(c.error))) << error.text().toStdString();
    }
    EXPECT_EQ(portal->calls, c.calls);
    // Closes arrive asynchronously, so both counts are first waited for together.
    EXPECT_TRUE(waitUntil([&] { return portal->closes == c.closes && portal->requestCloses == c.requestCloses; }));
    // Nothing more arrives later.
    QCoreApplication::processEvents();
    // Checked again after one more round of events, so a late extra Close or request withdrawal
    // would show up here.
    EXPECT_EQ(portal->closes, c.closes);
    EXPECT_EQ(portal->requestCloses, c.requestCloses);
}

// The three script entries are the replies to CreateSession, SelectSources and Start in that
// order; for example {0, 0, 2} lets the first two succeed and Start reply 2, which must read
// "failed (Start, code 2)", and since no Start grant exists OpenPipeWireRemote is never called.
INSTANTIATE_TEST_SUITE_P(
    Responses, ScreenCastPortalRefusalTest,
    ::testing::Values(
        RefusalCase{"StartCancelled", {0, 0, 1}, "cancelled", {"CreateSession", "SelectSources", "Start"}, 1, 0},
        RefusalCase{"StartFailed", {0, 0, 2}, "failed (Start, code 2)", {"CreateSession", "SelectSources", "Start"}, 1, 0},
        RefusalCase{"StartUnanswered", {0, 0, PortalScript::silent}, "did not answer (Start)",
                    {"CreateSession", "SelectSources", "Start"}, 1, 1},
        RefusalCase{"SelectionCancelled", {0, 1, 0}, "cancelled", {"CreateSession", "SelectSources"}, 1, 0},
        RefusalCase{"NoSession", {2, 0, 0}, "failed (CreateSession, code 2)", {"CreateSession"}, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScreenCastPortalFakeTest, NoPortalOnTheBusFailsClearly)
{
    // No fake portal is served here, so nothing on the bus answers the client.
    ScreenCastPortal client(bus.connect(QStringLiteral("app")), std::chrono::seconds(5));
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
    // Columns are session type, Wayland display present, X usable, expected result; "wayland" and
    // "x11" decide alone, while an empty or other type such as "tty" counts as Wayland only when a
    // Wayland display exists and X is unusable.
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
