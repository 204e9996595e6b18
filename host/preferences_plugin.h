#pragma once

#include "view_controller.h"

namespace lumivex {

// The preferences store's plug-in: gives QSettings the names it files the app's values under.
class PreferencesPlugin {
public:
    static void registerWith(const PluginRegistrar &registrar);
};

} // namespace lumivex
