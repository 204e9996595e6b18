// The manager's own logic, against the recording fake engine (no capture device or
// remote peer exists for these cases; the real engine has its own tests).

#include "core/webrtc/media/fake_media_engine.h"
#include "core/webrtc/webrtc_manager.h"
#include "core/webrtc/coro_run.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace lumivex;
using namespace lumivex::media;
using ::testing::ElementsAre;
using lumivex::test::run;

namespace {

// Set only while a LogCapture is alive; otherwise captured messages are dropped. Only one
// LogCapture may exist at a time, since a second would take over the pointer and the first one's
// destructor would null it.
QStringList *capturedLog = nullptr;

// Installed as the Qt message handler: keeps only the text, whatever its type, and prints nothing.
void captureMessages(QtMsgType, const QMessageLogContext &, const QString &message)
{
    if (capturedLog)
        capturedLog->append(message);
}

// Collects the debug log while alive.
struct LogCapture {
    QStringList lines;
    QtMessageHandler previous;
    // Saves the handler it replaces and puts it back on destruction, so output goes back to normal
    // when the test scope ends.
    LogCapture() : previous(qInstallMessageHandler(captureMessages)) { capturedLog = &lines; }
    ~LogCapture()
    {
        capturedLog = nullptr;
        qInstallMessageHandler(previous);
    }
};

Json parse(const char *text) { return Json::parse(text); }

// Collects the "constraints" member of each recorded call named op, in call order; three
// getDisplayMedia attempts give three entries.
std::vector<Json> constraintsOf(const FakeMediaEngine &engine, const char *op)
{
    std::vector<Json> out;
    for (const auto &call : engine.callsOf(QString::fromLatin1(op)))
        out.push_back(call["constraints"]);
    return out;
}

// The name of every recorded engine call in order, used to check sequences and final steps.
std::vector<std::string> opsOf(const FakeMediaEngine &engine)
{
    std::vector<std::string> out;
    for (const auto &call : engine.calls())
        out.push_back(call["op"].get<std::string>());
    return out;
}

// Each test gets a fresh fake engine and manager. The empty second argument leads to an empty
// iceServers list, as ConfiguresThePeerConnectionAndTheVideoSender checks.
struct Fixture : ::testing::Test {
    std::shared_ptr<FakeMediaEngine> engine = std::make_shared<FakeMediaEngine>();
    WebRtcManager manager{engine, QString()};
    // Every SignalMessage the manager emits through the sink, in emission order.
    std::vector<SignalMessage> sent;

    void SetUp() override
    {
        // Installed before the test body, so the offer and ICE messages from the first capture are
        // recorded.
        manager.setSignalSink([this](const SignalMessage &message) { sent.push_back(message); });
    }

    // Fails every call named `op` whose recorded arguments satisfy `when`.
    void fail(QString op, std::function<bool(const Json &)> when = {}, QString error = QStringLiteral("denied"))
    {
        // The rule in place is kept and consulted when this one does not match, so successive
        // fail() calls stack; DisplayAttempts adds a desktopSources failure on top of its counting
        // getDisplayMedia rule. An empty `when` matches every call named op.
        auto previous = engine->failWhen;
        engine->failWhen = [=](const QString &name, const Json &args) -> std::optional<QString> {
            if (name == op && (!when || when(args)))
                return error;
            return previous ? previous(name, args) : std::nullopt;
        };
    }

    // Runs the capture coroutine to completion through run and returns its stream; a MediaError
    // propagates to the test.
    StreamPtr capture(bool audio, bool microphone, bool systemAudio, int frameRate = 60, QString source = {})
    {
        return run(manager.startScreenCapture(audio, microphone, systemAudio, frameRate, source));
    }

    // Track ids in the order they were handed to the peer connection.
    std::vector<std::string> sentTrackOrder() const
    {
        std::vector<std::string> out;
        for (const auto &call : engine->callsOf(QStringLiteral("pc.addTrack")))
            out.push_back(call["track"].get<std::string>());
        return out;
    }
};

// Only the system-audio constraint set carries googEchoCancellation2, so that key tells the two
// kinds of request apart; the plain retry, whose audio is a boolean, matches neither.
bool isSystemAudioRequest(const Json &args) { return args["constraints"]["audio"].is_object() &&
                                                     args["constraints"]["audio"]["mandatory"].contains("googEchoCancellation2"); }
bool isMicrophoneRequest(const Json &args) { return args["constraints"]["audio"].is_object() &&
                                                   !args["constraints"]["audio"]["mandatory"].contains("googEchoCancellation2"); }

// ------------------------------------------------------------------ display capture

struct DisplayCase {
    const char *name;
    int failures;        // display attempts that fail before one succeeds
    bool audio, systemAudio;
    // The source asked for; it appears as an exact deviceId only when the listing knows it, as the
    // cases below show.
    QString sourceId;
    // Makes the desktopSources listing fail.
    bool listingFails;
    std::vector<const char *> expected; // constraints of each attempt
};

// Lets gtest print a case by its name.
void PrintTo(const DisplayCase &c, std::ostream *out) { *out << c.name; }

class DisplayAttempts : public Fixture, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayAttempts, AsksForLessEachTime)
{
    const auto &c = GetParam();
    // A copy counted down by the rule: each getDisplayMedia call uses one, so with 2 the first two
    // attempts fail and the third succeeds.
    int failures = c.failures;
    fail(QStringLiteral("getDisplayMedia"), [&failures](const Json &) { return failures-- > 0; });
    if (c.listingFails)
        fail(QStringLiteral("desktopSources"));

