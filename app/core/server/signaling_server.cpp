/*
 * Runs one TCP listener that answers plain HTTP requests itself and hands WebSocket upgrades on
 * /ws to a QWebSocketServer. A receiver connection gets a fresh room and PIN. A sender gets a salt
 * challenge and must answer with a PIN proof or a trust token before the auth timer fires; it is
 * then added to the receiver's room. After pairing, offer, answer and ice frames pass between the
 * receiver and its senders with the from field rewritten, through RelayFrame when it accepts the
 * frame and SignalMessage otherwise. Receivers are held by shared_ptr in _receivers keyed by room,
 * while SenderConnection objects are owned raw in _senders.
 */
#include "core/server/signaling_server.h"

#include "core/protocol/pin_proof.h"
#include "core/protocol/relay_codec.h"

#include <QFile>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <http_parser.h>

#include <stdexcept>
#include <unordered_map>
#include <vector>

Q_LOGGING_CATEGORY(lcServer, "lumivex.server", QtInfoMsg)

namespace lumivex {

namespace {

// A request head still unfinished beyond this many bytes is answered with 400.
constexpr int maxRequestHeadBytes = 16 * 1024;
// Time allowed from accept until the request head is routed; after it, an unrouted socket is
// aborted.
constexpr int requestHeadTimeoutMs = 10'000;
// Qt buffers whole messages; this bounds memory per connection. It sits well
// above the 65,536-character frame rule (up to 3 bytes per character), which
// is applied to the decoded text.
constexpr qint64 maxIncomingMessageBytes = 1024 * 1024;
// A peer that never answers our close frame is dropped after this.
constexpr int closeGraceMs = 5'000;

// Gives the rate limiter one key per client: an IPv4 client seen as ::ffff:a.b.c.d is written
// a.b.c.d, so both forms share one failure count.
QString addressText(const QHostAddress &address)
{
    if (address.isNull())
        return QStringLiteral("unknown");
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4); // also unwraps ::ffff:a.b.c.d
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

// Query parameters decoded as browsers and form encoders write them ("+" is a space).
QUrlQuery decodedQuery(QString query)
{
    // Example: "name=Living+Room" decodes to "Living Room", while a literal plus sent as %2B stays
    // a plus.
    return QUrlQuery(query.replace(QLatin1Char('+'), QLatin1String("%20")));
}

QString queryValue(const QUrlQuery &query, const QString &key)
{
    if (!query.hasQueryItem(key))
        return {};
    QString value = query.queryItemValue(key, QUrl::FullyDecoded);
    // An item present without a value yields empty text rather than null, so callers can tell it
    // from an absent key.
    return value.isNull() ? QLatin1String("") : value;
}

// Collects what the http_parser callbacks report. Field names and values may arrive in several
// pieces, and lastWasValue tells a new field from a continued one.
struct RequestHead {
    bool complete = false;
    unsigned method = 0;
    QByteArray url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    bool lastWasValue = false;

