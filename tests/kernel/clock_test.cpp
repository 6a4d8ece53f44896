/*
 * Drives the kernel's virtual clock by hand and checks which events fire and at what microsecond.
 * Blocking or delaying the sole thread leaves nothing to run, so the clock jumps from event to
 * event until a wait ends or a timer handler starts. Other tests set or advance the clock
 * themselves, then have the kernel process what came due. The expected times build on a vblank
 * period of 16683.
 */
#include <vector>

#include "kernel_fixture.h"

namespace kernel_test {
namespace {

using kelvane::Thread;
using kelvane::ThreadStatus;
using kelvane::WaitKind;
using kelvane::WaitState;

class VirtualClock : public KernelTest {};

TEST_F(VirtualClock, IdleJumpLandsOnTheVblank) {
    const int32_t loader = start_loader();
    std::vector<uint64_t> hooks;
    k().add_vblank_hook([&] { hooks.push_back(1); });
    k().add_vblank_hook([&] { hooks.push_back(2); });
    WaitState wait;
    wait.kind = WaitKind::vblank;
    wait.object = 1;
    // The result 0x31 is held through the wait and shows up in the thread's v0 once the vblank
    // wakes it.
    k().block(call_from(return_of(0)), wait, 0x31);
    EXPECT_EQ(k().clock_us, 16683u);
    EXPECT_EQ(k().vblank_count, 1u);
    EXPECT_EQ(k().last_vblank_us, 16683u);
    EXPECT_EQ(k().next_vblank_us, 33366u);
    EXPECT_EQ(hooks, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(k().current_thread, loader);
    EXPECT_EQ(ctx().gpr[kV0], 0x31u);

    // A starvation step that stays short of the next vblank runs none.
    k().clock_us = 32000;
    // The next vblank is at 33366, 1366 after this clock value: one step must fall short of it and
    // two must reach it.
    k().on_starvation(ctx());
    EXPECT_EQ(k().vblank_count, 1u);
    k().on_starvation(ctx());
    EXPECT_EQ(k().vblank_count, 2u);
}

TEST_F(VirtualClock, VblankWaitCountsVblanks) {
    struct Case {
        int32_t object;
        uint64_t vblanks;
    };
    // The object is the number of vblanks to wait for, and 0 waits for one just as 1 does.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
        SCOPED_TRACE(c.object);
        SetUp();
        start_loader();
        k().clock_us = 20000;  // between two vblanks
        // Takes the vblank at 16683, already due at 20000, so that it is not counted as part of
        // the wait. With a count of 3 the wait then ends at 4 * 16683 = 66732.
        k().process_timers();
        const uint64_t before = k().vblank_count;
        WaitState wait;
        wait.kind = WaitKind::vblank;
        wait.object = c.object;
        k().block(call_from(return_of(0)), wait, 0);
        EXPECT_EQ(k().vblank_count - before, c.vblanks);
        EXPECT_EQ(k().clock_us, k().last_vblank_us);
    }
}

TEST_F(VirtualClock, LongJumpCatchesUpEveryVblankAtItsOwnTime) {
    std::vector<uint64_t> at;
    k().add_vblank_hook([&] { at.push_back(k().last_vblank_us); });
    k().advance_clock(250000);
    k().process_timers();
    // 14 * 16683 = 233562 fits within 250000, while a fifteenth vblank would fall at 250245.
    ASSERT_EQ(at.size(), 14u);
    EXPECT_EQ(at.front(), 16683u);
    EXPECT_EQ(k().last_vblank_us, 233562u);
    // The clock never moves back.
    k().advance_clock(1000);
    EXPECT_EQ(k().clock_us, 250000u);
    // A period of 0 cannot hold the pass in place.
    k().vblank_period_us = 0;
    k().clock_us = 300000;
    k().process_timers();
    EXPECT_GT(k().next_vblank_us, 300000u);
}

TEST_F(VirtualClock, VTimerFiresAtItsScheduleAndFollowsItsHandler) {
    const int32_t loader = start_loader();
    k().clock_us = 5000;
    const int32_t uid = k().next_uid++;
    kelvane::VTimer& timer = k().vtimers[uid];
    timer.active = true;
    timer.started_at = 5000;
    timer.handler = 0x08830000;
    timer.common = 0xC0;
    // The schedule counts from the timer's start, not from clock zero: 5000 + 1000000 gives the
    // firing time 1005000.
    timer.schedule = 1000000;

    k().delay_current(call_from(return_of(0)), 10'000'000, 0);
    ASSERT_TRUE(k().in_interrupt);
    EXPECT_EQ(k().clock_us, 1005000u);
    EXPECT_EQ(ctx().pc, 0x08830000u);
    EXPECT_EQ(ctx().gpr[kA0], static_cast<uint32_t>(uid));
    EXPECT_EQ(ctx().gpr[kA1], 0x08180000u);
    EXPECT_EQ(ctx().gpr[kA2], 0x08180008u);
    EXPECT_EQ(ctx().gpr[kA3], 0xC0u);
    EXPECT_EQ(r().memory.load32(0x08180000), 1000000u);
    EXPECT_EQ(r().memory.load32(0x08180008), 1000000u);
    // While the handler runs the timer has no schedule, and no event lies in the past.
    EXPECT_EQ(k().next_event_us(), k().next_vblank_us);

    // A nonzero return value is added to the old schedule: 1000000 + 500000, plus the start at
    // 5000, fires again at 1505000.
    ctx().gpr[kV0] = 500000;
    k().interrupt_return_stub(ctx());
    ASSERT_TRUE(k().in_interrupt);
    EXPECT_EQ(k().clock_us, 1505000u);
    // Returning 0 removes the handler, so the thread's own delay is what ends next, at 5000 +
    // 10000000.
    ctx().gpr[kV0] = 0;
    k().interrupt_return_stub(ctx());
    EXPECT_EQ(k().vtimers[uid].handler, 0u);
    EXPECT_FALSE(k().in_interrupt);
    EXPECT_EQ(k().current_thread, loader);
    EXPECT_EQ(k().clock_us, 10'005'000u);
}

}  // namespace
}  // namespace kernel_test
