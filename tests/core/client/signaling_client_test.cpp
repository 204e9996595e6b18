// The signaling client against the real signaling server on 127.0.0.1. A few protocol
// corners the real server never produces (a challenge without salt, an error without
// reason, binary frames, a handshake that never answers) use a scripted peer instead,
// and say so in the test's name.
#include "core/client/signaling_client.h"
#include "core/protocol/pin_proof.h"
#include "core/server/signaling_server.h"
#include "support/qt_wait.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <QCoro/QCoroTask>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace lumivex;
using namespace std::chrono_literals;
using lumivex::test::spin;
using lumivex::test::waitUntil;

namespace {

using Log = std::vector<std::string>;

std::string describe(const SignalMessage &message)
{
    if (message.type() == QLatin1String("_state"))
        return "state:" + message.reason().toStdString();
    if (message.type() == QLatin1String("error"))
        return "error:" + (message.reason().isNull() ? std::string("<none>") : message.reason().toStdString());
    return message.type().toStdString();
}

// Everything a client emits, in order, through a "*" handler.
struct Recorder {
    Log log;
    explicit Recorder(SignalingClient &client)
    {
        // The handler captures this, so the Recorder must outlive every event the client emits.
        client.on(QStringLiteral("*"), [this](const SignalMessage &message) { log.push_back(describe(message)); });
    }
    long count(const std::string &entry) const { return std::count(log.begin(), log.end(), entry); }
    // Spins the event loop until entry has been logged at least the given number of times, or
    // until the timeout passes.
    bool waitFor(const std::string &entry, long times = 1, int timeoutMs = 5000)
    {
        return waitUntil([&] { return count(entry) >= times; }, timeoutMs);
    }
};

// A plain WebSocket peer that records the text frames it receives.
class Peer {
public:
    explicit Peer(const QUrl &url)
    {
        // Text that SignalMessage::tryParse rejects is dropped, so frames holds only parsed
        // messages.
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            if (auto message = SignalMessage::tryParse(text))
                frames.push_back(*message);
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        socket.open(url);
    }
    // Returns the oldest unread frame, waiting up to timeoutMs for one to arrive; returns nullopt
    // on timeout.
    std::optional<SignalMessage> next(int timeoutMs = 5000)
    {
        if (!waitUntil([this] { return !frames.empty(); }, timeoutMs))
            return std::nullopt;
        SignalMessage message = frames.front();
        frames.pop_front();
        return message;
    }
    QWebSocket socket;
    std::deque<SignalMessage> frames;
    bool closed = false;
};

SignalMessage offer(const char *sdp)
{
    // An offer whose payload carries the given SDP text, with every other field left empty.
    return SignalMessage(QStringLiteral("offer"), {}, {}, {}, {}, {}, {}, Json{{"sdp", sdp}, {"type", "offer"}});
}

class ClientAgainstServer : public ::testing::Test {
protected:
    // Port 0 lets the server choose a free port, which is read back through port(). The receiver
    // connects first, and its first frame must be the room's pin, which the senders then use.
    void SetUp() override
    {
        SignalingServer::Options options;
        options.port = 0;
        server = std::make_unique<SignalingServer>(std::move(options));
        server->start();
        receiver = std::make_unique<Peer>(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?role=receiver").arg(server->port())));
        const auto pinMessage = receiver->next();
        ASSERT_TRUE(pinMessage && pinMessage->type() == QLatin1String("pin"));
        pin = pinMessage->pin();
    }

    QUrl serverUri() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server->port())); }

    std::unique_ptr<SignalingClient> makeClient(const QString &pinText, std::optional<QString> token = std::nullopt,
                                                const QString &name = QStringLiteral("Laptop"))
    {
        return std::make_unique<SignalingClient>(name, pinText, serverUri(), token, fastOptions());
    }
    // Short opening and reconnection timings keep the retry paths fast in tests.
    static SignalingClient::Options fastOptions()
    {
        SignalingClient::Options o;
        o.openingTimeout = 2s;
        o.reconnectBase = 10ms;
        o.reconnectMax = 80ms;
        return o;
    }
    // A PIN that is surely not the room's.
    QString wrongPin() const { return pin == QLatin1String("000000") ? QStringLiteral("000001") : QStringLiteral("000000"); }

    std::unique_ptr<SignalingServer> server;
    std::unique_ptr<Peer> receiver;
    QString pin;
};