    // Case-insensitive lookup of the first header with this name, trimmed; a missing header gives
    // empty bytes.
    QByteArray header(const char *name) const
    {
        for (const auto &[field, value] : headers)
            if (field.compare(name, Qt::CaseInsensitive) == 0)
                return value.trimmed();
        return {};
    }
};

enum class ParseResult { incomplete, complete, malformed };

// Parses every byte received so far on each call, building the head from scratch, and pauses at
// the end of the headers so that no byte after them is examined.
ParseResult parseRequestHead(const QByteArray &data, RequestHead &head)
{
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = [](http_parser *p, const char *at, size_t length) {
        static_cast<RequestHead *>(p->data)->url.append(at, qsizetype(length));
        return 0;
    };
    settings.on_header_field = [](http_parser *p, const char *at, size_t length) {
        auto *h = static_cast<RequestHead *>(p->data);
        // A field piece after a value starts a new pair; a field piece after a field piece
        // continues the same name.
        if (h->headers.empty() || h->lastWasValue)
            h->headers.emplace_back();
        h->headers.back().first.append(at, qsizetype(length));
        h->lastWasValue = false;
        return 0;
    };
    settings.on_header_value = [](http_parser *p, const char *at, size_t length) {
        auto *h = static_cast<RequestHead *>(p->data);
        // A value before any field name is an error: a nonzero return makes http_parser stop.
        if (h->headers.empty())
            return 1;
        h->headers.back().second.append(at, qsizetype(length));
        h->lastWasValue = true;
        return 0;
    };
    settings.on_headers_complete = [](http_parser *p) {
        auto *h = static_cast<RequestHead *>(p->data);
        h->complete = true;
        h->method = p->method;
        http_parser_pause(p, 1); // the body is never read
        return 0;
    };

    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &head;
    http_parser_execute(&parser, &settings, data.constData(), size_t(data.size()));
    // Pausing sets the parser's error to paused, so completeness must be tested before the error
    // check; a finished head is accepted whatever its size.
    if (head.complete)
        return ParseResult::complete;
    if (HTTP_PARSER_ERRNO(&parser) != HPE_OK || data.size() > maxRequestHeadBytes)
        return ParseResult::malformed;
    return ParseResult::incomplete;
}

bool isWebSocketUpgrade(const RequestHead &head)
{
    // Requires GET, an Upgrade header listing websocket, a Connection header listing upgrade, a
    // key that base64-decodes to 16 bytes, and version 13; a request failing any check gets 400
    // instead of reaching QWebSocketServer.
    if (head.method != HTTP_GET)
        return false;
    if (!head.header("Upgrade").toLower().split(',').contains(QByteArray("websocket")))
        return false;
    bool connectionUpgrade = false;
    for (const QByteArray &token : head.header("Connection").split(','))
        connectionUpgrade |= token.trimmed().compare("upgrade", Qt::CaseInsensitive) == 0;
    return connectionUpgrade && QByteArray::fromBase64(head.header("Sec-WebSocket-Key")).size() == 16
        && head.header("Sec-WebSocket-Version") == "13";
}

QByteArray statusLine(int status)
{
    switch (status) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 404: return "404 Not Found";
    // Other codes get only the number, without a reason phrase.
    default: return QByteArray::number(status);
    }
}

QByteArray loadLandingPage()
{
    QFile file(QStringLiteral(":/lumivex/landing_page.html"));
    // The page is built into the resources; qFatal ends the process if it cannot be read.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("landing page resource missing");
    return file.readAll();
}

// Only these types are relayed between peers; from a paired peer every other type is dropped,
// apart from regen from a receiver.
const QString typeOffer = QStringLiteral("offer");
const QString typeAnswer = QStringLiteral("answer");
const QString typeIce = QStringLiteral("ice");

bool isRelayed(const QString &type)
{
    return type == typeOffer || type == typeAnswer || type == typeIce;
}

SignalMessage errorMessage(const char *reason)
{
    // Errors carry their code in the reason field.
    return SignalMessage(QStringLiteral("error"), {}, {}, {}, {}, {}, QString::fromLatin1(reason));
}

} // namespace

// State of one receiver connection, shared by the lambdas connected to its socket and by each
// paired SenderConnection, so it outlives its removal from _receivers. open turns false at
// teardown, and frames to or from the receiver are then ignored.
struct SignalingServer::ReceiverClient {
    std::shared_ptr<Room> room;
    QWebSocket *socket = nullptr;
    std::vector<std::pair<QString, SenderConnection *>> senders; // admission order
    bool open = true;

    // Linear search over at most four entries, since each entry comes from a successful addSender.
    SenderConnection *sender(const QString &id) const
    {
        for (const auto &[senderId, connection] : senders)
            if (senderId == id)
                return connection;
        return nullptr;
    }
};

