#include "core/interpreter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/decoder.h"
#include "core/env_switch.h"
#include "core/error.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "core/semantics.h"

namespace ambrel {

namespace {

using Op = AllegrexOp;

constexpr uint64_t kDefaultBudget = 1024;
constexpr uint64_t kDefaultWatchLimit = 40;
constexpr uint32_t kMaxWatchWords = 64;
constexpr uint32_t kFpuConditionBit = 1u << 23;
// Later new entry addresses are run and counted, but not profiled.
constexpr uint64_t kProfileCapacity = 4096;

// Decoding depends on the word alone, so a slot is reused only when it holds
// the very word just fetched: code written by the guest, by copy_in or by an
// overlay load is decoded afresh the first time it runs, with no invalidation.
constexpr uint32_t kDecodeCacheSlots = 8192;

// Open addressing over twice the capacity keeps probe runs short and always
// leaves an empty slot; entries go away only all at once, on a reset, so no
// deletion marks are needed. Fixed storage: no allocation on a new address.
class EntryProfile {
public:
    struct Slot {
        uint32_t address;
        bool used;
        uint64_t instructions;
    };

    // The slot holding address, or the empty slot where it would go.
    Slot& probe(uint32_t address) {
        uint32_t i = ((address >> 2) * 0x9E3779B1u) >> (32 - kSlotBits);
        while (slots[i].used && slots[i].address != address) {
            i = (i + 1) & (kSlots - 1);
        }
        return slots[i];
    }

    Slot* find(uint32_t address) {
        Slot& slot = probe(address);
        return slot.used ? &slot : nullptr;
    }

    // Adds address with no instructions unless the profile is full.
    bool add(Slot& empty, uint32_t address) {
        if (count >= kProfileCapacity) {
            return false;
        }
        empty = Slot{address, true, 0};
        ++count;
        return true;
    }

    uint64_t size() const { return count; }

    void clear() {
        slots.fill(Slot{});
        count = 0;
    }

    template <typename Visit>
    void for_each(Visit visit) const {
        for (const Slot& slot : slots) {
            if (slot.used) {
                visit(slot.address, slot.instructions);
            }
        }
    }

private:
    static constexpr uint32_t kSlotBits = 13;
    static constexpr uint32_t kSlots = 1u << kSlotBits;
    static_assert(kSlots >= 2 * kProfileCapacity);

    std::array<Slot, kSlots> slots{};
    uint64_t count = 0;
};

struct InterpreterState {
    bool configured = false;
    bool enabled = true;
    bool verbose = false;
    uint64_t budget = kDefaultBudget;
    std::vector<uint32_t> watch;  // sorted, no duplicates
    uint64_t watch_limit = kDefaultWatchLimit;
    uint32_t watch_words = 0;

    uint64_t instructions = 0;
    uint64_t entries = 0;
    uint64_t new_entries = 0;
    EntryProfile profile;
    // Hit counts of the watched addresses, by their index in watch; never cleared.
    std::vector<uint64_t> watch_hits;

