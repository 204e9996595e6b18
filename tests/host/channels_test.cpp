// The host's two channels, called through the messenger App is given, on the real main
// window under Xvfb with openbox managing it.
#include "core/utils/window_utils.h"
#include "main_window.h"
#include "support/qt_wait.h"
#include "x_session.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQuickWindow>
#include <QScreen>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

using lumivex::MainWindow;
using lumivex::bridge::MethodReply;
using lumivex::bridge::permissionsChannel;
using lumivex::bridge::windowChannel;
using lumivex::test::waitUntil;

namespace {

// Fixture giving each test a freshly set up and shown MainWindow. It records the size the window
// manager gave it and counts how often the window crosses between full-screen and not full-screen.
class ChannelsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The owner object is handed to MainWindow, and TearDown destroys the window before this
        // owner.
        _engineOwner = std::make_unique<QObject>();
        window = std::make_unique<MainWindow>(_engineOwner.get());
        QString error;
        ASSERT_TRUE(window->setUp(&error)) << error.toStdString();
        // call() sends every request through this messenger, so the tests reach the window only
        // through the channels.
        messenger = &window->viewController()->messenger();
        window->show();
        ASSERT_TRUE(waitUntil([&] { return window->isExposed(); }));
        // The size is taken only once the window is exposed, so waitNormalShown compares against
        // the size openbox actually gave the normal window.
        normalSize = window->geometry().size();
        // Only edges are counted: going Normal, FullScreen, FullScreen, Normal gives toggles 2,
        // not 3. _lastFull starts false because the window is shown normal.
        QObject::connect(window.get(), &QWindow::windowStateChanged, [this](Qt::WindowState state) {
            const bool full = state == Qt::WindowFullScreen;
            if (full != _lastFull)
                ++toggles;
            _lastFull = full;
        });
    }

    void TearDown() override
    {
        // The window goes before the object it was given.
        window.reset();
        _engineOwner.reset();
    }

    // Every handler answers before returning.
    MethodReply call(const QString &channel, const QString &method, const QVariant &arguments = {})
    {
        // The reply is caught only if the handler calls back inside invokeMethod. A handler that
        // answers later leaves it empty and fails the test.
        std::optional<MethodReply> reply;
        messenger->invokeMethod(channel, method, arguments, [&](const MethodReply &r) { reply = r; });
        EXPECT_TRUE(reply.has_value()) << method.toStdString() << " was not answered at once";
        // On no answer, a TEST error reply is returned so the caller's checks still run and
        // report.
        return reply.value_or(MethodReply::error(QStringLiteral("TEST"), QStringLiteral("no answer")));
    }

    // What the window manager made of the window, not just what Qt asked for.
    bool coversScreen() const { return window->geometry().size() == window->screen()->geometry().size(); }
    // Both waits use waitUntil's default limit of 5000 ms.
    bool waitFullScreenShown() { return waitUntil([&] { return coversScreen(); }); }
    bool waitNormalShown() { return waitUntil([&] { return window->geometry().size() == normalSize; }); }

    std::unique_ptr<MainWindow> window;
    lumivex::bridge::ChannelMessenger *messenger = nullptr;
    QSize normalSize;
    // Full-screen edges seen since SetUp, counted by the windowStateChanged connection.
    int toggles = 0;

private:
    std::unique_ptr<QObject> _engineOwner;
    bool _lastFull = false;
};

// The ASSERT returns only from this helper, so a failed reply skips the value check. The value
// must be exactly a boolean true.
void expectTrue(const MethodReply &reply)
{
    ASSERT_TRUE(reply.isSuccess());
    EXPECT_EQ(reply.value(), QVariant(true));
}

// Builds the argument map setFullScreen reads: {"enable": value}.
QVariantMap enable(const QVariant &value)
{
    return {{QStringLiteral("enable"), value}};
}

TEST_F(ChannelsTest, HostSetUpRegistersPluginsInOrderAndRunsApp)
{
    // The order of the list is part of the check, not just its contents.
    EXPECT_EQ(window->viewController()->registeredPlugins(),
              QStringList({"DnsSdPlugin", "WebRtcPlugin", "PreferencesPlugin"}));
    EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("Lumivex"));
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("Lumivex"));
    // App's entry put its root into the window and named it.
    EXPECT_TRUE(waitUntil([&] { return !window->viewController()->container()->childItems().isEmpty(); }));
    EXPECT_EQ(window->title(), QStringLiteral("Lumivex"));
}

