/*
 * Runs the sender's side of the signaling protocol over a WebSocket. connect() starts an opening
 * that a single-shot timer bounds. The socket's connected, disconnected and error signals then
 * settle it: the socket either becomes `_socket` and the state moves to authenticating, or it is
 * discarded and the reconnect timer schedules another connect(). Text frames pass through
 * _handleMessage, which answers challenges itself, flushes queued sends on pairing and closes on
 * final errors, and then hands the message to handlers through _emit. Because a handler may
 * destroy the client, callers of _emit and _setState check a QPointer and return once it goes
 * null.
 */
#include "core/client/signaling_client.h"

#include "core/protocol/pin_proof.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QWebSocket>

#include <algorithm>
#include <coroutine>
#include <memory>

namespace lumivex {

Q_LOGGING_CATEGORY(lcClient, "lumivex.client")

namespace {

// Listener keys: state changes are emitted under "_state", and handlers under "*" hear every
// emitted key as well.
const QString stateKey = QStringLiteral("_state");
const QString anyKey = QStringLiteral("*");

// Where an opening socket is: failures before `subscribed` are failed openings (Qt reports
// them through the same error/disconnected signals, even with close code 1000).
enum class Phase { opening, subscribed, ended };

// Builds a message that carries only a type and a JSON payload, with every other constructor
// argument left empty.
SignalMessage withPayload(const char *type, Json payload)
{
    return SignalMessage(QString::fromLatin1(type), {}, {}, {}, {}, {}, {}, std::move(payload));
}

// Error reasons after which _handleMessage moves to failed and closes the client; any other reason
// is only passed on to handlers.
bool isFinalReason(const QString &reason)
{
    return reason == QLatin1String("bad-pin") || reason == QLatin1String("bad-token") ||
           reason == QLatin1String("room-full") || reason == QLatin1String("rate-limited");
}

void resumeLater(std::coroutine_handle<> handle)
{
    // Resumed from the event loop, never from inside one of the client's own steps.
    if (auto *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

} // namespace

// These texts are carried by each "_state" event that _setState emits.
QString toString(SignalingClientState state)
{
    switch (state) {
    case SignalingClientState::disconnected: return QStringLiteral("disconnected");
    case SignalingClientState::connecting: return QStringLiteral("connecting");
    case SignalingClientState::authenticating: return QStringLiteral("authenticating");
    case SignalingClientState::paired: return QStringLiteral("paired");
    case SignalingClientState::failed: return QStringLiteral("failed");
    }
    // Reached only for a value outside the enum, which gives an empty string.
    return {};
}

// Suspends connect() until the current opening attempt has settled.
struct SignalingClient::OpeningAwaiter {
    SignalingClient *client;
    // Ready when no opening is under way, so connect() completes without suspending if the attempt
    // has already settled; otherwise the handle waits until _settleOpening or the destructor
    // resumes it.
    bool await_ready() const noexcept { return !client->_opening; }
    void await_suspend(std::coroutine_handle<> handle) { client->_openingWaiters.append(handle); }
    void await_resume() const noexcept {}
};

SignalingClient::SignalingClient(QString deviceName, QString pin, QUrl serverUri, std::optional<QString> trustToken,
                                 QObject *parent)
    : SignalingClient(std::move(deviceName), std::move(pin), std::move(serverUri), std::move(trustToken), Options{},
                      parent)
{
}

SignalingClient::SignalingClient(QString deviceName, QString pin, QUrl serverUri, std::optional<QString> trustToken,
                                 Options options, QObject *parent)
    : QObject(parent), _deviceName(std::move(deviceName)), _pin(std::move(pin)), _serverUri(std::move(serverUri)),
      _trustToken(std::move(trustToken)), _options(options)
{
    // Single-shot: _startOpening restarts it for each attempt and _settleOpening stops it.
    _openingTimer.setSingleShot(true);
    QObject::connect(&_openingTimer, &QTimer::timeout, this, [this] {
        // Qt's WebSocket has no handshake limit of its own: give up on the opening here.
        if (_opening)
            _openingFailed();
    });
    _reconnectTimer.setSingleShot(true);
    // pendingReconnectPause reports this timer's interval, so the pause should fire close to the
    // value shown.
    _reconnectTimer.setTimerType(Qt::PreciseTimer);
    // Each retry goes through connect() again, so its guards against closed, opening or open
    // clients still apply.
    QObject::connect(&_reconnectTimer, &QTimer::timeout, this, [this] { connect(); });
}

SignalingClient::~SignalingClient()
{
    // Signals are cut before aborting, so the abort cannot run the `ended` lambda on a client that
    // is being destroyed.
    for (QWebSocket *socket : findChildren<QWebSocket *>(Qt::FindDirectChildrenOnly)) {
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
    }
    // Waiting connect() coroutines are resumed later from the event loop instead of being left
    // suspended.
    for (auto handle : std::exchange(_openingWaiters, {}))
        resumeLater(handle);
}

QUrl SignalingClient::webSocketUrl(const QUrl &serverUri, const QString &deviceName, quint16 defaultPort)
{
    const QString scheme = serverUri.scheme().toLower();
    QUrl url;
    url.setScheme(scheme == QLatin1String("https") || scheme == QLatin1String("wss") ? QStringLiteral("wss")
                                                                                     : QStringLiteral("ws"));
    url.setHost(serverUri.host());
    const int port = serverUri.port();
    // QUrl::port() returns -1 when the URI names no port, so -1, 0 and 80 all become defaultPort,
    // while 443 or 9000 are kept.
    url.setPort(port <= 0 || port == 80 ? defaultPort : port);
    url.setPath(QStringLiteral("/ws"));
    // Every byte outside the unreserved set is percent-encoded, so '&', '=', '+' and
    // spaces in a name survive any query decoder.
    url.setQuery(QStringLiteral("role=sender&name=") + QString::fromLatin1(QUrl::toPercentEncoding(deviceName)),
                 QUrl::StrictMode);
    return url;
}

std::optional<std::chrono::milliseconds> SignalingClient::pendingReconnectPause() const
{
    if (!_reconnectTimer.isActive())
        return std::nullopt;
    // This is the full interval that was scheduled, not the time remaining.
    return std::chrono::milliseconds(_reconnectTimer.interval());
}

void SignalingClient::on(const QString &type, Handler handler)
{
    // Handlers for one key run in the order they were added; there is no way to remove one.
    _listeners[type].append(std::move(handler));
}

QCoro::Task<> SignalingClient::connect()
{
    if (_closed || _opening || _socket)
        co_return;
    _reconnectTimer.stop();
    // _setState emits a "_state" event, whose handler may close or destroy the client; in that
    // case no socket is opened.
    if (!_setState(SignalingClientState::connecting) || _closed)
        co_return; // a state handler destroyed or closed the client
    _startOpening();
    co_await OpeningAwaiter{this};
}

void SignalingClient::_startOpening()
{
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // Each socket gets its own phase, shared by its lambdas, so signals from an older socket never
    // act on the current attempt.
    auto phase = std::make_shared<Phase>(Phase::opening);
    _opening = socket;

    // Both disconnected and error call this, and both may fire for one failure. In the opening
    // phase the second call finds _opening already changed. In the subscribed phase it finds
    // `ended`.
    const auto ended = [this, socket, phase] {
        if (*phase == Phase::opening) {
            // A socket that has been replaced or discarded no longer matches `_opening` and is
            // ignored.
            if (socket == _opening)
                _openingFailed();
        } else if (*phase == Phase::subscribed) {
            // The subscription ends at the first error or at the end of the stream.
            *phase = Phase::ended;
            QObject::disconnect(socket, nullptr, this, nullptr);
            // deleteLater, because this runs inside one of the socket's own signals.
            socket->deleteLater();
            if (_closed) {
                // Qt may end the stream from inside close(): report it afterwards, as any stream end.
                QMetaObject::invokeMethod(this, [this] { _handleDisconnect(); }, Qt::QueuedConnection);
            } else {
                _handleDisconnect();
            }
        }
    };
    QObject::connect(socket, &QWebSocket::connected, this, [this, socket, phase] {
        // A connection that arrives after a timeout or a close(), once `_opening` has moved on, is
        // ignored.
        if (*phase == Phase::opening && socket == _opening) {
            *phase = Phase::subscribed;
            _openingSucceeded();
        }
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, ended);
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, ended);
    // Binary frames are not listened to at all: they are ignored.
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, phase](const QString &frame) {
        // Frames that arrive before subscription or after close() are dropped.
        if (*phase == Phase::subscribed && !_closed)
            _handleMessage(frame);
    });

