/*
 * Implements the PIN proof: hex salts from OpenSSL's RAND_bytes, HMAC-SHA256 keyed with the PIN's
 * UTF-8 bytes over the salt's UTF-8 bytes, and a comparison that visits every character.
 */
#include "core/protocol/pin_proof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace lumivex {

QString PinProof::generateSalt()
{
    std::array<unsigned char, 16> bytes{};
    // A failing random source throws instead of returning a salt.
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1)
        throw std::runtime_error("secure random source failed");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes.data()), bytes.size()).toHex());
}

QString PinProof::compute(const QString &pin, const QString &salt)
{
    const QByteArray key = pin.toUtf8();
    const QByteArray message = salt.toUtf8();
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(),
         reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size()),
         mac.data(), &length);
    // For SHA-256, HMAC sets length to 32, giving 64 hex digits.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(mac.data()), int(length)).toHex());
}

bool PinProof::equalsConstantTime(const QString &expected, const QString &received)
{
    // Only a length mismatch ends the comparison early; for equal lengths, the XOR of each
    // character pair is OR-ed in, so any difference leaves a nonzero bit.
    if (expected.size() != received.size())
        return false;
    char16_t difference = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        difference |= char16_t(expected[i].unicode() ^ received[i].unicode());
    return difference == 0;
}

} // namespace lumivex
