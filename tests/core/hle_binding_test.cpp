/*
 * Exercises the path of an HLE import call: a thunk at a guest stub address reaches a handler
 * bound by module and nid, and the guest resumes at its return address unless the handler stopped
 * the runtime, moved pc or switched threads. The fixture owns one runtime and a log of handler
 * calls; tests bind handlers, run a thunk through call_stub, then inspect pc, the log, the import
 * cache or the histogram. Thread identity, the post-import hook, stub bindings and an environment
 * variable outlive a runtime, so the fixture resets all of these but the bindings around each
 * test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/corpus_abi.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"

namespace ambrel {
namespace {

constexpr uint32_t kRamSize = 0x2000000;
constexpr const char kModule[] = "TestLib";
constexpr uint32_t kNid = 0x11111111;
// The corpus thunks are mostly run with pc here without being registered. The address 8 bytes
// further on serves as a second stub where two kinds of thunk must coexist.
constexpr uint32_t kStub = 0x08A42A44;
constexpr uint32_t kReturn = 0x08900010;

// The form of a corpus import thunk: token, return address and pc noted,
// the cached import called through the host table, resumption only when the
// runtime runs on and the guest thread is the same.
template <uint32_t Index, uint32_t Nid = kNid>
void corpus_thunk(CorpusRuntime& runtime, AllegrexContext& ctx) {
    const CorpusHostApi& api = *runtime.host_api;
    // Taken before the call: a token captured afterwards would describe whichever thread the
    // handler left running and would match it.
    const RuntimeExecutionContextToken token = api.capture_context();
    // Read now because the handler may overwrite ra, either directly or by loading another
    // thread's registers.
    const uint32_t return_address = ctx.gpr[31];
    const uint32_t pc = ctx.pc;
    api.cached_import(runtime, Index, kModule, Nid, ctx);
    // After a stop, pc has to keep pointing at the stub. After a thread switch, ctx holds another
    // thread's registers, and writing this return address would send that thread to the wrong
    // place.
    if (api.stopped(runtime) || !api.context_matches(token)) {
        return;
    }
    // An unchanged pc means the handler did not redirect. A handler that sets 0x08A00000 during a
    // call at 0x08A42A44 fails this comparison and keeps its target.
    if (ctx.pc == pc) {
        ctx.pc = return_address;
    }
}

// Empty because the tests look only at whether a unit's wrapper is still registered and never run
// generated code.
void unit_wrapper(CorpusRuntime&, AllegrexContext&) {}
void unit_entry(CorpusRuntime&, AllegrexContext&, uint16_t, AotFastView&) {}

// A global, since the hook function below has no captures through which to reach the fixture.
int g_post_import_calls = 0;
void count_post_import(Runtime&, AllegrexContext&) { ++g_post_import_calls; }

// Tests that need a fresh state replace runtime midway. The calls log belongs to the fixture
// rather than the runtime, so it carries over such a replacement unless cleared.
class HleBinding : public testing::Test {
protected:
    void SetUp() override {
        // Has to precede the construction below, so that a value inherited from the shell cannot
        // switch the histogram on.
        unsetenv("AMBREL_HLE_HISTOGRAM");
        // Thread identity is process-wide, and some handlers here change it; each test starts from
        // uid 1.
        set_runtime_thread_identity(1, "main");
        g_post_import_calls = 0;
        runtime = std::make_unique<Runtime>(kRamSize);
    }
    void TearDown() override {
        // The hook is not owned by the runtime, so one left installed would go on counting in
        // later tests.
        set_runtime_post_import_hook(nullptr);
        unsetenv("AMBREL_HLE_HISTOGRAM");
        set_runtime_thread_identity(1, "main");
    }

    // Binds a handler that counts its calls under the given tag.
    void bind_counter(uint32_t nid, std::string tag) {
        // The tag is captured by value so that it outlives this call; the log is reached through
        // this, so the fixture must be alive whenever the handler runs.
        runtime->register_hle(kModule, nid, [this, tag](Runtime&, AllegrexContext&) {
            calls.push_back(tag);
        });
    }

    // Runs the function at the stub as the dispatch loop would: pc at the
    // stub, the caller's return address in ra.
    void call_stub(RecompiledFunction thunk, uint32_t stub = kStub) {
        AllegrexContext& ctx = runtime->cpu();
        ctx.pc = stub;
        ctx.gpr[31] = kReturn;
        // The thunk is called directly, with no lookup by address. A corpus thunk therefore needs
        // no registration, and a test can run any cache index at the same stub.
        thunk(*runtime, ctx);
    }

    std::unique_ptr<Runtime> runtime;
    std::vector<std::string> calls;
};

// A stub may be placed over code of a generated unit, but not at address 0 or where a function is
// registered already.
TEST_F(HleBinding, ImportStubBindsOnlyFreeAddresses) {
    runtime->register_generated_unit(0, 0x08804000, 0x4000, unit_wrapper, unit_entry);
    // With these constants, 0x23EA44 / 0x4000 gives unit 143, which spans 0x08A40000 to 0x08A43FFF
    // and so also holds 0x08A42A4C.
    const uint32_t unit_of_stub = (kStub - 0x08804000) / 0x4000;
    runtime->register_generated_unit(unit_of_stub, 0x08804000 + unit_of_stub * 0x4000, 0x4000,
                                     unit_wrapper, unit_entry);
    runtime->register_function(0x08A42A4C, corpus_thunk<0>, "TestLib::0x11111111");

    EXPECT_FALSE(runtime->register_import_stub(0, kModule, kNid));
    EXPECT_FALSE(runtime->register_import_stub(0x08A42A4C, kModule, kNid));
    // The refused registration must leave the earlier function in place, not merely return false.
    EXPECT_EQ(RuntimeInternals::lookup_function(*runtime, 0x08A42A4C), &corpus_thunk<0>);

    EXPECT_EQ(runtime->unit_overridden[unit_of_stub], 1);  // by the corpus thunk already
    EXPECT_EQ(runtime->unit_overridden[0], 0);
    // Lying inside unit 0 does not count as having a function, which is why the address is still
    // free for a stub.
    EXPECT_FALSE(runtime->has_function(0x08804010));
    EXPECT_TRUE(runtime->register_import_stub(0x08804010, kModule, 0x22222222));
    EXPECT_TRUE(runtime->has_function(0x08804010));
    EXPECT_EQ(runtime->unit_overridden[0], 1);
    // Once one address in the unit has its own function, the wrapper for the whole unit is
    // withdrawn.
    EXPECT_EQ(RuntimeInternals::unit_wrapper(*runtime, 0), nullptr);
    const Runtime::FunctionEntry* entry = RuntimeInternals::lookup_entry(*runtime, 0x08804010);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "TestLib::0x22222222");

    // A different nid makes no difference: the address alone decides, and the first stub stays.
    EXPECT_FALSE(runtime->register_import_stub(0x08804010, kModule, 0x33333333));
    // The corpus thunk and the one accepted stub; the two units and the three refusals add
    // nothing.
    EXPECT_EQ(runtime->function_count(), 2u);
}

TEST_F(HleBinding, RuntimeThunkCallsTheBoundHandlerAndResumes) {
    ASSERT_TRUE(runtime->register_import_stub(kStub, kModule, kNid));
    runtime->register_hle(kModule, kNid, [](Runtime&, AllegrexContext& ctx) {
        ctx.gpr[2] = ctx.gpr[4] + 1;
        ctx.gpr[31] = 0xDEADBEEC;  // resumption uses the return address noted before
    });
    set_runtime_post_import_hook(count_post_import);
    const RecompiledFunction thunk = RuntimeInternals::lookup_function(*runtime, kStub);
    // The handler returns a0 + 1 in v0, so 41 must come back as 42, showing that it works on the
    // runtime's own registers.
    runtime->cpu().gpr[4] = 41;
    call_stub(thunk);
    EXPECT_EQ(runtime->cpu().gpr[2], 42u);
    EXPECT_EQ(runtime->cpu().pc, kReturn);
    EXPECT_EQ(g_post_import_calls, 1);
    EXPECT_FALSE(runtime->stopped());
}

// The runtime's thunk carries no module or nid of its own: it finds its import by the pc it is
// entered with, so the same function fails at an address that has no binding.
TEST_F(HleBinding, RuntimeThunkWithoutBindingStops) {
    ASSERT_TRUE(runtime->register_import_stub(kStub, kModule, kNid));
    // A handler exists for the pair, so the stop can only come from the missing binding of the
    // address.
    runtime->register_hle(kModule, kNid, [](Runtime&, AllegrexContext&) {});
    const RecompiledFunction thunk = RuntimeInternals::lookup_function(*runtime, kStub);
    // The same thunk registered somewhere no stub was bound.
    runtime->register_function(0x08A50000, thunk, "elsewhere");
    call_stub(thunk, 0x08A50000);
    EXPECT_TRUE(runtime->stopped());
    EXPECT_EQ(runtime->stop_reason(), "No import bound at 0x08A50000");
    EXPECT_EQ(runtime->cpu().pc, 0x08A50000u);
}

// Runs both kinds of thunk, the runtime's at kStub and a corpus one 8 bytes on, since each has its
// own resumption check and they must agree.
TEST_F(HleBinding, HandlerThatRedirectsOrStopsKeepsItsPc) {
    struct Case {
        const char* name;
        HleHandler handler;
        uint32_t expected_pc;
        bool stopped;
    };
    const Case cases[] = {
        {"sets pc", [](Runtime&, AllegrexContext& ctx) { ctx.pc = 0x08A00000; }, 0x08A00000, false},
        {"stops", [](Runtime& r, AllegrexContext&) { r.stop("handler stop"); }, kStub, true},
    };
    set_runtime_post_import_hook(count_post_import);
    for (const Case& c : cases) {
        for (uint32_t stub : {kStub, kStub + 8}) {
            SCOPED_TRACE(std::string(c.name) + " at " + hex32(stub));
            runtime = std::make_unique<Runtime>(kRamSize);
            runtime->register_function(kStub + 8, corpus_thunk<5>, "TestLib::0x11111111");
            runtime->register_import_stub(kStub, kModule, kNid);
            runtime->register_hle(kModule, kNid, c.handler);
            g_post_import_calls = 0;
            call_stub(RuntimeInternals::lookup_function(*runtime, stub), stub);
            // In the table kStub stands for the stub that was called, so the stopping case expects
            // 0x08A42A4C when run at the second stub.
            const uint32_t expected = c.expected_pc == kStub ? stub : c.expected_pc;
            EXPECT_EQ(runtime->cpu().pc, expected);
            EXPECT_EQ(runtime->stopped(), c.stopped);
            // The hook still runs after a handler that moved pc, but not after one that stopped
            // the runtime.
            EXPECT_EQ(g_post_import_calls, c.stopped ? 0 : 1);
        }
    }
}

// The kernel's side of a block: the outgoing thread's registers saved, the
// chosen thread's loaded, the new identity announced.
TEST_F(HleBinding, HandlerThatSwitchesThreadsLeavesTheNewContext) {
    AllegrexContext other{};
    other.pc = 0x08B00000;
    other.gpr[31] = 0x08B00100;
    for (RecompiledFunction thunk : {RecompiledFunction{nullptr}, &corpus_thunk<0>}) {
        SCOPED_TRACE(thunk == nullptr ? "runtime thunk" : "corpus thunk");
        runtime = std::make_unique<Runtime>(kRamSize);
        // The null entry is a placeholder: the runtime's thunk can be had only by registering a
        // stub, which needs the runtime built in this iteration.
        if (thunk == nullptr) {
            ASSERT_TRUE(runtime->register_import_stub(kStub, kModule, kNid));
            thunk = RuntimeInternals::lookup_function(*runtime, kStub);
        }
        AllegrexContext saved{};
        runtime->register_hle(kModule, kNid, [&](Runtime&, AllegrexContext& ctx) {
            saved = ctx;
            ctx = other;
            // Counting up from the current uid makes every switch a real change: identity survives
            // the new runtime, so the first pass goes from 1 to 2 and the second from 2 to 3.
            set_runtime_thread_identity(runtime_thread_uid() + 1, "other");
        });
        call_stub(thunk);
        EXPECT_EQ(runtime->cpu().pc, 0x08B00000u);
        // The outgoing thread is saved with pc still at the stub, as the thunk moves pc only after
        // the handler returns.
        EXPECT_EQ(saved.pc, kStub);
        EXPECT_FALSE(runtime->stopped());
    }
    // Away and back to the same uid: the token no longer matches either.
    runtime = std::make_unique<Runtime>(kRamSize);
    runtime->register_hle(kModule, kNid, [](Runtime&, AllegrexContext&) {
        // A comparison of uids alone would see 3 before and 3 after and resume; pc staying at the
        // stub shows that the token notices the switches in between.
        const int32_t uid = runtime_thread_uid();
        set_runtime_thread_identity(uid + 1, "other");
        set_runtime_thread_identity(uid, "main");
    });
    call_stub(corpus_thunk<0>);
    EXPECT_EQ(runtime->cpu().pc, kStub);
}

TEST_F(HleBinding, CacheSlotsShareTheHandlerAndGrowToTheIndex) {
    bind_counter(kNid, "first");
    // Index 3 fits the initial 256 slots, so the first call leaves the size alone; index 300 grows
    // it to just 301.
    ASSERT_EQ(RuntimeInternals::import_cache_size(*runtime), 256u);
    call_stub(corpus_thunk<3>);
    EXPECT_EQ(RuntimeInternals::import_cache_size(*runtime), 256u);
    call_stub(corpus_thunk<300>);
    EXPECT_EQ(RuntimeInternals::import_cache_size(*runtime), 301u);
    // Both slots hold the same pointer: a slot refers to the shared registration of the pair and
    // has no copy of the handler.
    EXPECT_EQ(RuntimeInternals::import_cache_entry(*runtime, 3),
              RuntimeInternals::import_cache_entry(*runtime, 300));
    EXPECT_NE(RuntimeInternals::import_cache_entry(*runtime, 3), nullptr);
    EXPECT_EQ(runtime->cpu().pc, kReturn);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "first"}));
}

// Index 7 goes through a cache slot and 0xFFFFFFFF is too large for one, so the rebinding is
// checked on both routes, then through a runtime thunk bound afterwards.
TEST_F(HleBinding, RebindingReachesCachedThunks) {
    bind_counter(kNid, "old");
    call_stub(corpus_thunk<7>);
    call_stub(corpus_thunk<0xFFFFFFFF>);
    bind_counter(kNid, "new");
    call_stub(corpus_thunk<7>);
    call_stub(corpus_thunk<0xFFFFFFFF>);
    ASSERT_TRUE(runtime->register_import_stub(kStub + 8, kModule, kNid));
    call_stub(RuntimeInternals::lookup_function(*runtime, kStub + 8), kStub + 8);
    EXPECT_EQ(calls, (std::vector<std::string>{"old", "old", "new", "new", "new"}));
}

// The runtime's thunk keeps the handler it found: a rebinding reaches it, a
// pair bound only after a failed call is found then, and a later runtime at
// the same stub (bindings are process-wide) calls its own handler.
TEST_F(HleBinding, RuntimeThunkKeepsItsHandlerOfItsRuntime) {
    // This nid has no handler yet, so the first call has to fail and stop the runtime.
    ASSERT_TRUE(runtime->register_import_stub(kStub, kModule, kNid + 5));
    const RecompiledFunction thunk = RuntimeInternals::lookup_function(*runtime, kStub);
    call_stub(thunk);
    EXPECT_TRUE(runtime->stopped());
    EXPECT_TRUE(calls.empty());
    bind_counter(kNid + 5, "late");
    // Nothing clears the stop from the first call, so only the log is checked here; pc is compared
    // later, on the second runtime.
    call_stub(thunk);
    bind_counter(kNid + 5, "rebound");
    call_stub(thunk);
    EXPECT_EQ(calls, (std::vector<std::string>{"late", "rebound"}));

    runtime = std::make_unique<Runtime>(kRamSize);
    // Drops the first runtime's entries, so that a call wrongly reaching its handler would show up
    // in the comparison below.
    calls.clear();
    bind_counter(kNid + 5, "second runtime");
    // The binding outlives the first runtime; the registration does not.
    runtime->register_function(kStub, thunk, "thunk");
    call_stub(thunk);
    EXPECT_EQ(calls, (std::vector<std::string>{"second runtime"}));
    EXPECT_EQ(runtime->cpu().pc, kReturn);
}

// The running function object must survive its own rebinding: its captures
// are still in use after the call of register_hle.
TEST_F(HleBinding, HandlerMayRebindItsOwnPair) {
    const std::string before(40, 'b');  // long enough to live on the heap
    const std::string after(40, 'a');
    runtime->register_hle(kModule, kNid, [this, before, after](Runtime& r, AllegrexContext&) {
        calls.push_back(before);
        // Takes effect from the next call on; the running handler goes on to use its captured this
        // and the string after, which would dangle if the old function object were destroyed here.
        r.register_hle(kModule, kNid, [this](Runtime&, AllegrexContext&) { calls.push_back("new"); });
        r.register_hle(kModule, kNid + 1, [this](Runtime&, AllegrexContext&) { calls.push_back("other"); });
        r.invoke_import(kModule, kNid + 1, r.cpu());  // not running: rebound at once
        calls.push_back(after);
    });
    call_stub(corpus_thunk<0>);
    call_stub(corpus_thunk<0>);
    runtime->invoke_import(kModule, kNid, runtime->cpu());
    // The first call logs before, other and after; the second thunk call and the direct invoke
    // each log new.
    EXPECT_EQ(calls, (std::vector<std::string>{before, "other", after, "new", "new"}));
}

// A thunk index is a constant of the corpus: a huge one must neither wrap the
// cache's growth nor allocate gigabytes; such a thunk is served uncached.
TEST_F(HleBinding, HugeCacheIndexesAreServedWithoutTheCache) {
    bind_counter(kNid, "call");
    struct Case {
        RecompiledFunction thunk;
        size_t cache_size;
    };
    const Case cases[] = {
        {corpus_thunk<kMaxImportCacheEntries - 1>, kMaxImportCacheEntries},
        {corpus_thunk<kMaxImportCacheEntries>, kMaxImportCacheEntries},
        {corpus_thunk<0x80000000>, kMaxImportCacheEntries},
        {corpus_thunk<0xFFFFFFFE>, kMaxImportCacheEntries},
        {corpus_thunk<0xFFFFFFFF>, kMaxImportCacheEntries},
    };
    for (const Case& c : cases) {
        // Each thunk runs twice, so the first case is served once while filling its slot and once
        // from it, and the others show that repeated uncached calls work. Five cases give the ten
        // calls expected below.
        call_stub(c.thunk);
        call_stub(c.thunk);
        EXPECT_EQ(RuntimeInternals::import_cache_size(*runtime), c.cache_size);
        EXPECT_EQ(runtime->cpu().pc, kReturn);
    }
    EXPECT_EQ(calls.size(), 10u);
    EXPECT_NE(RuntimeInternals::import_cache_entry(*runtime, kMaxImportCacheEntries - 1), nullptr);
    EXPECT_FALSE(runtime->stopped());
}

TEST_F(HleBinding, MissingImportStopsWithTheFunctionName) {
    struct Case {
        const char* module;
        uint32_t nid;
        const char* reason;
    };
    const Case cases[] = {
        {"IoFileMgrForUser", 0x6A638D83, "Missing HLE import IoFileMgrForUser::sceIoRead"},
        {"IoFileMgrForUser", 0x0BADF00D, "Missing HLE import IoFileMgrForUser::0x0BADF00D"},
        // Known in another module only: names are looked up by the pair.
        {"TestLib", 0x6A638D83, "Missing HLE import TestLib::0x6A638D83"},
    };
    set_runtime_post_import_hook(count_post_import);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The cached and the direct route have to fail with the same reason and the same pc.
        for (bool cached : {true, false}) {
            runtime = std::make_unique<Runtime>(kRamSize);
            // Makes the module known under another nid, so a lookup that matched on the module
            // alone would wrongly succeed.
            runtime->register_hle("IoFileMgrForUser", 0x109F50BC, [](Runtime&, AllegrexContext&) {});
            AllegrexContext& ctx = runtime->cpu();
            ctx.pc = kStub;
            if (cached) {
                runtime->invoke_import_cached(9, c.module, c.nid, ctx);
            } else {
                runtime->invoke_import(c.module, c.nid, ctx);
            }
            EXPECT_TRUE(runtime->stopped());
            EXPECT_EQ(runtime->stop_reason(), c.reason);
            EXPECT_EQ(ctx.pc, kStub);
            // A failed lookup leaves the slot empty, so a handler registered later can still be
            // found.
            EXPECT_EQ(RuntimeInternals::import_cache_entry(*runtime, 9), nullptr);
        }
    }
    // The hook runs for no missing import, whichever route was taken.
    EXPECT_EQ(g_post_import_calls, 0);
}

TEST_F(HleBinding, HandlerExceptionsPassThrough) {
    runtime->register_hle(kModule, kNid, [](Runtime&, AllegrexContext&) { throw Error("inside"); });
    // An empty handler counts as bound: calling it throws std::bad_function_call instead of
    // stopping with a missing import.
    runtime->register_hle(kModule, kNid + 1, HleHandler{});
    set_runtime_post_import_hook(count_post_import);
    EXPECT_THROW(call_stub(corpus_thunk<0>), Error);
    // The exception leaves the thunk before its resumption step, so pc remains at the stub.
    EXPECT_EQ(runtime->cpu().pc, kStub);
    EXPECT_THROW(call_stub(corpus_thunk<1, kNid + 1>), std::bad_function_call);
    EXPECT_EQ(g_post_import_calls, 0);
}

TEST_F(HleBinding, HistogramCountsEveryCallSorted) {
    // The fixture's runtime was built with the variable unset, so a new one is created after
    // setting it.
    setenv("AMBREL_HLE_HISTOGRAM", "", 1);
    runtime = std::make_unique<Runtime>(kRamSize);
    runtime->register_hle("IoFileMgrForUser", 0x6A638D83, [](Runtime&, AllegrexContext&) {});
    runtime->register_hle(kModule, 0x0000000B, [](Runtime&, AllegrexContext&) {});
    runtime->register_hle(kModule, 0x0000000A, [](Runtime&, AllegrexContext&) {});
    AllegrexContext& ctx = runtime->cpu();
    for (int i = 0; i < 3; ++i) {
        runtime->invoke_import_cached(0, "IoFileMgrForUser", 0x6A638D83, ctx);
    }
    // Called before the nid ending in A, so the expected order below shows that entries with equal
    // counts are sorted by key and not by first call.
    runtime->invoke_import(kModule, 0x0000000B, ctx);
    runtime->invoke_import_cached(1, kModule, 0x0000000A, ctx);
    runtime->invoke_import(kModule, 0x0000000C, ctx);  // missing, counted all the same

    const std::vector<std::pair<std::string, uint64_t>> expected = {
        {"IoFileMgrForUser:0x6A638D83", 3},
        {"TestLib:0x0000000A", 1},
        {"TestLib:0x0000000B", 1},
        {"TestLib:0x0000000C", 1},
    };
    EXPECT_EQ(runtime->hle_histogram(), expected);

    testing::internal::CaptureStderr();
    // The limit cuts the listed entries, not the totals: the nid ending in C is left out, yet the
    // header reports 4 unique imports and 3 + 1 + 1 + 1 = 6 calls.
    runtime->report_hle_histogram(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hle-histogram] unique=4 calls=6\n"
              "[hle-histogram] IoFileMgrForUser:0x6A638D83 count=3 name=sceIoRead\n"
              "[hle-histogram] TestLib:0x0000000A count=1 name=unknown\n"
              "[hle-histogram] TestLib:0x0000000B count=1 name=unknown\n");

    // Added after the call was counted: names are looked up when the report is written, so the new
    // one still appears. The limit of 100 exceeds the four entries and lets the last one through.
    runtime->nids().add(kModule, 0x0000000C, "testMissing");
    testing::internal::CaptureStderr();
    runtime->report_hle_histogram(100);
    const std::string all = testing::internal::GetCapturedStderr();
    EXPECT_NE(all.find("[hle-histogram] TestLib:0x0000000C count=1 name=testMissing\n"),
              std::string::npos)
        << all;
}

// Uses the fixture's runtime, built with the variable unset. Both invoke routes must leave the
// histogram empty, and the report must omit even its header line.
TEST_F(HleBinding, HistogramOffPrintsAndCountsNothing) {
    runtime->register_hle(kModule, kNid, [](Runtime&, AllegrexContext&) {});
    runtime->invoke_import(kModule, kNid, runtime->cpu());
    runtime->invoke_import_cached(0, kModule, kNid, runtime->cpu());
    EXPECT_TRUE(runtime->hle_histogram().empty());
    testing::internal::CaptureStderr();
    runtime->report_hle_histogram(25);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace ambrel
