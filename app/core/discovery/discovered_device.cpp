/*
 * Reads and writes the UDP discovery beacon of a receiver. tryParse reads the JSON text strictly,
 * fills missing or null members with defaults, and takes the address from the datagram's sender.
 * toJson writes the beacon shape back without the address or the time.
 */
#include "core/discovery/discovered_device.h"

#include <limits>

namespace lumivex {

DiscoveredDevice::DiscoveredDevice(QString id, QString name, QString address, qint64 port, QString role,
                                   Clock::time_point lastSeen)
    : _id(std::move(id)), _name(std::move(name)), _address(std::move(address)), _port(port),
      _role(std::move(role)), _lastSeen(lastSeen)
{
}

QString DiscoveredDevice::endpoint() const
{
    return _address + QLatin1Char(':') + QString::number(_port);
}

nlohmann::ordered_json DiscoveredDevice::toJson() const
{
    // ordered_json keeps the insertion order id, name, port, role; the address and lastSeen are
    // left out.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["id"] = _id.toStdString();
    object["name"] = _name.toStdString();
    object["port"] = _port;
    object["role"] = _role.toStdString();
    return object;
}

std::optional<DiscoveredDevice> DiscoveredDevice::tryParse(const QString &text, const QString &address,
                                                           Clock::time_point now)
{
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // the result is nullopt.
    const auto beacon = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (!beacon.is_object())
        return std::nullopt;

    // Absent and JSON null count alike.
    const auto member = [&](const char *key) -> const nlohmann::json * {
        const auto it = beacon.find(key);
        return it == beacon.end() || it->is_null() ? nullptr : &*it;
    };
    // Absent or null gives the fallback, a non-string refuses the whole beacon, and a string is
    // used as given.
    const auto textMember = [&](const char *key, QString fallback) -> std::optional<QString> {
        const auto *value = member(key);
        if (!value)
            return fallback;
        if (!value->is_string())
            return std::nullopt;
        return QString::fromStdString(value->get<std::string>());
    };

    const auto name = textMember("name", QString::fromUtf8(defaultName));
    if (!name)
        return std::nullopt;

    qint64 port = defaultPort;
    if (const auto *value = member("port")) {
        // Only a JSON integer: 8788.0 and 8.788e3 parse as floating point and are refused.
        if (!value->is_number_integer())
            return std::nullopt;
        if (value->is_number_unsigned() && value->get<quint64>() > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        port = value->get<qint64>();
    }

    const auto role = textMember("role", QStringLiteral("receiver"));
    const auto id = textMember("id", address + QLatin1Char(':') + QString::number(port));
    if (!role || !id)
        return std::nullopt;
    return DiscoveredDevice(*id, *name, address, port, *role, now);
}

} // namespace lumivex
