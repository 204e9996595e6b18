#pragma once

#include "bridge/method_channel.h"

#include <QPointer>
#include <QWindow>

namespace lumivex {

// Answers "app.quorbit/window": full-screen control of the main window. Holds the window
// weakly; once it is gone every call gets the "UNAVAILABLE" error.
class WindowChannelHandler {
public:
    explicit WindowChannelHandler(QWindow *window);

    void handle(const QString &method, const QVariant &arguments, bridge::MethodResult result) const;

    static void install(bridge::ChannelMessenger &messenger, QWindow *window);

private:
    bool isFullScreen() const;
    void toggleFullScreen() const;

    QPointer<QWindow> _window;
};

} // namespace lumivex
