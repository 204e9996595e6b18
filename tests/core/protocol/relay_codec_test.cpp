/*
 * Checks that RelayFrame::tryRead either accepts a frame, so that encodeFrom writes exactly the
 * text the general path writes, or declines it and leaves the frame to that path. generalRelay
 * rebuilds the general path: parse with SignalMessage::tryParse, keep only type and payload, set
 * from, and encode. Accepted frames are compared byte for byte with that result. Declined frames
 * include non-objects, non-string envelope fields, floats, exponents, duplicate keys, escapes the
 * encoder would spell differently and invalid surrogates.
 */
#include "core/protocol/relay_codec.h"
#include "core/protocol/signal_message.h"
#include "support/qt_wait.h"

#include <gtest/gtest.h>

using namespace lumivex;

namespace {

// What the general path relays: parse, keep type and payload, set from, encode.
std::optional<QString> generalRelay(const QString &frame, const QString &from)
{
    // A frame tryParse rejects yields nullopt. The accepted-frame test calls value() on the
    // result, so every frame there must also parse here.
    auto message = SignalMessage::tryParse(frame);
    if (!message)
        return std::nullopt;
    QString type = message->type();
    // Arguments follow the constructor order type, from, to, name, pin, roomId, reason, payload.
    // Only type, the new from and the payload survive, so any to, name or reason in the frame is
    // dropped.
    return SignalMessage(std::move(type), from, {}, {}, {}, {}, {}, std::move(*message).payload()).toString();
}

TEST(RelayFrame, WritesExactlyWhatTheGeneralPathWrites)
{
    // The doubled backslashes leave the JSON escape sequences \r\n in the text rather than raw
    // control characters.
    const QString sdp = QStringLiteral("v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\na=fmtp:111 minptime=10;useinbandfec=1\\r\\n");
    // Every frame here must be accepted: surrounding whitespace, reordered keys, literal and
    // escaped non-ASCII text, the largest unsigned 64-bit integer, negative zero, unknown keys and
    // an empty type.
    const QString taken[] = {
        R"({"type":"offer","payload":{"sdp":")" + sdp + R"(","type":"offer"}})",
        R"({"type":"ice","from":"s7","to":"s1","name":"x","reason":null,"payload":{"candidate":"candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host","sdpMid":null,"sdpMLineIndex":0}})",
        R"(  {"payload" : {"b":[1,-2,true,false,null,{"z":{}},[]],"a":"é😀\u00e9\ud83d\ude00\"\\/\t"}, "type":"answer"}  )",
        R"({"type":"ice","payload":null})",
        R"({"type":"ice"})",
        R"({"type":"ice","payload":"text"})",
        R"({"type":"ice","payload":18446744073709551615})",
        R"({"type":"ice","payload":-0})",
        R"({"type":"regen","extra":{"deep":[1,2]}})",
        R"({"type":"","to":""})",
    };
    for (const QString &frame : taken) {
        SCOPED_TRACE(frame.toStdString());
        const auto relay = RelayFrame::tryRead(frame);
        ASSERT_TRUE(relay);
        EXPECT_EQ(relay->encodeFrom("s1"), generalRelay(frame, "s1").value());
    }
    const auto addressed = RelayFrame::tryRead(R"({"type":"answer","to":"s3"})");
    EXPECT_EQ(addressed->type(), "answer");
    EXPECT_EQ(addressed->to(), "s3");
    // A frame without "to" reports a null string, not an empty one.
    EXPECT_TRUE(RelayFrame::tryRead(R"({"type":"answer"})")->to().isNull());
}

TEST(RelayFrame, LeavesEverythingElseToTheGeneralPath)
{
    // Each of these must be declined. The general path still accepts some of them: for duplicate
    // keys it keeps the last value, so {"x":1,"x":2} relays as {"x":2}.
    const QString declined[] = {
        "not json", "[1]", "\"x\"", "{\"type\":\"ice\"} x", "{}",
        R"({"type":null})",
        R"({"type":5})",
        R"({"type":"ice","to":{}})",
        R"({"type":"ice","payload":{"x":1.5}})",         // floating point
        R"({"type":"ice","payload":{"x":1e2}})",
        R"({"type":"ice","payload":{"x":"\u0001"}})",    // hex case of the escape differs
        R"({"type":"ice","payload":{"x":1,"x":2}})",     // duplicate keys
        R"({"type":"ice","type":"offer"})",
        R"({"type":"ice","payload":"\ud800"})",           // lone surrogate: invalid
    };
    for (const QString &frame : declined) {
        SCOPED_TRACE(frame.toStdString());
        EXPECT_FALSE(RelayFrame::tryRead(frame));
    }
    // Declined frames the general path accepts still relay, through it.
    EXPECT_EQ(generalRelay(R"({"type":"ice","payload":{"x":1,"x":2}})", "s1"), R"({"type":"ice","from":"s1","payload":{"x":2}})");
}

} // namespace
