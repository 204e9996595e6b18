// Signaling benchmark: pairing round trip and relay rate of lumivex-signaling,
// each beside the same figure for a bare QWebSocketServer echo measured in the
// same run, plus the server's resident memory with many connections.
//
//   signaling [--iterations N] [--messages N]
//
// Starts both servers as child processes from its own directory. Run it
// through the isolated network namespace like every other networked tool.
#include "core/protocol/pin_proof.h"
#include "core/protocol/signal_message.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

using namespace lumivex;

namespace {

// Pumps the event loop until the condition holds or timeoutMs passes, returning false on timeout.
// Every network wait in the benchmark goes through here, so sockets only make progress while
// something is waiting on them.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 20'000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Blocks for up to 5 ms waiting for events, so the loop re-checks the condition at least
        // that often without spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Any failure ends the whole run with status 1, so no partial report is printed.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "signaling bench: %s\n", what);
    std::exit(1);
}

// --echo-server: the baseline, a bare QWebSocketServer that sends every text frame back.
int runEchoServer()
{
    // Port 0 lets the system pick a free port, which is printed below for the parent to read.
    QWebSocketServer server(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
    // Raised so that the many clients the relay cases open back to back can queue while the
    // handler drains them.
    server.setMaxPendingConnections(1024);
    if (!server.listen(QHostAddress::AnyIPv4, 0))
        fail("echo server cannot listen");
    // Drains every pending socket, because one newConnection signal can stand for several queued
    // connections.
    QObject::connect(&server, &QWebSocketServer::newConnection, [&server] {
        while (QWebSocket *socket = server.nextPendingConnection()) {
            // The socket is the context object, so the echo connection goes away with the socket.
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [socket](const QString &text) { socket->sendTextMessage(text); });
            // deleteLater rather than delete, because the socket is still emitting when
            // disconnected fires.
            QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    // This line is the handshake that Child::start parses, so its prefix and newline must stay as
    // they are. The flush is needed because stdout is a pipe and would otherwise hold the line in
    // its buffer.
    std::printf("listening on %u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    // Runs until the parent terminates the process in ~Child.
    return QCoreApplication::exec();
}

// Owns one server child process and the port it reported. Destroying it terminates the process and
// waits up to 3 s.
struct Child {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    quint16 port = 0;

    void start(const QString &program, const QStringList &arguments)
    {
        // The child's stderr passes through to the bench's own stderr, while stdout stays readable
        // for the port line.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(program, arguments);
        if (!process->waitForStarted(5000))
            fail("cannot start a server process");
        QByteArray line;
        // Collects output until a full line arrives or the child exits. On a timeout the line
        // stays incomplete and the prefix check below fails.
        waitUntil([&] {
            line += process->readAllStandardOutput();
            return line.contains('\n') || process->state() == QProcess::NotRunning;
        });
        if (!line.startsWith("listening on "))
            fail("server did not report its port");
        // 13 is the length of "listening on ", so "listening on 41234\n" gives 41234. A non-number
        // becomes port 0.
        port = quint16(line.mid(13).trimmed().toUInt());
    }
    // User + system CPU time of the process so far.
    double cpuSeconds() const
    {
        // Reads Linux /proc; where that file cannot be opened, CPU time reads as 0.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(process->processId()));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray line = stat.readAll();
        // The command name may contain spaces, so parsing starts after the last ')', and +2 skips
        // ") ". The first field after that is field 3, so indexes 11 and 12 are fields 14 and 15,
        // user and system time in clock ticks.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // Ticks are divided by ticks per second, e.g. 250 ticks at 100 per second gives 2.5 s.
        // Missing fields count as 0.
        return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    // Resident set size in KiB from the VmRSS line, or -1 when the file is unreadable or has no
    // such line.
    long residentKiB() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process->processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLong();
        return -1;
    }
    ~Child()
    {
        process->terminate();
        process->waitForFinished(3000);
    }
};

// A WebSocket client that queues what it receives.
class Client {
public:
    // The handler is connected before opening, so nothing sent on a fresh connection is missed.
    // received counts every frame, while inbox only grows while keep is true.
    explicit Client(const QUrl &url)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            ++received;
            if (keep)
                inbox.push_back(text);
        });
        socket.open(url);
    }
    bool waitOpen() { return waitUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; }); }
    // Returns the oldest queued message, waiting up to 20 s for one and ending the run if none
    // arrives.
    QString take()
    {
        if (!waitUntil([this] { return !inbox.empty(); }))
            fail("a reply did not arrive");
        QString text = inbox.front();
        inbox.erase(inbox.begin());
        return text;
    }

    QWebSocket socket;
    std::vector<QString> inbox;
    long received = 0;
    // Set to false for bulk counting, so relayed traffic is counted without being stored.
    bool keep = true;
};

