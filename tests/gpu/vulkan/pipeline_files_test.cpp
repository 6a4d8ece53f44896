/*
 * Tests the checks that stand between files on disk and the pipeline cache and key list taken from
 * them, using only bytes and temporary files, with no renderer started. Small builders make valid
 * cache data, keys and key files; each test then damages one word, length or count and looks at
 * whether the result is accepted, masked or refused. Whole-file reads and replacements run in a
 * scratch folder that is made and removed around each test. Key tests work at two levels: single
 * keys through their word arrays, and lists through the complete file format.
 */
#include "gpu/vulkan/pipeline_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

#include "tests/common/fifo.h"

namespace {

namespace gpu = kelvane::gpu;
namespace fs = std::filesystem;
using gpu::PipelineKey;

// Stores the word low byte first whatever the host's byte order: 0x10005 becomes 05 00 01 00. It
// writes in place and never grows the vector, so offset + 4 must not pass the end.
void put_word(std::vector<uint8_t>& bytes, size_t offset, uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// Copies the float's bit pattern instead of converting its value, so that -1.0f gives 0xBF800000
// and a NaN keeps its bits.
uint32_t bits(float value) {
    uint32_t b;
    std::memcpy(&b, &value, 4);
    return b;
}

gpu::PipelineCacheIdentity test_device() {
    gpu::PipelineCacheIdentity id;
    id.vendor_id = 0x10005;
    id.device_id = 0x42;
    // The bytes run from 0xA0 to 0xAF, all non-zero, so that the case which zeroes one uuid word
    // really changes the identity.
    for (int i = 0; i < 16; ++i) {
        id.uuid[i] = static_cast<uint8_t>(0xA0 + i);
    }
    return id;
}

// Builds the 32-byte header Vulkan puts at the start of pipeline cache data: its length, header
// version 1, vendor, device and uuid, with zero bytes after it. The size must be at least 32,
// because the uuid copy fills bytes 16 to 31.
std::vector<uint8_t> cache_data(const gpu::PipelineCacheIdentity& id, size_t size = 64) {
    std::vector<uint8_t> data(size);
    put_word(data, 0, 32);
    put_word(data, 4, 1);
    put_word(data, 8, id.vendor_id);
    put_word(data, 12, id.device_id);
    std::memcpy(data.data() + 16, id.uuid, 16);
    return data;
}

class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests running at the same time out of each
        // other's folder. The removal that follows clears what an earlier process with the same id
        // may have left.
        folder = fs::temp_directory_path() /
                 ("vesk_pipeline_files_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder;
};

TEST(PipelineCacheData, IsCheckedAgainstTheDevice) {
    const gpu::PipelineCacheIdentity id = test_device();
    struct Case {
        const char* name;
        size_t size;
        size_t offset;  // word to change, or size_t(-1)
        uint32_t word;
        const char* reason;
    };
    const size_t none = static_cast<size_t>(-1);
    const Case cases[] = {
        {"valid", 64, none, 0, ""},
        {"header only", 32, none, 0, ""},
        {"31 bytes", 31, none, 0, "too short"},
        {"empty", 0, none, 0, "too short"},
        {"header length 31", 64, 0, 31, "made by another device or driver"},
        {"header length past the data", 64, 0, 65, "made by another device or driver"},
        {"version 2", 64, 4, 2, "made by another device or driver"},
        {"other vendor", 64, 8, 0x10DE, "made by another device or driver"},
        {"other device", 64, 12, 0x43, "made by another device or driver"},
        {"other uuid", 64, 20, 0, "made by another device or driver"},
    };
    for (const Case& c : cases) {
        // The whole header is built first and only then cut to the case's size, since the builder
        // needs 32 bytes. The 31-byte case so loses just the last uuid byte, and a size of 0
        // leaves nothing.
        std::vector<uint8_t> data = cache_data(id, std::max<size_t>(c.size, 32));
        data.resize(c.size);
        // Changes are made after the cut, so a case may name an offset only when its size still
        // holds that word; those here all use 64 bytes.
        if (c.offset != none) {
            put_word(data, c.offset, c.word);
        }
        // An empty reason means the data is accepted.
        EXPECT_EQ(gpu::pipeline_cache_rejection(data, id), c.reason) << c.name;
    }
}

TEST_F(ScratchFolder, ACacheFileAboveTheCapIsNotRead) {
    const fs::path path = folder / "pipeline_cache.bin";
    std::string reason;
    EXPECT_TRUE(gpu::read_pipeline_cache_file(path, reason).empty());
    // A file that does not exist gives empty data and no reason, which tells a first run apart
    // from a file that was turned down.
    EXPECT_EQ(reason, "");
    {
        // The inner block closes the stream, so the three bytes are in the file before it is read.
        std::ofstream out(path, std::ios::binary);
        out << "abc";
    }
    EXPECT_EQ(gpu::read_pipeline_cache_file(path, reason).size(), 3u);
    // Grows the file to the first length past the cap; the added bytes read as zeros, so no large
    // buffer has to be written.
    fs::resize_file(path, gpu::kPipelineCacheFileCap + 1);
    EXPECT_TRUE(gpu::read_pipeline_cache_file(path, reason).empty());
    EXPECT_EQ(reason, "too large");
}

// A key whose set values all fit the widths their words are masked to, such as 0x1ABC within the
// 13 stencil bits, so that a round trip must return it unchanged. Both pixel scales are positive
// because a 16-bit key with a zero scale is refused.
PipelineKey sixteen_bit_key() {
    PipelineKey key;
    key.blend = true;
    key.source_factor = 10;
    key.destination_factor = 3;
    key.equation = 2;
    key.depth_test = true;
    key.depth_function = 6;
    key.cull = true;
    key.write_mask = 0x7;
    key.alpha_mode = 4;
    key.stencil = 0x1ABC;
    key.stencil_values = 0x123456;
    key.color_test = 5;
    key.depth_clamp = true;
    key.color_reference = 0xABCDEF;
    key.sixteen = 2;
    key.dither = true;
    key.dither_rows01 = 0x89ABCDEF;
    key.dither_rows23 = 0x01234567;
    key.fix_source = 0x102030;
    key.fix_destination = 0x405060;
    key.pixel_scale_x = 2.0f;
    key.pixel_scale_y = 3.0f;
    key.untextured = true;
    return key;
}

TEST(PipelineKeyWords, RoundTripAKey) {
    const PipelineKey key = sixteen_bit_key();
    const auto back = gpu::pipeline_key_from_words(gpu::pipeline_key_words(key));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == key);
}

// Each case overwrites one word of a valid key. Out-of-range integers are masked or reset and the
// key survives, while a bad pixel scale, in word 23 for x or 24 for y, refuses the whole key. NaN
// is refused even for a 32-bit key, which may have a zero scale. A 16-bit key needs a finite scale
// above zero: negative zero fails, but the smallest subnormal, bit pattern 1, passes.
TEST(PipelineKeyWords, AreMaskedOrRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        uint32_t word;
        uint32_t value;
        bool sixteen_bit;  // start from the 16-bit key, else from a 32-bit one
        bool refused;
        // Null where the key is refused, or where being accepted is all the case asks.
        void (*check)(const PipelineKey&);
    };
    const Case cases[] = {
        {"boolean 2 is true", 0, 2, false, false, [](const PipelineKey& k) { EXPECT_TRUE(k.blend); }},
        {"write mask 4 bits", 9, 0xFF, false, false, [](const PipelineKey& k) { EXPECT_EQ(k.write_mask, 0xFu); }},
        {"alpha mode 7 reads 0", 12, 7, false, false, [](const PipelineKey& k) { EXPECT_EQ(k.alpha_mode, 0u); }},
        {"alpha mode 4 kept", 12, 4, false, false, [](const PipelineKey& k) { EXPECT_EQ(k.alpha_mode, 4u); }},
        {"stencil 13 bits", 13, 0xFFFFFFFF, false, false,
         [](const PipelineKey& k) { EXPECT_EQ(k.stencil, 0x1FFFu); }},
        {"stencil values 24 bits", 14, 0xFFFFFFFF, false, false,
         [](const PipelineKey& k) { EXPECT_EQ(k.stencil_values, 0xFFFFFFu); }},
        {"word 15 of 0xF", 15, 0xF, false, false,
         [](const PipelineKey& k) {
             // 0xF fills the three colour-test bits and the depth-clamp bit above them; the
             // untextured flag lies higher in the word, so it takes the 0xFF case to set it.
             EXPECT_EQ(k.color_test, 7u);
             EXPECT_TRUE(k.depth_clamp);
             EXPECT_FALSE(k.untextured);
         }},
        {"word 15 of 0xFF", 15, 0xFF, false, false,
         [](const PipelineKey& k) {
             EXPECT_EQ(k.color_test, 7u);
             EXPECT_TRUE(k.depth_clamp);
             EXPECT_TRUE(k.untextured);
         }},
        {"colour mask 24 bits", 17, 0xFFFFFFFF, false, false,
         [](const PipelineKey& k) { EXPECT_EQ(k.color_mask, 0xFFFFFFu); }},
        {"word 18 of 0xFF", 18, 0xFF, true, false,
         [](const PipelineKey& k) {
             EXPECT_EQ(k.sixteen, 3u);
             EXPECT_TRUE(k.dither);
         }},
        {"fixed source 24 bits", 21, 0xFF102030, false, false,
         [](const PipelineKey& k) { EXPECT_EQ(k.fix_source, 0x102030u); }},
        {"fixed destination 24 bits", 22, 0xFF405060, false, false,
         [](const PipelineKey& k) { EXPECT_EQ(k.fix_destination, 0x405060u); }},
        {"zero scale of a 32-bit key", 23, bits(0.0f), false, false,
         [](const PipelineKey& k) { EXPECT_EQ(k.pixel_scale_x, 0.0f); }},
        {"zero scale of a 16-bit key", 23, bits(0.0f), true, true, nullptr},
        {"negative scale of a 16-bit key", 24, bits(-1.0f), true, true, nullptr},
        {"negative zero scale of a 16-bit key", 24, 0x80000000u, true, true, nullptr},
        {"NaN scale", 23, bits(nan), false, true, nullptr},
        {"infinite scale", 24, bits(inf), true, true, nullptr},
        {"subnormal scale of a 16-bit key", 24, 1, true, false, nullptr},
    };
    for (const Case& c : cases) {
        PipelineKey start;
        if (c.sixteen_bit) {
            start = sixteen_bit_key();
        } else {
            start.pixel_scale_x = 0.0f;
            start.pixel_scale_y = 0.0f;
        }
        auto words = gpu::pipeline_key_words(start);
        words[c.word] = c.value;
        const auto key = gpu::pipeline_key_from_words(words);
        EXPECT_EQ(!key.has_value(), c.refused) << c.name;
        if (key && c.check != nullptr) {
            SCOPED_TRACE(c.name);
            c.check(*key);
        }
    }
}

