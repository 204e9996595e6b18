#pragma once

#include "bridge/method_channel.h"

#include <QCoro/QCoroTask>

#include <coroutine>
#include <memory>
#include <optional>

namespace lumivex {

// Awaits the one answer to a method call on a host channel. A handler that answers at
// once resumes the caller without suspending it.
class MethodCallAwaiter {
public:
    MethodCallAwaiter(const bridge::ChannelMessenger &messenger, QString channel, QString method, QVariant arguments);

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting);
    bridge::MethodReply await_resume() const { return *_state->reply; }

private:
    struct State {
        std::optional<bridge::MethodReply> reply;
        std::coroutine_handle<> waiting;
    };
    const bridge::ChannelMessenger &_messenger;
    QString _channel;
    QString _method;
    QVariant _arguments;
    std::shared_ptr<State> _state = std::make_shared<State>();
};

// Sends `method` with `arguments` on `channel` and waits for the answer.
QCoro::Task<bridge::MethodReply> invokeMethod(const bridge::ChannelMessenger &messenger, QString channel,
                                              QString method, QVariant arguments = {});

} // namespace lumivex
