/*
 * Puts threads into the waiting state by hand, queues them on a semaphore, event flag, mutex or
 * mailbox, and then makes the kernel release, cancel, time out or remove them. waiter() fills in a
 * thread's wait record but leaves the queue alone, so a test lists the uid itself and can also
 * list uids that do not belong there. Object state such as a count or a pattern is set directly
 * before the kernel call, which acts on what it finds. The outcome is read from the thread's
 * status and v0, the result words in guest memory and what is left in the queue.
 */
#include <vector>

#include "kernel_fixture.h"

namespace kernel_test {
namespace {

using kelvane::Thread;
using kelvane::ThreadStatus;
using kelvane::WaitKind;
using kelvane::WaitQueue;

class WaitQueues : public KernelTest {
protected:
    void SetUp() override {
        // The override hides the base set-up, so it is called by name, and before the loader is
        // started on what it prepares.
        KernelTest::SetUp();
        start_loader();
    }

    // A started thread parked on an object as the thread-manager handlers park
    // one; the caller queues it.
    int32_t waiter(int index, WaitKind kind, int32_t object, uint32_t value, uint32_t mode = 0,
                   uint32_t result_address = 0) {
        // Callers give each thread of a test its own index.
        const int32_t uid = spawn("waiter", index, 0x30);
        Thread& t = thread(uid);
        t.status = ThreadStatus::waiting;
        t.wait.kind = kind;
        t.wait.object = object;
        t.wait.value = value;
        t.wait.mode = mode;
        t.wait.result_address = result_address;
        // A marker for v0: a successful wake stores 0 there, and a v0 that was already 0 would
        // hide a wake that forgot to write it.
        t.context.gpr[kV0] = 0xDEAD;
        return uid;
    }

    // The three conditions must hold together, so a thread made ready with its wait record still
    // filled in does not count as woken.
    bool woken_with(int32_t uid, uint32_t v0) {
        const Thread& t = thread(uid);
        return t.status == ThreadStatus::ready && t.context.gpr[kV0] == v0 &&
               t.wait.kind == WaitKind::none;
    }
    // Looks at the status alone; v0 and the wait record are not checked.
    bool still_waiting(int32_t uid) { return thread(uid).status == ThreadStatus::waiting; }
};

TEST_F(WaitQueues, SemaphoreServesTheHeadFirst) {
    kelvane::Semaphore& s = k().semaphores[500];
    s.count = 1;
    const int32_t wants_two = waiter(1, WaitKind::sema, 500, 2);
    const int32_t wants_one = waiter(2, WaitKind::sema, 500, 1);
    s.waiters = {wants_two, wants_one};

    // The head blocks the smaller request behind it.
    k().release_semaphore_waiters(500);
    EXPECT_TRUE(still_waiting(wants_two));
    EXPECT_TRUE(still_waiting(wants_one));
    EXPECT_EQ(s.count, 1);

    // Now the head's request is met exactly: 2 - 2 leaves 0, so the second thread moves up to the
    // head but has to wait for the next unit.
    s.count = 2;
    k().release_semaphore_waiters(500);
    EXPECT_TRUE(woken_with(wants_two, 0));
    EXPECT_TRUE(still_waiting(wants_one));
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.waiters, WaitQueue{wants_one});

    s.count = 1;
    k().release_semaphore_waiters(500);
    EXPECT_TRUE(woken_with(wants_one, 0));
    EXPECT_TRUE(s.waiters.empty());
    // Nothing for a UID that names no semaphore.
    k().release_semaphore_waiters(501);
}

// A request that is negative as a signed value is refused, even where the count is the larger
// number.
TEST_F(WaitQueues, SemaphoreCountAndRequestCompareAsSignedValues) {
    struct Case {
        int32_t count;
        uint32_t wanted;
        bool served;
        int32_t count_after;
    };
    // Read as unsigned, a count of -1 would be 0xFFFFFFFF and would cover the request for 1. Read
    // as signed, 0xFFFFFFFF is -1, which a count of 5 exceeds, yet that row stays unserved with
    // its count unchanged. The rows with 3 and 0x7FFFFFFF show that an equal count is enough.
    const Case cases[] = {
        {-1, 1, false, -1},
        {-5, 0x80000000, false, -5},
        {0, 1, false, 0},
        {5, 0xFFFFFFFF, false, 5},
        {5, 0x80000000, false, 5},
        {3, 3, true, 0},
        {0x7FFFFFFF, 0x7FFFFFFF, true, 0},
        {7, 2, true, 5},
    };
    // The index picks both the thread and the semaphore (601, 602 and so on), so an unserved
    // waiter of one case is not in the queue of the next.
    int index = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        kelvane::Semaphore& s = k().semaphores[600 + index];
        s.count = c.count;
        const int32_t uid = waiter(index, WaitKind::sema, 600 + index, c.wanted);
        s.waiters = {uid};
        k().release_semaphore_waiters(600 + index);
        EXPECT_EQ(thread(uid).status, c.served ? ThreadStatus::ready : ThreadStatus::waiting);
        EXPECT_EQ(s.count, c.count_after);
        ++index;
    }
}

