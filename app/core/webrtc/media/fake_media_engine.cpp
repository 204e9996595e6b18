/*
 * Implements the recording fake engine. Every fake object keeps a raw pointer to its
 * FakeMediaEngine and sends each asynchronous operation through record(). record() appends {"op",
 * ...args} to the call log, waits on the gate if the op matches holdOp, and then throws MediaError
 * if failWhen returns text. In most methods the object's own state changes only after that awaited
 * record, so a failed call leaves it unchanged and a held one changes it only once resumed. The
 * engine keeps the streams and peer connections it makes for tests to inspect, and it numbers ids
 * from one shared counter.
 */
#include "core/webrtc/media/fake_media_engine.h"

#include <QCoro/QCoroSignal>

namespace lumivex::media {

namespace {

std::string text(const QString &value) { return value.toStdString(); }

// A null QString becomes JSON null while an empty one stays "", so the log tells an unset field
// from a blank one.
Json nullable(const QString &value) { return value.isNull() ? Json(nullptr) : Json(text(value)); }

const char *degradationName(DegradationPreference preference)
{
    switch (preference) {
    case DegradationPreference::Balanced: return "balanced";
    case DegradationPreference::MaintainFramerate: return "maintain-framerate";
    case DegradationPreference::MaintainResolution: return "maintain-resolution";
    case DegradationPreference::Disabled: return "disabled";
    }
    // Reached only for a value outside the four enum cases.
    return "";
}

// Only the bounds that are set appear, so a default RtpEncoding is logged as {}.
Json encodingJson(const RtpEncoding &encoding)
{
    Json out = Json::object();
    if (encoding.maxBitrate)
        out["maxBitrate"] = *encoding.maxBitrate;
    if (encoding.minBitrate)
        out["minBitrate"] = *encoding.minBitrate;
    if (encoding.maxFramerate)
        out["maxFramerate"] = *encoding.maxFramerate;
    return out;
}

// The offer text createOffer returns until a test replaces offerSdp: a bundled Opus audio section
// and an H264 video section.
const char *defaultOfferSdp =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=mid:0\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=mid:1\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

} // namespace

// ---- tracks and streams ----

FakeTrack::FakeTrack(FakeMediaEngine *engine, QString id, QString kind)
    : _engine(engine), _id(std::move(id)), _kind(std::move(kind))
{
}

QCoro::Task<> FakeTrack::stop()
{
    // Counted before the record, so a track.stop that failWhen rejects still raises stopCount().
    ++_stopCount;
    const Json args = {{"track", text(_id)}};
    co_await _engine->record(QStringLiteral("track.stop"), args);
}

QCoro::Task<> FakeTrack::setVolume(double gain)
{
    const Json args = {{"track", text(_id)}, {"gain", gain}};
    co_await _engine->record(QStringLiteral("track.setVolume"), args);
    // Stored only after record returns, so a failed call leaves volume() as it was.
    _volume = gain;
}

FakeStream::FakeStream(FakeMediaEngine *engine, QString id, QList<TrackPtr> tracks)
    : _engine(engine), _id(std::move(id)), _tracks(std::move(tracks))
{
}

QList<TrackPtr> FakeStream::audioTracks() const
{
    QList<TrackPtr> out;
    // Kinds are compared exactly, so a track of any other kind appears in neither list.
    for (const auto &track : _tracks)
        if (track->kind() == QLatin1String("audio"))
            out.append(track);
    return out;
}

QList<TrackPtr> FakeStream::videoTracks() const
{
    QList<TrackPtr> out;
    for (const auto &track : _tracks)
        if (track->kind() == QLatin1String("video"))
            out.append(track);
    return out;
}

QCoro::Task<> FakeStream::addTrack(TrackPtr track)
{
    const Json args = {{"stream", text(_id)}, {"track", text(track->id())}};
    co_await _engine->record(QStringLiteral("stream.addTrack"), args);
    // Duplicates are not checked; adding the same track twice lists it twice.
    _tracks.append(std::move(track));
}

QCoro::Task<> FakeStream::release()
{
    const Json args = {{"stream", text(_id)}};
    co_await _engine->record(QStringLiteral("stream.release"), args);
    _released = true;
}

// ---- senders and transceivers ----

FakeSender::FakeSender(FakeMediaEngine *engine, TrackPtr track, RtpParameters parameters)
    : _engine(engine), _track(std::move(track)), _parameters(std::move(parameters))
{
}

QCoro::Task<> FakeSender::setParameters(RtpParameters parameters)
{
    Json encodings = Json::array();
    for (const auto &encoding : parameters.encodings)
        encodings.push_back(encodingJson(encoding));
    // A sender without a track is logged with "track": null, and an unset degradation preference
    // as null too.
    Json args = {{"track", _track ? Json(text(_track->id())) : Json(nullptr)}, {"encodings", encodings}};
    args["degradationPreference"] = parameters.degradationPreference
                                        ? Json(degradationName(*parameters.degradationPreference))
                                        : Json(nullptr);
    co_await _engine->record(QStringLiteral("sender.setParameters"), args);
    _parameters = std::move(parameters);
}

FakeTransceiver::FakeTransceiver(FakeMediaEngine *engine, SenderPtr sender)
    : _engine(engine), _sender(std::move(sender))
{
}

QCoro::Task<> FakeTransceiver::setCodecPreferences(QList<RtpCodecCapability> codecs)
{
    Json list = Json::array();
    for (const auto &codec : codecs)
        list.push_back(text(codec.mimeType) + (codec.sdpFmtpLine.isEmpty() ? "" : " " + text(codec.sdpFmtpLine)));
    const Json args = {{"track", _sender && _sender->track() ? Json(text(_sender->track()->id())) : Json(nullptr)},
                              {"codecs", list}};
    co_await _engine->record(QStringLiteral("transceiver.setCodecPreferences"), args);
    _preferences = std::move(codecs);
}

// ---- peer connection ----

FakePeerConnection::FakePeerConnection(FakeMediaEngine *engine, ConstraintMap configuration)
    : _engine(engine), _configuration(std::move(configuration))
{
}

QCoro::Task<SenderPtr> FakePeerConnection::addTrack(TrackPtr track, StreamPtr stream)
{
    const Json args = {{"track", text(track->id())}, {"kind", text(track->kind())},
                              {"stream", stream ? Json(text(stream->id())) : Json(nullptr)}};
    co_await _engine->record(QStringLiteral("pc.addTrack"), args);
    RtpParameters parameters;
    // Video senders start with one empty encoding, audio senders with none.
    if (track->kind() == QLatin1String("video"))
        parameters.encodings.append(RtpEncoding{});
    auto sender = std::make_shared<FakeSender>(_engine, track, parameters);
    // Each added track gets its own transceiver; senders() and transceivers() both read this list
    // in the order tracks were added.
    _transceivers.append(std::make_shared<FakeTransceiver>(_engine, sender));
    co_return sender;
}

QCoro::Task<QList<SenderPtr>> FakePeerConnection::senders()
{
    co_await _engine->record(QStringLiteral("pc.senders"));
    QList<SenderPtr> out;
    for (const auto &transceiver : _transceivers)
        out.append(transceiver->sender());
    co_return out;
}

QCoro::Task<QList<TransceiverPtr>> FakePeerConnection::transceivers()
{
    co_await _engine->record(QStringLiteral("pc.transceivers"));
    QList<TransceiverPtr> out;
    for (const auto &transceiver : _transceivers)
        out.append(transceiver);
    co_return out;
}

QCoro::Task<SessionDescription> FakePeerConnection::createOffer(ConstraintMap constraints)
{
    const Json args = {{"constraints", constraints}};
    co_await _engine->record(QStringLiteral("pc.createOffer"), args);
    // Reads offerSdp at call time, so a test that changes it affects only later offers.
    co_return SessionDescription{_engine->offerSdp, QStringLiteral("offer")};
}

QCoro::Task<SessionDescription> FakePeerConnection::createAnswer(ConstraintMap constraints)
{
    const Json args = {{"constraints", constraints}};
    co_await _engine->record(QStringLiteral("pc.createAnswer"), args);
    co_return SessionDescription{_engine->answerSdp, QStringLiteral("answer")};
}

QCoro::Task<> FakePeerConnection::setLocalDescription(SessionDescription description)
{
    const Json args = {{"sdp", nullable(description.sdp)}, {"type", nullable(description.type)}};
    co_await _engine->record(QStringLiteral("pc.setLocalDescription"), args);
    _local = std::move(description);
}

QCoro::Task<> FakePeerConnection::setRemoteDescription(SessionDescription description)
{
    const Json args = {{"sdp", nullable(description.sdp)}, {"type", nullable(description.type)}};
    co_await _engine->record(QStringLiteral("pc.setRemoteDescription"), args);
    _remote = std::move(description);
}

QCoro::Task<> FakePeerConnection::addCandidate(IceCandidate candidate)
{
    const Json args = {{"candidate", nullable(candidate.candidate)},
                              {"sdpMid", nullable(candidate.sdpMid)},
                              {"sdpMLineIndex", candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr)}};
    co_await _engine->record(QStringLiteral("pc.addCandidate"), args);
    _candidates.append(std::move(candidate));
}