// State of one sender socket from the challenge until it disconnects; allocated in _handleSender
// and deleted in _senderEnded or the destructor. salt is the challenge sent to it, and senderId is
// the room id it gets when paired.
struct SignalingServer::SenderConnection {
    QWebSocket *socket = nullptr;
    QString salt;
    QString address;
    QString name;
    QString senderId;
    QTimer *authTimer = nullptr;
    std::shared_ptr<ReceiverClient> receiver;
    bool paired = false;
    bool closing = false; // refused or told to go: later frames are not handled
};


SignalingServer::SignalingServer(QObject *parent) : SignalingServer(Options{}, parent) {}

// The rate limiter allows 10 failed proofs per 60 seconds per address and uses the injected clock.
SignalingServer::SignalingServer(Options options, QObject *parent)
    : QObject(parent), _options(std::move(options)), _roomManager(_options.random),
      _rateLimiter(10, 60'000'000, _options.clock), _landingPage(loadLandingPage())
{
    // NonSecureMode: this server speaks plain ws, without TLS.
    _webSockets = new QWebSocketServer(QStringLiteral("Lumivex-TV"), QWebSocketServer::NonSecureMode, this);
    _webSockets->setMaxPendingConnections(1024);
    connect(_webSockets, &QWebSocketServer::newConnection, this, &SignalingServer::_acceptWebSocket);

    _sweepTimer = new QTimer(this);
    _sweepTimer->setInterval(_options.sweepIntervalMs);
    // While listening, old failure records are pruned every sweep interval.
    connect(_sweepTimer, &QTimer::timeout, this, [this] { _rateLimiter.sweep(); });
}

SignalingServer::~SignalingServer()
{
    // stop() starts closing sockets; the loop below then cuts off whatever remains at once.
    stop();
    // Sockets still closing must not call back into a half-destroyed server.
    for (QWebSocket *socket : findChildren<QWebSocket *>()) {
        // Disconnecting first keeps the abort from emitting disconnected into handlers that use
        // this server.
        socket->disconnect(this);
        socket->abort();
    }
    // Frees every SenderConnection whose _senderEnded will no longer run.
    for (auto *connection : std::as_const(_senders))
        delete connection;
    _senders.clear();
}

bool SignalingServer::isListening() const
{
    return _server && _server->isListening();
}

quint16 SignalingServer::port() const
{
    // Before start, or after a failed start, this reports the configured port.
    return isListening() ? _server->serverPort() : _options.port;
}

void SignalingServer::start()
{
    if (isListening())
        return;
    auto *server = new QTcpServer(this);
    // Binds IPv4 only, on every interface.
    if (!server->listen(QHostAddress::AnyIPv4, _options.port)) {
        const QString error = server->errorString();
        // Deleted so that a later start() can try again.
        delete server;
        throw std::runtime_error(QStringLiteral("cannot listen on 0.0.0.0:%1: %2")
                                     .arg(_options.port)
                                     .arg(error)
                                     .toStdString());
    }
    _server = server;
    connect(server, &QTcpServer::newConnection, this, &SignalingServer::_acceptHttpConnection);
    _sweepTimer->start();
    qCDebug(lcServer) << "listening on port" << server->serverPort();
}

void SignalingServer::stop()
{
    _sweepTimer->stop();
    // Copying and clearing first means a receiver disconnect emitted during the loop finds no
    // entry and returns early.
    const auto receivers = _receivers.values();
    _receivers.clear();
    for (const auto &receiver : receivers) {
        receiver->open = false;
        for (const auto &[id, connection] : receiver->senders) {
            // Marking closing first stops frames that arrive during the close from being handled.
            connection->closing = true;
            _send(connection->socket, errorMessage("receiver-gone"));
            _close(connection->socket);
        }
        receiver->senders.clear();
        _close(receiver->socket);
        _roomManager.close(receiver->room);
    }
    // Senders still authenticating have no room to join any more. A close may
    // end a connection at once, so walk a copy.
    for (auto *connection : _senders.values()) {
        // Senders of the receivers above are already closing and are skipped.
        if (!connection->closing) {
            connection->closing = true;
            _send(connection->socket, errorMessage("receiver-gone"));
            _close(connection->socket);
        }
    }
    if (_server) {
        _server->close();
        delete _server; // drops HTTP connections still open (its children)
    }
}

