// The discovery service over real UDP sockets. It broadcasts to 255.255.255.255, so it
// only runs inside the private network namespace of tools/isolated (LUMIVEX_ISOLATED=1).
// Each test takes a free port of its own, so tests and real receivers never hear each other.
#include "core/discovery/discovery_service.h"
#include "support/qt_wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTimer>
#include <QUdpSocket>

#include <cstdio>
#include <memory>

using namespace lumivex;
using namespace std::chrono_literals;
using lumivex::test::spin;
using lumivex::test::waitUntil;

namespace {

// Binds port 0 so the OS picks an unused port, then reads it back; the probe closes on return,
// which leaves the port free for the test to bind.
quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    return probe.localPort();
}

// Every list the service delivers, in order.
struct Recorder {
    // Each devicesChanged emission is a separate entry, so size() counts emissions and earlier
    // entries keep each list exactly as it was delivered.
    QList<QList<DiscoveredDevice>> lists;
    int closedCount = 0;
    explicit Recorder(DiscoveryService &service)
    {
        QObject::connect(&service, &DiscoveryService::devicesChanged,
                         [this](const QList<DiscoveredDevice> &devices) { lists.append(devices); });
        QObject::connect(&service, &DiscoveryService::closed, [this] { ++closedCount; });
    }
    // Gives the ids of the latest emission in delivery order, or an empty list if nothing has
    // arrived yet.
    QStringList lastIds() const
    {
        QStringList ids;
        if (!lists.isEmpty())
            for (const auto &device : lists.last())
                ids << device.id();
        return ids;
    }
};

// Sends raw datagrams as a receiver (or a stranger) would.
struct RawSender {
    QUdpSocket socket;
    // Binds to a chosen source address, loopback by default, so the listener records that address
    // as the sender of each datagram.
    explicit RawSender(const QHostAddress &from = QHostAddress(QHostAddress::LocalHost)) { socket.bind(from, 0); }
    void send(const QByteArray &data, quint16 port, const QHostAddress &to = QHostAddress(QHostAddress::LocalHost))
    {
        socket.writeDatagram(data, to, port);
    }
};

class Discovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked before a port is picked, so a skipped test binds nothing. GTEST_SKIP returns
        // from SetUp, and the test body does not run.
        if (qgetenv("LUMIVEX_ISOLATED") != "1")
            GTEST_SKIP() << "broadcasts: run inside tools/isolated";
        port = freeUdpPort();
    }
    // Default options except the per-test port, so the listener and the broadcaster in one test
    // meet on the same port.
    DiscoveryService::Options options() const
    {
        DiscoveryService::Options o;
        o.port = port;
        return o;
    }
    quint16 port = 0;
};

