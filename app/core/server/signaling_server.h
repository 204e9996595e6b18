#pragma once

#include "core/protocol/signal_message.h"
#include "core/server/rate_limiter.h"
#include "core/server/room_manager.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;

namespace lumivex {

// The receiver's rendezvous point: HTTP routes, the landing page, and the
// WebSocket endpoint where receivers open rooms and senders pair and relay.
class SignalingServer : public QObject {
    Q_OBJECT
public:
    struct Options {
        quint16 port = 8788;
        int authTimeoutMs = 30'000;
        int sweepIntervalMs = 300'000;
        RandomBytes random = secureRandomBytes();
        MicrosClock clock = wallClockMicros();
    };

    static constexpr int maxFrameChars = 65'536;

    explicit SignalingServer(QObject *parent = nullptr);
    explicit SignalingServer(Options options, QObject *parent = nullptr);
    ~SignalingServer() override;

    // Binds 0.0.0.0:port. Throws std::runtime_error with the socket's error
    // text when the port cannot be bound; nothing is left running then.
    void start();
    void stop();

    bool isListening() const;
    // The bound port while listening (useful with port 0), else the configured one.
    quint16 port() const;
    QString name() const { return QStringLiteral("Lumivex-TV"); }

    RoomManager &roomManager() { return _roomManager; }
    RateLimiter &rateLimiter() { return _rateLimiter; }

private:
    struct ReceiverClient;
    struct SenderConnection;

    void _acceptHttpConnection();
    void _readHttpRequest(QTcpSocket *socket);
    void _respond(QTcpSocket *socket, int status, const QByteArray &contentType, const QByteArray &body,
                  bool headRequest = false);
    void _acceptWebSocket();

    void _handleReceiver(QWebSocket *socket);
    void _receiverFrame(const std::shared_ptr<ReceiverClient> &receiver, const QString &text);
    void _receiverDisconnected(const std::shared_ptr<ReceiverClient> &receiver);

    void _handleSender(QWebSocket *socket, const QString &address, const QString &name);
    void _senderFrame(SenderConnection *connection, const QString &text);
    void _authenticate(SenderConnection *connection, const SignalMessage &message);
    void _senderEnded(SenderConnection *connection);
    void _senderDisconnected(const std::shared_ptr<ReceiverClient> &receiver, SenderConnection *connection);

    static void _send(QWebSocket *socket, const SignalMessage &message);
    static void _sendText(QWebSocket *socket, const QString &text);
    static void _close(QWebSocket *socket);

    Options _options;
    RoomManager _roomManager;
    RateLimiter _rateLimiter;
    QByteArray _landingPage;
    QPointer<QTcpServer> _server;
    QWebSocketServer *_webSockets = nullptr;
    QTimer *_sweepTimer = nullptr;
    QHash<const Room *, std::shared_ptr<ReceiverClient>> _receivers;
    QHash<QWebSocket *, SenderConnection *> _senders; // every open sender connection, paired or not
};

} // namespace lumivex