// Writes the given number of records, then overwrites the count in the header, so that the two can
// disagree. The differing dither rows make each record a distinct key.
std::vector<uint8_t> keys_file(uint32_t count, uint32_t records) {
    std::vector<PipelineKey> keys(records, sixteen_bit_key());
    for (uint32_t i = 0; i < records; ++i) {
        keys[i].dither_rows01 = i;
    }
    std::vector<uint8_t> file = gpu::pipeline_keys_file(keys);
    put_word(file, 12, count);
    return file;
}

TEST(PipelineKeysFile, IsIgnoredWhenAnyCheckFails) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int keys;  // -1: ignored
    };
    // Each damaged file starts from a valid one-record file and has one thing wrong, so a case
    // fails to be ignored if its own check is lost. The header is four words: magic at byte 0,
    // version at 4, words per key at 8 and key count at 12.
    std::vector<uint8_t> bad_magic = keys_file(1, 1);
    bad_magic[0] = 'X';
    std::vector<uint8_t> bad_version = keys_file(1, 1);
    put_word(bad_version, 4, 4);
    std::vector<uint8_t> bad_words = keys_file(1, 1);
    put_word(bad_words, 8, 24);
    std::vector<uint8_t> odd_length = keys_file(1, 1);
    odd_length.push_back(0);
    std::vector<uint8_t> one_refused = keys_file(3, 3);
    // Skips the 16-byte header and the first 100-byte record (25 words) to reach word 23 of the
    // second, its x scale, at byte 208. Only that key is dropped; the other two are still
    // returned.
    put_word(one_refused, 16 + 100 + 4 * 23, bits(0.0f));
    std::vector<uint8_t> short_file = keys_file(0, 0);
    short_file.resize(15);
    std::vector<uint8_t> huge_count = keys_file(1, 1);
    // At 100 bytes a record this count needs more bytes than 32 bits can express, so the length
    // comparison must not be fooled by a wrapped product.
    put_word(huge_count, 12, 0xFFFFFFFF);
    const Case cases[] = {
        {"empty list", keys_file(0, 0), 0},
        {"two keys", keys_file(2, 2), 2},
        {"count 10 with 9 records", keys_file(10, 9), -1},
        {"count 8 with 9 records", keys_file(8, 9), -1},
        {"count past 32 bits of records", huge_count, -1},
        {"15 bytes", short_file, -1},
        {"wrong magic", bad_magic, -1},
        {"version 4", bad_version, -1},
        {"24 words per key", bad_words, -1},
        {"not whole words", odd_length, -1},
        {"a zero scale is left out", one_refused, 2},
    };
    for (const Case& c : cases) {
        const auto keys = gpu::parse_pipeline_keys(c.file);
        // Keeps an ignored file, -1, apart from a valid file with an empty list, 0.
        EXPECT_EQ(keys ? static_cast<int>(keys->size()) : -1, c.keys) << c.name;
    }
}