    // Three failures use up every attempt: the capture throws before a peer connection exists, so
    // no stream is kept and no message is sent.
    if (c.failures >= 3) {
        EXPECT_THROW(capture(c.audio, false, c.systemAudio, 30, c.sourceId), MediaError);
        EXPECT_EQ(manager.localStream(), nullptr);
        EXPECT_EQ(manager.peerConnection(), nullptr);
        EXPECT_TRUE(engine->callsOf(QStringLiteral("createPeerConnection")).empty());
        EXPECT_TRUE(sent.empty());
    } else {
        EXPECT_NE(capture(c.audio, false, c.systemAudio, 30, c.sourceId), nullptr);
    }
    std::vector<Json> expected;
    for (auto text : c.expected)
        expected.push_back(parse(text));
    // Compares every attempt's constraints; in ThirdAttempt the first asks for the listed source
    // with audio, the second drops audio and the device, the third asks only for video:true.
    EXPECT_EQ(constraintsOf(*engine, "getDisplayMedia"), expected);
    // The listing is always asked first and for screens only; in
    // ListingFailureCapturesDefaultScreen the call is still recorded though it fails.
    EXPECT_EQ(engine->callsOf(QStringLiteral("desktopSources")).at(0)["types"], parse(R"(["screen"])"));
}