TEST_F(ChannelsTest, SetFullScreenTogglesOnlyWhenEnableDiffers)
{
    // toggles is read right after each call, before any wait, because the state change is already
    // signalled when setFullScreen returns.
    EXPECT_EQ(call(windowChannel, "isFullScreen").value(), QVariant(false));

    expectTrue(call(windowChannel, "setFullScreen", enable(true)));
    // A repeated request for the same state answers true but changes nothing, so toggles stays at
    // 1.
    expectTrue(call(windowChannel, "setFullScreen", enable(true)));
    EXPECT_EQ(toggles, 1);
    ASSERT_TRUE(waitFullScreenShown());
    EXPECT_EQ(call(windowChannel, "isFullScreen").value(), QVariant(true));
    expectTrue(call(windowChannel, "setFullScreen", enable(true)));
    EXPECT_EQ(toggles, 1);

    expectTrue(call(windowChannel, "setFullScreen", enable(false)));
    EXPECT_EQ(toggles, 2);
    ASSERT_TRUE(waitNormalShown());
    EXPECT_EQ(call(windowChannel, "isFullScreen").value(), QVariant(false));
    expectTrue(call(windowChannel, "setFullScreen", enable(false)));
    EXPECT_EQ(toggles, 2);
}

TEST_F(ChannelsTest, MalformedSetFullScreenArgumentsChangeNothingAndAnswerTrue)
{
    // Each malformed argument must be ignored: wrong type, wrong key, or not a map at all.
    const struct {
        const char *name;
        QVariant arguments;
    } cases[] = {
        {"missing", QVariant()},
        {"enable as the text \"true\"", enable(QStringLiteral("true"))},
        {"enable as the number 1", enable(1)},
        {"enable absent", QVariantMap{{"enabled", true}}},
        {"a bare boolean", QVariant(true)},
        {"a list", QVariantList{true}},
    };
    // The first pass checks from normal; the second enters full-screen first, so a malformed
    // argument must neither enter nor leave it.
    for (bool fullScreen : {false, true}) {
        if (fullScreen) {
            expectTrue(call(windowChannel, "toggleFullScreen"));
            ASSERT_TRUE(waitFullScreenShown());
        }
        // Taken after the optional toggle, so only changes caused by the malformed calls count.
        const int before = toggles;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            expectTrue(call(windowChannel, "setFullScreen", c.arguments));
            EXPECT_EQ(toggles, before);
            EXPECT_EQ(call(windowChannel, "isFullScreen").value(), QVariant(fullScreen));
        }
    }
}

TEST_F(ChannelsTest, ToggleFullScreenAlwaysTogglesAndAnswersTrue)
{
    expectTrue(call(windowChannel, "toggleFullScreen"));
    // isFullScreen reports the requested state at once, even before openbox has resized the
    // window.
    EXPECT_EQ(call(windowChannel, "isFullScreen").value(), QVariant(true));
    ASSERT_TRUE(waitFullScreenShown());
    expectTrue(call(windowChannel, "toggleFullScreen"));
    EXPECT_EQ(call(windowChannel, "isFullScreen").value(), QVariant(false));
    ASSERT_TRUE(waitNormalShown());
    EXPECT_EQ(toggles, 2);
}

TEST_F(ChannelsTest, UnknownAndWrongCaseNamesAreNotImplemented)
{
    // Near misses in case, a trailing space, the empty name, the other channel's method and an
    // unknown channel must all be reported as not implemented.
    const struct {
        QString channel;
        QString method;
    } cases[] = {
        {windowChannel, "togglefullscreen"},
        {windowChannel, "IsFullScreen"},
        {windowChannel, "setFullscreen"},
        {windowChannel, "hasScreenCapturePermission"},
        {windowChannel, "maximize"},
        {windowChannel, ""},
        {permissionsChannel, "HasScreenCapturePermission"},
        {permissionsChannel, "requestscreencapturepermission"},
        {permissionsChannel, "openScreenCaptureSettings "},
        {permissionsChannel, "setFullScreen"},
        {"app.quorbit/Window", "isFullScreen"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.channel + " " + c.method).toStdString());
        EXPECT_TRUE(call(c.channel, c.method, enable(true)).isNotImplemented());
    }
    // enable(true) was passed to every case, so 0 shows no near miss reached setFullScreen.
    EXPECT_EQ(toggles, 0);
}

