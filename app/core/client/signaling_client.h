#pragma once

#include "core/protocol/signal_message.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <functional>
#include <optional>

class QWebSocket;

namespace lumivex {

// The five states of a signaling client; their names are also the texts of the state events.
enum class SignalingClientState { disconnected, connecting, authenticating, paired, failed };

QString toString(SignalingClientState state);

// The sender's end of the signaling protocol: opens the receiver's "/ws", answers the
// challenge with a stored trust token or a PIN proof, reports its progress as "_state"
// events, hands every other message to the handlers registered for its type, queues
// outgoing messages until paired, and reconnects with a growing pause until it is
// closed or refused for good. One client serves one sharing; it never reopens after close().
class SignalingClient : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const SignalMessage &)>;

    struct Options {
        quint16 defaultPort = 8788;
        std::chrono::milliseconds openingTimeout{10'000};
        std::chrono::milliseconds reconnectBase{500};
        std::chrono::milliseconds reconnectMax{8'000};
    };

    SignalingClient(QString deviceName, QString pin, QUrl serverUri, std::optional<QString> trustToken = std::nullopt,
                    QObject *parent = nullptr);
    SignalingClient(QString deviceName, QString pin, QUrl serverUri, std::optional<QString> trustToken,
                    Options options, QObject *parent = nullptr);
    ~SignalingClient() override;

    // Opens the socket. Completes once it is open, or once the failed attempt has been
    // handled (a reconnection scheduled); it does not wait for the pairing.
    // Does nothing once closed, or while an attempt is under way or a socket is open.
    QCoro::Task<> connect();
    // Adds a handler for a message type, for "_state" (state events) or "*" (everything emitted).
    void on(const QString &type, Handler handler);
    // Writes at once when paired; otherwise queues until the next pairing. Never fails.
    void send(const SignalMessage &message);
    // Ends the client for good. An opening under way is abandoned and its socket discarded.
    void close();

    SignalingClientState state() const { return _state; }
    const std::optional<QString> &issuedToken() const { return _issuedToken; }
    const QString &deviceName() const { return _deviceName; }
    const QUrl &serverUri() const { return _serverUri; }
    const std::optional<QString> &trustToken() const { return _trustToken; }
    bool isClosed() const { return _closed; }
    // The pause of the pending reconnection, if one is scheduled.
    std::optional<std::chrono::milliseconds> pendingReconnectPause() const;

    // ws or wss, the given port unless none/80/0 (then defaultPort), path /ws,
    // query role=sender&name=<percent-encoded name>.
    static QUrl webSocketUrl(const QUrl &serverUri, const QString &deviceName, quint16 defaultPort = 8788);

private:
    struct OpeningAwaiter;

    void _startOpening();
    void _openingSucceeded();
    void _openingFailed();
    // Drops the socket being opened, if any, and lets connect() complete.
    void _discardOpening();
    void _settleOpening();
    void _handleMessage(const QString &frame);
    void _handleDisconnect();
    void _emit(const QString &key, const SignalMessage &message);
    void _rawSend(const SignalMessage &message);
    // Changes the state and emits its event; false when a handler destroyed the client.
    bool _setState(SignalingClientState state);

    const QString _deviceName;
    const QString _pin;
    const QUrl _serverUri;
    const std::optional<QString> _trustToken;
    const Options _options;

    std::optional<QString> _issuedToken;
    SignalingClientState _state = SignalingClientState::disconnected;
    QPointer<QWebSocket> _socket;  // open and subscribed
    QPointer<QWebSocket> _opening; // being opened; not yet ours to use
    QTimer _openingTimer;
    bool _closed = false;
    int _reconnectAttempts = 0;
    QTimer _reconnectTimer;
    QHash<QString, QList<Handler>> _listeners;
    QList<SignalMessage> _pendingMessages;
    QList<std::coroutine_handle<>> _openingWaiters; // connect() calls waiting for the opening
};

} // namespace lumivex
