/*
 * Tests PinProof. compute is checked against fixed HMAC-SHA256 vectors and must change when either
 * input changes; generateSalt must give 32 lower-case hex characters that differ between calls;
 * equalsConstantTime must match only on identical text, case included.
 */
#include "core/protocol/pin_proof.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

using lumivex::PinProof;

namespace {

TEST(PinProof, MatchesHmacSha256Vectors)
{
    // Reference values from an independent HMAC-SHA256 implementation.
    EXPECT_EQ(PinProof::compute("123456", "00112233445566778899aabbccddeeff"),
              "77ada289ffb9318a53a087b097970a068fb60046d95de4ba1f9f51f80552e623");
    // The salt is 32 copies of 'a'.
    EXPECT_EQ(PinProof::compute("000042", QString(32, QLatin1Char('a'))),
              "0f289df783cbbf3e7a0b59f1d54bd56f39b7ed0c79ee0e8a3c479bdc58be9626");
}

TEST(PinProof, AnyChangeOfPinOrSaltChangesTheProof)
{
    const QString salt = "00112233445566778899aabbccddeeff";
    const QString proof = PinProof::compute("123456", salt);
    EXPECT_EQ(proof, PinProof::compute("123456", salt));
    EXPECT_NE(proof, PinProof::compute("123457", salt));
    EXPECT_NE(proof, PinProof::compute("123456", "00112233445566778899aabbccddeefe"));
    EXPECT_NE(proof, PinProof::compute("23456", salt)); // leading characters matter
}

TEST(PinProof, SaltsAreFreshLowerCaseHex)
{
    // The anchors leave room for exactly 32 lower-case hex characters and nothing else.
    const QRegularExpression hex32("^[0-9a-f]{32}$");
    const QString first = PinProof::generateSalt();
    const QString second = PinProof::generateSalt();
    EXPECT_TRUE(hex32.match(first).hasMatch()) << first.toStdString();
    EXPECT_TRUE(hex32.match(second).hasMatch());
    // Two calls in a row must differ; a salt that repeats would fail here.
    EXPECT_NE(first, second);
}

TEST(PinProof, ComparisonIsExactAndCaseSensitive)
{
    const QString proof = PinProof::compute("123456", "salt");
    EXPECT_TRUE(PinProof::equalsConstantTime(proof, proof));
    EXPECT_FALSE(PinProof::equalsConstantTime(proof, proof.toUpper()));
    // Shorter and empty inputs must fail, so a prefix of the proof never counts as a match.
    EXPECT_FALSE(PinProof::equalsConstantTime(proof, proof.left(63)));
    EXPECT_FALSE(PinProof::equalsConstantTime(proof, QString()));
    QString lastDiffers = proof;
    // Changes only the last character to another digit ('1' if it was '0', otherwise '0'), so
    // every position up to the end must be compared.
    lastDiffers[63] = proof[63] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    EXPECT_FALSE(PinProof::equalsConstantTime(proof, lastDiffers));
}

} // namespace
