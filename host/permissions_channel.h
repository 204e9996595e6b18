#pragma once

#include "bridge/method_channel.h"

namespace lumivex {

// Answers "app.quorbit/macos_permissions": the screen-recording permission. Holds no
// reference to the window, so it answers for the program's whole life.
class PermissionsChannelHandler {
public:
    static void handle(const QString &method, const QVariant &arguments, bridge::MethodResult result);
    static void install(bridge::ChannelMessenger &messenger);
};

} // namespace lumivex