TEST_F(Discovery, BroadcastBeaconIsHeardAtOnceWithItsExactPayload)
{
    // A plain socket sharing the port sees the bytes on the wire.
    QUdpSocket raw;
    // ShareAddress together with ReuseAddressHint lets this plain socket bind the same port as the
    // service's socket.
    ASSERT_TRUE(raw.bind(QHostAddress(QHostAddress::AnyIPv4), port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    DiscoveryService listener(options());
    Recorder heard(listener);
    listener.startListening();
    ASSERT_TRUE(listener.isListening());

    auto o = options();
    // With an hour between beacons, exactly one emission is the expected outcome.
    o.beaconInterval = 1h; // only the first beacon, sent at once, can arrive
    DiscoveryService receiver(o);
    receiver.startBroadcasting(QStringLiteral("10.78.0.1:8788"));
    ASSERT_TRUE(receiver.isBroadcasting());

    ASSERT_TRUE(waitUntil([&] { return heard.lists.size() == 1; }));
    ASSERT_EQ(heard.lists[0].size(), 1);
    const DiscoveredDevice &device = heard.lists[0][0];
    EXPECT_EQ(device.id(), QStringLiteral("10.78.0.1:8788"));
    EXPECT_EQ(device.name(), QStringLiteral("Lumivex-TV"));
    EXPECT_EQ(device.port(), 8788);
    EXPECT_EQ(device.role(), QStringLiteral("receiver"));
    // The address comes from the sender of the datagram. It must be plain IPv4, so an IPv4-mapped
    // IPv6 form fails the check; the endpoint joins it with the port from the beacon.
    EXPECT_EQ(QHostAddress(device.address()).protocol(), QAbstractSocket::IPv4Protocol) << device.address().toStdString();
    EXPECT_EQ(device.endpoint(), device.address() + QStringLiteral(":8788"));

    ASSERT_TRUE(waitUntil([&] { return raw.hasPendingDatagrams(); }));
    // The raw socket shows that the bytes on the wire equal beaconPayload for the same id.
    EXPECT_EQ(raw.receiveDatagram().data(), DiscoveryService::beaconPayload(QStringLiteral("10.78.0.1:8788")));
}

TEST_F(Discovery, RestartedBroadcastSendsOnlyTheNewId)
{
    QUdpSocket raw;
    ASSERT_TRUE(raw.bind(QHostAddress(QHostAddress::AnyIPv4), port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    auto o = options();
    // A short interval lets beacons with the new id pile up quickly; the wait below needs four of
    // them.
    o.beaconInterval = 10ms;
    DiscoveryService receiver(o);
    receiver.startBroadcasting(QStringLiteral("first"));
    receiver.startBroadcasting(QStringLiteral("second"));

    QList<QByteArray> payloads;
    ASSERT_TRUE(waitUntil([&] {
        while (raw.hasPendingDatagrams())
            payloads << raw.receiveDatagram().data();
        // Drains every pending datagram on each poll and stops once four beacons with the new id
        // have been seen.
        return payloads.count(DiscoveryService::beaconPayload(QStringLiteral("second"))) >= 4;
    }));
    // The first start sent its immediate beacon; its timer never ticked.
    EXPECT_LE(payloads.count(DiscoveryService::beaconPayload(QStringLiteral("first"))), 1);
    // Every captured datagram is one of the two payloads, so nothing else was sent on this port.
    EXPECT_EQ(payloads.count(DiscoveryService::beaconPayload(QStringLiteral("first"))) +
                  payloads.count(DiscoveryService::beaconPayload(QStringLiteral("second"))),
              payloads.size());

    receiver.stopBroadcasting();
    EXPECT_FALSE(receiver.isBroadcasting());
    // Lets any datagram already in flight arrive and drains it, then waits again. Any beacon sent
    // after stopBroadcasting would show up as a pending datagram.
    spin(20);
    while (raw.hasPendingDatagrams())
        raw.receiveDatagram();
    spin(50);
    EXPECT_FALSE(raw.hasPendingDatagrams());
}

TEST_F(Discovery, TwoProcessesShareThePortAndBothHearTheBeacon)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs this same binary with --listen-child, so a second process binds the port. main checks
    // for that flag before gtest starts.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--listen-child"), QString::number(port)});
    ASSERT_TRUE(child.waitForStarted(5000));
    QByteArray childOut;
    // Waits for the child's "listening" line so its socket is bound before the beacon goes out.
    // Output is accumulated because a read can return part of a line.
    ASSERT_TRUE(waitUntil([&] {
        childOut += child.readAllStandardOutput();
        return childOut.contains("listening\n");
    })) << childOut.toStdString();

    DiscoveryService listener(options());
    Recorder heard(listener);
    listener.startListening();
    ASSERT_TRUE(listener.isListening());
    auto o = options();
    o.beaconInterval = 50ms;
    DiscoveryService receiver(o);
    receiver.startBroadcasting(QStringLiteral("shared:8788"));

    // Both this process and the child must hear the beacon, which shows the port is shared across
    // processes.
    ASSERT_TRUE(waitUntil([&] { return heard.lastIds() == QStringList{"shared:8788"}; }));
    ASSERT_TRUE(waitUntil([&] {
        childOut += child.readAllStandardOutput();
        return childOut.contains("heard shared:8788\n");
    })) << childOut.toStdString();
    child.waitForFinished(5000);
    // Exit code 0 means the child heard a device. 2 would mean its bind failed and 3 that its
    // ten-second timer ran out.
    EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(Discovery, FirstHeardWinsAndRefreshesEmitNothing)
{
    // A shared, mutable time point is read by the injected clock, so the test moves time forward
    // without waiting.
    auto now = std::make_shared<DiscoveredDevice::Clock::time_point>(DiscoveredDevice::Clock::now());
    auto o = options();
    o.clock = [now] { return *now; };
    DiscoveryService listener(o);
    Recorder heard(listener);
    listener.startListening();
    const auto t0 = *now;

    RawSender loopback;
    RawSender lan{QHostAddress(QStringLiteral("10.78.0.1"))};
    loopback.send(R"({"id":"tv","name":"First","port":1000,"role":"receiver"})", port);
    // The first beacon, sent from loopback, fixes the entry's name, port, role and address.
    ASSERT_TRUE(waitUntil([&] { return heard.lists.size() == 1; }));

    *now += 5s;
    // Same id from elsewhere with other values, then beacons that must be ignored entirely.
    lan.send(R"({"id":"tv","name":"Second","port":2000,"role":"sender"})", port);
    // A port given as a string, invalid bytes and a JSON array are the same kinds of input the
    // parse table rejects.
    lan.send(R"({"id":"tv","port":"2000"})", port);
    lan.send("\xff\xfe{}", port);
    lan.send(R"([{"id":"tv"}])", port);
    // A new id works as a fence: when its list arrives, everything before it was handled.
    lan.send(R"({"id":"fence","role":"sender"})", port);
    // Waiting for list two, spinning 20 ms and then asserting there are still two shows that the
    // refresh from "Second" emitted nothing.
    ASSERT_TRUE(waitUntil([&] { return heard.lists.size() == 2; }));
    spin(20);
    ASSERT_EQ(heard.lists.size(), 2);
    ASSERT_EQ(heard.lastIds(), (QStringList{"tv", "fence"}));

    const DiscoveredDevice &tv = heard.lists[1][0];
    EXPECT_EQ(tv.name(), QStringLiteral("First"));
    EXPECT_EQ(tv.port(), 1000);
    EXPECT_EQ(tv.role(), QStringLiteral("receiver"));
    // The address stays loopback although the refresh came from 10.78.0.1.
    EXPECT_EQ(tv.address(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(tv.lastSeen(), t0 + 5s); // refreshed by the second beacon, nothing else taken from it
    // The fence comes after tv, so entries keep the order in which they were first heard.
    EXPECT_EQ(heard.lists[1][1].address(), QStringLiteral("10.78.0.1"));
    EXPECT_EQ(heard.lists[1][1].role(), QStringLiteral("sender"));
    // The first list is a snapshot: later changes do not reach it.
    EXPECT_EQ(heard.lists[0].size(), 1);
    EXPECT_EQ(heard.lists[0][0].lastSeen(), t0);
}

TEST_F(Discovery, SweepRemovesAReceiverOnlyWhenStrictlyOlderThanTheLimit)
{
    auto now = std::make_shared<DiscoveredDevice::Clock::time_point>(DiscoveredDevice::Clock::now());
    auto o = options();
    o.clock = [now] { return *now; };
    // Sweeps run every 5 ms, so the 60 ms spin below covers many of them; only the fake clock
    // decides a device's age.
    o.sweepInterval = 5ms;
    DiscoveryService listener(o);
    Recorder heard(listener);
    listener.startListening();
    RawSender sender;
    sender.send(R"({"id":"old"})", port);
    ASSERT_TRUE(waitUntil([&] { return heard.lists.size() == 1; }));
    *now += 4s;
    // "young" is heard 4 s after "old", so it stays well inside the limit for the rest of the
    // test.
    sender.send(R"({"id":"young"})", port);
    ASSERT_TRUE(waitUntil([&] { return heard.lists.size() == 2; }));

    *now += 4s; // "old" is exactly 8 s old: it stays through many sweeps
    spin(60);
    // There is neither an emission nor a removal: an age exactly equal to the 8 s limit is kept.
    EXPECT_EQ(heard.lists.size(), 2);
    EXPECT_EQ(listener.devices().size(), 2);

    *now += 1us;
    // One microsecond past the limit, a sweep drops "old" and delivers a list with only "young",
    // which is 4 s old.
    ASSERT_TRUE(waitUntil([&] { return heard.lists.size() == 3; }));
    EXPECT_EQ(heard.lastIds(), QStringList{"young"});

    // A swept id heard again goes to the end of the table.
    sender.send(R"({"id":"old"})", port);
    ASSERT_TRUE(waitUntil([&] { return heard.lists.size() == 4; }));
    EXPECT_EQ(heard.lastIds(), (QStringList{"young", "old"}));
}

TEST_F(Discovery, StopAndDisposeDeliverTheEmptyListAfterTheCall)
{
    DiscoveryService listener(options());
    Recorder heard(listener);
    listener.startListening();
    listener.startListening(); // ignored: still the one socket
    RawSender sender;
    sender.send(R"({"id":"a"})", port);
    ASSERT_TRUE(waitUntil([&] { return heard.lists.size() == 1; }));

    listener.stopListening();
    EXPECT_FALSE(listener.isListening());
    EXPECT_EQ(heard.lists.size(), 1); // not delivered from within the call
    // The empty list arrives later, through the event loop.
    ASSERT_TRUE(waitUntil([&] { return heard.lists.size() == 2; }));
    EXPECT_TRUE(heard.lists[1].isEmpty());

    listener.startListening();
    sender.send(R"({"id":"b"})", port);
    ASSERT_TRUE(waitUntil([&] { return heard.lists.size() == 3; }));
    // Broadcasting starts just before dispose, so the checks below show that dispose stops both
    // roles.
    listener.startBroadcasting(QStringLiteral("me"));
    listener.dispose();
    EXPECT_FALSE(listener.isListening());
    EXPECT_FALSE(listener.isBroadcasting());
    // dispose leads to exactly one closed signal and one empty list, both delivered after the call
    // has returned.
    ASSERT_TRUE(waitUntil([&] { return heard.closedCount == 1; }));
    ASSERT_EQ(heard.lists.size(), 4);
    EXPECT_TRUE(heard.lists[3].isEmpty());

    // Closed for good: nothing more is delivered.
    listener.startListening();
    sender.send(R"({"id":"c"})", port);
    // The spin gives any delivery a chance to happen; none is expected.
    spin(50);
    EXPECT_EQ(heard.lists.size(), 4);
    EXPECT_EQ(heard.closedCount, 1);
}

TEST_F(Discovery, BindFailureLeavesListeningIdleUntilALaterStart)
{
    // A socket that does not share its port keeps ours from binding.
    auto blocker = std::make_unique<QUdpSocket>();
    // DontShareAddress holds the port exclusively, so the service's shared bind fails.
    ASSERT_TRUE(blocker->bind(QHostAddress(QHostAddress::AnyIPv4), port, QUdpSocket::DontShareAddress));
    DiscoveryService listener(options());
    Recorder heard(listener);
    listener.startListening();
    // startListening does not report the failure itself; it shows only as isListening returning
    // false.
    EXPECT_FALSE(listener.isListening());

    // Destroying the blocker frees the port, so the next startListening can bind it.
    blocker.reset();
    listener.startListening();
    ASSERT_TRUE(listener.isListening());
    RawSender sender;
    sender.send(R"({"id":"late"})", port);
    ASSERT_TRUE(waitUntil([&] { return heard.lists.size() == 1; }));
    EXPECT_EQ(heard.lastIds(), QStringList{"late"});
}

// Child process: listens on the given port and reports the first receiver it hears.
int listenChild(quint16 port)
{
    DiscoveryService::Options o;
    o.port = port;
    DiscoveryService service(o);
    // On the first non-empty list, prints its first id, flushes so the parent's pipe sees it at
    // once, and ends the event loop with 0.
    QObject::connect(&service, &DiscoveryService::devicesChanged, [](const QList<DiscoveredDevice> &devices) {
        if (devices.isEmpty())
            return;
        std::printf("heard %s\n", qPrintable(devices.first().id()));
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    service.startListening();
    // Exit code 2 tells the parent that the bind failed.
    if (!service.isListening())
        return 2;
    std::printf("listening\n");
    std::fflush(stdout);
    // Exits with 3 if nothing is heard within ten seconds, so the child cannot hang the parent's
    // test.
    QTimer::singleShot(10'000, [] { QCoreApplication::exit(3); });
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Child mode is checked before InitGoogleTest, so gtest never sees the flag; the
    // QCoreApplication exists in both modes.
    if (argc == 3 && std::string_view(argv[1]) == "--listen-child")
        return listenChild(quint16(QByteArray(argv[2]).toUInt()));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
