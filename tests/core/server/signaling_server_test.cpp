// The signaling server over real sockets on 127.0.0.1: raw HTTP for the routes,
// Qt's WebSocket client for receivers and senders.
#include "core/protocol/pin_proof.h"
#include "core/protocol/signal_message.h"
#include "core/server/signaling_server.h"
#include "support/qt_wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QWebSocket>

#include <deque>
#include <memory>

using namespace lumivex;
using lumivex::test::spin;
using lumivex::test::waitUntil;

namespace {

// The parsed reply from one raw HTTP exchange. status stays 0 when no complete header block
// arrived.
struct HttpResponse {
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // Case-insensitive lookup that returns the first matching header, or an empty array when there
    // is none. This lets tests compare a missing Content-Type against {}.
    QByteArray header(const char *name) const
    {
        for (const auto &[field, value] : headers)
            if (field.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
};

// Sends the request bytes unchanged over a fresh TCP connection and reads until the server closes
// it. It then splits the bytes at the first blank line into status line, headers and body.
HttpResponse httpExchange(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(socket.waitForConnected(3000));
    socket.write(request);
    QByteArray raw;
    // The server closes every plain HTTP response after writing it.
    waitUntil([&] {
        raw += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    // Picks up any bytes that arrived together with the close.
    raw += socket.readAll();
    HttpResponse response;
    const qsizetype split = raw.indexOf("\r\n\r\n");
    if (split < 0)
        return response;
    // Splitting on '\n' leaves a '\r' on each line, which trimmed() removes below. The status is
    // the second space-separated field of the first line, so "HTTP/1.1 200 OK" gives 200.
    const QList<QByteArray> lines = raw.left(split).split('\n');
    response.status = lines.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        // The header name is everything before the first colon; the value is everything after it,
        // trimmed.
        const qsizetype colon = line.indexOf(':');
        response.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    response.body = raw.mid(split + 4);
    return response;
}

// extraHeaders must be complete lines, each ending in \r\n. The final \r\n closes the header
// block.
HttpResponse httpGet(quint16 port, const QByteArray &target, const QByteArray &method = "GET",
                     const QByteArray &extraHeaders = {})
{
    return httpExchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n");
}

// One WebSocket peer that records every text frame it receives.
class Peer {
public:
    // Frames and the disconnect are recorded through signal handlers. The constructor returns once
    // the socket is connected or closed, so a connection the server closes still yields a Peer
    // whose closed() is true.
    Peer(quint16 port, const QString &query, const QString &host = QStringLiteral("127.0.0.1"))
    {
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            _frames.push_back(text);
        });
        QObject::connect(&_socket, &QWebSocket::disconnected, [this] { _closed = true; });
        _socket.open(QUrl(QStringLiteral("ws://%1:%2/ws?%3").arg(host).arg(port).arg(query)));
        EXPECT_TRUE(waitUntil([this] { return _socket.state() == QAbstractSocket::ConnectedState || _closed; }));
    }

    void send(const SignalMessage &message) { _socket.sendTextMessage(message.toString()); }
    void sendText(const QString &text) { _socket.sendTextMessage(text); }
    void sendBinary(const QByteArray &data) { _socket.sendBinaryMessage(data); }
    void close() { _socket.close(); }

    // The next frame as parsed; fails the test when none arrives in time.
    SignalMessage next(int timeoutMs = 3000)
    {
        // On timeout the failure is recorded here and a placeholder type is returned, so the
        // caller's own checks run against a value that matches no real message; "<unparsable>"
        // plays the same part below.
        if (!waitUntil([this] { return !_frames.empty(); }, timeoutMs)) {
            ADD_FAILURE() << "no message arrived";
            return SignalMessage("<none>");
        }
        const QString text = _frames.front();
        _frames.pop_front();
        const auto message = SignalMessage::tryParse(text);
        EXPECT_TRUE(message) << text.toStdString();
        return message.value_or(SignalMessage("<unparsable>"));
    }
    QString nextText()
    {
        // Returns the raw text so tests can compare exact bytes, including key order and omitted
        // fields. On timeout it returns an empty string without adding a failure itself.
        waitUntil([this] { return !_frames.empty(); });
        if (_frames.empty())
            return {};
        QString text = _frames.front();
        _frames.pop_front();
        return text;
    }
    bool waitClosed(int timeoutMs = 3000) { return waitUntil([this] { return _closed; }, timeoutMs); }
    bool closed() const { return _closed; }
    bool quiet(int ms = 150)
    {
        // Lets the event loop run for ms milliseconds, then reports whether no frame is queued.
        // With 0 there is no extra wait.
        spin(ms);
        return _frames.empty();
    }

private:
    QWebSocket _socket;
    std::deque<QString> _frames;
    bool _closed = false;
};

// Only type and payload are set, so the frame is {"type":"auth","payload":{"proof":...}}; trust
// below has the same shape with "token".
SignalMessage auth(const QString &proof)
{
    return SignalMessage("auth", {}, {}, {}, {}, {}, {}, Json{{"proof", proof.toStdString()}});
}
SignalMessage trust(const QString &token)
{
    return SignalMessage("trust", {}, {}, {}, {}, {}, {}, Json{{"token", token.toStdString()}});
}
// Returns a null QString unless the payload is an object holding a string under key, so a missing
// salt or token shows up as an empty value.
QString payloadText(const SignalMessage &message, const char *key)
{
    const Json &payload = message.payload();
    return payload.is_object() && payload.contains(key) && payload[key].is_string()
        ? QString::fromStdString(payload[key].get<std::string>())
        : QString();
}

class SignalingServerTest : public ::testing::Test {
protected:
    void SetUp() override { startServer(); }

    // Port 0 lets the operating system choose a free port, which is read back after start(). The
    // clock reads _now, so tests move server time by assigning to it in microseconds.
    void startServer(int authTimeoutMs = 30'000)
    {
        SignalingServer::Options options;
        options.port = 0;
        options.authTimeoutMs = authTimeoutMs;
        options.clock = [this] { return _now; };
        server = std::make_unique<SignalingServer>(std::move(options));
        server->start();
        port = server->port();
    }

    struct Receiver {
        std::unique_ptr<Peer> peer;
        QString pin;
        QString roomId;
    };
    Receiver openReceiver()
    {
        // The server's first frame to a receiver is "pin", carrying the room's PIN and roomId.
        Receiver receiver{std::make_unique<Peer>(port, "role=receiver"), {}, {}};
        const SignalMessage pin = receiver.peer->next();
        EXPECT_EQ(pin.type(), "pin");
        receiver.pin = pin.pin();
        receiver.roomId = pin.roomId();
        return receiver;
    }

    // Opens a sender, answers the challenge with a proof for the PIN, and returns the peer
    // together with the server's answer.
    std::unique_ptr<Peer> pairByPin(const QString &pin, SignalMessage *answer, const QString &query = "role=sender&name=Laptop")
    {
        // The sender's first frame is a challenge whose payload salt goes into the proof. answer
        // receives whatever comes next, whether paired or an error.
        auto sender = std::make_unique<Peer>(port, query);
        const SignalMessage challenge = sender->next();
        EXPECT_EQ(challenge.type(), "challenge");
        sender->send(auth(PinProof::compute(pin, payloadText(challenge, "salt"))));
        *answer = sender->next();
        return sender;
    }

    // Server time in microseconds, changed only by the tests.
    qint64 _now = 1'700'000'000'000'000;
    std::unique_ptr<SignalingServer> server;
    quint16 port = 0;
};

TEST_F(SignalingServerTest, HttpRoutesAnswerWithExactBodiesAndHeaders)
{
    QFile page(":/lumivex/landing_page.html");
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    // The landing page is read from the Qt resource so that the served bodies can be compared byte
    // for byte.
    const QByteArray landing = page.readAll();

    struct Case {
        QByteArray method, target;
        int status;
        QByteArray contentType, body;
    };
    // /healthz answers any method and ignores the query, but not a trailing slash or another
    // letter case. OPTIONS answers 200 with no body on any path. / and /view serve the landing
    // page for any method. /ws needs role receiver or sender, and a valid role without an upgrade
    // still gets 400 with an empty body. Where no Content-Type is sent, it reads back empty.
    const Case cases[] = {
        {"GET", "/healthz", 200, "text/plain; charset=utf-8", "ok"},
        {"POST", "/healthz", 200, "text/plain; charset=utf-8", "ok"},
        {"GET", "/healthz?probe=1", 200, "text/plain; charset=utf-8", "ok"},
        {"GET", "/healthz/", 404, {}, "Not found"},
        {"GET", "/HEALTHZ", 404, {}, "Not found"},
        {"OPTIONS", "/anything/at/all", 200, {}, {}},
        {"OPTIONS", "/ws?role=nobody", 200, {}, {}},
        {"GET", "/api/info", 200, "application/json; charset=utf-8",
         R"({"name":"Lumivex-TV","version":"0.1.0","caps":["mirror","multi"]})"},
        {"GET", "/", 200, "text/html; charset=utf-8", landing},
        {"GET", "/view", 200, "text/html; charset=utf-8", landing},
        {"PUT", "/view", 200, "text/html; charset=utf-8", landing},
        {"GET", "/ws", 400, {}, "role must be receiver or sender"},
        {"GET", "/ws?role=admin", 400, {}, "role must be receiver or sender"},
        {"GET", "/ws?role=sender", 400, {}, {}}, // not an upgrade
        {"GET", "/nowhere", 404, {}, "Not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.method + " " + c.target).toStdString());
        const HttpResponse response = httpGet(port, c.target, c.method);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.header("Content-Type"), c.contentType);
        // The CORS headers appear on every response, errors included.
        EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
        EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "*");
    }
    // Guards against the body comparisons passing trivially with an empty resource.
    EXPECT_FALSE(landing.isEmpty());
}

TEST_F(SignalingServerTest, UpgradeWithBadRoleGetsTheHttpRefusal)
{
    // A well-formed upgrade with a bad role still gets the role message, so the role is checked
    // before the handshake. Without Sec-WebSocket-Key, the reply is 400 with an empty body.
    const QByteArray upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    const HttpResponse bad = httpGet(port, "/ws?role=viewer", "GET", upgrade);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "role must be receiver or sender");

    const HttpResponse noKey = httpGet(port, "/ws?role=sender", "GET", "Upgrade: websocket\r\nConnection: Upgrade\r\n");
    EXPECT_EQ(noKey.status, 400);
    EXPECT_EQ(noKey.body, "");
}

TEST_F(SignalingServerTest, PairsByProofThenByTokenWithFreshIds)
{
    Receiver receiver = openReceiver();
    EXPECT_TRUE(QRegularExpression("^[0-9]{6}$").match(receiver.pin).hasMatch());
    EXPECT_TRUE(QRegularExpression("^room-[0-9a-f]{16}$").match(receiver.roomId).hasMatch());

    // name is percent-encoded UTF-8 with + for a space. The joined frame below shows it decoded to
    // "Ayşe Laptop".
    auto first = std::make_unique<Peer>(port, "role=sender&name=Ay%C5%9Fe+Laptop");
    const SignalMessage challenge = first->next();
    EXPECT_EQ(challenge.type(), "challenge");
    // The challenge salt is 32 lowercase hex characters.
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(payloadText(challenge, "salt")).hasMatch());
    first->send(auth(PinProof::compute(receiver.pin, payloadText(challenge, "salt"))));
    const SignalMessage paired = first->next();
    EXPECT_EQ(paired.type(), "paired");
    EXPECT_EQ(paired.from(), "s1");
    // Pairing by proof returns a token that later connections can present instead of a proof.
    const QString token = payloadText(paired, "token");
    EXPECT_TRUE(QRegularExpression("^tok-[0-9a-f]{16}$").match(token).hasMatch()) << token.toStdString();
    const SignalMessage joined = receiver.peer->next();
    EXPECT_EQ(joined.toString(), QStringLiteral(R"({"type":"joined","from":"s1","name":"Ayşe Laptop"})"));

