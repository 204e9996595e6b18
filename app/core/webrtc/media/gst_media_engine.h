#pragma once

// The real engine: GStreamer's webrtcbin. A local track is its own small capture pipeline
// ending in a tee; a peer connection is one pipeline around one webrtcbin; adding a track
// joins the two with proxysink/proxysrc and puts the encoder on the peer connection's side.
// Remote tracks, their decoders, each audio track's gain and limiter, and the renderers'
// sinks live in the peer connection's pipeline.
//
// Threads: every object here is used on the main thread. GStreamer raises its signals and
// promise replies on its own threads; they hop onto the main thread before state is touched.
// Only the linking of a new remote pad happens in place (data is already flowing).

#include "core/webrtc/media/media_engine.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace lumivex::media {

struct GstEngineState;

class GstMediaEngine : public MediaEngine {
public:
    // The elements the product needs, each with the plug-in and Debian package that bring it.
    struct Requirement {
        const char *element;
        const char *plugin;
        const char *package;
    };
    static const QList<Requirement> &requirements();

    GstMediaEngine();
    ~GstMediaEngine() override;

    // Options:
    //   "zeroPlayoutDelay" (bool): the receivers' jitter buffers hold the least that still plays smoothly;
    //   "testSources" (bool): test patterns and a tone instead of the screen and sound devices,
    //       and received audio goes nowhere (for machines without a display or sound server);
    //   "audioOutput" (text): the sound-server sink that plays received audio (default: the default output);
    //   "jitterBufferMs" (unsigned): overrides the jitter-buffer latency (for measurements);
    //   "screenCapture" (text): "portal" (Wayland: the desktop portal and PipeWire) or "x11"
    //       instead of what the session is;
    //   "portalBus" (text): the D-Bus address the desktop portal is reached on (default: the session bus).
    // Fails with the names of the missing elements and their plug-ins.
    QCoro::Task<> initialize(ConstraintMap options) override;
    QCoro::Task<QList<DesktopSource>> desktopSources(QList<DesktopSource::Type> types) override;
    QCoro::Task<StreamPtr> getDisplayMedia(ConstraintMap constraints) override;
    // The default input. "googEchoCancellation"/"echoCancellation", "googNoiseSuppression"/
    // "noiseSuppression" and "googAutoGainControl"/"autoGainControl" ("true"/"false" or booleans,
    // also under "mandatory") switch webrtcdsp's processing on. The echo canceller's far end is
    // the default output's monitor, captured in a small pipeline of the track's own; where
    // webrtcdsp is missing or the monitor cannot be opened, the microphone comes without echo
    // cancellation (logged once). Test sources and macOS have none.
    QCoro::Task<StreamPtr> getUserMedia(ConstraintMap constraints) override;
    QCoro::Task<PeerConnectionPtr> createPeerConnection(ConstraintMap configuration) override;
    QCoro::Task<RtpCapabilities> senderCapabilities(QString kind) override;
    QCoro::Task<StreamPtr> createLocalMediaStream(QString label) override;
    RendererPtr createVideoRenderer() override;

    // The receivers' jitter-buffer latency in milliseconds.
    unsigned jitterLatencyMs() const;
    // Pipelines built and not yet torn down (each capture and each peer connection has one; a
    // microphone with echo cancellation has a second, its far end).
    int livePipelines() const;
    // The H.264 encoder element in use (a hardware one when present).
    QString videoEncoder() const;
    // What a remote audio track played: the peak (0..1) of its latest buffer, after its gain
    // and limiter, and how many buffers so far. Nothing for other tracks.
    struct Playback {
        double peak = 0;
        quint64 buffers = 0;
    };
    static std::optional<Playback> playback(const TrackPtr &track);

    // The luma plane of a decoded frame as a renderer receives it (valid during the call).
    struct FrameLuma {
        const uchar *data = nullptr;
        int stride = 0;
        int width = 0;
        int height = 0;
    };
    using FrameTap = std::function<void(const FrameLuma &)>;
    // Hands every frame `renderer` receives to `tap`, on a GStreamer streaming thread
    // (measurements); an empty tap stops it. Whatever view it has still draws.
    static void setFrameTap(const RendererPtr &renderer, FrameTap tap);

private:
    std::shared_ptr<GstEngineState> _state;
};

} // namespace lumivex::media
