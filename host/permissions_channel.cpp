/*
 * Maps the permission channel's three method names onto ScreenCaptureAccess and answers each with
 * a boolean, answering any other name with "not implemented". install() puts the stateless static
 * handler into the messenger, and every branch answers before handle() returns.
 */
#include "permissions_channel.h"

#include "screen_capture_access.h"

namespace lumivex {

void PermissionsChannelHandler::install(bridge::ChannelMessenger &messenger)
{
    messenger.setMethodCallHandler(bridge::permissionsChannel, &PermissionsChannelHandler::handle);
}

void PermissionsChannelHandler::handle(const QString &method, const QVariant &, bridge::MethodResult result)
{
    if (method == QLatin1String("hasScreenCapturePermission")) {
        result.success(ScreenCaptureAccess::hasAccess());
    } else if (method == QLatin1String("requestScreenCapturePermission")) {
        result.success(ScreenCaptureAccess::requestAccess());
    } else if (method == QLatin1String("openScreenCaptureSettings")) {
        // Whether the settings opened is not looked at.
        ScreenCaptureAccess::openSettings();
        // Always true, since openSettings returns nothing.
        result.success(true);
    } else {
        result.notImplemented();
    }
}

} // namespace lumivex
