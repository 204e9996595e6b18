/*
 * Keeps two pairing records in memory and persists them: the receiver's device list as a compact
 * JSON array in the INI preferences, and the sender's address-to-token JSON object in the OS
 * credential store through QtKeychain. create() loads the list text and, unless loadSenderTokens
 * is false, awaits a keychain read, falling back to the senderKey preference entry when that read
 * fails. Receiver writes sync the settings file at once, while sender writes refresh the cached
 * text and decoded object through _setTokensText before awaiting a keychain write. Reads touch
 * only the cached copies.
 */
#include "core/storage/trust_store.h"

#include <QCoro/QCoroSignal>
#include <QLoggingCategory>
#include <QPointer>
#include <QSettings>

#include <qt6keychain/keychain.h>

#include <ctime>

namespace lumivex {

Q_LOGGING_CATEGORY(lcStorage, "lumivex.storage")

namespace {

using Json = nlohmann::ordered_json;

// An indent of -1 gives a single line with no spaces, and ensure_ascii false keeps non-ASCII text
// as raw UTF-8, e.g. [{"token":"a","name":"é"}].
std::string compact(const Json &value)
{
    // Texts come from QString, so they are valid UTF-8; replace rather than throw regardless.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A missing key gives nullopt, so a stored empty value stays distinguishable from a value that was
// never written.
std::optional<std::string> readSetting(QSettings &settings, const char *key)
{
    const QVariant value = settings.value(QLatin1String(key));
    if (!value.isValid())
        return std::nullopt;
    return value.toString().toStdString();
}

QList<TextMap> decodeDevices(const std::optional<std::string> &text)
{
    if (!text)
        return {};
    // With exceptions off, malformed text parses to a discarded value, which is not an array, so
    // bad JSON yields an empty list instead of throwing.
    const Json list = Json::parse(*text, nullptr, false);
    if (!list.is_array())
        return {};
    QList<TextMap> devices;
    devices.reserve(qsizetype(list.size()));
    for (const auto &element : list) {
        if (!element.is_object())
            return {}; // one bad element hides the whole list
        TextMap entry;
        for (const auto &[key, value] : element.items()) {
            // A member that is not a string, such as "pairedAt": 5, also empties the whole list.
            if (!value.is_string())
                return {};
            entry.append({QString::fromStdString(key), QString::fromStdString(value.get<std::string>())});
        }
        devices.append(std::move(entry));
    }
    return devices;
}

QList<TextMap> withoutToken(QList<TextMap> devices, const QString &token)
{
    devices.removeIf([&](const TextMap &entry) {
        const QString stored = textValue(entry, QStringLiteral("token"));
        // Entries without a token member give a null QString and are never removed. Every matching
        // entry goes, not just the first.
        return !stored.isNull() && stored == token;
    });
    return devices;
}

} // namespace

QString textValue(const TextMap &map, const QString &key)
{
    // Linear scan, so with duplicate keys the first one wins.
    for (const auto &[k, v] : map) {
        if (k == key)
            return v;
    }
    return {};
}

TrustStore::TrustStore(Options options) : _options(std::move(options))
{
    // Only create() can call this private constructor, so the stored data is always loaded before
    // any read.
    if (_options.settingsFile.isEmpty())
        _settings = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                QStringLiteral("Lumivex"), QStringLiteral("Lumivex"));
    else
        _settings = std::make_unique<QSettings>(_options.settingsFile, QSettings::IniFormat);
}

TrustStore::~TrustStore() = default;

QCoro::Task<std::unique_ptr<TrustStore>> TrustStore::create()
{
    co_return co_await create(Options{});
}

QCoro::Task<std::unique_ptr<TrustStore>> TrustStore::create(Options options)
{
    // Plain new because make_unique cannot reach the private constructor.
    std::unique_ptr<TrustStore> store(new TrustStore(std::move(options)));
    // Kept as raw text and decoded on each getTrustedDevices call.
    store->_sendersText = readSetting(*store->_settings, receiverKey);
    if (!store->_options.loadSenderTokens)
        co_return store;

    QKeychain::ReadPasswordJob job(store->_options.credentialService);
    // The job lives on the coroutine frame, so it must not delete itself once it finishes.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(store->_options.credentialAccount);
    job.start(); // finishes from the event loop, never inside start()
    co_await qCoro(&job, &QKeychain::Job::finished);

    if (job.error() == QKeychain::NoError) {
        store->_setTokensText(job.textData().toStdString());
    } else {
        // No item yet, or no credential store at all: an older version kept the tokens
        // in the preferences; use them until the next write moves them.
        if (job.error() != QKeychain::EntryNotFound)
            qCInfo(lcStorage) << "credential store unavailable:" << job.errorString();
        // A missing entry gives nullopt, which _setTokensText turns into an empty (null) token
        // object.
        store->_setTokensText(readSetting(*store->_settings, senderKey));
    }
    co_return store;
}

QString TrustStore::formatLocalTime(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    // Negative times are floored, e.g. -1 µs gives seconds -1 and fraction 999999, the last
    // microsecond of the previous second.
    auto seconds = micros / 1'000'000;
    auto fraction = micros % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    const std::time_t t = std::time_t(seconds);
    std::tm local{};
    // Converts using the process's time zone.
    localtime_r(&t, &local);
    char text[48];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                          int(fraction / 1000));
    // Appended at n, where the milliseconds end: fraction 123456 gives ".123456", while 123000
    // stays ".123".
    if (fraction % 1000 != 0)
        std::snprintf(text + n, sizeof text - size_t(n), "%03d", int(fraction % 1000));
    return QString::fromLatin1(text);
}