    // The timer starts before open(), so an opening that hangs is bounded by openingTimeout.
    _openingTimer.start(_options.openingTimeout);
    socket->open(webSocketUrl(_serverUri, _deviceName, _options.defaultPort));
}

void SignalingClient::_settleOpening()
{
    _openingTimer.stop();
    // Exchanging first leaves the list empty before any resume is queued.
    for (auto handle : std::exchange(_openingWaiters, {}))
        resumeLater(handle);
}

void SignalingClient::_discardOpening()
{
    QWebSocket *socket = _opening;
    // _opening is cleared before the abort, so this socket no longer counts as the current
    // attempt.
    _opening = nullptr;
    if (socket) {
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
    _settleOpening();
}

void SignalingClient::_openingSucceeded()
{
    _socket = _opening;
    _opening = nullptr;
    // A successful opening resets the backoff, so the next drop waits only reconnectBase.
    _reconnectAttempts = 0;
    _settleOpening();
    _setState(SignalingClientState::authenticating);
}

// With _reconnectAttempts at 0 and then 1, failures only retry, after 500 ms and then 1000 ms.
// From the third consecutive failure on, a "connection-failed" error is emitted before each retry.
void SignalingClient::_openingFailed()
{
    qCDebug(lcClient) << "opening failed:" << _serverUri.host() << "attempt" << _reconnectAttempts + 1;
    _discardOpening();
    if (_reconnectAttempts >= 2) {
        // An error handler may destroy the client, and then nothing more is done.
        QPointer<SignalingClient> self(this);
        _emit(QStringLiteral("error"), SignalMessage(QStringLiteral("error"), {}, {}, {}, {}, {},
                                                     QStringLiteral("connection-failed")));
        if (!self)
            return;
    }
    _handleDisconnect();
}

void SignalingClient::_handleDisconnect()
{
    _socket = nullptr;
    // A failed client stays failed and never schedules a retry.
    if (_state == SignalingClientState::failed)
        return;
    if (!_setState(SignalingClientState::disconnected) || _closed)
        return;
    // 500 ms doubling per attempt, capped at 8 s.
    const int doublings = std::min(_reconnectAttempts, 30);
    const auto pause = std::min<std::chrono::milliseconds>(_options.reconnectBase * (qint64(1) << doublings),
                                                            _options.reconnectMax);
    ++_reconnectAttempts;
    _reconnectTimer.start(pause);
}

void SignalingClient::_handleMessage(const QString &frame)
{
    const auto message = SignalMessage::tryParse(frame);
    // Frames that do not parse are dropped without any event.
    if (!message)
        return;
    const QString &type = message->type();

    if (type == QLatin1String("challenge")) {
        std::optional<QString> salt;
        const Json &payload = message->payload();
        if (payload.is_object()) {
            const auto it = payload.find("salt");
            // A null salt counts as absent: without a trust token, no reply is sent.
            if (it != payload.end() && !it->is_null()) {
                if (!it->is_string())
                    return; // a salt of the wrong type leaves the whole challenge unanswered
                salt = QString::fromStdString(it->get<std::string>());
            }
        }
        // A stored trust token takes precedence over the PIN proof, even when a salt was sent.
        if (_trustToken)
            _rawSend(withPayload("trust", Json::object({{"token", _trustToken->toStdString()}})));
        else if (salt)
            _rawSend(withPayload("auth", Json::object({{"proof", PinProof::compute(_pin, *salt).toStdString()}})));
        return; // the challenge is the client's own business
    }

    if (type == QLatin1String("paired")) {
        const Json &payload = message->payload();
        if (payload.is_object()) {
            const auto it = payload.find("token");
            // A missing or non-string token leaves any earlier issued token in place.
            if (it != payload.end() && it->is_string())
                _issuedToken = QString::fromStdString(it->get<std::string>());
        }
        if (!_setState(SignalingClientState::paired))
            return;
        // The queue is emptied before sending, and messages go out in the order they were queued,
        // before handlers hear "paired".
        for (const SignalMessage &queued : std::exchange(_pendingMessages, {}))
            _rawSend(queued);
    } else if (type == QLatin1String("error")) {
        // A missing reason is reported as "unknown", which is never final.
        const QString reason = message->reason().isNull() ? QStringLiteral("unknown") : message->reason();
        if (isFinalReason(reason)) {
            // The state is set to failed before close(), so close() keeps failed instead of
            // resetting to disconnected.
            if (!_setState(SignalingClientState::failed))
                return;
            close();
        }
    }
    // Handlers still hear "paired" after the flush, and final errors after the client has closed.
    _emit(type, *message);
}

void SignalingClient::send(const SignalMessage &message)
{
    // Paired without a socket can happen after a close(); such messages stay queued.
    if (_state == SignalingClientState::paired && _socket)
        _rawSend(message);
    else
        _pendingMessages.append(message);
}

void SignalingClient::_rawSend(const SignalMessage &message)
{
    // With no socket, the message is lost even if it came from the pairing flush.
    if (!_socket)
        return;
    try {
        _socket->sendTextMessage(QString::fromStdString(message.encode()));
    } catch (const std::exception &) {
        // A message that cannot be encoded is dropped; send() never fails.
    }
}

void SignalingClient::close()
{
    // Set first, so a socket end reported during close() schedules no reconnection.
    _closed = true;
    _reconnectTimer.stop();
    // An opening under way is abandoned: the socket it would yield is never used.
    if (_opening)
        _discardOpening();
    QPointer<SignalingClient> self(this);
    if (QWebSocket *socket = _socket) {
        _socket = nullptr;
        socket->close(); // its stream's end still reports "disconnected"
        // Closing the socket may run handlers that destroy the client.
        if (!self)
            return;
    }
    // Set directly, without a "_state" event.
    if (_state != SignalingClientState::failed)
        _state = SignalingClientState::disconnected;
}

bool SignalingClient::_setState(SignalingClientState state)
{
    // Emitted even when the state is unchanged.
    _state = state;
    QPointer<SignalingClient> self(this);
    _emit(stateKey, SignalMessage(stateKey, {}, {}, {}, {}, {}, toString(state)));
    return !self.isNull();
}

void SignalingClient::_emit(const QString &key, const SignalMessage &message)
{
    // Copies: a handler may register more handlers (they hear the next message) or destroy the client.
    const QList<Handler> handlers = _listeners.value(key) + (key == anyKey ? QList<Handler>() : _listeners.value(anyKey));
    QPointer<SignalingClient> self(this);
    for (const Handler &handler : handlers) {
        try {
            handler(message);
        } catch (...) {
            // A failing handler is skipped; the others still run.
        }
        if (!self)
            return;
    }
}

} // namespace lumivex
