/*
 * Adapts ChannelMessenger's reply callback into a C++20 awaiter so coroutines can co_await a
 * method reply, with the shared State carrying the reply and the suspended handle between callback
 * and coroutine.
 */
#include "method_call.h"

#include <utility>

namespace lumivex {

MethodCallAwaiter::MethodCallAwaiter(const bridge::ChannelMessenger &messenger, QString channel, QString method,
                                     QVariant arguments)
    : _messenger(messenger), _channel(std::move(channel)), _method(std::move(method)), _arguments(std::move(arguments))
{
}

bool MethodCallAwaiter::await_suspend(std::coroutine_handle<> waiting)
{
    // A synchronous callback finds no handle yet and only stores the reply. std::exchange clears
    // the handle so it is resumed only once.
    _messenger.invokeMethod(_channel, _method, _arguments, [state = _state](const bridge::MethodReply &reply) {
        state->reply = reply;
        if (state->waiting)
            std::exchange(state->waiting, {}).resume();
    });
    if (_state->reply)
        return false; // answered at once: carry on without suspending
    _state->waiting = waiting;
    return true;
}

QCoro::Task<bridge::MethodReply> invokeMethod(const bridge::ChannelMessenger &messenger, QString channel,
                                              QString method, QVariant arguments)
{
    co_return co_await MethodCallAwaiter(messenger, std::move(channel), std::move(method), std::move(arguments));
}

} // namespace lumivex
