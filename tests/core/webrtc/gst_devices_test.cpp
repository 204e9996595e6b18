// The real engine on real devices: an Xvfb screen, and a private PulseAudio whose null sink
// plays a tone (the "system audio", captured through its monitor), whose pipe source is the
// "microphone", and whose second null sink plays what the receiver gets (else it would loop
// back into the capture). Sender and receiver share one process; ICE runs over host
// candidates, so run it inside the isolated network namespace.

#include "core/webrtc/coro_run.h"
#include "core/webrtc/media/gst_media_engine.h"
#include "core/webrtc/webrtc_manager.h"
#include "support/qt_wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace lumivex;
using namespace lumivex::media;
using lumivex::test::run;
using lumivex::test::spin;
using lumivex::test::waitUntil;

namespace {

// The peak of what a remote track plays once `buffers` more buffers have been played.
inline double playedPeak(const lumivex::media::TrackPtr &track, int buffers = 10)
{
    using lumivex::media::GstMediaEngine;
    const auto start = GstMediaEngine::playback(track).value_or(GstMediaEngine::Playback{}).buffers;
    lumivex::test::waitUntil([&] {
        return GstMediaEngine::playback(track).value_or(GstMediaEngine::Playback{}).buffers >= start + buffers;
    }, 5000);
    return GstMediaEngine::playback(track).value_or(GstMediaEngine::Playback{-1, 0}).peak;
}

// Xvfb and a private sound server, started once for the suite.
struct Devices {
    QTemporaryDir dir;
    QProcess xvfb, pulse, microphone, tone;
    QString skipReason;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + dir.filePath(QStringLiteral("native")));
        env.insert(QStringLiteral("HOME"), dir.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir.filePath(QStringLiteral("pulse")));
        return env;
    }

    void start()
    {
        for (const char *program : {"Xvfb", "pulseaudio", "gst-launch-1.0"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                skipReason += QStringLiteral("%1 is not installed; ").arg(QLatin1String(program));
        if (!skipReason.isEmpty())
            return;

        // A display nobody uses (X sockets are shared across network namespaces).
        int display = 0;
        for (int n = 140 + int(QCoreApplication::applicationPid() % 50); n < 240; ++n) {
            if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) && !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
                display = n;
                break;
            }
        }
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(display), QStringLiteral("-screen"), QStringLiteral("0"),
                                           QStringLiteral("1280x720x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                           QStringLiteral("-noreset")});
        if (!waitUntil([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)); }, 10000)) {
            skipReason = QStringLiteral("Xvfb did not start");
            return;
        }
        qputenv("DISPLAY", QStringLiteral(":%1").arg(display).toLatin1());

        const QString fifo = dir.filePath(QStringLiteral("microphone.fifo"));
        QFile config(dir.filePath(QStringLiteral("pulse.pa")));
        config.open(QIODevice::WriteOnly);
        config.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                                    "load-module module-null-sink sink_name=system_out\n"
                                    "load-module module-null-sink sink_name=receiver_out\n"
                                    "load-module module-pipe-source source_name=microphone file=%2 format=s16le rate=48000 channels=2\n"
                                    "set-default-sink system_out\n"
                                    "set-default-source microphone\n")
                         .arg(dir.filePath(QStringLiteral("native")), fifo)
                         .toUtf8());
        config.close();
        QDir(dir.path()).mkpath(QStringLiteral("pulse"));
        pulse.setProcessEnvironment(environment());
        pulse.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        pulse.start(QStringLiteral("pulseaudio"), {QStringLiteral("-n"), QStringLiteral("-F"), config.fileName(),
                                                  QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                                                  QStringLiteral("--disable-shm=true"), QStringLiteral("--log-level=error")});
        if (!waitUntil([&] { return QFile::exists(dir.filePath(QStringLiteral("native"))) && QFile::exists(fifo); }, 10000)) {
            skipReason = QStringLiteral("PulseAudio did not start");
            return;
        }
        const auto env = environment();
        for (const auto &key : {QStringLiteral("PULSE_SERVER"), QStringLiteral("PULSE_RUNTIME_PATH")})
            qputenv(key.toLatin1().constData(), env.value(key).toUtf8());

        // The microphone hears 880 Hz; the machine plays 440 Hz.
        microphone.setProcessEnvironment(env);
        microphone.start(QStringLiteral("gst-launch-1.0"),
                         QStringLiteral("-q audiotestsrc is-live=true freq=880 volume=0.3 ! "
                                        "audio/x-raw,format=S16LE,rate=48000,channels=2 ! filesink location=%1 sync=false")
                             .arg(fifo)
                             .split(QLatin1Char(' ')));
        tone.setProcessEnvironment(env);
        tone.start(QStringLiteral("gst-launch-1.0"),
                   QStringLiteral("-q audiotestsrc is-live=true freq=440 volume=0.3 ! pulsesink device=system_out")
                       .split(QLatin1Char(' ')));
        spin(500);
    }

    void stop()
    {
        for (QProcess *process : {&tone, &microphone, &pulse, &xvfb}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished(3000);
            }
        }
    }
};

Devices *devices = nullptr;

class GstDevices : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        devices = new Devices;
        devices->start();
    }
    static void TearDownTestSuite()
    {
        devices->stop();
        delete devices;
        devices = nullptr;
    }
    void SetUp() override
    {
        if (!devices->skipReason.isEmpty())
            GTEST_SKIP() << devices->skipReason.toStdString();
        engine = std::make_shared<GstMediaEngine>();
        Json options = Json::object();
        options["zeroPlayoutDelay"] = true;
        options["audioOutput"] = "receiver_out";
        run(engine->initialize(options));
    }
    std::shared_ptr<GstMediaEngine> engine;
};

