#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "made_up_keys.h"
#include "savedata/crypto_keys.h"
#include "savedata/declared_keys.h"

namespace {

using kelvane::CryptoKeys;
using kelvane::key_value;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const kelvane::Key16& key) { return Bytes(key.begin(), key.end()); }

TEST(KeyStore, FindsKeysByTheirNames) {
    CryptoKeys table = savedata_test::made_up_keys();
    table.tags[0x10].aes_key = savedata_test::made_up_key(1, 1);
    table.tags[0x20].raw = {1, 2, 3};
    table.tags[0x30] = {};
    const Bytes slot12 = bytes_of(savedata_test::made_up_slot_key(12));
    const Bytes key5 = bytes_of(savedata_test::made_up_savedata_key(5));
    struct Case {
        const char* name;
        std::optional<Bytes> expected;
    };
    const std::vector<Case> cases = {
        {" Kirk.AES.0C\t", slot12},
        {"kirk.aes.c", slot12},
        {"kirk.aes.100", std::nullopt},
        {"kirk.aes.g1", std::nullopt},
        {"kirk.aes.+f", std::nullopt},
        {"kirk.aes. f", std::nullopt},
        {"kirk.aes.0x", std::nullopt},
        {"kirk.aes.05", std::nullopt},  // an empty slot
        {"savedata.5", key5},
        {"savedata.05", key5},
        {"savedata.5x", std::nullopt},
        {"savedata.1", std::nullopt},
        {"savedata.", std::nullopt},
        {"tag.10", bytes_of(savedata_test::made_up_key(1, 1))},
        {"TAG.20", Bytes{1, 2, 3}},
        {"tag.30", std::nullopt},  // neither an AES key nor bytes
        {"tag.0x10", std::nullopt},
        {"tag.", std::nullopt},
        {"", std::nullopt},
        {"other", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(key_value(&table, c.name), c.expected) << '"' << c.name << '"';
    }
    EXPECT_FALSE(key_value(nullptr, "kirk.aes.0c").has_value());
    EXPECT_FALSE(key_value(kelvane::crypto_keys(), "tag.10").has_value());
}

TEST(KeyStore, StoresKeysByName) {
    CryptoKeys table = savedata_test::made_up_keys();
    const Bytes fifteen(15, 0x77);
    kelvane::store_named_key(table, "kirk.aes.03", fifteen);
    EXPECT_EQ(table.kirk_aes.at(3), savedata_test::made_up_slot_key(3));
    EXPECT_EQ(key_value(&table, "kirk.aes.03"), fifteen);

    const Bytes sixteen(16, 0x42);
    kelvane::store_named_key(table, "kirk.aes.1f", sixteen);
    EXPECT_EQ(bytes_of(table.kirk_aes.at(0x1f)), sixteen);
    EXPECT_EQ(key_value(&table, "KIRK.AES.1F"), sixteen);

    EXPECT_EQ(kelvane::parse_kirk_key_name("kirk.aes.ff"), 0xff);
    EXPECT_FALSE(kelvane::parse_kirk_key_name("Kirk.aes.ff").has_value());
}

TEST(KeyStore, ReadsTheProgramKeysFromTheKeysFile) {
    // The test environment's keys file holds the fifteen made-up keys.
    std::vector<const CryptoKeys*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = kelvane::crypto_keys(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const CryptoKeys* table : seen) {
        EXPECT_EQ(table, seen.front());
    }
    const CryptoKeys& table = *kelvane::crypto_keys();
    const CryptoKeys expected = savedata_test::made_up_keys();
    EXPECT_EQ(table.kirk_aes, expected.kirk_aes);
    EXPECT_EQ(table.savedata, expected.savedata);
    EXPECT_TRUE(table.named.empty());
    EXPECT_TRUE(table.tags.empty());
    EXPECT_TRUE(kelvane::keys_come_from_keys_file());
}

}  // namespace
