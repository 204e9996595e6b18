#pragma once

#include "core/webrtc/coro_run.h"
#include "core/webrtc/media/gst_media_engine.h"
#include "support/qt_wait.h"

#include <gtest/gtest.h>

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

// A remote audio track of the devices' sharing plays louder with gain 1.8 than with 1.0, never
// above full scale, and keeps playing, silently, once disabled. The first section is the
// system audio, a steady tone. The microphone's processing (noise suppression and gain
// control) attenuates a steady tone as noise, so for it only the flow of audio is certain.
inline void expectLevelFollowsGain(const media::TrackPtr &track)
{
    run(track->setVolume(1.0));
    const double unity = playedPeak(track);
    run(track->setVolume(1.8));
    const double boosted = playedPeak(track);
    EXPECT_LE(boosted, 1.0);
    if (track->id().endsWith(QLatin1String("src_0"))) {
        EXPECT_GT(unity, 0.1) << track->id().toStdString();
        EXPECT_NEAR(boosted / unity, 1.8, 0.25) << unity << " -> " << boosted;
    } else {
        EXPECT_GE(unity, 0.0) << track->id().toStdString(); // buffers were played
    }
    track->setEnabled(false);
    const double silent = playedPeak(track);
    EXPECT_GE(silent, 0.0); // still played
    EXPECT_LT(silent, 0.001);
}

} // namespace lumivex::test
