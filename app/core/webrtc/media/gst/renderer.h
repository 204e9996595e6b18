#pragma once

#include "core/webrtc/media/gst/engine_state.h"
#include "core/webrtc/media/gst/pipeline.h"
#include "core/webrtc/media/gst/remote_track.h"
#include "core/webrtc/media/gst_media_engine.h"

#include <QMutex>
#include <QPointer>

#include <atomic>
#include <memory>

namespace lumivex::media::gst {

// A branch on a remote video track's tee: qml6glsink when a view is set, else a fakesink
// (frames are counted, and handed to a frame tap, either way).
class GstRenderer : public VideoRenderer {
public:
    explicit GstRenderer(std::shared_ptr<GstEngineState> state) : _state(std::move(state)) {}
    ~GstRenderer() override;

    QCoro::Task<> initialize() override { co_return; }
    StreamPtr stream() const override { return _stream; }
    void setStream(StreamPtr stream) override;
    void setView(QObject *view) override;
    QCoro::Task<> dispose() override;
    quint64 framesRendered() const override { return _frames->count.load(); }
    void setFrameTap(GstMediaEngine::FrameTap tap);

private:
    void attach();
    void detach();
    static GstPadProbeReturn onFrame(GstPad *pad, GstPadProbeInfo *info, gpointer data);
    static void tapFrame(GstPad *pad, GstBuffer *buffer, const GstMediaEngine::FrameTap &tap);

    std::shared_ptr<GstEngineState> _state;
    StreamPtr _stream;
    QPointer<QObject> _view;
    int _listener = 0;
    TeeBranch _branch;
    GstElement *_pipeline = nullptr;
    std::shared_ptr<GstRemoteTrack> _track;
    // Shared with the sink pad's probe, which may outlive a detach by one buffer.
    struct Frames {
        std::atomic<quint64> count{0};
        QMutex mutex;
        std::shared_ptr<const GstMediaEngine::FrameTap> tap;
    };
    std::shared_ptr<Frames> _frames = std::make_shared<Frames>();
};

} // namespace lumivex::media::gst
