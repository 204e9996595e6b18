#include "core/discovery/discovery_service.h"

#include <QNetworkDatagram>
#include <QStringDecoder>
#include <QTimer>
#include <QUdpSocket>

namespace lumivex {

DiscoveryService::DiscoveryService(QObject *parent) : DiscoveryService(Options{}, parent) {}

DiscoveryService::DiscoveryService(Options options, QObject *parent)
    : QObject(parent), _options(std::move(options))
{
}

DiscoveryService::~DiscoveryService() = default;

QByteArray DiscoveryService::beaconPayload(const QString &id, qint64 signalingPort)
{
    nlohmann::ordered_json beacon = nlohmann::ordered_json::object();
    beacon["id"] = id.toStdString();
    beacon["name"] = "Lumivex-TV";
    beacon["port"] = signalingPort;
    beacon["role"] = "receiver";
    return QByteArray::fromStdString(beacon.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void DiscoveryService::startBroadcasting(const QString &id)
{
    stopBroadcasting();
    // Encoded once: every beacon of this broadcast carries the same bytes.
    _beaconPayload = beaconPayload(id, _options.signalingPort);

    auto *socket = new QUdpSocket(this);
    if (!socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0)) {
        delete socket; // broadcasting stays idle; a later start tries again
        return;
    }
    _beaconSocket = socket;
    _sendBeacon();

    _beaconTimer = new QTimer(this);
    _beaconTimer->setInterval(_options.beaconInterval);
    connect(_beaconTimer, &QTimer::timeout, this, &DiscoveryService::_sendBeacon);
    _beaconTimer->start();
}

void DiscoveryService::stopBroadcasting()
{
    delete _beaconTimer;
    _beaconTimer = nullptr;
    if (_beaconSocket) {
        _beaconSocket->close();
        delete _beaconSocket;
        _beaconSocket = nullptr;
    }
}

void DiscoveryService::_sendBeacon()
{
    if (!_beaconSocket)
        return;
    // Qt sets SO_BROADCAST on its UDP sockets. A failed send is not looked at: the next tick tries again.
    _beaconSocket->writeDatagram(_beaconPayload, _options.broadcastAddress, _options.port);
}

void DiscoveryService::startListening()
{
    if (_listenSocket)
        return;
    auto *socket = new QUdpSocket(this);
    // Address reuse: several listeners on one machine (two senders, a test) share the port.
    if (!socket->bind(QHostAddress(QHostAddress::AnyIPv4), _options.port,
                      QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        delete socket; // listening stays idle and silent; a later start tries again
        return;
    }
    _listenSocket = socket;
    connect(socket, &QUdpSocket::readyRead, this, &DiscoveryService::_readDatagrams);

    _cleanupTimer = new QTimer(this);
    _cleanupTimer->setInterval(_options.sweepInterval);
    connect(_cleanupTimer, &QTimer::timeout, this, &DiscoveryService::_cleanupStalePeers);
    _cleanupTimer->start();
}

void DiscoveryService::stopListening()
{
    delete _cleanupTimer;
    _cleanupTimer = nullptr;
    if (_listenSocket) {
        _listenSocket->close();
        delete _listenSocket;
        _listenSocket = nullptr;
    }
    _order.clear();
    _devices.clear();
    _notifyListeners();
}

void DiscoveryService::dispose()
{
    if (_streamClosed)
        return;
    stopBroadcasting();
    stopListening();
    _streamClosed = true;
    QMetaObject::invokeMethod(this, [this] { Q_EMIT closed(); }, Qt::QueuedConnection);
}

QList<DiscoveredDevice> DiscoveryService::devices() const
{
    QList<DiscoveredDevice> list;
    list.reserve(_order.size());
    for (const QString &id : _order)
        list.append(*_devices.constFind(id));
    return list;
}

void DiscoveryService::_readDatagrams()
{
    // Qt signals readyRead once for a batch: drain it, or later datagrams go unnoticed.
    while (_listenSocket && _listenSocket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = _listenSocket->receiveDatagram();
        if (datagram.isValid())
            _handleDatagram(datagram.data(), datagram.senderAddress());
    }
}

void DiscoveryService::_handleDatagram(const QByteArray &data, const QHostAddress &sender)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(data);
    if (utf8.hasError())
        return; // not strict UTF-8

    bool isV4 = false;
    const quint32 v4 = sender.toIPv4Address(&isV4);
    const QString address = isV4 ? QHostAddress(v4).toString() : sender.toString();

    auto device = DiscoveredDevice::tryParse(text, address, _options.clock());
    if (!device)
        return;
    const auto known = _devices.find(device->id());
    if (known != _devices.end()) {
        // First heard wins: a refresh only keeps the entry alive.
        known->setLastSeen(device->lastSeen());
        return;
    }
    _order.append(device->id());
    _devices.insert(device->id(), *device);
    _notifyListeners();
}

void DiscoveryService::_cleanupStalePeers()
{
    const auto now = _options.clock();
    const qsizetype before = _order.size();
    _order.removeIf([&](const QString &id) {
        const auto it = _devices.constFind(id);
        if (now - it->lastSeen() <= _options.maxAge)
            return false;
        _devices.erase(it);
        return true;
    });
    if (_order.size() != before)
        _notifyListeners();
}

void DiscoveryService::_notifyListeners()
{
    if (_streamClosed)
        return;
    // Listeners hear of a change only after the step that made it has finished.
    QMetaObject::invokeMethod(
        this, [this, snapshot = devices()] { Q_EMIT devicesChanged(snapshot); }, Qt::QueuedConnection);
}

} // namespace lumivex