TEST_F(GstDevices, ListsTheScreenAndCapturesOnlyScreensItKnows)
{
    const QList<DesktopSource::Type> screens = {DesktopSource::Type::Screen};
    const auto sources = run(engine->desktopSources(screens));
    ASSERT_FALSE(sources.isEmpty());
    EXPECT_TRUE(sources[0].id.startsWith(QLatin1String("screen:"))) << sources[0].id.toStdString();
    EXPECT_EQ(run(engine->desktopSources(screens))[0].id, sources[0].id); // stable

    Json unknown = Json::parse(R"({"audio":false,"video":{"deviceId":{"exact":"screen:nowhere"}}})");
    EXPECT_THROW(run(engine->getDisplayMedia(unknown)), MediaError);

    Json chosen = Json::parse(R"({"audio":true,"video":{"mandatory":{"frameRate":30}}})");
    chosen["video"]["deviceId"]["exact"] = sources[0].id.toStdString();
    auto stream = run(engine->getDisplayMedia(chosen));
    EXPECT_EQ(stream->videoTracks().size(), 1);
    EXPECT_EQ(stream->audioTracks().size(), 1); // the monitor of the default output
    for (const auto &track : stream->tracks())
        run(track->stop());

    auto microphone = run(engine->getUserMedia(Json::parse(
        R"({"audio":{"mandatory":{"googEchoCancellation":"true","googNoiseSuppression":"true","googAutoGainControl":"true"},"optional":[]},"video":false})")));
    EXPECT_EQ(microphone->audioTracks().size(), 1);
    for (const auto &track : microphone->tracks())
        run(track->stop());
}

TEST_F(GstDevices, ScreenSystemAudioAndMicrophoneReachTheReceiver)
{
    const QList<DesktopSource::Type> screens = {DesktopSource::Type::Screen};
    const auto sources = run(engine->desktopSources(screens));
    ASSERT_FALSE(sources.isEmpty());

    auto sender = std::make_unique<WebRtcManager>(engine, QString());
    auto receiver = std::make_unique<WebRtcManager>(engine, QString());
    auto renderer = engine->createVideoRenderer();
    run(renderer->initialize());

    std::vector<Json> senderCandidates;
    std::optional<Json> offer;
    sender->setSignalSink([&](const SignalMessage &message) {
        if (message.type() == QLatin1String("offer"))
            offer = message.payload();
        else if (message.type() == QLatin1String("ice"))
            senderCandidates.push_back(message.payload());
    });
    auto local = run(sender->startScreenCapture(true, true, true, 30, sources[0].id));
    ASSERT_TRUE(offer.has_value());
    EXPECT_NE(sender->microphoneStream(), nullptr);
    EXPECT_EQ(local->audioTracks().size(), 2); // system audio came with the screen, then the microphone

    std::vector<IceCandidate> receiverCandidates;
    StreamPtr remote;
    const SessionDescription answer = run(receiver->handleOffer(
        *offer, [&](const IceCandidate &candidate) { receiverCandidates.push_back(candidate); },
        [&](const StreamPtr &stream) {
            if (renderer->stream() != stream)
                renderer->setStream(stream);
            remote = stream;
        }));
    Json answerPayload = Json::object();
    answerPayload["sdp"] = answer.sdp.toStdString();
    answerPayload["type"] = "answer";
    run(sender->handleAnswer(answerPayload));
    // Stereo Opus as the sender's edit asked.
    EXPECT_TRUE(answer.sdp.contains(QLatin1String("stereo=1"))) << answer.sdp.toStdString();
    EXPECT_TRUE(answer.sdp.contains(QLatin1String("H264/90000")));

    size_t fromSender = 0, fromReceiver = 0;
    ASSERT_TRUE(waitUntil([&] {
        for (; fromSender < senderCandidates.size(); ++fromSender)
            run(receiver->addCandidate(senderCandidates[fromSender]));
        for (; fromReceiver < receiverCandidates.size(); ++fromReceiver)
            run(sender->addCandidate(WebRtcManager::candidateToPayload(receiverCandidates[fromReceiver])));
        return renderer->framesRendered() >= 30 && remote && remote->audioTracks().size() == 2;
    }, 30000)) << "frames " << renderer->framesRendered();

    // Frames keep coming.
    const quint64 before = renderer->framesRendered();
    spin(1000);
    EXPECT_GT(renderer->framesRendered(), before + 5);

    for (const auto &track : remote->audioTracks()) {
        run(track->setVolume(1.0));
        const double unity = playedPeak(track);
        run(track->setVolume(1.8));
        const double boosted = playedPeak(track);
        EXPECT_GT(unity, 0.02) << track->id().toStdString();
        EXPECT_LE(boosted, 1.0);
        // The first section is the system audio (a steady tone). The microphone's own gain
        // control keeps moving its level, so no ratio holds for it.
        if (track->id().endsWith(QLatin1String("src_0")))
            EXPECT_NEAR(boosted / unity, 1.8, 0.25) << unity << " -> " << boosted;
        track->setEnabled(false);
        EXPECT_LT(playedPeak(track), 0.001);
    }

    // The sender's switches silence its captures without renegotiating.
    sender->setSystemAudioEnabled(false);
    sender->setMicrophoneEnabled(false);
    for (const auto &track : remote->audioTracks())
        track->setEnabled(true);
    spin(300); // what was already on its way
    for (const auto &track : remote->audioTracks())
        EXPECT_LT(playedPeak(track, 20), 0.01) << track->id().toStdString();

    run(renderer->dispose());
    run(receiver->dispose());
    run(sender->dispose());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
