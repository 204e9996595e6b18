/*
 * Keeps a stream's tracks in order of arrival, ignores a track whose id is already held, and calls
 * each registered listener for every track newly added.
 */
#include "core/webrtc/media/gst/stream.h"

namespace lumivex::media::gst {

QCoro::Task<> GstStream::addTrack(TrackPtr track)
{
    addNow(std::move(track));
    co_return;
}

QCoro::Task<> GstStream::release()
{
    _tracks.clear();
    co_return;
}

void GstStream::addNow(TrackPtr track)
{
    for (const auto &held : _tracks)
        if (held->id() == track->id())
            return;
    _tracks.append(track);
    // Listeners are iterated over a copy, so one may listen or unlisten during the call.
    const auto listeners = _listeners;
    for (const auto &listener : listeners)
        listener(track);
}

int GstStream::listen(std::function<void(const TrackPtr &)> listener)
{
    // Ids start at 1 and are never reused.
    _listeners.insert(++_nextListener, std::move(listener));
    return _nextListener;
}

QList<TrackPtr> GstStream::ofKind(const QString &kind) const
{
    QList<TrackPtr> out;
    for (const auto &track : _tracks)
        if (track->kind() == kind)
            out.append(track);
    return out;
}

} // namespace lumivex::media::gst
