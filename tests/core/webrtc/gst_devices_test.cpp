// The real engine on real devices: an Xvfb screen, and a private PulseAudio whose null sink
// plays a tone (the "system audio", captured through its monitor), whose pipe source is the
// "microphone", and whose second null sink plays what the receiver gets (else it would loop
// back into the capture). Sender and receiver share one process; ICE runs over host
// candidates, so run it inside the isolated network namespace.

#include "core/webrtc/coro_run.h"
#include "core/webrtc/in_process_call.h"
#include "core/webrtc/media/gst_media_engine.h"
#include "core/webrtc/played_peak.h"
#include "core/webrtc/webrtc_manager.h"
#include "support/qt_wait.h"
#include "core/webrtc/test_devices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace lumivex;
using namespace lumivex::media;
using lumivex::test::expectLevelFollowsGain;
using lumivex::test::InProcessCall;
using lumivex::test::playedPeak;
using lumivex::test::run;
using lumivex::test::spin;
using lumivex::test::waitUntil;
using lumivex::test::Devices;

namespace {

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

    InProcessCall call(engine);
    auto &sender = call.sender;
    auto &receiver = call.receiver;
    auto &renderer = call.renderer;
    const StreamPtr &remote = call.remote;

    auto local = run(sender->startScreenCapture(true, true, true, 30, sources[0].id));
    ASSERT_TRUE(call.offer.has_value());
    EXPECT_NE(sender->microphoneStream(), nullptr);
    EXPECT_EQ(local->audioTracks().size(), 2); // system audio came with the screen, then the microphone

    call.answerOffer();
    // Stereo Opus as the sender's edit asked.
    EXPECT_TRUE(call.answer.sdp.contains(QLatin1String("stereo=1"))) << call.answer.sdp.toStdString();
    EXPECT_TRUE(call.answer.sdp.contains(QLatin1String("H264/90000")));

    ASSERT_TRUE(call.connectUntil([&] {
        return renderer->framesRendered() >= 30 && remote && remote->audioTracks().size() == 2;
    }, 30000)) << "frames " << renderer->framesRendered();

    // Frames keep coming.
    const quint64 before = renderer->framesRendered();
    spin(1000);
    EXPECT_GT(renderer->framesRendered(), before + 5);

    for (const auto &track : remote->audioTracks())
        expectLevelFollowsGain(track);

    // The sender's switches silence its captures without renegotiating.
    sender->setSystemAudioEnabled(false);
    sender->setMicrophoneEnabled(false);
    for (const auto &track : remote->audioTracks())
        track->setEnabled(true);
    spin(300); // what was already on its way
    for (const auto &track : remote->audioTracks())
        {
            const double silent = playedPeak(track, 20);
            EXPECT_GE(silent, 0.0) << track->id().toStdString(); // still played
            EXPECT_LT(silent, 0.01) << track->id().toStdString();
        }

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