void SignalingServer::_acceptHttpConnection()
{
    // Takes every pending connection, stopping if stop() removed the listener.
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket *socket = _server->nextPendingConnection();
        // The socket deletes itself on disconnect, so nothing else frees it.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _readHttpRequest(socket); });
        // A client that never finishes its request head does not hold the socket forever.
        QTimer::singleShot(requestHeadTimeoutMs, socket, [socket] {
            // lumivexRouted marks a socket whose head was answered or handed off, so the timer
            // leaves it alone.
            if (!socket->property("lumivexRouted").toBool())
                socket->abort();
        });
        // Bytes may already be buffered before readyRead was connected; reading them now avoids
        // waiting for data that may never come.
        if (socket->bytesAvailable() > 0)
            _readHttpRequest(socket);
    }
}

void SignalingServer::_readHttpRequest(QTcpSocket *socket)
{
    // Once routed, later bytes such as a body or pipelined requests are ignored.
    if (socket->property("lumivexRouted").toBool())
        return;
    // Peek, don't read: a WebSocket upgrade hands these same bytes to QWebSocketServer.
    const QByteArray data = socket->peek(socket->bytesAvailable());
    RequestHead head;
    const ParseResult result = parseRequestHead(data, head);
    // Waits for more bytes; the whole buffer is parsed again on the next readyRead.
    if (result == ParseResult::incomplete)
        return;
    // Marked before responding so that the head timeout and later readyRead signals leave the
    // socket alone.
    socket->setProperty("lumivexRouted", true);
    if (result == ParseResult::malformed) {
        _respond(socket, 400, {}, {});
        return;
    }

    http_parser_url url;
    http_parser_url_init(&url);
    // Splits the request target into parts; a CONNECT target is parsed as host:port.
    if (http_parser_parse_url(head.url.constData(), size_t(head.url.size()), head.method == HTTP_CONNECT, &url) != 0) {
        _respond(socket, 400, {}, {});
        return;
    }
    const auto field = [&](int which) {
        // Example: for "/ws?role=sender&name=TV" the path is "/ws" and the query is
        // "role=sender&name=TV".
        return (url.field_set & (1 << which)) ? head.url.mid(url.field_data[which].off, url.field_data[which].len)
                                              : QByteArray();
    };
    const QByteArray path = field(UF_PATH);
    // HEAD requests get the same headers as GET but no body.
    const bool headRequest = head.method == HTTP_HEAD;

    // Any OPTIONS request gets an empty 200 with the CORS headers, whatever its path.
    if (head.method == HTTP_OPTIONS) {
        _respond(socket, 200, {}, {});
    } else if (path == "/healthz") {
        _respond(socket, 200, "text/plain; charset=utf-8", "ok", headRequest);
    } else if (path == "/api/info") {
        Json info = Json::object();
        info["name"] = name().toStdString();
        info["version"] = "0.1.0";
        info["caps"] = Json::array({"mirror", "multi"});
        _respond(socket, 200, "application/json; charset=utf-8", QByteArray::fromStdString(info.dump()), headRequest);
    } else if (path == "/" || path == "/view") {
        _respond(socket, 200, "text/html; charset=utf-8", _landingPage, headRequest);
    } else if (path == "/ws") {
        // role is checked here so that a bad role gets a readable 400 before the upgrade;
        // _acceptWebSocket reads it again from the request URL.
        const QString role = queryValue(decodedQuery(QString::fromUtf8(field(UF_QUERY))), QStringLiteral("role"));
        if (role != QLatin1String("receiver") && role != QLatin1String("sender")) {
            _respond(socket, 400, {}, "role must be receiver or sender");
        } else if (!isWebSocketUpgrade(head)) {
            _respond(socket, 400, {}, {});
        } else if (!isListening()) {
            // After stop() no WebSocket is accepted, and the socket is cut without a response.
            socket->abort();
        } else {
            // Removes this server's readyRead handler so that only the WebSocket server reads from
            // now on; the deleteLater connection targets the socket itself and stays.
            socket->disconnect(this);
            // Out of the listener's children: stop() deletes the listener, and
            // this socket now belongs to the WebSocket that wraps it.
            socket->setParent(_webSockets);
            // Qt WebSockets never negotiates permessage-deflate: a client that
            // offers it gets plain frames, as the WebSocket standard requires.
            _webSockets->handleConnection(socket);
        }
    } else {
        _respond(socket, 404, {}, "Not found");
    }
}

