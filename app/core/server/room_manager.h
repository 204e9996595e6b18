#pragma once

#include <QHash>
#include <QString>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace lumivex {

// Fills the buffer with random bytes. The product uses the OpenSSL CSPRNG;
// tests inject a deterministic source.
using RandomBytes = std::function<void(unsigned char *data, std::size_t size)>;
RandomBytes secureRandomBytes();

class RoomFullException : public std::runtime_error {
public:
    RoomFullException() : std::runtime_error("Room is full (max 4 senders)") {}
    QString message() const { return QString::fromUtf8(what()); }
};

// Every draw for a free PIN hit a PIN that an open room holds.
class NoFreePinError : public std::runtime_error {
public:
    NoFreePinError() : std::runtime_error("no free PIN found") {}
};

struct Sender {
    QString id;
};

class Room {
public:
    static constexpr int maxSenders = 4;

    Room(QString id, QString pin) : _id(std::move(id)), _pin(std::move(pin)) {}

    const QString &id() const { return _id; }
    const QString &pin() const { return _pin; }
    // Current senders, ordered by admission (ids compare by admission number).
    std::vector<Sender> senders() const;
    int senderCount() const { return int(_senders.size()); }

    // Throws RoomFullException when four senders are in the room.
    Sender addSender();
    void removeSender(const QString &id);
    void updatePin(QString pin) { _pin = std::move(pin); }

private:
    QString _id;
    QString _pin;
    int _senderCount = 0; // admissions ever made; sender ids are never reused
    std::map<int, Sender> _senders; // keyed by admission number
};

// Open rooms by PIN and the trust tokens that admit to them. In memory only.
class RoomManager {
public:
    // Draws of a free PIN before giving up (NoFreePinError). With 1,000,000 PINs
    // and a handful of rooms a second draw is already rare; giving up beats
    // spinning the event loop when nearly every PIN is held.
    static constexpr int maxPinDraws = 1000;

    explicit RoomManager(RandomBytes random = secureRandomBytes());

    // Throws NoFreePinError when no free PIN is found.
    std::shared_ptr<Room> createRoom();
    std::shared_ptr<Room> findByProof(const QString &salt, const QString &proof) const;
    std::shared_ptr<Room> findByTrustToken(const QString &token) const;
    QString issueTrustToken(const std::shared_ptr<Room> &room);
    // Throws NoFreePinError (the room then keeps its old PIN).
    QString regenerate(const std::shared_ptr<Room> &room);
    void close(const std::shared_ptr<Room> &room);

    int roomCount() const { return int(_rooms.size()); }
    int tokenCount() const { return int(_trustTokens.size()); }

    QString randomId(const QString &prefix);
    QString randomPin();

private:
    QString _freePin();

    RandomBytes _random;
    QHash<QString, std::shared_ptr<Room>> _rooms; // PIN -> room; PINs are unique
    QHash<QString, std::shared_ptr<Room>> _trustTokens;
};

} // namespace lumivex
