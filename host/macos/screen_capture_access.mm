// macOS side of ScreenCaptureAccess: the screen-recording privacy permission.
#include "../screen_capture_access.h"

#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>

namespace lumivex {

bool ScreenCaptureAccess::hasAccess()
{
    return CGPreflightScreenCaptureAccess();
}

bool ScreenCaptureAccess::requestAccess()
{
    // The system may show its prompt, or add the program to the privacy list.
    return CGRequestScreenCaptureAccess();
}

void ScreenCaptureAccess::openSettings()
{
    @autoreleasepool {
        NSURL *url = [NSURL URLWithString:
            @"x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"];
        if (url != nil)
            [[NSWorkspace sharedWorkspace] openURL:url];
    }
}

} // namespace lumivex
