#pragma once

#include "view_controller.h"

namespace lumivex {

// The WebRTC engine's plug-in: starts the media framework before App asks for it.
class WebRtcPlugin {
public:
    static void registerWith(const PluginRegistrar &registrar);
    // Starts the engine and checks the parts it needs; false when any is missing, which
    // App meets later as a failed engine call.
    static bool startEngine();
};

} // namespace lumivex
