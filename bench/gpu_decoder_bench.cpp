// Vertex and texture decoding and texture keys: the per-draw work of the GE
// emulation on the main thread.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/texture_decoder.h"
#include "gpu/ge/vertex_decoder.h"

namespace {

using namespace kelvane::gpu;

constexpr uint32_t kData = 0x08100000;
// The palette's 2048 bytes end at 0x08080800, below kData, so the two fills don't overlap.
constexpr uint32_t kClut = 0x08080000;

ambrel::GuestMemory& memory() {
    static ambrel::GuestMemory guest(0x2000000);
    return guest;
}

// Random bytes at the data address, once.
ambrel::GuestMemory& filled_memory() {
    // The initialiser of a local static runs on the first call only, so every benchmark reads the
    // same bytes and later calls just return the memory.
    static bool filled = [] {
        // The seed is fixed and the standard defines mt19937's output, so every machine decodes
        // the same data.
        std::mt19937 random(5);
        std::vector<uint8_t> bytes(0x400000);
        for (uint8_t& b : bytes) {
            // Bytes stay within 0 to 63. Four of them read as a float give at most 0x3F3F3F3F,
            // about 0.75, so float coordinates are never negative, infinite or NaN.
            b = static_cast<uint8_t>(random() & 0x3F);
        }
        memory().copy_in(kData, bytes);
        memory().copy_in(kClut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 2048));
        return true;
    }();
    (void)filled;
    return memory();
}

// Eight matrices of 12 floats, each three vectors of three and then a translation left at zero.
// Matrix 1 has its ones at 12, 16 and 20.
std::vector<float> identity_bones() {
    std::vector<float> bones(96, 0.0f);
    for (int k = 0; k < 8; ++k) {
        bones[12 * k] = bones[12 * k + 4] = bones[12 * k + 8] = 1.0f;
    }
    return bones;
}

// Vertex types the game's draws use most: 2D sprites in through mode, lit
// and textured models, skinned models.
constexpr uint32_t kSprite = 0x80011E;    // through, 16-bit uv, 8888, 16-bit position
// Bits 0-1 hold the uv format, 2-4 the colour, 5-6 the normal and 7-8 the position, so 0x1C3 reads
// as uv 3, no colour, normal 2, position 3.
constexpr uint32_t kModel = 0x1C3 | 0x40; // float uv, 16-bit normal, float position
constexpr uint32_t kCompact = 0x13D;       // 8-bit uv, 8888, 8-bit normal, 16-bit position
// The weight count is stored less one, so the 3 at bit 14 means four weights.
constexpr uint32_t kSkinned = 0x200 | (3u << 14) | 0x2 | 0x40 | 0x100;  // 4 byte weights

