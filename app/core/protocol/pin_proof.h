#pragma once

#include <QString>

namespace lumivex {

// Proof that a sender knows a room's PIN without sending it:
// HMAC-SHA256(key = PIN text, message = salt text) as 64 lower-case hex digits.
class PinProof {
public:
    // 16 bytes from the CSPRNG as 32 lower-case hex digits.
    static QString generateSalt();
    static QString compute(const QString &pin, const QString &salt);
    // Constant-time: never stops at the first differing character.
    static bool equalsConstantTime(const QString &expected, const QString &received);
};

} // namespace lumivex
