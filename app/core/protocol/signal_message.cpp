/*
 * Converts the signaling envelope between SignalMessage and nlohmann ordered JSON. Reading runs
 * tryParse, then fromJson, then stringField for each envelope key. stringField maps absent or null
 * fields to a null QString, keeps an empty string as empty text, and throws on any other type so
 * that tryParse can answer nothing. Writing runs through encode, which emits keys in a fixed order
 * and skips null fields.
 */
#include "core/protocol/signal_message.h"

#include <stdexcept>

namespace lumivex {

namespace {

QString stringField(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw std::invalid_argument(std::string("field is not a string: ") + key);
    const auto &text = it->get_ref<const std::string &>();
    // An empty string is present, not absent: keep it distinguishable from null.
    QString value = QString::fromStdString(text);
    // When the conversion yields a null QString for empty text, it is replaced with an empty one.
    if (value.isNull())
        value = QLatin1String("");
    return value;
}

// Writes only non-null values, so absent fields leave no key, while an empty string still writes
// "key":"".
void putField(Json &object, const char *key, const QString &value)
{
    if (!value.isNull())
        object[key] = value.toStdString();
}

} // namespace

SignalMessage::SignalMessage(QString type, QString from, QString to, QString name, QString pin,
                             QString roomId, QString reason, Json payload)
    : _type(std::move(type)), _from(std::move(from)), _to(std::move(to)), _name(std::move(name)),
      _pin(std::move(pin)), _roomId(std::move(roomId)), _reason(std::move(reason)),
      _payload(std::move(payload))
{
    // encode relies on type being written first: it opens the object there, and the payload is
    // appended with a leading comma.
    if (_type.isNull())
        _type = QLatin1String("");
}

Json SignalMessage::toJson() const
{
    Json object = Json::object();
    // type is always written, even as empty text; ordered_json keeps insertion order, which gives
    // the wire key order.
    object["type"] = _type.toStdString();
    putField(object, "from", _from);
    putField(object, "to", _to);
    putField(object, "name", _name);
    putField(object, "pin", _pin);
    putField(object, "roomId", _roomId);
    putField(object, "reason", _reason);
    if (!_payload.is_null())
        object["payload"] = _payload;
    return object;
}

std::string SignalMessage::encode() const
{
    // Same text as toJson().dump(), written field by field so that the payload,
    // which may hold a whole session description, is not copied first.
    std::string text;
    text.reserve(64);
    // Example: field("to", "s1") after {"type":"offer" appends ,"to":"s1"; the first field written
    // opens the object instead.
    const auto field = [&text](const char *key, const QString &value) {
        if (value.isNull())
            return;
        text += text.empty() ? "{\"" : ",\"";
        text += key;
        text += "\":";
        // Dumping a one-string Json quotes and escapes exactly like the whole-object dump, and
        // strict error handling throws on invalid UTF-8 rather than replacing bytes.
        text += Json(value.toStdString()).dump(-1, ' ', false, Json::error_handler_t::strict);
    };
    field("type", _type);
    field("from", _from);
    field("to", _to);
    field("name", _name);
    field("pin", _pin);
    field("roomId", _roomId);
    field("reason", _reason);
    if (!_payload.is_null()) {
        // The leading comma is correct because type, which is never null, was written first.
        text += ",\"payload\":";
        text += _payload.dump(-1, ' ', false, Json::error_handler_t::strict);
    }
    text += '}';
    return text;
}

QString SignalMessage::toString() const
{
    return QString::fromStdString(encode());
}

SignalMessage SignalMessage::fromJson(const Json &object)
{
    if (!object.is_object())
        throw std::invalid_argument("message is not a JSON object");
    // A missing or null type makes the message an "error"; an empty type stays empty.
    QString type = stringField(object, "type");
    if (type.isNull())
        type = QStringLiteral("error");
    // A missing payload becomes null, the same as a payload sent as null; any other value is kept
    // as it is.
    const auto payload = object.find("payload");
    return SignalMessage(type, stringField(object, "from"), stringField(object, "to"),
                         stringField(object, "name"), stringField(object, "pin"),
                         stringField(object, "roomId"), stringField(object, "reason"),
                         payload == object.end() ? Json() : *payload);
}

std::optional<SignalMessage> SignalMessage::tryParse(std::string_view text)
{
    // With exceptions off, bad input gives a discarded value instead of throwing.
    const Json decoded = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (decoded.is_discarded() || !decoded.is_object())
        return std::nullopt;
    try {
        return fromJson(decoded);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<SignalMessage> SignalMessage::tryParse(const QString &text)
{
    // The view points into utf8, which lives until the call returns.
    const QByteArray utf8 = text.toUtf8();
    return tryParse(std::string_view(utf8.constData(), size_t(utf8.size())));
}

} // namespace lumivex