// webSocketUrl keeps the host and maps http or ws to ws and https or wss to wss. It drops any path
// and query, and uses port 8788 unless the URI names a port other than 80 or 0. The name is
// percent-encoded, reserved characters included, and an empty name still yields name=.
TEST(SignalingClientUrl, WebSocketAddressRules)
{
    const struct {
        const char *serverUri;
        const char *name;
        const char *expected;
    } cases[] = {
        {"http://192.168.1.100", "TV", "ws://192.168.1.100:8788/ws?role=sender&name=TV"},
        {"http://192.168.1.100:80", "TV", "ws://192.168.1.100:8788/ws?role=sender&name=TV"},
        {"http://192.168.1.100:0", "TV", "ws://192.168.1.100:8788/ws?role=sender&name=TV"},
        {"https://tv.local", "TV", "wss://tv.local:8788/ws?role=sender&name=TV"},
        {"wss://tv.local", "TV", "wss://tv.local:8788/ws?role=sender&name=TV"},
        {"https://tv.local:443", "TV", "wss://tv.local:443/ws?role=sender&name=TV"},
        {"ws://192.168.1.100:9000/x?y=1", "TV", "ws://192.168.1.100:9000/ws?role=sender&name=TV"},
        {"http://[fe80::1]:9000/", "TV", "ws://[fe80::1]:9000/ws?role=sender&name=TV"},
        {"http://10.0.0.2:8788", "Ayşe'nin PC & co=+1/?#",
         "ws://10.0.0.2:8788/ws?role=sender&name=Ay%C5%9Fe%27nin%20PC%20%26%20co%3D%2B1%2F%3F%23"},
        {"http://10.0.0.2:8788", "", "ws://10.0.0.2:8788/ws?role=sender&name="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serverUri);
        const QUrl url = SignalingClient::webSocketUrl(QUrl(QString::fromUtf8(c.serverUri)), QString::fromUtf8(c.name));
        EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(), c.expected);
    }
}

// Messages sent before pairing are queued and relayed in order once the client pairs, ahead of
// anything sent from a paired handler. A PIN pairing completes without any challenge event
// reaching handlers, and it issues a token made of tok- and 16 hex digits.
TEST_F(ClientAgainstServer, PairsByProofAndFlushesTheQueueBeforePairedHandlers)
{
    const QString name = QStringLiteral("Ayşe & Co = 1+1 📺");
    auto client = makeClient(pin, std::nullopt, name);
    Recorder recorder(*client);
    bool challengeSeen = false;
    client->on(QStringLiteral("challenge"), [&](const SignalMessage &) { challengeSeen = true; });
    client->on(QStringLiteral("paired"), [&](const SignalMessage &) {
        EXPECT_EQ(client->state(), SignalingClientState::paired);
        client->send(offer("sent-while-paired")); // goes out at once, after the queue
    });
    client->send(offer("queued-1"));
    client->send(SignalMessage(QStringLiteral("ice"), {}, {}, {}, {}, {}, {}, Json{{"candidate", "c"}}));

    // QCoro::waitFor runs the event loop until the connect() task completes.
    QCoro::waitFor(client->connect());
    EXPECT_NE(client->state(), SignalingClientState::connecting); // connect() waited for the opening
    ASSERT_TRUE(recorder.waitFor("paired"));
    EXPECT_EQ(recorder.log, (Log{"state:connecting", "state:authenticating", "state:paired", "paired"}));
    EXPECT_FALSE(challengeSeen);
    ASSERT_TRUE(client->issuedToken().has_value());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^tok-[0-9a-f]{16}$")).match(*client->issuedToken()).hasMatch());

    const auto joined = receiver->next();
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->type().toStdString(), "joined");
    EXPECT_EQ(joined->name().toStdString(), name.toStdString()); // the query encoding survived
    std::vector<std::string> relayed;
    for (int i = 0; i < 3; ++i) {
        const auto message = receiver->next();
        ASSERT_TRUE(message);
        // Each relayed message is reduced to its type plus its sdp, or its candidate when it has
        // no sdp.
        relayed.push_back(message->type().toStdString() + ":" +
                          message->payload().value("sdp", message->payload().value("candidate", "")));
    }
    EXPECT_EQ(relayed, (std::vector<std::string>{"offer:queued-1", "ice:c", "offer:sent-while-paired"}));
}

