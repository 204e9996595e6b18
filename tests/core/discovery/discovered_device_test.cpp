/*
 * Unit tests for DiscoveredDevice: a table of beacon texts checks which ones tryParse accepts and
 * which fields it fills in, then endpoint, JSON output, id-based equality and hashing, and a round
 * trip through DiscoveryService::beaconPayload. Every table row is parsed with the same address
 * and the same time point, so accepted rows can compare all six fields exactly.
 */
#include "core/discovery/discovered_device.h"
#include "core/discovery/discovery_service.h"

#include <gtest/gtest.h>

#include <QSet>

#include <unordered_set>

using namespace lumivex;

namespace {

// One row of the parse table: the beacon text and the fields tryParse must yield. Name, port and
// role have defaults, so rejected rows give only the text and a null id.
struct ParseCase {
    const char *text;
    // Expected fields; a null id means "gives nothing".
    const char *id;
    const char *name = "";
    qint64 port = 0;
    const char *role = "";
};

TEST(DiscoveredDevice, ParseTable)
{
    const ParseCase cases[] = {
        {"{}", "10.0.0.7:8788", "Bilinmeyen Cihaz", 8788, "receiver"},
        {R"({"id":"192.168.1.20:8788","name":"Lumivex-TV","port":8788,"role":"receiver"})", "192.168.1.20:8788",
         "Lumivex-TV", 8788, "receiver"},
        {R"({"id":null,"name":null,"port":null,"role":null})", "10.0.0.7:8788", "Bilinmeyen Cihaz", 8788, "receiver"},
        {R"({"port":9000})", "10.0.0.7:9000", "Bilinmeyen Cihaz", 9000, "receiver"},
        {R"({"port":-5,"role":"sender","extra":[1,{}]})", "10.0.0.7:-5", "Bilinmeyen Cihaz", -5, "sender"},
        {R"({"id":"","name":"Salon TV 📺"})", "", "Salon TV 📺", 8788, "receiver"},
        {R"({"id":"a","id":"b"})", "b", "Bilinmeyen Cihaz", 8788, "receiver"},
        // Wrong member types give nothing.
        {R"({"port":"8788"})", nullptr},
        {R"({"port":8788.0})", nullptr},
        {R"({"port":8.788e3})", nullptr},
        {R"({"port":true})", nullptr},
        {R"({"port":18446744073709551615})", nullptr},
        {R"({"name":5})", nullptr},
        {R"({"role":{}})", nullptr},
        {R"({"id":1})", nullptr},
        // Not a JSON object.
        {"not json", nullptr},
        {"[1,2]", nullptr},
        {"42", nullptr},
        {"\"text\"", nullptr},
        {"null", nullptr},
        {"{} trailing", nullptr},
        {"", nullptr},
    };
    // One time point is passed to every parse, so lastSeen can be compared for equality instead of
    // within a window.
    const auto now = DiscoveredDevice::Clock::now();
    for (const auto &c : cases) {
        // Tags any failure with its input text, since all rows run inside one test.
        SCOPED_TRACE(c.text);
        const auto device = DiscoveredDevice::tryParse(QString::fromUtf8(c.text), QStringLiteral("10.0.0.7"), now);
        if (!c.id) {
            EXPECT_FALSE(device.has_value());
            continue;
        }
        // ASSERT rather than EXPECT, so the dereferences below never touch an empty optional.
        ASSERT_TRUE(device.has_value());
        EXPECT_EQ(device->id(), QString::fromUtf8(c.id));
        EXPECT_EQ(device->name(), QString::fromUtf8(c.name));
        EXPECT_EQ(device->port(), c.port);
        EXPECT_EQ(device->role(), QString::fromUtf8(c.role));
        EXPECT_EQ(device->address(), QStringLiteral("10.0.0.7"));
        EXPECT_EQ(device->lastSeen(), now);
    }
}

TEST(DiscoveredDevice, EndpointJsonAndIdentity)
{
    const DiscoveredDevice a(QStringLiteral("x"), QStringLiteral("TV"), QStringLiteral("192.168.1.20"), 8788,
                             QStringLiteral("receiver"));
    const DiscoveredDevice sameId(QStringLiteral("x"), QStringLiteral("Other"), QStringLiteral("10.0.0.1"), 1,
                                  QStringLiteral("sender"));
    const DiscoveredDevice other(QStringLiteral("y"), QStringLiteral("TV"), QStringLiteral("192.168.1.20"), 8788,
                                 QStringLiteral("receiver"));
    EXPECT_EQ(a.endpoint(), QStringLiteral("192.168.1.20:8788"));
    EXPECT_EQ(a.toJson().dump(), R"({"id":"x","name":"TV","port":8788,"role":"receiver"})");
    // Equality goes by id alone: sameId differs from a in every other field yet compares equal.
    // Both QSet and std::unordered_set must fold the three devices into two, so hashing must also
    // use only the id.
    EXPECT_EQ(a, sameId);
    EXPECT_NE(a, other);
    EXPECT_EQ(QSet<DiscoveredDevice>({a, sameId, other}).size(), 2);
    EXPECT_EQ(std::unordered_set<DiscoveredDevice>({a, sameId, other}).size(), 2u);
}

TEST(DiscoveredDevice, BeaconPayloadIsExactCompactJsonAndParsesBack)
{
    const QByteArray payload = DiscoveryService::beaconPayload(QStringLiteral("192.168.1.20:8788"));
    // The beacon must match byte for byte, with compact output and members in this exact order.
    EXPECT_EQ(payload, R"({"id":"192.168.1.20:8788","name":"Lumivex-TV","port":8788,"role":"receiver"})");
    const auto device = DiscoveredDevice::tryParse(QString::fromUtf8(payload), QStringLiteral("192.168.1.20"));
    ASSERT_TRUE(device.has_value());
    // Parsing the beacon and dumping it again must reproduce the same bytes, so tryParse and
    // toJson agree on the fields and on their order.
    EXPECT_EQ(device->toJson().dump(), payload.toStdString());
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
