// The trust store against a real preferences file and a real Secret Service
// (a throwaway gnome-keyring on a private session bus, see keyring_session.sh).
#include "core/storage/trust_store.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <unistd.h>

using namespace lumivex;
using namespace std::chrono;

namespace {

} // namespace

// Defining PrintTo inside Qt's namespace lets argument-dependent lookup find it, so a failed
// expectation on QString values prints the text in quotes rather than raw bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// Every test gets a fresh temporary directory, so the preferences file does not exist until a test
// or the store writes it.
struct Fixture : ::testing::Test {
    QTemporaryDir dir;
    QString settingsFile() const { return dir.filePath(QStringLiteral("prefs.ini")); }

    // Each test keeps its own credential item so that tests cannot see each other's tokens.
    TrustStore::Options options() const
    {
        TrustStore::Options o;
        o.settingsFile = settingsFile();
        // Appending the current test's name gives every test its own credential item, so a token
        // saved in one test is never read by another.
        o.credentialService = QStringLiteral("lumivex-test-%1")
                                  .arg(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        return o;
    }
    // waitFor runs a nested event loop until the store's asynchronous creation finishes.
    std::unique_ptr<TrustStore> open() { return QCoro::waitFor(TrustStore::create(options())); }

    void storeSetting(const char *key, const QString &value)
    {
        // A QSettings of its own, destroyed at the end of the call, writes the value to disk
        // before the store reads the file.
        QSettings settings(settingsFile(), QSettings::IniFormat);
        settings.setValue(QLatin1String(key), value);
    }
    QVariant setting(const char *key)
    {
        // A fresh QSettings reads the file as it is on disk now, so it sees what the store last
        // wrote.
        QSettings settings(settingsFile(), QSettings::IniFormat);
        return settings.value(QLatin1String(key));
    }
    QByteArray settingsBytes()
    {
        // The raw bytes let tests check that no token text appears anywhere in the file; a missing
        // file reads as empty.
        QFile file(settingsFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // What the Secret Service itself holds for this test's item (read with libsecret's own tool).
    QString secretServiceItems()
    {
        // secret-tool lists every item whose server attribute is this test's service name; both
        // output streams are joined so a match in either counts, and a tool that fails to start
        // leaves the text empty.
        QProcess tool;
        tool.start(QStringLiteral("secret-tool"),
                   {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"), options().credentialService});
        tool.waitForFinished(10'000);
        return QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError());
    }
};

// Collects each entry's token value in list order, so an order check and a content check become
// one comparison.
QStringList tokensOf(const QList<TextMap> &devices)
{
    QStringList tokens;
    for (const auto &entry : devices)
        tokens << textValue(entry, QStringLiteral("token"));
    return tokens;
}

using TrustedSenders = Fixture;
using SenderTokens = Fixture;

TEST_F(TrustedSenders, ReaddingMovesToTheEndWithNewNameAndTimeAndPersists)
{
    // The time lives behind a shared pointer so the clock lambda and the test see the same value;
    // advancing it here changes what the store reads next.
    auto clockValue = std::make_shared<system_clock::time_point>(system_clock::from_time_t(1'741'467'857) + 512ms);
    auto o = options();
    o.loadSenderTokens = false;
    o.clock = [clockValue] { return *clockValue; };
    auto store = QCoro::waitFor(TrustStore::create(o));
    EXPECT_TRUE(store->getTrustedDevices().isEmpty());

    EXPECT_TRUE(QCoro::waitFor(store->addTrustedDevice(QStringLiteral("s1"), QStringLiteral("Laptop"))));
    EXPECT_TRUE(QCoro::waitFor(store->addTrustedDevice(QStringLiteral("s2"), QStringLiteral("Masaüstü"))));
    *clockValue += 3s + 384us;
    // Adding an existing token again removes the old entry, so s1 ends up after s2 rather than
    // staying first.
    EXPECT_TRUE(QCoro::waitFor(store->addTrustedDevice(QStringLiteral("s1"), QStringLiteral("Laptop 2"))));

    const auto devices = store->getTrustedDevices();
    ASSERT_EQ(tokensOf(devices), (QStringList{"s2", "s1"}));
    const TextMap last = devices.last();
    // An entry is an ordered list of key/value pairs; a fresh one has exactly token, name and
    // pairedAt, in that order.
    ASSERT_EQ(last.size(), 3);
    EXPECT_EQ(last[0].first, "token");
    EXPECT_EQ(last[1], qMakePair(QStringLiteral("name"), QStringLiteral("Laptop 2")));
    EXPECT_EQ(last[2], qMakePair(QStringLiteral("pairedAt"), TrustStore::formatLocalTime(*clockValue)));
    EXPECT_TRUE(textValue(last, QStringLiteral("pairedAt")).endsWith(QStringLiteral(".512384")));

    // Compact JSON text in the preferences, and a fresh store reads the same list back.
    const QString stored = setting(TrustStore::receiverKey).toString();
    // No spaces between members and the non-ASCII name stored as it is show the stored text is
    // compact, unescaped JSON.
    EXPECT_TRUE(stored.startsWith(QStringLiteral("[{\"token\":\"s2\",\"name\":\"Masaüstü\",\"pairedAt\":\""))) << stored.toStdString();
    // A second store built from the same options must read back an identical list, proving the
    // write reached the file.
    EXPECT_EQ(QCoro::waitFor(TrustStore::create(o))->getTrustedDevices(), devices);
}

TEST_F(TrustedSenders, BadStoredShapesReadEmptyAndAreReplacedByTheNextWrite)
{
    // The fourth value shows that one entry with a non-string name makes the whole list read
    // empty, valid first entry included.
    const QStringList badValues = {
        QStringLiteral("not json"),
        QStringLiteral("{\"token\":\"a\"}"),
        QStringLiteral("[1]"),
        QStringLiteral("[{\"token\":\"a\",\"name\":\"A\",\"pairedAt\":\"x\"},{\"token\":\"b\",\"name\":5,\"pairedAt\":\"x\"}]"),
        QStringLiteral("[{\"token\":\"a\",\"name\":null}]"),
    };
    for (const QString &bad : badValues) {
        SCOPED_TRACE(bad.toStdString());
        storeSetting(TrustStore::receiverKey, bad);
        auto store = open();
        EXPECT_TRUE(store->getTrustedDevices().isEmpty());
        // Revoking a token that is absent from the empty list still succeeds and writes an empty
        // array over the bad value.
        EXPECT_TRUE(QCoro::waitFor(store->revokeTrustedDevice(QStringLiteral("a"))));
        EXPECT_EQ(setting(TrustStore::receiverKey).toString(), QStringLiteral("[]"));

        storeSetting(TrustStore::receiverKey, bad);
        store = open();
        // Adding replaces the bad value as well, leaving only the new entry.
        EXPECT_TRUE(QCoro::waitFor(store->addTrustedDevice(QStringLiteral("c"), QStringLiteral("C"))));
        EXPECT_EQ(tokensOf(store->getTrustedDevices()), QStringList{"c"});
    }
}

TEST_F(TrustedSenders, RevokeKeepsOtherEntriesAsStoredAndWritesBackWhenNothingMatches)
{
    // Extra members and entries without a token survive every rewrite untouched.
    const QString stored = QStringLiteral(
        "[{\"token\":\"a\",\"name\":\"A\",\"pairedAt\":\"2025-01-01T00:00:00.000\",\"note\":\"x\"},"
        "{\"name\":\"no token\"},"
        "{\"token\":\"b\",\"name\":\"B\",\"pairedAt\":\"2025-01-02T00:00:00.000\"}]");
    storeSetting(TrustStore::receiverKey, stored);
    auto store = open();
    // With no match the list is written back anyway, and the stored text comes out identical,
    // extra note member and member order included.
    EXPECT_TRUE(QCoro::waitFor(store->revokeTrustedDevice(QStringLiteral("zzz"))));
    EXPECT_EQ(setting(TrustStore::receiverKey).toString(), stored);

    EXPECT_TRUE(QCoro::waitFor(store->revokeTrustedDevice(QStringLiteral("a"))));
    EXPECT_EQ(setting(TrustStore::receiverKey).toString(),
              QStringLiteral("[{\"name\":\"no token\"},{\"token\":\"b\",\"name\":\"B\",\"pairedAt\":\"2025-01-02T00:00:00.000\"}]"));
    // An empty token does not match the entry without a token, so both remaining entries stay.
    EXPECT_TRUE(QCoro::waitFor(store->revokeTrustedDevice(QString())));
    EXPECT_EQ(store->getTrustedDevices().size(), 2);
}

TEST_F(TrustedSenders, FailedWriteReachesTheCallerWhileTheCopyAlreadyChanged)
{
    // A directory where the preferences file should be cannot be written.
    auto o = options();
    // QSettings cannot write a file whose path is a directory, so every write fails here.
    o.settingsFile = dir.path();
    o.loadSenderTokens = false;
    auto store = QCoro::waitFor(TrustStore::create(o));
    EXPECT_FALSE(QCoro::waitFor(store->addTrustedDevice(QStringLiteral("s1"), QStringLiteral("A"))));
    // The in-memory list has already changed even though the write reported failure; the same
    // holds for revoking.
    EXPECT_EQ(tokensOf(store->getTrustedDevices()), QStringList{"s1"});
    EXPECT_FALSE(QCoro::waitFor(store->revokeTrustedDevice(QStringLiteral("s1"))));
    EXPECT_TRUE(store->getTrustedDevices().isEmpty());
}

TEST(TrustStoreTime, LocalIsoFormWithMicrosecondsOnlyWhenNotZero)
{
    const QByteArray oldTz = qgetenv("TZ");
    // XXX-3 is a POSIX TZ string, and tzset makes the C library apply it, so 21:04:17Z is
    // formatted as 00:04:17 the next day.
    qputenv("TZ", "XXX-3"); // three hours east of UTC, without needing tzdata
    tzset();
    const auto base = system_clock::from_time_t(1'741'467'857); // 2025-03-08T21:04:17Z
    const struct {
        microseconds offset;
        const char *expected;
    } cases[] = {
        {0us, "2025-03-09T00:04:17.000"},
        {512ms, "2025-03-09T00:04:17.512"},
        {512384us, "2025-03-09T00:04:17.512384"},
        {1us, "2025-03-09T00:04:17.000001"},
        {-1us, "2025-03-09T00:04:16.999999"},
    };
    // Whole seconds and whole milliseconds give three fraction digits, other microseconds give
    // six, and -1us borrows from the second to give 16.999999.
    for (const auto &c : cases)
        EXPECT_EQ(TrustStore::formatLocalTime(base + c.offset), QLatin1String(c.expected));
    // qgetenv returns a null array when TZ was unset, so unsetting it restores that state rather
    // than leaving an empty TZ.
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

TEST_F(SenderTokens, NothingStoredReadsNoneAndRemoveWritesNothing)
{
    auto store = open();
    EXPECT_EQ(store->getToken(QStringLiteral("10.0.0.2:8788")), std::nullopt);
    QCoro::waitFor(store->removeToken(QStringLiteral("10.0.0.2:8788")));
    // No secret line in the output means removing from an empty store created no credential item.
    EXPECT_FALSE(secretServiceItems().contains(QStringLiteral("secret")));
    EXPECT_EQ(open()->getToken(QStringLiteral("10.0.0.2:8788")), std::nullopt);
}

TEST_F(SenderTokens, SavedTokensLiveInTheSecretServiceOnlyAndReadBeforePersisting)
{
    auto store = open();
    auto first = store->saveToken(QStringLiteral("192.168.1.20:8788"), QStringLiteral("tok-00000000000000a1"));
    // Answered from memory before the credential store has even seen the write.
    EXPECT_EQ(store->getToken(QStringLiteral("192.168.1.20:8788")), QStringLiteral("tok-00000000000000a1"));
    // All three saves are in flight at once; awaiting them afterwards checks that overlapping
    // writes each succeed.
    auto second = store->saveToken(QStringLiteral("192.168.1.20"), QStringLiteral("tok-00000000000000b2"));
    auto third = store->saveToken(QStringLiteral("192.168.1.20:8788"), QStringLiteral("tok-00000000000000c3"));
    EXPECT_TRUE(QCoro::waitFor(first));
    EXPECT_TRUE(QCoro::waitFor(second));
    EXPECT_TRUE(QCoro::waitFor(third));

    // Exact-text addresses; a replaced token keeps its place.
    auto reopened = open();
    EXPECT_EQ(reopened->getToken(QStringLiteral("192.168.1.20:8788")), QStringLiteral("tok-00000000000000c3"));
    EXPECT_EQ(reopened->getToken(QStringLiteral("192.168.1.20")), QStringLiteral("tok-00000000000000b2"));
    // Addresses are compared as exact text, so a leading space finds nothing.
    EXPECT_EQ(reopened->getToken(QStringLiteral(" 192.168.1.20")), std::nullopt);

    const QString items = secretServiceItems();
    // All tokens live in one item as a single JSON object; the replaced key keeps its first
    // position.
    EXPECT_TRUE(items.contains(
        QStringLiteral("secret = {\"192.168.1.20:8788\":\"tok-00000000000000c3\",\"192.168.1.20\":\"tok-00000000000000b2\"}")))
        << items.toStdString();
    EXPECT_FALSE(settingsBytes().contains("tok-")); // never in the clear

    // The removal must persist, checked by a fresh store, while the other address keeps its token.
    QCoro::waitFor(reopened->removeToken(QStringLiteral("192.168.1.20")));
    EXPECT_EQ(reopened->getToken(QStringLiteral("192.168.1.20")), std::nullopt);
    auto again = open();
    EXPECT_EQ(again->getToken(QStringLiteral("192.168.1.20")), std::nullopt);
    EXPECT_EQ(again->getToken(QStringLiteral("192.168.1.20:8788")), QStringLiteral("tok-00000000000000c3"));
}

TEST_F(SenderTokens, PreferencesValueIsReadThenMovedAtTheNextWrite)
{
    // A non-string member such as odd is not readable as a token but is still carried into the
    // credential item.
    storeSetting(TrustStore::senderKey, QStringLiteral("{\"10.0.0.5:8788\":\"tok-old\",\"odd\":7}"));
    auto store = open();
    EXPECT_EQ(store->getToken(QStringLiteral("10.0.0.5:8788")), QStringLiteral("tok-old"));
    EXPECT_EQ(store->getToken(QStringLiteral("odd")), std::nullopt); // not a string
    EXPECT_TRUE(setting(TrustStore::senderKey).isValid());           // reading moves nothing

    EXPECT_TRUE(QCoro::waitFor(store->saveToken(QStringLiteral("10.0.0.6:8788"), QStringLiteral("tok-new"))));
    // The first successful save moves the preferences value into the Secret Service and deletes
    // the key from the file.
    EXPECT_FALSE(setting(TrustStore::senderKey).isValid());
    EXPECT_FALSE(settingsBytes().contains("tok-"));
    // Members of any type were carried over, in order.
    EXPECT_TRUE(secretServiceItems().contains(
        QStringLiteral("secret = {\"10.0.0.5:8788\":\"tok-old\",\"odd\":7,\"10.0.0.6:8788\":\"tok-new\"}")));
    auto reopened = open();
    EXPECT_EQ(reopened->getToken(QStringLiteral("10.0.0.5:8788")), QStringLiteral("tok-old"));
    EXPECT_EQ(reopened->getToken(QStringLiteral("10.0.0.6:8788")), QStringLiteral("tok-new"));
}

TEST_F(SenderTokens, WrongShapesReadNoneSaveReplacesThemRemoveLeavesThem)
{
    int round = 0;
    for (const QString &bad : {QStringLiteral("[\"a\"]"), QStringLiteral("nope"), QStringLiteral("\"x\"")}) {
        SCOPED_TRACE(bad.toStdString());
        auto o = options();
        // The suffix 1, 2, 3 gives each round an empty credential item, so the preferences value
        // is the only source.
        o.credentialService += QString::number(++round); // no credential item yet
        storeSetting(TrustStore::senderKey, bad);
        auto store = QCoro::waitFor(TrustStore::create(o));
        EXPECT_EQ(store->getToken(QStringLiteral("a")), std::nullopt);
        QCoro::waitFor(store->removeToken(QStringLiteral("a")));
        // Removing changes nothing here, so the wrong-shaped value stays in the preferences.
        EXPECT_EQ(setting(TrustStore::senderKey).toString(), bad); // left alone, not migrated
        EXPECT_TRUE(QCoro::waitFor(store->saveToken(QStringLiteral("a"), QStringLiteral("tok-a"))));
        EXPECT_FALSE(setting(TrustStore::senderKey).isValid());
        EXPECT_EQ(QCoro::waitFor(TrustStore::create(o))->getToken(QStringLiteral("a")), QStringLiteral("tok-a"));
    }
}

} // namespace

// Running again inside the keyring session means these tests talk to a throwaway Secret Service
// rather than the user's own.
int main(int argc, char **argv)
{
    // The Secret Service part needs a private session bus with a throwaway keyring:
    // run again inside one unless this is already it (listing the tests needs none).
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
    // LUMIVEX_KEYRING_SESSION marks a run already inside the session; without that check the
    // program would keep running itself again.
    if (!listing && !qEnvironmentVariableIsSet("LUMIVEX_KEYRING_SESSION")) {
        // The script is located next to this source file, so the source tree must be present where
        // the binary runs.
        const auto script = std::filesystem::path(__FILE__).parent_path() / "keyring_session.sh";
        // execv takes non-const char pointers, hence the casts; the list ends with a null pointer
        // as execv requires.
        std::vector<char *> args{const_cast<char *>(script.c_str())};
        // Resolving /proc/self/exe gives the script the real path of this binary; self must stay
        // alive until execv because args points into it.
        const std::string self = std::filesystem::canonical("/proc/self/exe").string();
        args.push_back(const_cast<char *>(self.c_str()));
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        // execv returns only on failure, so the error is reported and the run exits with status 1.
        execv(script.c_str(), args.data());
        perror("keyring_session.sh");
        return 1;
    }
    // The application object exists before any test so the nested event loops and D-Bus calls in
    // the store have one to run on.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