void BM_DecodeVertices(benchmark::State& state, uint32_t type, bool general) {
    ambrel::GuestMemory& guest = filled_memory();
    const std::vector<float> bones = identity_bones();
    std::vector<Vertex> out;
    const uint32_t count = 1024;
    VertexDecodeSwitches& switches = vertex_decode_switches();
    // The switches are shared and reached by reference, so they are saved here and put back after
    // the loop. Otherwise one run's choice of decoder would carry over into whatever decodes next.
    const VertexDecodeSwitches saved = switches;
    switches = {false, general};
    for (auto _ : state) {
        decode_vertices(guest, kData, type, count, out, bones.data());
        benchmark::DoNotOptimize(out.data());
    }
    switches = saved;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

BENCHMARK_CAPTURE(BM_DecodeVertices, sprite_fast, kSprite, false);
BENCHMARK_CAPTURE(BM_DecodeVertices, sprite_general, kSprite, true);
BENCHMARK_CAPTURE(BM_DecodeVertices, model_fast, kModel, false);
BENCHMARK_CAPTURE(BM_DecodeVertices, model_general, kModel, true);
BENCHMARK_CAPTURE(BM_DecodeVertices, compact_fast, kCompact, false);
BENCHMARK_CAPTURE(BM_DecodeVertices, compact_general, kCompact, true);
BENCHMARK_CAPTURE(BM_DecodeVertices, skinned_fast, kSkinned, false);
BENCHMARK_CAPTURE(BM_DecodeVertices, skinned_general, kSkinned, true);

// A square texture over the random bytes, with rows packed without a gap. The palette fields are
// filled for every format, so the CLUT cases need no set-up of their own; mask 0xFF lets a whole
// 8-bit index through.
TextureState bench_texture(TextureFormat format, uint16_t size, bool swizzled = false) {
    TextureState state;
    state.format = format;
    state.width = size;
    state.height = size;
    state.buffer_width = size;
    state.address = kData;
    state.swizzled = swizzled;
    state.clut_address = kClut;
    state.clut_mask = 0xFF;
    state.clut_format = 3;
    return state;
}

void BM_DecodeTexture(benchmark::State& state, TextureFormat format, bool swizzled) {
    ambrel::GuestMemory& guest = filled_memory();
    const TextureState texture = bench_texture(format, 256, swizzled);
    std::vector<uint32_t> out;
    for (auto _ : state) {
        decode_texture(guest, texture, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Items are texels, 65,536 a pass in every format, so items per second compare formats
    // directly.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256 * 256);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * texture_bytes(texture)));
}

BENCHMARK_CAPTURE(BM_DecodeTexture, rgb565, TextureFormat::rgb565, false);
BENCHMARK_CAPTURE(BM_DecodeTexture, rgba5551, TextureFormat::rgba5551, false);
BENCHMARK_CAPTURE(BM_DecodeTexture, rgba4444, TextureFormat::rgba4444, false);
BENCHMARK_CAPTURE(BM_DecodeTexture, rgba8888, TextureFormat::rgba8888, false);
BENCHMARK_CAPTURE(BM_DecodeTexture, rgba8888_swizzled, TextureFormat::rgba8888, true);
BENCHMARK_CAPTURE(BM_DecodeTexture, clut4, TextureFormat::clut4, false);
BENCHMARK_CAPTURE(BM_DecodeTexture, clut8, TextureFormat::clut8, false);
BENCHMARK_CAPTURE(BM_DecodeTexture, clut8_swizzled, TextureFormat::clut8, true);
BENCHMARK_CAPTURE(BM_DecodeTexture, clut16, TextureFormat::clut16, false);
BENCHMARK_CAPTURE(BM_DecodeTexture, clut32, TextureFormat::clut32, false);
BENCHMARK_CAPTURE(BM_DecodeTexture, dxt1, TextureFormat::dxt1, false);
BENCHMARK_CAPTURE(BM_DecodeTexture, dxt3, TextureFormat::dxt3, false);
BENCHMARK_CAPTURE(BM_DecodeTexture, dxt5, TextureFormat::dxt5, false);

// The decode step gets only the snapshot, not guest memory. Set beside BM_DecodeTexture for the
// same format, the difference is what going through a snapshot costs.
void BM_DecodeSnapshot(benchmark::State& state, TextureFormat format) {
    ambrel::GuestMemory& guest = filled_memory();
    const TextureState texture = bench_texture(format, 256);
    TextureSnapshot snapshot;
    std::vector<uint32_t> out;
    for (auto _ : state) {
        snapshot_texture(guest, texture, snapshot);
        decode_snapshot(snapshot, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256 * 256);
}

BENCHMARK_CAPTURE(BM_DecodeSnapshot, rgb565, TextureFormat::rgb565);
BENCHMARK_CAPTURE(BM_DecodeSnapshot, clut8, TextureFormat::clut8);

void BM_TextureKey(benchmark::State& state, TextureFormat format, uint16_t size) {
    ambrel::GuestMemory& guest = filled_memory();
    const TextureState texture = bench_texture(format, size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(texture_key(guest, texture));
    }
    // One item is one key, whatever the texture's size.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// 32 KiB hashed whole; 256 KiB sampled; a CLUT texture with its palette.
BENCHMARK_CAPTURE(BM_TextureKey, rgb565_128, TextureFormat::rgb565, 128);
BENCHMARK_CAPTURE(BM_TextureKey, rgba8888_256_sampled, TextureFormat::rgba8888, 256);
BENCHMARK_CAPTURE(BM_TextureKey, clut8_128, TextureFormat::clut8, 128);
// At half a byte a texel this is 32 KiB of indices, as many bytes as rgb565_128, with the palette
// on top.
BENCHMARK_CAPTURE(BM_TextureKey, clut4_256, TextureFormat::clut4, 256);

}  // namespace
