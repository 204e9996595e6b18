/*
 * Decodes a relay frame once with RapidJSON and writes it back out as a type/from/payload object
 * without building a SignalMessage. tryRead copies the frame to UTF-8 in a buffer held by the
 * frame's Parsed state and parses it in place. It then refuses any frame whose output could differ
 * from the nlohmann path: parse errors, non-objects, doubles, rare control characters, duplicate
 * keys, or envelope fields that are neither string nor null. type and to are cached as QStrings.
 * encodeFrom later walks the same document, so the Parsed state must live as long as the
 * RelayFrame.
 */
#include "core/protocol/relay_codec.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>

namespace lumivex {

namespace {

using Value = rapidjson::Value;

// Control characters that both writers escape alike (\b \f \n \r \t); the others
// get \u00XX, in upper-case hex here and lower-case in nlohmann.
bool writesAlike(const char *text, rapidjson::SizeType length)
{
    for (rapidjson::SizeType i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Example: a tab (0x09) passes, but 0x01 fails, so any string holding 0x01 sends the whole
        // frame to the general path.
        if (c < 0x20 && c != '\b' && c != '\f' && c != '\n' && c != '\r' && c != '\t')
            return false;
    }
    return true;
}

bool writesAlike(const Value &value, int depth = 0)
{
    // A value nested more than 200 levels below the root fails the whole document, which also
    // bounds this recursion.
    if (depth > 200)
        return false; // leave deep documents to the general path
    if (value.IsDouble())
        return false; // number formatting differs between the libraries
    if (value.IsString())
        return writesAlike(value.GetString(), value.GetStringLength());
    if (value.IsArray()) {
        for (const Value &item : value.GetArray())
            if (!writesAlike(item, depth + 1))
                return false;
        return true;
    }
    if (value.IsObject()) {
        // Each key and value is checked, then the key is compared with every earlier key, so an
        // object with n members costs about n²/2 name comparisons.
        for (auto a = value.MemberBegin(); a != value.MemberEnd(); ++a) {
            if (!writesAlike(a->name.GetString(), a->name.GetStringLength()) || !writesAlike(a->value, depth + 1))
                return false;
            // nlohmann keeps the last of duplicate keys; leave those to it.
            for (auto b = value.MemberBegin(); b != a; ++b)
                if (b->name == a->name)
                    return false;
        }
        return true;
    }
    return true; // null, bool, integer
}

QString text(const Value &value)
{
    // Uses the stored length rather than scanning for a terminator.
    return QString::fromUtf8(value.GetString(), value.GetStringLength());
}

} // namespace

// Buffer and document share one heap allocation, so the document's string pointers into the buffer
// stay valid when a RelayFrame is moved.
struct RelayFrame::Parsed {
    QByteArray buffer; // parsed in place: the document points into it
    rapidjson::Document document;
};

// Private, so frames come only from tryRead, which needs the Parsed state allocated before
// parsing.
RelayFrame::RelayFrame() : _parsed(std::make_unique<Parsed>()) {}
RelayFrame::~RelayFrame() = default;
RelayFrame::RelayFrame(RelayFrame &&) noexcept = default;
RelayFrame &RelayFrame::operator=(RelayFrame &&) noexcept = default;

std::optional<RelayFrame> RelayFrame::tryRead(const QString &frame)
{
    RelayFrame relay;
    Parsed &parsed = *relay._parsed;
    parsed.buffer = frame.toUtf8();
    // An in-situ parse treats a NUL as the end of input, so a frame holding one would be read only
    // up to it; such frames are refused.
    if (parsed.buffer.contains('\0'))
        return std::nullopt;
    // The iterative flag parses without recursion, so deep nesting cannot exhaust the stack here;
    // writesAlike then refuses such documents.
    parsed.document.ParseInsitu<rapidjson::kParseIterativeFlag>(parsed.buffer.data());
    const rapidjson::Document &document = parsed.document;
    if (document.HasParseError() || !document.IsObject() || !writesAlike(document))
        return std::nullopt;
    // These are the keys SignalMessage::fromJson reads as strings; any other JSON type there makes
    // that path refuse the frame, so this path must refuse it too.
    for (const char *key : {"type", "from", "to", "name", "pin", "roomId", "reason"}) {
        const auto member = document.FindMember(key);
        if (member != document.MemberEnd() && !member->value.IsString() && !member->value.IsNull())
            return std::nullopt;
    }
    // A missing or null type is refused here, whereas the general path would turn it into "error".
    const auto type = document.FindMember("type");
    if (type == document.MemberEnd() || !type->value.IsString())
        return std::nullopt;
    relay._type = text(type->value);
    const auto to = document.FindMember("to");
    // A null or absent to leaves _to as a null QString.
    if (to != document.MemberEnd() && to->value.IsString())
        relay._to = text(to->value);
    return relay;
}

QString RelayFrame::encodeFrom(const QString &from) const
{
    const rapidjson::Document &document = _parsed->document;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("type");
    // tryRead already checked that type exists and is a string, so this lookup cannot miss.
    const Value &type = document["type"];
    writer.String(type.GetString(), type.GetStringLength());
    const QByteArray fromUtf8 = from.toUtf8();
    writer.Key("from");
    writer.String(fromUtf8.constData(), rapidjson::SizeType(fromUtf8.size()));
    // A null payload is left out, as SignalMessage does. Any other payload value is copied through
    // the writer token by token.
    const auto payload = document.FindMember("payload");
    if (payload != document.MemberEnd() && !payload->value.IsNull()) {
        writer.Key("payload");
        payload->value.Accept(writer);
    }
    writer.EndObject();
    return QString::fromUtf8(buffer.GetString(), qsizetype(buffer.GetSize()));
}

} // namespace lumivex
