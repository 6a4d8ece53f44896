/*
 * Runs small guest programs through a Runtime and checks what the AMBREL_ environment switches do:
 * which dispatch loop runs, what is printed to standard error and why the run stops. Most guest
 * functions are C++ lambdas stored by pc in g_actions. One shared trampoline looks up the current
 * pc, and the lambda sets the next one, so a test is a chain of pcs ending at kEnd, at the
 * dispatch limit or at a diagnostic stop. Switches, hooks and thread identity belong to the
 * process, so the fixture resets them around each test, and a test sets its switches before the
 * run or Runtime that has to see them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/corpus_abi.h"
#include "core/diagnostics.h"
#include "core/error.h"
#include "core/interpreter.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"
#include "tests/core/core_test_support.h"
#include "tests/core/guest_code.h"

namespace ambrel {
namespace {

using namespace guest_code;
using core_test::clear_runtime_hooks;
using core_test::expect_in_child;

// 32 MiB of guest RAM. The tests treat 0x08000000 as its start, so it ends at 0x0A000000, and the
// code, data and stack addresses used here lie inside it.
constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kCode = 0x08900000;
// Lies 0xF00 bytes above kCode, which leaves room for 960 word-spaced entry points. The longest
// chain here uses 100 of them.
constexpr uint32_t kEnd = 0x08900F00;
constexpr uint32_t kData = 0x08D00000;
// Start of the 0x4000-byte generated unit, which ends at 0x08808000. kCode lies outside that
// range, so functions there are not covered by the unit's wrapper.
constexpr uint32_t kUnitOrigin = 0x08804000;

// The switches that reset_process_state removes. A switch used by a test but absent from this list
// would stay set for the tests and table rows that follow, or leak in from the shell that started
// the tests.
const char* const kSwitches[] = {
    "AMBREL_COUNT_PC",
    "AMBREL_REPORT_DISPATCH_COUNT",
    "AMBREL_PROGRESS_EVERY",
    "AMBREL_PROFILE_DISPATCH",
    "AMBREL_PROFILE_DISPATCH_START",
    "AMBREL_PROFILE_DISPATCH_COUNT",
    "AMBREL_TRACE",
    "AMBREL_TRACE_PC",
    "AMBREL_TRACE_MEM",
    "AMBREL_TRACE_ON_ERROR",
    "AMBREL_STRICT_PC_PROGRESS",
    "AMBREL_HEAP_DIAG",
    "AMBREL_REQUEST_ALLOC_DIAG",
    "AMBREL_WORLD_STREAM_DIAG",
    "AMBREL_WORLD_STREAM_MANAGER",
    "AMBREL_WORLD_STREAM_STOP_AT_CALLBACK",
    "AMBREL_FILE_OBJECT_DIAG",
    "AMBREL_FILE_OBJECT_STOP_ON_NULL",
};

using Env = std::vector<std::pair<const char*, const char*>>;

// Overwrites existing values but removes nothing. A table whose rows set different switches has to
// call reset_process_state first, or the rows add up.
void set_env(const Env& env) {
    for (const auto& [name, value] : env) {
        setenv(name, value, 1);
    }
}

// Clears state that outlives a Runtime. Building a new Runtime is not enough to separate two
// tests, because the environment, the hooks, the fallback flag, the interpreter statistics and the
// thread identity are shared by the whole process.
void reset_process_state() {
    for (const char* name : kSwitches) {
        unsetenv(name);
    }
    clear_runtime_hooks();
    set_interpreter_fallback_enabled(true);
    reset_interpreter_stats();
    // Expected lines that show uid=7 or name=worker rely on this identity. Tests that need another
    // one set it after this call.
    set_runtime_thread_identity(7, "worker");
}

// What the host function registered at a pc does; one trampoline serves all.
using Action = std::function<void(Runtime&, AllegrexContext&)>;
// Keyed by guest pc, except that key 0 holds the action of a unit wrapper, which serves many pcs
// and so cannot be found by the current one.
std::map<uint32_t, Action> g_actions;

void act(CorpusRuntime& corpus, AllegrexContext& ctx) {
    // The lookup uses the pc on entry, so it must still be the registered address. at() throws for
    // a pc without an action instead of quietly inserting an empty one.
    g_actions.at(ctx.pc)(static_cast<Runtime&>(corpus), ctx);
}

// Builds an action that does nothing but jump. The target is captured by value, so the action can
// outlive the call that made it.
Action go_to(uint32_t pc) {
    return [pc](Runtime&, AllegrexContext& ctx) { ctx.pc = pc; };
}

void return_to_ra(Runtime&, AllegrexContext& ctx) { ctx.pc = ctx.gpr[ra]; }

// Splits text into lines and keeps those that begin with tag; the empty default keeps them all.
// The closing bracket in a tag matters: "[recent]" does not select "[recent-dispatches]", while
// the open-ended "[worlddiag-" selects the transition and after lines but not "[worlddiag]".
std::vector<std::string> lines_of(const std::string& text, std::string_view tag = "") {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(tag, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Fixture that owns the Runtime under test and hides the two-step registration of actions.
// Registers and memory persist across runs within a test, and several tests depend on that.
class Diagnostics : public testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the Runtime is built, so that its constructor sees no switch left
        // from outside the test. A test may call SetUp again to get fresh memory and registers,
        // but then has to set its switches again too.
        reset_process_state();
        g_actions.clear();
        runtime = std::make_unique<Runtime>(kRamSize);
        on(kEnd, "end", [](Runtime& r, AllegrexContext&) { r.stop("done"); });
    }
    void TearDown() override {
        // Leaves no switch or hook behind for other tests in the same process. Clearing the
        // actions also drops lambdas that hold references to locals of the finished test.
        reset_process_state();
        g_actions.clear();
    }

    Runtime& r() { return *runtime; }
    AllegrexContext& ctx() { return runtime->cpu(); }
    GuestMemory& memory() { return runtime->memory; }

    // Fills both halves of a registration: the action for the trampoline and the name that the
    // diagnostics print. Calling it again for the same pc replaces both, which tests use to change
    // a program between runs.
    void on(uint32_t pc, const char* name, Action action) {
        g_actions[pc] = std::move(action);
        r().register_function(pc, act, name);
    }
    // The run's standard error; an Error's message goes to `error`.
    std::string run(uint32_t entry, uint64_t max_dispatches, std::string* error = nullptr) {
        // GoogleTest allows one stderr capture at a time, so a test must not call this while it
        // holds a capture of its own.
        testing::internal::CaptureStderr();
        try {
            r().run(entry, max_dispatches);
        } catch (const Error& e) {
            if (error != nullptr) {
                *error = e.what();
            } else {
                // An Error that the caller did not ask for fails the test, but the function still
                // goes on to end the capture and return the text.
                ADD_FAILURE() << e.what();
            }
        }
        return testing::internal::GetCapturedStderr();
    }
    void store_words(uint32_t address, const std::vector<uint32_t>& words) {
        for (size_t i = 0; i < words.size(); ++i) {
            memory().store32(address + 4 * static_cast<uint32_t>(i), words[i]);
        }
    }

    // Tests replace this when a switch has to be set before construction. A replacement starts
    // without registered functions, not even the one at kEnd.
    std::unique_ptr<Runtime> runtime;
};

// ================================================================================
// Choosing the loop
// ================================================================================

TEST_F(Diagnostics, SwitchesChooseTheLoopAtEveryRun) {
    // The plain loop takes the unit wrapper; the other two loops take the
    // registered function alone, and the profile window ends with its own stop.
    std::vector<std::string> calls;
    // The wrapper covers the whole unit and bypasses act, because the pc is kUnitOrigin or the
    // word after it and a lookup by pc would find the plain functions. It uses key 0 instead.
    r().register_generated_unit(
        0, kUnitOrigin, 0x4000,
        [](CorpusRuntime& corpus, AllegrexContext& ctx) {
            g_actions.at(0)(static_cast<Runtime&>(corpus), ctx);
        },
        nullptr);
    g_actions[0] = [&calls](Runtime&, AllegrexContext& ctx) {
        calls.push_back("wrapper");
        // Flips between kUnitOrigin and kUnitOrigin + 4, so the program runs until the limit.
        // After the four passes used below the pc is back at kUnitOrigin, the address named in the
        // stop reason.
        ctx.pc ^= 4;
    };
    // Both addresses the flipping pc can take are registered, so loops that ignore the wrapper
    // find a function on each pass.
    for (uint32_t pc : {kUnitOrigin, kUnitOrigin + 4}) {
        on(pc, "recomp_unit_0000", [&calls](Runtime&, AllegrexContext& ctx) {
            calls.push_back("function");
            ctx.pc ^= 4;
        });
    }
    const std::string plain = "wrapper";
    const std::string diagnostic = "function";
    // Not a value that is ever recorded. The window loop calls the same functions as the
    // diagnostic loop, so the rows marked with it are told apart by the stop reason.
    const std::string window = "window";
    struct Case {
        Env env;
        std::string loop;
    };
    // An empty value is enough for most switches, as presence is what counts. The numeric ones are
    // parsed: "no number" is ignored, while a traced pc of "0" or one that matches no pass still
    // selects the diagnostic loop. The window needs AMBREL_PROFILE_DISPATCH plus a start that
    // parses to a nonzero number, so "0" and "2x" fall back to the diagnostic loop, and any other
    // switch that asks for the diagnostic loop wins over the window.
    const Case cases[] = {
        {{}, plain},
        {{{"AMBREL_STRICT_PC_PROGRESS", ""}}, plain},
        {{{"AMBREL_TRACE_MEM", ""}}, plain},
        {{{"AMBREL_PROGRESS_EVERY", "100"}, {"AMBREL_REPORT_DISPATCH_COUNT", ""}}, plain},
        {{{"AMBREL_TRACE_PC", "no number"}}, plain},
        {{{"AMBREL_TRACE_PC", "0x0880400"}}, diagnostic},
        {{{"AMBREL_PROFILE_DISPATCH_START", "2"}}, plain},
        {{{"AMBREL_TRACE", ""}}, diagnostic},
        {{{"AMBREL_TRACE_ON_ERROR", ""}}, diagnostic},
        {{{"AMBREL_HEAP_DIAG", ""}}, diagnostic},
        {{{"AMBREL_REQUEST_ALLOC_DIAG", ""}}, diagnostic},
        {{{"AMBREL_WORLD_STREAM_DIAG", ""}}, diagnostic},
        {{{"AMBREL_WORLD_STREAM_STOP_AT_CALLBACK", ""}}, diagnostic},
        {{{"AMBREL_FILE_OBJECT_DIAG", ""}}, diagnostic},
        {{{"AMBREL_FILE_OBJECT_STOP_ON_NULL", ""}}, diagnostic},
        {{{"AMBREL_PROFILE_DISPATCH", ""}}, diagnostic},
        {{{"AMBREL_PROFILE_DISPATCH", ""}, {"AMBREL_PROFILE_DISPATCH_START", "0"}}, diagnostic},
        {{{"AMBREL_PROFILE_DISPATCH", ""}, {"AMBREL_PROFILE_DISPATCH_START", "2x"}}, diagnostic},
        {{{"AMBREL_PROFILE_DISPATCH", ""}, {"AMBREL_PROFILE_DISPATCH_START", "2"}}, window},
        {{{"AMBREL_PROFILE_DISPATCH", ""}, {"AMBREL_PROFILE_DISPATCH_START", "0x2"},
          {"AMBREL_TRACE_PC", "zz"}},
         window},
        {{{"AMBREL_PROFILE_DISPATCH", ""}, {"AMBREL_PROFILE_DISPATCH_START", "2"},
          {"AMBREL_TRACE_ON_ERROR", ""}},
         diagnostic},
        {{{"AMBREL_PROFILE_DISPATCH", ""}, {"AMBREL_PROFILE_DISPATCH_START", "2"},
          {"AMBREL_TRACE_PC", "0"}},
         diagnostic},
    };
    for (const Case& c : cases) {
        std::string names;
        for (const auto& [name, value] : c.env) {
            names += std::string(name) + "=" + value + " ";
        }
        SCOPED_TRACE(names);
        // The same Runtime serves all rows. The selection therefore has to be made at each run and
        // cannot be remembered from the first one.
        reset_process_state();
        set_env(c.env);
        calls.clear();
        run(kUnitOrigin, 4);
        // Whichever loop was chosen has to make four passes. In the window rows the start is 2 and
        // no count is given, so two passes are skipped, two are sampled and the limit ends the
        // run.
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0], c.loop == window ? diagnostic : c.loop);
        EXPECT_EQ(r().stop_reason(), (c.loop == window ? "Dispatch profile window complete at "
                                                       : "Dispatch limit reached at ") +
                                         hex32(kUnitOrigin));
    }
}

// ================================================================================
// The plain loop's reports
// ================================================================================

TEST_F(Diagnostics, PlainLoopPrintsProgressAndTheDispatchCount) {
    // Has to be set before the Runtime is built on the next line; the one from SetUp was
    // constructed without the switch.
    setenv("AMBREL_REPORT_DISPATCH_COUNT", "", 1);
    runtime = std::make_unique<Runtime>(kRamSize);
    ASSERT_TRUE(r().dispatch_counting);
    // Each pass makes one chained call into generated code that returns to ra.
    on(0x08A00000, "recomp_unit_0100", return_to_ra);
    for (uint32_t i = 0; i < 7; ++i) {
        on(kCode + 4 * i, "step", [](Runtime& runtime, AllegrexContext& ctx) {
            const uint32_t next = ctx.pc + 4;
            // The callee returns to ra, so setting ra to the next step makes the chained call
            // leave the pc where the loop should go on. Each pass thus adds one to the executed
            // count and one to the chained count.
            ctx.gpr[ra] = next;
            ctx.pc = 0x08A00000;
            runtime.host_api->chained_call(runtime, ctx, nullptr);
        });
    }
    struct Case {
        const char* every;
        uint64_t heartbeat;
        uint64_t limit;
        std::vector<std::string> lines;
    };
    // The executed count starts again with each run, while the chained count goes on for the life
    // of the Runtime: 7, then 7 + 7 = 14, then 14 + 2 = 16, then 16 + 1 = 17. The total is their
    // sum, as in 2 + 16 = 18. Progress lines show the pc after the pass, so dispatch 3 prints
    // kCode + 12. An interval of "0" or "junk" prints no progress.
    const Case cases[] = {
        {"3", 0, 7,
         {"[progress] dispatch=3 pc=0x0890000C", "[progress] dispatch=6 pc=0x08900018",
          "[dispatch-count] executed=7 chained=7 total=14 pc=0x0890001C"}},
        // The heartbeat keeps its own intervals; progress comes first in a pass.
        {"0x3", 4, 7,
         {"[progress] dispatch=3 pc=0x0890000C", "[heartbeat] 4",
          "[progress] dispatch=6 pc=0x08900018",
          "[dispatch-count] executed=7 chained=14 total=21 pc=0x0890001C"}},
        {"0", 1, 2,
         {"[heartbeat] 1", "[heartbeat] 2",
          "[dispatch-count] executed=2 chained=16 total=18 pc=0x08900008"}},
        {"junk", 0, 1, {"[dispatch-count] executed=1 chained=17 total=18 pc=0x08900004"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.every);
        setenv("AMBREL_PROGRESS_EVERY", c.every, 1);
        // The hook writes to the same stream as the progress lines, so the captured text also
        // fixes the order of the two. An interval of 0 means it is not called.
        set_runtime_heartbeat_hook(
            [](uint64_t passes, uint32_t) {
                std::fprintf(stderr, "[heartbeat] %llu\n", static_cast<unsigned long long>(passes));
            },
            c.heartbeat);
        EXPECT_EQ(lines_of(run(kCode, c.limit)), c.lines);
    }
    set_runtime_heartbeat_hook(nullptr, 0);

    // A pass that finds nothing to run is not counted.
    set_interpreter_fallback_enabled(false);
    // Starting at kCode + 20 leaves two steps, at 0x08900014 and 0x08900018. The third pass finds
    // nothing at 0x0890001C and, with the interpreter off, stops the run. That gives executed=2
    // and chained 17 + 2 = 19.
    unsetenv("AMBREL_PROGRESS_EVERY");
    EXPECT_EQ(lines_of(run(kCode + 20, 100)),
              (std::vector<std::string>{
                  "[dispatch-count] executed=2 chained=19 total=21 pc=0x0890001C"}));
    EXPECT_EQ(r().stop_reason(), "No recompiled function registered at 0x0890001C");

    unsetenv("AMBREL_REPORT_DISPATCH_COUNT");
    // The Runtime still has counting enabled from its construction, yet no report appears, so
    // printing depends on the switch being present now.
    EXPECT_EQ(run(kCode, 7), "");
}

// ================================================================================
// Traces
// ================================================================================

TEST_F(Diagnostics, TraceLinesShowRegistersStringsAndMemory) {
    const uint32_t text = kData;
    const uint32_t unterminated = kData + 0x100;
    memory().copy_in(text, std::vector<uint8_t>{'m', 'a', 'p', '\0'});
    // 300 bytes without a zero are more than the 256 that are searched, so the search gives up
    // before it reaches the zeroed memory behind them.
    for (uint32_t i = 0; i < 300; ++i) {
        memory().store8(unterminated + i, 'x');
    }
    // Also read as a string by the trace. The word 1 is stored as the bytes 01 00 00 00, so the
    // string is a single \x01 character.
    store_words(kData + 0x400, {1, 2, 3, 4, 5, 6, 7, 0x80000008});
    // Each register is loaded with its own number below, which makes a mixed-up register visible:
    // s0 is register 16 and prints 0x10, sp is 29 and prints 0x1D, ra is 31 and prints 0x1F.
    const std::string regs = " v0=0x00000002 a0=" + hex32(text) + " a1=" + hex32(unterminated) +
                             " a2=0x00000006 a3=0x00000007 s0=0x00000010 s1=0x00000011"
                             " s2=0x00000012 s3=0x00000013 sp=0x0000001D ra=0x0000001F";
    struct Case {
        Env env;
        uint32_t a0;
        uint32_t a1;
        std::vector<std::string> lines;
    };
    // AMBREL_TRACE is set to "0" and still traces, because presence decides. In the third case a1
    // is 0x10, which is outside RAM, so the line has neither a string nor memory words for it. In
    // the last case the traced pc is not on the path and nothing is printed.
    const Case cases[] = {
        {{{"AMBREL_TRACE", "0"}},
         0x44,
         0x55,
         {"[dispatch] 0x08900000 traced a0=0x00000044 a1=0x00000055 a2=0x00000006 a3=0x00000007"
          " sp=0x0000001D ra=0x0000001F",
          "[dispatch] 0x08900F00 end a0=0x00000044 a1=0x00000055 a2=0x00000006 a3=0x00000007"
          " sp=0x0000001D ra=0x0000001F"}},
        // A string without its end within 256 bytes keeps only the opening quote.
        {{{"AMBREL_TRACE_PC", "0x08900000"}},
         text,
         unterminated,
         {"[trace-pc] 0x08900000 traced" + regs + " a0str=\"map\" a1str=\""}},
        {{{"AMBREL_TRACE_PC", "0x08900000"}, {"AMBREL_TRACE_MEM", ""}},
         kData + 0x400,
         0x10,
         {"[trace-pc] 0x08900000 traced v0=0x00000002 a0=0x08D00400 a1=0x00000010"
          " a2=0x00000006 a3=0x00000007 s0=0x00000010 s1=0x00000011 s2=0x00000012"
          " s3=0x00000013 sp=0x0000001D ra=0x0000001F a0str=\"\x01\" a0mem=0x00000001,"
          "0x00000002,0x00000003,0x00000004,0x00000005,0x00000006,0x00000007,0x80000008"}},
        {{{"AMBREL_TRACE_PC", "0x08900004"}}, 0, 0, {}},
    };
    on(kCode, "traced", go_to(kEnd));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env[0].first);
        reset_process_state();
        set_env(c.env);
        // Starts at 1 to leave register 0, which is hard-wired to zero on MIPS, alone. The
        // registers are loaded again for each case because the Runtime is shared.
        for (uint32_t i = 1; i < 32; ++i) {
            ctx().gpr[i] = i;
        }
        ctx().gpr[a0] = c.a0;
        ctx().gpr[a1] = c.a1;
        EXPECT_EQ(lines_of(run(kCode, 10)), c.lines);
        EXPECT_EQ(r().stop_reason(), "done");
    }
}

TEST_F(Diagnostics, TraceSwitchIsReadAgainForEveryLine) {
    setenv("AMBREL_TRACE", "", 1);
    on(kCode, "first", [](Runtime&, AllegrexContext& ctx) {
        unsetenv("AMBREL_TRACE");
        ctx.pc = kCode + 4;
    });
    on(kCode + 4, "second", go_to(kEnd));
    setenv("AMBREL_TRACE_ON_ERROR", "", 1);  // keeps the diagnostic loop
    const std::vector<std::string> lines = lines_of(run(kCode, 10));
    // The line for "first" is printed before its function runs and removes the switch, so neither
    // "second" nor "end" gets a line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[dispatch] 0x08900000 first a0=", 0), 0u) << lines[0];
}

// ================================================================================
// The recent-dispatch ring and the strict pc check
// ================================================================================

std::string recent(int32_t uid, const char* name, uint32_t pc, uint32_t a0) {
    // Expects sp at 0x09F00000 and the other registers at zero, so a test that compares against
    // this has to set sp and leave a1 to a3 and ra alone.
    return "[recent] uid=" + std::to_string(uid) + " name=" + name + " pc=" + hex32(pc) +
           " a0=" + hex32(a0) + " a1=0x00000000 a2=0x00000000 a3=0x00000000 sp=0x09F00000"
           " ra=0x00000000";
}

TEST_F(Diagnostics, RingOfRecentDispatchesIsPrintedOnAnError) {
    // Passes count a0 up; each one dispatches kCode + 4 * pass, and the last
    // one throws. The second pass hands over to interpreted code, which writes
    // no entry and runs back into registered code.
    const uint32_t interpreted = 0x08980000;
    // Loads t1 with 0x08900000 | 8 = kCode + 8 and jumps there, with a no-op in the delay slot. It
    // touches only t0 and t1, which ring entries do not show, so a0 still equals the pass number
    // on return.
    Assembler code(interpreted);
    code.emit(addiu(t0, zero, 1));
    code.emit(lui(t1, kCode >> 16));
    code.emit(ori(t1, t1, 8));
    code.emit(jr(t1));
    code.emit(kNop);
    struct Case {
        uint32_t failing_pass;
        size_t printed;
        uint32_t oldest_a0;
    };
    // The ring holds 64 entries. With 100 passes the first 36 are overwritten, so the oldest entry
    // left is pass 36 with a0 = 36. With 3 passes nothing is lost and the oldest a0 is 0.
    for (const Case& c : {Case{3, 3, 0}, Case{100, 64, 36}}) {
        SCOPED_TRACE(c.failing_pass);
        // Gives each case zeroed registers and memory, which is why the interpreted code and the
        // switch have to be put in place again afterwards.
        SetUp();
        code.write(memory());
        setenv("AMBREL_TRACE_ON_ERROR", "", 1);
        for (uint32_t pass = 0; pass < c.failing_pass; ++pass) {
            const bool last = pass + 1 == c.failing_pass;
            // pass and last are captured by value because they change with each iteration and are
            // gone when the run starts.
            on(kCode + 4 * pass, "pass", [last, pass, interpreted](Runtime&, AllegrexContext& ctx) {
                if (last) {
                    throw Error("boom");
                }
                ctx.gpr[a0] += 1;
                // Pass 1 jumps away instead of to kCode + 8; the interpreted code leads there, so
                // the numbering of the passes goes on unbroken.
                ctx.pc = pass == 1 ? interpreted : ctx.pc + 4;
            });
        }
        // The pass at kCode + 8 is reached from interpreted code.
        ctx().gpr[sp] = 0x09F00000;
        if (c.failing_pass == 3) {
            // A negative uid shows that the ring prints it as a signed number. The longer case
            // keeps the worker identity from SetUp.
            set_runtime_thread_identity(-2, "interrupt");
        }
        std::string error;
        const std::string printed = run(kCode, 1000, &error);
        const uint32_t failing_pc = kCode + 4 * (c.failing_pass - 1);
        // The original message comes first, followed by the name and pc of the function that
        // threw. Only this prefix is compared.
        EXPECT_EQ(error.rfind("boom while executing pass dispatch=" + hex32(failing_pc), 0), 0u)
            << error;
        const std::vector<std::string> header = lines_of(printed, "[recent-dispatches]");
        ASSERT_EQ(header.size(), 1u);
        EXPECT_EQ(header[0],
                  "[recent-dispatches] oldest-to-newest count=" + std::to_string(c.printed));
        const std::vector<std::string> ring = lines_of(printed, "[recent]");
        ASSERT_EQ(ring.size(), c.printed);
        const char* name = c.failing_pass == 3 ? "interrupt" : "worker";
        const int32_t uid = c.failing_pass == 3 ? -2 : 7;
        const uint32_t oldest_pass = c.failing_pass - static_cast<uint32_t>(c.printed);
        EXPECT_EQ(ring.front(), recent(uid, name, kCode + 4 * oldest_pass, c.oldest_a0));
        EXPECT_EQ(ring.back(), recent(uid, name, failing_pc, c.failing_pass - 1));
        if (c.failing_pass == 3) {
            // Together with the size of 3, this shows that the entry for kCode + 4 is followed
            // directly by the one for kCode + 8, with none for the interpreted stretch between
            // them.
            EXPECT_EQ(ring[1], recent(uid, name, kCode + 4, 1));
        }
    }
}

TEST_F(Diagnostics, RingAtTheDispatchLimitAndTheUnchangedPcLine) {
    const std::string stuck_reason =
        "Recompiled function returned without changing PC: stuck at 0x08900004";
    setenv("AMBREL_TRACE_ON_ERROR", "", 1);
    ctx().gpr[sp] = 0x09F00000;
    on(kCode, "forward", go_to(kCode + 4));
    on(kCode + 4, "back", go_to(kCode));
    // Three passes run kCode, kCode + 4 and kCode again. The pc is then kCode + 4, which the stop
    // reason names although that pass did not run.
    const std::string limit = run(kCode, 3);
    EXPECT_EQ(lines_of(limit), (std::vector<std::string>{
                                   "[recent-dispatches] dispatch-limit oldest-to-newest count=3",
                                   recent(7, "worker", kCode, 0),
                                   recent(7, "worker", kCode + 4, 0),
                                   recent(7, "worker", kCode, 0),
                               }));
    EXPECT_EQ(r().stop_reason(), "Dispatch limit reached at 0x08900004");

    setenv("AMBREL_STRICT_PC_PROGRESS", "", 1);
    // Replaces "back" with a function that leaves the pc alone. The value it puts in v0 shows up
    // in the line, so the registers are printed as they are after the call. The ring itself is not
    // printed for this kind of stop.
    on(kCode + 4, "stuck", [](Runtime&, AllegrexContext& ctx) { ctx.gpr[v0] = 0x1234; });
    EXPECT_EQ(lines_of(run(kCode, 100)),
              (std::vector<std::string>{
                  "[unchanged-pc] pc=0x08900004 function=stuck v0=0x00001234 a0=0x00000000"
                  " a1=0x00000000 a2=0x00000000 a3=0x00000000 t0=0x00000000 t1=0x00000000"
                  " t2=0x00000000 t3=0x00000000 sp=0x09F00000 ra=0x00000000"}));
    EXPECT_EQ(r().stop_reason(), stuck_reason);

    // Without the ring switch the strict check stops silently.
    unsetenv("AMBREL_TRACE_ON_ERROR");
    // A traced pc that no pass reaches keeps the diagnostic loop selected without printing
    // anything. The strict switch alone would leave the plain loop in charge.
    setenv("AMBREL_TRACE_PC", "0x1", 1);
    EXPECT_EQ(run(kCode, 100), "");
    EXPECT_EQ(r().stop_reason(), stuck_reason);
}

// ================================================================================
// Profiles
// ================================================================================

TEST_F(Diagnostics, ProfileOfTheDiagnosticLoopAtTheDispatchLimit) {
    setenv("AMBREL_PROFILE_DISPATCH", "", 1);
    on(kCode, "hot", go_to(kCode + 4));
    on(kCode + 4, "hotter", go_to(kCode + 8));
    on(kCode + 8, "back", go_to(kCode + 4));
    // Passes: kCode, then kCode + 4 and kCode + 8 in turn.
    EXPECT_EQ(lines_of(run(kCode, 6)), (std::vector<std::string>{
                                           "[profile] dispatch limit pc=0x08900008 unique=3",
                                           "[profile] 0x08900004 count=3 name=hotter",
                                           "[profile] 0x08900008 count=2 name=back",
                                           "[profile] 0x08900000 count=1 name=hot",
                                       }));
    EXPECT_EQ(r().stop_reason(), "Dispatch limit reached at 0x08900008");

    // A run that stops before the limit prints no profile.
    on(kCode + 8, "end", go_to(kEnd));
    // The path is now kCode, kCode + 4, kCode + 8, kEnd, so the run stops on its fourth pass,
    // below the limit of 6.
    EXPECT_EQ(run(kCode, 6), "");
    EXPECT_EQ(r().stop_reason(), "done");
}

TEST_F(Diagnostics, ProfileWindowCountsThePassesAfterItsStart) {
    // The loop kCode -> kCode + 4 -> kCode + 8 -> kCode + 4 ...
    on(kCode, "hot", go_to(kCode + 4));
    on(kCode + 4, "hotter", go_to(kCode + 8));
    on(kCode + 8, "back", go_to(kCode + 4));
    struct Case {
        const char* start;
        const char* count;
        uint64_t limit;
        std::vector<std::string> lines;
        uint32_t stop_pc;
    };
    // A start of N skips the first N passes. With start 1 and count 3, passes 2 to 4 are sampled:
    // kCode + 4, kCode + 8, kCode + 4. In the third case start + count would wrap around in 64
    // bits (4 + 0xFFFFFFFFFFFFFFFF = 3), yet the window has to run to the limit of 6. Its two
    // entries have equal counts and come out in address order. A start past the limit samples
    // nothing but still prints the header.
    const Case cases[] = {
        {"1", "3", 100,
         {"[profile-window] start=1 executed=4 sampled=3 pc=0x08900008 unique=2",
          "[profile-window] 0x08900004 count=2 name=hotter",
          "[profile-window] 0x08900008 count=1 name=back"},
         kCode + 8},
        // No count: up to the limit.
        {"2", "0", 5,
         {"[profile-window] start=2 executed=5 sampled=3 pc=0x08900004 unique=2",
          "[profile-window] 0x08900008 count=2 name=back",
          "[profile-window] 0x08900004 count=1 name=hotter"},
         kCode + 4},
        // The window's end past the limit, and a start past it.
        {"4", "0xFFFFFFFFFFFFFFFF", 6,
         {"[profile-window] start=4 executed=6 sampled=2 pc=0x08900008 unique=2",
          "[profile-window] 0x08900004 count=1 name=hotter",
          "[profile-window] 0x08900008 count=1 name=back"},
         kCode + 8},
        {"10", "5", 3, {"[profile-window] start=10 executed=3 sampled=0 pc=0x08900004 unique=0"},
         kCode + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // The three switches are overwritten in each case, so no reset is needed between them.
        set_env({{"AMBREL_PROFILE_DISPATCH", ""},
                 {"AMBREL_PROFILE_DISPATCH_START", c.start},
                 {"AMBREL_PROFILE_DISPATCH_COUNT", c.count}});
        EXPECT_EQ(lines_of(run(kCode, c.limit)), c.lines);
        EXPECT_EQ(r().stop_reason(), "Dispatch profile window complete at " + hex32(c.stop_pc));
    }

    // A stop inside the window is kept.
    on(kCode + 8, "end", go_to(kEnd));
    run(kCode, 100);
    EXPECT_EQ(r().stop_reason(), "done");
}

// ================================================================================
// The count-pc table: filled once per process, so each case runs in a child
// ================================================================================

std::string table_text() {
    // Formats the first count entries of the two parallel arrays. Each entry ends with a space,
    // and so do the expected strings.
    std::string text;
    const CountedPcTable& table = counted_pcs();
    for (uint64_t i = 0; i < table.count; ++i) {
        text += hex32(table.addresses[i]) + "=" + std::to_string(table.hits[i]) + " ";
    }
    return text;
}

TEST_F(Diagnostics, CountPcCountsDispatchesAndChainedCallsOfTheListedAddresses) {
    // The child reports through the returned string: it collects a description of each failed
    // check and stays empty when all of them hold.
    expect_in_child([this]() -> std::string {
        // The list holds two usable addresses. The empty entry, the one that is not a number and
        // the one that does not fit in 32 bits are skipped without ending the parse.
        setenv("AMBREL_COUNT_PC", "0x08900000,,zz,0x08804000,0x100000000", 1);
        runtime = std::make_unique<Runtime>(kRamSize);
        g_actions.clear();
        on(kEnd, "end", [](Runtime& r, AllegrexContext&) { r.stop("done"); });
        // The unit's wrapper for the plain loop, the function for the others.
        r().register_generated_unit(0, kUnitOrigin, 0x4000,
                                    [](CorpusRuntime&, AllegrexContext& ctx) {
                                        ctx.pc = ctx.gpr[ra];
                                    },
                                    nullptr);
        on(kUnitOrigin, "recomp_unit_0000", return_to_ra);
        // One chained call that runs, one refused at the depth limit, and then
        // the loop dispatches the callee itself.
        on(kCode, "caller", [](Runtime& runtime, AllegrexContext& ctx) {
            // Adds up to three hits for kUnitOrigin: the chained call that runs, the one refused
            // because the depth limit is 0, and the loop's own dispatch afterwards. The refused
            // call is counted as well. The pc is set again before it because the first call
            // returned to kEnd.
            ctx.gpr[ra] = kEnd;
            ctx.pc = kUnitOrigin;
            if (!runtime.host_api->chained_call(runtime, ctx, nullptr)) {
                return;
            }
            ctx.pc = kUnitOrigin;
            const uint32_t depth = runtime.max_chain_depth;
            runtime.max_chain_depth = 0;
            runtime.host_api->chained_unit_call(runtime, ctx, 0, nullptr);
            // Restored because the limit belongs to the Runtime, and the later runs in this child
            // use the same one.
            runtime.max_chain_depth = depth;
        });
        testing::internal::CaptureStderr();
        r().run(kCode, 100);
        std::string failures;
        if (table_text() != "0x08900000=1 0x08804000=3 ") {
            failures += "plain loop: " + table_text() + "\n";
        }
        if (g_corpus_process.chained_call_hooks != 1) {
            failures += "chained_call_hooks not set\n";
        }
        // The diagnostic loop and the profile window count too; the list is
        // not read again.
        setenv("AMBREL_COUNT_PC", "0x08900F00", 1);
        ctx().gpr[ra] = kEnd;
        setenv("AMBREL_TRACE_ON_ERROR", "", 1);
        r().run(kUnitOrigin, 100);
        // The ring switch would win over the profile window, so it has to go before the window is
        // selected. Each of the two runs dispatches kUnitOrigin once, which takes its hits from 3
        // to 5. The window's start of 1 skips that pass for the profile but not for this count.
        unsetenv("AMBREL_TRACE_ON_ERROR");
        set_env({{"AMBREL_PROFILE_DISPATCH", ""}, {"AMBREL_PROFILE_DISPATCH_START", "1"}});
        ctx().gpr[ra] = kEnd;
        r().run(kUnitOrigin, 100);
        // Ends the capture opened before the first run, so that a new one can take the report
        // alone.
        testing::internal::GetCapturedStderr();
        if (table_text() != "0x08900000=1 0x08804000=5 ") {
            failures += "other loops: " + table_text() + "\n";
        }
        testing::internal::CaptureStderr();
        report_counted_pcs();
        const std::string report = testing::internal::GetCapturedStderr();
        if (report != "[count-pc] pc=0x08900000 hits=1\n[count-pc] pc=0x08804000 hits=5\n") {
            failures += "report: " + report;
        }
        return failures;
    });
}

TEST_F(Diagnostics, CountPcKeepsTheFirstEightAddresses) {
    expect_in_child([this]() -> std::string {
        // The empty entry between 3 and 4 takes no slot, so 8 is the eighth address kept, and 9
        // and 10 are dropped.
        setenv("AMBREL_COUNT_PC", "1,2,3,,4,5,6,7,8,9,10", 1);
        // This Runtime was built before the variable was set, so the list is not read until the
        // run or later. kEnd is not in the list, which leaves the hits at zero.
        r().run(kEnd, 1);
        return table_text() == "0x00000001=0 0x00000002=0 0x00000003=0 0x00000004=0 0x00000005=0 "
                               "0x00000006=0 0x00000007=0 0x00000008=0 "
                   ? ""
                   : table_text();
    });
    // Needs a child of its own, since the first list would otherwise stay in force. A list without
    // a usable entry leaves the table empty and the chained-call hooks off.
    expect_in_child([this]() -> std::string {
        setenv("AMBREL_COUNT_PC", ",x,", 1);
        r().run(kEnd, 1);
        return counted_pcs().count == 0 && g_corpus_process.chained_call_hooks == 0 ? ""
                                                                                    : table_text();
    });
}

// ================================================================================
// Game-data diagnostics
// ================================================================================

constexpr uint32_t kHeapCallback = 0x089345B0;

TEST_F(Diagnostics, HeapDiagnosticDumpsTheManagerAndWalksTheFreeList) {
    // Each word carries its own offset, so a printed word reveals where it was read. The 320 bytes
    // make 20 rows of four words, which with the heading, two blocks and the invalid line gives 24
    // lines.
    for (uint32_t offset = 0; offset < 320; offset += 4) {
        memory().store32(0x08BC6500 + offset, 0xA0000000 + offset);
    }
    memory().store32(0x08BADEF8, 0x12345678);
    const uint32_t first = 0x08C00000;
    const uint32_t second = 0x08C00200;
    // Offset 8 of the manager is the head of the free list. It overwrites the pattern word there,
    // which is why the first row shows this address in third place.
    memory().store32(0x08BC6508, first);
    // A block's words are its size, one that is not printed, the previous block and the next
    // block. The printed end is address plus size: 0x08C00000 + 0x100 = 0x08C00100.
    store_words(first, {0x100, 0, 0, second});
    store_words(second, {0x40, 0, first, 0x10});  // the next block lies outside memory
    on(kHeapCallback, "heap_callback", go_to(kEnd));
    setenv("AMBREL_HEAP_DIAG", "", 1);
    std::vector<std::string> lines = lines_of(run(kHeapCallback, 10));
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[0], "[heapdiag] callback entered manager=0x08BC6500 global=0x12345678");
    EXPECT_EQ(lines[1], "[heapdiag] 0x08BC6500 0xA0000000 0xA0000004 0x08C00000 0xA000000C");
    EXPECT_EQ(lines[20], "[heapdiag] 0x08BC6630 0xA0000130 0xA0000134 0xA0000138 0xA000013C");
    EXPECT_EQ(lines[21], "[heapdiag-free] index=0 block=0x08C00000 size=0x00000100 prev=0x00000000"
                         " next=0x08C00200 end=0x08C00100");
    EXPECT_EQ(lines[22], "[heapdiag-free] index=1 block=0x08C00200 size=0x00000040 prev=0x08C00000"
                         " next=0x00000010 end=0x08C00240");
    EXPECT_EQ(lines[23], "[heapdiag-free] invalid=0x00000010");

    // A list that loops on itself ends after 64 blocks.
    store_words(first, {0x100, 0, 0, first});
    lines = lines_of(run(kHeapCallback, 10), "[heapdiag-free]");
    // The cut-off is silent: there is no 65th line to say that the list was abandoned.
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(lines[63].rfind("[heapdiag-free] index=63 block=0x08C00000", 0), 0u);

    // Other addresses print nothing.
    on(kCode, "other", go_to(kEnd));
    EXPECT_EQ(run(kCode, 10), "");
}

TEST_F(Diagnostics, RequestAllocationLinesShowManagerAndRequest) {
    const uint32_t manager = kData;
    const uint32_t request = kData + 0x2000;
    // The two list heads that the line prints as free_head and active_head.
    memory().store32(manager + 0x1AF4, 0x08D01111);
    memory().store32(manager + 0x1AFC, 0x08D02222);
    // In order: previous, next, size, a word that is not printed, source, offset, remaining and
    // progressed. The callback follows separately at offset 48. Addresses are printed in
    // hexadecimal, size and progress figures in decimal.
    store_words(request, {0x08D03000, 0x08D04000, 100, 0, 0x08D05000, 20, 30, 40});
    memory().store32(request + 48, 0x08D06000);
    const uint32_t gp_value = 0x08E00000;
    // For some pcs the manager is found through this slot relative to gp instead of in a register.
    memory().store32(gp_value + 0x1714, manager);
    const std::string request_part =
        " req=0x08D02000 prev=0x08D03000 next=0x08D04000 size=100 source=0x08D05000 offset=20"
        " remaining=30 progressed=40 callback=0x08D06000";
    const std::string manager_part =
        " manager=0x08D00000 free_head=0x08D01111 active_head=0x08D02222";
    struct Case {
        uint32_t pc;
        uint32_t gp;
        uint32_t a0;
        uint32_t a1;
        uint32_t v0;
        std::string tail;
    };
    // The pc decides where the pointers come from: a0 and a1 at 0x089397CC, the gp slot and v0 at
    // 0x08939114, and v0 alone at 0x08956258, where the manager in a0 is ignored. In the fourth
    // case the heads would be at 0x07FFFFF4 and 0x07FFFFFC, just below RAM, so the check has to
    // cover the start of the record as well as its end.
    const Case cases[] = {
        {0x089397CC, 0, manager, request, 0, manager_part + request_part},
        {0x08939114, gp_value, 0, 0, request, manager_part + request_part},
        // gp + 0x1714 outside memory: no manager; v0 of 0: no request.
        {0x08939114, 0x10000000, 0, 0, 0, ""},
        // A manager whose heads lie before the start of RAM is not read, even
        // though the end of its record lies inside.
        {0x08939590, 0, 0x08000000 - 0x1B00, 0, 0, ""},
        {0x08956258, 0, manager, 0, request, request_part},
    };
    setenv("AMBREL_REQUEST_ALLOC_DIAG", "", 1);
    set_runtime_thread_identity(12, "loader");
    for (const Case& c : cases) {
        SCOPED_TRACE(hex32(c.pc));
        on(c.pc, "request", go_to(kEnd));
        // Wipes the registers of the previous case; the expected line demands zero for those that
        // are not set here.
        ctx() = AllegrexContext{};
        ctx().gpr[28] = c.gp;
        ctx().gpr[a0] = c.a0;
        ctx().gpr[a1] = c.a1;
        ctx().gpr[v0] = c.v0;
        ctx().gpr[sp] = 0x09F00000;
        // Taken just before the run because the line has to show the generation current at that
        // time, not a fixed number.
        const std::string gen = std::to_string(runtime_thread_switch_generation());
        EXPECT_EQ(lines_of(run(c.pc, 10)),
                  (std::vector<std::string>{
                      "[reqalloc] pc=" + hex32(c.pc) + " uid=12 gen=" + gen + " v0=" + hex32(c.v0) +
                      " a0=" + hex32(c.a0) + " a1=" + hex32(c.a1) +
                      " a2=0x00000000 a3=0x00000000 t0=0x00000000 t1=0x00000000 s0=0x00000000"
                      " s1=0x00000000 s2=0x00000000 sp=0x09F00000 ra=0x00000000" +
                      c.tail}));
    }
}

TEST_F(Diagnostics, WorldStreamLinesAndTheStopAtTheCallback) {
    const uint32_t object = kData;
    // The printed fields sit at offsets 596, 600, 616 (event), 628 (active), 636 (mode), 640
    // (work), 648 (limit) and 1036 (stack). The first two values spell out names used in the line.
    store_words(object + 596, {0x596, 0x600});
    memory().store32(object + 616, 3);
    memory().store32(object + 628, 0x08D10000);
    memory().store32(object + 636, 2);
    memory().store32(object + 640, 0x08D20000);
    memory().store32(object + 648, 4096);
    memory().store32(object + 1036, 9);
    int calls = 0;
    on(0x089563C0, "callback", [&calls](Runtime&, AllegrexContext& ctx) {
        ++calls;
        ctx.pc = kEnd;
    });
    ctx().gpr[a0] = object;
    ctx().gpr[a1] = 0x08D30000;
    ctx().gpr[v0] = 0x55;
    ctx().gpr[ra] = 0x08955000;
    setenv("AMBREL_WORLD_STREAM_DIAG", "", 1);
    // With a manager of 0 the line names the object in a0 as the manager.
    setenv("AMBREL_WORLD_STREAM_MANAGER", "0", 1);
    const std::string line =
        "[worlddiag] pc=0x089563C0 uid=7 a0=0x08D00000 a1=0x08D30000 ra=0x08955000"
        " req=0x08D30000 f596=0x00000596 f600=0x00000600 event=3 active=0x08D10000 mode=2"
        " work=0x08D20000 limit=4096 stack=9 manager=0x08D00000 active_before=0x08D10000"
        " pending_v0=0x00000055";
    EXPECT_EQ(lines_of(run(0x089563C0, 10)), (std::vector<std::string>{line}));
    EXPECT_EQ(calls, 1);

    setenv("AMBREL_WORLD_STREAM_STOP_AT_CALLBACK", "", 1);
    EXPECT_EQ(lines_of(run(0x089563C0, 10)), (std::vector<std::string>{line}));
    EXPECT_EQ(r().stop_reason(), "World-stream diagnostic stop at callback 0x089563C0");
    // The line is printed and the run stops before the callback is called, so the count stays at
    // 1.
    EXPECT_EQ(calls, 1);

    // The stop switch alone never stops.
    unsetenv("AMBREL_WORLD_STREAM_DIAG");
    // The stop switch still selects the diagnostic loop, but without the diagnostic itself the
    // callback runs, which raises the count to 2.
    EXPECT_EQ(run(0x089563C0, 10), "");
    EXPECT_EQ(r().stop_reason(), "done");
    EXPECT_EQ(calls, 2);
}

TEST_F(Diagnostics, WorldStreamTransitionsOfTheManagersActiveWord) {
    const uint32_t manager = 0x08E00000;
    const uint32_t request = kData;
    store_words(request + 16, {0x08D50000, 10, 20, 30});
    memory().store32(request + 48, 0x08D60000);
    // kCode leaves the word alone; 0x08956408 makes the request active; the
    // next one clears it.
    on(kCode, "idle", go_to(0x08956408));
    on(0x08956408, "activate", [manager, request](Runtime& runtime, AllegrexContext& ctx) {
        runtime.memory.store32(manager + 628, request);
        // Changes the identity in the middle of the pass. uid_before=7 and uid_after=8 prove that
        // the first is taken before the call and the second after it.
        set_runtime_thread_identity(8, "streamer");
        ctx.pc = 0x08955134;
    });
    on(0x08955134, "finish", [manager](Runtime& runtime, AllegrexContext& ctx) {
        runtime.memory.store32(manager + 628, 0);
        ctx.pc = kEnd;
    });
    set_env({{"AMBREL_WORLD_STREAM_DIAG", ""}, {"AMBREL_WORLD_STREAM_MANAGER", "0x08E00000"}});
    ctx().gpr[s0] = manager;
    // The tag leaves out the plain "[worlddiag]" lines. The idle pass prints no transition because
    // the word did not change. Activation prints the request's fields and an extra after line;
    // clearing the word to 0 prints neither, as there is no request left to describe.
    EXPECT_EQ(lines_of(run(kCode, 10), "[worlddiag-"),
              (std::vector<std::string>{
                  "[worlddiag-transition] dispatch_pc=0x08956408 uid_before=7 uid_after=8"
                  " manager=0x08E00000 active=0x00000000->0x08D00000 next_pc=0x08955134"
                  " source=0x08D50000 offset=10 remaining=20 progressed=30 callback=0x08D60000",
                  "[worlddiag-after] dispatch_pc=0x08956408 uid_before=7 uid_after=8"
                  " manager=0x08E00000 active_after=0x08D00000 next_pc=0x08955134",
                  "[worlddiag-transition] dispatch_pc=0x08955134 uid_before=8 uid_after=8"
                  " manager=0x08E00000 active=0x08D00000->0x00000000 next_pc=0x08900F00",
              }));
}

TEST_F(Diagnostics, FileObjectLinesAndTheStopBeforeANullSeek) {
    const uint32_t first = kData;
    const uint32_t second = kData + 0x1000;
    // Each word holds its own offset, so the expected values can be checked by eye: 0x254 is 596
    // and 0x270 is 624. As an address 0x270 is outside RAM, so no words of a file object follow.
    for (uint32_t offset = 596; offset < 652; offset += 4) {
        memory().store32(second + offset, offset);
    }
    memory().copy_in(kData + 0x2000, std::vector<uint8_t>{'d', 'i', 's', 'c', '0', ':', '\0'});
    store_words(kData + 0x3000, {0x11, 0x22, 0x33, 0x44});
    on(0x08955DCC, "manager", go_to(kEnd));
    on(0x08938F04, "open", go_to(kEnd));
    on(0x08938F7C, "seek", go_to(kEnd));
    on(0x089394A4, "read", go_to(kEnd));
    setenv("AMBREL_FILE_OBJECT_DIAG", "", 1);
    set_runtime_thread_identity(9, "io");
    const std::string regs_tail =
        " a2=0x00000000 a3=0x00000000 s0=0x00000000 s1=0x00000000 sp=0x00000000 ra=0x00000000";
    const auto line = [&](uint32_t pc, uint32_t a0_value, uint32_t a1_value) {
        return "[fileobj] pc=" + hex32(pc) + " uid=9 name=io v0=0x00000000 a0=" + hex32(a0_value) +
               " a1=" + hex32(a1_value) + regs_tail;
    };
    const std::string second_manager =
        " manager=0x08D01000 f596=0x00000254 f600=0x00000258 event=616 fileobj=0x00000270"
        " active=0x00000274 mode=636 work=0x00000280 offset=644 length=648";
    struct Case {
        const char* what;
        uint32_t pc;
        uint32_t a0;
        uint32_t a1;
        std::vector<std::string> lines;
    };
    // The rows depend on their order, since the diagnostic remembers the last manager it saw from
    // one run to the next. The first row makes sure that the second one is a change. The file
    // object is in a0 for the seek and in a1 for the read, which is why the last row prints
    // nothing although a0 is 0.
    const Case cases[] = {
        {"another manager first", 0x08955DCC, first, 0, {}},
        {"a changed manager prints", 0x08955DCC, second, 0,
         {line(0x08955DCC, second, 0) + second_manager}},
        {"the same manager again prints nothing", 0x08955DCC, second, 0, {}},
        {"an open always prints", 0x08938F04, kData + 0x2000, 0,
         {line(0x08938F04, kData + 0x2000, 0) + " path=\"disc0:\""}},
        {"a seek with a null file object prints", 0x08938F7C, 0, 0, {line(0x08938F7C, 0, 0)}},
        {"a read with a file object prints nothing", 0x089394A4, 0, kData + 0x3000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ctx().gpr[a0] = c.a0;
        ctx().gpr[a1] = c.a1;
        const std::vector<std::string> lines = lines_of(run(c.pc, 10));
        // Whether the first row prints depends on what was remembered before this test, so its
        // lines are not compared.
        if (c.pc != 0x08955DCC || c.a0 != first) {
            EXPECT_EQ(lines, c.lines);
        }
        EXPECT_EQ(r().stop_reason(), "done");
    }

    // A changed word prints again, with the file object's words.
    memory().store32(second + 628, 0x08D03000);
    memory().store32(second + 624, kData + 0x3000);
    ctx().gpr[a0] = second;
    const std::vector<std::string> changed = lines_of(run(0x08955DCC, 10));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_NE(changed[0].find(" fileobj=0x08D03000 active=0x08D03000 mode=636"), std::string::npos);

    // With the stop switch a null seek or read stops before the call.
    setenv("AMBREL_FILE_OBJECT_STOP_ON_NULL", "", 1);
    // a0 is valid and a1 is 0, so a stop here shows that the read is judged by a1. The stop reason
    // says "seek" for both functions.
    ctx().gpr[a0] = 0x08D03000;
    ctx().gpr[a1] = 0;
    EXPECT_EQ(lines_of(run(0x089394A4, 10)),
              (std::vector<std::string>{line(0x089394A4, 0x08D03000, 0)}));
    EXPECT_EQ(r().stop_reason(), "File-object diagnostic stop before null seek at 0x089394A4");
    // The same non-null value in a0 lets the seek through, even though a1 is still 0.
    ctx().gpr[a0] = 0x08D03000;
    EXPECT_EQ(run(0x08938F7C, 10), "");
    EXPECT_EQ(r().stop_reason(), "done");

    // The stop switch without the diagnostic never stops.
    unsetenv("AMBREL_FILE_OBJECT_DIAG");
    ctx().gpr[a0] = 0;
    EXPECT_EQ(run(0x08938F7C, 10), "");
    EXPECT_EQ(r().stop_reason(), "done");
}

}  // namespace
}  // namespace ambrel
