/*
 * Keeps open rooms keyed by their six-digit PIN, plus trust tokens that map to rooms, and draws
 * every id, PIN and token from an injected random-byte source. createRoom picks a PIN no open room
 * holds and registers the room under it. regenerate moves a registered room to a new PIN. close
 * removes the room and every token that points at it. Rooms hand out sender ids from a counter
 * that only grows, and hold at most four senders.
 */
#include "core/server/room_manager.h"

#include "core/protocol/pin_proof.h"

#include <openssl/rand.h>

#include <array>

namespace lumivex {

RandomBytes secureRandomBytes()
{
    // A return other than 1 means the bytes were not produced, so the call throws rather than
    // return an unfilled buffer.
    return [](unsigned char *data, std::size_t size) {
        if (RAND_bytes(data, int(size)) != 1)
            throw std::runtime_error("secure random source failed");
    };
}

std::vector<Sender> Room::senders() const
{
    std::vector<Sender> list;
    list.reserve(_senders.size());
    for (const auto &[number, sender] : _senders)
        list.push_back(sender);
    return list;
}

Sender Room::addSender()
{
    if (_senders.size() >= maxSenders)
        throw RoomFullException();
    // The counter grows before the id is built, so the first sender is s1; ids are not reused, so
    // after s1 and s2 join and s1 leaves, the next sender is s3.
    ++_senderCount;
    Sender sender{QStringLiteral("s%1").arg(_senderCount)};
    _senders.emplace(_senderCount, sender);
    return sender;
}

void Room::removeSender(const QString &id)
{
    // Linear search by id; an unknown id is ignored.
    for (auto it = _senders.begin(); it != _senders.end(); ++it) {
        if (it->second.id == id) {
            _senders.erase(it);
            return;
        }
    }
}

RoomManager::RoomManager(RandomBytes random) : _random(std::move(random)) {}

QString RoomManager::randomId(const QString &prefix)
{
    std::array<unsigned char, 8> bytes{};
    _random(bytes.data(), bytes.size());
    // Eight bytes as lower-case hex: the prefix "room" gives "room-" followed by 16 hex digits.
    return prefix + QLatin1Char('-')
        + QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()), bytes.size()).toHex());
}

QString RoomManager::randomPin()
{
    // Uniform over 0..999,999: reject the top of the 32-bit range that would bias the modulo.
    constexpr quint32 range = 1'000'000;
    // 0xFFFFFFFF % 1,000,000 is 967,295, so limit is 4,294,000,000, an exact multiple of the
    // range; values at or above it are drawn again.
    constexpr quint32 limit = 0xFFFFFFFFu - (0xFFFFFFFFu % range);
    quint32 value = 0;
    do {
        std::array<unsigned char, 4> bytes{};
        _random(bytes.data(), bytes.size());
        // Assembles the four bytes big-endian.
        value = quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3];
    } while (value >= limit);
    // Zero-padded to six digits: 4217 becomes "004217".
    return QStringLiteral("%1").arg(value % range, 6, 10, QLatin1Char('0'));
}

QString RoomManager::_freePin()
{
    // Draws are independent, so the same occupied PIN can come up more than once.
    for (int draw = 0; draw < maxPinDraws; ++draw) {
        QString pin = randomPin();
        if (!_rooms.contains(pin))
            return pin;
    }
    throw NoFreePinError();
}

std::shared_ptr<Room> RoomManager::createRoom()
{
    const QString pin = _freePin();
    auto room = std::make_shared<Room>(randomId(QStringLiteral("room")), pin);
    _rooms.insert(pin, room);
    return room;
}

std::shared_ptr<Room> RoomManager::findByProof(const QString &salt, const QString &proof) const
{
    for (auto it = _rooms.cbegin(); it != _rooms.cend(); ++it) {
        // Computes each room's proof for the sender's salt and compares it in constant time; the
        // scan stops at the first match, and its cost grows with the number of rooms.
        if (PinProof::equalsConstantTime(PinProof::compute(it.value()->pin(), salt), proof))
            return it.value();
    }
    return nullptr;
}

std::shared_ptr<Room> RoomManager::findByTrustToken(const QString &token) const
{
    // An unknown token gives a null shared_ptr.
    return _trustTokens.value(token);
}

QString RoomManager::issueTrustToken(const std::shared_ptr<Room> &room)
{
    QString token = randomId(QStringLiteral("tok"));
    // A token stays valid until close removes it together with its room.
    _trustTokens.insert(token, room);
    return token;
}

QString RoomManager::regenerate(const std::shared_ptr<Room> &room)
{
    // The room counts as registered only if its current PIN maps back to this very room; a closed
    // room is not put back.
    const auto current = _rooms.find(room->pin());
    const bool registered = current != _rooms.end() && current.value() == room;
    if (registered)
        _rooms.erase(current);
    QString pin;
    try {
        pin = _freePin();
    } catch (const NoFreePinError &) {
        // Restores the old registration so the room stays reachable under its old PIN.
        if (registered)
            _rooms.insert(room->pin(), room);
        throw;
    }
    room->updatePin(pin);
    // A room already closed stays out of the registry.
    if (registered)
        _rooms.insert(pin, room);
    return pin;
}

void RoomManager::close(const std::shared_ptr<Room> &room)
{
    const auto current = _rooms.find(room->pin());
    if (current != _rooms.end() && current.value() == room)
        _rooms.erase(current);
    // Drops every trust token for this room, so none of them admits a sender any more.
    _trustTokens.removeIf([&](const auto &entry) { return entry.value() == room; });
}

} // namespace lumivex
