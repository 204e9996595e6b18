/*
 * Runs one WebRTC peer connection, either as sender or as receiver. startScreenCapture captures
 * the display, optionally joins system audio and microphone tracks, builds the connection, tunes
 * it and sends an offer through the signal sink. handleOffer answers a remote offer and gathers
 * incoming tracks into one stream reported through a callback. dispose bumps _generation and takes
 * all state at once. Each coroutine remembers the generation and a QPointer, checks both after
 * every await, releases what it obtained itself, and throws abandoned() when either changed.
 * Static helpers convert session descriptions and candidates between JSON payloads and engine
 * types.
 */
#include "core/webrtc/webrtc_manager.h"

#include "core/client/signaling_client.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QSet>

namespace lumivex {

Q_LOGGING_CATEGORY(lcWebRtc, "lumivex.webrtc")

using namespace media;

namespace {

// The exception text is taken as UTF-8.
QString errorText(const std::exception &error) { return QString::fromUtf8(error.what()); }

// Thrown by the coroutines when dispose ran, or the manager was destroyed, while they awaited.
MediaError abandoned() { return MediaError(QStringLiteral("capture abandoned: the manager was disposed")); }

// Stop requests are not waited for, and their failures do not matter.
QCoro::Task<> stopQuietly(TrackPtr track)
{
    try {
        co_await track->stop();
    } catch (...) {
        // a track that cannot stop is released with its stream anyway
    }
}

// Stops and releases streams and a peer connection, best effort and silently: the first
// failure ends the sequence (used by dispose and for what a capture obtained after it).
QCoro::Task<> releaseQuietly(QList<StreamPtr> streams, PeerConnectionPtr peerConnection)
{
    try {
        for (const auto &stream : streams) {
            // Callers pass system-audio and microphone streams that may be null; those entries are
            // skipped.
            if (!stream)
                continue;
            for (const auto &track : stream->tracks())
                stopQuietly(track);
            co_await stream->release();
        }
        // The connection is closed before it is released.
        if (peerConnection) {
            co_await peerConnection->close();
            co_await peerConnection->release();
        }
    } catch (...) {
        // nothing is left to report to
    }
}

// An absent or null key gives nullopt; a value of any other non-text type throws. Example: {"sdp":
// 5} throws "\"sdp\" is not a text".
std::optional<QString> optionalText(const Json &payload, const char *key)
{
    if (!payload.contains(key) || payload[key].is_null())
        return std::nullopt;
    if (!payload[key].is_string())
        throw MediaError(QStringLiteral("\"%1\" is not a text").arg(QLatin1String(key)));
    return QString::fromStdString(payload[key].get<std::string>());
}

// Switches echo cancellation, noise suppression and the high-pass filter off, keeps automatic gain
// control on, and asks for no video.
Json systemAudioConstraints()
{
    // Texts, not booleans: the keys are the engine's legacy audio-processing switches.
    Json mandatory = Json::object();
    mandatory["googEchoCancellation"] = "false";
    mandatory["googEchoCancellation2"] = "false";
    mandatory["googDAEchoCancellation"] = "false";
    mandatory["googNoiseSuppression"] = "false";
    mandatory["googAutoGainControl"] = "true";
    mandatory["googAutoGainControl2"] = "true";
    mandatory["googHighpassFilter"] = "false";
    mandatory["echoCancellation"] = "false";
    Json audio = Json::object();
    audio["mandatory"] = mandatory;
    audio["optional"] = Json::array();
    Json constraints = Json::object();
    constraints["audio"] = audio;
    constraints["video"] = false;
    return constraints;
}

// Switches echo cancellation, noise suppression and automatic gain control on, with no video.
Json microphoneConstraints()
{
    Json mandatory = Json::object();
    mandatory["googEchoCancellation"] = "true";
    mandatory["googNoiseSuppression"] = "true";
    mandatory["googAutoGainControl"] = "true";
    Json audio = Json::object();
    audio["mandatory"] = mandatory;
    audio["optional"] = Json::array();
    Json constraints = Json::object();
    constraints["audio"] = audio;
    constraints["video"] = false;
    return constraints;
}

// Example: 30 gives {"mandatory": {"frameRate": 30}}.
Json frameRateOnly(int frameRate)
{
    Json video = Json::object();
    video["mandatory"]["frameRate"] = frameRate;
    return video;
}

// Each part may be a boolean or a constraint object; callers pass both kinds.
Json audioVideo(Json audio, Json video)
{
    Json constraints = Json::object();
    constraints["audio"] = std::move(audio);
    constraints["video"] = std::move(video);
    return constraints;
}

// The sender passes 0, 0 (it only sends); the receiver passes 1, 1.
Json receiveConstraints(int audio, int video)
{
    Json constraints = Json::object();
    constraints["offerToReceiveAudio"] = audio;
    constraints["offerToReceiveVideo"] = video;
    return constraints;
}

// Adds each audio track of `from` to `to`, enabled; a track that cannot join is left out.
QCoro::Task<> joinAudioTracks(StreamPtr from, StreamPtr to)
{
    for (const auto &track : from->audioTracks()) {
        // Enabled before the add, so a track that fails to join is still left enabled.
        track->setEnabled(true);
        try {
            co_await to->addTrack(track);
        } catch (...) {
            // that track stays out of the local stream; the others go on
        }
    }
}

} // namespace

// The STUN URL is reused for every peer connection this manager creates.
WebRtcManager::WebRtcManager(std::shared_ptr<MediaEngine> engine, QString stunUrl, QObject *parent)
    : QObject(parent), _engine(std::move(engine)), _stunUrl(std::move(stunUrl))
{
}

void WebRtcManager::setSignalingClient(SignalingClient *client)
{
    // A null client removes the sink, so offers and local candidates are then dropped.
    if (!client) {
        _signalSink = nullptr;
        return;
    }
    QPointer<SignalingClient> weak(client);
    // Holds only a QPointer, so once the client is destroyed, messages are silently dropped.
    _signalSink = [weak](const SignalMessage &message) {
        if (weak)
            weak->send(message);
    };
}

WebRtcManager::~WebRtcManager()
{
    // Handlers hold only a QPointer to this manager; clear them so nothing calls into a dead object.
    if (_peerConnection) {
        _peerConnection->setOnIceCandidate({});
        _peerConnection->setOnTrack({});
        _peerConnection->setOnAddStream({});
    }
}

// Every occurrence of useinbandfec=1 gets the stereo parameters; an SDP without it is returned
// unchanged. Example: "minptime=10;useinbandfec=1" becomes
// "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=192000".
QString WebRtcManager::editOpusSdp(const QString &sdp)
{
    QString edited = sdp;
    edited.replace(QStringLiteral("useinbandfec=1"),
                   QStringLiteral("useinbandfec=1;stereo=1;sprop-stereo=1;maxaveragebitrate=192000"));
    return edited;
}

Json WebRtcManager::peerConnectionConfiguration(const QString &stunUrl)
{
    Json servers = Json::array();
    // An empty URL gives an empty iceServers list.
    if (!stunUrl.isEmpty()) {
        Json server = Json::object();
        server["urls"] = stunUrl.toStdString();
        servers.push_back(server);
    }
    Json configuration = Json::object();
    configuration["iceServers"] = servers;
    configuration["sdpSemantics"] = "unified-plan";
    return configuration;
}

// Missing or null fields leave the description's defaults in place; wrong types throw.
SessionDescription WebRtcManager::descriptionFromPayload(const Json &payload)
{
    if (!payload.is_object())
        throw MediaError(QStringLiteral("session description is not an object"));
    SessionDescription description;
    if (auto sdp = optionalText(payload, "sdp"))
        description.sdp = *sdp;
    if (auto type = optionalText(payload, "type"))
        description.type = *type;
    return description;
}

Json WebRtcManager::descriptionToPayload(const SessionDescription &description)
{
    Json payload = Json::object();
    payload["sdp"] = description.sdp.toStdString();
    // A null type is sent as JSON null rather than as empty text.
    payload["type"] = description.type.isNull() ? Json(nullptr) : Json(description.type.toStdString());
    return payload;
}

IceCandidate WebRtcManager::candidateFromPayload(const Json &payload)
{
    if (!payload.is_object())
        throw MediaError(QStringLiteral("candidate is not an object"));
    IceCandidate candidate;
    if (auto line = optionalText(payload, "candidate"))
        candidate.candidate = *line;
    if (auto mid = optionalText(payload, "sdpMid"))
        candidate.sdpMid = *mid;
    // Only a JSON integer is accepted; for example, "0" given as text throws.
    if (payload.contains("sdpMLineIndex") && !payload["sdpMLineIndex"].is_null()) {
        if (!payload["sdpMLineIndex"].is_number_integer())
            throw MediaError(QStringLiteral("\"sdpMLineIndex\" is not an integer"));
        candidate.sdpMLineIndex = payload["sdpMLineIndex"].get<int>();
    }
    return candidate;
}

Json WebRtcManager::candidateToPayload(const IceCandidate &candidate)
{
    Json payload = Json::object();
    payload["candidate"] = candidate.candidate.isNull() ? Json(nullptr) : Json(candidate.candidate.toStdString());
    payload["sdpMid"] = candidate.sdpMid.isNull() ? Json(nullptr) : Json(candidate.sdpMid.toStdString());
    // An unset index is sent as JSON null.
    payload["sdpMLineIndex"] = candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
    return payload;
}

// ---------------------------------------------------------------- sender

QCoro::Task<StreamPtr> WebRtcManager::startScreenCapture(bool captureAudio, bool captureMicrophone,
                                                          bool captureSystemAudio, int frameRate,
                                                          QString sourceId)
{
    QPointer<WebRtcManager> self(this);
    const quint64 generation = _generation;
    const auto engine = _engine;
    // Captures by reference and is only called inside this coroutine; true once the manager is
    // destroyed or dispose ran after the start.
    auto gone = [&] { return !self || self->_disposedSince(generation); };

    // System audio is wanted only when audio capture and system audio are both requested.
    const bool wantSystemAudio = captureAudio && captureSystemAudio;

    StreamPtr display = co_await _captureDisplay(wantSystemAudio, frameRate, sourceId);
    if (gone()) {
        releaseQuietly({display}, nullptr);
        throw abandoned();
    }

    StreamPtr systemAudio;
    // The separate capture runs only when the display capture brought no audio of its own.
    if (wantSystemAudio && display->audioTracks().isEmpty()) {
        systemAudio = co_await _captureSystemAudio();
        // The system-audio tracks are added to the display stream so the offer carries them with
        // the picture.
        if (!gone() && systemAudio)
            co_await joinAudioTracks(systemAudio, display);
        if (gone()) {
            releaseQuietly({display, systemAudio}, nullptr);
            throw abandoned();
        }
    }

    StreamPtr microphone;
    if (captureMicrophone) {
        microphone = co_await _captureMicrophone();
        if (!gone() && microphone)
            co_await joinAudioTracks(microphone, display);
        if (gone()) {
            releaseQuietly({display, systemAudio, microphone}, nullptr);
            throw abandoned();
        }
    }

    // Stored before the peer connection exists, so a dispose from here on releases them.
    _localStream = display;
    _systemAudioStream = systemAudio;
    _microphoneStream = microphone;

    PeerConnectionPtr peerConnection = co_await engine->createPeerConnection(peerConnectionConfiguration(_stunUrl));
    if (gone()) {
        // dispose() has already released the streams stored above.
        releaseQuietly({}, peerConnection);
        throw abandoned();
    }
    _peerConnection = peerConnection;

    // Audio first (the capture's own, then system audio, then microphone), then video; each track once.
    QList<TrackPtr> toSend = display->tracks();
    if (systemAudio)
        toSend += systemAudio->audioTracks();
    if (microphone)
        toSend += microphone->audioTracks();
    QSet<QString> sent;
    for (const auto &track : toSend) {
        if (sent.contains(track->id()))
            continue;
        sent.insert(track->id());
        // Every track is sent as part of the display stream.
        co_await peerConnection->addTrack(track, display);
        if (gone())
            throw abandoned();
    }

    // Applied to the video senders before the offer is made.
    co_await _tuneVideoSenders(frameRate);
    if (gone())
        throw abandoned();

    // Installed before the offer exists, so no candidate is lost.
    peerConnection->setOnIceCandidate([self](const IceCandidate &candidate) {
        if (self)
            self->_onLocalCandidate(candidate);
    });

    // Codec preferences are set before createOffer so that they shape the offer.
    co_await _preferH264();
    if (gone())
        throw abandoned();

    const SessionDescription offer = co_await peerConnection->createOffer(receiveConstraints(0, 0));
    if (gone())
        throw abandoned();
    // A null SDP is edited as empty text.
    const SessionDescription edited{editOpusSdp(offer.sdp.isNull() ? QString(QLatin1String("")) : offer.sdp),
                                    offer.type};
    co_await peerConnection->setLocalDescription(edited);
    if (gone())
        throw abandoned();

    // The payload is the message's last argument; its other fields stay empty.
    if (_signalSink)
        _signalSink(SignalMessage(QStringLiteral("offer"), {}, {}, {}, {}, {}, {}, descriptionToPayload(edited)));
    co_return display;
}

// A given sourceId is used only when it appears among the engine's screen sources; otherwise, or
// when listing fails, the default screen at the requested frame rate is asked for.
QCoro::Task<StreamPtr> WebRtcManager::_captureDisplay(bool wantSystemAudio, int frameRate, QString sourceId)
{
    const auto engine = _engine;
    Json video;
    try {
        const QList<DesktopSource::Type> screens = {DesktopSource::Type::Screen};
        const auto sources = co_await engine->desktopSources(screens);
        // A null sourceId never counts as listed.
        const bool listed = !sourceId.isNull()
                            && std::any_of(sources.begin(), sources.end(),
                                           [&](const DesktopSource &source) { return source.id == sourceId; });
        if (listed) {
            video = Json::object();
            video["deviceId"]["exact"] = sourceId.toStdString();
            video["mandatory"]["frameRate"] = frameRate;
        }
    } catch (...) {
        // without a list the engine's default screen is captured
    }
    if (video.is_null())
        video = frameRateOnly(frameRate);

    // Each attempt asks for less than the one before; only the last failure counts.
    std::vector<Json> attempts;
    // First the chosen screen with system audio if wanted, then no audio at the frame rate, then
    // no audio with any video.
    attempts.push_back(audioVideo(wantSystemAudio, video));
    attempts.push_back(audioVideo(false, frameRateOnly(frameRate)));
    attempts.push_back(audioVideo(false, true));
    for (int i = 0;; ++i) {
        try {
            co_return co_await engine->getDisplayMedia(attempts[i]);
        } catch (...) {
            // Only the third failure is rethrown; the earlier ones move to the next attempt.
            if (i == 2)
                throw;
        }
    }
}

// Tries the processing-free constraints, then plain audio; if both fail, logs the second error and
// yields a null stream, which startScreenCapture tolerates.
QCoro::Task<StreamPtr> WebRtcManager::_captureSystemAudio()
{
    const auto engine = _engine;
    try {
        co_return co_await engine->getUserMedia(systemAudioConstraints());
    } catch (...) {
        // a plainer request follows
    }
    QString error;
    try {
        co_return co_await engine->getUserMedia(audioVideo(true, false));
    } catch (const std::exception &e) {
        error = errorText(e);
    }
    qCDebug(lcWebRtc).noquote() << QStringLiteral("Audio capture fallback error: ") + error;
    co_return StreamPtr{};
}

// Yields a null stream on failure, so capture goes on without a microphone.
QCoro::Task<StreamPtr> WebRtcManager::_captureMicrophone()
{
    const auto engine = _engine;
    QString error;
    try {
        co_return co_await engine->getUserMedia(microphoneConstraints());
    } catch (const std::exception &e) {
        error = errorText(e);
    }
    qCDebug(lcWebRtc).noquote() << QStringLiteral("Microphone capture error: ") + error;
    co_return StreamPtr{};
}

QCoro::Task<> WebRtcManager::_tuneVideoSenders(int frameRate)
{
    // Works on _peerConnection as stored now, so it must run after startScreenCapture has set it.
    const auto peerConnection = _peerConnection;
    try {
        const auto senders = co_await peerConnection->senders();
        // A single try surrounds the loop, so one failing sender leaves the remaining senders
        // untouched.
        for (const auto &sender : senders) {
            const auto track = sender->track();
            if (!track || track->kind() != QLatin1String("video"))
                continue;
            RtpParameters parameters = sender->parameters();
            for (auto &encoding : parameters.encodings) {
                // Every encoding of every video sender gets the requested frame rate, a 6,000,000
                // cap and a 1,000,000 floor.
                encoding.maxFramerate = frameRate;
                encoding.maxBitrate = 6'000'000;
                encoding.minBitrate = 1'000'000;
            }
            // Under pressure, resolution is lowered rather than frame rate.
            parameters.degradationPreference = DegradationPreference::MaintainFramerate;
            co_await sender->setParameters(parameters);
        }
    } catch (...) {
        // the engine's defaults stay for what was not applied
    }
}

QCoro::Task<> WebRtcManager::_preferH264()
{
    const auto peerConnection = _peerConnection;
    const auto engine = _engine;
    try {
        const auto transceivers = co_await peerConnection->transceivers();
        for (const auto &transceiver : transceivers) {
            const auto sender = transceiver->sender();
            const auto track = sender ? sender->track() : nullptr;
            if (!track || track->kind() != QLatin1String("video"))
                continue;
            // Fetched again for each video transceiver.
            const auto capabilities = co_await engine->senderCapabilities(QStringLiteral("video"));
            QList<RtpCodecCapability> h264;
            for (const auto &codec : capabilities.codecs)
                if (codec.mimeType.toLower() == QLatin1String("video/h264"))
                    h264.append(codec);
            // With H264 offered, the preference list holds only H264 entries; with none, the
            // engine's order is kept.
            if (!h264.isEmpty())
                co_await transceiver->setCodecPreferences(h264);
        }
    } catch (...) {
        // the engine's own codec order stays
    }
}

void WebRtcManager::_onLocalCandidate(const IceCandidate &candidate)
{
    if (_signalSink)
        _signalSink(SignalMessage(QStringLiteral("ice"), {}, {}, {}, {}, {}, {}, candidateToPayload(candidate)));
}

// Ignored while no peer connection exists; a malformed answer throws from descriptionFromPayload.
QCoro::Task<> WebRtcManager::handleAnswer(Json answer)
{
    // Taken locally, so a dispose during the await cannot clear the connection being used.
    const auto peerConnection = _peerConnection;
    if (!peerConnection)
        co_return;
    co_await peerConnection->setRemoteDescription(descriptionFromPayload(answer));
}

QCoro::Task<> WebRtcManager::addCandidate(Json candidate)
{
    const auto peerConnection = _peerConnection;
    if (!peerConnection)
        co_return;
    co_await peerConnection->addCandidate(candidateFromPayload(candidate));
}

void WebRtcManager::setMicrophoneEnabled(bool enabled)
{
    if (!_microphoneStream)
        return;
    for (const auto &track : _microphoneStream->audioTracks())
        track->setEnabled(enabled);
}

void WebRtcManager::setSystemAudioEnabled(bool enabled)
{
    // Tracks of the microphone stream also sit in the local stream after joining; their ids are
    // collected so these tracks keep their own switch.
    QSet<QString> microphoneTracks;
    if (_microphoneStream)
        for (const auto &track : _microphoneStream->audioTracks())
            microphoneTracks.insert(track->id());
    if (_localStream)
        for (const auto &track : _localStream->audioTracks())
            if (!microphoneTracks.contains(track->id()))
                track->setEnabled(enabled);
    // The system-audio stream's own tracks are switched as well.
    if (_systemAudioStream)
        for (const auto &track : _systemAudioStream->audioTracks())
            track->setEnabled(enabled);
}

// ---------------------------------------------------------------- receiver

QCoro::Task<SessionDescription> WebRtcManager::handleOffer(Json offer, CandidateCallback onIceCandidate,
                                                            StreamCallback onRemoteStream)
{
    QPointer<WebRtcManager> self(this);
    const quint64 generation = _generation;
    const auto engine = _engine;
    auto gone = [&] { return !self || self->_disposedSince(generation); };

    PeerConnectionPtr peerConnection = co_await engine->createPeerConnection(peerConnectionConfiguration(_stunUrl));
    if (gone()) {
        releaseQuietly({}, peerConnection);
        throw abandoned();
    }
    _peerConnection = peerConnection;
    // A new connection starts without a remote stream, so the first track event creates or adopts
    // one.
    _remoteStream.reset();
    _remoteStreamCallback = std::move(onRemoteStream);

    // The receiver reports candidates through the caller's callback, not through the signal sink.
    peerConnection->setOnIceCandidate([self, onIceCandidate](const IceCandidate &candidate) {
        if (self && onIceCandidate)
            onIceCandidate(candidate);
    });
    peerConnection->setOnTrack([self](const TrackEvent &event) {
        if (self)
            self->_onRemoteTrack(event);
    });
    peerConnection->setOnAddStream([self](const StreamPtr &stream) {
        if (self)
            self->_onRemoteStream(stream);
    });

    co_await peerConnection->setRemoteDescription(descriptionFromPayload(offer));
    if (gone())
        throw abandoned();
    const SessionDescription answer = co_await peerConnection->createAnswer(receiveConstraints(1, 1));
    if (gone())
        throw abandoned();
    co_await peerConnection->setLocalDescription(answer);
    if (gone())
        throw abandoned();
    // The answer is returned to the caller to send; nothing goes through the signal sink here.
    co_return answer;
}

void WebRtcManager::_onRemoteTrack(const TrackEvent &event)
{
    // Handled one after another, so two quick events never make two streams.
    _pendingTrackEvents.append(event);
    if (!_drainingTrackEvents)
        _drainTrackEvents();
}

QCoro::Task<> WebRtcManager::_drainTrackEvents()
{
    QPointer<WebRtcManager> self(this);
    const quint64 generation = _generation;
    const auto engine = _engine;
    // Set before the first await, so events arriving during an await are queued instead of
    // starting a second drain.
    _drainingTrackEvents = true;
    while (self && !self->_disposedSince(generation) && !self->_pendingTrackEvents.isEmpty()) {
        const TrackEvent event = self->_pendingTrackEvents.takeFirst();
        event.track->setEnabled(true);
        // A stream named by the event replaces the current one; otherwise a stream is created once
        // and reused for later tracks.
        if (!event.streams.isEmpty()) {
            self->_remoteStream = event.streams.first();
        } else if (!self->_remoteStream) {
            // The label holds the creation time in milliseconds, e.g. remote_stream_1700000000000.
            const QString label = QStringLiteral("remote_stream_%1").arg(QDateTime::currentMSecsSinceEpoch());
            try {
                auto stream = co_await engine->createLocalMediaStream(label);
                if (!self || self->_disposedSince(generation))
                    break;
                self->_remoteStream = stream;
            } catch (...) {
                // without a stream to gather into, this track cannot be shown
                continue;
            }
        }
        const StreamPtr stream = self->_remoteStream;
        const auto held = stream->tracks();
        // Compared by id, so a track already gathered is not added twice.
        const bool holds = std::any_of(held.begin(), held.end(),
                                       [&](const TrackPtr &track) { return track->id() == event.track->id(); });
        if (!holds) {
            try {
                co_await stream->addTrack(event.track);
            } catch (...) {
                // the stream is still reported, with the tracks it has
            }
            if (!self || self->_disposedSince(generation))
                break;
        }
        for (const auto &track : stream->audioTracks())
            track->setEnabled(true);
        // Reported after every event, so the same stream may be reported several times as its
        // tracks grow.
        if (self->_remoteStreamCallback)
            self->_remoteStreamCallback(stream);
    }
    // After a dispose, the flag was already cleared and the queue emptied there; resetting it
    // again is harmless.
    if (self)
        self->_drainingTrackEvents = false;
}

// Adopts the engine's stream as the remote stream and reports it straight away, without the queue
// used for track events.
void WebRtcManager::_onRemoteStream(const StreamPtr &stream)
{
    _remoteStream = stream;
    for (const auto &track : stream->audioTracks())
        track->setEnabled(true);
    if (_remoteStreamCallback)
        _remoteStreamCallback(stream);
}

// ---------------------------------------------------------------- both

QCoro::Task<> WebRtcManager::dispose()
{
    // From here, every running coroutine's gone() check sees the new generation and stops.
    ++_generation;
    // Everything is taken at once, so a capture still running cannot see half-released state.
    const QList<StreamPtr> streams = {std::exchange(_localStream, nullptr),
                                      std::exchange(_systemAudioStream, nullptr),
                                      std::exchange(_microphoneStream, nullptr)};
    const PeerConnectionPtr peerConnection = std::exchange(_peerConnection, nullptr);
    _remoteStream.reset();
    _remoteStreamCallback = nullptr;
    _pendingTrackEvents.clear();
    _drainingTrackEvents = false;
    // Handlers are cleared before releasing, so no late event calls back into this manager.
    if (peerConnection) {
        peerConnection->setOnIceCandidate({});
        peerConnection->setOnTrack({});
        peerConnection->setOnAddStream({});
    }

    // Streams first, then the connection; the first failure ends the release silently.
    co_await releaseQuietly(streams, peerConnection);
}

} // namespace lumivex