// The echo server never reads the path or query. The signaling server's role comes from the query.
QUrl url(quint16 port, const QString &query)
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?%2").arg(port).arg(query));
}

struct Stats {
    double median = 0, p99 = 0;
};
// Takes a copy and sorts it. The median is at index size/2, and p99 is at floor(size*0.99) capped
// at the last index: with 300 samples these are indexes 150 and 297. The input must not be empty.
Stats stats(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, size_t(samples.size() * 0.99))]};
}

// Receivers of the signaling server, each with its room's PIN.
struct Rooms {
    // Each receiver's PIN sits at the same index in pins.
    std::vector<std::unique_ptr<Client>> receivers;
    std::vector<QString> pins;

    // Opens receivers one at a time, waiting for each one's "pin" message before opening the next.
    Rooms(quint16 port, int count)
    {
        for (int i = 0; i < count; ++i) {
            auto receiver = std::make_unique<Client>(url(port, QStringLiteral("role=receiver")));
            const auto pin = SignalMessage::tryParse(receiver->take());
            if (!pin || pin->type() != QLatin1String("pin"))
                fail("receiver got no PIN");
            pins.push_back(pin->pin());
            receivers.push_back(std::move(receiver));
        }
    }
};

// Opens a sender and pairs it by PIN; returns it once "paired" arrived.
std::unique_ptr<Client> pair(quint16 port, const QString &pin)
{
    // The first message must be a challenge. Its salt and the room's PIN go through
    // PinProof::compute, and the result is sent back as the proof of an auth message.
    auto sender = std::make_unique<Client>(url(port, QStringLiteral("role=sender&name=bench")));
    const auto challenge = SignalMessage::tryParse(sender->take());
    if (!challenge || challenge->type() != QLatin1String("challenge"))
        fail("no challenge");
    // A challenge without a salt gives an empty salt.
    const QString salt = QString::fromStdString(challenge->payload().value("salt", ""));
    sender->socket.sendTextMessage(
        SignalMessage("auth", {}, {}, {}, {}, {}, {}, Json{{"proof", PinProof::compute(pin, salt).toStdString()}})
            .toString());
    const auto paired = SignalMessage::tryParse(sender->take());
    if (!paired || paired->type() != QLatin1String("paired"))
        fail("pairing refused");
    return sender;
}

double elapsedMs(const QElapsedTimer &timer)
{
    // Nanoseconds to milliseconds, keeping fractions: 1,250,000 ns gives 1.25 ms.
    return double(timer.nsecsElapsed()) / 1e6;
}

void closeAll(std::vector<std::unique_ptr<Client>> &clients)
{
    // All sockets are closed before waiting once, so the close handshakes run together. The vector
    // is emptied even if the wait times out.
    for (auto &client : clients)
        client->socket.close();
    waitUntil([&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto &c) {
            return c->socket.state() == QAbstractSocket::UnconnectedState;
        });
    });
    clients.clear();
}

// Pairing: open, challenge, auth, paired. Echo baseline: open, one text round trip.
void benchPairing(quint16 signalingPort, quint16 echoPort, int iterations, int rooms)
{
    // Receivers stay open for every iteration, and iteration i uses room i % rooms. With 100 rooms
    // and 300 iterations, each room is paired three times.
    Rooms open(signalingPort, rooms);
    std::vector<double> pairing, echo;
    for (int i = 0; i < iterations; ++i) {
        QElapsedTimer timer;
        timer.start();
        auto sender = pair(signalingPort, open.pins[size_t(i % rooms)]);
        pairing.push_back(elapsedMs(timer));
        sender->socket.close();
        // Waits for the close so that teardown does not overlap the echo timing that follows.
        waitUntil([&] { return sender->socket.state() == QAbstractSocket::UnconnectedState; });

        timer.restart();
        // The baseline also includes opening the connection, matching what pair() measures.
        Client client(url(echoPort, QStringLiteral("x=1")));
        client.waitOpen();
        client.socket.sendTextMessage(QStringLiteral("{\"type\":\"auth\"}"));
        client.take();
        echo.push_back(elapsedMs(timer));
        client.socket.close();
        waitUntil([&] { return client.socket.state() == QAbstractSocket::UnconnectedState; });
    }
    // The ratio is median pairing over median echo, e.g. 1.8 ms / 0.6 ms gives 3.00.
    closeAll(open.receivers);
    const Stats p = stats(pairing), e = stats(echo);
    std::printf("pairing round trip, %3d room(s): median %.3f ms  p99 %.3f ms | echo open+round trip median %.3f ms  p99 %.3f ms | ratio %.2f (target <= 3)\n",
                rooms, p.median, p.p99, e.median, e.p99, p.median / e.median);
}