void SignalingServer::_respond(QTcpSocket *socket, int status, const QByteArray &contentType,
                               const QByteArray &body, bool headRequest)
{
    // Every response carries permissive CORS headers and closes the connection.
    QByteArray response = "HTTP/1.1 " + statusLine(status) + "\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: *\r\n";
    if (!contentType.isEmpty())
        response += "Content-Type: " + contentType + "\r\n";
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n"
        "Connection: close\r\n\r\n";
    // A HEAD response keeps the body's Content-Length but leaves out the body.
    if (!headRequest)
        response += body;
    socket->write(response);
    // Closes once the write is flushed; the disconnected handler then deletes the socket.
    socket->disconnectFromHost();
}

void SignalingServer::_acceptWebSocket()
{
    while (_webSockets->hasPendingConnections()) {
        QWebSocket *socket = _webSockets->nextPendingConnection();
        // Reparented to the server so that the destructor's findChildren reaches it.
        socket->setParent(this);
        if (!isListening()) { // upgraded after stop()
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Bounds what Qt will buffer for a single message from this peer.
        socket->setMaxAllowedIncomingMessageSize(maxIncomingMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(maxIncomingMessageBytes);
        const QUrlQuery query = decodedQuery(socket->requestUrl().query(QUrl::FullyEncoded));
        // Anything but receiver is taken as a sender, since the HTTP side only upgraded receiver
        // or sender.
        const QString role = queryValue(query, QStringLiteral("role"));
        if (role == QLatin1String("receiver")) {
            _handleReceiver(socket);
        } else {
            QString name = queryValue(query, QStringLiteral("name"));
            // A missing name defaults to "Device", while an empty one stays empty.
            if (name.isNull())
                name = QStringLiteral("Device");
            _handleSender(socket, addressText(socket->peerAddress()), name);
        }
    }
}

void SignalingServer::_send(QWebSocket *socket, const SignalMessage &message)
{
    try {
        // encode throws on text that is not valid UTF-8; such a message is logged and dropped
        // instead of escaping the signal handler.
        _sendText(socket, QString::fromStdString(message.encode()));
    } catch (const std::exception &error) {
        qCDebug(lcServer) << "dropped a message that could not be encoded:" << error.what();
    }
}

void SignalingServer::_sendText(QWebSocket *socket, const QString &text)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return; // the message is lost, as with any write to a closed socket
    socket->sendTextMessage(text);
}

void SignalingServer::_close(QWebSocket *socket)
{
    if (!socket || socket->state() == QAbstractSocket::UnconnectedState)
        return;
    // close() sends a close frame and waits for the reply. The single shot belongs to the socket:
    // it aborts the socket if no reply comes in time, and it goes away with the socket otherwise.
    socket->close();
    QTimer::singleShot(closeGraceMs, socket, [socket] { socket->abort(); });
}

void SignalingServer::_handleReceiver(QWebSocket *socket)
{
    // The socket deletes itself once disconnected; the handlers below hold only the shared
    // ReceiverClient.
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    std::shared_ptr<Room> room;
    try {
        room = _roomManager.createRoom();
    } catch (const NoFreePinError &) {
        // The receiver is closed without any message.
        qCWarning(lcServer) << "no free PIN: receiver connection refused";
        _close(socket);
        return;
    }
    auto receiver = std::make_shared<ReceiverClient>();
    receiver->room = room;
    receiver->socket = socket;
    // Keyed by room pointer, so that a room found by proof or token leads back to its receiver.
    _receivers.insert(room.get(), receiver);

    // The first message gives the receiver its PIN and room id.
    _send(socket, SignalMessage(QStringLiteral("pin"), {}, {}, {}, room->pin(), room->id()));

    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, receiver](const QString &text) { _receiverFrame(receiver, text); });
    // Binary frames from a receiver are ignored.
    connect(socket, &QWebSocket::disconnected, this, [this, receiver] { _receiverDisconnected(receiver); });
}

