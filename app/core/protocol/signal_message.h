#pragma once

#include <QString>
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace lumivex {

using Json = nlohmann::ordered_json;

// The signaling envelope: one compact JSON object per WebSocket text frame.
// Immutable; every field but `type` is optional (a null QString means absent),
// and a null `payload` means no payload.
class SignalMessage {
public:
    explicit SignalMessage(QString type, QString from = {}, QString to = {}, QString name = {},
                           QString pin = {}, QString roomId = {}, QString reason = {},
                           Json payload = nullptr);

    const QString &type() const { return _type; }
    const QString &from() const { return _from; }
    const QString &to() const { return _to; }
    const QString &name() const { return _name; }
    const QString &pin() const { return _pin; }
    const QString &roomId() const { return _roomId; }
    const QString &reason() const { return _reason; }
    const Json &payload() const & { return _payload; }
    // Lets a relay pass a parsed payload on without copying it.
    Json payload() && { return std::move(_payload); }

    // Keys in wire order; absent fields are left out, payload entries kept as they are.
    Json toJson() const;
    // Compact UTF-8 JSON text. Throws nlohmann::json::exception on text that is not valid UTF-8.
    std::string encode() const;
    QString toString() const;

    // Never throws: anything malformed gives nothing.
    static std::optional<SignalMessage> tryParse(std::string_view text);
    static std::optional<SignalMessage> tryParse(const QString &text);
    // Throws std::invalid_argument when an envelope field is neither a string nor null.
    static SignalMessage fromJson(const Json &object);

    bool operator==(const SignalMessage &) const = default;

private:
    QString _type;
    QString _from;
    QString _to;
    QString _name;
    QString _pin;
    QString _roomId;
    QString _reason;
    Json _payload;
};

} // namespace lumivex
