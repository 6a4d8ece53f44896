// Runs the guest program corpus_demo from the start of a fresh runtime, with
// its one import bound and a host function as the return address, and
// captures what the run leaves behind: for comparing the hand-written corpus,
// linked or loaded as a library, with the interpreter.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/elf_image.h"
#include "core/runtime.h"
#include "tests/core/corpus_test_units/corpus_demo_units.h"
#include "tests/guest/guest_program.h"

namespace corpus_demo {

inline constexpr uint32_t kRamSize = 0x2000000;
inline constexpr uint32_t kExit = 0x08800100;
inline constexpr uint32_t kStackTop = 0x09F00000;
inline constexpr uint32_t kStackBytes = 0x4000;

inline void exit_to_test(ambrel::CorpusRuntime& rt, ambrel::AllegrexContext&) {
    static_cast<ambrel::Runtime&>(rt).stop("returned");
}

struct Outcome {
    std::array<uint32_t, 32> gpr{};
    uint32_t hi = 0;
    uint32_t lo = 0;
    uint32_t pc = 0;
    std::string stop_reason;
    std::vector<uint8_t> data;  // table and results
    std::vector<uint8_t> stack;
    std::vector<uint8_t> scratchpad;
    std::vector<uint32_t> import_arguments;
};

inline std::vector<uint8_t> read_bytes(const ambrel::GuestMemory& memory, uint32_t address,
                                       uint32_t size) {
    const uint8_t* bytes = memory.raw_pointer(address, size);
    return std::vector<uint8_t>(bytes, bytes + size);
}

struct Demo {
    std::unique_ptr<ambrel::Runtime> runtime;
    std::shared_ptr<std::vector<uint32_t>> import_arguments =
        std::make_shared<std::vector<uint32_t>>();
};

using RegisterCorpus = void (*)(ambrel::CorpusRuntime&);

// Without a corpus the program runs under the interpreter, its stub bound to
// the runtime's own thunk. The import returns its argument + 7.
inline Demo make_demo(RegisterCorpus register_corpus) {
    Demo demo;
    demo.runtime = std::make_unique<ambrel::Runtime>(kRamSize);
    ambrel::Runtime& r = *demo.runtime;
    const ambrel::Elf32Image image =
        ambrel::Elf32Image::from_file(guest_kit::program_file("corpus_demo.elf"));
    image.load_and_relocate(r.memory, guest_kit::kLoadBase);
    if (register_corpus != nullptr) {
        register_corpus(r);
    }
    const bool bound = r.register_import_stub(kDelayThreadStub, kThreadManForUser, kDelayThreadNid);
    EXPECT_EQ(bound, register_corpus == nullptr) << "the corpus's thunk stays at the stub";
    auto log = demo.import_arguments;
    r.register_hle(kThreadManForUser, kDelayThreadNid,
                   [log](ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
                       log->push_back(ctx.gpr[4]);
                       ctx.gpr[2] = ctx.gpr[4] + 7;
                   });
    r.register_function(kExit, exit_to_test, "test_exit");
    r.cpu().gpr[29] = kStackTop;
    r.cpu().gpr[31] = kExit;
    return demo;
}

inline Outcome run_demo(Demo& demo, uint32_t entry) {
    ambrel::Runtime& r = *demo.runtime;
    r.run(entry, 1000000);
    Outcome out;
    const ambrel::AllegrexContext& ctx = r.cpu();
    std::copy(std::begin(ctx.gpr), std::end(ctx.gpr), out.gpr.begin());
    out.hi = ctx.hi;
    out.lo = ctx.lo;
    out.pc = ctx.pc;
    out.stop_reason = r.stop_reason();
    out.data = read_bytes(r.memory, kTable, 0x38);
    out.stack = read_bytes(r.memory, kStackTop - kStackBytes, kStackBytes);
    out.scratchpad = read_bytes(r.memory, ambrel::kScratchpadBase, 32);
    out.import_arguments = *demo.import_arguments;
    return out;
}

// Everything but the pc, which a trap leaves differently (the interpreter at
// the trapping word, translated code where its unit was entered).
inline void expect_same_machine_state(const Outcome& corpus, const Outcome& interpreted) {
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(corpus.gpr[i], interpreted.gpr[i]) << "register " << i;
    }
    EXPECT_EQ(corpus.hi, interpreted.hi);
    EXPECT_EQ(corpus.lo, interpreted.lo);
    EXPECT_EQ(corpus.data, interpreted.data);
    EXPECT_EQ(corpus.stack, interpreted.stack);
    EXPECT_EQ(corpus.scratchpad, interpreted.scratchpad);
    EXPECT_EQ(corpus.import_arguments, interpreted.import_arguments);
}

inline uint32_t result_word(const Outcome& out, uint32_t index) {
    uint32_t word;
    std::memcpy(&word, out.data.data() + (kResults - kTable) + 4 * index, 4);
    return word;
}

}  // namespace corpus_demo