TEST_F(ClientAgainstServer, PairsByTokenEvenWithAWrongPinAndAStaleTokenIsFinal)
{
    auto first = makeClient(pin);
    Recorder firstLog(*first);
    first->connect();
    ASSERT_TRUE(firstLog.waitFor("paired"));
    // value() throws if no token was issued, which fails the test.
    const QString token = first->issuedToken().value();
    first->close();
    ASSERT_TRUE(firstLog.waitFor("state:disconnected"));

    auto byToken = makeClient(wrongPin(), token);
    Recorder tokenLog(*byToken);
    byToken->connect();
    ASSERT_TRUE(tokenLog.waitFor("paired"));
    EXPECT_EQ(byToken->issuedToken(), std::nullopt); // a pairing by token carries no new token
    byToken->close();

    // A well-formed token that this server never issued.
    auto stale = makeClient(pin, QStringLiteral("tok-0000000000000000"));
    Recorder staleLog(*stale);
    stale->on(QStringLiteral("error"), [&](const SignalMessage &message) {
        // The handler runs after the state change and after the client closed itself.
        EXPECT_EQ(message.reason().toStdString(), "bad-token");
        EXPECT_EQ(stale->state(), SignalingClientState::failed);
        EXPECT_TRUE(stale->isClosed());
    });
    stale->connect();
    ASSERT_TRUE(staleLog.waitFor("error:bad-token"));
    spin(150); // many reconnection pauses long: none may follow
    EXPECT_EQ(staleLog.log, (Log{"state:connecting", "state:authenticating", "state:failed", "error:bad-token"}));
    EXPECT_FALSE(stale->pendingReconnectPause().has_value());
}

TEST_F(ClientAgainstServer, FinalRefusalsFailAndCloseWithoutReconnecting)
{
    // room-full: four senders hold the room.
    std::vector<std::unique_ptr<SignalingClient>> members;
    // Four paired senders fill the room, so a fifth is refused with room-full.
    for (int i = 0; i < 4; ++i) {
        members.push_back(makeClient(pin));
        Recorder log(*members.back());
        members.back()->connect();
        ASSERT_TRUE(log.waitFor("paired"));
    }
    auto fifth = makeClient(pin);
    Recorder fifthLog(*fifth);
    fifth->connect();
    ASSERT_TRUE(fifthLog.waitFor("error:room-full"));
    // Destroying the members frees the room before the PIN checks begin.
    members.clear();

    // bad-pin ten times, then the address is rate-limited before any challenge.
    for (int i = 0; i < 10; ++i) {
        auto wrong = makeClient(wrongPin());
        Recorder log(*wrong);
        wrong->connect();
        ASSERT_TRUE(log.waitFor("error:bad-pin"));
        EXPECT_EQ(wrong->state(), SignalingClientState::failed);
    }
    // After ten bad-pin refusals from this address, even the correct PIN is refused with
    // rate-limited.
    auto limited = makeClient(pin);
    Recorder limitedLog(*limited);
    limited->connect();
    ASSERT_TRUE(limitedLog.waitFor("error:rate-limited"));

    spin(150);
    // Both refusals are final: after the pause, neither log shows a reconnection attempt.
    for (const auto &[log, reason] : {std::pair{&fifthLog, "error:room-full"}, std::pair{&limitedLog, "error:rate-limited"}})
        EXPECT_EQ(log->log, (Log{"state:connecting", "state:authenticating", "state:failed", reason}));
    EXPECT_TRUE(fifth->isClosed());
    EXPECT_TRUE(limited->isClosed());
}

TEST_F(ClientAgainstServer, ReceiverGoneIsPassedOnAndTheClientReconnects)
{
    auto client = makeClient(pin);
    Recorder recorder(*client);
    // receiver-gone does not end the session by itself; when the handler runs, the client is still
    // paired and open.
    client->on(QStringLiteral("error"), [&](const SignalMessage &message) {
        if (message.reason() != QLatin1String("receiver-gone"))
            return;
        EXPECT_EQ(client->state(), SignalingClientState::paired);
        EXPECT_FALSE(client->isClosed());
    });
    client->connect();
    ASSERT_TRUE(recorder.waitFor("paired"));
    ASSERT_TRUE(receiver->next()); // joined
    // Closing the receiver's socket makes the server notify the paired sender.
    receiver->socket.close();

    ASSERT_TRUE(recorder.waitFor("error:receiver-gone"));
    ASSERT_TRUE(recorder.waitFor("state:disconnected"));
    // Its room is gone, so the reconnection's proof finds no room: a final refusal ends it.
    ASSERT_TRUE(recorder.waitFor("error:bad-pin"));
    EXPECT_EQ(recorder.log, (Log{"state:connecting", "state:authenticating", "state:paired", "paired",
                                 "error:receiver-gone", "state:disconnected", "state:connecting",
                                 "state:authenticating", "state:failed", "error:bad-pin"}));
}