// Relay: every sender sends `messages` ice messages; the rate is counted at the receivers.
// Echo baseline: as many clients each send the same messages and count the echoes.
struct RelayResult {
    double relayRate = 0, echoRate = 0;
    double relayCpuMicros = 0, echoCpuMicros = 0; // server CPU per message
    // -1 means not measured. rssAt400KiB is set only when receivers plus senders reach exactly
    // 400.
    long rssAt400KiB = -1, rssAllKiB = -1;
};
RelayResult benchRelay(Child &signaling, Child &echo, int roomCount, int sendersPerRoom, int messagesPerSender)
{
    RelayResult result;
    // One message is built once and sent in both phases, so both servers handle identical
    // payloads.
    const QString ice = SignalMessage("ice", {}, {}, {}, {}, {}, {},
                                      Json{{"candidate", "candidate:1 1 udp 2122260223 10.78.0.1 50000 typ host"},
                                           {"sdpMid", "0"}, {"sdpMLineIndex", 0}})
                            .toString();
    Rooms rooms(signaling.port, roomCount);
    std::vector<std::unique_ptr<Client>> senders;
    // Senders are added round-robin over the rooms, so each room ends up with sendersPerRoom
    // senders.
    for (int s = 0; s < sendersPerRoom; ++s)
        for (int r = 0; r < roomCount; ++r) {
            senders.push_back(pair(signaling.port, rooms.pins[size_t(r)]));
            // Receivers count too. With 100 rooms this fires after the 300th sender (100 + 300);
            // with one room it never fires.
            if (int(senders.size()) + roomCount == 400)
                result.rssAt400KiB = signaling.residentKiB();
        }
    for (auto &receiver : rooms.receivers) {
        receiver->keep = false;
        receiver->received = 0;
    }
    // joined notices may still be in flight: let them land before counting.
    waitUntil([] { return false; }, 200);
    for (auto &receiver : rooms.receivers)
        receiver->received = 0;

    // Each message is counted once at its room's receiver: 400 senders × 250 messages gives
    // 100,000 expected.
    const long expected = long(senders.size()) * messagesPerSender;
    double cpuBefore = signaling.cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    // Interleaved, one message per sender per pass, so every room carries traffic for the whole
    // run.
    for (int m = 0; m < messagesPerSender; ++m)
        for (auto &sender : senders)
            sender->socket.sendTextMessage(ice);
    const auto receivedTotal = [&] {
        long total = 0;
        for (auto &receiver : rooms.receivers)
            total += receiver->received;
        return total;
    };
    // The clock runs until the last message lands, so the rate covers delivery as well as sending;
    // the wait is capped at 120 s.
    if (!waitUntil([&] { return receivedTotal() >= expected; }, 120'000))
        fail("relayed messages went missing");
    // E.g. 100,000 messages in 2.5 s gives 40,000 msg/s.
    result.relayRate = double(expected) / (double(timer.nsecsElapsed()) / 1e9);
    // Server CPU seconds for the interval per message in microseconds: 1.2 s over 100,000 messages
    // gives 12 µs.
    result.relayCpuMicros = (signaling.cpuSeconds() - cpuBefore) * 1e6 / double(expected);
    // Read while every connection is still open.
    result.rssAllKiB = signaling.residentKiB();
    closeAll(senders);
    closeAll(rooms.receivers);

    std::vector<std::unique_ptr<Client>> echoClients;
    // There is one echo client per relay sender, each sending the same count, so expected stays
    // the same. Receivers have no counterpart here.
    for (size_t i = 0; i < size_t(roomCount * sendersPerRoom); ++i) {
        echoClients.push_back(std::make_unique<Client>(url(echo.port, QStringLiteral("x=1"))));
        echoClients.back()->keep = false;
        echoClients.back()->waitOpen();
    }
    cpuBefore = echo.cpuSeconds();
    timer.restart();
    for (int m = 0; m < messagesPerSender; ++m)
        for (auto &client : echoClients)
            client->socket.sendTextMessage(ice);
    if (!waitUntil([&] {
            long total = 0;
            for (auto &client : echoClients)
                total += client->received;
            return total >= expected;
        }, 120'000))
        fail("echoes went missing");
    result.echoRate = double(expected) / (double(timer.nsecsElapsed()) / 1e9);
    result.echoCpuMicros = (echo.cpuSeconds() - cpuBefore) * 1e6 / double(expected);
    closeAll(echoClients);
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOption({QStringLiteral("echo-server"), QStringLiteral("Run the bare echo baseline server.")});
    parser.addOption({QStringLiteral("iterations"), QStringLiteral("Pairings measured per case."), QStringLiteral("N"), QStringLiteral("300")});
    parser.addOption({QStringLiteral("messages"), QStringLiteral("Relayed messages in total per case."), QStringLiteral("N"), QStringLiteral("100000")});
    parser.process(app);
    if (parser.isSet(QStringLiteral("echo-server")))
        return runEchoServer();

    // toInt gives 0 for non-numbers. Iterations must be positive, or stats() gets no samples.
    const int iterations = parser.value(QStringLiteral("iterations")).toInt();
    const int totalMessages = parser.value(QStringLiteral("messages")).toInt();
    const QString dir = QCoreApplication::applicationDirPath();
    Child signaling, echo;
    // The signaling server must sit beside the bench binary and print the same "listening on"
    // line.
    signaling.start(dir + QStringLiteral("/lumivex-signaling"), {QStringLiteral("--port"), QStringLiteral("0")});
    echo.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--echo-server")});
    // Idle memory is read right after start, before any client has connected.
    std::printf("servers: lumivex-signaling pid %lld, echo pid %lld; idle resident memory %ld KiB\n",
                signaling.process->processId(), echo.process->processId(), signaling.residentKiB());

    // Pairing is measured once with one open room and once with 100.
    benchPairing(signaling.port, echo.port, iterations, 1);
    benchPairing(signaling.port, echo.port, iterations, 100);

    struct Case {
        int rooms, senders;
    };
    for (const Case c : {Case{1, 1}, Case{1, 4}, Case{100, 4}}) {
        // The total is split over all senders with integer division, e.g. 100,000 / (100 × 4) =
        // 250, and is never below 1.
        const int perSender = std::max(1, totalMessages / (c.rooms * c.senders));
        // Three rounds, relay and echo alternating; the median of each damps a noisy machine.
        std::vector<RelayResult> rounds;
        for (int round = 0; round < 3; ++round)
            rounds.push_back(benchRelay(signaling, echo, c.rooms, c.senders, perSender));
        // Returns the middle of three sorted values, so it depends on there being exactly three
        // rounds.
        const auto median = [&](double RelayResult::*field) {
            std::vector<double> values;
            for (const auto &one : rounds)
                values.push_back(one.*field);
            std::sort(values.begin(), values.end());
            return values[1];
        };
        // Memory fields come from the last round only; rates and CPU times are medians.
        RelayResult r = rounds.back();
        r.relayRate = median(&RelayResult::relayRate);
        r.echoRate = median(&RelayResult::echoRate);
        r.relayCpuMicros = median(&RelayResult::relayCpuMicros);
        r.echoCpuMicros = median(&RelayResult::echoCpuMicros);
        std::printf("relay %3d room(s) x %d sender(s): %9.0f msg/s | echo %9.0f msg/s | ratio %.2f (target >= 0.5)"
                    " | server CPU per message %.2f us, echo %.2f us\n",
                    c.rooms, c.senders, r.relayRate, r.echoRate, r.relayRate / r.echoRate, r.relayCpuMicros,
                    r.echoCpuMicros);
        // Only the 100-room case reaches 400 connections. Its total is 100 × (4 + 1) = 500.
        if (r.rssAt400KiB > 0)
            std::printf("server resident memory: %.1f MB at 400 connections (100 receivers + 300 senders), %.1f MB at %d (target < 100 MB)\n",
                        r.rssAt400KiB / 1024.0, r.rssAllKiB / 1024.0, c.rooms * (c.senders + 1));
    }
    // The Child destructors terminate both servers on return.
    return 0;
}
