// The real engine: real GStreamer pipelines and webrtcbin, a sender and a receiver in one
// process, connected over ICE host candidates (run inside the isolated network namespace).
// Test patterns and a tone stand in for the screen and the sound server.

#include "core/webrtc/coro_run.h"
#include "core/webrtc/in_process_call.h"
#include "core/webrtc/media/gst_media_engine.h"
#include "core/webrtc/played_peak.h"
#include "core/webrtc/webrtc_manager.h"
#include "support/qt_wait.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

#include <iostream>

using namespace lumivex;
using namespace lumivex::media;
using lumivex::test::InProcessCall;
using lumivex::test::playedPeak;
using lumivex::test::run;
using lumivex::test::waitUntil;

namespace {

// Each test builds its own engine with test sources instead of real devices. run() waits for the
// initialisation to finish, so a MediaError from a missing element fails the calling test right
// here.
std::shared_ptr<GstMediaEngine> testEngine()
{
    auto engine = std::make_shared<GstMediaEngine>();
    Json options = Json::object();
    options["zeroPlayoutDelay"] = true;
    options["testSources"] = true;
    run(engine->initialize(options));
    return engine;
}

TEST(GstMediaEngine, InitialisesWithEveryNeededElement)
{
    auto engine = testEngine();
    // With these options the engine reports a 40 ms jitter latency, and it must have picked some
    // video encoder.
    EXPECT_EQ(engine->jitterLatencyMs(), 40u);
    EXPECT_FALSE(engine->videoEncoder().isEmpty());
    // The sender advertises exactly one video codec, H264. The offer test below relies on this
    // when it finds no VP8 in the sender's offer.
    const auto capabilities = run(engine->senderCapabilities(QStringLiteral("video")));
    ASSERT_EQ(capabilities.codecs.size(), 1);
    EXPECT_EQ(capabilities.codecs[0].mimeType, QStringLiteral("video/H264"));
}

// Initialisation names what is missing. GStreamer initialises once per process, so this
// runs the test program again with an empty plug-in path.
TEST(GstMediaEngine, InitialisationNamesMissingPlugIns)
{
    // The temporary directory is empty, so pointing both plug-in paths at it leaves GStreamer with
    // nothing to load. The registry file inside it keeps the child from reusing a cached registry
    // that still lists the real plug-ins.
    QTemporaryDir dir;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LUMIVEX_INITIALISE_ONLY"), QStringLiteral("1"));
    env.insert(QStringLiteral("GST_PLUGIN_SYSTEM_PATH_1_0"), dir.path());
    env.insert(QStringLiteral("GST_PLUGIN_PATH_1_0"), dir.path());
    env.insert(QStringLiteral("GST_REGISTRY_1_0"), dir.filePath(QStringLiteral("registry.bin")));
    child.setProcessEnvironment(env);
    // The child sees LUMIVEX_INITIALISE_ONLY and takes the branch at the top of main. That branch
    // only initialises an engine and never reaches InitGoogleTest, so no arguments are needed.
    child.start(QCoreApplication::applicationFilePath(), {});
    ASSERT_TRUE(child.waitForFinished(30000));
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    // Exit code 1 and the text on standard output come from main's catch block, which prints the
    // MediaError with std::cout. The message must name each missing element with its plug-in and
    // package.
    EXPECT_EQ(child.exitCode(), 1) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("webrtcbin (plug-in webrtc, package gstreamer1.0-plugins-bad)"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("x264enc (plug-in x264, package gstreamer1.0-plugins-ugly)"))) << output.toStdString();
}