TEST_F(ClientAgainstServer, DroppedConnectionWarnsAtTheSecondFailedReopening)
{
    auto client = makeClient(pin);
    Recorder recorder(*client);
    client->connect();
    ASSERT_TRUE(recorder.waitFor("paired"));
    // Dropping the server cuts the connection. The expected log shows the first reopening failing
    // without a report and the second one reporting connection-failed.
    server.reset(); // the receiver's machine goes away

    ASSERT_TRUE(recorder.waitFor("error:connection-failed"));
    client->close();
    EXPECT_EQ(recorder.log, (Log{"state:connecting", "state:authenticating", "state:paired", "paired",
                                 "error:receiver-gone", "state:disconnected", "state:connecting",
                                 "state:disconnected", "state:connecting", "error:connection-failed",
                                 "state:disconnected"}));
}

TEST(SignalingClientDownServer, ReconnectionPausesDoubleToTheCapAndWarnFromTheThirdFailure)
{
    // The port is taken from a listener that is then closed, so nothing accepts connections on it
    // when the client tries it.
    QTcpServer probe; // a port that surely refuses connections
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();

    SignalingClient::Options o;
    o.reconnectBase = 5ms;
    o.reconnectMax = 40ms;
    SignalingClient client(QStringLiteral("Laptop"), QStringLiteral("123456"),
                           QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), std::nullopt, o);
    Recorder recorder(client);
    std::vector<long> pauses;
    // For each disconnected event, records the pause the client then schedules, or -1 ms when
    // there is none.
    client.on(QStringLiteral("_state"), [&](const SignalMessage &message) {
        if (message.reason() != QLatin1String("disconnected"))
            return;
        // The pause is scheduled right after this event: read it from the event loop.
        QMetaObject::invokeMethod(&client, [&] { pauses.push_back(client.pendingReconnectPause().value_or(-1ms).count()); },
                                  Qt::QueuedConnection);
    });

    QCoro::waitFor(client.connect());
    // connect() completed once the failure was handled and the next attempt scheduled.
    EXPECT_EQ(client.state(), SignalingClientState::disconnected);
    EXPECT_EQ(client.pendingReconnectPause(), 5ms);
    ASSERT_TRUE(waitUntil([&] { return pauses.size() >= 7; }));
    client.close();
    EXPECT_FALSE(client.pendingReconnectPause().has_value());
    pauses.resize(7);
    // Pauses start at reconnectBase and double after each failure until they reach reconnectMax:
    // 5, 10, 20, 40, then 40 from then on.
    EXPECT_EQ(pauses, (std::vector<long>{5, 10, 20, 40, 40, 40, 40}));

    // Failures 1 and 2 are silent; every later one says "connection-failed" before "disconnected".
    Log expected;
    for (int failure = 1; failure <= 7; ++failure) {
        expected.push_back("state:connecting");
        if (failure >= 3)
            expected.push_back("error:connection-failed");
        expected.push_back("state:disconnected");
    }
    // The client keeps retrying until it is closed, so the log is cut to the first seven failures
    // before comparing.
    recorder.log.resize(std::min(recorder.log.size(), expected.size()));
    EXPECT_EQ(recorder.log, expected);
}

// connect() called after close() completes at once, emits nothing, and leaves the state
// disconnected.
TEST(SignalingClientDownServer, ConnectAfterCloseDoesNothing)
{
    SignalingClient client(QStringLiteral("Laptop"), QStringLiteral("123456"), QUrl(QStringLiteral("http://127.0.0.1:1")));
    Recorder recorder(client);
    client.close();
    QCoro::waitFor(client.connect());
    spin(20);
    EXPECT_TRUE(recorder.log.empty());
    EXPECT_EQ(client.state(), SignalingClientState::disconnected);
}

