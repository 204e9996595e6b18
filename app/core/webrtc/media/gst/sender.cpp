#include "core/webrtc/media/gst/sender.h"

#include <algorithm>

namespace lumivex::media::gst {

GstSender::GstSender(TrackPtr track, GstElement *encoder, GstElement *rate)
    : _track(std::move(track)), _encoder(encoder), _rate(rate)
{
    if (_track && _track->kind() == QLatin1String("video"))
        _parameters.encodings.append(RtpEncoding{});
}

GstSender::~GstSender()
{
    if (_encoder)
        gst_object_unref(_encoder);
    if (_rate)
        gst_object_unref(_rate);
}

QCoro::Task<> GstSender::setParameters(RtpParameters parameters)
{
    _parameters = parameters;
    if (!_encoder || parameters.encodings.isEmpty())
        co_return;
    const RtpEncoding &encoding = parameters.encodings.first();
    const bool video = _track && _track->kind() == QLatin1String("video");
    // x264 holds its bitrate (it never skips frames, so the frame rate is kept); it has
    // no floor, so the minimum is only the level it never needs to go under.
    if (encoding.maxBitrate) {
        const int rate = *encoding.maxBitrate;
        if (video && g_object_class_find_property(G_OBJECT_GET_CLASS(_encoder), "bitrate"))
            g_object_set(_encoder, "bitrate", guint(std::max(1, rate / 1000)), nullptr);
        else if (!video)
            g_object_set(_encoder, "bitrate", std::clamp(rate, 4000, 650000), nullptr);
    }
    if (encoding.maxFramerate && _rate)
        g_object_set(_rate, "max-rate", std::max(1, *encoding.maxFramerate), nullptr);
}
QCoro::Task<> GstTransceiver::setCodecPreferences(QList<RtpCodecCapability> codecs)
{
    // The video chain sends H.264 only (a capsfilter before webrtcbin decides the offer);
    // webrtcbin's own codec-preferences break negotiation when the profile differs.
    const bool h264 = std::any_of(codecs.begin(), codecs.end(), [](const RtpCodecCapability &codec) {
        return codec.mimeType.compare(QLatin1String("video/H264"), Qt::CaseInsensitive) == 0;
    });
    if (!codecs.isEmpty() && !h264)
        throw MediaError(QStringLiteral("this engine sends H.264 only"));
    co_return;
}

} // namespace lumivex::media::gst