void SignalingServer::_receiverFrame(const std::shared_ptr<ReceiverClient> &receiver, const QString &text)
{
    // Frames after teardown or longer than maxFrameChars are dropped; unlike a sender, a receiver
    // is not disconnected for an oversized frame.
    if (!receiver->open || text.size() > maxFrameChars)
        return;
    const auto regen = [&] {
        try {
            const QString pin = _roomManager.regenerate(receiver->room);
            _send(receiver->socket, SignalMessage(QStringLiteral("pin"), {}, {}, {}, pin, receiver->room->id()));
        } catch (const NoFreePinError &) {
            qCWarning(lcServer) << "no free PIN: the room keeps its PIN";
        }
    };
    const auto target = [&](const QString &to) -> SenderConnection * {
        // A frame with no to, or naming a sender that is unknown or closing, is dropped.
        SenderConnection *connection = to.isNull() ? nullptr : receiver->sender(to);
        return connection && !connection->closing ? connection : nullptr;
    };
    const QString from = QStringLiteral("receiver");

    // Only frames that RelayFrame refuses are parsed again with nlohmann, so both paths must give
    // the same result for a frame.
    if (const auto relay = RelayFrame::tryRead(text)) {
        // regen is handled on either path; other non-relayed types are dropped.
        if (relay->type() == QLatin1String("regen"))
            regen();
        else if (SenderConnection *sender = isRelayed(relay->type()) ? target(relay->to()) : nullptr)
            _sendText(sender->socket, relay->encodeFrom(from));
        return;
    }
    auto message = SignalMessage::tryParse(text);
    if (!message)
        return;
    if (message->type() == QLatin1String("regen")) {
        regen();
    } else if (SenderConnection *sender = isRelayed(message->type()) ? target(message->to()) : nullptr) {
        QString type = message->type();
        // The payload is moved out of the parsed message rather than copied.
        _send(sender->socket,
              SignalMessage(std::move(type), from, {}, {}, {}, {}, {}, std::move(*message).payload()));
    }
}

void SignalingServer::_receiverDisconnected(const std::shared_ptr<ReceiverClient> &receiver)
{
    // stop() clears _receivers before closing, so a disconnect after stop() finds no entry and
    // does nothing.
    const auto it = _receivers.find(receiver->room.get());
    if (it == _receivers.end() || it.value() != receiver)
        return; // already torn down by stop()
    _receivers.erase(it);
    receiver->open = false;
    // Closing the room also voids its trust tokens.
    _roomManager.close(receiver->room);
    // Paired senders are told the receiver is gone and then closed; marking them closing stops
    // their later frames.
    for (const auto &[id, connection] : receiver->senders) {
        connection->closing = true;
        _send(connection->socket, errorMessage("receiver-gone"));
        _close(connection->socket);
    }
    // Once open is false, each sender's own disconnect skips _senderDisconnected.
    receiver->senders.clear();
}

