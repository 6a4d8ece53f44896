/*
 * Checks how generated guest code calls between units, reaches guest memory and enters its units,
 * first in isolation and then as a whole program. The isolated tests drive the gen:: templates
 * with callbacks that only record into globals, because captureless lambdas can hold no state. The
 * whole-program tests run the same demo through the interpreter and through the linked corpus and
 * compare the resulting machine states. Hooks, thread identity and counters are process-wide, so
 * each fixture or loop pass has to reset them before the next run.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/corpus_abi.h"
#include "core/elf_image.h"
#include "core/generated_code.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"
#include "tests/core/corpus_test_units/corpus_demo_harness.h"
#include "tests/core/corpus_test_units/corpus_demo_units.h"
#include "tests/guest/guest_program.h"

namespace ambrel {
namespace {

// 32 MiB of guest RAM; the memory tests derive the end of RAM from it, so their boundary addresses
// move with this value.
constexpr uint32_t kRamSize = 0x2000000;

// ---------------------------------------------------------------------------
// The generated code form against a fake host: which slot a transfer takes,
// the depth, the counts and the work accounting.
// ---------------------------------------------------------------------------

struct FakeHost {
    // Calls seen in slot 1, the host's general chained call, which finds its target from the pc.
    int chained_calls = 0;
    int chained_unit_calls = 0;
    // Starts at a value that no test uses as a unit number, so a slot 2 call that never happened
    // cannot pass for one.
    uint32_t unit_called = 0xFFFFFFFF;
    int boundaries = 0;
    // Copied while the boundary callback runs, since the caller has put the depth back by the time
    // the test can look.
    uint32_t depth_at_boundary = 0;
    // What both call slots return; false tells the generated caller to return even if the pc is
    // its return address.
    bool slot_result = true;
    bool boundary_result = true;
    // What the directly entered callee does.
    int entries = 0;
    uint32_t entered_index = 0;
    uint32_t depth_in_callee = 0;
    // The pc the callee ends on. The caller goes on only if this equals the return address it
    // passed.
    uint32_t callee_leaves_pc = 0;
    // Lets a callee end on the right pc and still ask for an unwind, which separates the two
    // conditions for going on.
    bool callee_unwinds = false;
};
FakeHost g_fake;

// The call slots leave the pc alone, so a test can still see the target that the generated code
// stored there before calling the host.
const CorpusHostApi kFakeApi = [] {
    CorpusHostApi api{};
    api.version = kCorpusHostApiVersion;
    api.chained_call = [](CorpusRuntime&, AllegrexContext&, AotFastView*) {
        ++g_fake.chained_calls;
        return g_fake.slot_result;
    };
    api.chained_unit_call = [](CorpusRuntime&, AllegrexContext&, uint32_t unit, AotFastView*) {
        ++g_fake.chained_unit_calls;
        g_fake.unit_called = unit;
        return g_fake.slot_result;
    };
    api.starvation_boundary = [](CorpusRuntime& rt, AllegrexContext&) {
        ++g_fake.boundaries;
        g_fake.depth_at_boundary = rt.chain_depth;
        return g_fake.boundary_result;
    };
    return api;
}();

// Has the signature of a generated unit entry, so call_unit can take it as a template argument and
// enter it without the host. It records what it was given and then plays the ending chosen in
// g_fake.
void fake_callee(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t index, AotFastView&) {
    ++g_fake.entries;
    g_fake.entered_index = index;
    g_fake.depth_in_callee = rt.chain_depth;
    ctx.pc = g_fake.callee_leaves_pc;
    if (g_fake.callee_unwinds) {
        rt.unwind_requested = true;
    }
}

// Leaves by exception, as a guest memory fault inside a directly entered unit would, so no code
// after the call runs on the normal path.
void throwing_callee(CorpusRuntime&, AllegrexContext&, uint16_t, AotFastView&) {
    throw std::runtime_error("guest memory fault");
}

class GeneratedCode : public ::testing::Test {
protected:
    void SetUp() override { reset(); }

    // Also called at the top of each loop pass, so cases don't inherit counts, flags or depth. The
    // runtime is assigned afresh first, which wipes its pointers, so host_api and process must be
    // set after that.
    void reset() {
        g_fake = FakeHost{};
        process = CorpusProcessState{};
        rt = CorpusRuntime{};
        rt.host_api = &kFakeApi;
        rt.process = &process;
        // Direct entry is the starting point: chaining on, no hooks, no overridden unit and depth
        // 0 below 48. Each case then changes only what it tests.
        rt.direct_chain = true;
        rt.max_chain_depth = 48;
        ctx = AllegrexContext{};
    }

    CorpusProcessState process{};
    CorpusRuntime rt{};
    AllegrexContext ctx{};
    AotFastView view{};
};

constexpr uint32_t kTarget = 0x08808040;
constexpr uint32_t kReturn = 0x08804038;

// An overridden unit goes to slot 1, and installed hooks or disabled unit dispatch go to slot 2,
// both even at the depth limit. Only when none of these apply does the depth matter: below the
// limit the callee is entered directly, at the limit nothing is called. A limit of 0 therefore
// refuses even the first call, as 0 is not below 0.
TEST_F(GeneratedCode, CallBetweenUnitsTakesTheSlotItsFlagsSelect) {
    struct Case {
        const char* name;
        uint8_t hooks;
        bool direct_chain;
        uint8_t overridden;
        uint32_t depth;
        uint32_t max_depth;
        int expect_slot1;
        int expect_slot2;
        int expect_entries;
    };
    const Case cases[] = {
        {"direct", 0, true, 0, 0, 48, 0, 0, 1},
        {"hooks installed", 1, true, 0, 0, 48, 0, 1, 0},
        {"hooks at the depth limit", 1, true, 0, 48, 48, 0, 1, 0},
        {"unit dispatch off", 0, false, 0, 0, 48, 0, 1, 0},
        {"overridden unit", 0, true, 1, 0, 48, 1, 0, 0},
        {"overridden unit at the depth limit", 0, true, 1, 48, 48, 1, 0, 0},
        {"depth limit", 0, true, 0, 48, 48, 0, 0, 0},
        {"no chaining", 0, true, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        process.chained_call_hooks = c.hooks;
        rt.direct_chain = c.direct_chain;
        rt.unit_overridden[7] = c.overridden;
        rt.chain_depth = c.depth;
        rt.max_chain_depth = c.max_depth;
        // Differs from both kTarget and kReturn, so the later pc check proves that call_unit
        // stored the target.
        ctx.pc = 0x0880401C;
        g_fake.callee_leaves_pc = kReturn;

        const bool resumed = gen::call_unit<fake_callee, 7>(rt, ctx, view, kTarget, 0x11, kReturn);

        EXPECT_EQ(g_fake.chained_calls, c.expect_slot1);
        EXPECT_EQ(g_fake.chained_unit_calls, c.expect_slot2);
        EXPECT_EQ(g_fake.entries, c.expect_entries);
        // Holds on every route: a direct call raises the depth for its callee and puts it back,
        // and the others leave it as it was.
        EXPECT_EQ(rt.chain_depth, c.depth);
        if (c.expect_slot2 != 0) {
            EXPECT_EQ(g_fake.unit_called, 7u);
        }
        if (c.expect_entries != 0) {
            EXPECT_TRUE(resumed);
            EXPECT_EQ(g_fake.entered_index, 0x11u);
            // The callee runs one level deeper than its caller, here at depth 1 when the call
            // starts from 0.
            EXPECT_EQ(g_fake.depth_in_callee, c.depth + 1);
        } else {
            // The host or, at the depth limit, the dispatcher runs the target
            // from the pc; the fake host leaves it there, so the caller returns.
            EXPECT_EQ(ctx.pc, kTarget);
            EXPECT_FALSE(resumed);
        }
    }
}

// Going on needs both a true slot result and a pc equal to the return address; either one alone
// makes the caller return. Calls to a fixed unit and indirect calls must agree on this.
TEST_F(GeneratedCode, SlotResultAndReturnAddressDecideWhetherTheCallerGoesOn) {
    struct Case {
        const char* name;
        bool slot_result;
        uint32_t pc_after;
        bool expect_resume;
    };
    const Case cases[] = {
        {"returned", true, kReturn, true},
        {"callee left elsewhere", true, 0x08810000, false},
        {"host gave up", false, kReturn, false},
    };
    // The host's chained call leaves the pc where the callee left it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Forces call_unit through slot 1, so it uses the same callback as call_indirect and one
        // expectation covers both.
        rt.unit_overridden[3] = 1;
        g_fake.slot_result = c.slot_result;
        // kFakeApi's chained call never moves the pc, so this copy replaces it with one that ends
        // where the case says. The table lives for one loop pass only; reset() points the runtime
        // back at kFakeApi before the next.
        const CorpusHostApi api = [] {
            CorpusHostApi copy = kFakeApi;
            copy.chained_call = [](CorpusRuntime&, AllegrexContext& ctx, AotFastView*) {
                ++g_fake.chained_calls;
                ctx.pc = g_fake.callee_leaves_pc;
                return g_fake.slot_result;
            };
            return copy;
        }();
        rt.host_api = &api;
        g_fake.callee_leaves_pc = c.pc_after;
        // The extra parentheses keep the comma in the template argument list from splitting the
        // macro's arguments.
        EXPECT_EQ((gen::call_unit<fake_callee, 3>(rt, ctx, view, kTarget, 1, kReturn)),
                  c.expect_resume);
        EXPECT_EQ(gen::call_indirect(rt, ctx, view, kTarget, kReturn), c.expect_resume);
        // One call from call_unit and one from call_indirect.
        EXPECT_EQ(g_fake.chained_calls, 2);
    }
}

// After a direct call the work counter grows by one if an interval is set, and the boundary runs
// once the counter reaches it: with interval 10, 3 becomes 4 and nothing happens, while 9 becomes
// 10 and the boundary runs. An interval of 0 turns both off. A requested unwind still counts the
// work but skips the boundary, and the caller returns.
TEST_F(GeneratedCode, DirectCallCountsAndAccountsWork) {
    struct Case {
        const char* name;
        bool counting;
        uint64_t interval;
        uint64_t work_before;
        bool unwinds;
        bool boundary_result;
        bool expect_resume;
        uint64_t expect_work;
        int expect_boundaries;
    };
    const Case cases[] = {
        {"no accounting", false, 0, 5, false, true, true, 5, 0},
        {"work below the interval", false, 10, 3, false, true, true, 4, 0},
        {"work reaches the interval", false, 10, 9, false, true, true, 10, 1},
        {"boundary switched threads", false, 10, 9, false, false, false, 10, 1},
        {"unwind counts work, no boundary", true, 10, 9, true, true, false, 10, 0},
        {"unwind without accounting", true, 0, 9, true, true, false, 9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        rt.dispatch_counting = c.counting;
        // A depth other than 0 shows that the call restores the previous value instead of clearing
        // it.
        rt.chain_depth = 2;
        process.starvation_interval = c.interval;
        rt.dispatch_work = c.work_before;
        // The pc always says "returned", so a case that doesn't resume can only owe that to the
        // unwind or to the boundary's result.
        g_fake.callee_leaves_pc = kReturn;
        g_fake.callee_unwinds = c.unwinds;
        g_fake.boundary_result = c.boundary_result;

        EXPECT_EQ((gen::call_unit<fake_callee, 1>(rt, ctx, view, kTarget, 1, kReturn)),
                  c.expect_resume);
        // The fake boundary doesn't reset the counter, so a reached interval stays visible as 10.
        EXPECT_EQ(rt.dispatch_work, c.expect_work);
        EXPECT_EQ(g_fake.boundaries, c.expect_boundaries);
        if (c.expect_boundaries != 0) {
            EXPECT_EQ(g_fake.depth_at_boundary, 3u) << "the boundary runs inside the call's depth";
        }
        EXPECT_EQ(rt.chain_depth, 2u);
        // Calls are counted only while dispatch_counting is set, and a call that ends in an unwind
        // counts like any other.
        EXPECT_EQ(rt.chained_call_count, c.counting ? 1u : 0u);
        EXPECT_EQ(rt.total_call_count, c.counting ? 1u : 0u);
    }
}

// The depth has to come back during stack unwinding too. If it stayed at 6, each fault would use
// up one level of the limit for good.
TEST_F(GeneratedCode, ExceptionOfDirectlyCalledUnitRestoresDepth) {
    rt.chain_depth = 5;
    EXPECT_THROW((gen::call_unit<throwing_callee, 2>(rt, ctx, view, kTarget, 1, kReturn)),
                 std::runtime_error);
    EXPECT_EQ(rt.chain_depth, 5u);
}

// Guest memory through a view whose slow paths are counted.
struct SlowCounts {
    int loads = 0;
    int stores = 0;
};
// Global because the slow operations are captureless lambdas; each test that checks the counts
// clears them first.
SlowCounts g_slow;
// The memory's own slow operations, which the counting ones forward to. Set it from the view
// before installing kCountingSlowOps, or the first slow access goes through a null pointer.
const AotSlowOps* g_real_slow_ops = nullptr;

// The entries are positional: loads of 8, 16 and 32 bits, then stores in the same order. Each
// counts before it forwards, so an access that throws is still counted.
const AotSlowOps kCountingSlowOps{
    [](const GuestMemory& m, uint32_t a) {
        ++g_slow.loads;
        return g_real_slow_ops->load8(m, a);
    },
    [](const GuestMemory& m, uint32_t a) {
        ++g_slow.loads;
        return g_real_slow_ops->load16(m, a);
    },
    [](const GuestMemory& m, uint32_t a) {
        ++g_slow.loads;
        return g_real_slow_ops->load32(m, a);
    },
    [](GuestMemory& m, uint32_t a, uint8_t v) {
        ++g_slow.stores;
        g_real_slow_ops->store8(m, a, v);
    },
    [](GuestMemory& m, uint32_t a, uint16_t v) {
        ++g_slow.stores;
        g_real_slow_ops->store16(m, a, v);
    },
    [](GuestMemory& m, uint32_t a, uint32_t v) {
        ++g_slow.stores;
        g_real_slow_ops->store32(m, a, v);
    },
};

// An access may use the fast path if all its bytes lie in RAM, so the last allowed address depends
// on the width: the end minus 4, 2 or 1. Scratchpad and VRAM go through the slow path for loads
// and stores alike.
TEST(GeneratedCodeMemory, FastPathServesRamUpToEachWidthsLimit) {
    GuestMemory memory(kRamSize);
    AotFastView view = memory.fast_view();
    g_real_slow_ops = view.slow_ops;
    // Only this local view is changed, so memory.load8 further down reads guest memory without
    // adding to the counts.
    view.slow_ops = &kCountingSlowOps;
    const uint32_t ram_end = kRamBase + kRamSize;

    struct Case {
        const char* name;
        uint32_t address;
        uint32_t width;
        bool force_slow_stores;
        bool expect_slow_load;
        bool expect_slow_store;
    };
    const Case cases[] = {
        {"word at the start of RAM", kRamBase, 4, false, false, false},
        {"last whole word", ram_end - 4, 4, false, false, false},
        {"last halfword", ram_end - 2, 2, false, false, false},
        {"last byte", ram_end - 1, 1, false, false, false},
        {"cached mirror of RAM", 0x88804000, 4, false, false, false},
        {"scratchpad", kScratchpadBase + 8, 4, false, true, true},
        {"VRAM", kVramBase + 0x100, 2, false, true, true},
        {"forced slow stores in RAM", 0x08900000, 4, true, false, true},
        {"forced slow byte store", 0x08900001, 1, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_slow = SlowCounts{};
        view.force_slow_stores = c.force_slow_stores ? 1 : 0;
        // The top bit is set in the low byte 0xB4 and in the low halfword 0xA3B4, so signed loads
        // must extend with ones and can't be mistaken for unsigned ones. The four bytes all
        // differ, which exposes a wrong byte order.
        const uint32_t value = 0x8192A3B4;
        uint32_t expect_stored = value;
        int loads = 1;
        switch (c.width) {
            case 1:
                gen::store_u8(view, c.address, value);
                EXPECT_EQ(gen::load_u8(view, c.address), 0xB4u);
                EXPECT_EQ(gen::load_s8(view, c.address), 0xFFFFFFB4u);
                expect_stored = 0xB4;
                // The unsigned and the signed load each make one access, so the slow path must be
                // counted twice.
                loads = 2;
                break;
            case 2:
                gen::store_u16(view, c.address, value);
                EXPECT_EQ(gen::load_u16(view, c.address), 0xA3B4u);
                EXPECT_EQ(gen::load_s16(view, c.address), 0xFFFFA3B4u);
                expect_stored = 0xA3B4;
                loads = 2;
                break;
            default:
                gen::store_u32(view, c.address, value);
                EXPECT_EQ(gen::load_u32(view, c.address), value);
                break;
        }
        // Either path writes the same guest bytes.
        uint32_t stored = 0;
        for (uint32_t i = 0; i < c.width; ++i) {
            // Puts the value together from single bytes, lowest address first, which also checks
            // that stores are little-endian: B4 then A3 gives 0xA3B4.
            stored |= static_cast<uint32_t>(memory.load8(c.address + i)) << (8 * i);
        }
        EXPECT_EQ(stored, expect_stored);
        EXPECT_EQ(g_slow.stores, c.expect_slow_store ? 1 : 0);
        EXPECT_EQ(g_slow.loads, c.expect_slow_load ? loads : 0);
    }
}

// Each access starts inside RAM and ends past it: the word at the end minus 3 has one byte
// outside, the halfword at the end minus 1 has one, and the word at the end minus 2 has two.
// Checking the start address alone would let them through the fast path.
TEST(GeneratedCodeMemory, AccessOverTheEndOfRamTakesTheSlowPath) {
    GuestMemory memory(kRamSize);
    AotFastView view = memory.fast_view();
    g_real_slow_ops = view.slow_ops;
    view.slow_ops = &kCountingSlowOps;
    const uint32_t ram_end = kRamBase + kRamSize;
    g_slow = SlowCounts{};
    EXPECT_THROW(gen::load_u32(view, ram_end - 3), Error);
    EXPECT_THROW(gen::load_u16(view, ram_end - 1), Error);
    EXPECT_THROW(gen::store_u32(view, ram_end - 2, 0), Error);
    // Shows that the errors came from the slow operations and not from a check in the fast path.
    EXPECT_EQ(g_slow.loads, 2);
    EXPECT_EQ(g_slow.stores, 1);
}

// Uses the memory's own slow operations, without counting, so the error passes through the
// generated helpers alone.
TEST(GeneratedCodeMemory, SlowPathFaultOutsideGuestMemoryPropagates) {
    GuestMemory memory(kRamSize);
    const AotFastView view = memory.fast_view();
    EXPECT_THROW(gen::load_u32(view, 0x00000000), Error);
    EXPECT_THROW(gen::store_u8(view, 0x02000000, 1), Error);
}

TEST(GeneratedCodeEntry, EveryWordEntryIndexNumbersCasesByWord) {
    // Case numbers start at 1, so word 0 maps to 1 and word 4 to 5. Being constexpr, the table
    // must also be computable at compile time.
    constexpr auto table = gen::every_word_entry_index<5>();
    EXPECT_EQ(table[0], 1);
    EXPECT_EQ(table[4], 5);
}

// ---------------------------------------------------------------------------
// The hand-written corpus of corpus_demo, linked into this program, against
// the interpreter on the same program.
// ---------------------------------------------------------------------------

using corpus_demo::Demo;
using corpus_demo::expect_same_machine_state;
using corpus_demo::kExit;
using corpus_demo::kStackTop;
using corpus_demo::Outcome;
using corpus_demo::result_word;
using corpus_demo::run_demo;

// The order matters to tests that use the comparison with Corpus as an array index: interpreted
// results land in 0, corpus results in 1.
enum class Mode { Interpreted, Corpus };

// Both modes load the same program; a null registration function leaves all of it to the
// interpreter.
Demo make_demo(Mode mode) {
    return corpus_demo::make_demo(mode == Mode::Corpus ? corpus_demo::register_corpus : nullptr);
}

// Counts the generated code's calls of slots 1 and 2 and forwards them to the
// runtime's own table.
struct SlotCounts {
    int chained_call = 0;
    int chained_unit_call = 0;
};
SlotCounts g_slots;

// Starts as a copy of the runtime's table so that the remaining slots keep working, then wraps the
// two call slots. Forwarding keeps the program's behaviour real, unlike with kFakeApi.
const CorpusHostApi kCountingApi = [] {
    CorpusHostApi api = corpus_host_api();
    api.chained_call = [](CorpusRuntime& rt, AllegrexContext& ctx, AotFastView* view) {
        ++g_slots.chained_call;
        return corpus_host_api().chained_call(rt, ctx, view);
    };
    api.chained_unit_call = [](CorpusRuntime& rt, AllegrexContext& ctx, uint32_t unit,
                               AotFastView* view) {
        ++g_slots.chained_unit_call;
        return corpus_host_api().chained_unit_call(rt, ctx, unit, view);
    };
    return api;
}();

// Passes of the dispatch loop that enter ping or pong: the calls between
// units that the generated code handed back to the loop.
int g_recursion_dispatches = 0;
// All passes of the loop, whatever the pc. The thread-switch case compares this total, since its
// number of re-entries isn't fixed in the table.
int g_dispatches = 0;
void count_recursion_dispatch(Runtime&, AllegrexContext&, uint32_t pc, int32_t) {
    ++g_dispatches;
    if (pc == corpus_demo::kPing || pc == corpus_demo::kPong) {
        ++g_recursion_dispatches;
    }
}

uint64_t g_starvation_calls = 0;
void count_starvation(Runtime&, AllegrexContext&) { ++g_starvation_calls; }
// Announces another guest thread each time without touching the context, so
// every native frame unwinds and the loop resumes exactly where it was.
void switch_identity(Runtime&, AllegrexContext&) {
    ++g_starvation_calls;
    set_runtime_thread_identity(g_starvation_calls % 2 == 0 ? 1 : 2, "demo");
}

class HandCorpus : public ::testing::Test {
protected:
    // These settings live outside any Runtime and would leak into the next demo. The case loop
    // below also calls this directly to clear the previous case's hooks.
    void TearDown() override {
        set_runtime_pre_dispatch_hook(nullptr);
        set_runtime_starvation_hook(nullptr, 0);
        g_corpus_process.chained_call_hooks = 0;
        set_runtime_thread_identity(-1, "");
    }

    // The reference run is made once, on first use, and shared by the tests. Ask for it before
    // installing hooks, or they would take part in the run that everything else is compared with.
    static const Outcome& interpreted_start() {
        static const Outcome outcome = [] {
            Demo demo = make_demo(Mode::Interpreted);
            return run_demo(demo, corpus_demo::kStart);
        }();
        return outcome;
    }
};

// The corpus has addresses and instruction words written into it by hand. If the guest program is
// rebuilt with another layout, this test points at the mismatch, where the others would only show
// wrong results.
TEST_F(HandCorpus, ProgramIsTheOneTheCorpusWasWrittenFor) {
    const auto symbols = guest_kit::SymbolMap::load("corpus_demo");
    struct Case {
        const char* symbol;
        uint32_t address;
    };
    const Case cases[] = {
        {"_start", corpus_demo::kStart},
        {"main", corpus_demo::kMain},
        {"mix", corpus_demo::kMix},
        {"ping", corpus_demo::kPing},
        {"delay_branch", corpus_demo::kDelayBranch},
        {"delay_entry", corpus_demo::kDelayEntry},
        {"pong", corpus_demo::kPong},
        {"trap_entry", corpus_demo::kTrapEntry},
        {"spin", corpus_demo::kSpin},
        {"sceKernelDelayThread", corpus_demo::kDelayThreadStub},
        {"table", corpus_demo::kTable},
        {"results", corpus_demo::kResults},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(symbols.address(c.symbol), c.address) << c.symbol;
    }

    Demo demo = make_demo(Mode::Interpreted);
    // Compares each translated word with the loaded image, which catches a changed instruction
    // even when every symbol has kept its address.
    for (const corpus_demo::TranslatedWord& w : corpus_demo::translated_words()) {
        EXPECT_EQ(demo.runtime->memory.load32(w.address), w.word) << hex32(w.address);
    }

    const Elf32Image image = Elf32Image::from_file(guest_kit::program_file("corpus_demo.elf"));
    const auto info = image.find_module_info(demo.runtime->memory, guest_kit::kLoadBase);
    ASSERT_TRUE(info.has_value());
    const auto imports = image.scan_imports(demo.runtime->memory, *info);
    // Must stop the test on failure, because the lines below index the first import.
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0].module, corpus_demo::kThreadManForUser);
    EXPECT_EQ(imports[0].nid, corpus_demo::kDelayThreadNid);
    EXPECT_EQ(imports[0].stub_address, corpus_demo::kDelayThreadStub);
}

TEST_F(HandCorpus, InterpreterComputesTheProgramsResults) {
    const Outcome& out = interpreted_start();
    EXPECT_EQ(out.stop_reason, "returned");
    EXPECT_EQ(result_word(out, 0), 0x5510D698u);  // mix(5)
    EXPECT_EQ(result_word(out, 1), 2550u);        // ping(100)
    EXPECT_EQ(result_word(out, 2), 1007u);        // the import's result
    EXPECT_EQ(result_word(out, 3), 8u);           // 7, then the delay slot's + 1
    EXPECT_EQ(result_word(out, 4), 0x4018u);      // through the scratchpad
    EXPECT_EQ(out.import_arguments, std::vector<uint32_t>{1000});
    // Register 29 is the stack pointer; ending at the top shows that every frame was popped.
    EXPECT_EQ(out.gpr[29], kStackTop);
}

TEST_F(HandCorpus, RegistrationPutsTheThunkOverTheStubsUnit) {
    Runtime r(kRamSize);
    corpus_demo::register_corpus(r);
    // The counts follow the units' sizes in words: 53 * 4 = 0xD4 and 22 * 4 = 0x58, the code ends
    // that WrapperEntryEdges uses for units 1 and 2.
    EXPECT_EQ(r.function_count(), 36u + 53u + 22u + 2u);
    EXPECT_EQ(RuntimeInternals::unit_origin(r), corpus_demo::kUnitOrigin);
    EXPECT_EQ(RuntimeInternals::unit_stride(r), corpus_demo::kUnitStride);
    for (uint32_t unit = 0; unit < 3; ++unit) {
        EXPECT_EQ(r.unit_overridden[unit], 0) << unit;
        EXPECT_NE(RuntimeInternals::unit_wrapper(r, unit), nullptr) << unit;
    }
    // The thunk makes the stub's unit overridden, so calls to it go through slot 1, and the unit
    // has no wrapper. Its entry function stays registered all the same.
    EXPECT_EQ(r.unit_overridden[3], 1);
    EXPECT_EQ(RuntimeInternals::unit_wrapper(r, 3), nullptr);
    EXPECT_NE(RuntimeInternals::unit_entry(r, 3), nullptr);

    const RecompiledFunction thunk =
        gen::corpus_import_thunk<0, corpus_demo::kThreadManForUser, corpus_demo::kDelayThreadNid>;
    EXPECT_EQ(RuntimeInternals::lookup_function(r, corpus_demo::kDelayThreadStub), thunk);
    const auto* entry = RuntimeInternals::lookup_entry(r, corpus_demo::kDelayThreadStub);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "ThreadManForUser::0xCEADEB47");
    EXPECT_EQ(RuntimeInternals::lookup_entry(r, corpus_demo::kPing)->name,
              "recomp_unit_recomp_unit_0001");
    // The stub already has its thunk from the corpus, so a second registration at that address is
    // turned down.
    EXPECT_FALSE(r.register_import_stub(corpus_demo::kDelayThreadStub,
                                        corpus_demo::kThreadManForUser,
                                        corpus_demo::kDelayThreadNid));
}

// Host functions registered over a word that the program's start never runs.
void unused_override(CorpusRuntime&, AllegrexContext&) {}

// However a call is routed, the final machine state must match the interpreter's; the slot and
// dispatch counts prove that the intended route was really taken. Slot 1 always sees the one jalr.
// Slot 2, when selected, sees mix and the 101 recursive calls, 102 in all.
TEST_F(HandCorpus, GivesTheInterpretersResultsHoweverCallsBetweenUnitsAreMade) {
    enum class Setup {
        Plain,
        NoChain,
        OverriddenPong,
        UnitDispatchOff,
        ChainedHooks,
        Starvation,
        Unwind
    };
    struct Case {
        const char* name;
        Setup setup;
        uint32_t max_depth;
        int expect_slot1;
        int expect_slot2;
        int expect_recursion_dispatches;
    };
    // ping(100) nests 101 calls between units 1 and 2; at depth limit D every
    // (D + 1)-th of them returns to the dispatch loop.
    const Case cases[] = {
        {"default depth", Setup::Plain, 48, 1, 0, 2},
        {"depth 3", Setup::Plain, 3, 1, 0, 25},
        {"depth 1", Setup::Plain, 1, 1, 0, 50},
        {"no chaining", Setup::NoChain, 0, 1, 0, 101},
        {"pong's unit overridden", Setup::OverriddenPong, 48, 51, 0, 2},
        {"unit dispatch off", Setup::UnitDispatchOff, 48, 1, 102, 101},
        {"chained-call hooks", Setup::ChainedHooks, 48, 1, 102, 2},
        {"starvation boundaries", Setup::Starvation, 48, 1, 0, 2},
        {"thread switches at every boundary", Setup::Unwind, 48, 1, 0, -1},
    };
    const Outcome& interpreted = interpreted_start();
    int plain_dispatches = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Demo demo = make_demo(Mode::Corpus);
        Runtime& r = *demo.runtime;
        // Must follow make_demo, which creates the runtime, and come before the run, so that every
        // slot call is counted.
        r.host_api = &kCountingApi;
        r.max_chain_depth = c.max_depth;
        switch (c.setup) {
            case Setup::OverriddenPong:
                // Registering any function in pong's unit marks the whole unit as overridden. The
                // chosen word is never executed here, so only the routing changes and not the
                // results.
                r.register_function(corpus_demo::kTrapEntry + 12, unused_override,
                                    "game_layer_override");
                break;
            case Setup::UnitDispatchOff:
                r.direct_chain = false;
                break;
            case Setup::ChainedHooks:
                g_corpus_process.chained_call_hooks = 1;
                break;
            case Setup::Starvation:
                set_runtime_starvation_hook(count_starvation, 5);
                break;
            case Setup::Unwind:
                set_runtime_starvation_hook(switch_identity, 3);
                break;
            default:
                break;
        }
        g_slots = SlotCounts{};
        g_recursion_dispatches = 0;
        g_dispatches = 0;
        g_starvation_calls = 0;
        set_runtime_pre_dispatch_hook(count_recursion_dispatch);

        const Outcome out = run_demo(demo, corpus_demo::kStart);

        EXPECT_EQ(out.stop_reason, "returned");
        EXPECT_EQ(out.pc, interpreted.pc);
        expect_same_machine_state(out, interpreted);
        // Every route, unwinds included, must balance the depth by the time the program has
        // returned.
        EXPECT_EQ(r.chain_depth, 0u);
        EXPECT_EQ(g_slots.chained_call, c.expect_slot1);
        EXPECT_EQ(g_slots.chained_unit_call, c.expect_slot2);
        if (c.expect_recursion_dispatches >= 0) {
            EXPECT_EQ(g_recursion_dispatches, c.expect_recursion_dispatches);
        } else {
            // Every unwound frame hands its return address back to the loop.
            EXPECT_GT(g_dispatches, plain_dispatches);
        }
        // Relies on the default-depth case standing before the thread-switch case in the table, as
        // that one compares against this number.
        if (c.setup == Setup::Plain && c.max_depth == 48) {
            plain_dispatches = g_dispatches;
        }
        if (c.setup == Setup::Starvation || c.setup == Setup::Unwind) {
            // Guards against a hook that never fires, in which case these two cases would pass
            // without testing anything.
            EXPECT_GT(g_starvation_calls, 20u);
        }
    }
}

TEST_F(HandCorpus, CountsDirectCallsWhenCounting) {
    Demo demo = make_demo(Mode::Corpus);
    Runtime& r = *demo.runtime;
    r.dispatch_counting = true;
    run_demo(demo, corpus_demo::kStart);
    // mix, and 99 of ping(100)'s 101 calls (two come back through the loop);
    // the jalr goes through the runtime's chained call, which counts too.
    EXPECT_EQ(r.chained_call_count, 101u);
    EXPECT_GE(r.total_call_count, r.chained_call_count);
}

// Starting in the middle of the code must work as in the interpreter, including at a delay slot.
// From 40, the slot's instruction gives 41 whether it is entered directly or through the branch
// before it, where it runs ahead of the trap.
TEST_F(HandCorpus, EntriesAnywhereGiveTheInterpretersResults) {
    struct Case {
        const char* name;
        uint32_t entry;
        uint32_t v0_before;
        bool traps;
        uint32_t expect_v0;
    };
    const Case cases[] = {
        // Only the delay slot's instruction runs, then the jr after it.
        {"at a delay slot", corpus_demo::kDelayEntry, 40, false, 41},
        {"at the branch before it", corpus_demo::kDelayBranch, 40, true, 41},
        {"a trap", corpus_demo::kTrapEntry, 0, true, 11},
        {"a call with its import", corpus_demo::kMain, 0, false, 0x5510D698},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcomes[2];
        for (const Mode mode : {Mode::Interpreted, Mode::Corpus}) {
            Demo demo = make_demo(mode);
            // Register 2 is v0, the input of the delay slot cases; it has to be set after the demo
            // is made and before it runs.
            demo.runtime->cpu().gpr[2] = c.v0_before;
            outcomes[mode == Mode::Corpus] = run_demo(demo, c.entry);
        }
        const Outcome& interpreted = outcomes[0];
        const Outcome& corpus = outcomes[1];
        expect_same_machine_state(corpus, interpreted);
        if (c.traps) {
            // Both stop at the same word; each names the trap its own way.
            const std::string::size_type colon = interpreted.stop_reason.rfind(": ");
            ASSERT_NE(colon, std::string::npos);
            EXPECT_EQ(corpus.stop_reason,
                      interpreted.stop_reason.substr(0, colon + 2) + "guest break trap");
            EXPECT_EQ(corpus.stop_reason.rfind("Unsupported Allegrex instruction ", 0), 0u);
        } else {
            EXPECT_EQ(corpus.stop_reason, "returned");
            EXPECT_EQ(interpreted.stop_reason, "returned");
            EXPECT_EQ(corpus.pc, interpreted.pc);
        }
        // Starting at main, v0 is not the value of interest; the result of mix(5) is read from the
        // program's result memory instead.
        if (c.entry != corpus_demo::kMain) {
            EXPECT_EQ(corpus.gpr[2], c.expect_v0);
        } else {
            EXPECT_EQ(result_word(corpus, 0), c.expect_v0);
        }
    }
}

// Calls the unit wrappers directly, without the dispatch loop, to test what they accept. A pc in
// another unit, past the code or between words must stop the runtime and leave both pc and v0 as
// they were.
TEST_F(HandCorpus, WrapperEntryEdges) {
    struct Case {
        const char* name;
        RecompiledFunction wrapper;
        uint32_t pc;
        uint32_t expect_pc;
        uint32_t expect_v0;
        const char* expect_stop;
    };
    // Only serves to look up the wrappers, which are plain functions and then run on each case's
    // own runtime.
    Runtime probe(kRamSize);
    corpus_demo::register_corpus(probe);
    const RecompiledFunction wrapper1 = RuntimeInternals::unit_wrapper(probe, 1);
    const RecompiledFunction wrapper2 = RuntimeInternals::unit_wrapper(probe, 2);
    const Case cases[] = {
        // The last word of unit 2 is a plain nop: the unit is left after it.
        {"last word", wrapper2, 0x0880C054, 0x0880C058, 0, ""},
        // ra points at spin: 2047 re-dispatches in place, the 2048th jr leaves.
        {"jr loop in the unit", wrapper2, corpus_demo::kSpin, corpus_demo::kSpin, 2048, ""},
        {"pc of another unit", wrapper1, corpus_demo::kMain, corpus_demo::kMain, 0,
         "Unsupported Allegrex instruction 0x00000000 at 0x0880401C: invalid internal function "
         "entry"},
        {"pc past the unit's code", wrapper1, 0x088080D4, 0x088080D4, 0,
         "Unsupported Allegrex instruction 0x00000000 at 0x088080D4: invalid internal function "
         "entry"},
        {"unaligned pc", wrapper1, corpus_demo::kPing + 2, corpus_demo::kPing + 2, 0,
         "Unsupported Allegrex instruction 0x00000000 at 0x0880808E: invalid internal function "
         "entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Demo demo = make_demo(Mode::Corpus);
        AllegrexContext& ctx = demo.runtime->cpu();
        ctx.pc = c.pc;
        // Register 31 is ra. Pointing it at spin makes spin's jr jump back to itself, so v0 counts
        // the passes and shows when the wrapper gives up looping.
        ctx.gpr[31] = corpus_demo::kSpin;
        c.wrapper(*demo.runtime, ctx);
        EXPECT_EQ(ctx.pc, c.expect_pc);
        EXPECT_EQ(ctx.gpr[2], c.expect_v0);
        EXPECT_EQ(demo.runtime->stop_reason(), c.expect_stop);
    }
}

// The stub's unit has two registered words, so index 3 lies past its last case. The entry must
// stop the runtime and report the current pc without changing it.
TEST_F(HandCorpus, EntryIndexBeyondTheCasesIsRefused) {
    Demo demo = make_demo(Mode::Corpus);
    Runtime& r = *demo.runtime;
    AotFastView view = r.view;
    r.cpu().pc = 0x12345678;
    RuntimeInternals::unit_entry(r, 3)(r, r.cpu(), 3, view);
    EXPECT_EQ(r.stop_reason(),
              "Unsupported Allegrex instruction 0x00000000 at 0x12345678: invalid internal "
              "function entry");
    EXPECT_EQ(r.cpu().pc, 0x12345678u);
}

// ---------------------------------------------------------------------------
// The import-stub thunk of the hand corpus, called as the dispatcher calls it.
// ---------------------------------------------------------------------------

constexpr uint32_t kCaller = 0x08804050;

// The thunk sets the pc to the caller only if the handler left the pc alone, didn't stop the
// runtime and caused no thread switch. In every other case the pc stays as the handler left it.
TEST_F(HandCorpus, ThunkResumesTheCallerOnlyAfterAnOrdinaryReturn) {
    enum class Handler { Plain, SetsPc, WritesRa, Stops, SwitchesThread, SwitchesAndBack };
    struct Case {
        const char* name;
        Handler handler;
        uint32_t expect_pc;
    };
    const Case cases[] = {
        {"plain handler", Handler::Plain, kCaller},
        {"handler sets the pc", Handler::SetsPc, 0x08900000},
        {"handler writes ra", Handler::WritesRa, kCaller},
        {"handler stops the runtime", Handler::Stops, corpus_demo::kDelayThreadStub},
        {"handler switches threads", Handler::SwitchesThread, 0x08950000},
        {"switch away and back", Handler::SwitchesAndBack, corpus_demo::kDelayThreadStub},
    };
    const RecompiledFunction thunk =
        gen::corpus_import_thunk<0, corpus_demo::kThreadManForUser, corpus_demo::kDelayThreadNid>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime r(kRamSize);
        corpus_demo::register_corpus(r);
        set_runtime_thread_identity(1, "main");
        const Handler kind = c.handler;
        int calls = 0;
        // The handler is bound after the corpus is registered, so the thunk has to find it when
        // called. It captures calls by reference, which works because the runtime is used only
        // within this loop pass.
        r.register_hle(corpus_demo::kThreadManForUser, corpus_demo::kDelayThreadNid,
                       [kind, &calls](Runtime& rt, AllegrexContext& ctx) {
                           ++calls;
                           ctx.gpr[2] = 5;
                           switch (kind) {
                               case Handler::SetsPc:
                                   ctx.pc = 0x08900000;
                                   break;
                               case Handler::WritesRa:
                                   ctx.gpr[31] = 0x08A00000;
                                   break;
                               case Handler::Stops:
                                   rt.stop("handler stopped");
                                   break;
                               case Handler::SwitchesThread:
                                   ctx.pc = 0x08950000;
                                   set_runtime_thread_identity(2, "other");
                                   break;
                               case Handler::SwitchesAndBack:
                                   set_runtime_thread_identity(2, "other");
                                   set_runtime_thread_identity(1, "main");
                                   break;
                               case Handler::Plain:
                                   break;
                           }
                       });
        AllegrexContext& ctx = r.cpu();
        ctx.pc = corpus_demo::kDelayThreadStub;
        ctx.gpr[31] = kCaller;
        thunk(r, ctx);
        EXPECT_EQ(calls, 1);
        // The handler's result must survive in v0 whichever way the thunk ends.
        EXPECT_EQ(ctx.gpr[2], 5u);
        EXPECT_EQ(ctx.pc, c.expect_pc);
    }
}

// No handler is registered, so the thunk stops the runtime and names the import. The pc stays on
// the stub and not on the caller, so the guest doesn't go on as if the call had succeeded.
TEST_F(HandCorpus, ThunkOfAnUnboundImportStopsWithoutTouchingThePc) {
    Runtime r(kRamSize);
    corpus_demo::register_corpus(r);
    AllegrexContext& ctx = r.cpu();
    ctx.pc = corpus_demo::kDelayThreadStub;
    ctx.gpr[31] = kCaller;
    gen::corpus_import_thunk<0, corpus_demo::kThreadManForUser, corpus_demo::kDelayThreadNid>(r,
                                                                                              ctx);
    EXPECT_TRUE(r.stopped());
    EXPECT_EQ(r.stop_reason().rfind("Missing HLE import ThreadManForUser::", 0), 0u)
        << r.stop_reason();
    EXPECT_EQ(ctx.pc, corpus_demo::kDelayThreadStub);
}

}  // namespace
}  // namespace ambrel
