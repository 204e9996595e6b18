/*
 * Holds references to a received track's volume and tee elements and drops them on destruction;
 * enabling toggles the volume's mute, and stopping only disables.
 */
#include "core/webrtc/media/gst/remote_track.h"

#include <algorithm>

namespace lumivex::media::gst {

GstRemoteTrack::GstRemoteTrack(QString id, QString kind, GstElement *volume, GstElement *tee)
    : _id(std::move(id)), _kind(std::move(kind)), _volume(volume), _tee(tee)
{
}

GstRemoteTrack::~GstRemoteTrack()
{
    if (_volume)
        gst_object_unref(_volume);
    if (_tee)
        gst_object_unref(_tee);
}

void GstRemoteTrack::setEnabled(bool enabled)
{
    _enabled = enabled;
    // Video tracks have no volume element, so only the flag changes.
    if (_volume)
        g_object_set(_volume, "mute", !enabled, nullptr);
}

QCoro::Task<> GstRemoteTrack::stop()
{
    setEnabled(false);
    co_return;
}

QCoro::Task<> GstRemoteTrack::setVolume(double gain)
{
    // Without a volume element (a video track), the gain cannot be set.
    if (!_volume)
        throw MediaError(QStringLiteral("not an audio track"));
    // The volume element goes to 10; the product's gain stays within 0..3.
    g_object_set(_volume, "volume", std::clamp(gain, 0.0, 3.0), nullptr);
    co_return;
}

} // namespace lumivex::media::gst
