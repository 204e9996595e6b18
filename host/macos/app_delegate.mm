// The application delegate's two answers. Qt installs its own NSApplication delegate;
// these are added to its class at start-up so AppKit gets the program's answers.
#import <AppKit/AppKit.h>
#include <objc/runtime.h>

namespace {

BOOL shouldTerminateAfterLastWindowClosed(id, SEL, NSApplication *)
{
    return YES; // closing the main window quits the program
}

BOOL supportsSecureRestorableState(id, SEL, NSApplication *)
{
    return YES;
}

} // namespace

namespace lumivex {

void installAppDelegateAnswers()
{
    id delegate = [NSApp delegate];
    if (delegate == nil)
        return;
    Class cls = [delegate class];
    // class_replaceMethod adds the method when the class lacks it.
    class_replaceMethod(cls, @selector(applicationShouldTerminateAfterLastWindowClosed:),
                        reinterpret_cast<IMP>(shouldTerminateAfterLastWindowClosed), "c@:@");
    class_replaceMethod(cls, @selector(applicationSupportsSecureRestorableState:),
                        reinterpret_cast<IMP>(supportsSecureRestorableState), "c@:@");
}

} // namespace lumivex
