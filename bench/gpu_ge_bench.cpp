// GE commands per second on a display list shaped like a game frame: per
// object a texture set-up, a world matrix, material colours and an indexed
// draw of textured, lit triangles, with through-mode sprites for the HUD.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/ge_state.h"

namespace {

using kelvane::gpu::DrawCall;
using kelvane::gpu::GeState;

constexpr uint32_t kList = 0x08100000;
// The vertices take 300 * 64 * 24 bytes and end at 0x08470800, and the indices end at 0x0860E100,
// so neither reaches the next region.
constexpr uint32_t kVertices = 0x08400000;
constexpr uint32_t kIndices = 0x08600000;
constexpr uint32_t kSprites = 0x08700000;
constexpr uint32_t kObjects = 300;
constexpr uint32_t kVerticesPerObject = 64;
constexpr uint32_t kIndicesPerObject = 96;  // 32 triangles
constexpr uint32_t kSpriteCount = 40;

// Texture coordinates 16-bit, colour 8888, normal 8-bit, position float,
// 16-bit indices: the common layout of 3D models.
constexpr uint32_t kModelType = 2u | (7u << 2) | (1u << 5) | (3u << 7) | (2u << 11);
// Through-mode sprites: 16-bit texture coordinates and positions.
constexpr uint32_t kSpriteType = 2u | (2u << 7) | (1u << 23);

// The command takes the top byte. Masking lets callers pass full addresses or oversized products
// without changing the command.
uint32_t word(uint32_t command, uint32_t argument) {
    return (command << 24) | (argument & 0xFFFFFF);
}

// An argument has 24 bits, so the float gives up its lowest 8 mantissa bits: 1.0f, 0x3F800000,
// goes out as 0x3F8000.
uint32_t float_argument(float value) {
    return std::bit_cast<uint32_t>(value) >> 8;
}

struct Frame {
    ambrel::GuestMemory memory{0x2000000};
    uint32_t commands = 0;

