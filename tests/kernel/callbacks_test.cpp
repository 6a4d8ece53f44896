// PSP callbacks: notifications are counted, and delivered as interrupt-style
// calls to the thread that owns them when it processes callbacks, including
// while it waits in a CB form.
#include "kernel_fixture.h"

namespace kernel_test {
namespace {

using kelvane::ThreadStatus;
using kelvane::WaitKind;
using kelvane::WaitState;

constexpr uint32_t kEntry = 0x08850000;

class Callbacks : public KernelTest {
protected:
    int32_t create_callback(int32_t owner, uint32_t entry = kEntry, uint32_t common = 0xC0) {
        const int32_t uid = k().next_uid++;
        kelvane::Callback& callback = k().callbacks[uid];
        callback.name = "cb";
        callback.entry = entry;
        callback.common = common;
        callback.owner = owner;
        return uid;
    }

    // The live context is the callback's interrupt frame.
    void expect_callback_frame(uint32_t count, uint32_t argument, uint32_t common) {
        ASSERT_TRUE(k().in_interrupt);
        EXPECT_EQ(ctx().pc, kEntry);
        EXPECT_EQ(ctx().gpr[kA0], count);
        EXPECT_EQ(ctx().gpr[kA1], argument);
        EXPECT_EQ(ctx().gpr[kA2], common);
        EXPECT_EQ(ctx().gpr[kA3], 0u);
        EXPECT_EQ(ctx().gpr[kSp], kelvane::kInterruptStackTop);
        EXPECT_EQ(ctx().gpr[kRa], kelvane::kInterruptReturnStub);
        EXPECT_EQ(ctx().gpr[kGpReg], kGp);
    }
};

TEST_F(Callbacks, NotifiedTwiceRunsOnceWithTheCountAndTheLastArgument) {
    const int32_t loader = start_loader();
    const int32_t cb = create_callback(loader);
    k().notify_callback(cb, 0x11);
    k().notify_callback(cb, 0x22);
    k().notify_callback(9999, 1);  // no such callback: nothing happens
    EXPECT_TRUE(k().pending_interrupts.empty());

    ASSERT_TRUE(k().deliver_callbacks());
    EXPECT_FALSE(k().callbacks[cb].notified);
    EXPECT_EQ(k().callbacks[cb].notify_count, 0u);
    k().finish(call_from(return_of(0)), 0x77);
    expect_callback_frame(2, 0x22, 0xC0);

    k().interrupt_return_stub(ctx());
    EXPECT_FALSE(k().in_interrupt);
    EXPECT_EQ(k().current_thread, loader);
    EXPECT_EQ(ctx().pc, return_of(0));
    EXPECT_EQ(ctx().gpr[kV0], 0x77u);
    EXPECT_FALSE(k().deliver_callbacks());
}

TEST_F(Callbacks, OnlyTheOwnerReceivesThem) {
    const int32_t loader = start_loader();
    const int32_t other = spawn("other", 1, 0x30);
    const int32_t theirs = create_callback(other);
    const int32_t no_entry = create_callback(loader, 0);
    k().notify_callback(theirs, 1);
    k().notify_callback(no_entry, 2);
    EXPECT_FALSE(k().deliver_callbacks());
    EXPECT_TRUE(k().callbacks[theirs].notified);
    EXPECT_TRUE(k().callbacks[no_entry].notified);  // stays notified without an entry

    // Nothing is delivered inside an interrupt handler or outside a thread.
    k().in_interrupt = true;
    EXPECT_FALSE(k().deliver_callbacks());
    k().in_interrupt = false;
    k().current_thread = 0;
    EXPECT_FALSE(k().deliver_callbacks());
    k().current_thread = loader;

    // The owner takes its callback when it processes callbacks.
    k().delay_current(call_from(return_of(0)), 100, 0);
    ASSERT_EQ(k().current_thread, other);
    ASSERT_TRUE(k().deliver_callbacks());
    k().finish(call_from(return_of(1)), 0);
    expect_callback_frame(1, 1, 0xC0);
}

// A thread that processed its callbacks and went to wait in a CB form
// receives a callback notified afterwards while it keeps waiting; a plain
// wait leaves the notification for the thread's next callback check.
TEST_F(Callbacks, ReachAThreadWaitingInACallbackForm) {
    struct Case {
        WaitKind kind;
        bool cb_form;
    };
    for (const Case& c : {Case{WaitKind::sleep, true}, Case{WaitKind::delay, true},
                          Case{WaitKind::sleep, false}}) {
        SCOPED_TRACE(std::string(kelvane::wait_kind_name(c.kind)) + (c.cb_form ? " CB" : ""));
        SetUp();
        const int32_t owner = start_loader();
        const int32_t other = spawn("other", 1, 0x30);
        const int32_t cb = create_callback(owner);
        if (c.cb_form) {
            EXPECT_FALSE(k().deliver_callbacks());
        }
        if (c.kind == WaitKind::sleep) {
            WaitState wait;
            wait.kind = WaitKind::sleep;
            k().block(call_from(return_of(0)), wait, 0);
        } else {
            k().delay_current(call_from(return_of(0)), 50'000, 0);
        }
        ASSERT_EQ(k().current_thread, other);
        EXPECT_EQ(thread(owner).wait.callbacks, c.cb_form);

        // The other thread's HLE call notifies it, for example a finished
        // asynchronous read.
        k().notify_callback(cb, 0x5A);
        k().finish(call_from(return_of(1)), 3);
        if (!c.cb_form) {
            EXPECT_FALSE(k().in_interrupt);
            EXPECT_TRUE(k().callbacks[cb].notified);
            EXPECT_EQ(k().current_thread, other);
            EXPECT_EQ(ctx().gpr[kV0], 3u);
            continue;
        }
        expect_callback_frame(1, 0x5A, 0xC0);
        EXPECT_FALSE(k().callbacks[cb].notified);
        EXPECT_EQ(k().current_thread, owner) << "the callback runs as its owner";
        k().interrupt_return_stub(ctx());
        // The notifying thread goes on; the owner still waits.
        EXPECT_EQ(k().current_thread, other);
        EXPECT_EQ(ctx().pc, return_of(1));
        EXPECT_EQ(ctx().gpr[kV0], 3u);
        EXPECT_EQ(thread(owner).status, ThreadStatus::waiting);
        EXPECT_EQ(thread(owner).wait.kind, c.kind);
    }
}

// A notification that comes while no thread runs (all wait, say, for the
// clock) starts the callback from the scheduler: it too runs as its owner.
TEST_F(Callbacks, RunAsTheirOwnerWhenNoThreadIsCurrent) {
    const int32_t owner = start_loader();
    const int32_t cb = create_callback(owner);
    EXPECT_FALSE(k().deliver_callbacks());
    // The host's poll at the start of the scheduler's pass, once the owner
    // waits and before anything else runs.
    bool notified = false;
    k().poll_hook = [&] {
        if (!notified) {
            notified = true;
            EXPECT_EQ(k().current_thread, 0);
            k().notify_callback(cb, 0x77);
        }
    };
    k().delay_current(call_from(return_of(0)), 50'000, 0);
    k().poll_hook = nullptr;
    ASSERT_TRUE(notified);
    EXPECT_TRUE(k().interrupt_from_scheduler);
    expect_callback_frame(1, 0x77, 0xC0);
    EXPECT_EQ(k().current_thread, owner);
    k().interrupt_return_stub(ctx());
    // The scheduler goes on from where it was: the delay runs out and the
    // owner resumes after its call.
    EXPECT_FALSE(k().in_interrupt);
    EXPECT_EQ(k().current_thread, owner);
    EXPECT_EQ(ctx().pc, return_of(0));
}

TEST_F(Callbacks, ACallbackCheckThatFinishesMarksNoLaterWait) {
    const int32_t loader = start_loader();
    spawn("other", 1, 0x30);
    const int32_t cb = create_callback(loader);
    // sceKernelCheckCallback, then a plain sleep in a later call.
    k().deliver_callbacks();
    k().finish(call_from(return_of(0)), 0);
    WaitState wait;
    wait.kind = WaitKind::sleep;
    k().block(call_from(return_of(1)), wait, 0);
    EXPECT_FALSE(thread(loader).wait.callbacks);
    k().notify_callback(cb, 1);
    EXPECT_TRUE(k().pending_interrupts.empty());
}

}  // namespace
}  // namespace kernel_test
