// The system clock handlers and the delays: a guest program reads the clock
// across a wrap of its low word and converts values in register pairs; direct
// calls cover the conversions' edges and how a delay reads its count.
#include <cstdint>
#include <initializer_list>

#include "handler_test_support.h"

namespace kernel_test {
namespace {

using kelvane::ThreadStatus;
using kelvane::WaitKind;

constexpr const char* kTmu = "ThreadManForUser";
constexpr uint32_t kOut = 0x08A10000;

class SystemTime : public HandlerTest {
protected:
    void register_groups(kelvane::HleRegistrar& groups) override { kelvane::register_time(groups); }

    // An HLE call that returns to `ret`, with v1 poisoned to show whether the
    // handler sets it.
    void call(const char* name, std::initializer_list<uint32_t> args = {},
              uint32_t ret = return_of(9)) {
        ambrel::AllegrexContext& c = call_from(ret);
        uint32_t reg = kA0;
        for (const uint32_t arg : args) {
            c.gpr[reg++] = arg;
        }
        c.gpr[kV1] = 0xDEADBEEF;
        r().invoke_import(kTmu, nid_of(kTmu, name), c);
    }

    uint32_t v0() { return ctx().gpr[kV0]; }
    uint32_t v1() { return ctx().gpr[kV1]; }
    uint32_t load(uint32_t address) { return r().memory.load32(address); }
};

TEST_F(SystemTime, ClockReadsAgreeAcrossTheLowWordsWrap) {
    struct Case {
        uint64_t clock;
    };
    const Case cases[] = {{0}, {0xFFFFFFFF}, {0x100000000}, {0x100000005}, {0x123456789ABCDEF0}};
    for (const Case& c : cases) {
        k().clock_us = c.clock;
        const uint32_t low = static_cast<uint32_t>(c.clock);
        const uint32_t high = static_cast<uint32_t>(c.clock >> 32);
        call("sceKernelGetSystemTimeLow");
        EXPECT_EQ(v0(), low) << c.clock;
        call("sceKernelGetSystemTimeWide");
        EXPECT_EQ(v0(), low) << c.clock;
        EXPECT_EQ(v1(), high) << c.clock;
        call("sceKernelGetSystemTime", {kOut});
        EXPECT_EQ(v0(), 0u);
        EXPECT_EQ(load(kOut), low) << c.clock;
        EXPECT_EQ(load(kOut + 4), high) << c.clock;
    }
}

TEST_F(SystemTime, ConversionsSplitAndWidenValues) {
    struct Case {
        uint64_t value;
        uint32_t seconds;
        uint32_t microseconds;
    };
    const Case cases[] = {
        {0, 0, 0},
        {999999, 0, 999999},
        {1000000, 1, 0},
        {3000000123, 3000, 123},
        {5000000007, 5000, 7},
        // The seconds keep only their low 32 bits.
        {0xFFFFFFFFFFFFFFFF, static_cast<uint32_t>(0xFFFFFFFFFFFFFFFF / 1000000), 551615},
    };
    constexpr uint32_t kValue = kOut + 0x100;
    for (const Case& c : cases) {
        const uint32_t low = static_cast<uint32_t>(c.value);
        const uint32_t high = static_cast<uint32_t>(c.value >> 32);
        r().memory.store32(kOut, 0xAAAAAAAA);
        r().memory.store32(kOut + 4, 0xAAAAAAAA);
        call("sceKernelSysClock2USecWide", {low, high, kOut, kOut + 4});
        EXPECT_EQ(v0(), 0u);
        EXPECT_EQ(load(kOut), c.seconds) << c.value;
        EXPECT_EQ(load(kOut + 4), c.microseconds) << c.value;

        r().memory.store32(kValue, low);
        r().memory.store32(kValue + 4, high);
        r().memory.store32(kOut, 0xAAAAAAAA);
        r().memory.store32(kOut + 4, 0xAAAAAAAA);
        call("sceKernelSysClock2USec", {kValue, kOut, kOut + 4});
        EXPECT_EQ(v0(), 0u);
        EXPECT_EQ(load(kOut), c.seconds) << c.value;
        EXPECT_EQ(load(kOut + 4), c.microseconds) << c.value;
    }

    // Either output may be left out.
    r().memory.store32(kOut, 0xAAAAAAAA);
    call("sceKernelSysClock2USec", {kValue, 0, kOut});
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(load(kOut), 551615u);
    call("sceKernelSysClock2USecWide", {7, 0, 0, 0});
    EXPECT_EQ(v0(), 0u);

    call("sceKernelUSec2SysClockWide", {0xFFFFFFFF});
    EXPECT_EQ(v0(), 0xFFFFFFFFu);
    EXPECT_EQ(v1(), 0u);
}

TEST_F(SystemTime, DelayCountsItsArgumentAsUnsignedAndAtLeastOne) {
    struct Case {
        uint32_t microseconds;
        uint64_t length;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {250, 250}, {0x80000000, 0x80000000}, {0xFFFFFFFF, 0xFFFFFFFF}};
    const int32_t loader = start_loader();
    const int32_t other = spawn("other", 1, 0x30);
    for (const Case& c : cases) {
        ASSERT_EQ(k().current_thread, loader);
        const uint64_t now = k().clock_us;
        call("sceKernelDelayThread", {c.microseconds}, return_of(1));
        const kelvane::Thread& waiting = thread(loader);
        EXPECT_EQ(waiting.status, ThreadStatus::waiting) << c.microseconds;
        EXPECT_EQ(waiting.wait.kind, WaitKind::delay);
        EXPECT_EQ(waiting.wait.deadline, now + c.length) << c.microseconds;
        // The other thread runs meanwhile; releasing the delay hands the
        // better thread the processor back at once, with 0x800201AA.
        ASSERT_EQ(k().current_thread, other);
        call("sceKernelReleaseWaitThread", {static_cast<uint32_t>(loader)}, return_of(2));
        ASSERT_EQ(k().current_thread, loader);
        EXPECT_EQ(ctx().pc, return_of(1));
        EXPECT_EQ(v0(), 0x800201AAu);
        EXPECT_EQ(thread(other).context.gpr[kV0], 0u);
    }
}

TEST_F(SystemTime, DelayOutsideAThreadAnswersAtOnce) {
    call("sceKernelDelayThread", {100});
    EXPECT_EQ(v0(), 0x800201A7u);
    call("sceKernelDelayThreadCB", {100});
    EXPECT_EQ(v0(), 0x800201A7u);
}

TEST_F(SystemTime, DelayWithCallbacksDeliversThemBeforeWaiting) {
    const int32_t loader = start_loader();
    constexpr uint32_t kHandler = 0x08830000;
    kelvane::Callback& callback = k().callbacks[700];
    callback.entry = kHandler;
    callback.owner = loader;
    callback.notified = true;
    callback.notify_count = 1;
    call("sceKernelDelayThreadCB", {500}, return_of(1));
    EXPECT_EQ(thread(loader).status, ThreadStatus::waiting);
    EXPECT_EQ(thread(loader).wait.deadline, 500u);
    EXPECT_FALSE(k().callbacks[700].notified);
    // The scheduler runs the callback while its owner waits.
    EXPECT_TRUE(k().in_interrupt);
    EXPECT_EQ(ctx().pc, kHandler);
}

TEST_F(SystemTime, GuestReadsTheClockAndConvertsInRegisterPairs) {
    // 200 microseconds of delay cross the wrap.
    constexpr uint64_t kStart = 0xFFFFFF9C;
    k().clock_us = kStart;
    k().next_vblank_us = kStart + kelvane::kDefaultVblankPeriodUs;
    run_program("system_time");

    EXPECT_GE(word("low_before"), kStart);
    EXPECT_EQ(word("delay_result"), 0u);
    // After the wrap the low word starts again while the wide value goes on.
    EXPECT_LT(word("low_after"), 0x1000u);
    EXPECT_EQ(word("wide_after", 1), 1u);
    EXPECT_EQ(word("wide_after"), word("low_after"));
    EXPECT_GE(word("stored_clock"), word("low_after"));
    EXPECT_EQ(word("stored_clock", 1), 1u);

    EXPECT_EQ(word("split_wide"), 3000u);
    EXPECT_EQ(word("split_wide", 1), 123u);
    EXPECT_EQ(word("split_wide_high"), 5000u);
    EXPECT_EQ(word("split_wide_high", 1), 7u);
    EXPECT_EQ(word("split_result"), 0u);
    EXPECT_EQ(word("split"), 3000u);
    EXPECT_EQ(word("split", 1), 123u);
    EXPECT_EQ(word("split_nowhere_result"), 0u);
    EXPECT_EQ(word("widened"), 0xFFFFFFFFu);
    EXPECT_EQ(word("widened", 1), 0u);

    // A zero delay let the worst-priority thread run while main waited, and
    // returned 0 at a later clock value.
    EXPECT_EQ(word("witness_ran"), 1u);
    EXPECT_EQ(word("witness_saw_main_waiting"), 1u);
    EXPECT_EQ(word("zero_delay_result"), 0u);
    EXPECT_GE(word("zero_delay_after") - word("zero_delay_before"), 1u);
}

}  // namespace
}  // namespace kernel_test
