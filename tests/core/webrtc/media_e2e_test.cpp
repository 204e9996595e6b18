// End to end, two processes: this test is the receiver (its own signaling server, joined
// over a loopback WebSocket in the receiver role); it starts itself again as the sender,
// which pairs with the PIN through SignalingClient, captures the Xvfb screen with system
// audio and microphone from a private PulseAudio, and streams. Run it inside the isolated
// network namespace.

#include "core/client/signaling_client.h"
#include "core/protocol/signal_message.h"
#include "core/server/signaling_server.h"
#include "core/webrtc/coro_run.h"
#include "core/webrtc/media/gst_media_engine.h"
#include "core/webrtc/played_peak.h"
#include "core/webrtc/test_devices.h"
#include "core/webrtc/webrtc_manager.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <iostream>
#include <unistd.h>

using namespace lumivex;
using namespace lumivex::media;
using lumivex::test::Devices;
using lumivex::test::run;
using lumivex::test::expectLevelFollowsGain;
using lumivex::test::playedPeak;
using lumivex::test::spin;
using lumivex::test::waitUntil;

namespace {

std::shared_ptr<GstMediaEngine> engineWith(Json options)
{
    auto engine = std::make_shared<GstMediaEngine>();
    options["zeroPlayoutDelay"] = true;
    run(engine->initialize(options));
    return engine;
}

// ---------------------------------------------------------------- the sender process

// Pairs, streams, and on "stop" from the parent disposes and exits 0.
int senderMain(const QString &server, const QString &pin)
{
    auto engine = engineWith(Json::object());
    SignalingClient client(QStringLiteral("e2e sender"), pin, QUrl(server));
    WebRtcManager manager(engine, QString());
    manager.setSignalingClient(&client);
    client.on(QStringLiteral("answer"), [&](const SignalMessage &message) { manager.handleAnswer(message.payload()); });
    client.on(QStringLiteral("ice"), [&](const SignalMessage &message) { manager.addCandidate(message.payload()); });
    run(client.connect());
    if (!waitUntil([&] { return client.state() == SignalingClientState::paired; }, 15000)) {
        std::cerr << "sender: not paired" << std::endl;
        return 3;
    }
    const QList<DesktopSource::Type> screens = {DesktopSource::Type::Screen};
    const auto sources = run(engine->desktopSources(screens));
    try {
        run(manager.startScreenCapture(true, true, true, 30, sources.value(0).id));
    } catch (const std::exception &error) {
        std::cerr << "sender: " << error.what() << std::endl;
        return 4;
    }
    std::cout << "streaming" << std::endl;

    bool stop = false;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0 || std::string(buffer, 4) == "stop")
            stop = true;
    });
    waitUntil([&] { return stop; }, 120000);
    run(manager.dispose());
    client.close();
    std::cout << "disposed " << engine->livePipelines() << std::endl;
    return engine->livePipelines() == 0 ? 0 : 5;
}

// ---------------------------------------------------------------- the receiver (the test)

// As the receiver flow does: answer, send the answer to the sender, pass candidates out.
QCoro::Task<> answerOffer(WebRtcManager *manager, Json offer, QString from, std::function<void(const SignalMessage &)> send,
                          RendererPtr renderer, StreamPtr *remote, QString *answerSdp)
{
    // Callbacks are built before the co_await: GCC 12 mishandles lambda temporaries there.
    WebRtcManager::CandidateCallback onCandidate = [send, from](const IceCandidate &candidate) {
        send(SignalMessage(QStringLiteral("ice"), {}, from, {}, {}, {}, {}, WebRtcManager::candidateToPayload(candidate)));
    };
    WebRtcManager::StreamCallback onStream = [renderer, remote](const StreamPtr &stream) {
        if (renderer->stream() != stream)
            renderer->setStream(stream);
        *remote = stream;
    };
    const auto answer = co_await manager->handleOffer(offer, onCandidate, onStream);
    *answerSdp = answer.sdp;
    send(SignalMessage(QStringLiteral("answer"), {}, from, {}, {}, {}, {}, WebRtcManager::descriptionToPayload(answer)));
}