// All cases capture at 30 fps. AudioFlagAloneAsksNoAudio shows display audio is asked for only
// when both audio and systemAudio are set; AllThreeFail has no deviceId in its first attempt
// because its source id is empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplayAttempts,
    ::testing::Values(
        DisplayCase{"ListedSourceWithSystemAudio", 0, true, true, QStringLiteral("screen-1"), false,
                    {R"({"audio":true,"video":{"deviceId":{"exact":"screen-1"},"mandatory":{"frameRate":30}}})"}},
        DisplayCase{"UnknownSourceCapturesDefaultScreen", 0, true, true, QStringLiteral("screen-9"), false,
                    {R"({"audio":true,"video":{"mandatory":{"frameRate":30}}})"}},
        DisplayCase{"ListingFailureCapturesDefaultScreen", 0, false, false, QStringLiteral("screen-0"), true,
                    {R"({"audio":false,"video":{"mandatory":{"frameRate":30}}})"}},
        DisplayCase{"AudioFlagAloneAsksNoAudio", 0, true, false, {}, false,
                    {R"({"audio":false,"video":{"mandatory":{"frameRate":30}}})"}},
        DisplayCase{"SecondAttempt", 1, true, true, QStringLiteral("screen-0"), false,
                    {R"({"audio":true,"video":{"deviceId":{"exact":"screen-0"},"mandatory":{"frameRate":30}}})",
                     R"({"audio":false,"video":{"mandatory":{"frameRate":30}}})"}},
        DisplayCase{"ThirdAttempt", 2, true, true, QStringLiteral("screen-0"), false,
                    {R"({"audio":true,"video":{"deviceId":{"exact":"screen-0"},"mandatory":{"frameRate":30}}})",
                     R"({"audio":false,"video":{"mandatory":{"frameRate":30}}})", R"({"audio":false,"video":true})"}},
        DisplayCase{"AllThreeFail", 3, false, false, {}, false,
                    {R"({"audio":false,"video":{"mandatory":{"frameRate":30}}})",
                     R"({"audio":false,"video":{"mandatory":{"frameRate":30}}})", R"({"audio":false,"video":true})"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Fixture, AllDisplayAttemptsFailingGivesTheLastError)
{
    int attempt = 0;
    // Numbers each attempt in its error text, so the message that escapes shows which attempt it
    // came from: "attempt 3" is the last.
    engine->failWhen = [&attempt](const QString &op, const Json &) -> std::optional<QString> {
        if (op == QLatin1String("getDisplayMedia"))
            return QStringLiteral("attempt %1").arg(++attempt);
        return std::nullopt;
    };
    try {
        capture(false, false, false);
        FAIL() << "capture should fail";
    } catch (const MediaError &error) {
        EXPECT_EQ(error.text(), QStringLiteral("attempt 3"));
    }
}

// ------------------------------------------------------------------ audio captures

TEST_F(Fixture, SystemAudioFallbackAndMicrophoneWithTheirLogTexts)
{
    // The exact sets the manager is expected to send: the system-audio request with processing off
    // except gain control, the plain retry, and the microphone request with processing on.
    const Json systemAudio = parse(R"({"audio":{"mandatory":{
        "googEchoCancellation":"false","googEchoCancellation2":"false","googDAEchoCancellation":"false",
        "googNoiseSuppression":"false","googAutoGainControl":"true","googAutoGainControl2":"true",
        "googHighpassFilter":"false","echoCancellation":"false"},"optional":[]},"video":false})");
    const Json plainAudio = parse(R"({"audio":true,"video":false})");
    const Json microphone = parse(R"({"audio":{"mandatory":{"googEchoCancellation":"true",
        "googNoiseSuppression":"true","googAutoGainControl":"true"},"optional":[]},"video":false})");

    struct Case {
        const char *name;
        bool failSystemFirst, failSystemPlain, failMicrophone;
        std::vector<Json> requests;
        bool hasSystemStream, hasMicrophoneStream;
        QStringList log;
    };
    // In "system audio fails twice" the system request fails, the plain retry fails with "no
    // monitor", and the microphone is still asked for and succeeds; only the fallback's error is
    // logged, and the first failure leaves no log line.
    const std::vector<Case> cases = {
        {"both succeed", false, false, false, {systemAudio, microphone}, true, true, {}},
        {"plain request after the first fails", true, false, false, {systemAudio, plainAudio, microphone}, true, true, {}},
        {"system audio fails twice", true, true, false, {systemAudio, plainAudio, microphone}, false, true,
         {QStringLiteral("Audio capture fallback error: no monitor")}},
        {"microphone fails once, no second try", false, false, true, {systemAudio, microphone}, true, false,
         {QStringLiteral("Microphone capture error: no microphone")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine and manager per case, so recorded calls and streams do not carry over
        // from the previous case.
        auto engine = std::make_shared<FakeMediaEngine>();
        WebRtcManager manager(engine, QString());
        bool systemFirstFailed = false;
        // Fails by the shape of the constraints rather than by call count, so each request kind
        // can be failed on its own.
        engine->failWhen = [&](const QString &op, const Json &args) -> std::optional<QString> {
            if (op != QLatin1String("getUserMedia"))
                return std::nullopt;
            if (isSystemAudioRequest(args) && c.failSystemFirst) {
                systemFirstFailed = true;
                return QStringLiteral("not allowed");
            }
            if (args["constraints"]["audio"].is_boolean() && c.failSystemPlain)
                return QStringLiteral("no monitor");
            if (isMicrophoneRequest(args) && c.failMicrophone)
                return QStringLiteral("no microphone");
            return std::nullopt;
        };
        LogCapture log;
        // Asks for audio, microphone and system audio together, at 60 fps with no source.
        auto stream = run(manager.startScreenCapture(true, true, true, 60, {}));
        EXPECT_EQ(constraintsOf(*engine, "getUserMedia"), c.requests);
        EXPECT_EQ(manager.systemAudioStream() != nullptr, c.hasSystemStream);
        EXPECT_EQ(manager.microphoneStream() != nullptr, c.hasMicrophoneStream);
        // Only lines containing "error: " are compared, so other debug output from the manager
        // does not change the outcome.
        QStringList mediaLog;
        for (const auto &line : log.lines)
            if (line.contains(QLatin1String("error: ")))
                mediaLog.append(line);
        EXPECT_EQ(mediaLog, c.log);
        // Every audio track that was captured joined the local stream, enabled.
        const int expectedAudio = int(c.hasSystemStream) + int(c.hasMicrophoneStream);
        EXPECT_EQ(stream->audioTracks().size(), expectedAudio);
        for (const auto &track : stream->audioTracks())
            EXPECT_TRUE(track->enabled());
    }
}

TEST_F(Fixture, DisplayAudioOrNoSystemAudioMeansNoSeparateCapture)
{
    // The display capture then brings its own audio track, which counts as system audio, so no
    // getUserMedia is made although systemAudio is set.
    engine->displayGivesAudio = true;
    capture(true, false, true);
    EXPECT_TRUE(engine->callsOf(QStringLiteral("getUserMedia")).empty());
    EXPECT_EQ(manager.systemAudioStream(), nullptr);
    EXPECT_EQ(manager.localStream()->audioTracks().size(), 1);

    auto other = std::make_shared<FakeMediaEngine>();
    WebRtcManager plain(other, QString());
    // Audio without systemAudio and without a microphone captures no audio at all.
    run(plain.startScreenCapture(true, false, false, 30, {}));
    EXPECT_TRUE(other->callsOf(QStringLiteral("getUserMedia")).empty());
    EXPECT_EQ(plain.localStream()->audioTracks().size(), 0);
}

TEST_F(Fixture, AnAudioTrackThatCannotJoinIsLeftOut)
{
    int joins = 0; // the first join is the system-audio track's
    // Fails only the first stream.addTrack, which belongs to the system-audio track because it
    // joins before the microphone's.
    fail(QStringLiteral("stream.addTrack"), [&joins](const Json &) { return joins++ == 0; });
    auto stream = capture(true, true, true);
    // The system-audio track failed to join; the microphone's joined.
    ASSERT_EQ(stream->audioTracks().size(), 1);
    EXPECT_EQ(stream->audioTracks()[0], manager.microphoneStream()->audioTracks()[0]);
    // It is still sent once, from its own stream.
    EXPECT_EQ(sentTrackOrder().size(), 3u);
}

// ------------------------------------------------------------------ peer connection and offer

TEST_F(Fixture, SendsAudioFirstEachTrackOnceInTheLocalStream)
{
    // Expected order: system audio, microphone, video. Every addTrack names the local stream,
    // including for tracks captured in their own streams.
    auto stream = capture(true, true, true);
    const auto sys = manager.systemAudioStream()->audioTracks()[0]->id().toStdString();
    const auto mic = manager.microphoneStream()->audioTracks()[0]->id().toStdString();
    const auto video = stream->videoTracks()[0]->id().toStdString();
    EXPECT_THAT(sentTrackOrder(), ElementsAre(sys, mic, video));
    for (const auto &call : engine->callsOf(QStringLiteral("pc.addTrack")))
        EXPECT_EQ(call["stream"], stream->id().toStdString());

    // Display audio (its own) comes before the added tracks.
    auto other = std::make_shared<FakeMediaEngine>();
    // With display audio, the display's own track leads and no separate system stream is captured.
    other->displayGivesAudio = true;
    WebRtcManager withDisplayAudio(other, QString());
    auto local = run(withDisplayAudio.startScreenCapture(true, true, true, 30, {}));
    std::vector<std::string> order;
    for (const auto &call : other->callsOf(QStringLiteral("pc.addTrack")))
        order.push_back(call["track"].get<std::string>());
    EXPECT_THAT(order, ElementsAre(local->audioTracks()[0]->id().toStdString(),
                                   withDisplayAudio.microphoneStream()->audioTracks()[0]->id().toStdString(),
                                   local->videoTracks()[0]->id().toStdString()));
}

TEST_F(Fixture, ConfiguresThePeerConnectionAndTheVideoSender)
{
    capture(true, true, true, 30);
    // The empty string given to the fixture's manager yields no ICE servers; the static helper
    // turns a server string into a single iceServers entry with that URL.
    EXPECT_EQ(engine->callsOf(QStringLiteral("createPeerConnection")).at(0)["configuration"],
              parse(R"({"iceServers":[],"sdpSemantics":"unified-plan"})"));
    EXPECT_EQ(WebRtcManager::peerConnectionConfiguration(QStringLiteral("stun:10.78.0.1:3478")),
              parse(R"({"iceServers":[{"urls":"stun:10.78.0.1:3478"}],"sdpSemantics":"unified-plan"})"));

    // Only the video sender is tuned: the 30 fps given to the capture becomes maxFramerate 30,
    // alongside fixed bitrate bounds.
    const auto tuned = engine->callsOf(QStringLiteral("sender.setParameters"));
    ASSERT_EQ(tuned.size(), 1u); // the video sender only
    EXPECT_EQ(tuned[0]["track"], manager.localStream()->videoTracks()[0]->id().toStdString());
    EXPECT_EQ(tuned[0]["encodings"], parse(R"([{"maxBitrate":6000000,"minBitrate":1000000,"maxFramerate":30}])"));
    EXPECT_EQ(tuned[0]["degradationPreference"], "maintain-framerate");

    // The offer asks to receive nothing, so this side only sends.
    EXPECT_EQ(engine->callsOf(QStringLiteral("pc.createOffer")).at(0)["constraints"],
              parse(R"({"offerToReceiveAudio":0,"offerToReceiveVideo":0})"));
}

TEST_F(Fixture, PrefersOnlyH264InTheEnginesOrder)
{
    capture(false, false, false);
    // The fake's capability list is filtered down to H.264 entries in the engine's order; both
    // mime spellings are kept, so the match ignores case.
    const auto preferences = engine->callsOf(QStringLiteral("transceiver.setCodecPreferences"));
    ASSERT_EQ(preferences.size(), 1u);
    EXPECT_EQ(preferences[0]["codecs"],
              parse(R"(["video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                        "video/h264 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f"])"));

    // Without H.264 the engine's own order stays; a failing step does not fail the capture.
    auto other = std::make_shared<FakeMediaEngine>();
    // With VP8 only, no preference call is made at all.
    other->videoCapabilities.codecs = {{QStringLiteral("video/VP8"), 90000, std::nullopt, {}}};
    WebRtcManager noH264(other, QString());
    run(noH264.startScreenCapture(false, false, false, 30, {}));
    EXPECT_TRUE(other->callsOf(QStringLiteral("transceiver.setCodecPreferences")).empty());

    auto failing = std::make_shared<FakeMediaEngine>();
    // A failing capability query and a failing setParameters are both tolerated: the capture still
    // returns a stream and the offer is still set locally.
    failing->failWhen = [](const QString &op, const Json &) -> std::optional<QString> {
        if (op == QLatin1String("senderCapabilities") || op == QLatin1String("sender.setParameters"))
            return QStringLiteral("unsupported");
        return std::nullopt;
    };
    WebRtcManager tolerant(failing, QString());
    EXPECT_NE(run(tolerant.startScreenCapture(false, false, false, 30, {})), nullptr);
    EXPECT_EQ(failing->callsOf(QStringLiteral("pc.setLocalDescription")).size(), 1u);
}

TEST_F(Fixture, OpusEditOfTheOfferIsSetAndSent)
{
    // Appended to each Opus fmtp line that has useinbandfec=1.
    const QString edit = QStringLiteral("useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=192000");
    struct Case {
        const char *name;
        QString offer;
        QString expected;
    };
    const QString twoSections = QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
                                               "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
                                               "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n");
    const QString none = QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fmtp:111 minptime=10\r\n");
    // Both audio sections are edited and the video section is left alone; an offer without in-band
    // FEC passes through unchanged; an empty offer is set and sent as empty SDP.
    const std::vector<Case> cases = {
        {"two audio sections", twoSections,
         QStringLiteral("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fmtp:111 minptime=10;") + edit + "\r\n" +
             "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fmtp:111 minptime=10;" + edit + "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"},
        {"no in-band FEC", none, none},
        {"no SDP", QString(), QStringLiteral("")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = std::make_shared<FakeMediaEngine>();
        engine->offerSdp = c.offer;
        WebRtcManager manager(engine, QString());
        std::vector<SignalMessage> messages;
        manager.setSignalSink([&](const SignalMessage &message) { messages.push_back(message); });
        run(manager.startScreenCapture(true, true, true, 60, {}));
        const auto local = engine->peerConnections().at(0)->localDescription();
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(local->sdp, c.expected);
        EXPECT_EQ(local->type, QStringLiteral("offer"));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].type(), QStringLiteral("offer"));
        // The expected message payload holds only sdp and type.
        Json payload = Json::object();
        payload["sdp"] = c.expected.toStdString();
        payload["type"] = "offer";
        EXPECT_EQ(messages[0].payload(), payload);
        EXPECT_EQ(messages[0].payload().dump(), payload.dump()); // key order too
    }
    // The static helper also works on a single line without a trailing CRLF.
    EXPECT_EQ(WebRtcManager::editOpusSdp(QStringLiteral("a=fmtp:111 minptime=10;useinbandfec=1")),
              QStringLiteral("a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=192000"));
}

