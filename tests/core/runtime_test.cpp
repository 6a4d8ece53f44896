/*
 * Checks the runtime's construction state, function and unit tables, fast paths, stop state, path
 * translation, host call table and process-wide hooks. Tests build a fresh Runtime with make(),
 * register stub functions and read internal tables back through RuntimeInternals, so they pin
 * table shapes as well as public results. State that outlives a Runtime, such as environment
 * switches, hooks and the g_calls and g_hook_call recorders, has to be set up or put back around a
 * test. Guest addresses are chosen for their place relative to table chunks, units and the end of
 * RAM, so changing one can change the expected numbers beside it.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/corpus_abi.h"
#include "core/error.h"
#include "core/runtime_hooks.h"
#include "tests/core/core_test_support.h"

namespace ambrel {
namespace {

// These are 32 MiB and 64 MiB. Guest RAM starts at 0x08000000, so it ends at 0x0A000000 with the
// first size and at 0x0C000000 with the second.
constexpr uint32_t kRam32 = 0x2000000;
constexpr uint32_t kRam64 = 0x4000000;

// The empty stubs serve only as distinct addresses for the tables to hold and the tests to
// compare. A linker set to fold identical functions could merge them and make the comparisons
// meaningless.
void host_a(CorpusRuntime&, AllegrexContext&) {}
void host_b(CorpusRuntime&, AllegrexContext&) {}
void wrapper_a(CorpusRuntime&, AllegrexContext&) {}
void wrapper_b(CorpusRuntime&, AllegrexContext&) {}
void entry_a(CorpusRuntime&, AllegrexContext&, uint16_t, AotFastView&) {}

// Calls through the functions below leave a mark here.
int g_calls = 0;
// Adds 1 where counting_fast_path adds 100, so one total tells which of the two ran: 101 means one
// call of each. Both also write gpr[0], so a caller that leaves register zero dirty is noticed.
void counting_function(CorpusRuntime&, AllegrexContext& ctx) {
    ++g_calls;
    ctx.gpr[0] = 0xDEAD;
}
void counting_fast_path(Runtime&, AllegrexContext& ctx) {
    g_calls += 100;
    ctx.gpr[0] = 0xBEEF;
}

// A switch that a test sets has to be listed here. Otherwise a value from the shell, or one left
// by a failed test, would reach the Runtime objects built later in the process.
const char* const kSwitches[] = {
    "AMBREL_CHAIN_DEPTH",
    "AMBREL_NO_CHAIN",
    "AMBREL_HLE_HISTOGRAM",
    "AMBREL_REPORT_DISPATCH_COUNT",
    "AMBREL_PROFILE_DISPATCH",
    "AMBREL_COUNT_PC",
};

// Clears the construction switches for the life of a test.
class ClearedSwitches {
public:
    // Clearing on entry hides what the shell exported, and clearing on exit removes what the test
    // set even if an ASSERT returned early. Earlier values are dropped, not restored.
    ClearedSwitches() { clear(); }
    ~ClearedSwitches() { clear(); }
    ClearedSwitches(const ClearedSwitches&) = delete;
    ClearedSwitches& operator=(const ClearedSwitches&) = delete;

private:
    static void clear() {
        for (const char* name : kSwitches) {
            unsetenv(name);
        }
    }
};

std::unique_ptr<Runtime> make(uint32_t ram = kRam32) { return std::make_unique<Runtime>(ram); }
const std::vector<RecompiledFunction>& dense(const Runtime& r) {
    return RuntimeInternals::dense_functions(r);
}
const std::vector<RecompiledFunction>& generated(const Runtime& r) {
    return RuntimeInternals::dense_generated(r);
}
uint32_t base(const Runtime& r) { return RuntimeInternals::dense_base(r); }
// Gives the function that the lookup finds for pc, which can differ from the map entry behind
// name_at: inside the dense range the table slot decides, outside it the map does.
RecompiledFunction lookup(const Runtime& r, uint32_t pc) {
    return RuntimeInternals::lookup_function(r, pc);
}
std::string name_at(const Runtime& r, uint32_t pc) {
    const Runtime::FunctionEntry* entry = RuntimeInternals::lookup_entry(r, pc);
    return entry != nullptr ? std::string(entry->name) : std::string("<none>");
}
// The hooks and g_corpus_process are process-wide: put them back afterwards.
struct HookReset {
    HookReset() = default;
    HookReset(const HookReset&) = delete;
    HookReset& operator=(const HookReset&) = delete;
    ~HookReset() { core_test::clear_runtime_hooks(); }
};

// Units 0 to 3 of 0x4000 bytes from 0x08804000, like the shipped corpus.
void register_units(Runtime& r) {
    // Gives units starting at 0x08804000, 0x08808000, 0x0880C000 and 0x08810000. Since unit 0
    // starts at 0x08804000, that address is the origin from which unit numbers are counted.
    for (uint32_t u = 0; u < 4; ++u) {
        r.register_generated_unit(u, 0x08804000 + u * 0x4000, 0x4000, wrapper_a, entry_a);
    }
}

// ---- layout shared with generated code --------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Runtime, host_api) == offsetof(CorpusRuntime, host_api));
// Generated code reaches these fields through CorpusRuntime, so a member moved in one view only
// would make the two sides read different bytes. Checking at compile time stops such a build
// before any test runs.
static_assert(offsetof(Runtime, process) == offsetof(CorpusRuntime, process));
static_assert(offsetof(Runtime, view) == offsetof(CorpusRuntime, view));
static_assert(offsetof(Runtime, unit_overridden) == offsetof(CorpusRuntime, unit_overridden));
static_assert(offsetof(Runtime, direct_chain) == offsetof(CorpusRuntime, direct_chain));
static_assert(offsetof(Runtime, unwind_requested) == offsetof(CorpusRuntime, unwind_requested));
static_assert(offsetof(Runtime, dispatch_counting) == offsetof(CorpusRuntime, dispatch_counting));
static_assert(offsetof(Runtime, chain_depth) == offsetof(CorpusRuntime, chain_depth));
static_assert(offsetof(Runtime, max_chain_depth) == offsetof(CorpusRuntime, max_chain_depth));
static_assert(offsetof(Runtime, dispatch_work) == offsetof(CorpusRuntime, dispatch_work));
static_assert(offsetof(Runtime, chained_call_count) ==
              offsetof(CorpusRuntime, chained_call_count));
static_assert(offsetof(Runtime, total_call_count) == offsetof(CorpusRuntime, total_call_count));
// The members that belong to Runtime alone must begin after the whole shared prefix, or a write
// through one view would land in the other's fields.
static_assert(offsetof(Runtime, memory) >= sizeof(CorpusRuntime));
#pragma GCC diagnostic pop

// Repeats the layout check on a live object with literal offsets, because the assertions above
// would still pass if both views moved together.
TEST(Runtime, CorpusPrefixSitsAtTheRuntimeAddress) {
    auto r = make();
    CorpusRuntime& corpus = *r;
    EXPECT_EQ(static_cast<void*>(&corpus), static_cast<void*>(r.get()));

    const auto* bytes = reinterpret_cast<const unsigned char*>(r.get());
    auto at = [&](const void* member) {
        return static_cast<size_t>(static_cast<const unsigned char*>(member) - bytes);
    };
    // The numbers assume 8-byte pointers: host_api and process fill bytes 0 to 15, so view starts
    // at 16. The flags start at 56 and take one byte for each of 512 units, which puts
    // direct_chain at 56 + 512 = 568.
    EXPECT_EQ(at(&r->host_api), 0u);
    EXPECT_EQ(at(&r->view), 16u);
    EXPECT_EQ(at(&r->unit_overridden), 56u);
    EXPECT_EQ(at(&r->direct_chain), 568u);
    EXPECT_EQ(at(&r->chain_depth), 572u);
    EXPECT_EQ(at(&r->max_chain_depth), 576u);
    EXPECT_EQ(at(&r->total_call_count), 600u);
    // The downcast is valid because the prefix is a base of Runtime. Host slots receive a
    // CorpusRuntime& and depend on getting back to the same object.
    EXPECT_EQ(&static_cast<Runtime&>(corpus), r.get());
}

TEST(Runtime, ConstructionGivesTheDocumentedState) {
    // Has to come before make(), since the switches are read while the Runtime is constructed.
    ClearedSwitches switches;
    auto r = make();
    EXPECT_EQ(r->host_api, &corpus_host_api());
    EXPECT_EQ(r->process, &g_corpus_process);
    EXPECT_TRUE(r->direct_chain);
    EXPECT_FALSE(r->unwind_requested);
    EXPECT_FALSE(r->dispatch_counting);
    EXPECT_EQ(r->chain_depth, 0u);
    EXPECT_EQ(r->max_chain_depth, 48u);
    EXPECT_EQ(r->dispatch_work, 0u);
    EXPECT_EQ(r->chained_call_count, 0u);
    EXPECT_EQ(r->total_call_count, 0u);
    for (uint8_t flag : r->unit_overridden) {
        ASSERT_EQ(flag, 0);
    }

    const AotFastView expected = r->memory.fast_view();
    EXPECT_EQ(r->view.memory, &r->memory);
    EXPECT_EQ(r->view.slow_ops, expected.slow_ops);
    EXPECT_EQ(r->view.ram_base, expected.ram_base);
    // Each limit is the highest RAM offset at which an access of that width still fits. For 32 MiB
    // these are 0x1FFFFFF for a byte, 0x1FFFFFE for a halfword and 0x1FFFFFC for a word.
    EXPECT_EQ(r->view.limit8, kRam32 - 1);
    EXPECT_EQ(r->view.limit16, kRam32 - 2);
    EXPECT_EQ(r->view.limit32, kRam32 - 4);
    EXPECT_EQ(r->memory.size(), kRam32);

    const AllegrexContext zero{};
    // Compares the raw bytes of the CPU context, so a register added later is covered without
    // being named here.
    EXPECT_EQ(std::memcmp(&r->cpu(), &zero, sizeof zero), 0);
    EXPECT_EQ(r->function_count(), 0u);
    EXPECT_TRUE(dense(*r).empty());
    EXPECT_EQ(RuntimeInternals::unit_stride(*r), 0u);
    EXPECT_EQ(RuntimeInternals::import_cache_size(*r), 256u);
    EXPECT_FALSE(RuntimeInternals::hle_histogram_enabled(*r));
    EXPECT_FALSE(r->stopped());
    EXPECT_EQ(r->stop_reason(), "");
    EXPECT_TRUE(r->game_root().empty());
}

// ---- construction switches ---------------------------------------------------

TEST(Runtime, ChainDepthSwitch) {
    ClearedSwitches switches;
    struct Case {
        const char* depth;  // null: unset
        bool no_chain;
        uint32_t expected;
    };
    // The accepted range is 0 to 4096, and text that fails to parse as a whole falls back to 48.
    // The prefix selects the base: "0x100" is 256 and "010" is octal 8, while "08" is rejected
    // because 8 is no octal digit. A leading space or a sign is rejected too. The no-chain switch
    // beats a valid depth, so "100" with it gives 0.
    const Case cases[] = {
        {nullptr, false, 48}, {"4097", false, 48}, {"", false, 48},    {"12x", false, 48},
        {"-1", false, 48},    {" 12", false, 48},  {"0x", false, 48},  {"08", false, 48},
        {"99999999999999999999", false, 48},       {"0x100", false, 256}, {"0", false, 0},
        {"4096", false, 4096}, {"010", false, 8},  {"12", false, 12},  {"100", true, 0},
        {nullptr, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("depth=") + (c.depth ? c.depth : "<unset>") +
                     (c.no_chain ? " no-chain" : ""));
        // Both variables are removed first, so a case does not inherit the value of the one before
        // it.
        unsetenv("AMBREL_CHAIN_DEPTH");
        unsetenv("AMBREL_NO_CHAIN");
        if (c.depth != nullptr) {
            setenv("AMBREL_CHAIN_DEPTH", c.depth, 1);
        }
        if (c.no_chain) {
            // An empty value is used on purpose: the switch takes effect by being present, not by
            // what it holds.
            setenv("AMBREL_NO_CHAIN", "", 1);
        }
        EXPECT_EQ(make()->max_chain_depth, c.expected);
    }
}

TEST(Runtime, FlagSwitchesCountWhenSetEvenEmpty) {
    ClearedSwitches switches;
    for (const char* name :
         {"AMBREL_REPORT_DISPATCH_COUNT", "AMBREL_PROFILE_DISPATCH", "AMBREL_COUNT_PC"}) {
        SCOPED_TRACE(name);
        setenv(name, "", 1);
        // The temporary Runtime is built while the variable is set and unsetenv runs after it, so
        // each name is shown to turn counting on by itself.
        EXPECT_TRUE(make()->dispatch_counting);
        unsetenv(name);
    }
    setenv("AMBREL_HLE_HISTOGRAM", "", 1);
    auto r = make();
    EXPECT_TRUE(RuntimeInternals::hle_histogram_enabled(*r));
    // The histogram switch is independent of dispatch counting and must not turn it on as a side
    // effect.
    EXPECT_FALSE(r->dispatch_counting);
}

// ---- dense tables --------------------------------------------------------------

TEST(Runtime, DenseTablesGrowAtTheFrontKeepingAddresses) {
    auto r = make();
    r->register_function(0x08804000, host_a, "recomp_unit_0000_func_08804000");
    // The tables grow in chunks of 1 MiB of guest address space, one slot per 4-byte word, so a
    // chunk has 0x40000 slots. 0x08804000 rounds down to base 0x08800000 and lands in slot 0x4000
    // / 4 = 0x1000.
    EXPECT_EQ(base(*r), 0x08800000u);
    ASSERT_EQ(dense(*r).size(), 0x40000u);
    EXPECT_EQ(generated(*r).size(), 0x40000u);
    EXPECT_EQ(dense(*r)[0x1000], &host_a);
    EXPECT_EQ(generated(*r)[0x1000], &host_a);

    // Growing at the front adds one chunk and lowers the base, so existing slots have to shift by
    // 0x40000: host_a moves from 0x1000 to 0x41000. Without the shift its address would resolve to
    // the wrong slot.
    r->register_function(0x08700000, host_b, "lower");
    EXPECT_EQ(base(*r), 0x08700000u);
    ASSERT_EQ(dense(*r).size(), 0x80000u);
    EXPECT_EQ(generated(*r).size(), 0x80000u);
    EXPECT_EQ(dense(*r)[0x41000], &host_a);
    EXPECT_EQ(generated(*r)[0x41000], &host_a);
    EXPECT_EQ(dense(*r)[0], &host_b);
    // "lower" lacks the generated-code prefix, so the function appears in the dense table but
    // leaves a null in the parallel table of generated functions.
    EXPECT_EQ(generated(*r)[0], nullptr);
    EXPECT_EQ(lookup(*r, 0x08804000), &host_a);
    EXPECT_EQ(lookup(*r, 0x08700000), &host_b);
}

TEST(Runtime, DenseTablesGrowAtTheBackByWholeChunks) {
    auto r = make();
    r->register_function(0x08800000, host_a, "first");
    ASSERT_EQ(dense(*r).size(), 0x40000u);
    r->register_function(0x08A43000, host_b, "far");
    EXPECT_EQ(base(*r), 0x08800000u);
    // The address is 0x243000 bytes above the base, in the third chunk, so the tables cover three
    // chunks, or 0xC0000 slots. The slot itself is 0x243000 / 4 = 0x90C00.
    EXPECT_EQ(dense(*r).size(), 0xC0000u);
    EXPECT_EQ(generated(*r).size(), 0xC0000u);
    EXPECT_EQ(dense(*r)[0x90C00], &host_b);
    EXPECT_EQ(dense(*r)[0], &host_a);
    EXPECT_EQ(lookup(*r, 0x08A43000), &host_b);
}

// The tables never reach past guest RAM: an aligned address beyond it is kept
// in the map alone, whatever tables exist already.
TEST(Runtime, RegistrationsOutsideTheDenseRangeLiveInTheMapOnly) {
    struct Case {
        uint32_t ram;
        uint32_t address;
        uint32_t other;  // same masked address or neighbour, never registered
    };
    const Case cases[] = {
        {kRam32, 0x08804002, 0x08804000},  // unaligned
        {kRam32, 0x00010000, 0x80010000},  // scratchpad
        {kRam32, 0x04000000, 0x44000000},  // VRAM
        {kRam32, 0x0A000000, 0x8A000000},  // first word past 32 MiB of RAM
        {kRam32, 0x1FFFFFFC, 0xFFFFFFFC},  // top of the masked address space
        {kRam64, 0x0C000000, 0x4C000000},  // first word past 64 MiB of RAM
        {kRam64, 0x9FFFFFFC, 0x1FFFFFFC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex32(c.address));
        auto r = make(c.ram);
        r->register_function(c.address, host_a, "host");
        EXPECT_TRUE(dense(*r).empty());
        EXPECT_TRUE(r->has_function(c.address));
        // The map is keyed by the full address, so the same location under other upper bits, or
        // the aligned neighbour, must not be reported as registered.
        EXPECT_FALSE(r->has_function(c.other));
        EXPECT_EQ(r->function_count(), 1u);

        // Creates the dense tables, then registers the outside address a second time. The table
        // length must stay the same, and the map entry has to take the new function and name.
        r->register_function(0x08804000, host_b, "in ram");
        const size_t length = dense(*r).size();
        r->register_function(c.address, host_b, "again");
        EXPECT_EQ(dense(*r).size(), length);
        EXPECT_EQ(lookup(*r, c.address), &host_b);
        EXPECT_EQ(name_at(*r, c.address), "again");
    }
}

TEST(Runtime, LastWordOfRamIsDense) {
    struct Case {
        uint32_t ram;
        uint32_t last;
    };
    for (const Case& c : {Case{kRam32, 0x09FFFFFC}, Case{kRam64, 0x0BFFFFFC}}) {
        SCOPED_TRACE(hex32(c.last));
        auto r = make(c.ram);
        r->register_function(0x08804000, host_a, "a");
        r->register_function(c.last, host_b, "b");
        EXPECT_EQ(base(*r), 0x08800000u);
        // The table stops exactly at the end of RAM: (0x0A000000 - 0x08800000) / 4 = 0x600000
        // slots with 32 MiB, and 0xE00000 with 64 MiB.
        EXPECT_EQ(dense(*r).size(), (c.last + 4 - 0x08800000u) / 4);
        EXPECT_EQ(dense(*r).back(), &host_b);
        // One word further is past RAM, so it must go to the map and leave the table length
        // unchanged.
        r->register_function(c.last + 4, host_b, "c");
        EXPECT_EQ(dense(*r).size(), (c.last + 4 - 0x08800000u) / 4);
    }
}

TEST(Runtime, UpperAddressBitsShareOneDenseEntryButNotTheMapKey) {
    auto r = make();
    r->register_function(0x08804000, host_a, "plain");
    r->register_function(0x88804000, host_b, "cached");
    EXPECT_EQ(r->function_count(), 2u);
    // Both addresses mask to 0x08804000 and share one dense slot, so the later registration wins
    // for either spelling. The map still holds two entries with their own names.
    EXPECT_EQ(lookup(*r, 0x08804000), &host_b);
    EXPECT_EQ(lookup(*r, 0x88804000), &host_b);
    EXPECT_EQ(name_at(*r, 0x08804000), "plain");
    EXPECT_EQ(name_at(*r, 0x88804000), "cached");

    // Inside the dense range an empty entry is the answer: the map entry
    // under the other upper bits is not consulted.
    r->unregister_functions(0x08804000, 0x08804004);
    EXPECT_EQ(r->function_count(), 1u);
    EXPECT_EQ(name_at(*r, 0x88804000), "cached");
    EXPECT_EQ(lookup(*r, 0x88804000), nullptr);
    EXPECT_EQ(lookup(*r, 0x08804000), nullptr);
    EXPECT_EQ(lookup(*r, 0x08804004), nullptr);
}

// The check for null has to come before any change to the map or tables. The count and the empty
// table show that nothing was half registered, and the host slot lets the same exception through.
TEST(Runtime, NullFunctionThrowsAndChangesNothing) {
    auto r = make();
    try {
        r->register_function(0x08804000, nullptr, "x");
        FAIL() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Attempted to register a null recompiled function");
    }
    EXPECT_EQ(r->function_count(), 0u);
    EXPECT_TRUE(dense(*r).empty());
    EXPECT_THROW(r->host_api->register_function(*r, 0x08804000, nullptr, "x"), Error);
    EXPECT_EQ(r->function_count(), 0u);
}

// ---- units ---------------------------------------------------------------------

TEST(Runtime, OnlyNonGeneratedNamesOverrideTheUnit) {
    struct Case {
        const char* name;
        bool overrides;
    };
    const Case cases[] = {
        {"IoFileMgrForUser::0x6A638D83", true},
        {"recomp_unit_0012", false},
        {"recomp_unit_0001_func_08808010", false},
        {"recomp_unit", true},
        {"recomp_unit0001", true},
        {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = make();
        register_units(*r);
        // The address is 0x4010 past the origin, and 0x4010 / 0x4000 gives unit 1. Units 0 and 2
        // on either side must keep their wrappers and clear flags.
        r->register_function(0x08808010, host_a, c.name);
        EXPECT_EQ(r->unit_overridden[1], c.overrides ? 1 : 0);
        EXPECT_EQ(RuntimeInternals::unit_wrapper(*r, 1), c.overrides ? nullptr : &wrapper_a);
        EXPECT_EQ(RuntimeInternals::unit_wrapper(*r, 0), &wrapper_a);
        EXPECT_EQ(RuntimeInternals::unit_wrapper(*r, 2), &wrapper_a);
        EXPECT_EQ(r->unit_overridden[0] + r->unit_overridden[2], 0);
        // With base 0x08800000 this is 0x8010 / 4 = 0x2004. An override is stored in the dense
        // table, while its slot in the generated table is null.
        const size_t index = (0x08808010 - base(*r)) / 4;
        EXPECT_EQ(dense(*r)[index], &host_a);
        EXPECT_EQ(generated(*r)[index], c.overrides ? nullptr : &host_a);
    }
}

TEST(Runtime, OverriddenUnitStaysMarked) {
    auto r = make();
    register_units(*r);
    // 0x0880C000 is 0x8000 past the origin, which is the first address of unit 2.
    r->register_function(0x0880C000, host_a, "sceKernelStub");
    EXPECT_EQ(r->unit_overridden[2], 1);

    // A later registration of the unit keeps its entry but gets no wrapper.
    r->register_generated_unit(2, 0x0880C000, 0x4000, wrapper_b, nullptr);
    EXPECT_EQ(RuntimeInternals::unit_wrapper(*r, 2), nullptr);
    EXPECT_EQ(RuntimeInternals::unit_entry(*r, 2), nullptr);

    // Generated code registered again over the override is back in both
    // tables, but the unit remains out of direct entry.
    r->register_function(0x0880C000, host_b, "recomp_unit_0002_func_0880C000");
    const size_t index = (0x0880C000 - base(*r)) / 4;
    EXPECT_EQ(dense(*r)[index], &host_b);
    EXPECT_EQ(generated(*r)[index], &host_b);
    // The flag is sticky because the runtime does not track whether other overrides remain in the
    // unit. Registering generated code over one of them is no proof that the whole unit is
    // generated again.
    EXPECT_EQ(r->unit_overridden[2], 1);
    EXPECT_EQ(RuntimeInternals::unit_wrapper(*r, 2), nullptr);
}

TEST(Runtime, HostFunctionOutsideEveryUnitMarksNothing) {
    struct Case {
        uint32_t address;
    };
    // Below the origin, past unit 511, unaligned, below RAM.
    for (const Case& c : {Case{0x08800000}, Case{0x08804000 + 512 * 0x4000}, Case{0x08804002},
                          Case{0x00010000}}) {
        SCOPED_TRACE(hex32(c.address));
        auto r = make();
        register_units(*r);
        r->register_function(c.address, host_a, "host");
        for (uint8_t flag : r->unit_overridden) {
            ASSERT_EQ(flag, 0);
        }
    }
}

TEST(Runtime, InvalidUnitRegistrationsAreIgnored) {
    struct Case {
        const char* what;
        uint32_t unit;
        uint32_t base;
        uint32_t size;
        RecompiledFunction wrapper;
    };
    // A unit's origin is base - unit * size, so that product must neither exceed the base nor
    // wrap. Unit 3 with size 0x4000 needs 0xC000, more than the base 0x8000, and 511 * 0x80000000
    // does not fit in 32 bits.
    const Case cases[] = {
        {"unit 512", 512, 0x08804000, 0x4000, wrapper_a},
        {"size 0", 0, 0x08804000, 0, wrapper_a},
        {"null wrapper", 0, 0x08804000, 0x4000, nullptr},
        {"base below unit * size", 3, 0x8000, 0x4000, wrapper_a},
        {"product past 32 bits", 511, 0x08804000, 0x80000000, wrapper_a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = make();
        r->register_generated_unit(c.unit, c.base, c.size, c.wrapper, entry_a);
        EXPECT_EQ(RuntimeInternals::unit_stride(*r), 0u);
        EXPECT_EQ(RuntimeInternals::unit_origin(*r), 0u);
        // A rejected registration is dropped as if it had not been made. It must not disable
        // direct chaining, unlike a well-formed unit whose geometry contradicts the earlier ones.
        EXPECT_TRUE(r->direct_chain);
        for (uint32_t u = 0; u < kMaxUnits; ++u) {
            ASSERT_EQ(RuntimeInternals::unit_entry(*r, u), nullptr);
        }
    }
}

TEST(Runtime, UnitGeometryComesFromTheFirstUnit) {
    auto r = make();
    // The first accepted unit fixes the geometry even if it is not unit 0. The upper bits are
    // masked off, and 0x0880C000 - 2 * 0x4000 gives the origin 0x08804000.
    r->register_generated_unit(2, 0x8880C000, 0x4000, wrapper_a, nullptr);
    EXPECT_EQ(RuntimeInternals::unit_origin(*r), 0x08804000u);
    EXPECT_EQ(RuntimeInternals::unit_stride(*r), 0x4000u);
    r->register_generated_unit(0, 0x08804000, 0x4000, wrapper_b, entry_a);

    struct Case {
        uint32_t pc;
        RecompiledFunction expected;
    };
    // Unit 1 was not registered, so 0x08808000 is within the geometry but gives null. The last two
    // addresses lie just below the origin and just past unit 511, and 0x88807FFC shows that the
    // lookup masks the upper bits.
    const Case cases[] = {
        {0x08804000, wrapper_b}, {0x88807FFC, wrapper_b}, {0x0880C000, wrapper_a},
        {0x0880FFFC, wrapper_a}, {0x08808000, nullptr},   {0x08803FFC, nullptr},
        {0x08804000 + 512 * 0x4000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex32(c.pc));
        EXPECT_EQ(RuntimeInternals::lookup_generated_unit(*r, c.pc), c.expected);
    }

    // Any other stride divides instead of shifting.
    auto small = make();
    // The origin is 0x08803000 - 3 * 0x1000 = 0x08800000. The address 0x08804000 falls in unit 4
    // and 0x08802FFC in unit 2, neither of which is registered.
    small->register_generated_unit(3, 0x08803000, 0x1000, wrapper_a, nullptr);
    EXPECT_EQ(RuntimeInternals::lookup_generated_unit(*small, 0x08803FFC), &wrapper_a);
    EXPECT_EQ(RuntimeInternals::lookup_generated_unit(*small, 0x08804000), nullptr);
    EXPECT_EQ(RuntimeInternals::lookup_generated_unit(*small, 0x08802FFC), nullptr);
}

TEST(Runtime, InconsistentGeometrySwitchesUnitDispatchOffForGood) {
    struct Case {
        const char* what;
        uint32_t unit;
        uint32_t base;
        uint32_t size;
    };
    // The first case keeps the origin, 0x08806000 - 0x2000 = 0x08804000, but halves the stride.
    // The second keeps the stride but puts the origin at 0x0880C000 - 0x4000 = 0x08808000. Either
    // one means a single formula can no longer map every address to its unit.
    const Case cases[] = {
        {"other stride", 1, 0x08806000, 0x2000},
        {"other origin", 1, 0x0880C000, 0x4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = make();
        register_units(*r);
        // Marks unit 3 first, so the loop below proves that flags already set are cleared along
        // with the wrappers.
        r->register_function(0x08810000, host_a, "override in unit 3");
        ASSERT_EQ(r->unit_overridden[3], 1);

        r->register_generated_unit(c.unit, c.base, c.size, wrapper_b, nullptr);
        EXPECT_FALSE(r->direct_chain);
        EXPECT_EQ(RuntimeInternals::unit_origin(*r), 0u);
        EXPECT_EQ(RuntimeInternals::unit_stride(*r), 0u);
        for (uint32_t u = 0; u < kMaxUnits; ++u) {
            ASSERT_EQ(r->unit_overridden[u], 0);
            ASSERT_EQ(RuntimeInternals::unit_wrapper(*r, u), nullptr);
        }
        // The entry table is left alone. Only wrappers, flags and geometry are reset, and with a
        // stride of 0 the lookup by address finds no unit.
        EXPECT_EQ(RuntimeInternals::unit_entry(*r, 0), &entry_a);
        EXPECT_EQ(RuntimeInternals::lookup_generated_unit(*r, 0x08804000), nullptr);

        // Even a registration that matched the old geometry must not bring unit dispatch back,
        // because the units that disagreed are still part of the program.
        r->register_generated_unit(0, 0x08804000, 0x4000, wrapper_a, entry_a);
        EXPECT_EQ(RuntimeInternals::unit_stride(*r), 0u);
        EXPECT_EQ(RuntimeInternals::unit_wrapper(*r, 0), nullptr);
        // Host functions no longer mark anything.
        r->register_function(0x08804000, host_a, "host");
        EXPECT_EQ(r->unit_overridden[0], 0);
    }
}

// ---- removal -------------------------------------------------------------------

// A name is stored once however many addresses carry it, and its room comes
// back once no address does: install and replacement cycles keep the store small.
TEST(Runtime, FunctionNamesAreStoredOnceAndGiveBackTheirRoom) {
    auto r = make();
    // The name has 65 characters, so 0x1000 separate copies would need about 260 KiB. Staying
    // within 64 KiB is possible only if the addresses share the text.
    const std::string unit_name = "recomp_unit_0007_" + std::string(48, 'x');
    for (uint32_t i = 0; i < 0x1000; ++i) {
        r->register_function(0x08804000 + 4 * i, host_a, unit_name);
    }
    EXPECT_EQ(name_at(*r, 0x08804000), unit_name);
    EXPECT_EQ(name_at(*r, 0x08807FFC), unit_name);
    // Equal data pointers prove shared storage, which equal text alone would not.
    EXPECT_EQ(RuntimeInternals::lookup_entry(*r, 0x08804000)->name.data(),
              RuntimeInternals::lookup_entry(*r, 0x08807FFC)->name.data());
    EXPECT_LE(RuntimeInternals::name_bytes(*r), 64u * 1024);

    const uint64_t before = RuntimeInternals::name_bytes(*r);
    for (int cycle = 0; cycle < 40; ++cycle) {
        for (uint32_t i = 0; i < 2000; ++i) {
            r->register_function(0x08900000 + 4 * i, host_b,
                                 "overlay_" + std::to_string(cycle) + "_function_" + std::to_string(i) +
                                     std::string(24, 'y'));
        }
        // The end address is exclusive, so this range covers exactly the 2000 words registered in
        // the cycle.
        r->unregister_functions(0x08900000, 0x08900000 + 4 * 2000);
    }
    EXPECT_LE(RuntimeInternals::name_bytes(*r), before + (4u << 20));
    EXPECT_EQ(name_at(*r, 0x08804000), unit_name);
    EXPECT_EQ(name_at(*r, 0x08900000), "<none>");

    // A name replaced at an address goes when its last address goes.
    NameStore store;
    const std::string_view a = store.acquire("sceKernelDelayThread");
    const std::string_view b = store.acquire(std::string("sceKernelDelayThread"));
    // acquire() counts references to a text: two calls return the same storage, and it takes two
    // releases before the name leaves the store.
    EXPECT_EQ(a.data(), b.data());
    store.release(a);
    EXPECT_EQ(store.size(), 1u);
    store.release(b);
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.acquire("sceKernelDelayThread"), "sceKernelDelayThread");
    EXPECT_TRUE(store.acquire("").empty());

    // A name too long for the shared blocks gets a block of its own; short
    // names stored after it still go into, and are found in, the shared block.
    const std::string long_name(40000, 'z');
    EXPECT_EQ(store.acquire(long_name), long_name);
    const std::string_view after = store.acquire("sceKernelSleepThread");
    EXPECT_EQ(after, "sceKernelSleepThread");
    store.acquire("sceIoOpen");
    EXPECT_EQ(store.acquire(std::string("sceKernelSleepThread")).data(), after.data());
    store.release(after);
    // "sceKernelSleepThread" was acquired twice, so the second release drops it. The delay name,
    // the long name and "sceIoOpen" remain, which makes three; the empty name is not counted.
    store.release(after);
    EXPECT_EQ(store.size(), 3u);
}

TEST(Runtime, UnregisterRemovesExactlyTheRange) {
    auto r = make();
    // Chosen to hit both ends of the range, an unaligned address that only the map holds, and one
    // in the middle.
    const uint32_t inside[] = {0x08900000, 0x08900002, 0x08904000, 0x0890FFFC};
    // 0x088FFFFC is the last word before the range, and 0x08910000 is the end address itself,
    // which must survive because the end is exclusive. 0x00010000 is held only in the map.
    const uint32_t outside[] = {0x088FFFFC, 0x08910000, 0x08A00000, 0x00010000};
    for (uint32_t a : inside) {
        r->register_function(a, host_a, "recomp_unit_0100_func");
    }
    for (uint32_t a : outside) {
        r->register_function(a, host_b, "kept");
    }
    const size_t length = dense(*r).size();
    EXPECT_EQ(r->function_count(), 8u);

    r->unregister_functions(0x08900000, 0x08910000);
    EXPECT_EQ(r->function_count(), 4u);
    // Removal empties slots but does not shrink the tables, so the base and slot numbers stay
    // valid for the functions that are kept.
    EXPECT_EQ(dense(*r).size(), length);
    for (uint32_t a : inside) {
        SCOPED_TRACE(hex32(a));
        EXPECT_FALSE(r->has_function(a));
        EXPECT_EQ(RuntimeInternals::lookup_entry(*r, a), nullptr);
        // An unaligned address has no slot of its own. Dividing it by 4 would inspect the slot of
        // the word before it.
        if ((a & 3) == 0) {
            EXPECT_EQ(generated(*r)[(a - base(*r)) / 4], nullptr);
        }
    }
    for (uint32_t a : outside) {
        SCOPED_TRACE(hex32(a));
        EXPECT_EQ(lookup(*r, a), &host_b);
    }
}

// ---- native fast paths ---------------------------------------------------------

TEST(Runtime, NativeFastPathAtItsOwnAddress) {
    g_calls = 0;
    auto r = make();
    AllegrexContext ctx{};
    ctx.pc = 0x08804000;

    // Registered under one spelling of the address and invoked under another, so this passes only
    // if fast paths are keyed by the masked address. Registering null at the end removes the fast
    // path through the other spelling.
    r->register_native_fast_path(0x88804000, counting_fast_path);
    r->register_function(0x08804000, counting_function, "recomp_unit_0000_func_08804000");
    r->invoke_native_fast_path(0x08804000, ctx);
    // Exactly 100 means that the fast path ran instead of the registered function, not in addition
    // to it. gpr[0] reads 0 although the callee wrote 0xBEEF, since register zero is cleared after
    // the call.
    EXPECT_EQ(g_calls, 100);
    EXPECT_EQ(ctx.gpr[0], 0u);

    // Without a fast path the registered function runs.
    r->register_native_fast_path(0x08804000, nullptr);
    r->invoke_native_fast_path(0x88804000, ctx);
    EXPECT_EQ(g_calls, 101);
    EXPECT_EQ(ctx.gpr[0], 0u);

    // With neither a fast path nor a function at the address, and the context's pc pointing there
    // too, the call throws. The message prints the address without its upper bits.
    ctx.pc = 0x08808000;
    try {
        r->invoke_native_fast_path(0x88808000, ctx);
        FAIL() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Missing AOT function for native fast path 0x08808000");
    }
}

TEST(Runtime, NativeFastPathElsewhereRunsGeneratedCodeOnly) {
    g_calls = 0;
    auto r = make();
    AllegrexContext ctx{};
    r->register_function(0x08804000, counting_function, "recomp_unit_0000_func_08804000");
    r->register_function(0x08804010, counting_function, "host override");

    // When the pc differs from the requested address, the function registered at the pc runs
    // instead, provided it is generated code. The 7 in gpr[0] must be gone afterwards.
    ctx.pc = 0x08804000;
    ctx.gpr[0] = 7;
    r->invoke_native_fast_path(0x08900000, ctx);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(ctx.gpr[0], 0u);

    // The host override at 0x08804010 and the unregistered 0x08804020 are both skipped without an
    // exception, so the count stays at 1.
    ctx.pc = 0x08804010;
    r->invoke_native_fast_path(0x08900000, ctx);
    ctx.pc = 0x08804020;
    r->invoke_native_fast_path(0x08900000, ctx);
    EXPECT_EQ(g_calls, 1);
}

// ---- stop state ----------------------------------------------------------------

TEST(Runtime, StopReasons) {
    struct Case {
        const char* what;
        // A plain function pointer suffices because the lambdas capture nothing; the Runtime of
        // the current case is passed in.
        void (*act)(Runtime&);
        const char* reason;
    };
    const Case cases[] = {
        {"last stop wins",
         [](Runtime& r) {
             r.stop("a");
             r.stop("b");
         },
         "b"},
        {"unsupported", [](Runtime& r) { r.unsupported(0x08804010, 0x12345678, "x"); },
         "Unsupported Allegrex instruction 0x12345678 at 0x08804010: x"},
        {"arithmetic overflow", [](Runtime& r) { r.arithmetic_overflow(0x08804010, 0x12345678); },
         "Allegrex arithmetic overflow for 0x12345678 at 0x08804010"},
        {"host slot 4",
         [](Runtime& r) {
             r.host_api->unsupported(r, 0x0880A000, 0x70000000, "invalid internal function entry");
         },
         "Unsupported Allegrex instruction 0x70000000 at 0x0880A000: "
         "invalid internal function entry"},
        {"host slot 5", [](Runtime& r) { r.host_api->arithmetic_overflow(r, 0x08804010, 0x00851020); },
         "Allegrex arithmetic overflow for 0x00851020 at 0x08804010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = make();
        // Asks through the host slot before and after the action, so the generated-code view of
        // the stop state is checked along with the member function.
        EXPECT_FALSE(r->host_api->stopped(*r));
        c.act(*r);
        EXPECT_TRUE(r->stopped());
        EXPECT_TRUE(r->host_api->stopped(*r));
        EXPECT_EQ(r->stop_reason(), c.reason);
    }
}

struct HookCall {
    Runtime* runtime = nullptr;
    AllegrexContext* ctx = nullptr;
    uint32_t pc = 0;
    uint32_t word = 0;
    int calls = 0;
};
HookCall g_hook_call;
bool g_hook_answer = false;

bool unsupported_hook(Runtime& r, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
    // The right-hand side is built from the old record before the assignment, so calls keeps
    // counting while the other fields show the latest call only.
    g_hook_call = {&r, &ctx, pc, word, g_hook_call.calls + 1};
    return g_hook_answer;
}

TEST(Runtime, UnsupportedHookTakesOverWhenItAccepts) {
    // Declared before the hook is installed, so the hook is removed even when an assertion ends
    // the test early.
    HookReset reset;
    set_runtime_unsupported_hook(unsupported_hook);
    for (bool accepts : {true, false}) {
        SCOPED_TRACE(accepts ? "accepts" : "declines");
        auto r = make();
        g_hook_call = {};
        g_hook_answer = accepts;
        // Starts the pc somewhere other than the reported address, so the check below can tell
        // whether it was moved. An accepting hook leaves the runtime running with pc at the
        // instruction; a declining one leaves pc alone and the runtime stops.
        r->cpu().pc = 0x08800000;
        r->unsupported(0x08804010, 0x12345678, "x");
        EXPECT_EQ(g_hook_call.calls, 1);
        EXPECT_EQ(g_hook_call.runtime, r.get());
        EXPECT_EQ(g_hook_call.ctx, &r->cpu());
        EXPECT_EQ(g_hook_call.pc, 0x08804010u);
        EXPECT_EQ(g_hook_call.word, 0x12345678u);
        EXPECT_EQ(r->stopped(), !accepts);
        EXPECT_EQ(r->cpu().pc, accepts ? 0x08804010u : 0x08800000u);
    }
    // Overflow never asks the hook.
    auto r = make();
    g_hook_call = {};
    g_hook_answer = true;
    r->arithmetic_overflow(0x08804010, 0x12345678);
    EXPECT_EQ(g_hook_call.calls, 0);
    EXPECT_TRUE(r->stopped());
}

// ---- paths ---------------------------------------------------------------------

TEST(Runtime, TranslatePathStaysBelowTheRoot) {
    auto r = make();
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "game";
    r->set_game_root(root / "sub" / "..");
    ASSERT_EQ(r->game_root(), std::filesystem::weakly_canonical(root / "sub" / ".."));
    // Resolving "sub/.." leaves a trailing separator, and std::filesystem::path treats that as an
    // extra empty element. Appending "" to the root gives the other side the same form.
    ASSERT_EQ(r->game_root().lexically_normal(), root.lexically_normal() / "");
    const std::filesystem::path canonical = r->game_root();

    struct Case {
        const char* guest;
        std::optional<std::filesystem::path> expected;  // empty: rejected
    };
    // The device name up to the first colon is dropped, backslashes act as separators, and empty
    // and "." components vanish. A ".." is rejected even where it would stay below the root, as in
    // "ms0:/a/../b". A colon after the device prefix is rejected too, because on Windows it could
    // name a drive or an alternate stream.
    const Case cases[] = {
        {"ms0:/PSP/SAVEDATA/X/DATA.BIN", canonical / "PSP/SAVEDATA/X/DATA.BIN"},
        {"disc0:\\PSP_GAME\\USRDIR\\a.bin", canonical / "PSP_GAME/USRDIR/a.bin"},
        {"ms0:/a/./b", canonical / "a/b"},
        {"ms0:", canonical},
        {"", canonical},
        {"umd0://a//b/", canonical / "a/b"},
        {"host0:/\\/x", canonical / "x"},
        {"a.bin", canonical / "a.bin"},
        {"ms0:/a/../b", std::nullopt},
        {"ms0:..", std::nullopt},
        {"disc0:\\..\\..\\etc\\passwd", std::nullopt},
        {"ms0:/C:/Windows", std::nullopt},
        {"ms0:/a/C:", std::nullopt},
        {"ms0:/a/b:stream", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guest);
        if (c.expected) {
            EXPECT_EQ(r->translate_path(c.guest), *c.expected);
            continue;
        }
        try {
            (void)r->translate_path(c.guest);
            ADD_FAILURE() << "accepted";
        } catch (const Error& e) {
            // The message quotes the guest path as it was passed in, before the device name or
            // separators are touched.
            EXPECT_EQ(std::string(e.what()), std::string("Rejected PSP path traversal: ") + c.guest);
        }
    }
}

// ---- corpus host table -----------------------------------------------------------

TEST(CorpusHost, TableIsVersionOneAndShared) {
    const CorpusHostApi& api = corpus_host_api();
    EXPECT_EQ(&api, &RuntimeCorpusHost::table());
    EXPECT_EQ(api.version, 1u);
    // Generated code calls through these pointers, so a null slot would crash at the first use. A
    // slot added to the table needs a line here to be covered.
    const void* slots[] = {
        reinterpret_cast<const void*>(api.unsupported),
        reinterpret_cast<const void*>(api.arithmetic_overflow),
        reinterpret_cast<const void*>(api.stopped),
        reinterpret_cast<const void*>(api.capture_context),
        reinterpret_cast<const void*>(api.context_matches),
        reinterpret_cast<const void*>(api.load_word_left),
        reinterpret_cast<const void*>(api.load_word_right),
        reinterpret_cast<const void*>(api.store_word_left),
        reinterpret_cast<const void*>(api.store_word_right),
        reinterpret_cast<const void*>(api.register_function),
        reinterpret_cast<const void*>(api.register_unit),
    };
    for (const void* slot : slots) {
        EXPECT_NE(slot, nullptr);
    }
    auto a = make();
    auto b = make();
    EXPECT_EQ(a->host_api, b->host_api);
}

TEST(CorpusHost, RegistrationSlotsReachTheRuntime) {
    auto r = make();
    r->host_api->register_unit(*r, 0, 0x08804000, 0x4000, wrapper_a, entry_a);
    r->host_api->register_function(*r, 0x08804000, host_a, "recomp_unit_0000_func_08804000");
    // A null name is accepted and stored as an empty one. That lacks the generated prefix, so it
    // overrides unit 0: the wrapper is cleared while the unit's entry remains.
    r->host_api->register_function(*r, 0x08804010, host_b, nullptr);
    EXPECT_EQ(RuntimeInternals::unit_wrapper(*r, 0), nullptr);
    EXPECT_EQ(r->unit_overridden[0], 1);
    EXPECT_EQ(RuntimeInternals::unit_entry(*r, 0), &entry_a);
    EXPECT_EQ(name_at(*r, 0x08804000), "recomp_unit_0000_func_08804000");
    EXPECT_EQ(name_at(*r, 0x08804010), "");
    EXPECT_EQ(lookup(*r, 0x08804000), &host_a);
    EXPECT_EQ(r->function_count(), 2u);
}

TEST(CorpusHost, WordSlotsUseTheRuntimeMemory) {
    auto r = make();
    const uint32_t kWord = 0x11223344;
    // The four offsets cover each alignment within a word, since the left and right accesses move
    // a different number of bytes at each. The direct calls on memory serve as the reference.
    for (uint32_t offset = 0; offset < 4; ++offset) {
        SCOPED_TRACE(offset);
        const uint32_t a = 0x08900000 + offset;
        const uint32_t b = 0x08900010 + offset;
        r->memory.store32(a & ~3u, kWord);
        r->memory.store32(b & ~3u, kWord);
        EXPECT_EQ(r->host_api->load_word_left(*r, a, 0xAABBCCDD),
                  r->memory.load_word_left(a, 0xAABBCCDD));
        EXPECT_EQ(r->host_api->load_word_right(*r, a, 0xAABBCCDD),
                  r->memory.load_word_right(a, 0xAABBCCDD));

        // The host slot writes to a and the direct call to b, two words with the same contents and
        // the same offset, so equal results mean equal behaviour. The right store works on what
        // the left store produced.
        r->host_api->store_word_left(*r, a, 0xAABBCCDD);
        r->memory.store_word_left(b, 0xAABBCCDD);
        EXPECT_EQ(r->memory.load32(a & ~3u), r->memory.load32(b & ~3u));
        r->host_api->store_word_right(*r, a, 0x55667788);
        r->memory.store_word_right(b, 0x55667788);
        EXPECT_EQ(r->memory.load32(a & ~3u), r->memory.load32(b & ~3u));
    }
}

TEST(CorpusHost, ContextSlotsFollowTheThreadIdentity) {
    const CorpusHostApi& api = corpus_host_api();
    const RuntimeExecutionContextToken token = api.capture_context();
    const RuntimeExecutionContextToken expected = capture_runtime_execution_context();
    EXPECT_EQ(token.thread_uid, expected.thread_uid);
    EXPECT_EQ(token.switch_generation, expected.switch_generation);
    EXPECT_TRUE(api.context_matches(token));
    set_runtime_thread_identity(token.thread_uid + 1, "other");
    EXPECT_FALSE(api.context_matches(token));
    set_runtime_thread_identity(token.thread_uid, "back");
    // Returning to the same thread uid does not revive the token. Its switch generation is older
    // than the current one, so code holding it can tell that a switch happened in between.
    EXPECT_FALSE(api.context_matches(token));
}

// ---- process-wide hooks ----------------------------------------------------------

void heartbeat(uint64_t, uint32_t) {}
void starvation(Runtime&, AllegrexContext&) {}
void chained(Runtime&, AllegrexContext&, uint32_t, uint32_t) {}

TEST(RuntimeHooks, IntervalSettersStoreTheHookOnlyWithAnInterval) {
    HookReset reset;
    const RuntimeHooks& hooks = runtime_hooks();
    set_runtime_heartbeat_hook(heartbeat, 3);
    EXPECT_EQ(hooks.heartbeat, &heartbeat);
    EXPECT_EQ(hooks.heartbeat_interval, 3u);
    // An interval of 0 stores a null hook even though a function was passed, so a hook is not left
    // behind with no interval to run at.
    set_runtime_heartbeat_hook(heartbeat, 0);
    EXPECT_EQ(hooks.heartbeat, nullptr);
    EXPECT_EQ(hooks.heartbeat_interval, 0u);

    struct Case {
        RuntimeStarvationHook hook;
        uint64_t interval;
        bool stored;
        uint64_t process_interval;
    };
    // The hook table keeps the interval as given, while g_corpus_process receives it only when the
    // hook is set and the interval is nonzero. With a null hook and 20000, the first holds 20000
    // and the second 0.
    const Case cases[] = {
        {starvation, 20000, true, 20000},
        {starvation, 0, false, 0},
        {nullptr, 20000, false, 0},
        {starvation, 7, true, 7},
        {nullptr, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        set_runtime_starvation_hook(c.hook, c.interval);
        EXPECT_EQ(hooks.starvation, c.stored ? &starvation : nullptr);
        EXPECT_EQ(hooks.starvation_interval, c.interval);
        EXPECT_EQ(g_corpus_process.starvation_interval, c.process_interval);
    }
}

TEST(RuntimeHooks, ChainedCallHooksRouteCallsForGood) {
    HookReset reset;
    using Setter = void (*)(RuntimeChainedCallHook);
    for (Setter set : {Setter{set_runtime_pre_chained_call_hook},
                       Setter{set_runtime_post_chained_call_hook}}) {
        // The flag stays set once raised, so it is reset here; otherwise the pass for the post
        // hook would start with the 1 left by the pre hook.
        g_corpus_process = CorpusProcessState{};
        set(nullptr);
        EXPECT_EQ(g_corpus_process.chained_call_hooks, 0);
        set(chained);
        EXPECT_EQ(g_corpus_process.chained_call_hooks, 1);
        set(nullptr);
        // Removing the hook clears the pointer but leaves the flag at 1, so chained calls keep
        // their route for the rest of the process.
        EXPECT_EQ(g_corpus_process.chained_call_hooks, 1);
    }
    EXPECT_EQ(runtime_hooks().pre_chained_call, nullptr);
    EXPECT_EQ(runtime_hooks().post_chained_call, nullptr);
}

}  // namespace
}  // namespace ambrel
