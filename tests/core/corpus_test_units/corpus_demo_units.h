// A corpus written by hand in the generated code form for the guest program
// corpus_demo (corpus_demo.S): four units and one import-stub thunk. It is
// linked into the core tests and built again as a corpus library by the app
// tests; it uses nothing but core/generated_code.h.
#pragma once

#include <cstdint>
#include <span>

#include "core/corpus_abi.h"

namespace corpus_demo {

// Where the program's symbols are; the tests check them against its symbol file.
inline constexpr uint32_t kStart = 0x08804000;  // _start, unit 0
inline constexpr uint32_t kMain = 0x0880401C;
inline constexpr uint32_t kMix = 0x08808000;  // unit 1
inline constexpr uint32_t kPing = 0x0880808C;
inline constexpr uint32_t kDelayBranch = 0x088080B8;
inline constexpr uint32_t kDelayEntry = 0x088080BC;  // the delay slot of delay_branch
inline constexpr uint32_t kPong = 0x0880C000;        // unit 2
inline constexpr uint32_t kTrapEntry = 0x0880C034;
inline constexpr uint32_t kSpin = 0x0880C04C;
inline constexpr uint32_t kDelayThreadStub = 0x08810000;  // unit 3
inline constexpr uint32_t kTable = 0x08814000;
inline constexpr uint32_t kResults = 0x08814018;

inline constexpr uint32_t kUnitOrigin = 0x08804000;
inline constexpr uint32_t kUnitStride = 0x4000;
inline constexpr uint32_t kUnitCount = 4;

inline constexpr char kThreadManForUser[] = "ThreadManForUser";
inline constexpr uint32_t kDelayThreadNid = 0xCEADEB47;

// The instruction words the units were translated from, in address order.
struct TranslatedWord {
    uint32_t address;
    uint32_t word;
};
std::span<const TranslatedWord> translated_words();

// Units 0 to 3 in order, then the thunk.
void register_corpus(ambrel::CorpusRuntime& runtime);

}  // namespace corpus_demo