TEST_F(ChannelsTest, WindowGoneAnswersUnavailableWhilePermissionsKeepAnswering)
{
    // Only the window is destroyed here; the fixture's messenger pointer is still used below.
    window.reset();
    // Known and unknown window methods alike get the same error once the window is gone.
    for (const char *method : {"toggleFullScreen", "isFullScreen", "setFullScreen", "noSuchMethod"}) {
        SCOPED_TRACE(method);
        const MethodReply reply = call(windowChannel, method, enable(true));
        ASSERT_TRUE(reply.isError());
        EXPECT_EQ(reply.errorCode(), QStringLiteral("UNAVAILABLE"));
        EXPECT_EQ(reply.errorMessage(), QStringLiteral("Window unavailable"));
        EXPECT_FALSE(reply.errorDetails().isValid());
    }
    // The permissions channel does not depend on the window.
    expectTrue(call(permissionsChannel, "hasScreenCapturePermission"));
}

TEST_F(ChannelsTest, PermissionsOnX11AreGranted)
{
    // An X11 client may read the whole screen; there is nothing to ask for.
    expectTrue(call(permissionsChannel, "hasScreenCapturePermission"));
    expectTrue(call(permissionsChannel, "requestScreenCapturePermission"));
    // No desktop with a privacy page here: nothing opens, the answer is still true.
    qputenv("XDG_CURRENT_DESKTOP", "openbox");
    expectTrue(call(permissionsChannel, "openScreenCaptureSettings"));
}

TEST_F(ChannelsTest, OpenSettingsOnGnomeStartsTheControlCenterWithStubControlCenter)
{
    // gnome-control-center is not installed here: a stub on PATH records how it was started.
    QTemporaryDir dir;
    // The stub lives in a temporary directory removed when the test ends.
    ASSERT_TRUE(dir.isValid());
    const QString record = dir.filePath("args");
    QFile stub(dir.filePath("gnome-control-center"));
    ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
    // The stub writes its arguments to the record file, so the test can check how it was started.
    stub.write(QStringLiteral("#!/bin/sh\necho \"$@\" > '%1'\n").arg(record).toUtf8());
    stub.close();
    stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray oldPath = qgetenv("PATH");
    // Prepending makes the stub found before any other gnome-control-center on PATH.
    qputenv("PATH", dir.path().toUtf8() + ":" + oldPath);
    qputenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");

    expectTrue(call(permissionsChannel, "openScreenCaptureSettings"));
    // The environment is restored right after the call so later tests see the openbox default.
    qputenv("PATH", oldPath);
    qputenv("XDG_CURRENT_DESKTOP", "openbox");
    // The stub runs on its own after the call returns, so the test waits for it to write.
    ASSERT_TRUE(waitUntil([&] { return QFile(record).size() > 0; }));
    QFile args(record);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // The control center is opened at its privacy page.
    EXPECT_EQ(args.readAll().trimmed(), QByteArray("privacy"));
}

TEST_F(ChannelsTest, AppWindowUtilsDrivesTheWindowAndSwallowsFailures)
{
    // The WindowUtils App's entry made for its screens, on the same messenger.
    auto *utils = qobject_cast<lumivex::WindowUtils *>(
        window->viewController()->engine()->rootContext()->contextProperty("windowUtils").value<QObject *>());
    ASSERT_NE(utils, nullptr);

    // waitFor runs the coroutine to completion on the event loop.
    QCoro::waitFor(utils->setFullScreen(true));
    EXPECT_TRUE(window->windowStates().testFlag(Qt::WindowFullScreen));
    ASSERT_TRUE(waitFullScreenShown());
    QCoro::waitFor(utils->exitFullScreen());
    // The second leave request keeps toggles at 2.
    QCoro::waitFor(utils->exitFullScreen()); // the second leave request changes nothing
    EXPECT_EQ(toggles, 2);
    ASSERT_TRUE(waitNormalShown());

    // No window, no handler, no messenger: each call just completes.
    lumivex::WindowUtils detached(messenger);
    window.reset();
    EXPECT_NO_THROW(QCoro::waitFor(detached.setFullScreen(true)));
    lumivex::bridge::ChannelMessenger empty;
    // A messenger with no handlers registered.
    EXPECT_NO_THROW(QCoro::waitFor(lumivex::WindowUtils(&empty).setFullScreen(true)));
    EXPECT_NO_THROW(QCoro::waitFor(lumivex::WindowUtils(nullptr).exitFullScreen()));
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing tests needs no display, so no Xvfb is started for it.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    // x is declared before app, so the application is destroyed first, then openbox and Xvfb are
    // stopped.
    lumivex::test::XSession x;
    QString error;
    if (!x.start(&error)) {
        fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    // These are set before QGuiApplication is built, so it connects to the new display with xcb,
    // and tests start from the openbox desktop.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("XDG_CURRENT_DESKTOP", "openbox");
    // The graphics API must be chosen before any Quick window is created.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