QList<TextMap> TrustStore::getTrustedDevices() const
{
    return decodeDevices(_sendersText);
}

QCoro::Task<bool> TrustStore::addTrustedDevice(const QString &token, const QString &name)
{
    // Re-pairing a token drops its old entry and appends a fresh one with a new pairedAt, so a
    // token appears at most once and the list follows pairing order.
    QList<TextMap> devices = withoutToken(getTrustedDevices(), token);
    devices.append({{QStringLiteral("token"), token},
                    {QStringLiteral("name"), name},
                    {QStringLiteral("pairedAt"), formatLocalTime(_options.clock())}});
    co_return _writeSenders(devices);
}

QCoro::Task<bool> TrustStore::revokeTrustedDevice(const QString &token)
{
    // Unknown tokens still rewrite the list, and with nothing stored this writes "[]".
    co_return _writeSenders(withoutToken(getTrustedDevices(), token));
}

bool TrustStore::_writeSenders(const QList<TextMap> &devices)
{
    Json list = Json::array();
    for (const TextMap &entry : devices) {
        Json object = Json::object();
        for (const auto &[key, value] : entry)
            object[key.toStdString()] = value.toStdString();
        list.push_back(std::move(object));
    }
    _sendersText = compact(list);
    _settings->setValue(QLatin1String(receiverKey), QString::fromStdString(*_sendersText));
    _settings->sync();
    // sync() reports a failed write only through status().
    if (_settings->status() != QSettings::NoError) {
        qCWarning(lcStorage) << "could not write the preferences file" << _settings->fileName();
        return false;
    }
    return true;
}

std::optional<QString> TrustStore::getToken(const QString &address) const
{
    if (!_tokens.is_object())
        return std::nullopt;
    const auto it = _tokens.find(address.toStdString());
    // A member for this address that is not a string is treated as no token.
    if (it == _tokens.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QCoro::Task<bool> TrustStore::saveToken(const QString &address, const QString &token)
{
    // Members of any type survive; a stored value that is not an object is dropped.
    Json tokens = _tokens.is_object() ? _tokens : Json::object();
    tokens[address.toStdString()] = token.toStdString();
    // Reparses the compacted text so _tokens and _tokensText stay in step.
    _setTokensText(compact(tokens));
    co_return co_await _persistTokens();
}

QCoro::Task<> TrustStore::removeToken(const QString &address)
{
    if (!_tokensText || !_tokens.is_object())
        co_return; // nothing stored, or a shape we leave alone
    Json tokens = _tokens;
    // Erasing an absent address changes nothing, but the unchanged object is still written back.
    tokens.erase(address.toStdString());
    _setTokensText(compact(tokens));
    co_await _persistTokens(); // a failed write is of no interest to the caller here
}

void TrustStore::_setTokensText(std::optional<std::string> text)
{
    _tokensText = std::move(text);
    // Any parse failure or non-object (array, number) becomes null, which getToken and saveToken
    // treat as having no tokens.
    _tokens = _tokensText ? Json::parse(*_tokensText, nullptr, false) : Json();
    if (!_tokens.is_object())
        _tokens = Json();
}

QCoro::Task<bool> TrustStore::_persistTokens()
{
    // The store may be destroyed while the write is awaited, so after resuming only self is
    // dereferenced.
    QPointer<TrustStore> self(this);
    QKeychain::WritePasswordJob job(_options.credentialService);
    job.setAutoDelete(false);
    job.setInsecureFallback(false); // a secret is never written in the clear
    job.setKey(_options.credentialAccount);
    // Absent text is written as an empty secret.
    job.setTextData(QString::fromStdString(_tokensText.value_or(std::string())));
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);

    if (job.error() != QKeychain::NoError) {
        qCWarning(lcStorage) << "could not write the trust tokens to the credential store:" << job.errorString();
        co_return false;
    }
    // The tokens are safely in the credential store now: drop the copy an older version left in the clear.
    if (self && self->_settings->contains(QLatin1String(senderKey))) {
        self->_settings->remove(QLatin1String(senderKey));
        self->_settings->sync();
    }
    co_return true;
}

} // namespace lumivex