    std::vector<DecodedInstruction> decoded;
};

InterpreterState g_state;

// A C number with automatic base at the start of text, which must begin with
// a digit (strtoull alone would also take blanks and a sign).
bool read_number(const char* text, uint64_t& value, const char*& end) {
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    char* stop = nullptr;
    const unsigned long long number = std::strtoull(text, &stop, 0);
    if (errno == ERANGE) {
        return false;
    }
    value = number;
    end = stop;
    return true;
}

uint64_t leading_number_or(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    uint64_t value = 0;
    const char* end = nullptr;
    if (text != nullptr && read_number(text, value, end)) {
        return value;
    }
    return fallback;
}

std::vector<uint32_t> parse_watch_list(const char* text) {
    std::vector<uint32_t> addresses;
    if (text == nullptr) {
        return addresses;
    }
    const char* at = text;
    for (;;) {
        while (*at == ' ' || *at == ',') {
            ++at;
        }
        uint64_t value = 0;
        const char* end = nullptr;
        if (!read_number(at, value, end)) {
            break;
        }
        addresses.push_back(static_cast<uint32_t>(value));
        at = end;
    }
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return addresses;
}

InterpreterState& configured_state() {
    InterpreterState& s = g_state;
    if (s.configured) {
        return s;
    }
    s.configured = true;
    s.enabled = !switch_set("AMBREL_NO_INTERPRETER");
    s.verbose = switch_set("AMBREL_INTERPRETER_VERBOSE");
    const uint64_t budget = number_switch("AMBREL_INTERPRETER_BUDGET", kDefaultBudget);
    s.budget = budget != 0 ? budget : kDefaultBudget;
    s.watch = parse_watch_list(std::getenv("AMBREL_INTERPRETER_WATCH"));
    s.watch_hits.assign(s.watch.size(), 0);
    s.watch_limit = leading_number_or("AMBREL_INTERPRETER_WATCH_LIMIT", kDefaultWatchLimit);
    s.watch_words = static_cast<uint32_t>(
        std::min<uint64_t>(leading_number_or("AMBREL_INTERPRETER_WATCH_WORDS", 0), kMaxWatchWords));
    s.decoded.assign(kDecodeCacheSlots, decode_allegrex(0));
    return s;
}

inline uint32_t ram_offset(uint32_t address) { return (address & kGuestAddressMask) - kRamBase; }

inline const DecodedInstruction& decode_cached(DecodedInstruction* cache, uint32_t pc, uint32_t word) {
    DecodedInstruction& slot = cache[(pc >> 2) & (kDecodeCacheSlots - 1)];
    if (slot.word != word) {
        slot = decode_allegrex(word);
    }
    return slot;
}

[[gnu::noinline, gnu::cold]] void print_watch_line(const Runtime& runtime, const AllegrexContext& ctx,
                                                   uint32_t pc, uint64_t hits, uint32_t words) {
    const uint32_t* r = ctx.gpr;
    std::fprintf(stderr,
                 "[watch] 0x%08" PRIX32 " #%" PRIu64 " v0=0x%08" PRIX32 " a0=0x%08" PRIX32 " a1=0x%08" PRIX32
                 " a2=0x%08" PRIX32 " a3=0x%08" PRIX32 " s0=0x%08" PRIX32 " s1=0x%08" PRIX32
                 " s2=0x%08" PRIX32 " ra=0x%08" PRIX32,
                 pc, hits, r[2], r[4], r[5], r[6], r[7], r[16], r[17], r[18], r[31]);
    const uint32_t a0 = r[4];
    if (words != 0 && runtime.memory.contains(a0, uint64_t{4} * words)) {
        std::fputs("\n         [a0]", stderr);
        for (uint32_t k = 0; k < words; ++k) {
            if (k != 0 && k % 8 == 0) {
                std::fputs("\n              ", stderr);
            }
            std::fprintf(stderr, " +%" PRIx32 "=0x%08" PRIX32, 4 * k, runtime.memory.load32(a0 + 4 * k));
        }
    }
    std::fputc('\n', stderr);
}

[[gnu::noinline, gnu::cold]] void watch_hit(InterpreterState& s, const Runtime& runtime,
                                            const AllegrexContext& ctx, uint32_t pc) {
    const auto found = std::lower_bound(s.watch.begin(), s.watch.end(), pc);
    if (found == s.watch.end() || *found != pc) {
        return;
    }
    uint64_t& hits = s.watch_hits[static_cast<size_t>(found - s.watch.begin())];
    ++hits;
    if (s.watch_limit == 0 || hits <= s.watch_limit) {
        print_watch_line(runtime, ctx, pc, hits, s.watch_words);
    }
}

// A branch or jump worked out from the registers before anything is written.
struct BranchOutcome {
    bool taken;
    bool likely;
    uint32_t target;
    uint32_t link;  // register given pc + 8; 0 for none
};

inline BranchOutcome resolve_branch(const AllegrexContext& ctx, const DecodedInstruction& insn, uint32_t pc) {
    const uint32_t rs = ctx.gpr[insn.rs];
    const uint32_t rt = ctx.gpr[insn.rt];
    const int32_t s = static_cast<int32_t>(rs);
    const uint32_t offset = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm))) << 2;
    const uint32_t near = pc + 4 + offset;
    const uint32_t far = ((pc + 4) & 0xF0000000u) | (insn.target << 2);
    const bool fpu_true = (ctx.fcr31 & kFpuConditionBit) != 0;
    const bool vfpu_true = ((ctx.vfpu_ctrl[kVfpuCc] >> ((insn.word >> 18) & 7)) & 1) != 0;
    switch (insn.op) {
    case Op::Beq: return {rs == rt, false, near, 0};
    case Op::Bne: return {rs != rt, false, near, 0};
    case Op::Beql: return {rs == rt, true, near, 0};
    case Op::Bnel: return {rs != rt, true, near, 0};
    case Op::Blez: return {s <= 0, false, near, 0};
    case Op::Bgtz: return {s > 0, false, near, 0};
    case Op::Blezl: return {s <= 0, true, near, 0};
    case Op::Bgtzl: return {s > 0, true, near, 0};
    case Op::Bltz: return {s < 0, false, near, 0};
    case Op::Bgez: return {s >= 0, false, near, 0};
    case Op::Bltzl: return {s < 0, true, near, 0};
    case Op::Bgezl: return {s >= 0, true, near, 0};
    case Op::Bltzal: return {s < 0, false, near, 31};
    case Op::Bgezal: return {s >= 0, false, near, 31};
    case Op::Bltzall: return {s < 0, true, near, 31};
    case Op::Bgezall: return {s >= 0, true, near, 31};
    case Op::J: return {true, false, far, 0};
    case Op::Jal: return {true, false, far, 31};
    case Op::Jr: return {true, false, rs, 0};
    case Op::Jalr: return {true, false, rs, insn.rd != 0 ? insn.rd : 31};
    case Op::Bc1f: return {!fpu_true, false, near, 0};
    case Op::Bc1t: return {fpu_true, false, near, 0};
    case Op::Bc1fl: return {!fpu_true, true, near, 0};
    case Op::Bc1tl: return {fpu_true, true, near, 0};
    case Op::Bvf: return {!vfpu_true, false, near, 0};
    case Op::Bvt: return {vfpu_true, false, near, 0};
    case Op::Bvfl: return {!vfpu_true, true, near, 0};
    case Op::Bvtl: return {vfpu_true, true, near, 0};
    default: break;
    }
    // has_delay_slot covers exactly the kinds above.
    return {false, false, pc + 8, 0};
}

