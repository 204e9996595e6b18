#pragma once

#include <QHashFunctions>
#include <QString>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

namespace lumivex {

// One receiver heard on the network. Identity is the beacon's id alone.
class DiscoveredDevice {
public:
    using Clock = std::chrono::system_clock;

    static constexpr const char *defaultName = "Bilinmeyen Cihaz";
    static constexpr qint64 defaultPort = 8788;

    DiscoveredDevice(QString id, QString name, QString address, qint64 port, QString role,
                     Clock::time_point lastSeen = Clock::now());

    const QString &id() const { return _id; }
    const QString &name() const { return _name; }
    const QString &address() const { return _address; }
    qint64 port() const { return _port; }
    const QString &role() const { return _role; }
    Clock::time_point lastSeen() const { return _lastSeen; }
    void setLastSeen(Clock::time_point time) { _lastSeen = time; }

    // Address and port, e.g. 192.168.1.20:8788: what a sender connects to.
    QString endpoint() const;
    // The beacon's own shape: id, name, port, role.
    nlohmann::ordered_json toJson() const;

    // A beacon's text, read strictly: wrong member types or anything but a JSON object
    // give nothing. `address` is the datagram's source, never taken from the beacon.
    static std::optional<DiscoveredDevice> tryParse(const QString &text, const QString &address,
                                                    Clock::time_point now = Clock::now());

    bool operator==(const DiscoveredDevice &other) const { return _id == other._id; }

private:
    QString _id;
    QString _name;
    QString _address;
    qint64 _port;
    QString _role;
    Clock::time_point _lastSeen;
};

inline size_t qHash(const DiscoveredDevice &device, size_t seed = 0) noexcept
{
    return qHash(device.id(), seed);
}

} // namespace lumivex

template<>
struct std::hash<lumivex::DiscoveredDevice> {
    size_t operator()(const lumivex::DiscoveredDevice &device) const noexcept { return qHash(device.id()); }
};