TEST_F(Fixture, LocalCandidatesGoOutAsIceAfterTheHandlerIsInstalled)
{
    capture(false, false, false);
    auto pc = engine->peerConnections().at(0);
    // The candidate handler is already installed by the time the capture returns.
    EXPECT_TRUE(pc->hasCandidateHandler());
    pc->raiseIceCandidate({QStringLiteral("candidate:1 1 udp 2122260223 10.78.0.1 50000 typ host"),
                           QStringLiteral("0"), 0});
    // A candidate without mid or line index is sent with both as JSON null.
    pc->raiseIceCandidate({QStringLiteral("candidate:2 1 udp 1 10.78.0.1 50001 typ host"), QString(), std::nullopt});
    // sent[0] is the offer; candidates follow in the order they were raised.
    ASSERT_EQ(sent.size(), 3u); // offer, then the two candidates
    EXPECT_EQ(sent[1].type(), QStringLiteral("ice"));
    EXPECT_EQ(sent[1].payload().dump(),
              R"({"candidate":"candidate:1 1 udp 2122260223 10.78.0.1 50000 typ host","sdpMid":"0","sdpMLineIndex":0})");
    EXPECT_EQ(sent[2].payload().dump(),
              R"({"candidate":"candidate:2 1 udp 1 10.78.0.1 50001 typ host","sdpMid":null,"sdpMLineIndex":null})");

    // Without a sink they are dropped.
    manager.setSignalSink({});
    pc->raiseIceCandidate({QStringLiteral("candidate:3"), QStringLiteral("0"), 0});
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(Fixture, CandidatesAndAnswerBeforeThePeerConnectionAreDropped)
{
    // Before any peer connection exists, candidates and answers are ignored and reach the engine
    // not at all.
    run(manager.addCandidate(parse(R"({"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0})")));
    run(manager.handleAnswer(parse(R"({"sdp":"v=0","type":"answer"})")));
    EXPECT_TRUE(engine->calls().empty());

    capture(false, false, false);
    auto pc = engine->peerConnections().at(0);
    run(manager.addCandidate(parse(R"({"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":1})")));
    // A null candidate is passed on as an IceCandidate with every member empty.
    run(manager.addCandidate(parse(R"({"candidate":null,"sdpMid":null,"sdpMLineIndex":null})")));
    ASSERT_EQ(pc->addedCandidates().size(), 2);
    EXPECT_EQ(pc->addedCandidates()[0], (IceCandidate{QStringLiteral("candidate:1"), QStringLiteral("0"), 1}));
    EXPECT_EQ(pc->addedCandidates()[1], IceCandidate{});
    // A line index given as a string, or a candidate given as a number, throws MediaError.
    EXPECT_THROW(run(manager.addCandidate(parse(R"({"candidate":"c","sdpMLineIndex":"0"})"))), MediaError);
    EXPECT_THROW(run(manager.addCandidate(parse(R"({"candidate":5})"))), MediaError);

    run(manager.handleAnswer(parse(R"({"sdp":"v=0 answer","type":"answer"})")));
    EXPECT_EQ(pc->remoteDescription(), (SessionDescription{QStringLiteral("v=0 answer"), QStringLiteral("answer")}));
    // A failing setRemoteDescription surfaces as MediaError from handleAnswer.
    fail(QStringLiteral("pc.setRemoteDescription"), {}, QStringLiteral("bad answer"));
    EXPECT_THROW(run(manager.handleAnswer(parse(R"({"sdp":"x","type":"answer"})"))), MediaError);
}

TEST_F(Fixture, FailuresAfterCaptureFailTheCallAndKeepTheStreamsForDispose)
{
    // Each op fails after the display capture has succeeded: the call throws, no message is sent,
    // and localStream stays set so dispose can release it.
    for (const char *op : {"createPeerConnection", "pc.addTrack", "pc.createOffer", "pc.setLocalDescription"}) {
        SCOPED_TRACE(op);
        auto engine = std::make_shared<FakeMediaEngine>();
        engine->failWhen = [op](const QString &name, const Json &) -> std::optional<QString> {
            return name == QLatin1String(op) ? std::optional(QStringLiteral("engine says no")) : std::nullopt;
        };
        WebRtcManager manager(engine, QString());
        std::vector<SignalMessage> messages;
        manager.setSignalSink([&](const SignalMessage &message) { messages.push_back(message); });
        EXPECT_THROW(run(manager.startScreenCapture(false, false, false, 30, {})), MediaError);
        EXPECT_TRUE(messages.empty());
        EXPECT_NE(manager.localStream(), nullptr);
        run(manager.dispose());
        EXPECT_EQ(manager.localStream(), nullptr);
        // The first recorded stream is the display capture's.
        EXPECT_TRUE(engine->streams().at(0)->released());
    }
}

// ------------------------------------------------------------------ mute switches

TEST_F(Fixture, MuteSwitchesActIndependently)
{
    engine->displayGivesAudio = true; // the capture's own audio counts as system audio
    auto stream = capture(true, true, true);
    const auto microphoneTracks = manager.microphoneStream()->audioTracks();
    ASSERT_EQ(stream->audioTracks().size(), 2);
    const auto displayAudio = stream->audioTracks()[0];

    // Each switch touches only its own tracks, and each keeps its state while the other changes.
    manager.setSystemAudioEnabled(false);
    EXPECT_FALSE(displayAudio->enabled());
    EXPECT_TRUE(microphoneTracks[0]->enabled());

    manager.setMicrophoneEnabled(false);
    EXPECT_FALSE(microphoneTracks[0]->enabled());
    manager.setSystemAudioEnabled(true);
    EXPECT_TRUE(displayAudio->enabled());
    EXPECT_FALSE(microphoneTracks[0]->enabled());
    manager.setMicrophoneEnabled(true);
    EXPECT_TRUE(microphoneTracks[0]->enabled());
    // The video track is never touched.
    EXPECT_TRUE(stream->videoTracks()[0]->enabled());

    // A separate system-audio stream follows the system switch too.
    auto other = std::make_shared<FakeMediaEngine>();
    WebRtcManager separate(other, QString());
    run(separate.startScreenCapture(true, false, true, 30, {}));
    separate.setMicrophoneEnabled(false); // no microphone: nothing happens
    const auto systemTrack = separate.systemAudioStream()->audioTracks()[0];
    EXPECT_TRUE(systemTrack->enabled());
    separate.setSystemAudioEnabled(false);
    EXPECT_FALSE(systemTrack->enabled());
}

// ------------------------------------------------------------------ release

TEST_F(Fixture, DisposeOnAFreshManagerCallsNothing)
{
    // A manager that never captured makes no engine calls on dispose.
    run(manager.dispose());
    EXPECT_TRUE(engine->calls().empty());
    EXPECT_EQ(manager.peerConnection(), nullptr);
}

TEST_F(Fixture, DisposeStopsReleasesAndClosesEverything)
{
    auto stream = capture(true, true, true);
    const auto systemTrack = std::dynamic_pointer_cast<FakeTrack>(manager.systemAudioStream()->audioTracks()[0]);
    auto pc = engine->peerConnections().at(0);
    run(manager.dispose());
    EXPECT_EQ(manager.localStream(), nullptr);
    EXPECT_EQ(manager.systemAudioStream(), nullptr);
    EXPECT_EQ(manager.microphoneStream(), nullptr);
    EXPECT_EQ(manager.peerConnection(), nullptr);
    // The signal sink survives dispose, so a later capture can still signal.
    EXPECT_TRUE(manager.hasSignalSink());
    for (const auto &s : engine->streams())
        EXPECT_TRUE(s->released()) << s->id().toStdString();
    EXPECT_EQ(systemTrack->stopCount(), 2); // held by two streams
    EXPECT_TRUE(pc->closed());
    EXPECT_TRUE(pc->released());
    // The peer connection is closed and then released as the last two engine calls.
    const auto ops = opsOf(*engine);
    EXPECT_EQ(ops.back(), "pc.release");
    EXPECT_EQ(ops[ops.size() - 2], "pc.close");

    // A failing release ends the sequence silently.
    auto other = std::make_shared<FakeMediaEngine>();
    WebRtcManager failing(other, QString());
    run(failing.startScreenCapture(false, false, false, 30, {}));
    // Set after the capture, so only dispose meets the failure.
    other->failWhen = [](const QString &op, const Json &) -> std::optional<QString> {
        return op == QLatin1String("stream.release") ? std::optional(QStringLiteral("busy")) : std::nullopt;
    };
    run(failing.dispose());
    // The failed stream release stops the sequence before pc.close, yet the manager still clears
    // its pointers.
    EXPECT_TRUE(other->callsOf(QStringLiteral("pc.close")).empty());
    EXPECT_EQ(failing.peerConnection(), nullptr);
    EXPECT_EQ(failing.localStream(), nullptr);
}

TEST_F(Fixture, DisposeWhileCapturingReleasesWhatArrivesLater)
{
    for (const char *held : {"getDisplayMedia", "createPeerConnection"}) {
        SCOPED_TRACE(held);
        auto engine = std::make_shared<FakeMediaEngine>();
        // holdOp blocks the named call until the gate opens, so dispose runs while the capture is
        // stuck inside that call.
        engine->holdOp = QString::fromLatin1(held);
        WebRtcManager manager(engine, QString());
        auto capture = manager.startScreenCapture(false, true, false, 30, {});
        EXPECT_FALSE(capture.isReady());
        run(manager.dispose());
        engine->gate.open();
        // Once released, the capture finds it was disposed and throws; anything it obtained
        // afterwards is released and closed, and no offer is ever created.
        EXPECT_THROW(run(capture), MediaError);
        EXPECT_EQ(manager.localStream(), nullptr);
        EXPECT_EQ(manager.peerConnection(), nullptr);
        for (const auto &stream : engine->streams())
            EXPECT_TRUE(stream->released()) << stream->id().toStdString();
        for (const auto &pc : engine->peerConnections()) {
            EXPECT_TRUE(pc->closed());
            EXPECT_TRUE(pc->released());
        }
        EXPECT_TRUE(engine->callsOf(QStringLiteral("pc.createOffer")).empty());
    }
}

// ------------------------------------------------------------------ receiver

struct ReceiverFixture : Fixture {
    std::vector<IceCandidate> candidates;
    std::vector<StreamPtr> reported;
    // The description returned by handleOffer, kept for comparison.
    SessionDescription answer;

    void answerOffer()
    {
        // The answer carries an fmtp with useinbandfec=1, so an Opus edit would show up in it if
        // one were applied.
        engine->answerSdp = QStringLiteral("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fmtp:111 useinbandfec=1\r\n");
        answer = run(manager.handleOffer(
            parse(R"({"sdp":"v=0 offer","type":"offer"})"),
            [this](const IceCandidate &candidate) { candidates.push_back(candidate); },
            [this](const StreamPtr &stream) { reported.push_back(stream); }));
    }
    std::shared_ptr<FakePeerConnection> pc() const { return engine->peerConnections().at(0); }
    // Tracks start disabled by default, so tests can see the manager enable them.
    TrackPtr track(const char *id, const char *kind, bool enabled = false)
    {
        auto track = std::make_shared<FakeTrack>(engine.get(), QString::fromLatin1(id), QString::fromLatin1(kind));
        track->setEnabled(enabled);
        return track;
    }
};

TEST_F(ReceiverFixture, AnswersTheOfferUnedited)
{
    answerOffer();
    // The receiver path makes exactly these four calls, in this order.
    EXPECT_EQ(opsOf(*engine), (std::vector<std::string>{"createPeerConnection", "pc.setRemoteDescription",
                                                        "pc.createAnswer", "pc.setLocalDescription"}));
    EXPECT_EQ(pc()->remoteDescription(), (SessionDescription{QStringLiteral("v=0 offer"), QStringLiteral("offer")}));
    EXPECT_EQ(engine->callsOf(QStringLiteral("pc.createAnswer")).at(0)["constraints"],
              parse(R"({"offerToReceiveAudio":1,"offerToReceiveVideo":1})"));
    EXPECT_EQ(answer.sdp, engine->answerSdp); // not edited
    EXPECT_EQ(answer.type, QStringLiteral("answer"));
    EXPECT_EQ(pc()->localDescription(), answer);

    pc()->raiseIceCandidate({QStringLiteral("candidate:1"), QStringLiteral("0"), 0});
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].candidate, QStringLiteral("candidate:1"));
    // The receiver's candidates go only to the callback given to handleOffer, never to the signal
    // sink.
    EXPECT_TRUE(sent.empty()); // the receiver's candidates go to the callback only
}