    Frame() {
        std::vector<uint32_t> list;
        auto emit = [&](uint32_t command, uint32_t argument = 0) { list.push_back(word(command, argument)); };
        emit(0x9C, 0x000000);
        emit(0x9D, 0x000200);
        // Supplies the top address bits that 24-bit arguments lack, so it must precede the vertex
        // and index addresses: 0x400600 then means 0x08400600.
        emit(0x10, 0x080000);
        for (uint32_t object = 0; object < kObjects; ++object) {
            const uint32_t texture = 0x00040000 + (object % 8) * 0x8000;
            emit(0x1E, 1);
            emit(0xC2, 0x000001);
            emit(0xC3, 5);
            emit(0xC5, 0x00FF03);
            emit(0xB0, 0x000000);
            emit(0xB1, 0x000000);
            emit(0xC4, 0x000020);
            emit(0xA0, texture);
            emit(0xA8, 0x000080);
            emit(0xB8, 0x000707);
            emit(0xC6, 0x000101);
            emit(0xC9, 0x000100);
            // Restarts the matrix index, which the 12 writes below advance. Ones fall at k = 0, 4
            // and 8; the rest vary by object, such as 0.11 for object 10 at k = 1.
            emit(0x3A, 0);
            for (uint32_t k = 0; k < 12; ++k) {
                emit(0x3B, float_argument(k % 4 == 0 ? 1.0f : 0.01f * float(object + k)));
            }
            emit(0x55, 0x808080 + object);
            emit(0x56, 0xFFFFFF);
            // This argument and the next change from object to object, so the draws don't all
            // arrive in one state.
            emit(0x17, object % 2);
            emit(0x21, object % 3 == 0);
            emit(0xDF, 0x000A02);
            emit(0x12, kModelType);
            emit(0x01, (kVertices + object * kVerticesPerObject * 24) & 0xFFFFFF);
            emit(0x02, (kIndices + object * kIndicesPerObject * 2) & 0xFFFFFF);
            emit(0x04, (3u << 16) | kIndicesPerObject);
        }
        emit(0x12, kSpriteType);
        emit(0x01, kSprites & 0xFFFFFF);
        // The vertex address is set once, above. Each unindexed draw moves it past the vertices it
        // used, so draw s takes vertices 2s and 2s + 1.
        for (uint32_t s = 0; s < kSpriteCount; ++s) {
            emit(0xA0, 0x000100 + s * 0x100);
            emit(0x04, (6u << 16) | 2);
        }
        emit(0x0F, 0);
        emit(0x0C, 0);
        // Comes to 10,287: 3 to begin, 34 an object, 2 for the sprite set-up, 2 a sprite and 2 to
        // end.
        commands = static_cast<uint32_t>(list.size());
        for (uint32_t i = 0; i < list.size(); ++i) {
            memory.store32(kList + 4 * i, list[i]);
        }

        // Model vertices (24 bytes: u, v, colour, normal, x, y, z) and
        // indices that walk each object's vertices.
        for (uint32_t v = 0; v < kObjects * kVerticesPerObject; ++v) {
            const uint32_t at = kVertices + v * 24;
            memory.store32(at, (v & 0xFFFF) | ((v * 3) << 16));
            memory.store32(at + 4, 0xFF000000 | v);
            memory.store32(at + 8, 0x007F0000);
            // The three moduli are different primes, so positions would repeat only after 716,539
            // vertices; the 19,200 here are all distinct.
            memory.store32(at + 12, std::bit_cast<uint32_t>(float(v % 97)));
            memory.store32(at + 16, std::bit_cast<uint32_t>(float(v % 89)));
            memory.store32(at + 20, std::bit_cast<uint32_t>(float(v % 83)));
        }
        for (uint32_t object = 0; object < kObjects; ++object) {
            for (uint32_t i = 0; i < kIndicesPerObject; ++i) {
                // 7 shares no factor with 64, so an object's first 64 indices reach each of its
                // vertices once and the last 32 repeat the first 32. They run 0, 7, 14 and on to
                // 63, then 6.
                memory.store16(kIndices + (object * kIndicesPerObject + i) * 2,
                               static_cast<uint16_t>((i * 7) % kVerticesPerObject));
            }
        }
        for (uint32_t s = 0; s < kSpriteCount * 2; ++s) {
            // A sprite vertex is 10 bytes, and this fills the first four, its texture coordinates,
            // with s in both halves.
            memory.store32(kSprites + s * 10, s * 0x00010001);
        }
    }
};

void run_frames(benchmark::State& state, bool gpu_decode) {
    Frame frame;
    GeState ge;
    uint64_t vertex_sum = 0;
    // Adds decoded and raw vertex counts, so the same sink serves both modes and gives each draw a
    // result that is used.
    ge.draw_sink = [&](const DrawCall& call) { vertex_sum += call.vertices.size() + call.raw_vertex_count; };
    ge.gpu_decode = gpu_decode;
    for (auto _ : state) {
        bool finished = false;
        benchmark::DoNotOptimize(ge.execute(frame.memory, kList, 0, finished));
    }
    benchmark::DoNotOptimize(vertex_sum);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * frame.commands);
    state.counters["draws/frame"] = kObjects + kSpriteCount;
}

void BM_GeFrameDecodedOnTheProcessor(benchmark::State& state) {
    run_frames(state, false);
}
BENCHMARK(BM_GeFrameDecodedOnTheProcessor);

void BM_GeFrameRawVerticesForTheGpu(benchmark::State& state) {
    run_frames(state, true);
}
BENCHMARK(BM_GeFrameRawVerticesForTheGpu);

// State changes alone: the register handler's dispatch.
void BM_GeRegisterCommands(benchmark::State& state) {
    ambrel::GuestMemory memory{0x2000000};
    constexpr uint32_t kCount = 16384;
    const uint32_t commands[] = {0x42, 0x43, 0x55, 0x9C, 0xA0, 0xC5, 0xDB, 0xDF, 0x3B, 0x21, 0x63, 0xE8};
    for (uint32_t i = 0; i < kCount; ++i) {
        // The products outgrow 24 bits well before the end; word keeps the low 24.
        memory.store32(kList + 4 * i, word(commands[i % std::size(commands)], i * 0x1234));
    }
    memory.store32(kList + 4 * kCount, word(0x0C, 0));
    GeState ge;
    for (auto _ : state) {
        bool finished = false;
        // The list writes matrix elements with 0x3B but has no 0x3A to restart the index, so it is
        // reset here to start every pass from the same state.
        ge.world_index = 0;
        benchmark::DoNotOptimize(ge.execute(memory, kList, 0, finished));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (kCount + 1));
}
BENCHMARK(BM_GeRegisterCommands);

}  // namespace