QCoro::Task<> FakePeerConnection::close()
{
    co_await _engine->record(QStringLiteral("pc.close"));
    // close() and release() set separate flags; neither clears the other or the handlers.
    _closed = true;
}

QCoro::Task<> FakePeerConnection::release()
{
    co_await _engine->record(QStringLiteral("pc.release"));
    _released = true;
}

void FakePeerConnection::raiseIceCandidate(const IceCandidate &candidate)
{
    // With no handler set, the event is dropped.
    if (_onCandidate)
        _onCandidate(candidate);
}

void FakePeerConnection::raiseTrack(const TrackEvent &event)
{
    if (_onTrack)
        _onTrack(event);
}

void FakePeerConnection::raiseStream(const StreamPtr &stream)
{
    if (_onStream)
        _onStream(stream);
}

// ---- renderer ----

QCoro::Task<> FakeRenderer::initialize() { co_await _engine->record(QStringLiteral("renderer.initialize")); }

QCoro::Task<> FakeRenderer::dispose()
{
    co_await _engine->record(QStringLiteral("renderer.dispose"));
    // Only the stream is dropped; the view set earlier stays.
    _stream.reset();
}

// ---- engine ----

FakeMediaEngine::FakeMediaEngine()
    : offerSdp(QString::fromLatin1(defaultOfferSdp))
    , answerSdp(QStringLiteral("v=0\r\ns=-\r\n"))
{
    // Two screens and no windows by default, so asking only for windows yields an empty list.
    sources = {{QStringLiteral("screen-0"), QStringLiteral("Screen 1"), DesktopSource::Type::Screen},
               {QStringLiteral("screen-1"), QStringLiteral("Screen 2"), DesktopSource::Type::Screen}};
    // The list mixes case: video/H264 with packetization-mode=1 and video/h264 with
    // packetization-mode=0, beside VP8, VP9 and an rtx entry.
    videoCapabilities.codecs = {
        {QStringLiteral("video/VP8"), 90000, std::nullopt, {}},
        {QStringLiteral("video/H264"), 90000, std::nullopt,
         QStringLiteral("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f")},
        {QStringLiteral("video/rtx"), 90000, std::nullopt, {}},
        {QStringLiteral("video/h264"), 90000, std::nullopt,
         QStringLiteral("level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f")},
        {QStringLiteral("video/VP9"), 90000, std::nullopt, {}},
    };
}

