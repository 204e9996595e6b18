/*
 * Runs the engine case of the media latency benchmark as three roles of one executable.
 * measureEngineCase starts this program as a receiver, reads the signaling pin and port it prints,
 * then starts one sender per stream that pairs with that pin and streams the Xvfb screen. The
 * receiver answers each sender's offer with its own WebRtcManager and renderer, whose frame tap
 * feeds that sender's LatencyLog, and prints "measuring", one "result" line per stream, a
 * "receiver" line and "disposed". Each child ends on "stop" read from standard input, senders
 * first.
 */
#include "engine_case.h"

#include "bench_util.h"
#include "timecode.h"

#include "core/client/signaling_client.h"
#include "core/protocol/signal_message.h"
#include "core/server/signaling_server.h"
#include "core/webrtc/media/gst_media_engine.h"
#include "core/webrtc/webrtc_manager.h"
#include "core/webrtc/coro_run.h"
#include "support/qt_wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QUrl>
#include <QWebSocket>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

namespace lumivex::bench {

using namespace lumivex::media;

namespace {

// True once "stop" (or end of input) arrives on standard input.
class StopLine {
public:
    // Stdin is watched through the event loop, so stopped() changes only while the loop runs, as
    // it does inside test::waitUntil.
    StopLine() : _notifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&_notifier, &QSocketNotifier::activated, [this] {
            char buffer[64];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // A read of zero or less means end of input or a read error; either one stops, as does
            // "stop" within the bytes of one read.
            if (got <= 0 || QByteArray(buffer, int(got)).contains("stop"))
                _stopped = true;
        });
    }
    bool stopped() const { return _stopped; }

private:
    QSocketNotifier _notifier;
    bool _stopped = false;
};

// One sender as the receiver sees it: its peer connection, the renderer bound to its stream,
// and the time codes read from what that renderer receives.
struct Peer {
    std::unique_ptr<WebRtcManager> manager;
    RendererPtr renderer;
    TimecodeReader reader;
    LatencyLog log;

    // The reader is built with the case's block option, the same for every stream.
    explicit Peer(int block) : reader(block) {}
};

QCoro::Task<> answer(std::shared_ptr<GstMediaEngine> engine, Peer *peer, Json offer, QString from,
                     std::function<void(const SignalMessage &)> send)
{
    // Callbacks are built before the first co_await: GCC 12 mishandles lambda temporaries there.
    WebRtcManager::CandidateCallback onCandidate = [send, from](const IceCandidate &candidate) {
        // Each local candidate goes back to the sender whose offer this is, as an "ice" message
        // carrying that sender's id.
        send(SignalMessage(QStringLiteral("ice"), {}, from, {}, {}, {}, {}, WebRtcManager::candidateToPayload(candidate)));
    };
    WebRtcManager::StreamCallback onStream = [peer](const StreamPtr &stream) {
        // The stream is set only when it changes, so repeated reports of the same stream leave the
        // renderer's binding alone.
        if (peer->renderer->stream() != stream)
            peer->renderer->setStream(stream);
    };
    // The renderer and its frame tap are ready before the offer is handled, so the first decoded
    // frame already reaches the log.
    peer->renderer = engine->createVideoRenderer();
    co_await peer->renderer->initialize();
    GstMediaEngine::setFrameTap(peer->renderer, [peer](const GstMediaEngine::FrameLuma &frame) {
        // The decode time is taken before the code is read, so the reading itself is not counted
        // in the latency.
        const std::uint64_t now = timecode::nowMicros();
        FrameView view;
        // The tap's frame is handed to the reader as an I420 view over its data, stride and size.
        view.format = PixelFormat::I420;
        view.data = frame.data;
        view.stride = frame.stride;
        view.width = frame.width;
        view.height = frame.height;
        peer->log.record(peer->reader.read(view), now);
    });
    // handleOffer gives the answer once it is the local description, so it can be sent straight
    // away.
    const SessionDescription description = co_await peer->manager->handleOffer(offer, onCandidate, onStream);
    send(SignalMessage(QStringLiteral("answer"), {}, from, {}, {}, {}, {},
                       WebRtcManager::descriptionToPayload(description)));
}

