/*
 * Checks the binding of host handlers to (module, NID) pairs, the reading and writing of C strings
 * and 64-bit values in guest memory, and the limits on sync trace output. The binding tests
 * register handlers that leave a number in v0, then go through the runtime's own import call and
 * read that number back. The string tests share the same fixture but use only its guest memory,
 * mostly at the edges of RAM. The trace tests use no runtime: they work in child processes,
 * because what the trace reads from the environment stays fixed for the life of a process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <unistd.h>

#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "kernel_fixture.h"

namespace kernel_test {
namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;
using kelvane::HleRegistrar;

// The NID that the table must give for sceKernelCreateThread, so a handler added by name can be
// looked up and called by number.
constexpr uint32_t kCreateThreadNid = 0x446D8DE6;

// A handler that leaves a mark in v0, so a call shows which binding ran.
kelvane::HleHandler marking(uint32_t mark) {
    // The mark is captured by value, since the handler outlives this call.
    return [mark](Runtime&, AllegrexContext& context) { context.gpr[2] = mark; };
}

class Registrar : public testing::Test {
protected:
    void SetUp() override {
        runtime = std::make_unique<Runtime>(kRamSize);
        add_builtin_nids(*runtime);
    }

    // v0 after the runtime's call of (module, NID); 0xDEAD when nothing ran.
    uint32_t call(const std::string& module, uint32_t nid) {
        // Overwriting v0 first keeps a mark left by an earlier call from passing for a result of
        // this one.
        runtime->cpu().gpr[2] = 0xDEAD;
        runtime->invoke_import(module, nid, runtime->cpu());
        return runtime->cpu().gpr[2];
    }

    std::unique_ptr<Runtime> runtime;
};

TEST_F(Registrar, BindsByNameThroughTheNidTableAndByNid) {
    HleRegistrar registrar(*runtime);
    registrar.add("ThreadManForUser", "sceKernelCreateThread", marking(1));
    EXPECT_TRUE(registrar.bound("ThreadManForUser", kCreateThreadNid));
    EXPECT_EQ(call("ThreadManForUser", kCreateThreadNid), 1u);

    registrar.bind("kelvaneTest", 0x1234, marking(2));
    EXPECT_TRUE(registrar.bound("kelvaneTest", 0x1234));
    EXPECT_EQ(call("kelvaneTest", 0x1234), 2u);
    // One pair came in by name and one by number; both count.
    EXPECT_EQ(registrar.implemented(), 2u);

    // A wrapper fetches the bound handler and binds one that calls it.
    const kelvane::HleHandler inner = registrar.bound_function("kelvaneTest", 0x1234);
    // The wrapper below calls this handler, so an empty one has to end the test here.
    ASSERT_TRUE(inner);
    // The wrapper holds its own copy of the first handler, which therefore still runs after its
    // place in the registry is taken: it leaves 2, and 40 more makes 42.
    registrar.bind("kelvaneTest", 0x1234, [inner](Runtime& r, AllegrexContext& c) {
        inner(r, c);
        c.gpr[2] += 40;
    });
    EXPECT_EQ(call("kelvaneTest", 0x1234), 42u);
    EXPECT_EQ(registrar.implemented(), 2u);
    EXPECT_FALSE(registrar.bound_function("kelvaneTest", 0x9999));
}

TEST_F(Registrar, SameNameUnderTwoNidsResolvesToTheHigher) {
    // Added in both orders: the registry's listing decides, not the order of addition.
    for (const bool higher_first : {false, true}) {
        SCOPED_TRACE(higher_first);
        // The test framework has already run this once, but the second pass needs a fresh runtime:
        // the names added in the first pass would otherwise still be in the table. The registrar
        // is local to the loop body, so it is gone before its runtime is replaced.
        SetUp();
        runtime->nids().add("kelvaneTest", higher_first ? 0x200 : 0x100, "twice");
        runtime->nids().add("kelvaneTest", higher_first ? 0x100 : 0x200, "twice");
        HleRegistrar registrar(*runtime);
        EXPECT_TRUE(registrar.try_add("kelvaneTest", "twice", marking(3)));
        EXPECT_TRUE(registrar.bound("kelvaneTest", 0x200));
        EXPECT_FALSE(registrar.bound("kelvaneTest", 0x100));
    }
}

TEST_F(Registrar, BindingAPairAgainKeepsTheSecondHandler) {
    HleRegistrar registrar(*runtime);
    registrar.add("ThreadManForUser", "sceKernelCreateThread", marking(1));
    registrar.add("ThreadManForUser", "sceKernelCreateThread", marking(2));
    EXPECT_EQ(registrar.implemented(), 1u);
    EXPECT_EQ(call("ThreadManForUser", kCreateThreadNid), 2u);
    kelvane::HleHandler held = registrar.bound_function("ThreadManForUser", kCreateThreadNid);
    held(*runtime, runtime->cpu());
    EXPECT_EQ(runtime->cpu().gpr[2], 2u);
}

TEST_F(Registrar, UnknownNamesBindNothing) {
    HleRegistrar registrar(*runtime);
    EXPECT_FALSE(registrar.try_add("ThreadManForUser", "sceKernelNoSuchThing", marking(1)));
    EXPECT_EQ(registrar.implemented(), 0u);
    try {
        registrar.add("ThreadManForUser", "sceKernelNoSuchThing", marking(1));
        // Reached only when add returns normally; the expected path leaves through the catch.
        ADD_FAILURE() << "add accepted a name the table lacks";
    } catch (const ambrel::Error& error) {
        EXPECT_STREQ(error.what(),
                     "Unknown HLE function ThreadManForUser::sceKernelNoSuchThing (missing from "
                     "configs/nids.csv)");
    }
    EXPECT_EQ(registrar.implemented(), 0u);
    // A known name of another module is not that module's function.
    EXPECT_FALSE(registrar.try_add("sceKernelElsewhere", "sceKernelCreateThread", marking(1)));
    // A name that fails to resolve is reported to the caller alone and does not stop the runtime.
    EXPECT_FALSE(runtime->stopped());
}

class GuestStrings : public Registrar {};

TEST_F(GuestStrings, ReadStopsAtTheZeroByteOrTheLimit) {
    // Eleven bytes: the ten letters and the literal's own zero byte.
    runtime->memory.copy_in(0x08900000, std::span<const uint8_t>(
                                            reinterpret_cast<const uint8_t*>("abcdefghij"), 11));
    runtime->memory.store8(0x08900100, 0);
    struct Case {
        uint32_t address;
        uint64_t max;
        const char* text;
    };
    // A limit of 10 ends the read just before the zero byte, so the text is the same as with 64.
    // Address 0 reads as an empty string rather than as an access outside memory.
    for (const Case& c : {Case{0x08900000, 5, "abcde"}, Case{0x08900000, 64, "abcdefghij"},
                          Case{0x08900000, 10, "abcdefghij"}, Case{0x08900100, 64, ""},
                          Case{0x08900000, 0, ""}, Case{0, 64, ""}}) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.max));
        EXPECT_EQ(kelvane::read_cstring(runtime->memory, c.address, c.max), c.text);
    }
}

TEST_F(GuestStrings, ACutReadEndsWithTheGuestMemoryInsteadOfFailing) {
    runtime->memory.copy_in(kRamEnd - 3,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("xyz"), 3));
    runtime->memory.copy_in(0x08900000, std::span<const uint8_t>(
                                            reinterpret_cast<const uint8_t*>("abcdefghij"), 11));
    struct Case {
        uint32_t address;
        uint64_t max;
        const char* text;
    };
    // Within memory a cut read is the plain read; past its end it keeps what lies inside.
    for (const Case& c : {Case{0x08900000, 5, "abcde"}, Case{0x08900000, 64, "abcdefghij"},
                          Case{kRamEnd - 3, 64, "xyz"}, Case{kRamEnd - 3, 2, "xy"},
                          Case{0x00000100, 64, ""}, Case{0xFFFFFFFF, 64, ""}, Case{0, 64, ""},
                          Case{0x08900000, 0, ""}}) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.max));
        EXPECT_EQ(kelvane::read_cstring(runtime->memory, c.address, c.max, kelvane::PastMemory::cut), c.text);
    }
}

TEST_F(GuestStrings, AccessEndsWithAnErrorAtTheEndOfGuestMemory) {
    // An unterminated string at the very end of RAM, and a string that starts outside it.
    runtime->memory.copy_in(kRamEnd - 3,
                            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("xyz"), 3));
    // With a limit of 3 the read ends on the last byte of RAM. With 64 it finds no zero byte there
    // and goes on to a fourth, which lies outside.
    EXPECT_EQ(kelvane::read_cstring(runtime->memory, kRamEnd - 3, 3), "xyz");
    EXPECT_THROW(kelvane::read_cstring(runtime->memory, kRamEnd - 3, 64), ambrel::Error);
    EXPECT_THROW(kelvane::read_cstring(runtime->memory, 0x00000100, 64), ambrel::Error);
    EXPECT_THROW(kelvane::read_cstring(runtime->memory, 0xFFFFFFFF, 64), ambrel::Error);

    // A write that runs past the end has written the bytes before the fault.
    EXPECT_THROW(kelvane::write_cstring(runtime->memory, kRamEnd - 2, "ab", 16), ambrel::Error);
    // The two letters fill the last two bytes of RAM, so it is the terminator that faults.
    EXPECT_EQ(runtime->memory.load8(kRamEnd - 2), 'a');
    EXPECT_EQ(runtime->memory.load8(kRamEnd - 1), 'b');
    // The low word would fit in the last four bytes; the high word falls past the end.
    EXPECT_THROW(kelvane::store64(runtime->memory, kRamEnd - 4, 1), ambrel::Error);
}

TEST_F(GuestStrings, WriteKeepsWithinTheCapacity) {
    struct Case {
        uint64_t capacity;
        const char* text;
        const char* stored;  // what reads back; the byte after it must be untouched
    };
    // The capacity counts the terminator: 4 leaves room for three letters, and 7 holds all six
    // exactly.
    for (const Case& c : {Case{1, "abcdef", ""}, Case{4, "abcdef", "abc"}, Case{7, "abcdef", "abcdef"},
                          Case{64, "", ""}}) {
        SCOPED_TRACE(c.capacity);
        // A nonzero fill tells a terminator that was written from a byte that was left alone.
        for (uint32_t i = 0; i < 16; ++i) {
            runtime->memory.store8(0x08900000 + i, 0x5A);
        }
        kelvane::write_cstring(runtime->memory, 0x08900000, c.text, c.capacity);
        const size_t n = std::string(c.stored).size();
        EXPECT_EQ(runtime->memory.read_c_string(0x08900000, 16), c.stored);
        EXPECT_EQ(runtime->memory.load8(0x08900000 + static_cast<uint32_t>(n)), 0);
        // The rest of the capacity is not padded with zeros.
        EXPECT_EQ(runtime->memory.load8(0x08900000 + static_cast<uint32_t>(n) + 1), 0x5A);
    }
    // Address 0 or capacity 0 write nothing at all.
    runtime->memory.store8(0x08900000, 0x5A);
    kelvane::write_cstring(runtime->memory, 0x08900000, "abc", 0);
    kelvane::write_cstring(runtime->memory, 0, "abc", 16);
    EXPECT_EQ(runtime->memory.load8(0x08900000), 0x5A);
}

TEST_F(GuestStrings, Store64PutsTheLowWordFirst) {
    kelvane::store64(runtime->memory, 0x08900000, 0x0000000100000002ull);
    EXPECT_EQ(runtime->memory.load32(0x08900000), 2u);
    EXPECT_EQ(runtime->memory.load32(0x08900004), 1u);
}

// The switch and the budget are read once per process, so each case runs in
// a fresh child process of its own (the threadsafe style starts the program
// again rather than forking this one, whose earlier tests may have read them). The child writes its sync lines into a file
// and exits with 0 when they are exactly the expected ones.
int sync_lines_in_child(const char* limit, int lines_logged, bool with_thread) {
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char path[] = "/tmp/kelvane_sync_XXXXXX";
    const int fd = mkstemp(path);
    // From here on stderr goes to the file, which is read back below. The error codes 10, 11 and
    // 12 differ from every line count the cases expect, so a failure cannot pass for a count.
    if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
        return 10;
    }
    // This has to come before the first log_sync, which fixes the budget.
    if (limit != nullptr) {
        setenv("VESK_TRACE_SYNC_LIMIT", limit, 1);
    } else {
        unsetenv("VESK_TRACE_SYNC_LIMIT");
    }
    if (with_thread) {
        auto thread = std::make_unique<kelvane::Thread>();
        thread->uid = 300;
        thread->name = "worker";
        kelvane::kernel().add_thread(std::move(thread));
        // Matches the uid above, so the lines carry the name "worker"; with no current thread they
        // carry "interrupt".
        kelvane::kernel().current_thread = 300;
    }
    for (int i = 0; i < lines_logged; ++i) {
        kelvane::log_sync("line " + std::to_string(i));
    }
    FILE* file = std::fopen(path, "r");
    // The open stream keeps the file readable after its name is removed, and no return below
    // leaves it behind.
    std::remove(path);
    if (file == nullptr) {
        return 11;
    }
    const std::string name = with_thread ? "worker" : "interrupt";
    char buffer[256];
    int count = 0;
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        if (std::string(buffer) != "[sync] " + name + " line " + std::to_string(count) + "\n") {
            return 12;
        }
        ++count;
    }
    return count;
}

TEST(SyncTrace, BudgetLimitsTheLinesOfTheWholeRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* limit;
        int logged;
        bool with_thread;
        int printed;
    };
    // With no limit set the budget is 4000 lines, so the last 5 of 4005 are dropped.
    for (const Case& c : {Case{"0", 5, false, 0}, Case{"3", 5, true, 3}, Case{nullptr, 4005, false, 4000}}) {
        SCOPED_TRACE(c.printed);
        // _Exit ends the child at once, without exit handlers or static destructors. The empty
        // pattern accepts any stderr output.
        EXPECT_EXIT(std::_Exit(sync_lines_in_child(c.limit, c.logged, c.with_thread) == c.printed ? 0 : 1),
                    testing::ExitedWithCode(0), "");
    }
}

TEST(SyncTrace, SwitchIsTheVariableBeingSet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty value still switches the trace on, and the answer holds after the variable is gone.
    EXPECT_EXIT(
        {
            setenv("VESK_TRACE_SYNC", "", 1);
            const bool on = kelvane::trace_sync();
            unsetenv("VESK_TRACE_SYNC");
            std::_Exit(on && kelvane::trace_sync() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // A second child, since the first one's answer could no longer change.
    EXPECT_EXIT(
        {
            unsetenv("VESK_TRACE_SYNC");
            std::_Exit(kelvane::trace_sync() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kernel_test
