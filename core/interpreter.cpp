/*
 * Runs guest code through the block engine for the dispatcher and keeps the books around each run:
 * totals, a profile of instructions per entry address, and a trace of watched addresses. Its state
 * is the one g_state, whose settings configured_state fills on first use. interpret_allegrex
 * brackets the engine's run between begin_entry and end_entry, so instructions are credited to the
 * address where the run began. When the caller supplies passes, the engine calls next_pass at
 * registered code, which closes one record and may open the next, all inside a single engine run.
 */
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

#include "core/env_switch.h"
#include "core/error.h"
#include "core/guest_memory.h"
#include "core/interpreter_blocks.h"
#include "core/runtime.h"

namespace ambrel {

namespace {

constexpr uint64_t kDefaultBudget = 1024;
constexpr uint64_t kDefaultWatchLimit = 40;
constexpr uint32_t kMaxWatchWords = 64;
// Later new entry addresses are run and counted, but not profiled.
constexpr uint64_t kProfileCapacity = 4096;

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
        // The two low bits are dropped before the multiplication and the top 13 bits of the
        // product pick the slot: address 4 gives 0x9E3779B1 >> 19 = 5062. Addresses that differ
        // only in those low bits start at the same slot but stay distinct, since the whole address
        // is compared.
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
        // The slot must come from a probe for this same address with no add in between, or a later
        // find would miss the entry. When the profile is full the slot stays unused, which
        // end_entry relies on to leave it alone.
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

// Settings come first, then the counters that reset_interpreter_stats clears; resets and
// watch_hits outlive a reset.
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
    // Only ever counts up, so that a run in progress can tell that its slot was cleared beneath
    // it.
    uint64_t resets = 0;
    EntryProfile profile;
    // Hit counts of the watched addresses, by their index in watch; never cleared.
    std::vector<uint64_t> watch_hits;
};

InterpreterState g_state;

// A C number with automatic base at the start of text, which must begin with
// a digit (strtoull alone would also take blanks and a sign).
bool read_number(const char* text, uint64_t& value, const char*& end) {
    // isdigit is defined only for unsigned char values and EOF, hence the cast. The terminating
    // null is no digit, so empty text fails here.
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    char* stop = nullptr;
    // Base 0 reads "0x10" as 16, "010" as 8 and "10" as 10. Text after the number is left to the
    // caller through end; on failure value and end keep what they held.
    const unsigned long long number = std::strtoull(text, &stop, 0);
    if (errno == ERANGE) {
        return false;
    }
    value = number;
    end = stop;
    return true;
}

// Trailing text is ignored, so "12 lines" gives 12, while an unset variable, "-5" or a number
// beyond 64 bits gives the fallback.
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
        // Anything that is neither separator nor number ends the list, with the addresses so far
        // kept: "0x10,0x20;0x30" yields two. The loop always advances, since a successful read
        // takes at least one digit.
        if (!read_number(at, value, end)) {
            break;
        }
        addresses.push_back(static_cast<uint32_t>(value));
        at = end;
    }
    // watch_hit searches by halves and uses the position as the index into watch_hits, so the list
    // must be sorted and hold each address once.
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
    // A budget of 0 would make the engine return before its first instruction, so it is replaced
    // by the default.
    s.budget = budget != 0 ? budget : kDefaultBudget;
    s.watch = parse_watch_list(std::getenv("AMBREL_INTERPRETER_WATCH"));
    s.watch_hits.assign(s.watch.size(), 0);
    s.watch_limit = leading_number_or("AMBREL_INTERPRETER_WATCH_LIMIT", kDefaultWatchLimit);
    // The cap of 64 is applied in 64 bits before narrowing; a huge value therefore becomes 64
    // rather than whatever its low half holds.
    s.watch_words = static_cast<uint32_t>(
        std::min<uint64_t>(leading_number_or("AMBREL_INTERPRETER_WATCH_WORDS", 0), kMaxWatchWords));
    return s;
}

// An address below kRamBase wraps to a very large offset, so one unsigned comparison with a limit
// tests both ends of RAM.
inline uint32_t ram_offset(uint32_t address) { return (address & kGuestAddressMask) - kRamBase; }