// Handlers for one type run in the order they were added, and "*" handlers run after them. An
// exception in one handler does not stop the next. Closing from within the connecting handler
// means no opening is ever made, so no disconnected event follows.
TEST(SignalingClientHandlers, RunInRegistrationOrderThenStarAndSurviveAFailingHandler)
{
    SignalingClient client(QStringLiteral("Laptop"), QStringLiteral("123456"), QUrl(QStringLiteral("http://127.0.0.1:1")));
    std::vector<std::string> calls;
    client.on(QStringLiteral("*"), [&](const SignalMessage &m) { calls.push_back("star:" + describe(m)); });
    client.on(QStringLiteral("_state"), [&](const SignalMessage &) {
        calls.push_back("first");
        throw std::runtime_error("handler failure");
    });
    client.on(QStringLiteral("_state"), [&](const SignalMessage &m) {
        calls.push_back("second");
        if (m.reason() == QLatin1String("connecting"))
            client.close(); // from inside a handler: the opening is never started
    });
    QCoro::waitFor(client.connect());
    spin(20);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "star:state:connecting"}));
    EXPECT_EQ(client.state(), SignalingClientState::disconnected);
}

// close() changes the state at once but reports disconnected only when the stream ends. A later
// send or connect() has no effect, and the receiver sees joined and then left.
TEST_F(ClientAgainstServer, CloseWhilePairedReportsTheEndOnceAndNeverReconnects)
{
    auto client = makeClient(pin);
    Recorder recorder(*client);
    client->connect();
    ASSERT_TRUE(recorder.waitFor("paired"));
    client->close();
    EXPECT_EQ(client->state(), SignalingClientState::disconnected);
    EXPECT_EQ(recorder.log.back(), "paired"); // close() itself emits nothing
    ASSERT_TRUE(recorder.waitFor("state:disconnected"));
    client->send(offer("after-close")); // queued forever, never written
    QCoro::waitFor(client->connect());
    spin(100);
    EXPECT_EQ(recorder.log, (Log{"state:connecting", "state:authenticating", "state:paired", "paired",
                                 "state:disconnected"}));
    ASSERT_TRUE(receiver->next()); // joined
    const auto left = receiver->next();
    ASSERT_TRUE(left);
    EXPECT_EQ(left->type().toStdString(), "left");
}

// A WebSocket server that plays a script the real server never would.
class ScriptedServer {
public:
    // Listens on a free localhost port and keeps only the latest accepted socket as the peer,
    // recording each text frame that socket receives.
    ScriptedServer() : server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, [this] {
            while (QWebSocket *socket = server.nextPendingConnection()) {
                // reset deletes any earlier peer socket, so only one connection stays live at a
                // time.
                peer.reset(socket);
                QObject::connect(socket, &QWebSocket::textMessageReceived,
                                 [this](const QString &text) { received.push_back(text.toStdString()); });
            }
        });
    }
    QUrl uri() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())); }
    bool waitPeer() { return waitUntil([this] { return peer != nullptr; }); }
    void say(const char *text) { peer->sendTextMessage(QString::fromUtf8(text)); }

    QWebSocketServer server;
    std::unique_ptr<QWebSocket> peer;
    std::vector<std::string> received;
};