    first->close();
    // Closing the sender sends the receiver a left frame that names only the sender id.
    EXPECT_EQ(receiver.peer->next().toString(), R"({"type":"left","from":"s1"})");

    Peer again(port, "role=sender"); // no name
    EXPECT_EQ(again.next().type(), "challenge");
    again.send(trust(token));
    // Pairing by token hands out no new token: the paired frame has only type and from. The id is
    // s2 because s1 is not reused.
    EXPECT_EQ(again.nextText(), R"({"type":"paired","from":"s2"})");
    // Without a name parameter the receiver sees "Device". An empty name= stays empty, as the next
    // pairing shows.
    EXPECT_EQ(receiver.peer->next().toString(), R"({"type":"joined","from":"s2","name":"Device"})");

    Peer emptyName(port, "role=sender&name=");
    emptyName.next();
    emptyName.send(trust(token));
    EXPECT_EQ(emptyName.next().from(), "s3");
    EXPECT_EQ(receiver.peer->next().toString(), R"({"type":"joined","from":"s3","name":""})");
}

TEST_F(SignalingServerTest, RelaysOnlyOfferAnswerIceAndSetsTheOriginator)
{
    Receiver receiver = openReceiver();
    SignalMessage paired("none");
    auto sender = pairByPin(receiver.pin, &paired);
    ASSERT_EQ(paired.type(), "paired");
    receiver.peer->next(); // joined

    // The sender's own from, to, name and reason are dropped. from is set to the sender's id, and
    // the payload is kept.
    sender->sendText(R"({"type":"offer","from":"s9","to":"s4","name":"spoof","reason":"x","payload":{"sdp":"v=0","type":"offer"}})");
    EXPECT_EQ(receiver.peer->nextText(), R"({"type":"offer","from":"s1","payload":{"sdp":"v=0","type":"offer"}})");
    sender->sendText(R"({"type":"ice","payload":{"candidate":"c","sdpMid":null,"sdpMLineIndex":0}})");
    EXPECT_EQ(receiver.peer->nextText(), R"({"type":"ice","from":"s1","payload":{"candidate":"c","sdpMid":null,"sdpMLineIndex":0}})");
    // regen, joined and unparsable text from a sender are not relayed and do not close it, as the
    // check at the end confirms.
    sender->sendText(R"({"type":"regen"})");
    sender->sendText(R"({"type":"joined","from":"s1"})");
    sender->sendText("not json");
    EXPECT_TRUE(receiver.peer->quiet());

    // Receiver frames go to the sender named in to, with from set to "receiver" and the other
    // envelope fields dropped.
    receiver.peer->sendText(R"({"type":"answer","to":"s1","from":"x","pin":"1","payload":{"sdp":"v=0","type":"answer"}})");
    EXPECT_EQ(sender->nextText(), R"({"type":"answer","from":"receiver","payload":{"sdp":"v=0","type":"answer"}})");
    // An unknown addressee, a missing to, and types other than offer, answer and ice are all
    // dropped without a reply.
    receiver.peer->sendText(R"({"type":"answer","to":"s9","payload":{}})"); // unknown sender
    receiver.peer->sendText(R"({"type":"ice","payload":{}})");              // no addressee
    receiver.peer->sendText(R"({"type":"left","to":"s1"})");                 // not relayed
    EXPECT_TRUE(sender->quiet());
    EXPECT_TRUE(receiver.peer->quiet(0));
    EXPECT_FALSE(sender->closed());
}

TEST_F(SignalingServerTest, RefusalsFollowTheFailureTable)
{
    Receiver receiver = openReceiver();
    struct Case {
        const char *name;
        QString firstMessage;
        QString expectedError; // empty: closed without a message
    };
    // A first message that is neither auth nor trust closes without a reply. A failing auth
    // answers bad-pin and a failing trust answers bad-token, whatever is wrong with the payload,
    // and both then close.
    const Case cases[] = {
        {"offer first", R"({"type":"offer","payload":{"sdp":"x","type":"offer"}})", {}},
        {"unknown type first", R"({"type":"hello"})", {}},
        {"wrong proof", auth(QString(64, QLatin1Char('0'))).toString(), "bad-pin"},
        {"proof missing", R"({"type":"auth","payload":{}})", "bad-pin"},
        {"proof not a string", R"({"type":"auth","payload":{"proof":12}})", "bad-pin"},
        {"payload not an object", R"({"type":"auth","payload":"x"})", "bad-pin"},
        {"unknown token", trust("tok-0000000000000000").toString(), "bad-token"},
        {"token missing", R"({"type":"trust"})", "bad-token"},
        {"token not a string", R"({"type":"trust","payload":{"token":["tok"]}})", "bad-token"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Peer sender(port, "role=sender");
        EXPECT_EQ(sender.next().type(), "challenge");
        sender.sendText(c.firstMessage);
        if (!c.expectedError.isEmpty()) {
            const SignalMessage error = sender.next();
            // The error frame carries only type and reason.
            EXPECT_EQ(error.toString(), QStringLiteral(R"({"type":"error","reason":"%1"})").arg(c.expectedError));
        }
        EXPECT_TRUE(sender.waitClosed());
        EXPECT_TRUE(sender.quiet(0));
    }
    EXPECT_TRUE(receiver.peer->quiet()) << "the receiver hears nothing of refused senders";
}

TEST_F(SignalingServerTest, FifthSenderIsRefusedAndTheFourKeepStreaming)
{
    Receiver receiver = openReceiver();
    std::vector<std::unique_ptr<Peer>> senders;
    for (int i = 1; i <= 4; ++i) {
        SignalMessage paired("none");
        // Each pairing is checked for its id, s1 to s4, and the receiver's joined frame is taken
        // off its queue so later reads line up.
        senders.push_back(pairByPin(receiver.pin, &paired));
        EXPECT_EQ(paired.from(), QStringLiteral("s%1").arg(i));
        receiver.peer->next();
    }
    SignalMessage refused("none");
    auto fifth = pairByPin(receiver.pin, &refused);
    // The fifth proof is correct but the room is full, so the sender gets room-full and is closed.
    EXPECT_EQ(refused.reason(), "room-full");
    EXPECT_TRUE(fifth->waitClosed());
    // The four senders keep relaying, each with its own from.
    for (int i = 0; i < 4; ++i) {
        senders[i]->sendText(R"({"type":"ice","payload":{"candidate":"c"}})");
        EXPECT_EQ(receiver.peer->next().from(), QStringLiteral("s%1").arg(i + 1));
    }
    // A departure frees a place; the id is never reused.
    senders[1]->close();
    EXPECT_EQ(receiver.peer->next().type(), "left");
    SignalMessage paired("none");
    auto late = pairByPin(receiver.pin, &paired);
    EXPECT_EQ(paired.from(), "s5") << "a refused attempt uses no id";
}

TEST_F(SignalingServerTest, TenBadProofsRefuseTheAddressUntilTheOldestExpires)
{
    Receiver receiver = openReceiver();
    // Bad tokens never count.
    for (int i = 0; i < 12; ++i) {
        Peer sender(port, "role=sender");
        sender.next();
        sender.send(trust("tok-ffffffffffffffff"));
        EXPECT_EQ(sender.next().reason(), "bad-token");
    }
    const qint64 t0 = _now;
    for (int i = 0; i < 10; ++i) {
        // Failures land at t0, t0+1 s, and so on up to t0+9 s; any PIN other than the room's own
        // makes a wrong proof.
        _now = t0 + i * 1'000'000;
        SignalMessage answer("none");
        auto sender = pairByPin("999999" == receiver.pin ? "999998" : "999999", &answer);
        EXPECT_EQ(answer.reason(), "bad-pin");
    }
    _now = t0 + 60'000'000; // the first failure is exactly 60 s old: still counts
    {
        Peer refused(port, "role=sender");
        // Once the address is limited, a new connection gets rate-limited at once, before any
        // challenge, and is closed.
        EXPECT_EQ(refused.nextText(), R"({"type":"error","reason":"rate-limited"})");
        EXPECT_TRUE(refused.waitClosed());
    }
    EXPECT_FALSE(server->rateLimiter().isAllowed("127.0.0.1")) << "addresses are kept in dotted form";

    // Another address of this machine is counted apart (the stand-in LAN inside the test namespace).
    QString otherAddress;
    // Picks a non-loopback IPv4 address of this machine, if there is one. A connection from it
    // still gets a challenge because the limiter keys on the peer address.
    for (const QHostAddress &address : QNetworkInterface::allAddresses())
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
            otherAddress = address.toString();
    if (!otherAddress.isEmpty()) {
        Peer elsewhere(port, "role=sender", otherAddress);
        EXPECT_EQ(elsewhere.next().type(), "challenge");
    }

    // One microsecond past 60 s the failure at t0 expires, leaving nine, so a correct proof pairs.
    _now = t0 + 60'000'001;
    SignalMessage answer("none");
    auto allowed = pairByPin(receiver.pin, &answer);
    EXPECT_EQ(answer.type(), "paired");
}

TEST_F(SignalingServerTest, LimitIsAskedAgainWhenAProofArrives)
{
    Receiver receiver = openReceiver();
    // Connections opened before the failures pile up get no extra guesses.
    std::vector<std::unique_ptr<Peer>> waiting;
    // These three received their challenge before any failure was recorded.
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<Peer>(port, "role=sender"));
        waiting.back()->next();
    }
    for (int i = 0; i < 10; ++i) {
        Peer sender(port, "role=sender");
        sender.next();
        sender.send(auth(QString(64, QLatin1Char('a'))));
        EXPECT_EQ(sender.next().reason(), "bad-pin");
    }
    // Their proofs arrive after ten failures and are refused as rate-limited. The limiter is
    // therefore consulted again when a proof is checked, not only on connect.
    for (auto &peer : waiting) {
        peer->send(auth(QString(64, QLatin1Char('a'))));
        EXPECT_EQ(peer->next().reason(), "rate-limited");
    }
}