[[gnu::noinline, gnu::cold]] void print_watch_line(const Runtime& runtime, const AllegrexContext& ctx,
                                                   uint32_t pc, uint64_t hits, uint32_t words) {
    const uint32_t* r = ctx.gpr;
    // The stream's lock is held over the pieces, so the line leaves whole.
    ::flockfile(stderr);
    std::fprintf(stderr,
                 "[watch] 0x%08" PRIX32 " #%" PRIu64 " v0=0x%08" PRIX32 " a0=0x%08" PRIX32 " a1=0x%08" PRIX32
                 " a2=0x%08" PRIX32 " a3=0x%08" PRIX32 " s0=0x%08" PRIX32 " s1=0x%08" PRIX32
                 " s2=0x%08" PRIX32 " ra=0x%08" PRIX32,
                 pc, hits, r[2], r[4], r[5], r[6], r[7], r[16], r[17], r[18], r[31]);
    const uint32_t a0 = r[4];
    // The whole range is tested before the first load, so a0 need not be a pointer: if any of the
    // words lies outside guest memory, the dump is left out. With 10 words, +0 to +1c fill the
    // first row and +20 and +24 the second.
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
    ::funlockfile(stderr);
}

[[gnu::noinline, gnu::cold]] void watch_hit(InterpreterState& s, const Runtime& runtime,
                                            const AllegrexContext& ctx, uint32_t pc) {
    const auto found = std::lower_bound(s.watch.begin(), s.watch.end(), pc);
    if (found == s.watch.end() || *found != pc) {
        return;
    }
    uint64_t& hits = s.watch_hits[static_cast<size_t>(found - s.watch.begin())];
    ++hits;
    // A limit of 0 prints every hit. Past the limit hits are still counted, only not printed.
    if (s.watch_limit == 0 || hits <= s.watch_limit) {
        print_watch_line(runtime, ctx, pc, hits, s.watch_words);
    }
}

// The engine calls this before the instruction at pc runs, so the registers shown are its inputs.
// It is called once per step, with a branch and its delay slot as one step, so an instruction run
// as a delay slot is not seen.
void watch_address(const Runtime& runtime, const AllegrexContext& ctx, uint32_t pc) {
    watch_hit(g_state, runtime, ctx, pc);
}

}  // namespace

namespace {

// The entry now running and the slot of the profile its count goes to.
struct EntryRecord {
    uint32_t entry;
    EntryProfile::Slot* slot;
    uint64_t resets_before;
};

[[gnu::cold, gnu::noinline]] void add_entry(InterpreterState& s, EntryProfile::Slot& slot, uint32_t entry) {
    if (s.profile.add(slot, entry)) {
        // Without the verbose switch only the first new address is announced; a reset zeroes
        // new_entries, so the next one after it is announced again.
        if (s.new_entries == 0 || s.verbose) {
            std::fprintf(stderr,
                         "[interpreter] no recompiled function at 0x%08" PRIX32
                         "; interpreting guest code instead\n",
                         entry);
        }
        ++s.new_entries;
    }
}

inline EntryRecord begin_entry(InterpreterState& s, uint32_t entry) {
    ++s.entries;
    EntryProfile::Slot& slot = s.profile.probe(entry);
    if (!slot.used) {
        add_entry(s, slot, entry);
    }
    // The pointer stays valid through the run because the slots are a fixed array, but the
    // contents may change, so the address and reset count go along for end_entry to check.
    return {entry, &slot, s.resets};
}

inline void end_entry(InterpreterState& s, const EntryRecord& record, uint64_t instructions) {
    // A hook reached from inside the run may have reset the profile; then
    // the entry is looked up again.
    s.instructions += instructions;
    // The total above takes the instructions in any case; the profile takes them only if the entry
    // has a slot. After a reset that is so only when a nested run added the address again.
    if (s.resets == record.resets_before) {
        // A nested call may have put another address into a slot that was free.
        if (record.slot->used && record.slot->address == record.entry) {
            record.slot->instructions += instructions;
        }
    } else if (EntryProfile::Slot* profiled = s.profile.find(record.entry)) {
        profiled->instructions += instructions;
    }
}

inline bool mapped_entry(const Runtime& runtime, uint32_t entry) {
    return ram_offset(entry) <= runtime.view.limit32 || runtime.memory.contains(entry, 4);
}

// A run that goes on into the passes after it counts each of them as an
// entry of its own, as separate calls would.
struct PassChain {
    InterpreterState& s;
    const Runtime& runtime;
    InterpretedPasses& passes;
    EntryRecord record;
};

// The engine's continuation: instructions is the count since the last pass began, as the engine
// starts again from 0 after each true result.
bool next_pass(void* state, AllegrexContext& ctx, uint64_t instructions) {
    PassChain& chain = *static_cast<PassChain*>(state);
    end_entry(chain.s, chain.record, instructions);
    // The null slot marks the record as closed. It must be closed before the passes are asked, and
    // if no pass follows, interpret_allegrex sees the null and does not count the run twice.
    chain.record.slot = nullptr;
    if (!chain.passes.next_interpreted_pass(ctx)) {
        return false;
    }
    // A hook may have switched the interpreter off or moved pc outside guest memory since the run
    // began, so both are tested again for each further pass.
    if (!chain.s.enabled || !mapped_entry(chain.runtime, ctx.pc)) {
        chain.passes.no_interpreted_pass(ctx);
        return false;
    }
    chain.record = begin_entry(chain.s, ctx.pc);
    return true;
}

}  // namespace

