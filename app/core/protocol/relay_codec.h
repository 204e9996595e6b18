#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace lumivex {

// Fast path for the server's hottest job: re-addressing an offer, answer or ice
// frame. It reads the frame with RapidJSON and writes
// {"type":…,"from":…,"payload":…}: the same text that SignalMessage::tryParse
// followed by encode() gives, at about a fifth of the cost (nlohmann's lexer
// dominated the relay profile).
//
// It only takes frames whose output it can write exactly like nlohmann would:
// well-formed objects without duplicate keys, string-or-null envelope fields,
// and no floating-point numbers or rare control characters anywhere. For every
// other frame tryRead gives nothing and the caller takes the general path.
class RelayFrame {
public:
    static std::optional<RelayFrame> tryRead(const QString &frame);

    ~RelayFrame();
    RelayFrame(RelayFrame &&) noexcept;
    RelayFrame &operator=(RelayFrame &&) noexcept;

    const QString &type() const { return _type; }
    const QString &to() const { return _to; } // null when absent
    QString encodeFrom(const QString &from) const;

private:
    struct Parsed;
    RelayFrame();

    std::unique_ptr<Parsed> _parsed;
    QString _type;
    QString _to;
};

} // namespace lumivex
