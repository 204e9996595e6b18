/*
 * Tests Room and RoomManager. A room admits at most four senders and numbers them s1, s2, and so
 * on without reusing ids. The manager draws six-digit PINs from an injectable RandomBytes source,
 * keeps the PINs of open rooms distinct and gives up after maxPinDraws collisions. It finds rooms
 * by a salted PIN proof or by a trust token. regenerate replaces a room's PIN but keeps its
 * tokens, and close forgets both. ScriptedRandom lets the PIN tests fix every draw.
 */
#include "core/protocol/pin_proof.h"
#include "core/server/room_manager.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <deque>

using namespace lumivex;

namespace {

// Hands out queued 32-bit values (big-endian) for PIN draws; anything else is zero bytes.
struct ScriptedRandom {
    // Shared so that copies made by source() and the test, which refills the queue between calls,
    // see the same values.
    std::shared_ptr<std::deque<quint32>> values = std::make_shared<std::deque<quint32>>();

    RandomBytes source() const
    {
        return [values = values](unsigned char *data, std::size_t size) {
            // Only 4-byte requests take from the queue. Once the queue is empty, they also get
            // zeros.
            if (size == 4 && !values->empty()) {
                const quint32 v = values->front();
                values->pop_front();
                // Most significant byte first, so 42 is written as 00 00 00 2A.
                data[0] = uchar(v >> 24), data[1] = uchar(v >> 16), data[2] = uchar(v >> 8), data[3] = uchar(v);
                return;
            }
            std::fill(data, data + size, 0);
        };
    }
};

TEST(Room, AdmitsFourSendersAndNeverReusesIds)
{
    Room room("room-0", "000000");
    for (const char *id : {"s1", "s2", "s3", "s4"})
        EXPECT_EQ(room.addSender().id, id);
    // The fifth addSender throws RoomFullException with this message and leaves the count at four.
    try {
        room.addSender();
        FAIL() << "fifth sender admitted";
    } catch (const RoomFullException &error) {
        EXPECT_EQ(error.message(), "Room is full (max 4 senders)");
    }
    EXPECT_EQ(room.senderCount(), 4);
    room.removeSender("s2");
    room.removeSender("s9"); // unknown: no effect
    // The id counter does not go back after s2 leaves, so the new sender is s5. senders() keeps
    // the remaining senders in order, with s5 appended.
    EXPECT_EQ(room.addSender().id, "s5");
    std::vector<QString> ids;
    for (const auto &sender : room.senders())
        ids.push_back(sender.id);
    EXPECT_EQ(ids, (std::vector<QString>{"s1", "s3", "s4", "s5"}));
}

TEST(RoomManager, IdentifiersHaveTheirShapes)
{
    RoomManager manager;
    const QRegularExpression roomId("^room-[0-9a-f]{16}$"), token("^tok-[0-9a-f]{16}$"), pin("^[0-9]{6}$");
    // Fifty rooms are each checked for the shape of their id, PIN and token. All stay open, so
    // roomCount is 50.
    for (int i = 0; i < 50; ++i) {
        const auto room = manager.createRoom();
        EXPECT_TRUE(roomId.match(room->id()).hasMatch()) << room->id().toStdString();
        EXPECT_TRUE(pin.match(room->pin()).hasMatch());
        EXPECT_TRUE(token.match(manager.issueTrustToken(room)).hasMatch());
    }
    EXPECT_EQ(manager.roomCount(), 50);
}

TEST(RoomManager, PinsKeepLeadingZerosAndOpenRoomsNeverShareOne)
{
    ScriptedRandom random;
    // 42 twice: the second room must draw again; 1,000,042 wraps to the same PIN.
    *random.values = {42, 42, 1'000'042, 7};
    RoomManager manager(random.source());
    const auto first = manager.createRoom();
    EXPECT_EQ(first->pin(), "000042");
    // The first room holds 000042. The second room therefore draws 42 and 1,000,042, which both
    // fold to 42, and settles on 7, zero-padded to six digits.
    const auto second = manager.createRoom();
    EXPECT_EQ(second->pin(), "000007");
}

TEST(RoomManager, PinDrawsAreUnbiasedAcrossTheWholeRange)
{
    ScriptedRandom random;
    // Values at the very top of the 32-bit range are rejected rather than folded onto low PINs.
    *random.values = {0xFFFFFFFFu, 999'999};
    RoomManager manager(random.source());
    // Folding 0xFFFFFFFF by remainder would give 967295. Getting 999999 shows the first value was
    // discarded and a new one drawn.
    EXPECT_EQ(manager.randomPin(), "999999");
}

TEST(RoomManager, GivesUpWhenNoFreePinIsDrawn)
{
    ScriptedRandom random;
    *random.values = {5};
    RoomManager manager(random.source());
    const auto room = manager.createRoom();
    // Every draw for the second room repeats the first room's PIN 5. createRoom therefore throws
    // NoFreePinError and registers no room.
    random.values->assign(RoomManager::maxPinDraws, 5);
    EXPECT_THROW(manager.createRoom(), NoFreePinError);
    EXPECT_EQ(manager.roomCount(), 1);
    // regenerate may hand back the same PIN: the old one is free at that point.
    random.values->assign(1, 5);
    EXPECT_EQ(manager.regenerate(room), "000005");
}

TEST(RoomManager, ProofsFindTheirRoomOnlyWithTheCurrentPin)
{
    RoomManager manager;
    const auto room = manager.createRoom();
    const auto other = manager.createRoom();
    const QString salt = PinProof::generateSalt();
    const QString oldProof = PinProof::compute(room->pin(), salt);
    // A proof matches only with the same salt and the exact text computed from the room's current
    // PIN. Upper-casing it, taking a 63-character prefix or using another salt finds nothing.
    EXPECT_EQ(manager.findByProof(salt, oldProof), room);
    EXPECT_EQ(manager.findByProof(salt, PinProof::compute(other->pin(), salt)), other);
    EXPECT_EQ(manager.findByProof(salt, oldProof.toUpper()), nullptr);
    EXPECT_EQ(manager.findByProof(salt, oldProof.left(63)), nullptr);
    EXPECT_EQ(manager.findByProof(PinProof::generateSalt(), oldProof), nullptr);

    const QString token = manager.issueTrustToken(room);
    const QString oldPin = room->pin();
    // regenerate may draw the same PIN again, so the loop repeats until the PIN changes. Then the
    // old proof finds nothing, while the trust token issued earlier still finds the room.
    QString newPin = manager.regenerate(room);
    while (newPin == oldPin) // one chance in a million
        newPin = manager.regenerate(room);
    EXPECT_EQ(room->pin(), newPin);
    EXPECT_EQ(manager.findByProof(salt, oldProof), nullptr);
    EXPECT_EQ(manager.findByProof(salt, PinProof::compute(newPin, salt)), room);
    EXPECT_EQ(manager.findByTrustToken(token), room);
}

TEST(RoomManager, CloseForgetsThePinAndEveryTokenOfThatRoomOnly)
{
    RoomManager manager;
    const auto room = manager.createRoom();
    const auto other = manager.createRoom();
    const QString tokenA = manager.issueTrustToken(room), tokenB = manager.issueTrustToken(room);
    const QString otherToken = manager.issueTrustToken(other);
    const QString salt = "salt";
    const QString proof = PinProof::compute(room->pin(), salt);

    // close drops this room's PIN and both of its tokens while the other room's token stays. A
    // second close changes no count.
    manager.close(room);
    EXPECT_EQ(manager.findByProof(salt, proof), nullptr);
    EXPECT_EQ(manager.findByTrustToken(tokenA), nullptr);
    EXPECT_EQ(manager.findByTrustToken(tokenB), nullptr);
    EXPECT_EQ(manager.findByTrustToken(otherToken), other);
    EXPECT_EQ(manager.findByTrustToken("tok-unknown"), nullptr);
    manager.close(room); // already gone: no effect
    EXPECT_EQ(manager.roomCount(), 1);
    EXPECT_EQ(manager.tokenCount(), 1);
}

} // namespace
