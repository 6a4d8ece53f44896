#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "core/decoder.h"

namespace {

// Typical words of each family; the varying low bits stand for the
// registers and immediates of real code.
const uint32_t kInteger[] = {
    0x27BDFFE0,  // addiu sp, sp, -32
    0xAFBF001C,  // sw ra, 28(sp)
    0x8FBF001C,  // lw ra, 28(sp)
    0x00851021,  // addu v0, a0, a1
    0x00021080,  // sll v0, v0, 2
    0x3C028800,  // lui v0, 0x8800
    0x10400003,  // beqz v0
    0x0E201000,  // jal
    0x03E00008,  // jr ra
    0x7C821804,  // ins
};
const uint32_t kFpu[] = {
    0x46020800,  // add.s
    0x46020802,  // mul.s
    0xC7A00010,  // lwc1
    0xE7A00010,  // swc1
    0x44820000,  // mtc1
    0x46000824,  // cvt.w.s
    0x46020832,  // c.eq.s
    0x45000004,  // bc1f
};
const uint32_t kVfpu[] = {
    0x60018002,  // vadd.q
    0x64818002,  // vdot.q
    0xD0008402,  // vmov.q
    0xD8A00000,  // lv.q
    0xF8A00000,  // sv.q
    0xF0018080,  // vmmul.q
    0xF1818080,  // vtfm4
    0xDC0000E4,  // vpfxs
    0xD0460400,  // vfad
    0x48620000,  // mfv
};

// Each family's words in turn, with bits 11-14 varied: registers or
// immediate bits in every family here, never an opcode field.
std::vector<uint32_t> mix(std::initializer_list<std::span<const uint32_t>> families) {
    std::vector<uint32_t> words;
    uint32_t noise = 0x12345678;
    for (int round = 0; round < 64; ++round) {
        for (std::span<const uint32_t> family : families) {
            for (uint32_t word : family) {
                noise = noise * 1664525u + 1013904223u;
                words.push_back(word ^ (((noise >> 20) & 0xF) << 11));
            }
        }
    }
    return words;
}

void run(benchmark::State& state, const std::vector<uint32_t>& words) {
    size_t i = 0;
    for (auto _ : state) {
        ambrel::DecodedInstruction d = ambrel::decode_allegrex(words[i]);
        benchmark::DoNotOptimize(d);
        if (++i == words.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DecodeInteger(benchmark::State& state) {
    static const std::vector<uint32_t> words = mix({kInteger});
    run(state, words);
}
BENCHMARK(BM_DecodeInteger);

void BM_DecodeFpu(benchmark::State& state) {
    static const std::vector<uint32_t> words = mix({kFpu});
    run(state, words);
}
BENCHMARK(BM_DecodeFpu);

void BM_DecodeVfpu(benchmark::State& state) {
    static const std::vector<uint32_t> words = mix({kVfpu});
    run(state, words);
}
BENCHMARK(BM_DecodeVfpu);

void BM_DecodeMixed(benchmark::State& state) {
    static const std::vector<uint32_t> words = mix({kInteger, kFpu, kVfpu});
    run(state, words);
}
BENCHMARK(BM_DecodeMixed);

}  // namespace