TEST(PipelineKeysFile, KeepsFileOrderAndTheFirst4096) {
    // Five keys more than the file may hold. The writer drops the surplus, leaving 16 + 4096 * 100
    // = 409616 bytes, and the numbered references show that the tail was cut and the order kept.
    std::vector<PipelineKey> keys(gpu::kPipelineKeysMax + 5, PipelineKey{});
    for (uint32_t i = 0; i < keys.size(); ++i) {
        keys[i].color_reference = i;
    }
    const std::vector<uint8_t> file = gpu::pipeline_keys_file(keys);
    EXPECT_EQ(file.size(), gpu::kPipelineKeysFileMax);
    const auto back = gpu::parse_pipeline_keys(file);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->size(), gpu::kPipelineKeysMax);
    for (uint32_t i = 0; i < back->size(); ++i) {
        ASSERT_EQ((*back)[i].color_reference, i);
    }
}

TEST_F(ScratchFolder, KeysFilesOutsideTheBoundsAreNotRead) {
    const fs::path path = folder / "pipeline_keys.bin";
    EXPECT_FALSE(gpu::read_pipeline_keys_file(path).has_value());
    // A header with no records, 16 bytes, is the shortest file that is read; one byte less is
    // refused below.
    std::vector<uint8_t> file = keys_file(0, 0);
    ASSERT_TRUE(gpu::replace_file(path, file));
    EXPECT_EQ(gpu::read_pipeline_keys_file(path).value_or(std::vector<uint8_t>{}), file);
    fs::resize_file(path, 15);
    EXPECT_FALSE(gpu::read_pipeline_keys_file(path).has_value());
    // One whole word over the limit, so the length is still a multiple of four and only the upper
    // bound can refuse it.
    fs::resize_file(path, gpu::kPipelineKeysFileMax + 4);
    EXPECT_FALSE(gpu::read_pipeline_keys_file(path).has_value());
}

