// The one interface shared by the host program (Lumivex) and the app library (App).
//
// Nothing is linked between the two: the host loads App at run time and hands it a
// HostContext. From then on they talk only through named method channels: a call is a
// method name with plain QVariant arguments (texts, booleans, numbers, maps, lists) and
// gets exactly one answer: a value, an error (code, message, details) or "not implemented".
// Header-only on purpose, so both sides compile the same inline code.
#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <utility>

class QQmlEngine;
class QQuickItem;

namespace lumivex::bridge {

class MethodReply {
public:
    enum class Kind { Success, Error, NotImplemented };

    static MethodReply success(QVariant value = {})
    {
        MethodReply reply(Kind::Success);
        reply._value = std::move(value);
        return reply;
    }
    static MethodReply error(QString code, QString message, QVariant details = {})
    {
        MethodReply reply(Kind::Error);
        reply._errorCode = std::move(code);
        reply._errorMessage = std::move(message);
        reply._value = std::move(details);
        return reply;
    }
    static MethodReply notImplemented() { return MethodReply(Kind::NotImplemented); }

    Kind kind() const { return _kind; }
    bool isSuccess() const { return _kind == Kind::Success; }
    bool isError() const { return _kind == Kind::Error; }
    bool isNotImplemented() const { return _kind == Kind::NotImplemented; }
    // The result of a successful call; invalid otherwise.
    QVariant value() const { return _kind == Kind::Success ? _value : QVariant(); }
    QString errorCode() const { return _errorCode; }
    QString errorMessage() const { return _errorMessage; }
    QVariant errorDetails() const { return _kind == Kind::Error ? _value : QVariant(); }

private:
    explicit MethodReply(Kind kind) : _kind(kind) {}

    Kind _kind;
    QVariant _value;
    QString _errorCode;
    QString _errorMessage;
};

using ReplyHandler = std::function<void(const MethodReply &)>;

// The answering side of one call. Copies share one answer: the first one given wins and
// later ones are dropped. A call that is dropped without any answer is answered with the
// error "NO_REPLY", so a waiting caller never hangs.
class MethodResult {
public:
    explicit MethodResult(ReplyHandler onReply) : _state(std::make_shared<State>(std::move(onReply))) {}

    void success(QVariant value = {}) { _state->answer(MethodReply::success(std::move(value))); }
    void error(QString code, QString message, QVariant details = {})
    {
        _state->answer(MethodReply::error(std::move(code), std::move(message), std::move(details)));
    }
    void notImplemented() { _state->answer(MethodReply::notImplemented()); }
    bool answered() const { return _state->answered; }

private:
    struct State {
        explicit State(ReplyHandler handler) : onReply(std::move(handler)) {}
        ~State()
        {
            if (!answered)
                answer(MethodReply::error(QStringLiteral("NO_REPLY"),
                                          QStringLiteral("The call was dropped without an answer")));
        }
        void answer(const MethodReply &reply)
        {
            if (answered)
                return;
            answered = true;
            if (onReply)
                onReply(reply);
        }
        ReplyHandler onReply;
        bool answered = false;
    };
    std::shared_ptr<State> _state;
};

using MethodCallHandler =
    std::function<void(const QString &method, const QVariant &arguments, MethodResult result)>;

// Routes method calls by channel name to the handler installed for that channel.
// Lives on the main thread; handlers run there, synchronously inside invokeMethod
// unless they choose to answer later.
class ChannelMessenger {
public:
    ChannelMessenger() = default;
    ChannelMessenger(const ChannelMessenger &) = delete;
    ChannelMessenger &operator=(const ChannelMessenger &) = delete;

    // An empty handler removes the channel's handler.
    void setMethodCallHandler(const QString &channel, MethodCallHandler handler)
    {
        if (handler)
            _handlers.insert(channel, std::move(handler));
        else
            _handlers.remove(channel);
    }

    bool hasHandler(const QString &channel) const { return _handlers.contains(channel); }

    // A channel without a handler answers "not implemented", as a missing plug-in would.
    void invokeMethod(const QString &channel, const QString &method, const QVariant &arguments,
                      ReplyHandler onReply) const
    {
        MethodResult result(std::move(onReply));
        const auto it = _handlers.constFind(channel);
        if (it == _handlers.constEnd()) {
            result.notImplemented();
            return;
        }
        // A copy, so a handler that replaces itself does not destroy the function it runs in.
        const MethodCallHandler handler = it.value();
        handler(method, arguments, result);
    }

private:
    QHash<QString, MethodCallHandler> _handlers;
};

// What the host hands to App's entry. All pointers stay owned by the host and live at
// least as long as the engine: the messenger and the engine for the whole program, the
// content item until the window goes.
struct HostContext {
    int version = 1;
    ChannelMessenger *messenger = nullptr;
    QQmlEngine *engine = nullptr;
    // The item App builds its root under; it fills the window's content.
    QQuickItem *contentItem = nullptr;
};

// App's one exported entry: extern "C" int lumivexAppMain(const HostContext *);
// returns 0 once the app has started.
inline constexpr char appEntryName[] = "lumivexAppMain";
using AppEntry = int (*)(const HostContext *);

inline const QString windowChannel = QStringLiteral("app.quorbit/window");
inline const QString permissionsChannel = QStringLiteral("app.quorbit/macos_permissions");

} // namespace lumivex::bridge
