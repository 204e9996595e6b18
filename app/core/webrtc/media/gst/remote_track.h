#pragma once

#include "core/webrtc/media/media_engine.h"

#include <gst/gst.h>

#include <atomic>
#include <memory>

namespace lumivex::media::gst {

struct PlaybackMeter {
    std::atomic<float> peak{0.0f};
    std::atomic<quint64> buffers{0};
};

// A track received by a peer connection; its elements live in that connection's pipeline.
class GstRemoteTrack : public MediaStreamTrack {
public:
    GstRemoteTrack(QString id, QString kind, GstElement *volume, GstElement *tee);
    ~GstRemoteTrack() override;
    QString id() const override { return _id; }
    QString kind() const override { return _kind; }
    bool enabled() const override { return _enabled; }
    void setEnabled(bool enabled) override;
    QCoro::Task<> stop() override;
    QCoro::Task<> setVolume(double gain) override;
    GstElement *tee() const { return _tee; }
    GstElement *pipeline() const { return _tee ? GST_ELEMENT(gst_element_get_parent(_tee)) : nullptr; }
    // What was played last, after gain and limiter.
    std::shared_ptr<PlaybackMeter> meter = std::make_shared<PlaybackMeter>();

private:
    QString _id;
    QString _kind;
    bool _enabled = true;
    GstElement *_volume;
    GstElement *_tee;
};

} // namespace lumivex::media::gst
