#include "window_channel.h"

namespace lumivex {

WindowChannelHandler::WindowChannelHandler(QWindow *window) : _window(window) {}

void WindowChannelHandler::install(bridge::ChannelMessenger &messenger, QWindow *window)
{
    messenger.setMethodCallHandler(
        bridge::windowChannel,
        [handler = WindowChannelHandler(window)](const QString &method, const QVariant &arguments,
                                                 bridge::MethodResult result) {
            handler.handle(method, arguments, std::move(result));
        });
}

void WindowChannelHandler::handle(const QString &method, const QVariant &arguments,
                                  bridge::MethodResult result) const
{
    if (!_window) {
        result.error(QStringLiteral("UNAVAILABLE"), QStringLiteral("Window unavailable"));
        return;
    }
    if (method == QLatin1String("toggleFullScreen")) {
        toggleFullScreen();
        result.success(true);
    } else if (method == QLatin1String("isFullScreen")) {
        result.success(isFullScreen());
    } else if (method == QLatin1String("setFullScreen")) {
        // Anything but a map whose "enable" is a boolean changes nothing; the answer is true
        // on every path.
        QVariant enable;
        if (arguments.typeId() == QMetaType::QVariantMap)
            enable = arguments.toMap().value(QStringLiteral("enable"));
        else if (arguments.typeId() == QMetaType::QVariantHash)
            enable = arguments.toHash().value(QStringLiteral("enable"));
        if (enable.typeId() == QMetaType::Bool && enable.toBool() != isFullScreen())
            toggleFullScreen();
        result.success(true);
    } else {
        result.notImplemented();
    }
}

bool WindowChannelHandler::isFullScreen() const
{
    return _window->windowStates().testFlag(Qt::WindowFullScreen);
}

void WindowChannelHandler::toggleFullScreen() const
{
    // Flipping only the full-screen bit brings a maximised window back maximised. The
    // window manager carries the transition out; the caller is answered at once.
    _window->setWindowStates(_window->windowStates() ^ Qt::WindowFullScreen);
}

} // namespace lumivex
