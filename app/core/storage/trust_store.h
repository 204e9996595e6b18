#pragma once

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QSettings;

namespace lumivex {

// One stored entry of the receiver's list: text members in their stored order.
using TextMap = QList<QPair<QString, QString>>;

// The value of `key` in `map`, or a null QString when it has none.
QString textValue(const TextMap &map, const QString &key);

// What each role remembers about pairings across runs. The receiver's list of
// paired senders lives in the preferences file; the sender's trust tokens are
// secrets and live only in the OS credential store (never in the clear).
//
// Reads come from an in-memory copy loaded by create(); writes change that copy
// first, so a read right after a write sees it, and then persist it.
class TrustStore : public QObject {
    Q_OBJECT
public:
    static constexpr const char *receiverKey = "quorbit_receiver_trusted_senders";
    static constexpr const char *senderKey = "quorbit_sender_trust_tokens";

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct Options {
        // INI file of the preferences; empty means the user's default Lumivex preferences.
        QString settingsFile;
        // The credential-store item that holds the sender's tokens.
        QString credentialService = QString::fromLatin1(senderKey);
        QString credentialAccount = QStringLiteral("lumivex");
        // The receiver has no tokens to load and should not touch the credential store.
        bool loadSenderTokens = true;
        Clock clock = [] { return std::chrono::system_clock::now(); };
    };

    ~TrustStore() override;

    static QCoro::Task<std::unique_ptr<TrustStore>> create();
    static QCoro::Task<std::unique_ptr<TrustStore>> create(Options options);

    // Receiver role. The writes resolve to false when the preferences could not be written;
    // the in-memory copy holds the new value either way.
    QCoro::Task<bool> addTrustedDevice(const QString &token, const QString &name);
    QList<TextMap> getTrustedDevices() const;
    QCoro::Task<bool> revokeTrustedDevice(const QString &token);

    // Sender role. saveToken resolves to false when the credential store refused the
    // write (for instance none is available): the token then lives in memory only.
    std::optional<QString> getToken(const QString &address) const;
    QCoro::Task<bool> saveToken(const QString &address, const QString &token);
    QCoro::Task<> removeToken(const QString &address);

    // Local time without zone: milliseconds always, microseconds only when not zero.
    static QString formatLocalTime(std::chrono::system_clock::time_point time);

private:
    explicit TrustStore(Options options);

    void _setTokensText(std::optional<std::string> text);
    bool _writeSenders(const QList<TextMap> &devices);
    QCoro::Task<bool> _persistTokens();

    Options _options;
    std::unique_ptr<QSettings> _settings;
    std::optional<std::string> _sendersText;
    std::optional<std::string> _tokensText;
    // getToken runs on every frame of the sender screen: keep the decoded object at hand
    // (null when the stored text is absent or not a JSON object).
    nlohmann::ordered_json _tokens;
};

} // namespace lumivex