TEST(GstMediaEngine, CaptureConstraintsItCannotMeetFail)
{
    auto engine = testEngine();
    // Display media with neither audio nor video, and user media that asks for video, are both
    // refused with a MediaError rather than an empty stream.
    EXPECT_THROW(run(engine->getDisplayMedia(Json::parse(R"({"audio":false,"video":false})"))), MediaError);
    EXPECT_THROW(run(engine->getUserMedia(Json::parse(R"({"audio":true,"video":true})"))), MediaError);
    auto stream = run(engine->getDisplayMedia(Json::parse(R"({"audio":true,"video":{"mandatory":{"frameRate":30}}})")));
    EXPECT_EQ(stream->audioTracks().size(), 1);
    EXPECT_EQ(stream->videoTracks().size(), 1);
    EXPECT_EQ(stream->tracks().first()->kind(), QStringLiteral("audio"));
    // One pipeline per captured track: the screen and its system audio.
    EXPECT_EQ(engine->livePipelines(), 2);
    for (const auto &track : stream->tracks())
        run(track->stop());
    // Tracks are stopped first and the stream is released after. Only then does the live pipeline
    // count fall back to 0.
    run(stream->release());
    EXPECT_EQ(engine->livePipelines(), 0);
}

// A browser's offer (the shape Chromium sends): VP8 first, transport-wide congestion control.
const char *browserOffer =
    "v=0\r\n"
    "o=- 3411968117398519458 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS stream1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 98\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xf3k\r\n"
    "a=ice-pwd:Jx0v9GZ6+XbwK3M2mbsKQ8yD\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendonly\r\n"
    "a=msid:stream1 video1\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 transport-cc\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:98 VP9/90000\r\n"
    "a=rtcp-fb:98 transport-cc\r\n"
    "a=fmtp:98 profile-id=0\r\n"
    "a=ssrc:1111 cname:browser\r\n"
    "a=ssrc:1111 msid:stream1 video1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xf3k\r\n"
    "a=ice-pwd:Jx0v9GZ6+XbwK3M2mbsKQ8yD\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendonly\r\n"
    "a=msid:stream1 audio1\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=ssrc:2222 cname:browser\r\n"
    "a=ssrc:2222 msid:stream1 audio1\r\n";

TEST(GstMediaEngine, AnswersABrowserWithWhatItDecodesKeepingTransportFeedback)
{
    auto engine = testEngine();
    // The callbacks given to handleOffer are empty: only the returned answer is checked, so no
    // candidates or streams are collected.
    WebRtcManager receiver(engine, QString());
    Json offer = Json::object();
    offer["sdp"] = browserOffer;
    offer["type"] = "offer";
    const auto answer = run(receiver.handleOffer(offer, {}, {}));
    const QString sdp = answer.sdp;
    EXPECT_EQ(answer.type, QStringLiteral("answer"));
    // The browser's first codec that decodes here, and Opus.
    EXPECT_TRUE(sdp.contains(QLatin1String("a=rtpmap:96 VP8/90000"))) << sdp.toStdString();
    EXPECT_TRUE(sdp.contains(QLatin1String("opus/48000/2"), Qt::CaseInsensitive)) << sdp.toStdString();
    // Both offered sections are sendonly, so each answered section must be recvonly. That makes
    // exactly two.
    EXPECT_EQ(sdp.count(QLatin1String("a=recvonly")), 2) << sdp.toStdString();
    // Transport-wide congestion control stays on in both sections, under the offer's id.
    EXPECT_EQ(sdp.count(QLatin1String("a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01")), 2)
        << sdp.toStdString();
    EXPECT_TRUE(sdp.contains(QLatin1String("transport-cc"))) << sdp.toStdString();
    // The answer carries no attribute starting with ssrc-.
    EXPECT_FALSE(sdp.contains(QLatin1String("ssrc-"))) << sdp.toStdString();
    // The offerer's own credentials and role are not repeated back.
    EXPECT_FALSE(sdp.contains(QLatin1String("Xf3k"))) << sdp.toStdString();
    EXPECT_FALSE(sdp.contains(QLatin1String("7B:8B:F0"))) << sdp.toStdString();
    EXPECT_FALSE(sdp.contains(QLatin1String("a=setup:actpass"))) << sdp.toStdString();
    // Payload 98 (VP9) is not chosen, so none of its feedback lines may survive into the answer.
    EXPECT_FALSE(sdp.contains(QLatin1String("a=rtcp-fb:98"))) << sdp.toStdString();
    // Lost video packets are asked for again, and the browser's retransmissions are taken.
    const QString video = sdp.left(sdp.indexOf(QLatin1String("m=audio")));
    // The trailing CRLF makes this match the plain nack line, not the prefix of the nack pli line
    // checked next.
    EXPECT_TRUE(video.contains(QLatin1String("a=rtcp-fb:96 nack\r\n"))) << sdp.toStdString();
    EXPECT_TRUE(video.contains(QLatin1String("a=rtcp-fb:96 nack pli"))) << sdp.toStdString();
    // apt=96 ties an RTX payload to VP8, so the browser's retransmissions are accepted.
    EXPECT_TRUE(video.contains(QLatin1String("apt=96"))) << sdp.toStdString();
    run(receiver.dispose());
    EXPECT_EQ(engine->livePipelines(), 0);
}