// After an instruction in a delay slot was reported and the runtime's hook
// took it over (code may now serve that part of guest memory), going on at
// the delay slot would run it as straight-line code and lose the branch.
// Nothing of the delay-slot instruction has run and the branch's link write
// is undone, so the branch can run again from the same state: the
// dispatcher continues at the branch, and the branch and its delay slot take
// effect once, followed by the target or the fall-through.
InterpreterExit after_delay_slot_report(Runtime& runtime, AllegrexContext& ctx, uint32_t branch_pc,
                                        uint32_t link, uint32_t saved_link) {
    if (runtime.stopped()) {
        return InterpreterExit::Stopped;
    }
    if (link != 0) {
        ctx.gpr[link] = saved_link;
    }
    ctx.pc = branch_pc;
    return InterpreterExit::BackToDispatcher;
}

struct RunResult {
    InterpreterExit exit;
    uint64_t instructions;
};

// The count is kept in a local, so that it lives in a register; an exception
// leaves with it uncounted, as it should.
RunResult run(InterpreterState& s, Runtime& runtime, AllegrexContext& ctx, uint64_t budget) {
    static const std::string kControlFlowInDelaySlot = "control flow in delay slot";

    const uint8_t* const ram = runtime.view.ram_base;
    const uint32_t limit32 = runtime.view.limit32;
    DecodedInstruction* const cache = s.decoded.data();
    const bool watching = !s.watch.empty();

    uint64_t n = 0;
    uint32_t pc = ctx.pc;
    for (;;) {
        if (n != 0 && runtime.has_function(pc)) {
            ctx.pc = pc;
            return {InterpreterExit::BackToDispatcher, n};
        }
        if (n >= budget) {
            ctx.pc = pc;
            return {InterpreterExit::BudgetExhausted, n};
        }
        ctx.pc = pc;
        uint32_t offset = ram_offset(pc);
        bool in_ram = offset <= limit32;
        if (!in_ram && !runtime.memory.contains(pc, 4)) {
            runtime.stop("Interpreter reached unmapped guest address " + hex32(pc));
            return {InterpreterExit::Stopped, n};
        }
        if (watching) {
            watch_hit(s, runtime, ctx, pc);
        }
        uint32_t word;
        if (in_ram) {
            std::memcpy(&word, ram + offset, sizeof word);
        } else {
            word = runtime.memory.aot_load32_slow(pc);
        }
        const DecodedInstruction& insn = decode_cached(cache, pc, word);

        if (!insn.has_delay_slot()) {
            const bool went_on = execute_interpreted_instruction(runtime, ctx, insn, pc);
            n += 1;
            if (!went_on) {
                return {runtime.stopped() ? InterpreterExit::Stopped : InterpreterExit::BackToDispatcher, n};
            }
            pc += 4;
            continue;
        }

        const uint32_t slot_pc = pc + 4;
        offset = ram_offset(slot_pc);
        in_ram = offset <= limit32;
        if (!in_ram && !runtime.memory.contains(slot_pc, 4)) {
            ctx.pc = slot_pc;
            runtime.stop("Interpreter reached unmapped delay slot at " + hex32(slot_pc));
            n += 1;
            return {InterpreterExit::Stopped, n};
        }
        uint32_t slot_word;
        if (in_ram) {
            std::memcpy(&slot_word, ram + offset, sizeof slot_word);
        } else {
            slot_word = runtime.memory.aot_load32_slow(slot_pc);
        }
        const DecodedInstruction& slot = decode_cached(cache, slot_pc, slot_word);
        if (slot.is_control_flow()) {
            ctx.pc = slot_pc;
            runtime.unsupported(slot_pc, slot_word, kControlFlowInDelaySlot);
            n += 1;
            return {after_delay_slot_report(runtime, ctx, pc, 0, 0), n};
        }

        const BranchOutcome branch = resolve_branch(ctx, insn, pc);
        const uint32_t saved_link = ctx.gpr[branch.link];
        if (branch.link != 0) {
            ctx.gpr[branch.link] = pc + 8;
        }
        if (!branch.taken && branch.likely) {
            n += 1;
            pc += 8;
            continue;
        }
        ctx.pc = slot_pc;
        const bool went_on = execute_interpreted_instruction(runtime, ctx, slot, slot_pc);
        n += 2;
        if (!went_on) {
            return {after_delay_slot_report(runtime, ctx, pc, branch.link, saved_link), n};
        }
        pc = branch.taken ? branch.target : pc + 8;
    }
}

}  // namespace