InterpreterExit interpret_allegrex(Runtime& runtime, AllegrexContext& ctx, uint64_t budget,
                                   InterpretedPasses* passes) {
    InterpreterState& s = configured_state();
    if (budget == 0) {
        budget = s.budget;
    }
    const uint32_t entry = ctx.pc;
    if (!mapped_entry(runtime, entry)) {
        return InterpreterExit::UnmappedPc;
    }
    // A watch hook makes the engine go one step at a time instead of through its blocks, so an
    // empty list must give null to keep normal runs fast.
    const interpreter_engine::WatchHook watch = s.watch.empty() ? nullptr : &watch_address;
    if (passes == nullptr || watch != nullptr) {
        const EntryRecord record = begin_entry(s, entry);
        const interpreter_engine::RunResult result = interpreter_engine::run(runtime, ctx, budget, watch);
        // Not reached when the run throws: the entry stays counted, its instructions do not.
        end_entry(s, record, result.instructions);
        return result.exit;
    }
    PassChain chain{s, runtime, *passes, begin_entry(s, entry)};
    const interpreter_engine::Continuation continuation{&next_pass, &chain};
    const interpreter_engine::RunResult result =
        interpreter_engine::run(runtime, ctx, budget, nullptr, &continuation);
    // Still open when the last pass ended by budget, stop or a report; its instructions are then
    // credited here.
    if (chain.record.slot != nullptr) {
        end_entry(s, chain.record, result.instructions);
    }
    return result.exit;
}

bool interpreter_fallback_enabled() noexcept { return configured_state().enabled; }

// Going through configured_state first matters: otherwise a later first use would read the
// environment and overwrite the value set here.
void set_interpreter_fallback_enabled(bool enabled) noexcept { configured_state().enabled = enabled; }

uint64_t interpreter_instruction_budget() noexcept { return configured_state().budget; }

InterpreterStats interpreter_stats() {
    // Reads the state directly, so asking for statistics does not trigger the reading of the
    // switches.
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
    // Tells runs still in progress to look their entry up again instead of using the slot they
    // remember.
    ++s.resets;
}

void report_interpreter_stats(uint64_t limit) {
    const InterpreterState& s = g_state;
    if (s.instructions == 0) {
        return;
    }
    std::fprintf(stderr, "[interpreter] instructions=%" PRIu64 " entries=%" PRIu64 " unique_addresses=%" PRIu64 "\n",
                 s.instructions, s.entries, s.profile.size());
    const auto pairs = interpreter_entry_profile();
    // A limit of 0 prints the totals alone; a limit of 10 with 3 addresses prints 3 lines. The
    // lines can add up to less than the total, since addresses beyond the profile's capacity have
    // none.
    const size_t shown = static_cast<size_t>(std::min<uint64_t>(limit, pairs.size()));
    for (size_t i = 0; i < shown; ++i) {
        std::fprintf(stderr, "[interpreter] 0x%08" PRIX32 " instructions=%" PRIu64 "\n", pairs[i].first,
                     pairs[i].second);
    }
}

}  // namespace ambrel