TEST(MediaEndToEnd, SenderProcessStreamsToReceiverThroughTheSignalingServer)
{
    Devices devices;
    devices.start();
    if (!devices.skipReason.isEmpty())
        GTEST_SKIP() << devices.skipReason.toStdString();

    Json options = Json::object();
    options["audioOutput"] = "receiver_out";
    auto engine = engineWith(options);

    SignalingServer::Options serverOptions;
    serverOptions.port = 0;
    SignalingServer server(serverOptions);
    server.start();

    QWebSocket socket;
    std::function<void(const SignalMessage &)> send = [&socket](const SignalMessage &message) {
        socket.sendTextMessage(QString::fromStdString(message.encode()));
    };
    QString pin;
    std::unique_ptr<WebRtcManager> manager;
    auto renderer = engine->createVideoRenderer();
    run(renderer->initialize());
    StreamPtr remote;
    QString offerSdp;
    QString answerSdp;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &text) {
        const auto message = SignalMessage::tryParse(text);
        if (!message)
            return;
        if (message->type() == QLatin1String("pin")) {
            pin = message->pin();
        } else if (message->type() == QLatin1String("offer")) {
            const QString from = message->from();
            offerSdp = QString::fromStdString(message->payload().value("sdp", std::string()));
            manager = std::make_unique<WebRtcManager>(engine, QString());
            answerOffer(manager.get(), message->payload(), from, send, renderer, &remote, &answerSdp);
        } else if (message->type() == QLatin1String("ice") && manager) {
            manager->addCandidate(message->payload());
        }
    });
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?role=receiver&name=tv").arg(server.port())));
    ASSERT_TRUE(waitUntil([&] { return !pin.isEmpty(); }, 10000));

    QProcess sender;
    QProcessEnvironment env = devices.environment();
    env.insert(QStringLiteral("LUMIVEX_E2E_SENDER"), QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    env.insert(QStringLiteral("LUMIVEX_E2E_PIN"), pin);
    env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("DISPLAY"));
    sender.setProcessEnvironment(env);
    sender.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sender.start(QCoreApplication::applicationFilePath(), {});

    ASSERT_TRUE(waitUntil([&] { return renderer->framesRendered() >= 60 && remote && remote->audioTracks().size() == 2; }, 40000))
        << "frames " << renderer->framesRendered() << " sender output: " << sender.readAllStandardOutput().toStdString();

    // The negotiated session: H.264 video, stereo Opus at 192 kbit/s as the sender's edit asked.
    EXPECT_TRUE(offerSdp.contains(QLatin1String("useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=192000")));
    EXPECT_TRUE(answerSdp.contains(QLatin1String("H264/90000"))) << answerSdp.toStdString();
    EXPECT_TRUE(answerSdp.contains(QLatin1String("stereo=1"))) << answerSdp.toStdString();
    EXPECT_TRUE(answerSdp.contains(QLatin1String("maxaveragebitrate=192000"))) << answerSdp.toStdString();

    // Frames keep coming at about the chosen rate (loosely: the machine is shared).
    const quint64 before = renderer->framesRendered();
    spin(2000);
    EXPECT_GT(renderer->framesRendered() - before, 30u);

    // The played level follows the gain: 1.0, 1.8, muted (system audio: a steady tone).
    for (const auto &track : remote->audioTracks()) {
        expectLevelFollowsGain(track);
        run(track->setVolume(0.0));
        const double silent = playedPeak(track);
        EXPECT_GE(silent, 0.0); // still played
        EXPECT_LT(silent, 0.001);
    }

    // Both sides let go without hanging or leaving a pipeline.
    sender.write("stop\n");
    ASSERT_TRUE(sender.waitForFinished(20000));
    EXPECT_EQ(sender.exitCode(), 0) << sender.readAllStandardOutput().toStdString();
    run(renderer->dispose());
    run(manager->dispose());
    EXPECT_EQ(engine->livePipelines(), 0);
    socket.close();
    server.stop();
    devices.stop();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString server = qEnvironmentVariable("LUMIVEX_E2E_SENDER");
    if (!server.isEmpty())
        return senderMain(server, qEnvironmentVariable("LUMIVEX_E2E_PIN"));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
