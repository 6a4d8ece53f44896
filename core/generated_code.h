// What generated units are written with: the entry and re-dispatch loop of a
// unit, guest memory through the fast view, calls between units with their
// depth, hook, override and unwind checks and the dispatch-work accounting,
// import-stub thunks, traps and the host operations for rare instructions.
//
// Generated code is compiled apart from the runtime, into the program or into
// a corpus library, so everything here reaches the runtime only through the
// CorpusRuntime prefix and its host table. Nothing here may call a function of
// the core that is not inline, except the AllegrexContext members that units
// call directly (a corpus library takes those from the program).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/corpus_abi.h"

namespace ambrel::gen {

// ---------------------------------------------------------------------------
// Guest memory through the fast view
// ---------------------------------------------------------------------------

// RAM offset of a guest address; addresses below RAM wrap to large values and
// fail every limit test.
inline uint32_t ram_offset(uint32_t address) { return (address & kGuestAddressMask) - kRamBase; }

inline uint32_t load_u8(const AotFastView& view, uint32_t address) {
    const uint32_t offset = ram_offset(address);
    if (offset <= view.limit8) {
        return view.ram_base[offset];
    }
    return view.slow_ops->load8(*view.memory, address);
}

inline uint32_t load_s8(const AotFastView& view, uint32_t address) {
    const auto byte = static_cast<int8_t>(load_u8(view, address));
    return static_cast<uint32_t>(static_cast<int32_t>(byte));
}

inline uint32_t load_u16(const AotFastView& view, uint32_t address) {
    const uint32_t offset = ram_offset(address);
    if (offset <= view.limit16) {
        uint16_t value;
        std::memcpy(&value, view.ram_base + offset, sizeof value);
        return value;
    }
    return view.slow_ops->load16(*view.memory, address);
}

inline uint32_t load_s16(const AotFastView& view, uint32_t address) {
    const auto half = static_cast<int16_t>(load_u16(view, address));
    return static_cast<uint32_t>(static_cast<int32_t>(half));
}

inline uint32_t load_u32(const AotFastView& view, uint32_t address) {
    const uint32_t offset = ram_offset(address);
    if (offset <= view.limit32) {
        uint32_t value;
        std::memcpy(&value, view.ram_base + offset, sizeof value);
        return value;
    }
    return view.slow_ops->load32(*view.memory, address);
}

inline float load_f32(const AotFastView& view, uint32_t address) {
    const uint32_t bits = load_u32(view, address);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Stores take the slow path also inside RAM while the view forces it, so that
// the write watch sees every store.
inline void store_u8(const AotFastView& view, uint32_t address, uint32_t value) {
    const uint32_t offset = ram_offset(address);
    if (offset <= view.limit8 && view.force_slow_stores == 0) {
        view.ram_base[offset] = static_cast<uint8_t>(value);
        return;
    }
    view.slow_ops->store8(*view.memory, address, static_cast<uint8_t>(value));
}

inline void store_u16(const AotFastView& view, uint32_t address, uint32_t value) {
    const uint32_t offset = ram_offset(address);
    const uint16_t half = static_cast<uint16_t>(value);
    if (offset <= view.limit16 && view.force_slow_stores == 0) {
        std::memcpy(view.ram_base + offset, &half, sizeof half);
        return;
    }
    view.slow_ops->store16(*view.memory, address, half);
}

inline void store_u32(const AotFastView& view, uint32_t address, uint32_t value) {
    const uint32_t offset = ram_offset(address);
    if (offset <= view.limit32 && view.force_slow_stores == 0) {
        std::memcpy(view.ram_base + offset, &value, sizeof value);
        return;
    }
    view.slow_ops->store32(*view.memory, address, value);
}

inline void store_f32(const AotFastView& view, uint32_t address, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    store_u32(view, address, bits);
}

// The unaligned word forms merge with the register in the runtime.
inline uint32_t load_word_left(CorpusRuntime& rt, uint32_t address, uint32_t reg) {
    return rt.host_api->load_word_left(rt, address, reg);
}
inline uint32_t load_word_right(CorpusRuntime& rt, uint32_t address, uint32_t reg) {
    return rt.host_api->load_word_right(rt, address, reg);
}
inline void store_word_left(CorpusRuntime& rt, uint32_t address, uint32_t reg) {
    rt.host_api->store_word_left(rt, address, reg);
}
inline void store_word_right(CorpusRuntime& rt, uint32_t address, uint32_t reg) {
    rt.host_api->store_word_right(rt, address, reg);
}

// ---------------------------------------------------------------------------
// Traps and instructions the runtime executes
// ---------------------------------------------------------------------------

inline constexpr char kInvalidEntry[] = "invalid internal function entry";
inline constexpr char kBreakTrap[] = "guest break trap";

// The unit returns right after: either the runtime stopped or the hook made
// code available at pc, where the dispatcher continues.
inline void break_trap(CorpusRuntime& rt, uint32_t pc, uint32_t word) {
    rt.host_api->unsupported(rt, pc, word, kBreakTrap);
}

// The runtime stops; the context's pc names the trapping instruction in the
// report, as the interpreter leaves it.
inline void overflow_trap(CorpusRuntime& rt, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
    ctx.pc = pc;
    rt.host_api->arithmetic_overflow(rt, pc, word);
}

// The code continues with the next instruction afterwards.
inline void extra_instruction(CorpusRuntime& rt, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
    rt.host_api->extra_instruction(rt, ctx, pc, word);
}

// ---------------------------------------------------------------------------
// Dot products
// ---------------------------------------------------------------------------

// The mode byte is read at every dot product, so a change applies from the
// next instruction on, as in the interpreter.
inline float dot_product(const float* a, const float* b, uint32_t n) {
    if (AllegrexContext::vfpu_dot_mode() == 1) {
        float sum = a[0] * b[0];
        for (uint32_t k = 1; k < n; ++k) {
            sum = std::fma(a[k], b[k], sum);
        }
        return sum;
    }
    return AllegrexContext::vfpu_dot_psp(a, b, n);
}

// ---------------------------------------------------------------------------
// Units: entry, re-dispatch, wrapper
// ---------------------------------------------------------------------------

// An entry call gives up re-dispatching in place at this many indirect jumps,
// so a guest loop closed by jr still reaches the dispatcher now and then.
inline constexpr uint32_t kMaxRedispatches = 2048;

// The case number that no case label uses: the entry was refused or control
// left the unit.
inline constexpr uint32_t kNoCase = 0xFFFFFFFFu;

struct UnitLayout {
    uint32_t base;
    uint32_t code_size;
    // One value per word of code: k > 0 enters case k - 1, 0 is no entry.
    const uint16_t* entry_index;
    uint32_t case_count;
};

// The entry index table of a unit in which every word is an entry and word w
// is case w.
template <size_t Words>
constexpr std::array<uint16_t, Words> every_word_entry_index() {
    static_assert(Words <= 65535, "a unit has at most 65535 entries");
    std::array<uint16_t, Words> table{};
    for (size_t w = 0; w < Words; ++w) {
        table[w] = static_cast<uint16_t>(w + 1);
    }
    return table;
}

// Per entry call: where the next look-up starts and how many indirect jumps
// were re-dispatched so far.
struct EntryCursor {
    uint32_t pc;
    uint32_t index;
    uint32_t redispatches;
};

// The case to run for the cursor, or kNoCase. An entry that cannot start here
// is reported; a re-dispatch to an address that is no entry of this unit
// leaves the unit with the address in the context's pc.
inline uint32_t enter_case(CorpusRuntime& rt, AllegrexContext& ctx, const UnitLayout& unit,
                           const EntryCursor& cursor) {
    uint32_t value = cursor.index;
    if (value == 0) {
        const uint32_t offset = cursor.pc - unit.base;
        if (offset < unit.code_size && (cursor.pc & 3) == 0) {
            value = unit.entry_index[offset >> 2];
        }
    }
    if (value != 0 && value <= unit.case_count) {
        return value - 1;
    }
    if (cursor.redispatches == 0) {
        rt.host_api->unsupported(rt, ctx.pc, 0, kInvalidEntry);
    } else {
        ctx.pc = cursor.pc;
    }
    return kNoCase;
}

// An indirect jump: true to look the target up again in this unit, false when
// the entry call has used up its re-dispatches and returns with the target in
// the context's pc.
inline bool redispatch(AllegrexContext& ctx, EntryCursor& cursor, uint32_t target) {
    if (++cursor.redispatches >= kMaxRedispatches) {
        ctx.pc = target;
        return false;
    }
    cursor.pc = target;
    cursor.index = 0;
    return true;
}

// The wrapper registered at every word of a unit: the unit's memory accesses
// read the view from this stack copy, and every unit entered directly from
// here on shares it.
template <UnitEntry Entry>
inline void run_unit(CorpusRuntime& rt, AllegrexContext& ctx) {
    AotFastView view = rt.view;
    Entry(rt, ctx, 0, view);
}

// ---------------------------------------------------------------------------
// Calls between units
// ---------------------------------------------------------------------------

// Undoes the depth increment of a direct call also when an exception passes.
class ChainDepthGuard {
public:
    explicit ChainDepthGuard(CorpusRuntime& rt) : rt(rt) { ++rt.chain_depth; }
    ~ChainDepthGuard() { --rt.chain_depth; }
    ChainDepthGuard(const ChainDepthGuard&) = delete;
    ChainDepthGuard& operator=(const ChainDepthGuard&) = delete;

private:
    CorpusRuntime& rt;
};

// A transfer to the constant target address in unit Unit, made after the
// return address (for a call) and the delay slot. True: the callee came back
// on the same guest thread and the caller may go on. False: the caller
// returns toward the dispatcher at once, leaving the context's pc as it is.
template <UnitEntry Entry, uint32_t Unit>
inline bool transfer_to_unit(CorpusRuntime& rt, AllegrexContext& ctx, AotFastView& view,
                             uint32_t target, uint16_t entry_index) {
    static_assert(Unit < kMaxUnits, "unit numbers run from 0 to 511");
    if (rt.process->chained_call_hooks != 0 || !rt.direct_chain) {
        ctx.pc = target;
        return rt.host_api->chained_unit_call(rt, ctx, Unit, &view);
    }
    if (rt.unit_overridden[Unit] != 0) {
        ctx.pc = target;
        return rt.host_api->chained_call(rt, ctx, &view);
    }
    if (rt.chain_depth >= rt.max_chain_depth) {
        ctx.pc = target;
        return false;
    }
    ChainDepthGuard depth(rt);
    Entry(rt, ctx, entry_index, view);
    if (rt.dispatch_counting) {
        ++rt.chained_call_count;
        ++rt.total_call_count;
    }
    const uint64_t interval = rt.process->starvation_interval;
    if (rt.unwind_requested) {
        if (interval != 0) {
            ++rt.dispatch_work;
        }
        return false;
    }
    if (interval != 0 && ++rt.dispatch_work >= interval) {
        // Called while the depth still counts this call.
        return rt.host_api->starvation_boundary(rt, ctx);
    }
    return true;
}

// A call with link into another unit: true when the caller continues with the
// instruction at its return address.
template <UnitEntry Entry, uint32_t Unit>
inline bool call_unit(CorpusRuntime& rt, AllegrexContext& ctx, AotFastView& view, uint32_t target,
                      uint16_t entry_index, uint32_t return_address) {
    return transfer_to_unit<Entry, Unit>(rt, ctx, view, target, entry_index) &&
           ctx.pc == return_address;
}

// jalr, after the link and the delay slot: the runtime finds the callee.
inline bool call_indirect(CorpusRuntime& rt, AllegrexContext& ctx, AotFastView& view,
                          uint32_t target, uint32_t return_address) {
    ctx.pc = target;
    return rt.host_api->chained_call(rt, ctx, &view) && ctx.pc == return_address;
}

// ---------------------------------------------------------------------------
// Import-stub thunks
// ---------------------------------------------------------------------------

// The caller resumes at the return address only when the handler left the
// runtime running, the same guest thread current and the pc at the stub; the
// return address is taken before the handler can change register 31.
inline void call_import(CorpusRuntime& rt, AllegrexContext& ctx, uint32_t cache_index,
                        const char* module, uint32_t nid) {
    const CorpusHostApi& host = *rt.host_api;
    const RuntimeExecutionContextToken token = host.capture_context();
    const uint32_t return_address = ctx.gpr[31];
    const uint32_t stub = ctx.pc;
    host.cached_import(rt, cache_index, module, nid, ctx);
    if (host.stopped(rt)) {
        return;
    }
    if (!host.context_matches(token)) {
        return;
    }
    if (ctx.pc == stub) {
        ctx.pc = return_address;
    }
}

// One function per import stub, its three constants compiled in. Module names
// a constant string shared by the thunks of one module.
template <uint32_t CacheIndex, const char* Module, uint32_t Nid>
void corpus_import_thunk(CorpusRuntime& rt, AllegrexContext& ctx) {
    call_import(rt, ctx, CacheIndex, Module, Nid);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

// The unit first, then every word of its code with the wrapper, so that the
// dispatcher and the interpreter find translated code at each word. The size
// given to the runtime is the stride, also for a shorter last unit.
inline void register_unit(CorpusRuntime& rt, uint32_t unit, uint32_t base, uint32_t stride,
                          uint32_t code_size, RecompiledFunction wrapper, UnitEntry entry,
                          const char* name) {
    rt.host_api->register_unit(rt, unit, base, stride, wrapper, entry);
    for (uint32_t offset = 0; offset < code_size; offset += 4) {
        rt.host_api->register_function(rt, base + offset, wrapper, name);
    }
}

// Named module + "::0x" + eight upper-case hexadecimal digits of the NID. A
// corpus registers its thunks after its units: they override the unit that
// holds the stubs.
inline void register_import_thunk(CorpusRuntime& rt, uint32_t stub, RecompiledFunction thunk,
                                  const char* name) {
    rt.host_api->register_function(rt, stub, thunk, name);
}

}  // namespace ambrel::gen

// ---------------------------------------------------------------------------
// The three functions a corpus library exports, with C linkage:
//     AMBREL_CORPUS_EXPORT int kelvane_corpus_abi_version();
//     AMBREL_CORPUS_EXPORT const char* kelvane_corpus_executable();
//     AMBREL_CORPUS_EXPORT void kelvane_corpus_register(ambrel::CorpusRuntime&);
// A corpus library hides everything else.
// ---------------------------------------------------------------------------

#define AMBREL_CORPUS_EXPORT extern "C" __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Entry body macros. A unit entry names its parameters rt, ctx, index and
// view, and is written as
//
//     AMBREL_UNIT_BEGIN(layout)
//     AMBREL_CASE(0) { ... }
//     AMBREL_CASE(1) { ... }
//     AMBREL_UNIT_END(layout)
//
// Cases follow each other in address order and fall through; AMBREL_GOTO
// jumps to the case of a word of the same unit; AMBREL_JUMP_INDIRECT
// re-dispatches a jr target through the entry index table.
// ---------------------------------------------------------------------------

#define AMBREL_UNIT_BEGIN(layout)                                                  \
    ::ambrel::gen::EntryCursor ambrel_cursor{ctx.pc, index, 0};                    \
    ambrel_enter: __attribute__((unused));                                         \
    switch (::ambrel::gen::enter_case(rt, ctx, (layout), ambrel_cursor)) {         \
    default:                                                                       \
        return;

#define AMBREL_CASE(n)                                                             \
    [[fallthrough]];                                                               \
    case (n):                                                                      \
    ambrel_case_##n: __attribute__((unused));

#define AMBREL_GOTO(n) goto ambrel_case_##n

#define AMBREL_JUMP_INDIRECT(target)                                               \
    do {                                                                           \
        if (::ambrel::gen::redispatch(ctx, ambrel_cursor, (target))) {             \
            goto ambrel_enter;                                                     \
        }                                                                          \
        return;                                                                    \
    } while (0)

// Falling off the end of the unit's code continues at the next word outside.
#define AMBREL_UNIT_END(layout)                                                    \
    }                                                                              \
    ctx.pc = (layout).base + (layout).code_size;                                   \
    (void)view;                                                                    \
    return;
