#pragma once

#include "core/webrtc/media/media_engine.h"

#include <memory>

namespace lumivex {

// The program's one media engine. Start-up creates and initialises it once; every
// WebRtcManager the role screens build takes it from here.
class EngineInstance {
public:
    // Creates the real engine and initialises it with `options`. A failure (a missing
    // plug-in...) is kept as text and thrown again; the engine is still handed out, and
    // its users meet their own errors when they use it.
    static QCoro::Task<> initialize(media::ConstraintMap options);
    // Installs an engine made elsewhere (tests).
    static void set(std::shared_ptr<media::MediaEngine> engine);
    // The engine, or nullptr when initialisation has not run.
    static std::shared_ptr<media::MediaEngine> get();
    // Why initialisation failed; empty when it succeeded or has not run.
    static QString error();
    static void reset();
};

} // namespace lumivex
