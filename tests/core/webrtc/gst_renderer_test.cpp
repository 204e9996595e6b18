// Received video drawn on screen: a real QML scene on an Xvfb display (software OpenGL),
// two video items showing one renderer in turn. Sender and receiver share the process
// (test patterns, no sound server); ICE runs over host candidates, so run it inside the
// isolated network namespace.

#include "core/webrtc/coro_run.h"
#include "core/webrtc/media/gst_media_engine.h"
#include "core/webrtc/webrtc_manager.h"
#include "support/qt_wait.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

#include <gtest/gtest.h>

using namespace lumivex;
using namespace lumivex::media;
using lumivex::test::run;
using lumivex::test::spin;
using lumivex::test::waitUntil;

namespace {

// Share of the pixels inside `area` that are not (nearly) black.
double coloured(const QImage &image, const QRect &area)
{
    // Every 4th pixel in each direction is sampled, and gray above 40 counts as coloured. A
    // 320×240 area gives 80×60 = 4800 samples. An empty area yields 0 rather than dividing by
    // zero.
    int count = 0, total = 0;
    for (int y = area.top(); y <= area.bottom(); y += 4)
        for (int x = area.left(); x <= area.right(); x += 4, ++total)
            if (qGray(image.pixel(x, y)) > 40)
                ++count;
    return total ? double(count) / total : 0;
}

TEST(GstRenderer, TwoViewsShowTheReceivedVideoInTurn)
{
    auto engine = std::make_shared<GstMediaEngine>();
    Json options = Json::object();
    options["testSources"] = true;
    options["zeroPlayoutDelay"] = true;
    run(engine->initialize(options)); // registers the video item type before any QML loads

    QQuickView view;
    // A black background makes any area no video covers count as uncoloured.
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(Qt::black);
    QQmlComponent component(view.engine());
    // Two 320-pixel items side by side fill the 640×240 window exactly. Their rectangles are the
    // ones coloured() checks after each grab.
    component.setData("import QtQuick\n"
                      "import org.freedesktop.gstreamer.Qt6GLVideoItem 1.0\n"
                      "Item { width: 640; height: 240\n"
                      "  GstGLQt6VideoItem { objectName: 'first'; x: 0; width: 320; height: 240 }\n"
                      "  GstGLQt6VideoItem { objectName: 'second'; x: 320; width: 320; height: 240 }\n"
                      "}\n",
                      QUrl());
    auto *root = qobject_cast<QQuickItem *>(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    // The root comes from a component, not from setSource, so it is parented by hand and deleted
    // at the end of the test.
    root->setParentItem(view.contentItem());
    view.resize(640, 240);
    view.show();
    ASSERT_TRUE(waitUntil([&] { return view.isExposed(); }, 10000));
    spin(300);
    QObject *first = root->findChild<QObject *>(QStringLiteral("first"));
    QObject *second = root->findChild<QObject *>(QStringLiteral("second"));
    ASSERT_TRUE(first && second);

    WebRtcManager sender(engine, QString());
    WebRtcManager receiver(engine, QString());
    auto renderer = engine->createVideoRenderer();
    run(renderer->initialize());
    // The view is attached before any stream exists, and it is moved to the second item later
    // without re-creating the renderer.
    renderer->setView(first);

    std::vector<Json> senderCandidates;
    std::optional<Json> offer;
    // The sink keeps the offer and every trickled candidate. The offer arrives while
    // startScreenCapture runs, so it is ready for handleOffer.
    sender.setSignalSink([&](const SignalMessage &message) {
        if (message.type() == QLatin1String("offer"))
            offer = message.payload();
        else if (message.type() == QLatin1String("ice"))
            senderCandidates.push_back(message.payload());
    });
    run(sender.startScreenCapture(false, false, false, 30, {}));
    std::vector<IceCandidate> receiverCandidates;
    const auto answer = run(receiver.handleOffer(
        *offer, [&](const IceCandidate &candidate) { receiverCandidates.push_back(candidate); },
        [&](const StreamPtr &stream) {
            // The check keeps the renderer from being reset when the callback reports the stream
            // it already shows.
            if (renderer->stream() != stream)
                renderer->setStream(stream);
        }));
    Json answerPayload = Json::object();
    answerPayload["sdp"] = answer.sdp.toStdString();
    answerPayload["type"] = "answer";
    run(sender.handleAnswer(answerPayload));

    // The indices remember how many candidates each side has already forwarded. Each call to
    // exchange passes on only the new ones, and calling it inside the wait also forwards
    // candidates gathered late.
    size_t fromSender = 0, fromReceiver = 0;
    auto exchange = [&] {
        for (; fromSender < senderCandidates.size(); ++fromSender)
            run(receiver.addCandidate(senderCandidates[fromSender]));
        for (; fromReceiver < receiverCandidates.size(); ++fromReceiver)
            run(sender.addCandidate(WebRtcManager::candidateToPayload(receiverCandidates[fromReceiver])));
    };
    ASSERT_TRUE(waitUntil([&] {
        exchange();
        return renderer->framesRendered() >= 20;
    }, 20000)) << renderer->framesRendered();
    // The extra half second lets the scene draw a recent frame before the window is grabbed.
    spin(500);
    QImage shot = view.grabWindow();
    shot.save(QStringLiteral("renderer_first_view.png"));
    // Left half mostly picture and right half still black: only the first item receives video.
    EXPECT_GT(coloured(shot, QRect(0, 0, 320, 240)), 0.5);
    EXPECT_LT(coloured(shot, QRect(320, 0, 320, 240)), 0.05);

    // The same renderer moves to the second view.
    renderer->setView(second);
    const quint64 before = renderer->framesRendered();
    ASSERT_TRUE(waitUntil([&] { return renderer->framesRendered() >= before + 20; }, 20000));
    spin(500);
    shot = view.grabWindow();
    shot.save(QStringLiteral("renderer_second_view.png"));
    // Now the second item must show the picture.
    EXPECT_GT(coloured(shot, QRect(320, 0, 320, 240)), 0.5);

    run(renderer->dispose());
    run(receiver.dispose());
    run(sender.dispose());
    EXPECT_EQ(engine->livePipelines(), 0);
    // The QML root is deleted only after the renderer that drew into its items has been disposed.
    delete root;
}

} // namespace

// The display must exist before the GUI application: start a private Xvfb first.
int main(int argc, char **argv)
{
    QProcess xvfb;
    // Listing tests needs no display. Listing runs skip Xvfb and use the offscreen platform.
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string(argv[i]) == "--gtest_list_tests";
    if (!listing && qEnvironmentVariableIsEmpty("DISPLAY") && !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
        int display = 0;
        // Display numbers start at 250 plus pid mod 50 and go up to 399, skipping any with a
        // socket or lock file. For example, pid 12345 starts the search at 295.
        for (int n = 250 + int(getpid() % 50); n < 400; ++n)
            if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) && !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
                display = n;
                break;
            }
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(display), QStringLiteral("-screen"), QStringLiteral("0"),
                                           QStringLiteral("1280x720x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        // Waits up to 200 × 25 ms = 5 s for the server's socket to appear.
        for (int i = 0; i < 200 && !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)); ++i)
            QThread::msleep(25);
        qputenv("DISPLAY", QStringLiteral(":%1").arg(display).toLatin1());
    }
    qputenv("QT_QPA_PLATFORM", listing ? "offscreen" : "xcb");
    // The GL video items need OpenGL, and the graphics API must be chosen before the application
    // creates any window.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    int status = 0;
    {
        // The application lives in its own scope so it is destroyed, closing its display
        // connection, before Xvfb is terminated.
        QGuiApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    if (xvfb.state() != QProcess::NotRunning) {
        xvfb.terminate();
        xvfb.waitForFinished(3000);
    }
    return status;
}