QCoro::Task<> FakeMediaEngine::record(QString op, Json args)
{
    // The log entry is written before any hold or failure, so held and failed calls are recorded
    // too.
    Json call = {{"op", text(op)}};
    for (auto it = args.begin(); it != args.end(); ++it)
        call[it.key()] = it.value();
    _calls.push_back(call);
    // holdOp is cleared before waiting, so only the first matching call is held; later ones run
    // straight through. The held call resumes on the next gate.open().
    if (!holdOp.isEmpty() && op == holdOp) {
        holdOp.clear();
        co_await qCoro(&gate, &FakeGate::opened);
    }
    // failWhen runs only after any hold ends, and it receives the arguments without the op key.
    if (failWhen) {
        if (auto error = failWhen(op, args))
            throw MediaError(*error);
    }
}

std::vector<Json> FakeMediaEngine::callsOf(const QString &op) const
{
    std::vector<Json> out;
    for (const auto &call : _calls)
        if (call["op"] == text(op))
            out.push_back(call);
    return out;
}

// Pre-increment makes the first id end in 1. One counter serves every prefix, so different kinds
// share the sequence: nextId("user-audio-") then nextId("user-") give user-audio-1 and user-2.
QString FakeMediaEngine::nextId(const QString &prefix) { return prefix + QString::number(++_counter); }