TEST_F(WaitQueues, StaleEntriesAreDropped) {
    kelvane::Semaphore& s = k().semaphores[500];
    // Semaphore 501 exists, so the thread waiting on it has a real object and is rejected here
    // only because that object is not 500.
    k().semaphores[501] = kelvane::Semaphore{};
    s.count = 1;
    const int32_t ready = spawn("ready", 1, 0x30);
    const int32_t elsewhere = waiter(2, WaitKind::sema, 501, 1);
    const int32_t flag_waiter = waiter(3, WaitKind::eventflag, 500, 1);
    const int32_t served = waiter(4, WaitKind::sema, 500, 1);
    // Four entries that must not be served stand before the real one: a uid without a thread, a
    // thread that is not waiting, one waiting on another semaphore, and one waiting on an event
    // flag that shares the number 500. None of them may block the queue or use up the single unit
    // of count.
    s.waiters = {4242, ready, elsewhere, flag_waiter, served};
    k().release_semaphore_waiters(500);
    EXPECT_TRUE(woken_with(served, 0));
    // Dropping an entry only takes it out of this queue; the thread itself goes on waiting for its
    // own object.
    EXPECT_TRUE(still_waiting(elsewhere));
    EXPECT_TRUE(still_waiting(flag_waiter));
    EXPECT_TRUE(s.waiters.empty());
    EXPECT_EQ(s.count, 0);
}

// Unlike the semaphore's queue, this one is walked to the end: a waiter that does not match is
// passed over, and each served waiter may change the pattern the next one is tested against.
TEST_F(WaitQueues, EventFlagServesInQueueOrderWithClearsAsTheyGo) {
    constexpr uint32_t kBits1 = 0x08A80000;
    constexpr uint32_t kBits2 = 0x08A80004;
    constexpr uint32_t kBits3 = 0x08A80008;
    struct Case {
        const char* name;
        uint32_t pattern;
        struct Waiter {
            uint32_t bits;
            uint32_t mode;
            bool served;
            uint32_t seen;  // what its result word receives when served
        } waiters[3];
        uint32_t pattern_after;
    };
    // Mode 0x01 accepts any wanted bit, 0x10 clears the whole pattern and 0x20 clears only the
    // wanted bits. In the last case the pattern 0x7 serves the first waiter unchanged; the second
    // sees 0x7 and clears 0x3, so the third sees 0x4.
    const Case cases[] = {
        {"a clearing waiter keeps a later one from matching",
         0x1,
         {{0x1, 0x20, true, 0x1}, {0x1, 0x01, false, 0}, {0x2, 0x01, false, 0}},
         0x0},
        {"clear all writes the pattern before clearing",
         0x3,
         {{0x1, 0x11, true, 0x3}, {0x2, 0x00, false, 0}, {0x4, 0x01, false, 0}},
         0x0},
        {"non-matching waiters keep their places",
         0x5,
         {{0x2, 0x00, false, 0}, {0x5, 0x00, true, 0x5}, {0x4, 0x21, true, 0x5}},
         0x1},
        {"one set serves several",
         0x7,
         {{0x1, 0x01, true, 0x7}, {0x3, 0x20, true, 0x7}, {0x4, 0x00, true, 0x4}},
         0x4},
    };
    // Thread indexes and flag uids keep counting across the cases, so each case starts with fresh
    // threads and an empty queue.
    int next_index = 1;
    int32_t object = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelvane::EventFlag& flag = k().event_flags[object];
        flag.pattern = c.pattern;
        const uint32_t words[3] = {kBits1, kBits2, kBits3};
        int32_t uids[3];
        for (int i = 0; i < 3; ++i) {
            // The three words are shared by all cases, so the marker is written again each time;
            // it tells an untouched word from one that received a pattern.
            r().memory.store32(words[i], 0xCCCCCCCC);
            uids[i] = waiter(next_index++, WaitKind::eventflag, object, c.waiters[i].bits,
                             c.waiters[i].mode, words[i]);
            flag.waiters.push_back(uids[i]);
        }
        k().release_event_flag_waiters(object);
        // Collects the unserved uids in queue order, so the comparison below checks their order as
        // well as their presence.
        WaitQueue left;
        for (int i = 0; i < 3; ++i) {
            if (c.waiters[i].served) {
                EXPECT_TRUE(woken_with(uids[i], 0)) << i;
                EXPECT_EQ(r().memory.load32(words[i]), c.waiters[i].seen) << i;
            } else {
                EXPECT_TRUE(still_waiting(uids[i])) << i;
                EXPECT_EQ(r().memory.load32(words[i]), 0xCCCCCCCCu) << i;
                left.push_back(uids[i]);
            }
        }
        EXPECT_EQ(flag.waiters, left);
        EXPECT_EQ(flag.pattern, c.pattern_after);
        ++object;
    }
}