InterpreterExit interpret_allegrex(Runtime& runtime, AllegrexContext& ctx, uint64_t budget) {
    InterpreterState& s = configured_state();
    if (budget == 0) {
        budget = s.budget;
    }
    const uint32_t entry = ctx.pc;
    if (ram_offset(entry) > runtime.view.limit32 && !runtime.memory.contains(entry, 4)) {
        return InterpreterExit::UnmappedPc;
    }
    ++s.entries;
    EntryProfile::Slot& slot = s.profile.probe(entry);
    if (!slot.used && s.profile.add(slot, entry)) {
        if (s.new_entries == 0 || s.verbose) {
            std::fprintf(stderr,
                         "[interpreter] no recompiled function at 0x%08" PRIX32
                         "; interpreting guest code instead\n",
                         entry);
        }
        ++s.new_entries;
    }

    const RunResult result = run(s, runtime, ctx, budget);

    // Looked up again: a hook reached from inside the run may have reset the profile.
    s.instructions += result.instructions;
    if (EntryProfile::Slot* profiled = s.profile.find(entry)) {
        profiled->instructions += result.instructions;
    }
    return result.exit;
}

bool interpreter_fallback_enabled() noexcept { return configured_state().enabled; }

void set_interpreter_fallback_enabled(bool enabled) noexcept { configured_state().enabled = enabled; }

uint64_t interpreter_instruction_budget() noexcept { return configured_state().budget; }

InterpreterStats interpreter_stats() {
    const InterpreterState& s = g_state;
    return {s.instructions, s.entries, s.profile.size()};
}

std::vector<std::pair<uint32_t, uint64_t>> interpreter_entry_profile() {
    std::vector<std::pair<uint32_t, uint64_t>> pairs;
    pairs.reserve(g_state.profile.size());
    g_state.profile.for_each([&](uint32_t address, uint64_t instructions) { pairs.emplace_back(address, instructions); });
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return pairs;
}

void reset_interpreter_stats() {
    InterpreterState& s = g_state;
    s.instructions = 0;
    s.entries = 0;
    s.new_entries = 0;
    s.profile.clear();
}

void report_interpreter_stats(uint64_t limit) {
    const InterpreterState& s = g_state;
    if (s.instructions == 0) {
        return;
    }
    std::fprintf(stderr, "[interpreter] instructions=%" PRIu64 " entries=%" PRIu64 " unique_addresses=%" PRIu64 "\n",
                 s.instructions, s.entries, s.profile.size());
    const auto pairs = interpreter_entry_profile();
    const size_t shown = static_cast<size_t>(std::min<uint64_t>(limit, pairs.size()));
    for (size_t i = 0; i < shown; ++i) {
        std::fprintf(stderr, "[interpreter] 0x%08" PRIX32 " instructions=%" PRIu64 "\n", pairs[i].first,
                     pairs[i].second);
    }
}

}  // namespace ambrel