Json receiverOptions(const EngineCaseOptions &options)
{
    Json json = Json::object();
    json["zeroPlayoutDelay"] = true;
    if (options.jitterMs)
        json["jitterBufferMs"] = static_cast<unsigned>(std::max(0, *options.jitterMs));
    return json;
}

} // namespace

int runEngineReceiver(const EngineCaseOptions &options)
{
    auto engine = std::make_shared<GstMediaEngine>();
    test::run(engine->initialize(receiverOptions(options)));

    SignalingServer::Options serverOptions;
    // Port 0 lets the system choose a free port; server.port() gives the chosen one afterwards,
    // for the socket URL and the "pin" line.
    serverOptions.port = 0;
    SignalingServer server(serverOptions);
    server.start();

    QWebSocket socket;
    std::function<void(const SignalMessage &)> send = [&socket](const SignalMessage &message) {
        socket.sendTextMessage(QString::fromStdString(message.encode()));
    };
    std::map<QString, std::unique_ptr<Peer>> peers;
    std::vector<QCoro::Task<>> answering;
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &text) {
        const auto message = SignalMessage::tryParse(text);
        if (!message)
            return;
        if (message->type() == QLatin1String("pin")) {
            // The parent splits this line on spaces: the pin is the second word and the port the
            // fourth.
            std::printf("pin %s port %d\n", qPrintable(message->pin()), server.port());
            std::fflush(stdout);
        } else if (message->type() == QLatin1String("offer") && !peers.count(message->from())) {
            auto peer = std::make_unique<Peer>(options.block);
            peer->manager = std::make_unique<WebRtcManager>(engine, QString());
            // The Peer goes into the map after its answer starts; the raw pointer given to answer
            // stays valid because moving the unique_ptr does not move the Peer.
            answering.push_back(answer(engine, peer.get(), message->payload(), message->from(), send));
            peers[message->from()] = std::move(peer);
        } else if (message->type() == QLatin1String("ice")) {
            auto found = peers.find(message->from());
            // Candidates from a sender with no Peer are dropped.
            if (found != peers.end())
                found->second->manager->addCandidate(message->payload());
        }
    });
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?role=receiver&name=bench").arg(server.port())));

    StopLine stopLine;
    // Playing once at least `streams` senders have offered and each renderer has shown a frame.
    const auto playing = [&] {
        if (int(peers.size()) < options.streams)
            return false;
        for (const auto &[id, peer] : peers)
            if (!peer->renderer || peer->renderer->framesRendered() == 0)
                return false;
        return true;
    };
    // Fails when the streams do not all play within 90 s, or when "stop" comes first.
    if (!test::waitUntil([&] { return playing() || stopLine.stopped(); }, 90'000) || stopLine.stopped())
        fail(QStringLiteral("receiver: %1 of %2 streams played").arg(peers.size()).arg(options.streams));
    // Warm-up frames are decoded but not logged, since measuring is still off.
    test::spin(int(options.warmup * 1000));

    std::printf("measuring\n");
    std::fflush(stdout);
    const double cpu0 = cpuSecondsSelf();
    QElapsedTimer window;
    window.start();
    for (auto &[id, peer] : peers)
        peer->log.setMeasuring(true);
    test::spin(int(options.seconds * 1000));
    for (auto &[id, peer] : peers)
        peer->log.setMeasuring(false);
    const double elapsed = window.nsecsElapsed() / 1e9;
    // CPU as a percent of one core over the window: e.g. 1.5 s of CPU in 10 s gives 15; several
    // busy threads can push it past 100.
    const double cpu = (cpuSecondsSelf() - cpu0) / elapsed * 100.0;

    int index = 0;
    // The map is ordered by sender id, so the stream index follows that order, not the order in
    // which senders started.
    for (const auto &[id, peer] : peers) {
        const LatencyLog::Figures f = peer->log.figures();
        std::printf("result stream=%d frames=%ld fps=%.2f median_ms=%.2f p95_ms=%.2f min_ms=%.2f max_ms=%.2f "
                    "unreadable=%ld repeated=%ld interval_p95_ms=%.2f interval_max_ms=%.2f\n",
                    index++, f.frames, f.frames / elapsed, percentile(f.latencyMs, 0.5), percentile(f.latencyMs, 0.95),
                    percentile(f.latencyMs, 0.0), percentile(f.latencyMs, 1.0), f.unreadable, f.repeated,
                    percentile(f.intervalMs, 0.95), percentile(f.intervalMs, 1.0));
    }
    std::printf("receiver cpu_pct=%.1f rss_mb=%.1f jitter_ms=%u\n", cpu, residentMegabytes(), engine->jitterLatencyMs());
    std::fflush(stdout);

    test::waitUntil([&] { return stopLine.stopped(); }, 120'000);
    for (auto &[id, peer] : peers) {
        // The frame tap is cleared before the renderer is disposed, so no frame reaches the Peer's
        // log during teardown.
        GstMediaEngine::setFrameTap(peer->renderer, {});
        test::run(peer->renderer->dispose());
        test::run(peer->manager->dispose());
    }
    socket.close();
    server.stop();
    // The parent waits for this line; a nonzero count also makes the exit code 1.
    std::printf("disposed %d\n", engine->livePipelines());
    std::fflush(stdout);
    return engine->livePipelines() == 0 ? 0 : 1;
}

int runEngineSender(const QString &server, const QString &pin, int fps)
{
    auto engine = std::make_shared<GstMediaEngine>();
    Json options = Json::object();
    options["zeroPlayoutDelay"] = true;
    test::run(engine->initialize(options));

    SignalingClient client(QStringLiteral("bench sender %1").arg(getpid()), pin, QUrl(server));
    WebRtcManager manager(engine, QString());
    manager.setSignalingClient(&client);
    // The tasks of handleAnswer and addCandidate are neither kept nor awaited here.
    client.on(QStringLiteral("answer"), [&](const SignalMessage &message) { manager.handleAnswer(message.payload()); });
    client.on(QStringLiteral("ice"), [&](const SignalMessage &message) { manager.addCandidate(message.payload()); });
    test::run(client.connect());
    if (!test::waitUntil([&] { return client.state() == SignalingClientState::paired; }, 20'000))
        fail(QStringLiteral("sender: not paired"));

    QList<DesktopSource> sources;
    const QList<DesktopSource::Type> screens = {DesktopSource::Type::Screen};
    auto list = [&]() -> QCoro::Task<> { sources = co_await engine->desktopSources(screens); };
    test::run(list());
    // Video only: the figures are the picture's; audio would add its own small encoder.
    auto capture = [&]() -> QCoro::Task<> {
        // With no screen listed, value(0) gives a default-constructed source, so the id passed is
        // empty.
        co_await manager.startScreenCapture(false, false, false, fps, sources.value(0).id);
    };
    test::run(capture());
    std::printf("streaming\n");
    std::fflush(stdout);

    StopLine stopLine;
    // Streams until "stop" arrives, for at most 600 s.
    test::waitUntil([&] { return stopLine.stopped(); }, 600'000);
    test::run(manager.dispose());
    client.close();
    return engine->livePipelines() == 0 ? 0 : 1;
}

EngineCaseResult measureEngineCase(const EngineCaseOptions &options, QProcess &xvfb, QProcess &drawer)
{
    EngineCaseResult result;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Senders capture, and the receiver renders, on the Xvfb display named in options.display.
    environment.insert(QStringLiteral("DISPLAY"), options.display);
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("lumivex.*.debug=false"));

    QProcess receiver;
    dieWithParent(receiver);
    receiver.setProcessEnvironment(environment);
    receiver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments = {QStringLiteral("--role"), QStringLiteral("engine-receiver"),
                             QStringLiteral("--streams"), QString::number(options.streams),
                             QStringLiteral("--warmup"), QString::number(options.warmup),
                             QStringLiteral("--seconds"), QString::number(options.seconds)};
    if (options.jitterMs)
        arguments << QStringLiteral("--jitter-ms") << QString::number(*options.jitterMs);
    receiver.start(QCoreApplication::applicationFilePath(), arguments);
    const auto pinLine = waitForLine(receiver, "pin", 20'000);
    if (!pinLine) {
        std::fprintf(stderr, "media_latency: the receiver did not start its server\n");
        stop(receiver);
        return result;
    }
    const QList<QByteArray> words = pinLine->split(' ');
    const QString pin = QString::fromLatin1(words.value(1));
    // From "pin <pin> port <port>", words 1 and 3.
    const QString server = QStringLiteral("http://127.0.0.1:%1").arg(QString::fromLatin1(words.value(3)));

    std::vector<std::unique_ptr<QProcess>> senders;
    for (int i = 0; i < options.streams; ++i) {
        auto sender = std::make_unique<QProcess>();
        dieWithParent(*sender);
        sender->setProcessEnvironment(environment);
        sender->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        sender->start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--role"), QStringLiteral("engine-sender"), QStringLiteral("--server"), server,
                       QStringLiteral("--pin"), pin, QStringLiteral("--fps"), QString::number(options.fps)});
        senders.push_back(std::move(sender));
    }
    bool ok = true;
    for (auto &sender : senders)
        ok = ok && waitForLine(*sender, "streaming", 60'000).has_value();

    // The wait covers warm-up, measuring and 90 s for playing to start; e.g. warmup 2 and seconds
    // 10 give 102000 ms.
    const int timeout = static_cast<int>((options.warmup + options.seconds) * 1000) + 90'000;
    if (ok && waitForLine(receiver, "measuring", timeout)) {
        // CPU of the senders, Xvfb and the drawer is sampled from "measuring" until the last
        // result line, so their window is close to the receiver's measuring time.
        std::vector<double> senders0;
        for (auto &sender : senders)
            senders0.push_back(cpuSecondsOf(sender->processId()));
        const double x0 = cpuSecondsOf(xvfb.processId()), d0 = cpuSecondsOf(drawer.processId());
        QElapsedTimer window;
        window.start();
        for (int i = 0; i < options.streams && ok; ++i) {
            if (auto line = waitForLine(receiver, "result", timeout))
                result.streams.push_back(parseResult(*line));
            else
                ok = false;
        }
        const double elapsed = window.nsecsElapsed() / 1e9;
        for (size_t i = 0; i < senders.size(); ++i)
            result.senderCpu.push_back((cpuSecondsOf(senders[i]->processId()) - senders0[i]) / elapsed * 100.0);
        result.xServerCpu = (cpuSecondsOf(xvfb.processId()) - x0) / elapsed * 100.0;
        result.drawerCpu = (cpuSecondsOf(drawer.processId()) - d0) / elapsed * 100.0;
        if (auto line = waitForLine(receiver, "receiver", 10'000))
            result.receiver = parseResult(*line);
        else
            ok = false;
    } else {
        ok = false;
    }

    // Both sides let go: senders first, as a sharing ends.
    const auto finished = [](QProcess &process, const char *who, int timeoutMs) {
        if (!process.waitForFinished(timeoutMs)) {
            std::fprintf(stderr, "media_latency: the %s did not end after \"stop\"\n", who);
            return false;
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            std::fprintf(stderr, "media_latency: the %s ended with %s %d\n", who,
                         process.exitStatus() == QProcess::NormalExit ? "code" : "signal", process.exitCode());
            return false;
        }
        return true;
    };
    for (auto &sender : senders) {
        // Senders get "stop" one at a time, each with 20 s to exit; stop() then ends any that did
        // not.
        sender->write("stop\n");
        // finished() comes first in the && so it still runs after an earlier failure.
        ok = finished(*sender, "sender", 20'000) && ok;
        stop(*sender);
    }
    receiver.write("stop\n");
    const auto disposed = waitForLine(receiver, "disposed", 30'000);
    // If "disposed" never comes, finished() is skipped and stop() below ends the receiver.
    ok = disposed && finished(receiver, "receiver", 10'000) && ok;
    stop(receiver);
    // streams and the CPU figures hold whatever was gathered before a failure; ok tells whether
    // every step succeeded.
    result.ok = ok;
    return result;
}

} // namespace lumivex::bench