TEST_F(WaitQueues, TerminatedEventFlagWaiterIsErasedAtTheNextSet) {
    kelvane::EventFlag& flag = k().event_flags[700];
    const int32_t gone = waiter(1, WaitKind::eventflag, 700, 0x8);
    const int32_t stays = waiter(2, WaitKind::eventflag, 700, 0x8);
    flag.waiters = {gone, stays};
    // Termination of a thread whose queue entry is left behind.
    thread(gone).status = ThreadStatus::dormant;
    // This bit matches neither waiter, so the first entry can only disappear because its thread is
    // no longer waiting.
    flag.pattern = 0x1;
    k().release_event_flag_waiters(700);
    EXPECT_EQ(flag.waiters, WaitQueue{stays});
}

TEST_F(WaitQueues, EventFlagMatches) {
    struct Case {
        uint32_t pattern, wanted, mode;
        bool matches;
    };
    // Without 0x01 all wanted bits must be set: 0x3 & 0x5 is 0x1, not 0x5, so the first row fails,
    // while with 0x01 that one shared bit is enough. The clearing bits 0x10 and 0x20 do not affect
    // the match.
    const Case cases[] = {
        {0x3, 0x5, 0x00, false}, {0x3, 0x5, 0x01, true}, {0x7, 0x5, 0x00, true},
        {0x0, 0x1, 0x01, false}, {0x3, 0x5, 0x21, true}, {0xF, 0xF, 0x10, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelvane::Kernel::event_flag_matches(c.pattern, c.wanted, c.mode), c.matches)
            << c.pattern << " " << c.wanted << " " << c.mode;
    }
}

TEST_F(WaitQueues, MutexGoesToTheOlderWaiter) {
    kelvane::Mutex& m = k().mutexes[800];
    // While the mutex has an owner, a release call hands it to nobody.
    m.owner = k().current_thread;
    m.lock_count = 1;
    const int32_t older = waiter(1, WaitKind::mutex, 800, 3);
    const int32_t newer = waiter(2, WaitKind::mutex, 800, 1);
    // The leading uid names no thread and must not keep the older waiter from its turn.
    m.waiters = {4242, older, newer};

    k().release_mutex_waiters(800);
    EXPECT_TRUE(still_waiting(older));

    // An owner of 0 marks the mutex as free.
    m.owner = 0;
    m.lock_count = 0;
    k().release_mutex_waiters(800);
    EXPECT_TRUE(woken_with(older, 0));
    EXPECT_TRUE(still_waiting(newer));
    EXPECT_EQ(m.owner, older);
    // The count comes from the waiter's requested value, 3, so the new owner holds the mutex as
    // many times as it asked for.
    EXPECT_EQ(m.lock_count, 3);
    EXPECT_EQ(m.waiters, WaitQueue{newer});
}

TEST_F(WaitQueues, MailboxMessagesGoToWaitersInOrder) {
    constexpr uint32_t kTimeout = 0x08A80000;
    constexpr uint32_t kResult1 = 0x08A80010;
    constexpr uint32_t kResult2 = 0x08A80014;
    kelvane::Mailbox& box = k().mailboxes[900];
    const int32_t timed_out = waiter(1, WaitKind::mailbox, 900, 0, 0, kResult1);
    const int32_t receiver = waiter(2, WaitKind::mailbox, 900, 0, 0, kResult2);
    box.waiters = {timed_out, receiver};
    Thread& t = thread(timed_out);
    // waiter() sets no timeout, so these fields are filled in here; has_deadline goes with the
    // deadline value.
    t.wait.timeout_address = kTimeout;
    t.wait.deadline = 100;
    t.wait.has_deadline = true;
    r().memory.store32(kTimeout, 100);

    // The timed-out receive leaves the queue.
    k().clock_us = 100;
    // The clock equals the deadline, which already counts as expired, and the time left written
    // back is 100 - 100 = 0.
    k().process_timers();
    EXPECT_TRUE(woken_with(timed_out, kelvane::kErrorWaitTimeout));
    EXPECT_EQ(r().memory.load32(kTimeout), 0u);
    EXPECT_EQ(box.waiters, WaitQueue{receiver});

    box.messages = {0x08B00000, 0x08B00100};
    k().release_mailbox_waiters(900);
    EXPECT_TRUE(woken_with(receiver, 0));
    // The message goes to the word at the waiter's result address; v0 carries only the status.
    EXPECT_EQ(r().memory.load32(kResult2), 0x08B00000u);
    EXPECT_EQ(r().memory.load32(kResult1), 0u);
    EXPECT_TRUE(box.waiters.empty());
    // The second message waits for a later receive.
    EXPECT_EQ(box.messages, std::deque<uint32_t>{0x08B00100});
}

