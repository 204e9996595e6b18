#pragma once

#include "core/discovery/discovered_device.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>

class QTimer;
class QUdpSocket;

namespace lumivex {

// LAN discovery. A receiver broadcasts a small JSON beacon; a sender listens and keeps
// the receivers heard recently. Either half runs alone; both are passive and quiet:
// socket failures are swallowed and simply leave that half idle.
class DiscoveryService : public QObject {
    Q_OBJECT
public:
    struct Options {
        quint16 port = 41337;
        QHostAddress broadcastAddress = QHostAddress(QHostAddress::Broadcast);
        std::chrono::milliseconds beaconInterval{2000};
        std::chrono::milliseconds sweepInterval{3000};
        // Entries older than this (strictly) are swept out.
        std::chrono::microseconds maxAge{8'000'000};
        // The signaling port a receiver announces.
        qint64 signalingPort = 8788;
        std::function<DiscoveredDevice::Clock::time_point()> clock = [] { return DiscoveredDevice::Clock::now(); };
    };

    explicit DiscoveryService(QObject *parent = nullptr);
    explicit DiscoveryService(Options options, QObject *parent = nullptr);
    ~DiscoveryService() override;

    // Sends the first beacon at once and then one per interval. A second call restarts with the new id.
    void startBroadcasting(const QString &id);
    void stopBroadcasting();
    // Binds the shared discovery port; does nothing when already listening.
    void startListening();
    // Empties the table and announces the empty list.
    void stopListening();
    // Ends both halves; the last list (empty) is delivered, then closed().
    void dispose();

    bool isBroadcasting() const { return _beaconSocket != nullptr; }
    bool isListening() const { return _listenSocket != nullptr; }
    QList<DiscoveredDevice> devices() const;

    // The exact compact beacon: {"id":...,"name":"Lumivex-TV","port":...,"role":"receiver"}.
    static QByteArray beaconPayload(const QString &id, qint64 signalingPort = 8788);

Q_SIGNALS:
    // The whole table, in the order ids were first heard, after each change of its membership.
    // Always delivered from the event loop after the step that made the change.
    void devicesChanged(const QList<DiscoveredDevice> &devices);
    // After dispose(): no list follows.
    void closed();

private:
    void _sendBeacon();
    void _readDatagrams();
    void _handleDatagram(const QByteArray &data, const QHostAddress &sender);
    void _cleanupStalePeers();
    void _notifyListeners();

    Options _options;
    QByteArray _beaconPayload;
    QUdpSocket *_beaconSocket = nullptr;
    QTimer *_beaconTimer = nullptr;
    QUdpSocket *_listenSocket = nullptr;
    QTimer *_cleanupTimer = nullptr;
    QStringList _order; // ids in the order first heard
    QHash<QString, DiscoveredDevice> _devices;
    bool _streamClosed = false;
};

} // namespace lumivex
