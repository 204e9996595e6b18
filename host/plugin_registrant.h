#pragma once

#include "view_controller.h"

namespace lumivex {

// Registers the native plug-ins App relies on, each under its own key, in a fixed order.
void registerPlugins(ViewController &registry);

} // namespace lumivex