TEST_F(SignalingServerTest, RegenReplacesThePinButKeepsTokens)
{
    Receiver receiver = openReceiver();
    SignalMessage paired("none");
    auto sender = pairByPin(receiver.pin, &paired);
    const QString token = payloadText(paired, "token");
    receiver.peer->next();

    QString newPin = receiver.pin;
    while (newPin == receiver.pin) { // the draw may return the same PIN, once in a million
        receiver.peer->sendText(R"({"type":"regen"})");
        const SignalMessage pin = receiver.peer->next();
        EXPECT_EQ(pin.type(), "pin");
        EXPECT_EQ(pin.roomId(), receiver.roomId);
        newPin = pin.pin();
    }
    SignalMessage answer("none");
    // The old PIN now fails with bad-pin and the new one pairs. The token issued before regen
    // still pairs.
    auto old = pairByPin(receiver.pin, &answer);
    EXPECT_EQ(answer.reason(), "bad-pin");
    auto fresh = pairByPin(newPin, &answer);
    EXPECT_EQ(answer.type(), "paired");
    Peer byToken(port, "role=sender");
    byToken.next();
    byToken.send(trust(token));
    EXPECT_EQ(byToken.next().type(), "paired");
}

TEST_F(SignalingServerTest, ReceiverGoneClosesItsSendersAndVoidsItsTokens)
{
    Receiver receiver = openReceiver();
    Receiver other = openReceiver();
    // Open rooms never share a PIN.
    EXPECT_NE(receiver.pin, other.pin);
    SignalMessage paired("none"), otherPaired("none");
    auto a = pairByPin(receiver.pin, &paired);
    auto b = pairByPin(other.pin, &otherPaired);
    EXPECT_EQ(otherPaired.from(), "s1") << "each receiver counts its own senders";
    const QString token = payloadText(paired, "token");

    // Closing the receiver sends its sender receiver-gone and closes it; the other room's sender
    // stays open.
    receiver.peer->close();
    EXPECT_EQ(a->nextText(), R"({"type":"error","reason":"receiver-gone"})");
    EXPECT_TRUE(a->waitClosed());
    EXPECT_FALSE(b->closed());

    // A new receiver gets a new room, so the closed room's token stays void and gets bad-token.
    Receiver reopened = openReceiver();
    Peer late(port, "role=sender");
    late.next();
    late.send(trust(token));
    EXPECT_EQ(late.next().reason(), "bad-token");
    other.peer->next(); // joined s1
    EXPECT_TRUE(other.peer->quiet()) << "the other room hears nothing";
}

