#pragma once

// An engine that captures nothing and sends nothing: it records every call, fails the
// calls a test asks it to, and lets a test raise peer-connection events. It serves the
// managers' own logic in tests, where no real capture device or peer exists.

#include "core/webrtc/media/media_engine.h"

#include <QObject>

#include <vector>

namespace lumivex::media {

class FakeMediaEngine;

class FakeTrack : public MediaStreamTrack {
public:
    FakeTrack(FakeMediaEngine *engine, QString id, QString kind);
    QString id() const override { return _id; }
    QString kind() const override { return _kind; }
    bool enabled() const override { return _enabled; }
    void setEnabled(bool enabled) override { _enabled = enabled; }
    QCoro::Task<> stop() override;
    QCoro::Task<> setVolume(double gain) override;

    int stopCount() const { return _stopCount; }
    std::optional<double> volume() const { return _volume; }

private:
    FakeMediaEngine *_engine;
    QString _id;
    QString _kind;
    bool _enabled = true;
    int _stopCount = 0;
    std::optional<double> _volume;
};

class FakeStream : public MediaStream {
public:
    FakeStream(FakeMediaEngine *engine, QString id, QList<TrackPtr> tracks = {});
    QString id() const override { return _id; }
    QList<TrackPtr> audioTracks() const override;
    QList<TrackPtr> videoTracks() const override;
    QCoro::Task<> addTrack(TrackPtr track) override;
    QCoro::Task<> release() override;

    bool released() const { return _released; }

private:
    FakeMediaEngine *_engine;
    QString _id;
    QList<TrackPtr> _tracks;
    bool _released = false;
};

class FakeSender : public RtpSender {
public:
    FakeSender(FakeMediaEngine *engine, TrackPtr track, RtpParameters parameters);
    TrackPtr track() const override { return _track; }
    RtpParameters parameters() const override { return _parameters; }
    QCoro::Task<> setParameters(RtpParameters parameters) override;

private:
    FakeMediaEngine *_engine;
    TrackPtr _track;
    RtpParameters _parameters;
};

class FakeTransceiver : public RtpTransceiver {
public:
    FakeTransceiver(FakeMediaEngine *engine, SenderPtr sender);
    SenderPtr sender() const override { return _sender; }
    QCoro::Task<> setCodecPreferences(QList<RtpCodecCapability> codecs) override;
    const std::optional<QList<RtpCodecCapability>> &codecPreferences() const { return _preferences; }

private:
    FakeMediaEngine *_engine;
    SenderPtr _sender;
    std::optional<QList<RtpCodecCapability>> _preferences;
};

class FakePeerConnection : public PeerConnection {
public:
    FakePeerConnection(FakeMediaEngine *engine, ConstraintMap configuration);

    void setOnIceCandidate(CandidateHandler handler) override { _onCandidate = std::move(handler); }
    void setOnTrack(TrackHandler handler) override { _onTrack = std::move(handler); }
    void setOnAddStream(StreamHandler handler) override { _onStream = std::move(handler); }

