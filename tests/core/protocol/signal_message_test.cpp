/*
 * Pins the wire format of SignalMessage. encode writes the envelope keys in a fixed order (type,
 * from, to, name, pin, roomId, reason, payload) and omits null fields. tryParse accepts only one
 * complete JSON object whose envelope fields are strings or null. A missing or null type reads
 * back as "error", and the payload keeps whatever JSON value it held and its own key order.
 * fromJson throws on a bad field where tryParse returns empty.
 */
#include "core/protocol/signal_message.h"

#include <gtest/gtest.h>

using lumivex::Json;
using lumivex::SignalMessage;

namespace {

TEST(SignalMessageEncode, WritesKeysInWireOrderAndSkipsAbsentFields)
{
    // The one-argument constructor leaves every other field null, so only type is written.
    EXPECT_EQ(SignalMessage("regen").encode(), R"({"type":"regen"})");
    EXPECT_EQ(SignalMessage("left", "s3").encode(), R"({"type":"left","from":"s3"})");

    // The constructor's positional order matches the order of the encoded keys.
    const SignalMessage all("error", "f", "t", "n", "000042", "room-1", "bad-pin", Json{{"k", 1}});
    EXPECT_EQ(all.encode(),
              R"({"type":"error","from":"f","to":"t","name":"n","pin":"000042","roomId":"room-1","reason":"bad-pin","payload":{"k":1}})");
    // toString gives the same text as encode, as a QString.
    EXPECT_EQ(all.toString(), QString::fromStdString(all.encode()));
}

TEST(SignalMessageEncode, KeepsNullsInsidePayloadAndWritesUnicodeAsItself)
{
    // JSON nulls inside the payload are kept; only null envelope fields are omitted.
    const Json ice = Json{{"candidate", "candidate:1"}, {"sdpMid", nullptr}, {"sdpMLineIndex", 0}};
    EXPECT_EQ(SignalMessage("ice", {}, "s1", {}, {}, {}, {}, ice).encode(),
              R"({"type":"ice","to":"s1","payload":{"candidate":"candidate:1","sdpMid":null,"sdpMLineIndex":0}})");
    EXPECT_EQ(SignalMessage("joined", "s1", {}, QStringLiteral("Oturma odası 📺")).encode(),
              "{\"type\":\"joined\",\"from\":\"s1\",\"name\":\"Oturma odası 📺\"}");
    // An empty string is present, not absent.
    EXPECT_EQ(SignalMessage("joined", "s1", {}, QLatin1String("")).encode(), R"({"type":"joined","from":"s1","name":""})");
}

TEST(SignalMessageParse, RejectsEverythingThatIsNotAnObjectWithStringFields)
{
    // Rejected inputs: empty text, non-JSON, JSON that is not an object, a non-string type or
    // other envelope field, an unterminated object, and trailing text after the object.
    const char *rejected[] = {
        "", "not json", "[1,2]", "\"text\"", "42", "true", "null", "{\"type\":5}",
        "{\"type\":\"x\",\"from\":{}}", "{\"type\":\"x\",\"reason\":[]}", "{\"type\":\"x\",\"pin\":123456}",
        "{\"type\":\"x\"", "{\"type\":\"x\"} trailing",
    };
    for (const char *text : rejected)
        EXPECT_FALSE(SignalMessage::tryParse(std::string_view(text)).has_value()) << text;
}

TEST(SignalMessageParse, ReadsFieldsTolerantly)
{
    // An empty object parses. type falls back to "error", and every other field, including
    // payload, is null.
    const auto empty = SignalMessage::tryParse(QStringLiteral("{}"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->type(), "error");
    EXPECT_TRUE(empty->reason().isNull());
    EXPECT_TRUE(empty->from().isNull());
    EXPECT_TRUE(empty->payload().is_null());

    // Explicit nulls act like missing fields, and unknown keys such as "extra" are ignored.
    const auto nulls = SignalMessage::tryParse(QStringLiteral(R"({"type":null,"from":null,"extra":1})"));
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->type(), "error");
    EXPECT_TRUE(nulls->from().isNull());

    // The payload may be any JSON value and compares equal to Json::parse of the same text.
    for (const char *payload : {R"("text")", "[1,2]", "7", R"({"a":null})"}) {
        const auto parsed = SignalMessage::tryParse(std::string(R"({"type":"whatever","payload":)") + payload + "}");
        ASSERT_TRUE(parsed) << payload;
        EXPECT_EQ(parsed->type(), "whatever");
        EXPECT_EQ(parsed->payload(), Json::parse(payload));
    }

    // The keys arrive in reverse wire order, and the payload lists b before a.
    const auto full = SignalMessage::tryParse(QStringLiteral(
        R"({"payload":{"b":1,"a":2},"reason":"r","roomId":"room-x","pin":"000042","name":"Ayşe","to":"s2","from":"s1","type":"offer"})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pin(), "000042");
    EXPECT_EQ(full->name(), QStringLiteral("Ayşe"));
    // Re-encoding puts the envelope in wire order and keeps the payload's own order.
    EXPECT_EQ(full->toString(),
              QStringLiteral(R"({"type":"offer","from":"s1","to":"s2","name":"Ayşe","pin":"000042","roomId":"room-x","reason":"r","payload":{"b":1,"a":2}})"));
}

TEST(SignalMessageParse, FromJsonThrowsOnNonStringField)
{
    // tryParse would return empty for this input; fromJson reports it with std::invalid_argument
    // instead.
    EXPECT_THROW(SignalMessage::fromJson(Json{{"type", "x"}, {"to", 3}}), std::invalid_argument);
    EXPECT_EQ(SignalMessage::fromJson(Json{{"type", "x"}, {"to", "s1"}}).to(), "s1");
}

} // namespace