// Either file as a FIFO would hold the renderer's start until something wrote
// to it: each is left unread at once.
TEST_F(ScratchFolder, FifosInPlaceOfTheFilesAreNotWaitedOn) {
    const test_support::Fifo cache(folder / "pipeline_cache.bin");
    const test_support::Fifo keys(folder / "pipeline_keys.bin");
    std::string reason;
    EXPECT_TRUE(cache.returns_promptly([&] { EXPECT_TRUE(gpu::read_pipeline_cache_file(cache.path(), reason).empty()); }));
    EXPECT_TRUE(keys.returns_promptly([&] { EXPECT_FALSE(gpu::read_pipeline_keys_file(keys.path()).has_value()); }));
}

TEST_F(ScratchFolder, AReplacementGoesThroughAPartialFile) {
    const fs::path path = folder / "pipeline_cache.bin";
    const std::vector<uint8_t> first{1, 2, 3};
    ASSERT_TRUE(gpu::replace_file(path, first));
    EXPECT_FALSE(fs::exists(folder / "pipeline_cache.bin.partial"));
    // A folder in the file's place makes the move fail: the partial file
    // goes and nothing is reported as saved.
    const fs::path blocked = folder / "blocked";
    // The inner folder makes the target a non-empty directory, and its survival shows that the
    // failed replacement removed nothing from it.
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(gpu::replace_file(blocked, first));
    EXPECT_FALSE(fs::exists(folder / "blocked.partial"));
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    // A write that cannot start leaves the old file.
    EXPECT_FALSE(gpu::replace_file(folder / "missing" / "pipeline_cache.bin", first));
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read, first);
}

}  // namespace
