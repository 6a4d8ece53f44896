// The binary interface shared by the runtime and separately compiled
// generated code: the first members of the runtime object, the process-wide
// flags generated code reads, and the versioned table of host operations.
// Member order and widths never change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/allegrex_context.h"
#include "core/error.h"
#include "core/guest_memory.h"

namespace ambrel {

// Declared ahead because the two structs refer to each other: the runtime points to the table, and
// the table's operations take the runtime.
struct CorpusRuntime;
struct CorpusHostApi;

using RecompiledFunction = void (*)(CorpusRuntime&, AllegrexContext&);
using UnitEntry = void (*)(CorpusRuntime&, AllegrexContext&, uint16_t, AotFastView&);

// The one-byte flag is followed by padding, as the 64-bit interval needs its own alignment.
struct CorpusProcessState {
    uint8_t chained_call_hooks;
    uint64_t starvation_interval;
};

extern CorpusProcessState g_corpus_process;

// Sizes unit_overridden, so a change here moves the members after it and breaks their offset
// checks: 56 + 512 = 568.
inline constexpr uint32_t kMaxUnits = 512;

// The shared leading part of a Runtime; the host table's operations cast a reference to it back to
// the full object, so it must not be used with them on its own.
struct CorpusRuntime {
    const CorpusHostApi* host_api;
    CorpusProcessState* process;
    AotFastView view;
    // One byte per unit, so valid unit numbers run from 0 to 511.
    uint8_t unit_overridden[kMaxUnits];
    // The three flags take bytes 568 to 570; one byte of padding puts chain_depth at 572.
    bool direct_chain;
    bool unwind_requested;
    bool dispatch_counting;
    uint32_t chain_depth;
    uint32_t max_chain_depth;
    // The two 32-bit depths end at 580, and four bytes of padding align this counter to 584.
    uint64_t dispatch_work;
    uint64_t chained_call_count;
    uint64_t total_call_count;
};

// These checks hold only with 8-byte pointers, so a build for a 32-bit host stops here.
static_assert(offsetof(CorpusRuntime, host_api) == 0);
static_assert(offsetof(CorpusRuntime, process) == 8);
static_assert(offsetof(CorpusRuntime, view) == 16);
static_assert(offsetof(CorpusRuntime, unit_overridden) == 56);
static_assert(offsetof(CorpusRuntime, direct_chain) == 568);
static_assert(offsetof(CorpusRuntime, unwind_requested) == 569);
static_assert(offsetof(CorpusRuntime, dispatch_counting) == 570);
static_assert(offsetof(CorpusRuntime, chain_depth) == 572);
static_assert(offsetof(CorpusRuntime, max_chain_depth) == 576);
static_assert(offsetof(CorpusRuntime, dispatch_work) == 584);
static_assert(offsetof(CorpusRuntime, chained_call_count) == 592);
static_assert(offsetof(CorpusRuntime, total_call_count) == 600);
static_assert(sizeof(CorpusRuntime) == 608);

inline constexpr uint64_t kCorpusHostApiVersion = 1;

// Version word, then sixteen operations in slot order.
struct CorpusHostApi {
    uint64_t version;
    bool (*chained_call)(CorpusRuntime&, AllegrexContext&, AotFastView*);
    bool (*chained_unit_call)(CorpusRuntime&, AllegrexContext&, uint32_t, AotFastView*);
    bool (*starvation_boundary)(CorpusRuntime&, AllegrexContext&);
    // The description may be null; the table's entry passes on an empty text instead. The same
    // goes for the module in cached_import and the name in register_function.
    void (*unsupported)(CorpusRuntime&, uint32_t pc, uint32_t word, const char* description);
    void (*arithmetic_overflow)(CorpusRuntime&, uint32_t pc, uint32_t word);
    bool (*stopped)(const CorpusRuntime&);
    void (*cached_import)(CorpusRuntime&, uint32_t index, const char* module, uint32_t nid,
                          AllegrexContext&);
    // The token returned here is what context_matches takes; neither operation receives a runtime.
    RuntimeExecutionContextToken (*capture_context)();
    bool (*context_matches)(RuntimeExecutionContextToken);
    void (*extra_instruction)(CorpusRuntime&, AllegrexContext&, uint32_t pc, uint32_t word);
    uint32_t (*load_word_left)(CorpusRuntime&, uint32_t address, uint32_t reg);
    uint32_t (*load_word_right)(CorpusRuntime&, uint32_t address, uint32_t reg);
    void (*store_word_left)(CorpusRuntime&, uint32_t address, uint32_t reg);
    void (*store_word_right)(CorpusRuntime&, uint32_t address, uint32_t reg);
    void (*register_function)(CorpusRuntime&, uint32_t address, RecompiledFunction,
                              const char* name);
    void (*register_unit)(CorpusRuntime&, uint32_t unit, uint32_t base, uint32_t size,
                          RecompiledFunction wrapper, UnitEntry entry);
};

// With 8-byte pointers this is 136 bytes. Adding or removing a slot fails here.
static_assert(sizeof(CorpusHostApi) == 8 + 16 * sizeof(void*));

// The runtime's constant table, shared by every runtime.
const CorpusHostApi& corpus_host_api();

}  // namespace ambrel
