#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "save_param_sfo.h"
#include "savedata/param_sfo.h"

namespace {

using kelvane::savedata::ParamSfo;
using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

struct Record {
    uint16_t key_offset;
    uint16_t format;
    uint32_t length;
    uint32_t max_length;
    uint32_t data_offset;
};

// A file laid out by hand: header, the records, then `tail` (keys and data)
// at offset 20 + 16 * records; the table offsets are given as they are.
Bytes hand_file(uint32_t key_table, uint32_t data_table, uint32_t count, const std::vector<Record>& records,
                const std::string& tail) {
    Bytes b(20 + 16 * records.size() + tail.size(), 0);
    b[1] = 'P';
    b[2] = 'S';
    b[3] = 'F';
    put32(b, 4, 0x0101);
    put32(b, 8, key_table);
    put32(b, 12, data_table);
    put32(b, 16, count);
    for (size_t i = 0; i < records.size(); ++i) {
        const size_t at = 20 + 16 * i;
        put16(b, at, records[i].key_offset);
        put16(b, at + 2, records[i].format);
        put32(b, at + 4, records[i].length);
        put32(b, at + 8, records[i].max_length);
        put32(b, at + 12, records[i].data_offset);
    }
    std::copy(tail.begin(), tail.end(), b.begin() + 20 + 16 * static_cast<ptrdiff_t>(records.size()));
    return b;
}

// One text entry "AB" = "xy": keys at 36 ("AB\0\0"), data at 40 ("xy\0\0").
Bytes one_entry() { return hand_file(36, 40, 1, {{0, 0x0204, 3, 4, 0}}, std::string("AB\0\0xy\0\0", 8)); }

TEST(ParamSfo, AcceptsOrRejectsFilesByTheirBounds) {
    struct Case {
        const char* what;
        Bytes file;
        bool accepted;
    };
    Bytes nineteen = one_entry();
    nineteen.resize(19);
    Bytes not_magic = one_entry();
    not_magic[0] = 1;
    Bytes version0 = one_entry();
    put32(version0, 4, 0);
    Bytes version_ff = one_entry();
    put32(version_ff, 4, 0xFFFFFFFF);
    Bytes count_one_more = one_entry();
    put32(count_one_more, 16, 2);
    // 20 + 16 * 0x10000000 wraps to 20 in 32 bits.
    Bytes count_wraps = one_entry();
    put32(count_wraps, 16, 0x10000000);
    const Bytes over_max = hand_file(36, 40, 1, {{0, 0x0204, 3, 2, 0}}, std::string("AB\0\0xy\0\0", 8));
    const Bytes ends_at_end = hand_file(36, 40, 1, {{0, 0x0004, 4, 4, 0}}, std::string("AB\0\0wxyz", 8));
    const Bytes one_past_end = hand_file(36, 40, 1, {{0, 0x0004, 4, 4, 1}}, std::string("AB\0\0wxyz", 8));
    const Bytes key_past_end = hand_file(44, 36, 1, {{0, 0x0004, 0, 0, 0}}, std::string("AB\0\0wxyz", 8));
    // The data offset does not wrap: 0xFFFFFFF0 + 0x20 lies far outside.
    const Bytes data_would_wrap = hand_file(36, 0xFFFFFFF0, 1, {{0, 0x0004, 1, 1, 0x20}}, std::string("AB\0\0wxyz", 8));
    const std::vector<Case> cases = {
        {"19 bytes", nineteen, false},
        {"first byte not zero", not_magic, false},
        {"version 0", version0, true},
        {"version 0xFFFFFFFF", version_ff, true},
        {"a record more than fits", count_one_more, false},
        {"a count whose index size wraps in 32 bits", count_wraps, false},
        {"length over max length", over_max, false},
        {"value ending at the end", ends_at_end, true},
        {"value one byte past the end", one_past_end, false},
        {"key starting at the end", key_past_end, false},
        {"data offset that would wrap", data_would_wrap, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParamSfo::parse(c.file).has_value(), c.accepted) << c.what;
    }
}

TEST(ParamSfo, ReadsKeysAndRecordsAsTheConsoleDoes) {
    // A key without a zero byte runs to the end of the file.
    const Bytes unterminated = hand_file(40, 36, 1, {{0, 0x0004, 4, 4, 0}}, std::string("wxyzKEY", 7));
    const auto a = ParamSfo::parse(unterminated);
    ASSERT_TRUE(a.has_value());
    ASSERT_NE(a->binary("KEY"), nullptr);
    EXPECT_EQ(*a->binary("KEY"), (Bytes{'w', 'x', 'y', 'z'}));

    // Two records of one key: the later one holds.
    const Bytes twice = hand_file(52, 56, 2, {{0, 0x0404, 4, 4, 0}, {0, 0x0404, 4, 4, 4}},
                                  std::string("K\0\0\0\x01\0\0\0\x02\0\0\0", 12));
    const auto b = ParamSfo::parse(twice);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->entries().size(), 1u);
    EXPECT_EQ(b->integer("K"), 2u);