TEST_F(ReceiverFixture, OfferWithWrongMembersOrRejectedFails)
{
    // The peer connection is created before the offer's members are read, so it remains after the
    // throw.
    EXPECT_THROW(run(manager.handleOffer(parse(R"({"sdp":1,"type":"offer"})"), {}, {})), MediaError);
    EXPECT_NE(manager.peerConnection(), nullptr); // released by dispose
    auto other = std::make_shared<FakeMediaEngine>();
    other->failWhen = [](const QString &op, const Json &) -> std::optional<QString> {
        return op == QLatin1String("pc.setRemoteDescription") ? std::optional(QStringLiteral("bad sdp")) : std::nullopt;
    };
    WebRtcManager rejecting(other, QString());
    EXPECT_THROW(run(rejecting.handleOffer(parse(R"({"sdp":"x","type":"offer"})"), {}, {})), MediaError);
    run(rejecting.dispose());
    // dispose releases the peer connection left by a rejected offer.
    EXPECT_TRUE(other->peerConnections().at(0)->released());
}

TEST_F(ReceiverFixture, TracksNamingTheSendersStreamYieldThatStream)
{
    answerOffer();
    auto video = track("v", "video"), audio1 = track("a1", "audio"), audio2 = track("a2", "audio");
    auto stream = engine->makeStream(QStringLiteral("sender-stream"), {audio1, audio2, video});
    for (const auto &t : {video, audio1, audio2})
        pc()->raiseTrack({t, {stream}});
    ASSERT_EQ(reported.size(), 3u);
    for (const auto &s : reported)
        EXPECT_EQ(s, stream);
    EXPECT_EQ(stream->tracks().size(), 3);
    for (const auto &t : stream->tracks())
        EXPECT_TRUE(t->enabled());
    EXPECT_TRUE(engine->callsOf(QStringLiteral("createLocalMediaStream")).empty());
    EXPECT_TRUE(engine->callsOf(QStringLiteral("stream.addTrack")).empty());
}

