#pragma once

#include "core/webrtc/media/gst/engine_state.h"
#include "core/webrtc/media/gst/pipeline.h"
#include "core/webrtc/media/media_engine.h"

#include <QHash>

#include <atomic>
#include <memory>

namespace lumivex::media::gst {

// A captured track: its own pipeline, ending in a tee that peer connections branch from.
class GstLocalTrack : public MediaStreamTrack {
public:
    GstLocalTrack(std::shared_ptr<GstEngineState> state, QString kind, const QString &description, int frameRate = 0);
    ~GstLocalTrack() override { shutDown(); }

    // Starts the capture; fails when the device cannot open or gives nothing in time.
    QCoro::Task<> open();

    QString id() const override { return _id; }
    QString kind() const override { return _kind; }
    // The capture's frame rate (video).
    int frameRate() const { return _frameRate; }
    bool enabled() const override { return _enabled.load(); }
    void setEnabled(bool enabled) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> setVolume(double gain) override;

    // A branch that ends in a proxysink, for a peer connection's proxysrc.
    // Gives the branch's number. `proxySrc` must be playing already: a push into a flushing
    // proxysrc would stop the branch's queue for good.
    int addProxyBranch(GstElement *proxySrc);
    // Does nothing for a branch already gone (also after stop()).
    void removeBranch(int id);
    // Something the capture needs while it runs (a portal session); released after the pipeline.
    void keepWhileCapturing(std::shared_ptr<void> resource) { _resource = std::move(resource); }

private:
    // Marks the capture as flowing; a disabled video track sends black frames.
    static GstPadProbeReturn onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer data);

    // Branches go before the pipeline, while their tee still exists.
    void shutDown();

    std::shared_ptr<GstEngineState> _state;
    QString _id;
    QString _kind;
    int _frameRate;
    std::unique_ptr<Pipeline> _pipeline;
    QHash<int, TeeBranch> _branches;
    int _nextBranch = 0;
    std::atomic<bool> _enabled{true};
    std::atomic<bool> _flowing{false};
    std::shared_ptr<void> _resource;
};

} // namespace lumivex::media::gst
