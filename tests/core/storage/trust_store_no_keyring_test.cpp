// The trust store on a machine without any credential store: no session bus at all.
#include "core/storage/trust_store.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

using namespace lumivex;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

struct NoKeyring : ::testing::Test {
    QTemporaryDir dir;
    QString settingsFile() const { return dir.filePath(QStringLiteral("prefs.ini")); }
    std::unique_ptr<TrustStore> open()
    {
        TrustStore::Options o;
        o.settingsFile = settingsFile();
        return QCoro::waitFor(TrustStore::create(o));
    }
    QByteArray settingsBytes()
    {
        QFile file(settingsFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(NoKeyring, SaveTokenFailsToItsCallerAndKeepsTheTokenInMemoryOnly)
{
    auto store = open();
    auto save = store->saveToken(QStringLiteral("10.0.0.9:8788"), QStringLiteral("tok-secret-0000001"));
    EXPECT_EQ(store->getToken(QStringLiteral("10.0.0.9:8788")), QStringLiteral("tok-secret-0000001"));
    EXPECT_FALSE(QCoro::waitFor(save));
    EXPECT_EQ(store->getToken(QStringLiteral("10.0.0.9:8788")), QStringLiteral("tok-secret-0000001"));
    QCoro::waitFor(store->removeToken(QStringLiteral("10.0.0.9:8788"))); // failure swallowed
    EXPECT_EQ(store->getToken(QStringLiteral("10.0.0.9:8788")), std::nullopt);

    // Never written in the clear as a fallback.
    EXPECT_FALSE(settingsBytes().contains("tok-secret"));
    EXPECT_EQ(open()->getToken(QStringLiteral("10.0.0.9:8788")), std::nullopt);
}

TEST_F(NoKeyring, OldPreferencesValueStaysReadableAndIsNotDroppedByAFailedMove)
{
    const QString legacy = QStringLiteral("{\"10.0.0.5:8788\":\"tok-old\"}");
    QSettings(settingsFile(), QSettings::IniFormat).setValue(QLatin1String(TrustStore::senderKey), legacy);
    auto store = open();
    EXPECT_EQ(store->getToken(QStringLiteral("10.0.0.5:8788")), QStringLiteral("tok-old"));
    EXPECT_FALSE(QCoro::waitFor(store->saveToken(QStringLiteral("10.0.0.6:8788"), QStringLiteral("tok-new"))));
    EXPECT_EQ(store->getToken(QStringLiteral("10.0.0.6:8788")), QStringLiteral("tok-new"));
    // The old value is still where it was (deleting it would lose it); the new token is not there.
    EXPECT_EQ(QSettings(settingsFile(), QSettings::IniFormat).value(QLatin1String(TrustStore::senderKey)).toString(),
              legacy);
    EXPECT_FALSE(settingsBytes().contains("tok-new"));
}

TEST_F(NoKeyring, ReceiverListNeedsNoCredentialStore)
{
    auto store = open();
    EXPECT_TRUE(QCoro::waitFor(store->addTrustedDevice(QStringLiteral("s1"), QStringLiteral("Cihaz"))));
    const auto devices = open()->getTrustedDevices();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(textValue(devices[0], QStringLiteral("name")), QStringLiteral("Cihaz"));
}

} // namespace

int main(int argc, char **argv)
{
    // A bus address that leads nowhere: the credential store is unreachable, and nothing
    // falls back to autolaunching a bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumivex-no-bus");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