    // Unknown formats are kept; the typed getters do not answer for them.
    const Bytes odd_format = hand_file(36, 40, 1, {{0, 0x1234, 2, 4, 0}}, std::string("AB\0\0xy\0\0", 8));
    const auto c = ParamSfo::parse(odd_format);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->entries().at("AB").format, 0x1234);
    EXPECT_FALSE(c->string("AB").has_value());
    EXPECT_EQ(c->binary("AB"), nullptr);

    // A zero count reads as empty whatever the offsets say.
    const Bytes empty_count = hand_file(0xFFFFFFFF, 0xFFFFFFFF, 0, {}, "");
    const auto d = ParamSfo::parse(empty_count);
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->entries().empty());
}

TEST(ParamSfo, SettersKeepValuesWithinTheirMaximum) {
    ParamSfo sfo;
    sfo.set_string("LONG", std::string(200, 'a'), 128);
    EXPECT_EQ(sfo.entries().at("LONG").value.size(), 128u);
    EXPECT_EQ(sfo.entries().at("LONG").value.back(), 0);
    EXPECT_EQ(sfo.string("LONG"), std::string(127, 'a'));

    sfo.set_string("EMPTY", "", 16);
    EXPECT_EQ(sfo.entries().at("EMPTY").value, Bytes{0});
    EXPECT_EQ(sfo.string("EMPTY"), "");

    sfo.set_binary("LIST", Bytes(3200, 7), 3168);
    EXPECT_EQ(sfo.binary("LIST")->size(), 3168u);

    sfo.set_integer("NUMBER", 0x01020304);
    EXPECT_EQ(sfo.entries().at("NUMBER").value, (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(sfo.integer("NUMBER"), 0x01020304u);

    // Typed getters answer only for their own format.
    EXPECT_FALSE(sfo.integer("LONG").has_value());
    EXPECT_FALSE(sfo.string("NUMBER").has_value());
    EXPECT_EQ(sfo.binary("NUMBER"), nullptr);
    EXPECT_FALSE(sfo.string("MISSING").has_value());

    // A setter replaces the entry of the same key, format and all.
    sfo.set_integer("LONG", 5);
    EXPECT_EQ(sfo.integer("LONG"), 5u);
    EXPECT_EQ(sfo.entries().at("LONG").max_length, 4u);
}

TEST(ParamSfo, WritesTheCanonicalLayout) {
    // Out of order, slots with extra room and odd alignment.
    const Bytes scattered = hand_file(67, 52, 2, {{0, 0x0204, 2, 3, 7}, {2, 0x0004, 1, 2, 0}},
                                      std::string("\x09zzzzzz" "b\0\0\0\0\0\0\0" "B\0A\0", 19));
    const auto parsed = ParamSfo::parse(scattered);
    ASSERT_TRUE(parsed.has_value());
    const Bytes canonical = parsed->serialize();
    // Keys sorted at 52, data at 56: A's slot of 4 bytes, then B's.
    const Bytes expected = hand_file(52, 56, 2, {{0, 0x0004, 1, 2, 0}, {2, 0x0204, 2, 3, 4}},
                                     std::string("A\0B\0" "\x09\0\0\0" "b\0\0\0", 12));
    EXPECT_EQ(canonical, expected);
    EXPECT_EQ(ParamSfo::parse(canonical), parsed);

    const Bytes empty = ParamSfo().serialize();
    EXPECT_EQ(empty, hand_file(20, 20, 0, {}, ""));
    const auto empty_again = ParamSfo::parse(empty);
    ASSERT_TRUE(empty_again.has_value());
    EXPECT_TRUE(empty_again->entries().empty());
    EXPECT_FALSE(ParamSfo().data_offset("TITLE").has_value());
}

TEST(ParamSfo, LaysOutASaveAsTheConsoleDoes) {
    const ParamSfo sfo = savedata_test::save_param_sfo_model();
    const Bytes file = sfo.serialize();
    EXPECT_EQ(file.size(), 4912u);
    EXPECT_EQ(file[8] | file[9] << 8, 148);
    EXPECT_EQ(file[12] | file[13] << 8, 264);
    const std::pair<const char*, size_t> offsets[] = {
        {"CATEGORY", 264},           {"PARENTAL_LEVEL", 268},     {"SAVEDATA_DETAIL", 272},
        {"SAVEDATA_DIRECTORY", 1296}, {"SAVEDATA_FILE_LIST", 1360}, {"SAVEDATA_PARAMS", 4528},
        {"SAVEDATA_TITLE", 4656},     {"TITLE", 4784},
    };
    for (const auto& [key, offset] : offsets) {
        EXPECT_EQ(sfo.data_offset(key), offset) << key;
    }
    EXPECT_FALSE(sfo.data_offset("MISSING").has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[4784]), 11), "Vellor Vesk");

    const auto parsed = ParamSfo::parse(file);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, sfo);
    EXPECT_EQ(parsed->serialize(), file);
}

}  // namespace