// Sender and receiver managers, paired by passing the messages straight across.
TEST(GstMediaEngine, SenderAndReceiverNegotiateAndStream)
{
    auto engine = testEngine();
    InProcessCall call(engine);
    auto &sender = call.sender;
    auto &receiver = call.receiver;
    auto &renderer = call.renderer;
    const StreamPtr &remote = call.remote;

    // The offer reaches call.offer through the sender's signal sink before startScreenCapture
    // returns.
    auto local = run(sender->startScreenCapture(true, true, true, 30, {}));
    ASSERT_TRUE(call.offer.has_value());
    const QString offerSdp = call.offerSdp();
    // Stereo Opus with in-band FEC and a 192000 bit/s average appears as one exact fmtp string. A
    // change in parameter order breaks this check.
    EXPECT_TRUE(offerSdp.contains(QLatin1String("useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=192000")))
        << offerSdp.toStdString();
    EXPECT_TRUE(offerSdp.contains(QLatin1String("H264/90000")));
    EXPECT_FALSE(offerSdp.contains(QLatin1String("VP8/90000")));
    // Audio sections come before the video section.
    EXPECT_LT(offerSdp.indexOf(QLatin1String("m=audio")), offerSdp.indexOf(QLatin1String("m=video")));
    // Two audio sections, one for the system audio and one for the microphone, both placed before
    // the single video section.
    EXPECT_EQ(offerSdp.count(QLatin1String("m=audio")), 2);

    call.answerOffer();
    const SessionDescription &answer = call.answer;
    EXPECT_EQ(answer.type, QStringLiteral("answer"));
    EXPECT_TRUE(answer.sdp.contains(QLatin1String("H264/90000"))) << answer.sdp.toStdString();
    EXPECT_TRUE(answer.sdp.contains(QLatin1String("OPUS/48000/2"), Qt::CaseInsensitive)) << answer.sdp.toStdString();
    // Lost video packets are asked for again (NACK, answered with RTX), and a key frame when that fails.
    for (const QString &sdp : {offerSdp, answer.sdp}) {
        // The video section is last in the sender's offer, as checked above, so mid() from m=video
        // reaches the end of the SDP.
        const QString video = sdp.mid(sdp.indexOf(QLatin1String("m=video")));
        EXPECT_TRUE(video.contains(QLatin1String("a=rtcp-fb:96 nack\r\n"))) << video.toStdString();
        EXPECT_TRUE(video.contains(QLatin1String("a=rtcp-fb:96 nack pli"))) << video.toStdString();
        EXPECT_TRUE(video.contains(QLatin1String("rtx/90000"), Qt::CaseInsensitive)) << video.toStdString();
    }

    // Each remote pad appears with its first data, so the tracks come one by one.
    ASSERT_TRUE(call.connectUntil([&] {
        // Polled by connectUntil while candidates are exchanged. Up to 20 s are allowed for ICE,
        // DTLS and 30 rendered frames, and the failure message dumps both SDPs.
        return renderer->framesRendered() >= 30 && remote && remote->audioTracks().size() == 2;
    }, 20000)) << "frames: " << renderer->framesRendered() << ", candidates " << call.senderCandidates.size() << "/"
               << call.receiverCandidates.size() << "\n" << offerSdp.toStdString() << "\n" << answer.sdp.toStdString();

    ASSERT_NE(remote, nullptr);
    EXPECT_EQ(remote->videoTracks().size(), 1);
    EXPECT_EQ(remote->audioTracks().size(), 2);
    // The stream callback fires at least once for each of the three remote tracks, since they
    // appear one at a time.
    EXPECT_GE(call.streamReports, 3);

    // The played level follows each track's gain (a steady tone, well under the limiter).
    for (const auto &track : remote->audioTracks()) {
        EXPECT_TRUE(track->enabled());
        auto settledPeak = [&] { return playedPeak(track); };
        run(track->setVolume(1.0));
        const double unity = settledPeak();
        run(track->setVolume(1.8));
        const double boosted = settledPeak();
        EXPECT_GT(unity, 0.1);
        // For example, a unity peak of 0.30 must become 0.54 ± 0.06 at gain 1.8, so the ratio
        // stays within 1.6–2.0.
        EXPECT_NEAR(boosted / unity, 1.8, 0.2) << unity << " -> " << boosted;
        track->setEnabled(false);
        {
            const double silent = settledPeak();
            EXPECT_GE(silent, 0.0); // still played
            EXPECT_LT(silent, 0.001);
        }
        track->setEnabled(true);
        // Re-enabling restores the boosted level within 10 %. So disabling mutes without
        // discarding the gain set before.
        EXPECT_NEAR(settledPeak(), boosted, 0.1 * boosted);
    }

    // A disabled video track keeps flowing (black), with no renegotiation. The frame tap shows
    // what the renderer receives: the brightest luma of each decoded frame.
    std::atomic<int> brightest{-1};
    std::atomic<int> tappedWidth{0};
    // The tap reads every 8th luma sample in both directions; a 640×480 frame gives 80×60 = 4800
    // samples. Rows are addressed through stride because a row can be wider than width. Results go
    // into atomics so waitUntil can read them whatever thread the tap runs on.
    GstMediaEngine::setFrameTap(renderer, [&](const GstMediaEngine::FrameLuma &frame) {
        int most = 0;
        for (int y = 0; y < frame.height; y += 8)
            for (int x = 0; x < frame.width; x += 8)
                most = std::max(most, int(frame.data[y * frame.stride + x]));
        tappedWidth = frame.width;
        brightest = most;
    });
    // Above 100 means the test pattern is visible; below 40, later, means the frames are black.
    EXPECT_TRUE(waitUntil([&] { return brightest > 100; }, 10000)) << brightest;
    EXPECT_GT(tappedWidth, 0);
    for (const auto &track : local->videoTracks())
        track->setEnabled(false);
    const quint64 beforeDisabling = renderer->framesRendered();
    // At least 15 more frames must arrive while the picture is dark. This shows the disabled track
    // still sends frames instead of stopping.
    EXPECT_TRUE(waitUntil([&] { return renderer->framesRendered() >= beforeDisabling + 15 && brightest < 40; }, 10000))
        << brightest;
    for (const auto &track : local->videoTracks())
        track->setEnabled(true);
    EXPECT_TRUE(waitUntil([&] { return brightest > 100; }, 10000)) << brightest;
    // The tap captures brightest and tappedWidth by reference. It must be cleared before those
    // locals go out of scope, or a later frame would write to freed stack.
    GstMediaEngine::setFrameTap(renderer, {});

    // Both sides let go without hanging, and no pipeline is left running.
    EXPECT_EQ(engine->livePipelines(), 5); // screen, system audio, microphone, two connections
    run(renderer->dispose());
    run(receiver->dispose());
    run(sender->dispose());
    // After dispose neither manager keeps a peer connection.
    EXPECT_EQ(sender->peerConnection(), nullptr);
    EXPECT_EQ(receiver->peerConnection(), nullptr);
    EXPECT_EQ(engine->livePipelines(), 0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // This branch serves InitialisationNamesMissingPlugIns: the child initialises once, prints any
    // MediaError to standard output and exits with 1, or with 0 on success.
    if (qEnvironmentVariableIsSet("LUMIVEX_INITIALISE_ONLY")) {
        try {
            run(std::make_shared<GstMediaEngine>()->initialize(Json::object()));
        } catch (const MediaError &error) {
            std::cout << error.what() << std::endl;
            return 1;
        }
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