// A token is offered as trust when the challenge has no payload or has a string salt. A PIN proof
// is sent only when the salt is a string and there is no token. A payload that is not an object,
// or a salt of any other type, gets no answer even when a token is available.
TEST(SignalingClientScriptedServer, ChallengeAnswersAndOddFrames)
{
    const QString salt = QStringLiteral("0123456789abcdef0123456789abcdef");
    const struct {
        const char *challenge;
        bool withToken;
        std::string expected; // the client's answer, or "" for none
    } cases[] = {
        {R"({"type":"challenge","payload":{"salt":"0123456789abcdef0123456789abcdef"}})", false,
         R"({"type":"auth","payload":{"proof":")" + PinProof::compute(QStringLiteral("042042"), salt).toStdString() + "\"}}"},
        {R"({"type":"challenge","payload":{"salt":"0123456789abcdef0123456789abcdef"}})", true,
         R"({"type":"trust","payload":{"token":"tok-00000000000000aa"}})"},
        {R"({"type":"challenge"})", true, R"({"type":"trust","payload":{"token":"tok-00000000000000aa"}})"},
        {R"({"type":"challenge"})", false, ""},
        {R"({"type":"challenge","payload":["salt"]})", false, ""},
        {R"({"type":"challenge","payload":{"salt":null}})", false, ""},
        {R"({"type":"challenge","payload":{"salt":5}})", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.challenge) + (c.withToken ? " with token" : ""));
        ScriptedServer scripted;
        SignalingClient client(QStringLiteral("Laptop"), QStringLiteral("042042"), scripted.uri(),
                               c.withToken ? std::optional(QStringLiteral("tok-00000000000000aa")) : std::nullopt);
        Recorder recorder(client);
        QCoro::waitFor(client.connect());
        ASSERT_TRUE(scripted.waitPeer());
        scripted.say(c.challenge);
        // Frames the client ignores, then an error without reason as a fence.
        scripted.peer->sendBinaryMessage(QByteArray("{\"type\":\"paired\"}"));
        scripted.say("not json");
        scripted.say(R"({"type":7})");
        scripted.say(R"({})");
        ASSERT_TRUE(recorder.waitFor("error:<none>"));
        spin(20);
        EXPECT_EQ(scripted.received, c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected});
        // "unknown" leaves the client as it was.
        EXPECT_EQ(recorder.log, (Log{"state:connecting", "state:authenticating", "error:<none>"}));
        EXPECT_EQ(client.state(), SignalingClientState::authenticating);
        EXPECT_FALSE(client.isClosed());

        // Whatever arrives after close() changes nothing; the stream's end is still reported.
        client.close();
        // A paired frame that carries a token after close() must neither set issuedToken nor reach
        // the paired handlers.
        scripted.say(R"({"type":"paired","payload":{"token":"tok-late"}})");
        ASSERT_TRUE(recorder.waitFor("state:disconnected"));
        spin(20);
        EXPECT_EQ(client.issuedToken(), std::nullopt);
        EXPECT_EQ(recorder.log.back(), "state:disconnected");
        EXPECT_EQ(recorder.count("paired"), 0);
    }
}

TEST(SignalingClientSilentPeer, OpeningLimitAbortsAndCloseDiscardsAnOpeningUnderWay)
{
    // Accepts TCP connections and never answers the WebSocket handshake.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    std::vector<std::unique_ptr<QTcpSocket>> accepted;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            accepted.emplace_back(socket);
    });
    const QUrl uri(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));

    SignalingClient::Options o;
    o.openingTimeout = 30ms;
    // A one-hour pause means the retry scheduled after the first failure never runs during the
    // test.
    o.reconnectBase = o.reconnectMax = 1h; // one attempt is enough here
    SignalingClient timed(QStringLiteral("Laptop"), QStringLiteral("123456"), uri, std::nullopt, o);
    Recorder timedLog(timed);
    QCoro::waitFor(timed.connect());
    // connect() completes once the 30 ms opening limit aborts the handshake; the abort shows only
    // as disconnected, with no error.
    EXPECT_EQ(timedLog.log, (Log{"state:connecting", "state:disconnected"}));
    EXPECT_EQ(timed.pendingReconnectPause(), 1h);
    ASSERT_EQ(accepted.size(), 1u);
    // The server side sees the aborted attempt's TCP connection closed by the client.
    EXPECT_TRUE(waitUntil([&] { return accepted[0]->state() == QAbstractSocket::UnconnectedState; }));
    timed.close();

    o.openingTimeout = 1h;
    SignalingClient closing(QStringLiteral("Laptop"), QStringLiteral("123456"), uri, std::nullopt, o);
    Recorder closingLog(closing);
    // The task is kept rather than awaited, so close() runs while the handshake is still pending.
    auto opening = closing.connect();
    ASSERT_TRUE(waitUntil([&] { return accepted.size() == 2; }));
    closing.close();
    QCoro::waitFor(opening); // the pending connect() completes
    EXPECT_TRUE(waitUntil([&] { return accepted[1]->state() == QAbstractSocket::UnconnectedState; }));
    spin(20);
    // Closing during an opening emits nothing after connecting, not even disconnected.
    EXPECT_EQ(closingLog.log, Log{"state:connecting"});
    EXPECT_EQ(closing.state(), SignalingClientState::disconnected);
}

} // namespace
