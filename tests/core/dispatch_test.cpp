/*
 * Exercises the run loop of Runtime, chained calls between generated code, work accounting with
 * its starvation hook, and interpreted guest programs, judging each by what small host functions
 * and hooks leave behind. A test gets a fresh Runtime from its fixture, registers functions or
 * writes guest code, sets hooks, calls run and compares the stop reason, registers and recorded
 * events. Records gather in g_log, while g_threads holds the saved registers of two guest threads
 * and swaps them into the live context. Hooks, flags and thread identity outlive a Runtime, so a
 * case that builds a second one in the same test keeps the hooks unless it resets them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/corpus_abi.h"
#include "core/elf_image.h"
#include "core/error.h"
#include "core/interpreter.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"
#include "tests/core/core_test_support.h"
#include "tests/core/guest_code.h"
#include "tests/guest/guest_program.h"

namespace ambrel {
namespace {

constexpr uint32_t kRamSize = 0x2000000;
// Code of the first guest thread; the second one's starts 0x40000 bytes higher at kOtherCode, so a
// pc tells which thread is running.
constexpr uint32_t kCode = 0x08900000;
constexpr uint32_t kOtherCode = 0x08940000;
constexpr const char kGuestLib[] = "GuestLib";
constexpr uint32_t kExitNid = 0xE0000001;
constexpr uint32_t kValueNid = 0xE0000002;
constexpr uint32_t kRebindNid = 0xE0000003;
constexpr uint32_t kYieldNid = 0xE0000004;
// The stubs lie 8 bytes apart, room for exactly two instructions, a jump and its delay slot.
constexpr uint32_t kExitStub = 0x08A00000;
constexpr uint32_t kValueStub = 0x08A00008;
constexpr uint32_t kRebindStub = 0x08A00010;
constexpr uint32_t kYieldStub = 0x08A00018;

// ---- guest code ----------------------------------------------------------------

using namespace guest_code;

// Calls a stub and leaves its result in a0 for the next call.
void call(Assembler& code, uint32_t stub) {
    // The nop fills the jump's delay slot, so argument registers set before the call reach the
    // stub unchanged. The jal leaves the address after the nop in ra, and a handler that returns
    // there goes on with the instruction emitted next.
    code.emit(jal(stub));
    code.emit(kNop);
}

// ---- process-wide state ----------------------------------------------------------

// The hooks, the process flags and the thread identity are shared by every
// runtime: each test starts from and leaves the empty state.
void reset_process_state() {
    // Besides the hooks this restores the interpreter fallback, which some tests switch off, the
    // strict progress variable and the identity. Without it one test's settings would decide how
    // the next test's passes run.
    core_test::clear_runtime_hooks();
    set_interpreter_fallback_enabled(true);
    unsetenv("AMBREL_STRICT_PC_PROGRESS");
    set_runtime_thread_identity(1, "main");
}

// Base of the fixtures. The reset comes before the Runtime is built and again in TearDown, so a
// test that ends early through a failed ASSERT still leaves nothing set for the next one. Calling
// SetUp again inside a test replaces the runtime, and references from r() or ctx() taken earlier
// dangle from then on.
class ProcessStateTest : public testing::Test {
protected:
    void SetUp() override {
        reset_process_state();
        runtime = std::make_unique<Runtime>(kRamSize);
    }
    void TearDown() override { reset_process_state(); }

    Runtime& r() { return *runtime; }
    AllegrexContext& ctx() { return runtime->cpu(); }

    std::unique_ptr<Runtime> runtime;
};

// Records of the hooks and host functions below.
struct Log {
    // Order matters here: tests compare the whole list, so an extra, missing or swapped call shows
    // up.
    std::vector<std::string> events;
    // Holds pass counts when the heartbeat hook writes it and chain depths when recurse does; no
    // test uses both at once.
    std::vector<uint64_t> numbers;
    int starvation_calls = 0;
    int pre_dispatch_calls = 0;
    int post_dispatch_calls = 0;
    int pre_chained_calls = 0;
    // Counted by the post hook, and reused by recurse for frames that were told to return after a
    // stop.
    int post_chained_calls = 0;
    int32_t pre_dispatch_uid = 0;
    // Starts as true, with unwind_seen as false, the opposite of what the thread switch test
    // expects. A caller that never ran therefore fails that test instead of passing it by default.
    bool result = true;
    bool unwind_seen = false;
    int calls = 0;
    uint32_t max_depth = 0;
};
// The fixtures assign Log{} in SetUp. Tests that need fresh counts for another run in the same
// body assign it again, after reading what the previous run left.
Log g_log;

// A second guest thread for the hooks and handlers that switch to it.
struct Threads {
    // The slot of the running thread is stale: its registers are in the live context until the
    // next switch writes them back. Checks therefore look at current first and read either ctx()
    // or the saved slot.
    AllegrexContext saved[2]{};
    int current = 0;
    // Budget for the hooks that switch; each switch takes one off and at zero they stop switching.
    // start does not touch it, so a test has to set it itself. Import handlers call switch_over
    // directly and ignore it.
    int switches_left = 0;
    static constexpr int32_t kUid[2] = {101, 102};

    // Copies the live registers into the second thread, so stack, gp and ra set before this call
    // are inherited. Whatever should differ, such as its own sp or s1, has to be written to
    // saved[1] afterwards.
    void start(AllegrexContext& live, uint32_t second_pc) {
        current = 0;
        saved[1] = live;
        saved[1].pc = second_pc;
        set_runtime_thread_identity(kUid[0], "first");
    }
    // The kernel's switch: the whole context saved, the other one loaded,
    // the new identity announced.
    void switch_over(AllegrexContext& live, uint32_t resume_pc) {
        // The outgoing registers must be saved before live is overwritten. The resume pc is passed
        // in because the live pc is not always where the thread should go on: a hook passes
        // ctx.pc, while an import handler passes ra, since its pc still points at the stub and
        // resuming there would repeat the call.
        saved[current] = live;
        saved[current].pc = resume_pc;
        current ^= 1;
        live = saved[current];
        set_runtime_thread_identity(kUid[current], current == 0 ? "first" : "second");
    }
};
Threads g_threads;

void starvation_counter(Runtime&, AllegrexContext&) { ++g_log.starvation_calls; }
void starvation_switch(Runtime&, AllegrexContext& ctx) {
    ++g_log.starvation_calls;
    // The call is counted whether or not a switch follows, so starvation_calls measures how often
    // the hook ran, not how often threads changed.
    if (g_threads.switches_left > 0) {
        --g_threads.switches_left;
        g_threads.switch_over(ctx, ctx.pc);
    }
}
void starvation_stop(Runtime& runtime, AllegrexContext&) {
    ++g_log.starvation_calls;
    // Stops without touching the context, which separates unwinding because of a stop from
    // unwinding because of a thread switch.
    runtime.stop("stopped by the starvation hook");
}
void heartbeat_log(uint64_t passes, uint32_t pc) {
    g_log.numbers.push_back(passes);
    g_log.events.push_back(hex32(pc));
}
void pre_dispatch_log(Runtime&, AllegrexContext&, uint32_t, int32_t uid) {
    // Also serves as a plain switch: with a pre-dispatch hook set the loop makes each pass itself,
    // and tests use this one to force that.
    ++g_log.pre_dispatch_calls;
    g_log.pre_dispatch_uid = uid;
}
void post_dispatch_log(Runtime&, AllegrexContext&, uint32_t, int32_t) {
    ++g_log.post_dispatch_calls;
}
void pre_chained_log(Runtime&, AllegrexContext&, uint32_t pc, uint32_t depth) {
    ++g_log.pre_chained_calls;
    g_log.events.push_back("pre " + hex32(pc) + " " + std::to_string(depth));
}
void post_chained_log(Runtime&, AllegrexContext&, uint32_t pc, uint32_t depth) {
    ++g_log.post_chained_calls;
    g_log.events.push_back("post " + hex32(pc) + " " + std::to_string(depth));
}

// Host functions: each advances the pc so the loop moves on.
void step(CorpusRuntime&, AllegrexContext& ctx) {
    // Moving on by one instruction lets functions registered at consecutive addresses run as a
    // straight line, one per pass.
    ++g_log.calls;
    ctx.pc += 4;
}
void step_other(CorpusRuntime&, AllegrexContext& ctx) {
    g_log.events.push_back("other");
    ctx.pc += 4;
}
// Leaves the pc alone, so the loop finds the same function again, the case the strict progress
// check exists for.
void stay(CorpusRuntime&, AllegrexContext&) { ++g_log.calls; }
void stop_now(CorpusRuntime& corpus, AllegrexContext&) {
    ++g_log.calls;
    static_cast<Runtime&>(corpus).stop("function stop");
}
void return_to_ra(CorpusRuntime&, AllegrexContext& ctx) {
    // Behaves like a guest subroutine: execution goes on where the jal that reached it left its
    // return address.
    ++g_log.calls;
    ctx.pc = ctx.gpr[31];
}
void throw_error(CorpusRuntime&, AllegrexContext&) { throw Error("boom"); }
void throw_empty_error(CorpusRuntime&, AllegrexContext&) { throw Error(""); }
void throw_other(CorpusRuntime&, AllegrexContext&) { throw std::runtime_error("other"); }
void unit_wrapper(CorpusRuntime&, AllegrexContext& ctx) {
    // The wrapper, the entry and the generated function are three ways into the same unit. They
    // return to ra alike and differ in the event they log, which is how a test sees which way was
    // taken.
    g_log.events.push_back("wrapper");
    ctx.pc = ctx.gpr[31];
}
void unit_entry(CorpusRuntime&, AllegrexContext& ctx, uint16_t index, AotFastView&) {
    // The number is the index handed to the entry, not the unit: a call into unit 2 at its first
    // address also logs "entry 0".
    g_log.events.push_back("entry " + std::to_string(index));
    ctx.pc = ctx.gpr[31];
}
void generated(CorpusRuntime&, AllegrexContext& ctx) {
    g_log.events.push_back("generated");
    ctx.pc = ctx.gpr[31];
}

// ================================================================================
// The loop over registered functions
// ================================================================================

class DispatchLoop : public ProcessStateTest {
protected:
    void SetUp() override {
        ProcessStateTest::SetUp();
        g_log = Log{};
    }
};

// The stop left from before is cleared and the pc set to the entry even though no pass follows, so
// after run with a limit of zero the state describes this run and not the previous one.
TEST_F(DispatchLoop, NoPassesWithALimitOfZero) {
    r().register_function(kCode, step, "step");
    r().stop("earlier");
    r().run(kCode, 0);
    EXPECT_FALSE(r().stopped());
    EXPECT_EQ(r().stop_reason(), "");
    EXPECT_EQ(g_log.calls, 0);
    EXPECT_EQ(ctx().pc, kCode);
}

TEST_F(DispatchLoop, LimitStopsWithThePc) {
    // Eight functions cover kCode to kCode + 28. With a limit of 10, passes 9 and 10 find nothing
    // registered and go to the interpreter, where zero words execute as nops.
    for (uint32_t i = 0; i < 8; ++i) {
        r().register_function(kCode + 4 * i, step, "step");
    }
    // The heartbeat comes after the pass it counts. After pass 3 the pc is kCode + 3 * 4 = kCode +
    // 12, and after pass 6 it is kCode + 24. The pc of the third beat is not checked, as it
    // depends on how far an interpreted pass runs.
    set_runtime_heartbeat_hook(heartbeat_log, 3);
    r().run(kCode, 10);
    EXPECT_EQ(g_log.calls, 8);  // then two interpreted passes over zero words
    EXPECT_EQ(r().stop_reason(), "Dispatch limit reached at " + hex32(ctx().pc));
    EXPECT_EQ(g_log.numbers, (std::vector<uint64_t>{3, 6, 9}));
    EXPECT_EQ(g_log.events[0], hex32(kCode + 12));
    EXPECT_EQ(g_log.events[1], hex32(kCode + 24));

    // Running again clears the stop state and starts from the new entry.
    r().run(kCode + 28, 1);
    EXPECT_EQ(g_log.calls, 9);
    EXPECT_EQ(r().stop_reason(), "Dispatch limit reached at " + hex32(kCode + 32));
}

// Pass 1 runs step and pass 2 stop_now, which leaves the pc unchanged. The stop reason must
// survive although strict progress is on, so the stop is looked at before progress. The stopping
// pass still reaches the heartbeat and the starvation hook, giving two of each, but not the
// post-dispatch hook, which saw pass 1 alone.
TEST_F(DispatchLoop, StoppingFunctionEndsTheLoopAfterItsPass) {
    r().register_function(kCode, step, "step");
    r().register_function(kCode + 4, stop_now, "stop_now");
    r().register_function(kCode + 8, step, "step");
    set_runtime_pre_dispatch_hook(pre_dispatch_log);
    set_runtime_post_dispatch_hook(post_dispatch_log);
    set_runtime_heartbeat_hook(heartbeat_log, 1);
    set_runtime_starvation_hook(starvation_counter, 1);
    setenv("AMBREL_STRICT_PC_PROGRESS", "1", 1);
    r().run(kCode, 100);
    EXPECT_EQ(r().stop_reason(), "function stop");
    EXPECT_EQ(g_log.calls, 2);
    EXPECT_EQ(g_log.pre_dispatch_calls, 2);
    EXPECT_EQ(g_log.post_dispatch_calls, 1);
    EXPECT_EQ(g_log.numbers, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(g_log.starvation_calls, 2);
}

TEST_F(DispatchLoop, ResolvesUnitsFirstThenDenseThenTheMap) {
    // A unit with a generated function at the same address: the wrapper wins.
    r().register_generated_unit(0, 0x08804000, 0x4000, unit_wrapper, unit_entry);
    r().register_function(0x08804000, generated, "recomp_unit_0000");
    // Outside the dense range, or unaligned inside it: only the map knows these.
    r().register_function(kScratchpadBase, step_other, "scratchpad");
    r().register_function(0x08810002, step_other, "unaligned");
    // The wrapper returns to ra, so this makes the second pass land on the scratchpad function and
    // covers two lookup paths in one run.
    ctx().gpr[31] = kScratchpadBase;
    r().run(0x08804000, 2);
    EXPECT_EQ(g_log.events, (std::vector<std::string>{"wrapper", "other"}));
    EXPECT_EQ(ctx().pc, kScratchpadBase + 4);

    g_log.events.clear();
    r().run(0x08810002, 1);
    EXPECT_EQ(g_log.events, (std::vector<std::string>{"other"}));
    EXPECT_EQ(ctx().pc, 0x08810006u);

    // An empty dense entry is the answer even when the map holds the address
    // under other upper bits.
    r().register_function(0x08820000, step_other, "plain");
    r().register_function(0x88820000, step_other, "upper");
    // Five functions were registered, and this removes 0x08820000 alone, which leaves four. The
    // entry with the upper bits set still counts but can't be found, because its lower bits lead
    // to the emptied dense entry.
    r().unregister_functions(0x08820000, 0x08820004);
    EXPECT_FALSE(r().has_function(0x88820000));
    EXPECT_EQ(r().function_count(), 4u);
    // With the fallback on, the failed lookup would run zero words as nops until the limit. Turned
    // off, the miss becomes the stop reason.
    set_interpreter_fallback_enabled(false);
    g_log.events.clear();
    r().run(0x88820000, 1);
    EXPECT_TRUE(g_log.events.empty());
    EXPECT_EQ(r().stop_reason(), "No recompiled function registered at 0x88820000");
}

// Puts stop_now at kCode in place of what ran there, and goes back there.
void replace_code_function(CorpusRuntime& corpus, AllegrexContext& ctx) {
    // Registers over an address the loop has already dispatched, from inside a later pass. The run
    // makes three passes: step, this function, then stop_now at kCode. g_log.calls is 2 because
    // this one does not count itself; a remembered step would move on to kCode + 4 and never stop.
    static_cast<Runtime&>(corpus).register_function(kCode, stop_now, "replacement");
    ctx.pc = kCode;
}

// The loop remembers what it found at an address only while nothing is
// registered: a pass after a replacement calls the new function.
TEST_F(DispatchLoop, APassAfterARegistrationCallsWhatIsRegisteredNow) {
    r().register_function(kCode, step, "step");
    r().register_function(kCode + 4, replace_code_function, "replace");
    r().run(kCode, 10);
    EXPECT_EQ(g_log.calls, 2);
    EXPECT_EQ(r().stop_reason(), "function stop");
}

// Picks what the missing function hook does besides returning true. It is global because the hook
// receives no test data, and the test sets it before each of its two runs.
bool g_register_on_miss = false;
bool missing_function(Runtime& runtime, AllegrexContext&, uint32_t pc) {
    g_log.events.push_back("missing " + hex32(pc));
    // Registers at the pc that was missed, so the lookup after the hook finds stop_now and calls
    // it within the same pass.
    if (g_register_on_miss) {
        runtime.register_function(pc, stop_now, "late");
    }
    return true;
}

TEST_F(DispatchLoop, MissingFunctionHookMayRegisterTheFunction) {
    set_runtime_missing_function_hook(missing_function);
    g_register_on_miss = true;
    r().run(kCode, 5);
    EXPECT_EQ(g_log.events, (std::vector<std::string>{"missing " + hex32(kCode)}));
    EXPECT_EQ(g_log.calls, 1);
    EXPECT_EQ(r().stop_reason(), "function stop");

    // True without a registration: the interpreter runs the guest code there.
    runtime = std::make_unique<Runtime>(kRamSize);
    g_log = Log{};
    g_register_on_miss = false;
    r().memory.store32(kCode, addiu(a0, zero, 7));
    r().register_function(kCode + 4, stop_now, "stop_now");
    r().run(kCode, 5);
    EXPECT_EQ(g_log.events, (std::vector<std::string>{"missing " + hex32(kCode)}));
    EXPECT_EQ(ctx().gpr[a0], 7u);
    EXPECT_EQ(r().stop_reason(), "function stop");
}

// Guards the split between interpreted and dispatched passes. Starvation and heartbeat count both
// kinds, three each here, while the dispatch hooks and the dispatch pc belong to called functions.
// The planted 0x1234 would be overwritten if an interpreted pass recorded its address.
TEST_F(DispatchLoop, InterpretedPassesCallNoDispatchHooks) {
    Assembler code(kCode);
    code.label("loop");
    code.emit(addiu(s0, s0, 1));
    code.jump(kJ, "loop");
    code.emit(kNop);
    code.write(r().memory);
    set_runtime_pre_dispatch_hook(pre_dispatch_log);
    set_runtime_post_dispatch_hook(post_dispatch_log);
    set_runtime_heartbeat_hook(heartbeat_log, 1);
    set_runtime_starvation_hook(starvation_counter, 1);
    set_runtime_dispatch_pc(0x1234);
    r().run(kCode, 3);
    EXPECT_EQ(g_log.pre_dispatch_calls, 0);
    EXPECT_EQ(g_log.post_dispatch_calls, 0);
    EXPECT_EQ(runtime_dispatch_pc(), 0x1234u);
    EXPECT_EQ(g_log.numbers, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(g_log.starvation_calls, 3);
    // Three passes leave s0 above 3, so a pass covers more than one round of the loop on average.
    EXPECT_GT(ctx().gpr[s0], 3u);
    EXPECT_EQ(r().stop_reason(), "Dispatch limit reached at " + hex32(ctx().pc));
}

TEST_F(DispatchLoop, DispatchedPassesRecordPcAndUid) {
    r().register_function(kCode, stop_now, "stop_now");
    set_runtime_pre_dispatch_hook(pre_dispatch_log);
    set_runtime_thread_identity(33, "thirty-three");
    r().run(kCode, 5);
    EXPECT_EQ(runtime_dispatch_pc(), kCode);
    EXPECT_EQ(g_log.pre_dispatch_uid, 33);
}

TEST_F(DispatchLoop, NothingToRunStopsWithThePc) {
    struct Case {
        bool interpreter;
        uint32_t entry;
    };
    // Three ways to have nothing to run: the fallback is off, the pc is zero, or the pc lies past
    // RAM, which ends at 0x08000000 + 0x2000000 = 0x0A000000. One runtime serves the three cases,
    // since run clears the previous stop.
    const Case cases[] = {{false, kCode}, {true, 0x00000000}, {true, 0x0BF00000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(hex32(c.entry));
        set_interpreter_fallback_enabled(c.interpreter);
        runtime->run(c.entry, 100);
        EXPECT_EQ(r().stop_reason(), "No recompiled function registered at " + hex32(c.entry));
        EXPECT_EQ(ctx().pc, c.entry);
        EXPECT_FALSE(r().run_interpreter_fallback(ctx()));
    }
}

TEST_F(DispatchLoop, StrictPcProgressNamesTheFunction) {
    setenv("AMBREL_STRICT_PC_PROGRESS", "", 1);
    r().register_function(kCode, step, "step");
    // Pass 1 moves the pc from kCode to here, and pass 2 returns with it unchanged and stops the
    // run, so two calls are counted out of a limit of 100.
    r().register_function(kCode + 4, stay, "stay here");
    r().run(kCode, 100);
    EXPECT_EQ(r().stop_reason(),
              "Recompiled function returned without changing PC: stay here at " +
                  hex32(kCode + 4));
    EXPECT_EQ(g_log.calls, 2);

    // Interpreted code is held to it too: a branch to itself.
    runtime = std::make_unique<Runtime>(kRamSize);
    // A branch offset counts words from the delay slot. 0xFFFF is -1, so the target is kCode + 4 -
    // 4 = kCode, the branch itself. Nothing is registered there, and the message has "unknown" in
    // place of a name.
    r().memory.store32(kCode, beq(zero, zero) | 0xFFFF);
    r().run(kCode, 100);
    EXPECT_EQ(r().stop_reason(),
              "Recompiled function returned without changing PC: unknown at " + hex32(kCode));

    unsetenv("AMBREL_STRICT_PC_PROGRESS");
    runtime = std::make_unique<Runtime>(kRamSize);
    // Without the variable the same function is simply called until the limit, and the reason
    // names the limit instead of the function.
    r().register_function(kCode, stay, "stay here");
    r().run(kCode, 10);
    EXPECT_EQ(r().stop_reason(), "Dispatch limit reached at " + hex32(kCode));
}

TEST_F(DispatchLoop, ErrorsOfDispatchedFunctionsNameThePass) {
    struct Case {
        RecompiledFunction function;
        const char* prefix;
    };
    const Case cases[] = {
        {throw_error, "boom while executing recomp_unit_fail dispatch=0x08900010 "},
        {throw_empty_error, "Unknown exception while executing recomp_unit_fail dispatch="},
    };
    for (const Case& c : cases) {
        runtime = std::make_unique<Runtime>(kRamSize);
        r().register_function(kCode + 0x10, c.function, "recomp_unit_fail");
        for (uint32_t i = 0; i < 32; ++i) {
            // Gives each register a value that names it: register 4, a0, holds 0x400 and register
            // 31, ra, holds 0x1F00. A dump that mixes up two registers can't match the expected
            // text, and register 0 still gets 0.
            ctx().gpr[i] = 0x100 * i;
        }
        try {
            r().run(kCode + 0x10, 10);
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
            EXPECT_NE(message.find("guest_pc=0x08900010 (a0=0x00000400, a1=0x00000500, "
                                   "a2=0x00000600, a3=0x00000700, sp=0x00001D00, ra=0x00001F00)"
                                   "\n  gpr:\n    zero=0x00000000 at=0x00000100"),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find("\n    t0=0x00000800"), std::string::npos);
            EXPECT_NE(message.find("\n    s0=0x00001000"), std::string::npos);
            EXPECT_NE(message.find("\n    t8=0x00001800 t9=0x00001900 k0=0x00001A00 k1=0x00001B00"
                                   " gp=0x00001C00 sp=0x00001D00 fp=0x00001E00 ra=0x00001F00\n  "
                                   "(r2/r4-r7/r29/r31 may be stale: hot-register cache not "
                                   "flushed on unwind)"),
                      std::string::npos)
                << message;
        }
        // An error leaves run as an exception and not as a stop, so the stop state must stay
        // clear.
        EXPECT_FALSE(r().stopped());
    }

    r().register_function(kCode, throw_other, "other");
    EXPECT_THROW(r().run(kCode, 10), std::runtime_error);
    // The EXPECT_THROW above would also accept an Error if that type derives from
    // std::runtime_error. This second run catches Error first, which shows that a foreign
    // exception passes through unwrapped and with its text intact.
    try {
        r().run(kCode, 10);
    } catch (const Error&) {
        ADD_FAILURE() << "wrapped an exception of another type";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "other");
    }
}

// An import stub is registered under its module and NID; a handler that
// fails on guest memory names the function as the NID table does.
TEST_F(DispatchLoop, ErrorsOfAnImportNameTheFunction) {
    struct Case {
        const char* module;
        uint32_t nid;
        const char* named;
    };
    const Case cases[] = {
        {"sceCtrl", 0x3A622550, " while executing sceCtrl::sceCtrlPeekBufferPositive dispatch="},
        // A NID the table does not know keeps its number.
        {"sceCtrl", 0x0BADF00D, " while executing sceCtrl::0x0BADF00D dispatch="},
        {"kelvaneNoSuchModule", 0x3A622550, " while executing kelvaneNoSuchModule::0x3A622550 dispatch="},
    };
    for (const Case& c : cases) {
        runtime = std::make_unique<Runtime>(kRamSize);
        ASSERT_TRUE(r().register_import_stub(kCode, c.module, c.nid));
        // The handler reads an unmapped address, so the error starts in guest memory access, which
        // knows nothing of the import. The module and function name must be added on the way out
        // through the dispatching pass.
        r().register_hle(c.module, c.nid, [](Runtime& runtime, AllegrexContext&) {
            runtime.memory.load32(0x00000004);
        });
        try {
            r().run(kCode, 10);
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
        }
    }
}

TEST_F(DispatchLoop, ErrorsOfTheInterpreterNameTheEntry) {
    // The first instruction succeeds and the second faults, so the entry 0x08900000 and the guest
    // pc 0x08900004 differ and a message that confuses them is caught.
    r().memory.store32(kCode, addiu(t0, zero, 1));
    r().memory.store32(kCode + 4, lw(t1, 0, zero));
    ctx().gpr[a0] = 0x44;
    ctx().gpr[a1] = 0x55;
    ctx().gpr[sp] = 0x09FFFF00;
    ctx().gpr[ra] = 0x08800000;
    try {
        r().run(kCode, 10);
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(" while interpreting from 0x08900000 guest_pc=0x08900004 "
                               "(a0=0x00000044, a1=0x00000055, sp=0x09FFFF00, ra=0x08800000)"
                               "\n  gpr:\n    zero=0x00000000"),
                  std::string::npos)
            << message;
        // An interpreted pass calls no registered function, so the message must not claim one was
        // executing.
        EXPECT_EQ(message.find(" while executing "), std::string::npos) << message;
    }
}

void note_pc_dirty_zero(CorpusRuntime&, AllegrexContext& ctx) {
    // Keeping the pc in v0 shows that it was set to the function's address before the call.
    // Writing 5 to register 0 checks that the caller restores the constant zero, which guest code
    // relies on.
    ctx.gpr[v0] = ctx.pc;
    ctx.gpr[0] = 5;
}

TEST_F(DispatchLoop, IsolatedCallRunsOnceOutsideTheLoop) {
    r().register_function(kCode, note_pc_dirty_zero, "isolated");
    set_runtime_pre_dispatch_hook(pre_dispatch_log);
    set_runtime_starvation_hook(starvation_counter, 1);
    ctx().pc = 0x1000;
    // Nothing is registered at kCode + 4: the call reports false and must leave the pc alone, so
    // the caller goes on as if it had not asked.
    EXPECT_FALSE(r().invoke_isolated_aot(kCode + 4, ctx()));
    EXPECT_EQ(ctx().pc, 0x1000u);
    EXPECT_TRUE(r().invoke_isolated_aot(kCode, ctx()));
    EXPECT_EQ(ctx().gpr[v0], kCode);
    EXPECT_EQ(ctx().gpr[0], 0u);
    EXPECT_EQ(g_log.pre_dispatch_calls, 0);
    EXPECT_EQ(g_log.starvation_calls, 0);
    EXPECT_EQ(r().dispatch_work, 0u);
}

// ================================================================================
// Chained calls
// ================================================================================

constexpr uint32_t kUnitOrigin = 0x08804000;
// Lies below kUnitOrigin, outside the registered units. A pc equal to this after a chained call
// therefore means that the callee ran and returned through ra.
constexpr uint32_t kChainReturn = 0x08800100;

// Calls the slots of the host table directly, without run around them, so depth, counters and the
// unwind flag can be set beforehand and read afterwards without the loop changing them.
class ChainedCalls : public ProcessStateTest {
protected:
    void SetUp() override {
        ProcessStateTest::SetUp();
        g_log = Log{};
        ctx().gpr[31] = kChainReturn;
    }
    // Four units of 0x4000 bytes from kUnitOrigin.
    void register_units() {
        // Unit u starts at kUnitOrigin + u * 0x4000, so unit 2 starts at 0x0880C000 and the last
        // unit ends at 0x08814000. Indices from 4 on stay unregistered, which the tests of refused
        // calls use.
        for (uint32_t u = 0; u < 4; ++u) {
            r().register_generated_unit(u, kUnitOrigin + u * 0x4000, 0x4000, unit_wrapper,
                                        unit_entry);
        }
    }
    bool chained_call(uint32_t pc, AotFastView* view) {
        // The target is taken from the context, not passed along. The pc has to be set first, as a
        // generated caller does before a jump.
        ctx().pc = pc;
        return r().host_api->chained_call(r(), ctx(), view);
    }
    bool chained_unit(uint32_t pc, uint32_t unit, AotFastView* view) {
        ctx().pc = pc;
        return r().host_api->chained_unit_call(r(), ctx(), unit, view);
    }
};

// A refused call leaves the pc at its target, so a caller that simply returns lets the loop
// dispatch that address. An accepted call ends with the pc at kChainReturn. Functions named
// recomp_unit_ are reached through the chain here, while the host function at 0x08A00010 is
// refused and not run, so calls stays 0.
TEST_F(ChainedCalls, UnitEntryWithAViewElseWrapperElseGeneratedTable) {
    register_units();
    r().register_function(kUnitOrigin + 0x10, generated, "recomp_unit_0000");
    r().register_function(0x08A00000, generated, "recomp_unit_0100");
    r().register_function(0x08A00010, step, "host function");
    AotFastView view = r().view;

    struct Case {
        uint32_t pc;
        bool with_view;
        bool result;
        const char* event;
    };
    const Case cases[] = {
        {kUnitOrigin + 0x10, true, true, "entry 0"},
        {kUnitOrigin + 0x10, false, true, "wrapper"},
        {0x08A00000, true, true, "generated"},
        {0x08A00010, true, false, nullptr},  // not generated code
        {0x08A00020, true, false, nullptr},  // nothing there
        {0x00010000, true, false, nullptr},  // outside the tables
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex32(c.pc));
        g_log.events.clear();
        EXPECT_EQ(chained_call(c.pc, c.with_view ? &view : nullptr), c.result);
        if (c.event != nullptr) {
            EXPECT_EQ(g_log.events, (std::vector<std::string>{c.event}));
            EXPECT_EQ(ctx().pc, kChainReturn);
        } else {
            EXPECT_TRUE(g_log.events.empty());
            EXPECT_EQ(ctx().pc, c.pc);
        }
        EXPECT_EQ(r().chain_depth, 0u);
    }
    EXPECT_EQ(g_log.calls, 0);
}

TEST_F(ChainedCalls, OverriddenUnitsAreNotEnteredDirectly) {
    register_units();
    r().register_function(kUnitOrigin + 0x4000, generated, "recomp_unit_0001");
    // This host function inside unit 1 is what turns off direct entry for the whole unit. A
    // generated function within a unit does not do that, as the previous test shows with its
    // "entry 0". Once the unit is overridden, the address in the unit that holds generated code is
    // still reachable, while the override itself has to go through the loop.
    r().register_function(kUnitOrigin + 0x4100, step, "override");
    AotFastView view = r().view;
    // The wrapper is gone; the generated table still reaches generated code.
    EXPECT_TRUE(chained_call(kUnitOrigin + 0x4000, &view));
    EXPECT_EQ(g_log.events, (std::vector<std::string>{"generated"}));
    g_log.events.clear();
    EXPECT_FALSE(chained_call(kUnitOrigin + 0x4100, &view));
    EXPECT_FALSE(chained_unit(kUnitOrigin + 0x4000, 1, &view));
    EXPECT_TRUE(g_log.events.empty());
}

TEST_F(ChainedCalls, UnitCallChecksIndexAndUnitDispatch) {
    register_units();
    AotFastView view = r().view;
    EXPECT_TRUE(chained_unit(kUnitOrigin + 0x8000, 2, &view));
    EXPECT_TRUE(chained_unit(kUnitOrigin + 0x8000, 2, nullptr));
    EXPECT_EQ(g_log.events, (std::vector<std::string>{"entry 0", "wrapper"}));
    g_log.events.clear();
    set_runtime_pre_chained_call_hook(pre_chained_log);
    // Refusals must come before anything observable happens: neither an index beyond the table nor
    // an unregistered one may reach a hook. Clearing direct_chain then refuses both kinds of call
    // even for unit 0, which is registered.
    EXPECT_FALSE(chained_unit(kUnitOrigin, 512, &view));
    EXPECT_FALSE(chained_unit(kUnitOrigin, 0xFFFFFFFF, &view));
    EXPECT_FALSE(chained_unit(kUnitOrigin, 7, &view));  // no unit registered there
    r().direct_chain = false;
    EXPECT_FALSE(chained_unit(kUnitOrigin, 0, &view));
    EXPECT_FALSE(chained_call(kUnitOrigin, &view));
    EXPECT_TRUE(g_log.events.empty());
    EXPECT_EQ(g_log.pre_chained_calls, 0);
}

TEST_F(ChainedCalls, HooksSeeTheDepthBeforeTheCall) {
    register_units();
    set_runtime_pre_chained_call_hook(pre_chained_log);
    set_runtime_post_chained_call_hook(post_chained_log);
    // Starting from 5 tells the caller's depth from the callee's: both hooks are given 5, although
    // the depth is one higher while the callee runs, and the field is back at 5 afterwards.
    r().chain_depth = 5;
    r().dispatch_counting = true;
    EXPECT_TRUE(chained_call(kUnitOrigin + 4, nullptr));
    EXPECT_EQ(g_log.events, (std::vector<std::string>{"pre 0x08804004 5", "wrapper",
                                                       "post 0x08804004 5"}));
    EXPECT_EQ(r().chain_depth, 5u);
    EXPECT_EQ(r().chained_call_count, 1u);
    EXPECT_EQ(r().total_call_count, 1u);
}

// Number of calls, counted over the whole run and not per pass, at which recurse stops the
// runtime. The test must set it before run.
int g_recursion_limit = 0;
void recurse(CorpusRuntime& corpus, AllegrexContext& ctx) {
    Runtime& runtime = static_cast<Runtime&>(corpus);
    ++g_log.calls;
    g_log.max_depth = std::max(g_log.max_depth, runtime.chain_depth);
    if (g_log.calls >= g_recursion_limit) {
        runtime.stop("deep enough");
        return;
    }
    // ctx.pc is still this function's address: call it again.
    if (corpus.host_api->chained_call(corpus, ctx, nullptr)) {
        return;
    }
    if (runtime.stopped()) {
        ++g_log.post_chained_calls;  // a frame told to return after the stop
    } else {
        g_log.numbers.push_back(runtime.chain_depth);
    }
}

TEST_F(ChainedCalls, DepthLimitSendsTheCallBackToTheLoop) {
    r().register_function(0x08A00000, recurse, "recomp_unit_recurse");
    // Pass 1 makes 1 + 48 = 49 calls and pass 2 makes 1 + 10 = 11, which gives 60 in total. With a
    // limit of 49 or less the stop would come before a call is refused.
    g_recursion_limit = 60;
    r().run(0x08A00000, 10);
    // Pass 1 nests 48 chained calls under the dispatched one, the 49th is refused
    // at depth 48; pass 2 dispatches the pc again and nests 10 more.
    EXPECT_EQ(g_log.max_depth, 48u);
    EXPECT_EQ(g_log.numbers, (std::vector<uint64_t>{48}));
    EXPECT_EQ(g_log.calls, 60);
    EXPECT_EQ(r().stop_reason(), "deep enough");
    // The stop came 10 calls deep: every frame above it was told to return.
    EXPECT_EQ(g_log.post_chained_calls, 10);
    EXPECT_EQ(r().chain_depth, 0u);
}

TEST_F(ChainedCalls, NoCallAtTheDepthLimit) {
    register_units();
    set_runtime_starvation_hook(starvation_counter, 1);
    set_runtime_pre_chained_call_hook(pre_chained_log);
    r().dispatch_counting = true;
    AotFastView view = r().view;
    struct Case {
        uint32_t max_depth;
        uint32_t depth;
    };
    // The call is refused when the depth equals the limit and also when it is already above it, as
    // with 7 against 3; a limit of zero forbids chaining altogether. The refusal comes first, so
    // the hooks, the work count and the call counters must show nothing.
    for (const Case& c : {Case{0, 0}, Case{48, 48}, Case{3, 7}}) {
        r().max_chain_depth = c.max_depth;
        r().chain_depth = c.depth;
        EXPECT_FALSE(chained_call(kUnitOrigin, &view));
        EXPECT_FALSE(chained_unit(kUnitOrigin, 0, &view));
        EXPECT_EQ(r().chain_depth, c.depth);
    }
    EXPECT_TRUE(g_log.events.empty());
    EXPECT_EQ(g_log.pre_chained_calls, 0);
    EXPECT_EQ(g_log.starvation_calls, 0);
    EXPECT_EQ(r().dispatch_work, 0u);
    EXPECT_EQ(r().chained_call_count, 0u);
    EXPECT_EQ(r().total_call_count, 0u);
}

void throwing_unit_entry(CorpusRuntime& corpus, AllegrexContext&, uint16_t, AotFastView&) {
    // Records the depth as seen inside the callee, 2 + 1 = 3, before the exception leaves. Without
    // that, a depth that was never raised would look the same as one that was restored.
    g_log.max_depth = static_cast<Runtime&>(corpus).chain_depth;
    throw Error("inside the unit");
}

TEST_F(ChainedCalls, ExceptionsRestoreTheDepth) {
    r().register_generated_unit(0, kUnitOrigin, 0x4000, unit_wrapper, throwing_unit_entry);
    AotFastView view = r().view;
    // Each depth that leaked on an exception would bring later calls closer to the limit. Both
    // slots are checked from the same starting depth of 2.
    r().chain_depth = 2;
    EXPECT_THROW(chained_call(kUnitOrigin, &view), Error);
    EXPECT_EQ(g_log.max_depth, 3u);
    EXPECT_EQ(r().chain_depth, 2u);
    EXPECT_THROW(chained_unit(kUnitOrigin, 0, &view), Error);
    EXPECT_EQ(r().chain_depth, 2u);
}

// ================================================================================
// Work accounting and the starvation hook
// ================================================================================

class WorkAccounting : public ChainedCalls {};

TEST_F(WorkAccounting, IntervalZeroCountsNoWork) {
    register_units();
    // An interval of zero disables the work count and the hook, but not the call statistics. Of
    // the four actions below, the direct accounting call and the chained call raise
    // total_call_count, while the boundary and the dispatched pass do not.
    set_runtime_starvation_hook(starvation_counter, 0);
    r().dispatch_counting = true;
    EXPECT_TRUE(r().account_dispatch_work(ctx(), true));
    EXPECT_TRUE(chained_call(kUnitOrigin, nullptr));
    EXPECT_TRUE(r().run_starvation_boundary(ctx()));
    r().register_function(kCode, step, "step");
    r().run(kCode, 1);
    EXPECT_EQ(r().dispatch_work, 0u);
    EXPECT_EQ(g_log.starvation_calls, 0);
    EXPECT_EQ(r().total_call_count, 2u);  // the direct accounting call and the chained call
}

// The second argument says whether the hook may run now; with false the work only piles up. After
// five such calls the sixth makes 6, runs the hook and takes 3 off, and the seventh makes 4 and
// leaves 1. A call pays for one interval at most, so a backlog is worked off over several calls.
TEST_F(WorkAccounting, HookRunsEveryIntervalWhenAllowed) {
    set_runtime_starvation_hook(starvation_counter, 3);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(r().account_dispatch_work(ctx(), false));
    }
    EXPECT_EQ(r().dispatch_work, 5u);
    EXPECT_EQ(g_log.starvation_calls, 0);
    EXPECT_TRUE(r().account_dispatch_work(ctx(), true));
    EXPECT_EQ(r().dispatch_work, 3u);
    EXPECT_EQ(g_log.starvation_calls, 1);
    EXPECT_TRUE(r().account_dispatch_work(ctx(), true));
    EXPECT_EQ(r().dispatch_work, 1u);
    EXPECT_EQ(g_log.starvation_calls, 2);
}

TEST_F(WorkAccounting, BoundaryTakesOneIntervalOff) {
    EXPECT_TRUE(r().host_api->starvation_boundary(r(), ctx()));  // no hook
    set_runtime_starvation_hook(starvation_counter, 10);
    struct Case {
        uint64_t work;
        uint64_t after;
    };
    // With an interval of 10, 25 becomes 15 and 10 becomes 0. The 4 also becomes 0: work is
    // unsigned, and a plain subtraction would wrap to a huge backlog. The boundary runs the hook
    // in each case, even when less than one interval has gathered.
    for (const Case& c : {Case{25, 15}, Case{10, 0}, Case{4, 0}}) {
        r().dispatch_work = c.work;
        EXPECT_TRUE(r().host_api->starvation_boundary(r(), ctx()));
        EXPECT_EQ(r().dispatch_work, c.after);
    }
    EXPECT_EQ(g_log.starvation_calls, 3);
    EXPECT_FALSE(r().unwind_requested);
}

// The caller of each path: a host function dispatched by the loop that goes
// through one host slot the way generated code does.
void through_chained_call(CorpusRuntime& corpus, AllegrexContext& ctx) {
    // Sets up the jump as a translated call does: first the return address, then the target pc.
    // The result and the unwind flag are copied to the log before returning, while the state the
    // caller would see is still in place.
    ctx.gpr[31] = ctx.pc + 8;
    ctx.pc = kUnitOrigin;
    g_log.result = corpus.host_api->chained_call(corpus, ctx, &corpus.view);
    g_log.unwind_seen = corpus.unwind_requested;
}
void through_chained_unit(CorpusRuntime& corpus, AllegrexContext& ctx) {
    ctx.gpr[31] = ctx.pc + 8;
    ctx.pc = kUnitOrigin;
    g_log.result = corpus.host_api->chained_unit_call(corpus, ctx, 0, &corpus.view);
    g_log.unwind_seen = corpus.unwind_requested;
}
void through_boundary(CorpusRuntime& corpus, AllegrexContext& ctx) {
    // Puts a full interval of work on the counter, as generated code has when it reaches a
    // boundary. The pc stays at this function, so a thread switched out here resumes at kCode and
    // not at a return address.
    corpus.dispatch_work = corpus.process->starvation_interval;
    g_log.result = corpus.host_api->starvation_boundary(corpus, ctx);
    g_log.unwind_seen = corpus.unwind_requested;
}
void second_thread(CorpusRuntime& corpus, AllegrexContext& ctx) {
    // Logs the uid and s1 together: the first shows that the identity was switched, the second
    // that the registers were. The expected text "second 102 0x00002222" needs both.
    g_log.events.push_back("second " + std::to_string(runtime_thread_uid()) + " " +
                           hex32(ctx.gpr[s1]));
    static_cast<Runtime&>(corpus).stop("second thread ran");
}

// With an interval of 1, the unit entry runs first and returns to kCode + 8, then the hook
// switches and the slot answers false because the live registers now belong to the other thread.
// The caller returns and the loop dispatches kOtherCode. The first thread is left saved at kCode +
// 8, or at kCode for the boundary, which made no call.
TEST_F(WorkAccounting, ThreadSwitchInTheHookUnwindsEveryPath) {
    struct Case {
        const char* name;
        RecompiledFunction caller;
        std::vector<std::string> events;
    };
    const std::string second = "second 102 0x00002222";
    const Case cases[] = {
        {"chained call", through_chained_call, {"entry 0", second}},
        {"chained unit call", through_chained_unit, {"entry 0", second}},
        {"starvation boundary", through_boundary, {second}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_process_state();
        runtime = std::make_unique<Runtime>(kRamSize);
        g_log = Log{};
        register_units();
        r().register_function(kCode, c.caller, "caller");
        r().register_function(kOtherCode, second_thread, "second");
        set_runtime_starvation_hook(starvation_switch, 1);
        // This value is copied into the second thread by start and then replaced by 0x2222, so
        // finding 0x1111 there would mean that the registers were not switched.
        ctx().gpr[s1] = 0x1111;
        g_threads.start(ctx(), kOtherCode);
        g_threads.saved[1].gpr[s1] = 0x2222;
        // One switch is enough: the hook keeps running after later passes, and another switch
        // would bring the first thread back before the second has run.
        g_threads.switches_left = 1;
        r().run(kCode, 10);
        EXPECT_FALSE(g_log.result);
        EXPECT_TRUE(g_log.unwind_seen);
        EXPECT_EQ(g_log.events, c.events);
        EXPECT_EQ(r().stop_reason(), "second thread ran");
        EXPECT_EQ(g_threads.saved[0].pc, c.caller == through_boundary ? kCode : kCode + 8);
        EXPECT_EQ(r().chain_depth, 0u);
    }
}

void switch_before_call(Runtime&, AllegrexContext& ctx, uint32_t, uint32_t) {
    // Switches in the pre-call hook, so the thread has already changed when the work of the call
    // is counted.
    if (g_threads.switches_left > 0) {
        --g_threads.switches_left;
        g_threads.switch_over(ctx, ctx.pc);
    }
}

TEST_F(WorkAccounting, SwitchUnderAChainedCallCountsWorkButDefersTheHook) {
    register_units();
    set_runtime_starvation_hook(starvation_counter, 4);
    set_runtime_pre_chained_call_hook(switch_before_call);
    g_threads.start(ctx(), kOtherCode);
    g_threads.switches_left = 1;
    // One short of the interval, so the chained call brings the count to 4 and makes the hook due.
    // It must not run while the call is unwinding from a switch, so the 4 stays. The next
    // accounting call makes 5, runs the hook and leaves 5 - 4 = 1.
    r().dispatch_work = 3;
    EXPECT_FALSE(chained_call(kUnitOrigin, nullptr));
    EXPECT_TRUE(r().unwind_requested);
    EXPECT_EQ(r().dispatch_work, 4u);
    EXPECT_EQ(g_log.starvation_calls, 0);
    EXPECT_TRUE(r().account_dispatch_work(ctx(), true));
    EXPECT_EQ(g_log.starvation_calls, 1);
    EXPECT_EQ(r().dispatch_work, 1u);
}

// Translated code never looks at the stop flag: a stop inside the hook must
// make it return, or a guest loop that keeps reaching the boundary runs on.
TEST_F(WorkAccounting, StopInTheHookUnwindsToo) {
    register_units();
    set_runtime_starvation_hook(starvation_stop, 1);
    EXPECT_FALSE(r().run_starvation_boundary(ctx()));
    EXPECT_TRUE(r().unwind_requested);
    // Cleared by hand, as no loop runs here to take up the request. The second check then shows
    // that the chained call raised the flag itself.
    r().unwind_requested = false;
    EXPECT_FALSE(chained_call(kUnitOrigin, nullptr));
    EXPECT_TRUE(r().unwind_requested);
    EXPECT_EQ(g_log.starvation_calls, 2);
}

// ================================================================================
// Guest programs run under the loop by the interpreter
// ================================================================================

template <uint32_t Index, uint32_t Nid>
void corpus_thunk(CorpusRuntime& runtime, AllegrexContext& ctx) {
    const CorpusHostApi& api = *runtime.host_api;
    // Token, return address and pc are taken before the import, because its handler may load
    // another thread into the same context and the old values could not be read from it
    // afterwards.
    const RuntimeExecutionContextToken token = api.capture_context();
    const uint32_t return_address = ctx.gpr[31];
    const uint32_t pc = ctx.pc;
    api.cached_import(runtime, Index, kGuestLib, Nid, ctx);
    // After a stop or a switch the context must be left as it is: writing the saved return address
    // now would send the other thread to this caller's code.
    if (api.stopped(runtime) || !api.context_matches(token)) {
        return;
    }
    // An unchanged pc means that the handler left the return to the thunk. A handler that set its
    // own target keeps it.
    if (ctx.pc == pc) {
        ctx.pc = return_address;
    }
}

class InterpretedGuestCode : public ProcessStateTest {
protected:
    // Tests also call this themselves between cases to get a new runtime, an empty log and a
    // cleared exit record. The exit handler keeps a pointer to the fixture, so it reports into the
    // same two members each time.
    void SetUp() override {
        ProcessStateTest::SetUp();
        g_log = Log{};
        exit_code = 0;
        exits = 0;
        // The stubs hold "jr ra; nop" as on the PSP; only their thunks run.
        for (uint32_t stub : {kExitStub, kValueStub, kRebindStub, kYieldStub}) {
            r().memory.store32(stub, jr(ra));
        }
        ASSERT_TRUE(r().register_import_stub(kExitStub, kGuestLib, kExitNid));
        r().register_hle(kGuestLib, kExitNid, [this](Runtime& runtime, AllegrexContext& c) {
            exit_code = c.gpr[a0];
            ++exits;
            runtime.stop("guest exit");
        });
    }

    uint32_t exit_code = 0;
    int exits = 0;

    // Six calls of the value stub in a loop that adds what each leaves in v0 to
    // s0, then s0 to the exit import; the handler leaves 1 and calls `third` in
    // its third call. Run with the interpreter making the passes after its own,
    // then with the loop taking every pass.
    template <typename Third, typename Check>
    void run_six_calls(Third third, Check check) {
        for (const bool loop_takes_every_pass : {false, true}) {
            SCOPED_TRACE(loop_takes_every_pass ? "every pass through the loop" : "passes made by the interpreter");
            // Replaces the runtime and clears the hooks, so the reference, the stub and the
            // handler have to be set up after it. The second round would otherwise start with
            // guest code changed by the first.
            SetUp();
            reset_interpreter_stats();
            Runtime& runtime = r();
            ASSERT_TRUE(runtime.register_import_stub(kValueStub, kGuestLib, kValueNid));
            int calls = 0;
            runtime.register_hle(kGuestLib, kValueNid, [&calls, &third](Runtime& rt, AllegrexContext& c) {
                c.gpr[v0] = 1;
                if (++calls == 3) {
                    third(rt, c);
                }
            });
            Assembler code(kCode);
            code.emit(addu(s0, zero, zero));
            code.emit(addiu(t0, zero, 6));
            code.label("loop");
            code.emit(jal(kValueStub));
            code.emit(addiu(v0, zero, 100));  // what the stub's own "jr ra" leaves
            code.emit(addu(s0, s0, v0));
            code.emit(addiu(t0, t0, -1));
            code.branch(bgtz(t0), "loop");
            code.emit(kNop);
            code.emit(addu(a0, s0, zero));
            call(code, kExitStub);
            code.write(runtime.memory);
            // Set after SetUp, which clears the hooks. It changes who makes the passes and nothing
            // the guest can see, so check expects the same numbers in both rounds.
            if (loop_takes_every_pass) {
                set_runtime_pre_dispatch_hook(pre_dispatch_log);
            }
            runtime.run(kCode, 1000);
            EXPECT_EQ(runtime.stop_reason(), "guest exit");
            check(calls, exit_code);
            g_log = Log{};
        }
    }
};

void times_ten(CorpusRuntime&, AllegrexContext& ctx) {
    ctx.gpr[a0] *= 10;
    // Takes the place of one guest instruction: moving past its own address lets the interpreter
    // go on with the next one.
    ctx.pc += 4;
}

TEST_F(InterpretedGuestCode, ProgramsRunToTheirExitImport) {
    struct Case {
        const char* name;
        std::function<void(Assembler&)> build;
        uint32_t exit_code;
        std::function<void(Runtime&, const Assembler&)> prepare = nullptr;
    };
    // Appended after the exit call by the programs that use it, so execution gets there through a
    // jump and never by running on from the code above. The jump is emitted before the label
    // exists, so its target is filled in later.
    const auto double_plus_a1 = [](Assembler& code) {
        code.label("double");
        code.emit(addu(v0, a0, a0));
        code.emit(jr(ra));
        code.emit(addu(v0, v0, a1));  // delay slot: runs before the return
    };
    const Case cases[] = {
        {"loops with work in the delay slot",
         [](Assembler& code) {
             // The first loop adds 10 down to 1, giving 55. The second counts t1 from 4 to 0, and
             // the delay slot of the final, untaken branch still runs and leaves -1. The exit code
             // is 55 - 1 = 54; skipping that last delay slot would give 55.
             code.emit(addiu(t0, zero, 10));
             code.emit(addu(v0, zero, zero));
             code.label("loop");
             code.emit(addu(v0, v0, t0));
             code.emit(addiu(t0, t0, -1));
             code.branch(bgtz(t0), "loop");
             code.emit(kNop);
             code.emit(addiu(t1, zero, 4));
             code.label("count down");
             code.branch(bne(t1, zero), "count down");
             code.emit(addiu(t1, t1, -1));  // runs once more when the branch falls through
             code.emit(addu(a0, v0, t1));
             call(code, kExitStub);
         },
         54},
        {"jal and jr",
         [&](Assembler& code) {
             // The delay slot of the jal sets a1 before the callee starts, so the result is 5 + 5
             // + 7 = 17.
             code.emit(addiu(a0, zero, 5));
             code.jump(kJal, "double");
             code.emit(addiu(a1, zero, 7));
             code.emit(addu(a0, v0, zero));
             call(code, kExitStub);
             double_plus_a1(code);
         },
         17},
        {"jalr through a register",
         [&](Assembler& code) {
             // The address goes through t9, and the delay slot again supplies a1: 6 + 6 + 1 = 13.
             code.emit(addiu(a0, zero, 6));
             code.load_address(t9, "double");
             code.emit(jalr(ra, t9));
             code.emit(addiu(a1, zero, 1));
             code.emit(addu(a0, v0, zero));
             call(code, kExitStub);
             double_plus_a1(code);
         },
         13},
        {"likely branches",
         [](Assembler& code) {
             // A likely branch runs its delay slot only when taken. The untaken beql skips the
             // 100, the taken bnel adds 1 and jumps over the 1000, so s0 ends at 1. Had the beql
             // been taken, the exit code would be 0x7FFF.
             code.emit(addiu(t0, zero, 1));
             code.branch(beql(t0, zero), "skip");
             code.emit(addiu(s0, s0, 100));  // skipped: not taken
             code.branch(bnel(t0, zero), "taken");
             code.emit(addiu(s0, s0, 1));  // runs: taken
             code.emit(addiu(s0, s0, 1000));
             code.label("taken");
             code.emit(addu(a0, s0, zero));
             call(code, kExitStub);
             code.label("skip");
             code.emit(addiu(a0, zero, 0x7FFF));
             call(code, kExitStub);
         },
         1},
        {"host function in the middle",
         [](Assembler& code) {
             // The host function turns 3 into 30 and the next instruction doubles it to 60.
             // Interpreting the guest word in its place would give 1998.
             code.emit(addiu(a0, zero, 3));
             code.label("host");
             code.emit(addiu(a0, zero, 999));  // never interpreted: a host function sits here
             code.emit(addu(a0, a0, a0));
             call(code, kExitStub);
         },
         60,
         [](Runtime& runtime, const Assembler& code) {
             runtime.register_function(code.at("host"), times_ten, "times ten");
         }},
        {"jal to a host function",
         [](Assembler& code) {
             // The callee returns to ra without touching a0, and the instruction after the call
             // turns 8 into 9.
             code.emit(addiu(a0, zero, 8));
             code.jump(kJal, "host");
             code.emit(kNop);
             code.emit(addiu(a0, a0, 1));
             call(code, kExitStub);
             code.label("host");
             code.emit(0x0000000D);  // break: interpreting it would stop the run
         },
         9,
         [](Runtime& runtime, const Assembler& code) {
             runtime.register_function(code.at("host"), return_to_ra, "subroutine");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Assembler code(kCode);
        c.build(code);
        code.write(r().memory);
        // Most cases need no registration and leave this empty; calling an empty std::function
        // would throw.
        if (c.prepare) {
            c.prepare(r(), code);
        }
        r().run(kCode, 1000);
        EXPECT_EQ(r().stop_reason(), "guest exit");
        EXPECT_EQ(exits, 1);
        EXPECT_EQ(exit_code, c.exit_code);
    }
}

TEST_F(InterpretedGuestCode, ImportsReachTheirHandlersThroughTheCache) {
    // Slots 0 and 1 of the import cache belong to these two thunks, and the checks at the end look
    // for entries at the same numbers.
    r().register_function(kValueStub, corpus_thunk<0, kValueNid>, "GuestLib::0xE0000002");
    r().register_function(kRebindStub, corpus_thunk<1, kRebindNid>, "GuestLib::0xE0000003");
    r().register_hle(kGuestLib, kValueNid,
                     [](Runtime&, AllegrexContext& c) { c.gpr[v0] = c.gpr[a0] + 100; });
    // Replaces the handler of the other import after its slot has been filled. The first call
    // gives 2 + 100 = 102, the one after the rebind 3 * 1000 = 3000, and the sum is 3102. A cached
    // handler that was not renewed would give 102 + 103.
    r().register_hle(kGuestLib, kRebindNid, [](Runtime& runtime, AllegrexContext&) {
        runtime.register_hle(kGuestLib, kValueNid,
                             [](Runtime&, AllegrexContext& c) { c.gpr[v0] = c.gpr[a0] * 1000; });
    });
    Assembler code(kCode);
    code.emit(addiu(a0, zero, 2));
    call(code, kValueStub);
    code.emit(addu(s0, v0, zero));
    call(code, kRebindStub);
    code.emit(addiu(a0, zero, 3));
    call(code, kValueStub);
    code.emit(addu(a0, s0, v0));
    call(code, kExitStub);
    code.write(r().memory);

    r().run(kCode, 1000);
    EXPECT_EQ(r().stop_reason(), "guest exit");
    EXPECT_EQ(exit_code, 102u + 3000u);
    EXPECT_NE(RuntimeInternals::import_cache_entry(r(), 0), nullptr);
    EXPECT_NE(RuntimeInternals::import_cache_entry(r(), 1), nullptr);
}

TEST_F(InterpretedGuestCode, MissingImportStopsAtTheStub) {
    ASSERT_TRUE(r().register_import_stub(kValueStub, kGuestLib, kValueNid));
    Assembler code(kCode);
    code.emit(addiu(a0, zero, 1));
    call(code, kValueStub);
    call(code, kExitStub);
    code.write(r().memory);
    r().run(kCode, 1000);
    EXPECT_EQ(r().stop_reason(), "Missing HLE import GuestLib::0xE0000002");
    // The pc stays at the stub and does not go on to the return address, so the exit import behind
    // it is never reached.
    EXPECT_EQ(ctx().pc, kValueStub);
    EXPECT_EQ(exits, 0);
}

// Two guest threads that each count in their own register and yield through
// an import; the handler blocks the caller and switches to the other thread,
// and the tenth yield ends the run.
TEST_F(InterpretedGuestCode, ThreadSwitchInAHandlerResumesTheOtherThread) {
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "corpus thunk" : "runtime thunk");
        SetUp();
        if (cached) {
            r().register_function(kYieldStub, corpus_thunk<4, kYieldNid>, "GuestLib::0xE0000004");
        } else {
            ASSERT_TRUE(r().register_import_stub(kYieldStub, kGuestLib, kYieldNid));
        }
        int yields = 0;
        r().register_hle(kGuestLib, kYieldNid, [&yields](Runtime& runtime, AllegrexContext& c) {
            if (++yields == 10) {
                runtime.stop("yields done");
                return;
            }
            // The caller resumes at ra. At the tenth yield the handler stops and returns before
            // this line, so the second thread is still the current one at the end.
            g_threads.switch_over(c, c.gpr[ra]);
        });
        // The threads add different steps to different registers, so a leak shows in either. Ten
        // yields alternate and give five each: s0 ends at 5 * 1 and s1 at 5 * 2 = 10. The first
        // thread's saved pc is kCode + 12, behind the addiu, the jal and its delay slot.
        for (auto [origin, counter, increment] :
             {std::tuple{kCode, s0, 1}, std::tuple{kOtherCode, s1, 2}}) {
            Assembler code(origin);
            code.label("loop");
            code.emit(addiu(counter, counter, increment));
            call(code, kYieldStub);
            code.jump(kJ, "loop");
            code.emit(kNop);
            code.write(r().memory);
        }
        g_threads.start(ctx(), kOtherCode);
        r().run(kCode, 1000);
        EXPECT_EQ(r().stop_reason(), "yields done");
        ASSERT_EQ(g_threads.current, 1);
        EXPECT_EQ(ctx().gpr[s1], 10u);
        EXPECT_EQ(ctx().gpr[s0], 0u);
        EXPECT_EQ(g_threads.saved[0].gpr[s0], 5u);
        EXPECT_EQ(g_threads.saved[0].gpr[s1], 0u);
        EXPECT_EQ(g_threads.saved[0].pc, kCode + 12);
    }
}

TEST_F(InterpretedGuestCode, ThreadSwitchInTheStarvationHookResumesTheOtherThread) {
    for (auto [origin, counter] : {std::tuple{kCode, s0}, std::tuple{kOtherCode, s1}}) {
        Assembler code(origin);
        code.label("loop");
        code.emit(addiu(counter, counter, 1));
        code.jump(kJ, "loop");
        code.emit(kNop);
        code.write(r().memory);
    }
    // With an interval of 2, 21 passes run the hook 10 times and leave one pass over.
    set_runtime_starvation_hook(starvation_switch, 2);
    g_threads.start(ctx(), kOtherCode);
    g_threads.switches_left = 1000;
    r().run(kCode, 21);
    EXPECT_EQ(g_log.starvation_calls, 10);
    EXPECT_EQ(r().stop_reason(), "Dispatch limit reached at " + hex32(ctx().pc));
    const AllegrexContext& first = g_threads.current == 0 ? ctx() : g_threads.saved[0];
    const AllegrexContext& second = g_threads.current == 1 ? ctx() : g_threads.saved[1];
    EXPECT_GT(first.gpr[s0], 0u);
    EXPECT_EQ(first.gpr[s1], 0u);
    EXPECT_GT(second.gpr[s1], 0u);
    EXPECT_EQ(second.gpr[s0], 0u);
    // The loop is three instructions, 12 bytes, so clearing the low four bits of any pc inside it
    // gives its origin.
    EXPECT_EQ(first.pc & ~0xFu, kCode);
    EXPECT_EQ(second.pc & ~0xFu, kOtherCode);
}

// The interpreter makes the passes after an interpreted one itself while the
// loop has no dispatch hook; a no-op pre-dispatch hook makes the loop take
// every pass. Both ways must come out the same: the same passes reported by
// the heartbeat, the same starvation rotation and thread at every point, the
// same interpreter entries and the same end.
TEST_F(InterpretedGuestCode, PassesMadeByTheInterpreterCountAsTheLoopsOwn) {
    // What one run leaves behind, copied out because the next run replaces the runtime and the
    // log. Threads are compared by their own counter, wherever its registers were held at the end.
    struct Outcome {
        std::vector<uint64_t> beats;
        std::vector<std::string> beat_pcs;
        int starvation_calls = 0;
        std::string stop_reason;
        uint32_t pc = 0;
        int current = 0;
        uint32_t s0 = 0;
        uint32_t s1 = 0;
        uint64_t instructions = 0;
        uint64_t entries = 0;
        std::vector<std::pair<uint32_t, uint64_t>> profile;
        std::string error;
    };
    struct Case {
        const char* name;
        uint64_t limit;
        // The yield that throws, stops or sends the thread to an unmapped
        // address; 0 for none.
        int throw_at = 0;
        int stop_at = 0;
        int lose_at = 0;
    };
    // The yields 37, 41 and 29 are not multiples of 3, so the failure, stop or lost pc never falls
    // together with the handler's own thread switch.
    const Case cases[] = {
        {"up to the limit", 400},
        {"a handler that throws", 400, 37},
        {"a handler that stops", 400, 0, 41},
        {"a return to nowhere", 400, 0, 0, 29},
        {"a limit reached inside a call", 57},
    };
    const auto run_once = [&](const Case& c, bool loop_takes_every_pass) {
        // Clears the hooks left by the previous run, so the pre-dispatch hook is present only when
        // this run asks for it. The interpreter statistics are reset separately because SetUp does
        // not touch them.
        SetUp();
        reset_interpreter_stats();
        EXPECT_TRUE(r().register_import_stub(kYieldStub, kGuestLib, kYieldNid));
        EXPECT_TRUE(r().register_import_stub(kValueStub, kGuestLib, kValueNid));
        int yields = 0;
        r().register_hle(kGuestLib, kYieldNid, [&yields, c](Runtime& runtime, AllegrexContext& ctx) {
            ++yields;
            if (yields == c.throw_at) {
                throw Error("yield failed");
            }
            if (yields == c.stop_at) {
                runtime.stop("yield stopped");
            }
            if (yields == c.lose_at) {
                // A handler that changes the pc keeps its target, so the run goes to an address
                // where nothing can be run and stops with that address in the reason.
                ctx.pc = 0x00000010;
            }
            if (yields % 3 == 0) {
                g_threads.switch_over(ctx, ctx.gpr[ra]);
            }
        });
        r().register_hle(kGuestLib, kValueNid, [](Runtime&, AllegrexContext& ctx) { ctx.gpr[v0] = 1; });
        for (auto [origin, counter] : {std::tuple{kCode, s0}, std::tuple{kOtherCode, s1}}) {
            Assembler code(origin);
            code.label("loop");
            call(code, kValueStub);
            code.emit(addu(counter, counter, v0));
            call(code, kYieldStub);
            code.jump(kJ, "loop");
            code.emit(kNop);
            code.write(r().memory);
        }
        set_runtime_starvation_hook(starvation_switch, 5);
        set_runtime_heartbeat_hook(heartbeat_log, 7);
        if (loop_takes_every_pass) {
            set_runtime_pre_dispatch_hook(pre_dispatch_log);
        }
        g_threads.start(ctx(), kOtherCode);
        g_threads.switches_left = 1000;
        Outcome outcome;
        // The error is kept as text and the rest of the outcome is still collected, so the state
        // at the moment of the throw is compared too.
        try {
            r().run(kCode, c.limit);
        } catch (const Error& error) {
            outcome.error = error.what();
        }
        outcome.beats = g_log.numbers;
        outcome.beat_pcs = g_log.events;
        outcome.starvation_calls = g_log.starvation_calls;
        outcome.stop_reason = r().stop_reason();
        outcome.pc = ctx().pc;
        outcome.current = g_threads.current;
        // The counter of the running thread is in the live context, and that of the other one in
        // its saved slot.
        outcome.s0 = g_threads.current == 0 ? ctx().gpr[s0] : g_threads.saved[0].gpr[s0];
        outcome.s1 = g_threads.current == 1 ? ctx().gpr[s1] : g_threads.saved[1].gpr[s1];
        const InterpreterStats stats = interpreter_stats();
        outcome.instructions = stats.instructions;
        outcome.entries = stats.entries;
        outcome.profile = interpreter_entry_profile();
        return outcome;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome chained = run_once(c, false);
        // Read before the log is cleared: zero shows that this run had no dispatch hook calls, and
        // the count above zero below shows that the second run really took the other way.
        EXPECT_EQ(g_log.pre_dispatch_calls, 0);
        g_log = Log{};
        const Outcome separate = run_once(c, true);
        EXPECT_GT(g_log.pre_dispatch_calls, 0);
        g_log = Log{};
        EXPECT_EQ(chained.beats, separate.beats);
        EXPECT_EQ(chained.beat_pcs, separate.beat_pcs);
        EXPECT_EQ(chained.starvation_calls, separate.starvation_calls);
        // This and the check on the counters keep the comparison from passing on two runs that
        // both did next to nothing.
        EXPECT_GT(chained.starvation_calls, 3);
        EXPECT_EQ(chained.stop_reason, separate.stop_reason);
        EXPECT_EQ(chained.error, separate.error);
        EXPECT_EQ(chained.pc, separate.pc);
        EXPECT_EQ(chained.current, separate.current);
        EXPECT_EQ(chained.s0, separate.s0);
        EXPECT_EQ(chained.s1, separate.s1);
        EXPECT_GT(chained.s0 + chained.s1, 5u);
        EXPECT_EQ(chained.instructions, separate.instructions);
        EXPECT_EQ(chained.entries, separate.entries);
        EXPECT_EQ(chained.profile, separate.profile);
        if (c.throw_at != 0) {
            EXPECT_NE(chained.error.find("yield failed while executing GuestLib::0xE0000004"),
                      std::string::npos)
                << chained.error;
        }
        if (c.lose_at != 0) {
            EXPECT_EQ(chained.stop_reason, "No recompiled function registered at 0x00000010");
        }
    }
}

// The interpreter remembers that a loop's call reaches registered code; once
// the stub is unregistered from inside its own call, the loop runs the guest
// code at the stub in the same pass, as plain guest code.
TEST_F(InterpretedGuestCode, AStubUnregisteredDuringTheLoopIsInterpretedFromThen) {
    run_six_calls(
        [](Runtime& runtime, AllegrexContext&) { runtime.unregister_functions(kValueStub, kValueStub + 4); },
        [](int calls, uint32_t exit_code) {
            EXPECT_EQ(calls, 3);
            EXPECT_EQ(exit_code, 3u + 3u * 100u);
            for (const auto& [entry, instructions] : interpreter_entry_profile()) {
                EXPECT_NE(entry, kValueStub) << instructions;
            }
        });
}

// The interpreter goes on after a call with the block it found there the
// last time; code that a handler rewrites where it returns to runs new.
TEST_F(InterpretedGuestCode, CodeThatAHandlerRewritesAtItsReturnRunsNew) {
    run_six_calls(
        [](Runtime& runtime, AllegrexContext& c) { runtime.memory.store32(c.gpr[ra], addiu(s0, s0, 1000)); },
        [](int calls, uint32_t exit_code) {
            EXPECT_EQ(calls, 6);
            EXPECT_EQ(exit_code, 2u + 4u * 1000u);
        });
}

// ================================================================================
// A program of the guest kit, compiled from C
// ================================================================================

constexpr uint32_t kProgramReturn = 0x08800000;

// What a generated thunk has compiled in, looked up here by its stub.
struct KitImport {
    // The cache slot of the import, its position in the scanned list.
    uint32_t index;
    std::string module;
    uint32_t nid;
};
// Keyed by stub address, because one thunk function serves several stubs and has only the pc to
// tell them apart. It must be filled before run, as the lookup throws for an unknown stub.
std::map<uint32_t, KitImport> g_kit_imports;

void kit_corpus_thunk(CorpusRuntime& runtime, AllegrexContext& ctx) {
    // Looked up before the import runs, while the pc is still the stub's address.
    const KitImport& import = g_kit_imports.at(ctx.pc);
    const CorpusHostApi& api = *runtime.host_api;
    const RuntimeExecutionContextToken token = api.capture_context();
    const uint32_t return_address = ctx.gpr[31];
    const uint32_t pc = ctx.pc;
    api.cached_import(runtime, import.index, import.module.c_str(), import.nid, ctx);
    if (api.stopped(runtime) || !api.context_matches(token)) {
        return;
    }
    if (ctx.pc == pc) {
        ctx.pc = return_address;
    }
}

void main_returned(CorpusRuntime& corpus, AllegrexContext&) {
    // Sits at the address given to the program as ra. If the program returned instead of calling
    // its exit import, the stop reason would differ from the expected one.
    static_cast<Runtime&>(corpus).stop("main returned");
}

class GuestKitProgram : public ProcessStateTest {};

TEST_F(GuestKitProgram, DispatchDemoRunsToItsExitImport) {
    struct Case {
        const char* name;
        bool corpus_thunks;
        bool two_threads;
    };
    const Case cases[] = {
        {"runtime thunks", false, false},
        {"corpus thunks", true, false},
        {"runtime thunks, two threads", false, true},
        {"corpus thunks, two threads", true, true},
    };
    const guest_kit::SymbolMap symbols = guest_kit::SymbolMap::load("dispatch_demo");
    const Elf32Image image =
        Elf32Image::from_file(guest_kit::program_file("dispatch_demo.elf"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        g_kit_imports.clear();
        // The names have to be added to each new runtime before the imports are resolved below,
        // since handlers are chosen by function name and the image gives only a module and a NID.
        for (const BuiltinNid& row : builtin_nid_table()) {
            r().nids().add(row.module, row.nid, row.name);
        }
        // The image is parsed once but loaded again for each case, because a new runtime starts
        // with new memory and the results must come from this run.
        image.load_and_relocate(r().memory, guest_kit::kLoadBase);
        const std::optional<PspModuleInfo> info =
            image.find_module_info(r().memory, guest_kit::kLoadBase);
        ASSERT_TRUE(info.has_value());
        const std::vector<PspImport> imports = image.scan_imports(r().memory, *info);
        ASSERT_EQ(imports.size(), 4u);

        uint32_t delay = 0;
        const std::map<std::string, HleHandler> handlers = {
            {"sceKernelGetSystemTimeLow", [](Runtime&, AllegrexContext& x) { x.gpr[v0] = 0x12345; }},
            {"sceKernelDelayThread",
             [&delay](Runtime&, AllegrexContext& x) {
                 delay = x.gpr[a0];
                 x.gpr[v0] = 0;
             }},
            {"sceKernelRotateThreadReadyQueue",
             [two = c.two_threads](Runtime&, AllegrexContext& x) {
                 // The result is written before the switch, while x still holds the caller's
                 // registers. Written afterwards, it would land in the other thread's v0.
                 x.gpr[v0] = 0;
                 if (two) {
                     g_threads.switch_over(x, x.gpr[ra]);
                 }
             }},
            {"sceKernelExitGame", [](Runtime& runtime, AllegrexContext&) { runtime.stop("exit game"); }},
        };
        for (uint32_t i = 0; i < imports.size(); ++i) {
            const PspImport& import = imports[i];
            const std::optional<std::string> name = r().nids().resolve(import.module, import.nid);
            ASSERT_TRUE(name.has_value()) << import.module << " " << hex32(import.nid);
            // A name without an entry in handlers throws here, so an import the test does not know
            // fails during setup and not in the middle of the run.
            r().register_hle(import.module, import.nid, handlers.at(*name));
            if (c.corpus_thunks) {
                r().register_function(import.stub_address, kit_corpus_thunk,
                                      import.module + "::" + hex32(import.nid));
                g_kit_imports[import.stub_address] = KitImport{i, import.module, import.nid};
            } else {
                ASSERT_TRUE(r().register_import_stub(import.stub_address, import.module, import.nid));
            }
        }
        r().register_function(kProgramReturn, main_returned, "main returned");
        // Stack, gp and ra are set before start copies the context, so the worker inherits gp and
        // ra. It then gets its own stack 0x100000 bytes lower, as two threads on one stack would
        // overwrite each other's frames.
        ctx().gpr[sp] = 0x09F00000;
        ctx().gpr[28] = info->gp;
        ctx().gpr[ra] = kProgramReturn;
        if (c.two_threads) {
            g_threads.start(ctx(), symbols.address("worker"));
            g_threads.saved[1].gpr[sp] = 0x09E00000;
        }

        r().run(image.runtime_entry(guest_kit::kLoadBase), 1000000);
        EXPECT_EQ(r().stop_reason(), "exit game");
        const uint32_t results = symbols.address("results");
        EXPECT_EQ(r().memory.load32(results), 3610u);  // alternating mul and add of 1 to 10
        EXPECT_EQ(r().memory.load32(results + 4), 144u);  // fib(12)
        EXPECT_EQ(r().memory.load32(results + 8), 0x12345u);
        // With one thread nothing ever enters the worker and its count stays 0. With two, the
        // rotations give it three rounds beside the main thread's three.
        EXPECT_EQ(r().memory.load32(results + 12), c.two_threads ? 3u : 0u);
        EXPECT_EQ(r().memory.load32(symbols.address("main_rounds")), 3u);
        EXPECT_EQ(delay, 100u);
        if (c.corpus_thunks) {
            for (uint32_t i = 0; i < imports.size(); ++i) {
                // A filled slot for each import shows that the program called all of them through
                // the cached path.
                EXPECT_NE(RuntimeInternals::import_cache_entry(r(), i), nullptr) << i;
            }
        }
        if (c.two_threads) {
            // The exit came from the first thread, so each switch to the worker was followed by
            // one back, for the registers and the identity alike.
            EXPECT_EQ(g_threads.current, 0);
            EXPECT_EQ(runtime_thread_uid(), Threads::kUid[0]);
        }
    }
}

// ================================================================================
// The host table
// ================================================================================

TEST(CorpusHost, AllSixteenSlotsAreFilled) {
    const CorpusHostApi& api = corpus_host_api();
    // Reads the table as raw memory: the first 8 bytes are skipped and 16 pointers follow. Callers
    // built against this layout depend on positions, so the checks below pin four members to their
    // slots, and moving one in the struct fails here.
    const auto* slots = reinterpret_cast<void* const*>(reinterpret_cast<const char*>(&api) + 8);
    for (int k = 0; k < 16; ++k) {
        EXPECT_NE(slots[k], nullptr) << "slot " << k + 1;
    }
    EXPECT_EQ(slots[0], reinterpret_cast<void*>(api.chained_call));
    EXPECT_EQ(slots[6], reinterpret_cast<void*>(api.cached_import));
    EXPECT_EQ(slots[9], reinterpret_cast<void*>(api.extra_instruction));
    EXPECT_EQ(slots[15], reinterpret_cast<void*>(api.register_unit));
}

TEST(CorpusHost, ExtraInstructionSlotRunsTheForm) {
    Runtime runtime(kRamSize);
    AllegrexContext& ctx = runtime.cpu();
    runtime.memory.store32(0x08900100, 0xCAFEF00D);
    ctx.gpr[a0] = 0x08900100;
    // Builds a MIPS ll instruction from its fields: the opcode in the top six bits, base register
    // a0 at bit 21, target t0 at bit 16 and offset 0. Running it loads the word stored at
    // 0x08900100 into t0.
    const uint32_t ll_t0 = 0xC0000000 | (a0 << 21) | (t0 << 16);
    runtime.host_api->extra_instruction(runtime, ctx, 0x08900000, ll_t0);
    EXPECT_EQ(ctx.gpr[t0], 0xCAFEF00Du);
    // The word 0 is an ordinary nop and not one of the forms this slot takes, so it has to raise
    // an error instead of being ignored.
    EXPECT_THROW(runtime.host_api->extra_instruction(runtime, ctx, 0x08900000, 0), Error);
}

TEST(CorpusHost, CachedImportSlotTakesTheModuleAsText) {
    Runtime runtime(kRamSize);
    int calls = 0;
    runtime.register_hle("sceCtrl", 0x1F803938, [&calls](Runtime&, AllegrexContext&) { ++calls; });
    runtime.host_api->cached_import(runtime, 2, "sceCtrl", 0x1F803938, runtime.cpu());
    // The second call goes through slot 2 again, which the first one may have filled, and must
    // still reach the handler.
    runtime.host_api->cached_import(runtime, 2, "sceCtrl", 0x1F803938, runtime.cpu());
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(runtime.stopped());
    // The NID is the same and the module text differs by one letter, so a lookup by NID alone
    // would wrongly find the handler. The missing import stops the runtime and does not throw.
    runtime.host_api->cached_import(runtime, 3, "sceCtrlX", 0x1F803938, runtime.cpu());
    EXPECT_EQ(runtime.stop_reason(), "Missing HLE import sceCtrlX::0x1F803938");
}

}  // namespace
}  // namespace ambrel