void SignalingServer::_handleSender(QWebSocket *socket, const QString &address, const QString &name)
{
    auto *connection = new SenderConnection;
    connection->socket = socket;
    connection->address = address;
    connection->name = name;
    // Keyed by socket; _senderEnded removes the entry.
    _senders.insert(socket, connection);
    // Connected before any early return, so that even a refused sender's connection is freed when
    // its socket ends.
    connect(socket, &QWebSocket::disconnected, this, [this, connection] { _senderEnded(connection); });

    // Checked at connect time as well, so a blocked address never gets a salt.
    if (!_rateLimiter.isAllowed(address)) {
        connection->closing = true;
        _send(socket, errorMessage("rate-limited"));
        _close(socket);
        return;
    }

    // findByProof later combines this salt with each room's PIN.
    connection->salt = PinProof::generateSalt();
    _send(socket, SignalMessage(QStringLiteral("challenge"), {}, {}, {}, {}, {}, {},
                                Json{{"salt", connection->salt.toStdString()}}));

    // Parented to the socket so that it is deleted with it.
    connection->authTimer = new QTimer(socket);
    connection->authTimer->setSingleShot(true);
    // Closes a sender that has not paired in time, without an error message.
    connect(connection->authTimer, &QTimer::timeout, this, [connection] {
        if (!connection->paired) {
            connection->closing = true;
            _close(connection->socket);
        }
    });
    connection->authTimer->start(_options.authTimeoutMs);

    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, connection](const QString &text) { _senderFrame(connection, text); });
    // Any binary frame from a sender closes it.
    connect(socket, &QWebSocket::binaryMessageReceived, this, [connection] {
        if (connection->closing)
            return;
        connection->closing = true;
        _close(connection->socket);
    });
}

void SignalingServer::_senderFrame(SenderConnection *connection, const QString &text)
{
    if (connection->closing)
        return;
    // A sender that sends an oversized frame is disconnected.
    if (text.size() > maxFrameChars) {
        connection->closing = true;
        _close(connection->socket);
        return;
    }
    // Only a paired sender takes the RelayFrame path, because an unpaired sender's frame needs the
    // full message for authentication.
    if (connection->paired) {
        if (const auto relay = RelayFrame::tryRead(text)) {
            const auto &receiver = connection->receiver;
            if (receiver && receiver->open && isRelayed(relay->type()))
                _sendText(receiver->socket, relay->encodeFrom(connection->senderId));
            return;
        }
    }
    // Malformed frames are ignored; for an unpaired sender the auth timer keeps running.
    auto message = SignalMessage::tryParse(text);
    if (!message)
        return;

    if (connection->paired) {
        const auto &receiver = connection->receiver;
        // If the receiver has gone since pairing, the frame is dropped.
        if (receiver && receiver->open && isRelayed(message->type())) {
            QString type = message->type();
            _send(receiver->socket, SignalMessage(std::move(type), connection->senderId, {}, {}, {}, {}, {},
                                                  std::move(*message).payload()));
        }
        return;
    }
    // The deadline ends at the first parseable message from an unpaired sender; an attempt that
    // fails is refused and closed anyway.
    connection->authTimer->stop();
    _authenticate(connection, *message);
}

