#pragma once

#include "core/webrtc/media/media_engine.h"

#include <gst/gst.h>

namespace lumivex::media::gst {

// A sent track's sender: its parameters drive the encoder's bitrate and the frame-rate cap.
class GstSender : public RtpSender {
public:
    GstSender(TrackPtr track, GstElement *encoder, GstElement *rate);
    ~GstSender() override;
    TrackPtr track() const override { return _track; }
    RtpParameters parameters() const override { return _parameters; }
    QCoro::Task<> setParameters(RtpParameters parameters) override;

private:
    TrackPtr _track;
    GstElement *_encoder;
    GstElement *_rate;
    RtpParameters _parameters;
};

// The transceiver of a sent track.
class GstTransceiver : public RtpTransceiver {
public:
    explicit GstTransceiver(SenderPtr sender) : _sender(std::move(sender)) {}
    SenderPtr sender() const override { return _sender; }
    QCoro::Task<> setCodecPreferences(QList<RtpCodecCapability> codecs) override;

private:
    SenderPtr _sender;
};

} // namespace lumivex::media::gst
