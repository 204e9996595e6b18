#include "plugin_registrant.h"

#include "preferences_plugin.h"
#include "webrtc_plugin.h"

namespace lumivex {

void registerPlugins(ViewController &registry)
{
    // DNS-SD service discovery: registered but unused (LAN discovery is UDP beacons), so it installs nothing.
    registry.registrarForPlugin(QStringLiteral("DnsSdPlugin"));
    WebRtcPlugin::registerWith(registry.registrarForPlugin(QStringLiteral("WebRtcPlugin")));
    PreferencesPlugin::registerWith(registry.registrarForPlugin(QStringLiteral("PreferencesPlugin")));
}

} // namespace lumivex