    QCoro::Task<SenderPtr> addTrack(TrackPtr track, StreamPtr stream) override;
    QCoro::Task<QList<SenderPtr>> senders() override;
    QCoro::Task<QList<TransceiverPtr>> transceivers() override;
    QCoro::Task<SessionDescription> createOffer(ConstraintMap constraints) override;
    QCoro::Task<SessionDescription> createAnswer(ConstraintMap constraints) override;
    QCoro::Task<> setLocalDescription(SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<> addCandidate(IceCandidate candidate) override;
    QCoro::Task<> close() override;
    QCoro::Task<> release() override;

    // Events as the engine would raise them.
    void raiseIceCandidate(const IceCandidate &candidate);
    void raiseTrack(const TrackEvent &event);
    void raiseStream(const StreamPtr &stream);
    bool hasCandidateHandler() const { return bool(_onCandidate); }

    const ConstraintMap &configuration() const { return _configuration; }
    const std::optional<SessionDescription> &localDescription() const { return _local; }
    const std::optional<SessionDescription> &remoteDescription() const { return _remote; }
    const QList<IceCandidate> &addedCandidates() const { return _candidates; }
    QList<std::shared_ptr<FakeTransceiver>> fakeTransceivers() const { return _transceivers; }
    bool closed() const { return _closed; }
    bool released() const { return _released; }

private:
    FakeMediaEngine *_engine;
    ConstraintMap _configuration;
    CandidateHandler _onCandidate;
    TrackHandler _onTrack;
    StreamHandler _onStream;
    QList<std::shared_ptr<FakeTransceiver>> _transceivers;
    std::optional<SessionDescription> _local;
    std::optional<SessionDescription> _remote;
    QList<IceCandidate> _candidates;
    bool _closed = false;
    bool _released = false;
};

class FakeRenderer : public VideoRenderer {
public:
    explicit FakeRenderer(FakeMediaEngine *engine) : _engine(engine) {}
    QCoro::Task<> initialize() override;
    StreamPtr stream() const override { return _stream; }
    void setStream(StreamPtr stream) override { _stream = std::move(stream); }
    void setView(QObject *view) override { _view = view; }
    QCoro::Task<> dispose() override;
    QObject *view() const { return _view; }

private:
    FakeMediaEngine *_engine;
    StreamPtr _stream;
    QObject *_view = nullptr;
};

// Opened by a test to let a held operation go on.
class FakeGate : public QObject {
    Q_OBJECT
public:
    void open() { emit opened(); }
signals:
    void opened();
};

class FakeMediaEngine : public MediaEngine {
public:
    FakeMediaEngine();

    QCoro::Task<> initialize(ConstraintMap options) override;
    QCoro::Task<QList<DesktopSource>> desktopSources(QList<DesktopSource::Type> types) override;
    QCoro::Task<StreamPtr> getDisplayMedia(ConstraintMap constraints) override;
    QCoro::Task<StreamPtr> getUserMedia(ConstraintMap constraints) override;
    QCoro::Task<PeerConnectionPtr> createPeerConnection(ConstraintMap configuration) override;
    QCoro::Task<RtpCapabilities> senderCapabilities(QString kind) override;
    QCoro::Task<StreamPtr> createLocalMediaStream(QString label) override;
    RendererPtr createVideoRenderer() override;

    // --- what a test sets ---
    QList<DesktopSource> sources;
    // Whether a display capture that asks for audio also gets an audio track.
    bool displayGivesAudio = false;
    // Returns an error text to fail the call named `op` with the recorded `args`.
    std::function<std::optional<QString>(const QString &op, const Json &args)> failWhen;
    // An operation named here waits, once it has been recorded, until `gate` opens.
    QString holdOp;
    FakeGate gate;
    QString offerSdp;
    QString answerSdp;
    RtpCapabilities videoCapabilities;

    // --- what a test reads ---
    // Every call in order: {"op": name, ...arguments}.
    const std::vector<Json> &calls() const { return _calls; }
    std::vector<Json> callsOf(const QString &op) const;
    QList<std::shared_ptr<FakePeerConnection>> peerConnections() const { return _peerConnections; }
    QList<std::shared_ptr<FakeStream>> streams() const { return _streams; }

    // For the fake objects: records the call, then fails it or holds it as the test asked.
    QCoro::Task<> record(QString op, Json args = Json::object());
    QString nextId(const QString &prefix);
    std::shared_ptr<FakeStream> makeStream(QString id, QList<TrackPtr> tracks);

private:
    std::vector<Json> _calls;
    QList<std::shared_ptr<FakePeerConnection>> _peerConnections;
    QList<std::shared_ptr<FakeStream>> _streams;
    int _counter = 0;
};

} // namespace lumivex::media
