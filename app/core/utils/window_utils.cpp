#include "window_utils.h"

#include "method_call.h"

namespace lumivex {

namespace {

// Built outside the coroutines: GCC 12 rejects string literals used as initialisers
// inside a coroutine body ("array used as initializer").
QString setFullScreenMethod()
{
    return QStringLiteral("setFullScreen");
}

QVariantMap enableArguments(bool enable)
{
    return {{QStringLiteral("enable"), enable}};
}

} // namespace

WindowUtils::WindowUtils(const bridge::ChannelMessenger *messenger, QObject *parent)
    : QObject(parent), _messenger(messenger)
{
}

QCoro::Task<> WindowUtils::setFullScreen(bool enable)
{
    if (!_messenger)
        co_return;
    // The answer is awaited and then dropped, errors and "not implemented" alike.
    co_await invokeMethod(*_messenger, bridge::windowChannel, setFullScreenMethod(), enableArguments(enable));
}

QCoro::Task<> WindowUtils::exitFullScreen()
{
    co_await setFullScreen(false);
}

} // namespace lumivex