TEST_F(ReceiverFixture, TracksWithoutStreamsGatherInOneLabelledStream)
{
    answerOffer();
    // before and after bound the moment the first stream-less track arrives; the stream's name
    // must carry a millisecond time within that range.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    auto video = track("v", "video"), audio = track("a", "audio");
    pc()->raiseTrack({video, {}});
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    pc()->raiseTrack({audio, {}});
    pc()->raiseTrack({video, {}}); // already held: nothing added, still reported

    ASSERT_EQ(reported.size(), 3u);
    const auto stream = reported[0];
    EXPECT_EQ(reported[1], stream);
    EXPECT_EQ(reported[2], stream);
    const auto match = QRegularExpression(QStringLiteral("^remote_stream_(\\d+)$")).match(stream->id());
    ASSERT_TRUE(match.hasMatch()) << stream->id().toStdString();
    EXPECT_GE(match.captured(1).toLongLong(), before);
    EXPECT_LE(match.captured(1).toLongLong(), after);
    EXPECT_EQ(engine->callsOf(QStringLiteral("createLocalMediaStream")).size(), 1u);
    // Only one stream is created, and it lists audio before video although video arrived first.
    EXPECT_EQ(stream->tracks(), (QList<TrackPtr>{audio, video}));
    EXPECT_TRUE(audio->enabled());
    EXPECT_TRUE(video->enabled());
    EXPECT_EQ(manager.remoteStream(), stream);

    // A whole stream announced later takes over, with its audio enabled.
    auto announced = engine->makeStream(QStringLiteral("announced"), {track("a9", "audio")});
    // A whole stream announced later replaces the gathered one as remoteStream.
    pc()->raiseStream(announced);
    EXPECT_EQ(reported.back(), announced);
    EXPECT_TRUE(announced->audioTracks()[0]->enabled());
    EXPECT_EQ(manager.remoteStream(), announced);

    // A track that cannot join is still reported.
    fail(QStringLiteral("stream.addTrack"));
    pc()->raiseTrack({track("late", "audio"), {}});
    EXPECT_EQ(reported.back(), announced);
    // Three gathered reports, the announced stream, and the late track.
    EXPECT_EQ(reported.size(), 5u);
}

TEST_F(ReceiverFixture, NoEventsReachTheCallbacksAfterDispose)
{
    answerOffer();
    auto pc = this->pc();
    // After dispose, events raised by the peer connection reach neither callback.
    run(manager.dispose());
    pc->raiseTrack({track("v", "video"), {}});
    pc->raiseIceCandidate({QStringLiteral("candidate:1"), QStringLiteral("0"), 0});
    EXPECT_TRUE(reported.empty());
    EXPECT_TRUE(candidates.empty());
    EXPECT_TRUE(pc->closed());
    EXPECT_TRUE(pc->released());
}

} // namespace

int main(int argc, char **argv)
{
    // One QCoreApplication exists for the whole run, before gtest parses its flags or any test
    // creates Qt objects.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
