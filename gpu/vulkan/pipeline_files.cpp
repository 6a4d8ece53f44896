/*
 * Reads, checks and writes the two on-disk files as plain bytes, with no state kept between calls.
 * For cached driver data, reading and judging are separate steps: the reader enforces the size
 * cap, and the caller must still ask for a rejection reason before using the bytes. Keys travel as
 * little-endian words: a bounded read is followed by a parse that checks the header and then
 * rebuilds each record, while writing runs the same layout in the other direction. Both directions
 * depend on one word order, so they have to change together with the version number.
 */
#include "gpu/vulkan/pipeline_files.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/file.h"

namespace kelvane::gpu {

namespace {

constexpr uint8_t kKeysMagic[4] = {'Z', 'Q', 'K', 'V'};

// Built byte by byte, so the file is little-endian on any host and `p` needs no alignment. The
// caller guarantees four readable bytes; 19 00 00 00 (hex) gives 25.
uint32_t load_word(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Inverse of load_word: the lowest byte goes out first.
void store_word(std::vector<uint8_t>& out, uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(word >> shift));
    }
}

uint32_t float_word(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

float word_float(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// A FIFO or a device under the file's name is refused rather than waited on.
std::optional<std::vector<uint8_t>> read_whole(const std::filesystem::path& path, uint64_t cap) {
    // The error text is dropped; callers learn only whether there are bytes.
    std::string ignored;
    return platform::read_regular_file(path, cap, ignored);
}

}  // namespace

// The size checks come first because the header reads below reach byte 31: length at 0, version at
// 4, vendor at 8, device at 12 and the 16-byte UUID at 16.
std::string pipeline_cache_rejection(std::span<const uint8_t> data, const PipelineCacheIdentity& device) {
    if (data.size() > kPipelineCacheFileCap) {
        return "too large";
    }
    if (data.size() < kPipelineCacheHeaderBytes) {
        return "too short";
    }
    const uint32_t header_length = load_word(data.data());
    // A header longer than 32 bytes is accepted as long as it fits in the data. The word at 4 must
    // be 1, Vulkan's first cache header version.
    if (header_length < kPipelineCacheHeaderBytes || header_length > data.size() ||
        load_word(data.data() + 4) != 1 || load_word(data.data() + 8) != device.vendor_id ||
        load_word(data.data() + 12) != device.device_id || std::memcmp(data.data() + 16, device.uuid, 16) != 0) {
        return "made by another device or driver";
    }
    return {};
}

std::vector<uint8_t> read_pipeline_cache_file(const std::filesystem::path& path, std::string& reason) {
    reason.clear();
    std::error_code error;
    const uint64_t size = std::filesystem::file_size(path, error);
    // A missing file ends here with `reason` empty, so a first run is no rejection.
    if (error) {
        return {};
    }
    if (size > kPipelineCacheFileCap) {
        reason = "too large";
        return {};
    }
    // The cap is passed again because the file can change after its size was taken. A failed read
    // also gives an empty vector with no reason.
    return read_whole(path, kPipelineCacheFileCap).value_or(std::vector<uint8_t>{});
}

// The position of each value is the file format: entry i here must be w[i] in
// pipeline_key_from_words. Small fields share a word: colour test 5 with depth clamp and no
// texture gives 5 | 8 | 16 = 29.
std::array<uint32_t, kPipelineKeyWords> pipeline_key_words(const PipelineKey& k) {
    return {k.blend,
            k.source_factor,
            k.destination_factor,
            k.equation,
            k.depth_test,
            k.depth_write,
            k.depth_function,
            k.cull,
            k.clockwise,
            k.write_mask,
            k.alpha_test,
            k.raw_vertices,
            k.alpha_mode,
            k.stencil,
            k.stencil_values,
            (k.color_test & 7) | (k.depth_clamp ? 8u : 0u) | (k.untextured ? 16u : 0u),
            k.color_reference,
            k.color_mask,
            (k.sixteen & 3) | (k.dither ? 4u : 0u),
            k.dither_rows01,
            k.dither_rows23,
            k.fix_source,
            k.fix_destination,
            float_word(k.pixel_scale_x),
            float_word(k.pixel_scale_y)};
}

std::optional<PipelineKey> pipeline_key_from_words(std::span<const uint32_t, kPipelineKeyWords> w) {
    PipelineKey k;
    k.blend = w[0] != 0;
    k.source_factor = w[1];
    k.destination_factor = w[2];
    k.equation = w[3];
    k.depth_test = w[4] != 0;
    k.depth_write = w[5] != 0;
    k.depth_function = w[6];
    k.cull = w[7] != 0;
    k.clockwise = w[8] != 0;
    k.write_mask = w[9] & 0xF;
    k.alpha_test = w[10] != 0;
    k.raw_vertices = w[11] != 0;
    // A mode above 4 becomes 0, which build_pipeline treats as its default case.
    k.alpha_mode = w[12] > 4 ? 0 : w[12];
    // Thirteen bits: the enable bit, then four 3-bit codes for the comparison and the three
    // operations.
    k.stencil = w[13] & 0x1FFF;
    k.stencil_values = w[14] & 0xFFFFFF;
    k.color_test = w[15] & 7;
    k.depth_clamp = (w[15] & 8) != 0;
    k.untextured = (w[15] & 16) != 0;
    k.color_reference = w[16] & 0xFFFFFF;
    k.color_mask = w[17] & 0xFFFFFF;
    k.sixteen = w[18] & 3;
    k.dither = (w[18] & 4) != 0;
    k.dither_rows01 = w[19];
    k.dither_rows23 = w[20];
    k.fix_source = w[21] & 0xFFFFFF;
    k.fix_destination = w[22] & 0xFFFFFF;
    k.pixel_scale_x = word_float(w[23]);
    k.pixel_scale_y = word_float(w[24]);
    // Keys of 32-bit targets carry a zero scale the program never divides
    // by; the 16-bit path places its dither pattern by it.
    for (const float scale : {k.pixel_scale_x, k.pixel_scale_y}) {
        // A key with `sixteen` at 0 passes with a zero scale; otherwise 0.0 refuses it.
        if (!std::isfinite(scale) || (k.sixteen != 0 && !(scale > 0.0f))) {
            return std::nullopt;
        }
    }
    return k;
}

std::optional<std::vector<PipelineKey>> parse_pipeline_keys(std::span<const uint8_t> file) {
    // The length test runs before the header words are loaded, so a short file is never read past
    // its end.
    if (file.size() < kPipelineKeysHeaderBytes || file.size() % 4 != 0 || file.size() > kPipelineKeysFileMax ||
        std::memcmp(file.data(), kKeysMagic, 4) != 0 || load_word(file.data() + 4) != kPipelineKeysVersion ||
        load_word(file.data() + 8) != kPipelineKeyWords) {
        return std::nullopt;
    }
    const uint64_t count = load_word(file.data() + 12);
    // The count must explain the length exactly: two keys take 16 + 200 = 216 bytes, or 54 words,
    // and 2 * 25 + 4 is 54. With the length already capped, this also bounds the reserve below to
    // 4096 keys. The 64-bit count keeps the product from wrapping.
    if (file.size() / 4 != count * kPipelineKeyWords + 4) {
        return std::nullopt;
    }
    std::vector<PipelineKey> keys;
    keys.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        std::array<uint32_t, kPipelineKeyWords> words;
        const uint8_t* record = file.data() + kPipelineKeysHeaderBytes + i * kPipelineKeyWords * 4;
        for (uint32_t w = 0; w < kPipelineKeyWords; ++w) {
            words[w] = load_word(record + 4 * w);
        }
        // A refused key is skipped without failing the file, so the result may hold fewer keys
        // than the header's count.
        if (const std::optional<PipelineKey> key = pipeline_key_from_words(words)) {
            keys.push_back(*key);
        }
    }
    return keys;
}

std::vector<uint8_t> pipeline_keys_file(std::span<const PipelineKey> keys) {
    // Cutting the list here keeps the file within the length that parse_pipeline_keys accepts.
    const size_t count = std::min<size_t>(keys.size(), kPipelineKeysMax);
    std::vector<uint8_t> out;
    out.reserve(kPipelineKeysHeaderBytes + count * kPipelineKeyWords * 4);
    out.insert(out.end(), kKeysMagic, kKeysMagic + 4);
    store_word(out, kPipelineKeysVersion);
    store_word(out, kPipelineKeyWords);
    store_word(out, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        for (const uint32_t word : pipeline_key_words(keys[i])) {
            store_word(out, word);
        }
    }
    return out;
}

std::optional<std::vector<uint8_t>> read_pipeline_keys_file(const std::filesystem::path& path) {
    std::optional<std::vector<uint8_t>> bytes = read_whole(path, kPipelineKeysFileMax);
    if (bytes && bytes->size() < kPipelineKeysHeaderBytes) {
        return std::nullopt;
    }
    return bytes;
}

bool replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    return static_cast<bool>(platform::replace_file(path, bytes, ".partial"));
}

}  // namespace kelvane::gpu
