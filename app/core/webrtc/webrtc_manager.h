#pragma once

#include "core/protocol/signal_message.h"
#include "core/webrtc/media/media_engine.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace lumivex {

class SignalingClient;

// One WebRTC peer connection with the media captured for it. On the sender it captures a
// screen (with optional system audio and microphone), offers it and takes the answer; on
// the receiver it answers one sender's offer and gathers the incoming tracks into one stream.
// Never reused: each sharing or each offer gets a new manager.
class WebRtcManager : public QObject {
    Q_OBJECT
public:
    // Sends the sender's "offer" and "ice" messages; the signaling client queues them until paired.
    using SignalSink = std::function<void(const SignalMessage &)>;
    using CandidateCallback = std::function<void(const media::IceCandidate &)>;
    using StreamCallback = std::function<void(const media::StreamPtr &)>;

    static constexpr auto defaultStunUrl = "stun:stun.l.google.com:19302";

    // An empty stunUrl configures no ICE server at all (tests: nothing leaves the machine).
    explicit WebRtcManager(std::shared_ptr<media::MediaEngine> engine,
                           QString stunUrl = QString::fromLatin1(defaultStunUrl), QObject *parent = nullptr);
    ~WebRtcManager() override;

    // The sender's signaling client: "offer" and "ice" go out through its send(). Not owned,
    // never closed here; a client that is gone by then is skipped.
    void setSignalingClient(SignalingClient *client);
    // Any other sender of those messages (tests, tools).
    void setSignalSink(SignalSink sink) { _signalSink = std::move(sink); }
    bool hasSignalSink() const { return bool(_signalSink); }

    // Sender: captures, adds the tracks, tunes the video sender, prefers H.264, and hands the
    // (Opus-edited) offer to the signal sink. Gives the local stream.
    QCoro::Task<media::StreamPtr> startScreenCapture(bool captureAudio, bool captureMicrophone,
                                                     bool captureSystemAudio, int frameRate,
                                                     QString sourceId = {});
    // `answer`: the "answer" payload, {"sdp": text, "type": text}.
    QCoro::Task<> handleAnswer(Json answer);
    // `candidate`: an "ice" payload. Dropped before the peer connection exists.
    QCoro::Task<> addCandidate(Json candidate);
    void setMicrophoneEnabled(bool enabled);
    void setSystemAudioEnabled(bool enabled);

    // Receiver: answers `offer` ({"sdp", "type"}); gives the answer once it is the local description.
    QCoro::Task<media::SessionDescription> handleOffer(Json offer, CandidateCallback onIceCandidate,
                                                       StreamCallback onRemoteStream);

    // Safe at any time. What a capture still in progress creates afterwards is released at once.
    QCoro::Task<> dispose();

    media::PeerConnectionPtr peerConnection() const { return _peerConnection; }
    media::StreamPtr localStream() const { return _localStream; }
    media::StreamPtr systemAudioStream() const { return _systemAudioStream; }
    media::StreamPtr microphoneStream() const { return _microphoneStream; }
    media::StreamPtr remoteStream() const { return _remoteStream; }

    // Asks for stereo Opus at 192 kbit/s wherever the offer enables in-band FEC.
    static QString editOpusSdp(const QString &sdp);
    static Json peerConnectionConfiguration(const QString &stunUrl);
    // Reads {"sdp", "type"}; throws MediaError when a member is neither text nor absent.
    static media::SessionDescription descriptionFromPayload(const Json &payload);
    // Reads an "ice" payload; throws MediaError on a member of the wrong type.
    static media::IceCandidate candidateFromPayload(const Json &payload);
    static Json candidateToPayload(const media::IceCandidate &candidate);
    // {"sdp", "type"} of an "offer" or "answer" message; an absent type is null.
    static Json descriptionToPayload(const media::SessionDescription &description);

private:
    QCoro::Task<media::StreamPtr> _captureDisplay(bool wantSystemAudio, int frameRate, QString sourceId);
    QCoro::Task<media::StreamPtr> _captureSystemAudio();
    QCoro::Task<media::StreamPtr> _captureMicrophone();
    QCoro::Task<> _tuneVideoSenders(int frameRate);
    QCoro::Task<> _preferH264();
    void _onLocalCandidate(const media::IceCandidate &candidate);
    void _onRemoteTrack(const media::TrackEvent &event);
    QCoro::Task<> _drainTrackEvents();
    void _onRemoteStream(const media::StreamPtr &stream);
    // True when dispose() ran since `generation` was taken.
    bool _disposedSince(quint64 generation) const { return generation != _generation; }

    std::shared_ptr<media::MediaEngine> _engine;
    QString _stunUrl;
    SignalSink _signalSink;

    media::PeerConnectionPtr _peerConnection;
    media::StreamPtr _localStream;
    media::StreamPtr _systemAudioStream;
    media::StreamPtr _microphoneStream;

    // Receiver.
    media::StreamPtr _remoteStream;
    StreamCallback _remoteStreamCallback;
    QList<media::TrackEvent> _pendingTrackEvents;
    bool _drainingTrackEvents = false;

    quint64 _generation = 0;
};

} // namespace lumivex