TEST_F(SignalingServerTest, OversizeAndBinaryFrames)
{
    Receiver receiver = openReceiver();
    // limit is exactly maxFrameChars characters long; over is one character more.
    const QString limit(SignalingServer::maxFrameChars, QLatin1Char('x'));
    const QString over(SignalingServer::maxFrameChars + 1, QLatin1Char('x'));

    // Receiver: ignored, connection kept.
    receiver.peer->sendText(over);
    // The regen reply shows the receiver's connection survived the oversize frame. The same check
    // follows the binary frame.
    receiver.peer->sendText(R"({"type":"regen"})");
    EXPECT_EQ(receiver.peer->next().type(), "pin");
    receiver.peer->sendBinary("\x01\x02");
    receiver.peer->sendText(R"({"type":"regen"})");
    const SignalMessage pin = receiver.peer->next();
    EXPECT_EQ(pin.type(), "pin");
    receiver.pin = pin.pin();

    // Sender: a frame at the limit is only unparsable; one character more, or binary, closes.
    {
        Peer sender(port, "role=sender");
        sender.next();
        // A frame exactly at the limit is treated as unparsable text: no reply and no close.
        sender.sendText(limit);
        EXPECT_TRUE(sender.quiet());
        EXPECT_FALSE(sender.closed());
        sender.sendText(over);
        EXPECT_TRUE(sender.waitClosed());
    }
    SignalMessage paired("none");
    auto sender = pairByPin(receiver.pin, &paired);
    receiver.peer->next();
    // A paired sender closed for a binary frame is announced to the receiver as left.
    sender->sendBinary("binary");
    EXPECT_TRUE(sender->waitClosed());
    EXPECT_EQ(receiver.peer->next().toString(), R"({"type":"left","from":"s1"})");
}