std::shared_ptr<FakeStream> FakeMediaEngine::makeStream(QString id, QList<TrackPtr> tracks)
{
    auto stream = std::make_shared<FakeStream>(this, std::move(id), std::move(tracks));
    _streams.append(stream);
    return stream;
}

QCoro::Task<> FakeMediaEngine::initialize(ConstraintMap options)
{
    const Json args = {{"options", options}};
    co_await record(QStringLiteral("initialize"), args);
}

QCoro::Task<QList<DesktopSource>> FakeMediaEngine::desktopSources(QList<DesktopSource::Type> types)
{
    Json kinds = Json::array();
    // Any type other than Screen is logged as "window".
    for (auto type : types)
        kinds.push_back(type == DesktopSource::Type::Screen ? "screen" : "window");
    const Json args = {{"types", kinds}};
    co_await record(QStringLiteral("desktopSources"), args);
    QList<DesktopSource> out;
    // Sources keep their configured order; an empty types list returns nothing.
    for (const auto &source : sources)
        if (types.contains(source.type))
            out.append(source);
    co_return out;
}

QCoro::Task<StreamPtr> FakeMediaEngine::getDisplayMedia(ConstraintMap constraints)
{
    const Json args = {{"constraints", constraints}};
    co_await record(QStringLiteral("getDisplayMedia"), args);
    QList<TrackPtr> tracks;
    // A missing "audio" key counts as false.
    const Json audio = constraints.value("audio", Json(false));
    // An audio track is added only when displayGivesAudio is set and the constraint is neither
    // false nor null, so {"audio": true} or {"audio": {}} qualify. On a fresh engine, the call ids
    // are display-audio-1, display-video-2 and display-3.
    if (displayGivesAudio && !(audio.is_boolean() && !audio.get<bool>()) && !audio.is_null())
        tracks.append(std::make_shared<FakeTrack>(this, nextId(QStringLiteral("display-audio-")), QStringLiteral("audio")));
    tracks.append(std::make_shared<FakeTrack>(this, nextId(QStringLiteral("display-video-")), QStringLiteral("video")));
    co_return makeStream(nextId(QStringLiteral("display-")), tracks);
}

QCoro::Task<StreamPtr> FakeMediaEngine::getUserMedia(ConstraintMap constraints)
{
    const Json args = {{"constraints", constraints}};
    co_await record(QStringLiteral("getUserMedia"), args);
    QList<TrackPtr> tracks;
    // Every user capture gets exactly one audio track, whatever the constraints ask.
    tracks.append(std::make_shared<FakeTrack>(this, nextId(QStringLiteral("user-audio-")), QStringLiteral("audio")));
    co_return makeStream(nextId(QStringLiteral("user-")), tracks);
}

QCoro::Task<PeerConnectionPtr> FakeMediaEngine::createPeerConnection(ConstraintMap configuration)
{
    const Json args = {{"configuration", configuration}};
    co_await record(QStringLiteral("createPeerConnection"), args);
    auto pc = std::make_shared<FakePeerConnection>(this, configuration);
    _peerConnections.append(pc);
    co_return pc;
}

QCoro::Task<RtpCapabilities> FakeMediaEngine::senderCapabilities(QString kind)
{
    const Json args = {{"kind", text(kind)}};
    co_await record(QStringLiteral("senderCapabilities"), args);
    // Only "video" gets the configured capabilities; any other kind gets an empty set.
    co_return kind == QLatin1String("video") ? videoCapabilities : RtpCapabilities{};
}

QCoro::Task<StreamPtr> FakeMediaEngine::createLocalMediaStream(QString label)
{
    const Json args = {{"label", text(label)}};
    co_await record(QStringLiteral("createLocalMediaStream"), args);
    // The label is the stream id as given, with no counter, so repeated labels give streams with
    // equal ids.
    co_return makeStream(label, {});
}

// Not recorded in the call log and not kept by the engine.
RendererPtr FakeMediaEngine::createVideoRenderer() { return std::make_shared<FakeRenderer>(this); }

} // namespace lumivex::media