void SignalingServer::_authenticate(SenderConnection *connection, const SignalMessage &message)
{
    // Marks the connection closing so that later frames are ignored, sends the reason if there is
    // one, and closes; a null reason closes without a message.
    const auto refuse = [this, connection](const char *reason) {
        connection->closing = true;
        if (reason)
            _send(connection->socket, errorMessage(reason));
        _close(connection->socket);
    };
    // A value that is present but not a JSON string counts as missing.
    const auto payloadString = [&message](const char *key) -> QString {
        const Json &payload = message.payload();
        if (!payload.is_object())
            return {};
        const auto it = payload.find(key);
        if (it == payload.end() || !it->is_string())
            return {};
        return QString::fromStdString(it->get<std::string>());
    };

    std::shared_ptr<ReceiverClient> receiver;
    QString issuedToken;
    if (message.type() == QLatin1String("trust")) {
        const QString token = payloadString("token");
        const auto room = token.isNull() ? nullptr : _roomManager.findByTrustToken(token);
        // A room with no receiver entry counts as not found.
        receiver = room ? _receivers.value(room.get()) : nullptr;
        if (!receiver)
            return refuse("bad-token");
    } else if (message.type() == QLatin1String("auth")) {
        // Asked again here, not only when the connection opened: otherwise many
        // connections opened in parallel would each get a guess past the limit.
        if (!_rateLimiter.isAllowed(connection->address))
            return refuse("rate-limited");
        const QString proof = payloadString("proof");
        const auto room = proof.isNull() ? nullptr : _roomManager.findByProof(connection->salt, proof);
        receiver = room ? _receivers.value(room.get()) : nullptr;
        if (!receiver) {
            // Only a failed proof counts against the address; a success does not clear earlier
            // failures.
            _rateLimiter.recordFailure(connection->address);
            return refuse("bad-pin");
        }
        // Each successful PIN proof issues a new token, sent back in the paired message, which
        // later trust messages can present instead of a proof.
        issuedToken = _roomManager.issueTrustToken(receiver->room);
    } else {
        // Any other first message closes the connection without a reason.
        return refuse(nullptr);
    }

    Sender sender;
    try {
        sender = receiver->room->addSender();
    } catch (const RoomFullException &) {
        return refuse("room-full");
    } catch (const std::exception &error) {
        // Any other failure is logged and reported as join-failed.
        qCWarning(lcServer) << "admission failed:" << error.what();
        return refuse("join-failed");
    }

    // Pairing state is set only after admission succeeds, so a refused sender never appears in the
    // receiver's list.
    connection->paired = true;
    connection->senderId = sender.id;
    connection->receiver = receiver;
    receiver->senders.emplace_back(sender.id, connection);

    // The receiver learns the new sender's id and name; the sender gets its own id.
    _send(receiver->socket, SignalMessage(QStringLiteral("joined"), sender.id, {}, connection->name));
    // A login by trust token gets no new token and a null payload.
    Json payload = issuedToken.isNull() ? Json() : Json{{"token", issuedToken.toStdString()}};
    _send(connection->socket, SignalMessage(QStringLiteral("paired"), sender.id, {}, {}, {}, {}, {}, payload));
}

void SignalingServer::_senderEnded(SenderConnection *connection)
{
    // Stops the auth timer, which would otherwise fire on a connection deleted below before its
    // socket is gone.
    if (connection->authTimer)
        connection->authTimer->stop();
    // Only a sender still paired with an open receiver is removed from its room and announced as
    // left.
    if (connection->paired && connection->receiver && connection->receiver->open)
        _senderDisconnected(connection->receiver, connection);
    _senders.remove(connection->socket);
    // Removes every handler that captures connection before it is deleted.
    connection->socket->disconnect(this);
    connection->socket->deleteLater();
    // The SenderConnection is freed now; the socket follows on a later event-loop turn.
    delete connection;
}

void SignalingServer::_senderDisconnected(const std::shared_ptr<ReceiverClient> &receiver,
                                          SenderConnection *connection)
{
    auto &senders = receiver->senders;
    // Removes the sender from the receiver's list and from the room, then tells the receiver which
    // id left.
    std::erase_if(senders, [connection](const auto &entry) { return entry.second == connection; });
    receiver->room->removeSender(connection->senderId);
    _send(receiver->socket, SignalMessage(QStringLiteral("left"), connection->senderId));
    // The only caller runs on disconnected, so the socket is normally unconnected already and
    // _close returns early.
    _close(connection->socket);
}

} // namespace lumivex
