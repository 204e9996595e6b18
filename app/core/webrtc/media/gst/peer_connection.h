#pragma once

#include "core/webrtc/media/gst/engine_state.h"
#include "core/webrtc/media/gst/local_track.h"
#include "core/webrtc/media/gst/pipeline.h"
#include "core/webrtc/media/gst/remote_track.h"
#include "core/webrtc/media/gst/sdp.h"
#include "core/webrtc/media/gst/sender.h"
#include "core/webrtc/media/gst/stream.h"
#include "core/webrtc/media/media_engine.h"

#include <QHash>
#include <QStringList>

#include <memory>

namespace lumivex::media::gst {

// One pipeline around one webrtcbin. A sent track joins from its capture through
// proxysrc and gets its encoder and payloader here; a received track gets its decoder and,
// for audio, its gain, limiter and output here, and for video a tee the renderers branch from.
class GstPeerConnection : public PeerConnection, public std::enable_shared_from_this<GstPeerConnection> {
public:
    GstPeerConnection(std::shared_ptr<GstEngineState> state, const ConstraintMap &configuration);

    // What a handler on a GStreamer thread may use. It never takes a strong reference to the
    // connection there: dropping the last one would tear the pipeline down from its own thread.
    struct SignalContext {
        std::shared_ptr<GstEngineState> state;
        QString id;
        std::weak_ptr<GstPeerConnection> connection;
    };

    void connectSignals();

    ~GstPeerConnection() override { shutDown(); }

    void setOnIceCandidate(CandidateHandler handler) override { _onCandidate = std::move(handler); }
    void setOnTrack(TrackHandler handler) override { _onTrack = std::move(handler); }
    void setOnAddStream(StreamHandler handler) override { _onStream = std::move(handler); }

    QCoro::Task<SenderPtr> addTrack(TrackPtr track, StreamPtr stream) override;
    QCoro::Task<QList<SenderPtr>> senders() override;
    QCoro::Task<QList<TransceiverPtr>> transceivers() override;
    QCoro::Task<SessionDescription> createOffer(ConstraintMap) override;
    QCoro::Task<SessionDescription> createAnswer(ConstraintMap) override;
    QCoro::Task<> setLocalDescription(SessionDescription description) override;
    QCoro::Task<> setRemoteDescription(SessionDescription description) override;
    QCoro::Task<> addCandidate(IceCandidate candidate) override;
    QCoro::Task<> close() override;
    QCoro::Task<> release() override;

private:
    struct Sent {
        std::shared_ptr<GstLocalTrack> track;
        int branch;
        SenderPtr sender;
    };

    bool sendersNegotiated() const;
    GstElement *liveWebrtc() const;
    // Emits set-local-description or set-remote-description and waits; takes `description`.
    QCoro::Task<> applyDescription(const char *signal, GstWebRTCSessionDescription *description);
    QString videoChain(int frameRate) const;
    static QString audioChain();

    // The answer's Opus limit sets the encoders' bitrate (192 kbit/s for the product's edit).
    void applyAnswer(const QString &sdp);

    // Receivers answer with what they decode. A recvonly transceiver per media section of the
    // offer, whose caps carry the offer's transport-wide-cc extension, keeps that extension
    // in the answer (webrtcbin drops every extmap otherwise, and the sender gets no feedback).
    void prepareReceivers(const GstSDPMessage *offer);

    static void onIceCandidateSignal(GstElement *, guint index, gchar *line, gpointer data);
    void deliverCandidate(int index, const QString &line);

    // A streaming thread: only links the new pad's branch (data is already flowing).
    static void onPadAdded(GstElement *webrtc, GstPad *pad, gpointer data);

    static GstPadProbeReturn measurePeak(GstPad *, GstPadProbeInfo *info, gpointer data);

    // A streaming thread: links decodebin's output to the branch prepared for it.
    static void onDecodedPad(GstElement *, GstPad *pad, gpointer data);

    // Decoders work frame by frame: frame threading would add a frame of delay per thread.
    static void onDecoderElement(GstBin *, GstBin *, GstElement *element, gpointer);

    void deliverTrack(const std::shared_ptr<GstRemoteTrack> &track, const QString &streamId);

    // Main thread. Idempotent; what was sent is unhooked from its capture first.
    void shutDown();

    std::shared_ptr<GstEngineState> _state;
    QString _id;
    std::unique_ptr<Pipeline> _pipeline;
    GstElement *_webrtc = nullptr;
    CandidateHandler _onCandidate;
    TrackHandler _onTrack;
    StreamHandler _onStream;
    QList<Sent> _sent;
    QList<std::shared_ptr<GstTransceiver>> _transceivers;
    QStringList _localMids;
    QStringList _remoteMids;
    QString _remoteSdp;
    QList<std::pair<int, QString>> _earlyCandidates;
    QList<std::shared_ptr<GstRemoteTrack>> _remoteTracks;
    QHash<QString, std::shared_ptr<GstStream>> _remoteStreams;
};

} // namespace lumivex::media::gst