TEST_F(WaitQueues, CancelWakesEveryWaiterWithItsTimeLeft) {
    constexpr uint32_t kWords = 0x08A80000;
    WaitQueue& queue = k().semaphores[500].waiters;
    int32_t uids[3];
    k().clock_us = 1000;
    for (int i = 0; i < 3; ++i) {
        uids[i] = waiter(i + 1, WaitKind::sema, 500, 1);
        Thread& t = thread(uids[i]);
        t.wait.timeout_address = kWords + 4 * static_cast<uint32_t>(i);
        // Against a clock of 1000 the deadlines 1000, 1500 and 2000 leave 0, 500 and 1000
        // microseconds.
        t.wait.deadline = 1000 + 500 * static_cast<uint64_t>(i);
        t.wait.has_deadline = true;
        // Without the marker, the first thread's remaining time of 0 could not be told from a word
        // nobody wrote.
        r().memory.store32(t.wait.timeout_address, 0xCCCCCCCC);
        queue.push_back(uids[i]);
    }
    const int32_t not_waiting = spawn("ready", 5, 0x30);
    // A thread that is not waiting leaves the queue with the others, but its v0 must keep the
    // marker set below.
    queue.push_back(not_waiting);
    thread(not_waiting).context.gpr[kV0] = 0x1111;

    k().cancel_waiters(queue, kelvane::kErrorWaitDeleted);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(woken_with(uids[i], kelvane::kErrorWaitDeleted)) << i;
        EXPECT_EQ(r().memory.load32(kWords + 4 * static_cast<uint32_t>(i)), 500u * static_cast<uint32_t>(i));
    }
    EXPECT_EQ(thread(not_waiting).context.gpr[kV0], 0x1111u);
    EXPECT_TRUE(queue.empty());
}

TEST_F(WaitQueues, RemoveWaiterTakesOutOneEntryAndKeepsTheOrder) {
    const int32_t a = waiter(1, WaitKind::sema, 500, 1);
    const int32_t b = waiter(2, WaitKind::sema, 500, 1);
    // The thread is listed twice and only its first entry goes; 77 names no thread and stays,
    // since removal does not tidy up other entries.
    k().semaphores[500].waiters = {b, a, b, 77};
    k().remove_waiter(thread(b));
    EXPECT_EQ(k().semaphores[500].waiters, (WaitQueue{a, b, 77}));
    struct Case {
        WaitKind kind;
        WaitQueue* queue;
    };
    // One thread stands in three queues under the same number, so only its wait kind, set in the
    // loop, decides which queue loses it.
    const int32_t c = waiter(3, WaitKind::none, 500, 0);
    k().event_flags[500].waiters = {c};
    k().mutexes[500].waiters = {c};
    k().mailboxes[500].waiters = {c};
    const Case cases[] = {
        {WaitKind::eventflag, &k().event_flags[500].waiters},
        {WaitKind::mutex, &k().mutexes[500].waiters},
        {WaitKind::mailbox, &k().mailboxes[500].waiters},
    };
    for (const Case& kase : cases) {
        thread(c).wait.kind = kase.kind;
        k().remove_waiter(thread(c));
        EXPECT_TRUE(kase.queue->empty());
    }
    // Kinds without a queue, and objects that are gone, change nothing.
    thread(c).wait.kind = WaitKind::delay;
    k().remove_waiter(thread(c));
    thread(c).wait.kind = WaitKind::sema;
    thread(c).wait.object = 12345;
    k().remove_waiter(thread(c));
    EXPECT_EQ(k().semaphores[500].waiters, (WaitQueue{a, b, 77}));
}

}  // namespace
}  // namespace kernel_test
