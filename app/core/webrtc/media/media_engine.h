#pragma once

// A small browser-like WebRTC engine API that the managers are written against.
// Two backends implement it: GStreamer (the real engine) and a fake that records calls.
// Every object lives on the main thread; asynchronous operations are coroutines
// that fail by throwing MediaError.

#include "core/protocol/signal_message.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace lumivex::media {

// Constraint maps, options and configurations keep their key order and value types.
using ConstraintMap = Json;

class MediaError : public std::runtime_error {
public:
    explicit MediaError(const QString &message) : std::runtime_error(message.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

class MediaStreamTrack {
public:
    virtual ~MediaStreamTrack() = default;
    virtual QString id() const = 0;
    // "audio" or "video".
    virtual QString kind() const = 0;
    virtual bool enabled() const = 0;
    // A disabled track keeps flowing (silence or black); nothing is renegotiated.
    virtual void setEnabled(bool enabled) = 0;
    virtual QCoro::Task<> stop() = 0;
    // Playback gain of a remote audio track: 1.0 as received, above 1.0 amplifies.
    virtual QCoro::Task<> setVolume(double gain) = 0;
};
using TrackPtr = std::shared_ptr<MediaStreamTrack>;

class MediaStream {
public:
    virtual ~MediaStream() = default;
    virtual QString id() const = 0;
    virtual QList<TrackPtr> audioTracks() const = 0;
    virtual QList<TrackPtr> videoTracks() const = 0;
    // Audio tracks first, then video, each in the order they joined.
    QList<TrackPtr> tracks() const { return audioTracks() + videoTracks(); }
    // The track joins the list at once.
    virtual QCoro::Task<> addTrack(TrackPtr track) = 0;
    virtual QCoro::Task<> release() = 0;
};
using StreamPtr = std::shared_ptr<MediaStream>;

struct DesktopSource {
    enum class Type { Screen, Window };
    QString id;
    QString name;
    Type type = Type::Screen;
};

enum class DegradationPreference { Balanced, MaintainFramerate, MaintainResolution, Disabled };

struct RtpEncoding {
    std::optional<int> maxBitrate; // bits per second
    std::optional<int> minBitrate;
    std::optional<int> maxFramerate;
    bool operator==(const RtpEncoding &) const = default;
};

struct RtpParameters {
    QList<RtpEncoding> encodings;
    std::optional<DegradationPreference> degradationPreference;
    bool operator==(const RtpParameters &) const = default;
};

struct RtpCodecCapability {
    QString mimeType; // "video/H264", "audio/opus"...
    int clockRate = 0;
    std::optional<int> channels;
    QString sdpFmtpLine;
    bool operator==(const RtpCodecCapability &) const = default;
};

struct RtpCapabilities {
    QList<RtpCodecCapability> codecs;
};

class RtpSender {
public:
    virtual ~RtpSender() = default;
    // Absent for a sender without a track.
    virtual TrackPtr track() const = 0;
    virtual RtpParameters parameters() const = 0;
    virtual QCoro::Task<> setParameters(RtpParameters parameters) = 0;
};
using SenderPtr = std::shared_ptr<RtpSender>;

class RtpTransceiver {
public:
    virtual ~RtpTransceiver() = default;
    virtual SenderPtr sender() const = 0;
    virtual QCoro::Task<> setCodecPreferences(QList<RtpCodecCapability> codecs) = 0;
};
using TransceiverPtr = std::shared_ptr<RtpTransceiver>;

// A null QString member means absent.
struct SessionDescription {
    QString sdp;
    QString type;
    bool operator==(const SessionDescription &) const = default;
};

struct IceCandidate {
    QString candidate;
    QString sdpMid;
    std::optional<int> sdpMLineIndex;
    bool operator==(const IceCandidate &) const = default;
};

struct TrackEvent {
    TrackPtr track;
    // The streams the remote side associated with the track; possibly none.
    QList<StreamPtr> streams;
};

class PeerConnection {
public:
    using CandidateHandler = std::function<void(const IceCandidate &)>;
    using TrackHandler = std::function<void(const TrackEvent &)>;
    using StreamHandler = std::function<void(const StreamPtr &)>;

    virtual ~PeerConnection() = default;

    // Handlers run on the main thread, as events arrive.
    virtual void setOnIceCandidate(CandidateHandler handler) = 0;
    virtual void setOnTrack(TrackHandler handler) = 0;
    virtual void setOnAddStream(StreamHandler handler) = 0;

    virtual QCoro::Task<SenderPtr> addTrack(TrackPtr track, StreamPtr stream) = 0;
    virtual QCoro::Task<QList<SenderPtr>> senders() = 0;
    virtual QCoro::Task<QList<TransceiverPtr>> transceivers() = 0;
    virtual QCoro::Task<SessionDescription> createOffer(ConstraintMap constraints) = 0;
    virtual QCoro::Task<SessionDescription> createAnswer(ConstraintMap constraints) = 0;
    virtual QCoro::Task<> setLocalDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> setRemoteDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> addCandidate(IceCandidate candidate) = 0;
    virtual QCoro::Task<> close() = 0;
    virtual QCoro::Task<> release() = 0;
};
using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// Draws one stream's video; a view (a QML item) shows what it draws.
class VideoRenderer {
public:
    virtual ~VideoRenderer() = default;
    virtual QCoro::Task<> initialize() = 0;
    virtual StreamPtr stream() const = 0;
    // Binds to a stream, or unbinds with nullptr.
    virtual void setStream(StreamPtr stream) = 0;
    // The view that shows the video (for the GStreamer backend a GstGLQt6VideoItem),
    // or nullptr; two views can show the video in turn.
    virtual void setView(QObject *view) = 0;
    virtual QCoro::Task<> dispose() = 0;
    // Frames that reached the renderer so far (whether or not a view shows them).
    virtual quint64 framesRendered() const { return 0; }
};
using RendererPtr = std::shared_ptr<VideoRenderer>;

class MediaEngine {
public:
    virtual ~MediaEngine() = default;

    // Options: "zeroPlayoutDelay" (bool).
    virtual QCoro::Task<> initialize(ConstraintMap options) = 0;
    virtual QCoro::Task<QList<DesktopSource>> desktopSources(QList<DesktopSource::Type> types) = 0;
    // Constraints as a browser takes them: {"audio": bool|map, "video": bool|map}.
    virtual QCoro::Task<StreamPtr> getDisplayMedia(ConstraintMap constraints) = 0;
    virtual QCoro::Task<StreamPtr> getUserMedia(ConstraintMap constraints) = 0;
    // Configuration: {"iceServers": [{"urls": "stun:..."}], "sdpSemantics": "unified-plan"}.
    virtual QCoro::Task<PeerConnectionPtr> createPeerConnection(ConstraintMap configuration) = 0;
    virtual QCoro::Task<RtpCapabilities> senderCapabilities(QString kind) = 0;
    // An empty stream to which remote tracks can be added.
    virtual QCoro::Task<StreamPtr> createLocalMediaStream(QString label) = 0;
    virtual RendererPtr createVideoRenderer() = 0;
};

} // namespace lumivex::media
