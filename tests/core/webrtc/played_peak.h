#pragma once

#include "core/webrtc/media/gst_media_engine.h"
#include "support/qt_wait.h"

namespace lumivex::test {

// The peak of what a remote track plays once `buffers` more buffers have been played;
// -1 when nothing more was played.
inline double playedPeak(const media::TrackPtr &track, int buffers = 10)
{
    using media::GstMediaEngine;
    const auto start = GstMediaEngine::playback(track).value_or(GstMediaEngine::Playback{}).buffers;
    const bool played = waitUntil([&] {
        return GstMediaEngine::playback(track).value_or(GstMediaEngine::Playback{}).buffers >= start + buffers;
    }, 5000);
    return played ? GstMediaEngine::playback(track)->peak : -1;
}

} // namespace lumivex::test