TEST_F(SignalingServerTest, SilentSendersAreClosedWhenTheAuthenticationTimeEnds)
{
    // Replaces the fixture's server with one whose authentication time is 300 ms.
    server.reset();
    startServer(/*authTimeoutMs=*/300);
    Receiver receiver = openReceiver();
    Peer silent(port, "role=sender");
    Peer babbling(port, "role=sender");
    silent.next();
    babbling.next();
    // Unparsable text does not count as authenticating, so this sender is closed too.
    babbling.sendText("{not json");
    SignalMessage paired("none");
    auto pairedSender = pairByPin(receiver.pin, &paired);
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(babbling.waitClosed());
    EXPECT_TRUE(silent.quiet(0) && babbling.quiet(0)) << "closed without a message";
    // Waiting past 300 ms shows the timeout does not apply once a sender has paired.
    spin(400);
    EXPECT_FALSE(pairedSender->closed());
}

TEST_F(SignalingServerTest, StopTellsEveryoneAndStartServesAgain)
{
    Receiver receiver = openReceiver();
    SignalMessage paired("none");
    auto sender = pairByPin(receiver.pin, &paired);
    receiver.peer->next();
    Peer pending(port, "role=sender");
    pending.next();
    // Ten failures recorded straight into the limiter make that address limited.
    for (int i = 0; i < 10; ++i)
        server->rateLimiter().recordFailure("10.9.9.9");

    // stop closes every connection, tells paired senders receiver-gone, and empties rooms and
    // tokens.
    server->stop();
    EXPECT_FALSE(server->isListening());
    EXPECT_EQ(sender->nextText(), R"({"type":"error","reason":"receiver-gone"})");
    EXPECT_TRUE(sender->waitClosed());
    EXPECT_TRUE(receiver.peer->waitClosed());
    EXPECT_TRUE(pending.waitClosed());
    EXPECT_EQ(server->roomManager().roomCount(), 0);
    EXPECT_EQ(server->roomManager().tokenCount(), 0);

    // port is read again because the options ask for any free port. The limiter keeps its records
    // across stop and start.
    server->start();
    port = server->port();
    EXPECT_EQ(httpGet(port, "/healthz").body, "ok");
    EXPECT_FALSE(server->rateLimiter().isAllowed("10.9.9.9")) << "the limiter keeps its records";
    Receiver again = openReceiver();
    EXPECT_FALSE(again.pin.isEmpty());
}

TEST_F(SignalingServerTest, TakenPortFailsStartAndLeavesNothingRunning)
{
    SignalingServer::Options options;
    // Reuses the fixture server's port, which is already taken.
    options.port = port;
    SignalingServer second(std::move(options));
    try {
        second.start();
        FAIL() << "started on a taken port";
    } catch (const std::runtime_error &error) {
        // start throws std::runtime_error with a message that names the port.
        EXPECT_NE(std::string(error.what()).find(std::to_string(port)), std::string::npos) << error.what();
    }
    EXPECT_FALSE(second.isListening());
    EXPECT_EQ(httpGet(port, "/healthz").body, "ok") << "the first server is untouched";
}

} // namespace
