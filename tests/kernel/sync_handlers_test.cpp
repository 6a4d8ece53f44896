// The semaphore, event-flag, mutex, lightweight-mutex and stack-extension
// handlers under guest programs that use them as a game does, and edge cases
// called directly on a prepared context.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "handler_test_support.h"

namespace kernel_test {
namespace {

// These codes are written out here and not taken from the kernel's own constants, so a code
// changed there fails the tests instead of changing the expectation with it.
constexpr uint32_t kIllegalEntry = 0x80020192;
constexpr uint32_t kIllegalMode = 0x80020195;
constexpr uint32_t kNoSemaphore = 0x80020199;
constexpr uint32_t kNoEventFlag = 0x8002019A;
constexpr uint32_t kCannotWait = 0x800201A7;
constexpr uint32_t kTimeout = 0x800201A8;
constexpr uint32_t kSemaphoreShort = 0x800201AD;
constexpr uint32_t kSemaphoreOverflow = 0x800201AE;
constexpr uint32_t kConditionNotMet = 0x800201AF;
constexpr uint32_t kAlreadyWaited = 0x800201B0;
constexpr uint32_t kNoBits = 0x800201B1;
constexpr uint32_t kDeleted = 0x800201B5;
constexpr uint32_t kInvalidCount = 0x800201BD;
constexpr uint32_t kNoMutex = 0x800201C3;
constexpr uint32_t kMutexLocked = 0x800201C4;
constexpr uint32_t kNotOwner = 0x800201C5;
constexpr uint32_t kUnlockTooMany = 0x800201C7;
constexpr uint32_t kRelocked = 0x800201C8;

// Still waiting: the guest programs start every result word at -1.
constexpr uint32_t kPending = 0xFFFFFFFF;
// Expected where a call must leave its output word alone, as when an event-flag wait times out.
constexpr uint32_t kUntouched = 0xDEADBEEF;

constexpr const char* kThreadMan = "ThreadManForUser";
constexpr const char* kKernelLibrary = "Kernel_Library";

// Gives the tests two ways in. A guest program can be run to its end and judged by the words it
// left in its memory, or one handler can be called by name on the live context with call(). Both
// need the handler groups registered below. The test suites further down are aliases of this class
// and differ in name alone.
class SyncHandlerTest : public HandlerTest {
protected:
    void register_groups(kelvane::HleRegistrar& groups) override {
        kelvane::register_semaphores(groups);
        kelvane::register_event_flags(groups);
        kelvane::register_mutexes(groups);
        kelvane::register_lightweight_mutexes(groups);
        kelvane::register_stack_extension(groups);
    }

    // This overload takes a symbol name and hides the base class's version, which takes an
    // address, so that one has to be called with its class name.
    std::vector<uint8_t> bytes(const std::string& symbol, uint32_t count) const {
        return HandlerTest::bytes(symbols.address(symbol), count);
    }

    // The guest programs log their steps as numbers in an array. Reading just order_length entries
    // leaves out the unused tail.
    std::vector<uint32_t> order() const { return words("order", word("order_length")); }

    // Looks up the function's id within its module and makes the call as the current thread. ret
    // picks the return address, return_of(1) by default, which is where the thread is expected to
    // resume. If the call blocks, another thread's context may be live afterwards, so the tests
    // ignore the result then.
    uint32_t call(const std::string& function, std::vector<uint32_t> args,
                  const std::string& module = kThreadMan, int ret = 1) {
        return call_in(module, nid_of(module, function), function, std::move(args), ret);
    }
};

// Words expected in guest memory from symbol onwards. The length of the list also decides how many
// are read, so a longer list checks more words.
struct WordCase {
    const char* symbol;
    std::vector<uint32_t> expected;
};

using Semaphores = SyncHandlerTest;
using EventFlags = SyncHandlerTest;
using Mutexes = SyncHandlerTest;
using StackExtension = SyncHandlerTest;

TEST_F(Semaphores, GuestProgramWaitsSignalsTimesOutAndDeletes) {
    // The checks come after the whole program has ended, so states from the middle, such as a
    // waiter still pending, are visible through the copies the program stored on its way.
    run_program("sync_semaphores");
    // Lists with two words hold one result for each of two waiters. The timeout words follow the
    // time-left rule: 0 where the wait timed out, and 99000 us left over in served_word.
    const WordCase cases[] = {
        {"create_zero_zero", {kInvalidCount}},
        {"create_two_one", {kInvalidCount}},
        {"create_negative", {kInvalidCount}},
        // Nobody served by the first signal (the head wants 2), and neither a
        // poll nor a wait takes the unit past the queue.
        {"strict_first_signal", {0}},
        {"strict_after_first", {kSemaphoreShort}},
        {"strict_wait_behind", {kTimeout}},
        {"strict_after_second", {kPending}},
        {"strict_want2_result", {0}},
        {"strict_want1_result", {0}},
        {"burst_signal_4", {kSemaphoreOverflow}},
        {"burst_signal_3", {0}},
        {"burst_results", {0, 0}},
        // Both served from 3, leaving 1.
        {"burst_poll_1", {0}},
        {"burst_poll_again", {kSemaphoreShort}},
        {"timeout_result", {kTimeout}},
        {"timeout_word", {0}},
        {"zero_timeout_result", {kTimeout}},
        {"zero_timeout_word", {0}},
        {"served_result", {0}},
        {"served_word", {99000}},
        {"delete_result", {0}},
        {"delete_results", {kDeleted, kDeleted}},
        {"delete_again", {kNoSemaphore}},
        // From 1 to -1: no poll and no signal that leaves the count below the
        // request serves anybody.
        {"negative_signal", {0}},
        {"negative_poll", {kSemaphoreShort}},
        {"negative_first_signal", {0}},
        {"negative_waiter_after_first", {kPending}},
        {"negative_second_signal", {0}},
        {"negative_waiter_result", {0}},
        {"check_wait_zero", {kInvalidCount}},
        {"check_wait_above_max", {kInvalidCount}},
        {"check_poll_zero", {kInvalidCount}},
        // A poll never compares with the maximum: only the count is short.
        {"check_poll_above_max", {kSemaphoreShort}},
        {"wait_cb_result", {0}},
        {"queued_poll", {kSemaphoreShort}},
        {"unknown_signal", {kNoSemaphore}},
        {"unknown_wait", {kNoSemaphore}},
        {"unknown_poll", {kNoSemaphore}},
        {"unknown_delete", {kNoSemaphore}},
    };
    for (const WordCase& c : cases) {
        EXPECT_EQ(words(c.symbol, static_cast<uint32_t>(c.expected.size())), c.expected)
            << c.symbol;
    }
    // A uid is positive as a signed number, while the error codes above have the top bit set and
    // read as negative, so this tells success from failure.
    EXPECT_GT(static_cast<int32_t>(word("create_one_one")), 0);

    // Waiters of better priority than main run as soon as a signal serves
    // them, oldest first; the deleted semaphore's waiters both wake.
    EXPECT_EQ(order(), (std::vector<uint32_t>{1, 21, 2, 11, 3, 31, 32, 4, 41, 51, 52, 5, 61, 71}));

    // Looks at what the kernel still holds after the program. Semaphores are matched by name
    // because their uids are given out at run time.
    std::map<std::string, int32_t> counts;
    for (const auto& [uid, semaphore] : k().semaphores) {
        EXPECT_TRUE(semaphore.waiters.empty()) << semaphore.name;
        counts[semaphore.name] = semaphore.count;
    }
    EXPECT_EQ(counts.count("doomed"), 0u);
    // The count went down to -1 and came back up through two signals. At 0 the last unit has gone
    // to the waiter and none is left over.
    EXPECT_EQ(counts.at("negative"), 0);
    EXPECT_EQ(counts.at("checks"), 0);
}

TEST_F(Semaphores, SignalsStayWithinThirtyTwoBits) {
    start_loader();
    const int32_t helper = spawn("helper", 1, 0x30);
    // The arguments are name, attribute, initial count and maximum. big starts one below the
    // largest signed 32-bit value, so a signal of 2 already passes it. low starts at 0 to test the
    // other end.
    const uint32_t big = call("sceKernelCreateSema", {0, 0, 0x7FFFFFFE, 0x7FFFFFFF});
    const uint32_t low = call("sceKernelCreateSema", {0, 0, 0, 5});
    // The loader queues for more than the count holds and the helper runs.
    call("sceKernelWaitSema", {big, 0x7FFFFFFF, 0});
    // The signals below have to come from a thread that is not the waiter, so the test is
    // pointless unless the helper has taken over.
    ASSERT_EQ(k().current_thread, helper);

    struct Case {
        uint32_t sema;
        uint32_t signal;
        uint32_t expected;
        int32_t count_after;
    };
    const Case cases[] = {
        // 0x7FFFFFFE + 2 minus one queued waiter is the maximum, but the
        // count itself would not fit.
        {big, 2, kSemaphoreOverflow, 0x7FFFFFFE},
        {big, 1, 0, 0},
        {low, 0x80000000, 0, std::numeric_limits<int32_t>::min()},
        {low, 0xFFFFFFFF, kInvalidCount, std::numeric_limits<int32_t>::min()},
    };
    // The cases build on each other. Signalling big with 1 brings it to 0x7FFFFFFF, which the
    // loader's request takes whole, leaving 0. 0x80000000 is the lowest signed value and takes low
    // from 0 down to it. 0xFFFFFFFF is -1, which would wrap the count, so it is refused and the
    // count stays.
    for (const Case& c : cases) {
        EXPECT_EQ(call("sceKernelSignalSema", {c.sema, c.signal}), c.expected) << c.signal;
        EXPECT_EQ(k().semaphores.at(static_cast<int32_t>(c.sema)).count, c.count_after)
            << c.signal;
    }
    // The second signal of the big semaphore served the loader.
    EXPECT_EQ(thread(k().threads.begin()->first).status, kelvane::ThreadStatus::running);
}

// A wait that the kernel refuses leaves no queue entry behind: a later
// caller is still served at once.
TEST_F(SyncHandlerTest, WaitsOutsideAThreadAreRefusedAndQueueNobody) {
    // The loader is not started yet, so there is no thread that could be put to sleep.
    ASSERT_EQ(k().current_thread, 0);
    constexpr uint32_t kWorkArea = 0x08980000;
    const uint32_t sema = call("sceKernelCreateSema", {0, 0, 0, 1});
    const uint32_t flag = call("sceKernelCreateEventFlag", {0, 0, 0});
    const uint32_t mutex = call("sceKernelCreateMutex", {0, 0, 0});
    const uint32_t lw_mutex = call("sceKernelCreateLwMutex", {kWorkArea, 0, 0, 0});
    ASSERT_EQ(lw_mutex, 0u);
    // The fifth word of the work area holds the uid. The kernel keeps the lightweight mutex in the
    // same map as the ordinary ones, so it can be changed there below.
    const int32_t lw_uid = static_cast<int32_t>(r().memory.load32(kWorkArea + 16));

    // Owned by a thread that is not the caller, so the locks must wait.
    k().mutexes.at(static_cast<int32_t>(mutex)).owner = 999;
    k().mutexes.at(static_cast<int32_t>(mutex)).lock_count = 1;
    k().mutexes.at(lw_uid).owner = 999;
    k().mutexes.at(lw_uid).lock_count = 1;

    struct Case {
        const char* function;
        std::vector<uint32_t> args;
        const char* module;
        // Points at the queue inside the kernel's own object, so it shows the state after the call
        // and not a copy from before it. The cases neither create nor delete objects, so the
        // pointers stay valid.
        const kelvane::WaitQueue* queue;
    };
    const Case cases[] = {
        {"sceKernelWaitSema", {sema, 1, 0}, kThreadMan,
         &k().semaphores.at(static_cast<int32_t>(sema)).waiters},
        {"sceKernelWaitEventFlag", {flag, 1, 0, 0, 0}, kThreadMan,
         &k().event_flags.at(static_cast<int32_t>(flag)).waiters},
        {"sceKernelLockMutex", {mutex, 1, 0}, kThreadMan,
         &k().mutexes.at(static_cast<int32_t>(mutex)).waiters},
        {"sceKernelLockLwMutex", {kWorkArea, 1, 0}, kKernelLibrary, &k().mutexes.at(lw_uid).waiters},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.function, c.args, c.module), kCannotWait) << c.function;
        EXPECT_TRUE(c.queue->empty()) << c.function;
    }
    // The fourth word of the work area is the guest's view of the queue length and must not count
    // the refused lock either.
    EXPECT_EQ(r().memory.load32(kWorkArea + 12), 0u);

    start_loader();
    // With a stale entry in the queue, this one unit could go to the waiter that does not exist,
    // and the wait on the next line would not return 0 at once.
    EXPECT_EQ(call("sceKernelSignalSema", {sema, 1}), 0u);
    EXPECT_EQ(call("sceKernelWaitSema", {sema, 1, 0}), 0u);
    EXPECT_EQ(call("sceKernelSetEventFlag", {flag, 1}), 0u);
    EXPECT_EQ(call("sceKernelWaitEventFlag", {flag, 1, 0, 0, 0}), 0u);
}

// The CB forms with a body of their own deliver the caller's notified
// callbacks before they wait or return; the lightweight lock's CB form does
// not.
TEST_F(SyncHandlerTest, CallbackFormsDeliverTheCallersCallbacksFirst) {
    constexpr uint32_t kWorkArea = 0x08980000;
    constexpr uint32_t kCallbackEntry = 0x08970000;
    const int32_t loader = start_loader();
    // The semaphore starts with one unit, the event flag with bit 1 set and the lightweight mutex
    // unlocked, so each wait can be met at once. Any detour seen below is therefore due to the
    // callback and not to blocking.
    const uint32_t sema = call("sceKernelCreateSema", {0, 0, 1, 1});
    const uint32_t flag = call("sceKernelCreateEventFlag", {0, 0, 1});
    call("sceKernelCreateLwMutex", {kWorkArea, 0, 0, 0});
    struct Case {
        const char* function;
        std::vector<uint32_t> args;
        const char* module;
        bool delivers;
    };
    const Case cases[] = {
        {"sceKernelWaitSemaCB", {sema, 1, 0}, kThreadMan, true},
        {"sceKernelWaitEventFlagCB", {flag, 1, 1, 0, 0}, kThreadMan, true},
        {"sceKernelLockLwMutexCB", {kWorkArea, 1, 0}, kKernelLibrary, false},
    };
    for (const Case& c : cases) {
        kelvane::Callback callback;
        callback.entry = kCallbackEntry;
        // A callback is bound to the thread that owns it, so the owner has to be the loader, which
        // makes the calls.
        callback.owner = loader;
        callback.notify_count = 1;
        callback.notified = true;
        // Keeps one callback in the kernel at a time. The check through begin() below relies on
        // it, because the lightweight case must find its own callback and not one from an earlier
        // case.
        k().callbacks.clear();
        // The uid is taken from the kernel's counter, so it cannot clash with an object created
        // later.
        k().callbacks[k().next_uid++] = callback;
        call(c.function, c.args, c.module);
        if (c.delivers) {
            // The callback runs as the call finishes; the thread resumes
            // with the wait's result once it returns.
            EXPECT_TRUE(k().in_interrupt) << c.function;
            EXPECT_EQ(ctx().pc, kCallbackEntry) << c.function;
            // Stands for the callback function returning. The loader then goes on at the address
            // its wait call would have returned to.
            k().interrupt_return_stub(ctx());
            EXPECT_EQ(ctx().pc, return_of(1)) << c.function;
        } else {
            // The flag is still set, so the callback has not been lost and can be delivered by a
            // later call.
            EXPECT_TRUE(k().callbacks.begin()->second.notified) << c.function;
        }
        EXPECT_FALSE(k().in_interrupt) << c.function;
        EXPECT_EQ(k().current_thread, loader) << c.function;
        // Zero is the result of the wait itself, the same whether a callback ran first or not.
        EXPECT_EQ(ctx().gpr[kV0], 0u) << c.function;
    }
}

TEST_F(EventFlags, GuestProgramPollsWaitsSetsClearsAndDeletes) {
    run_program("sync_event_flags");
    // The out words report the pattern that met the condition, before the wait's own clearing.
    // wait_or_clear_out is therefore still 0x3, while pattern_after_clear_bits is 0x3 with the
    // bits of 0x5 removed, which is 0x2.
    const WordCase cases[] = {
        {"mode_both_clears", {kIllegalMode}},
        {"mode_unknown_bit", {kIllegalMode}},
        {"bits_zero", {kNoBits}},
        {"unknown_wait", {kNoEventFlag}},
        {"unknown_poll", {kNoEventFlag}},
        {"unknown_set", {kNoEventFlag}},
        {"unknown_clear", {kNoEventFlag}},
        {"unknown_refer", {kNoEventFlag}},
        {"unknown_delete", {kNoEventFlag}},
        // Pattern 0x3 against the bits 0x5: AND fails and still reports the
        // pattern, OR holds, OR with the bit clear leaves 0x2.
        {"poll_and", {kConditionNotMet}},
        {"poll_and_out", {0x3}},
        {"wait_or", {0}},
        {"wait_or_out", {0x3}},
        {"wait_or_clear", {0}},
        {"wait_or_clear_out", {0x3}},
        {"pattern_after_clear_bits", {0x2}},
        {"and_waiter_before_set", {kPending}},
        {"and_waiter_result", {0}},
        {"and_waiter_out", {0x7}},
        // Without attribute 0x200 a second waiter is refused at once, yet a
        // condition that already holds is served.
        {"single_second", {kAlreadyWaited}},
        {"single_poll", {0}},
        {"single_poll_out", {0x2}},
        {"single_first_result", {0}},
        // The first waiter's clear-all keeps the same set from serving the
        // second; the next set does.
        {"multi_first_result", {0}},
        {"multi_first_out", {0x1}},
        {"multi_second_after_first_set", {kPending}},
        {"multi_pattern_after_first_set", {0}},
        {"multi_second_result", {0}},
        {"multi_second_out", {0x1}},
        {"clear_result", {0}},
        {"pattern_after_clear", {0xF0}},
        {"timeout_result", {kTimeout}},
        {"timeout_word", {0}},
        {"timeout_out", {kUntouched}},
        {"wait_cb_result", {0}},
        {"delete_result", {0}},
        {"delete_results", {kDeleted, kDeleted}},
        {"refer_full_result", {0}},
        {"refer_short_result", {0}},
        {"refer_zero_result", {0}},
        {"refer_null_result", {0}},
    };
    for (const WordCase& c : cases) {
        EXPECT_EQ(words(c.symbol, static_cast<uint32_t>(c.expected.size())), c.expected)
            << c.symbol;
    }
    EXPECT_EQ(order(), (std::vector<uint32_t>{11, 1, 21, 2, 31, 3, 32, 4, 41, 42, 5}));

    // The full record: size word, name, attribute, initial and current
    // pattern and the two queued waiters; nothing past 52 bytes.
    const auto put32 = [](std::vector<uint8_t>& record, size_t offset, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            record[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    // The buffers are expected to hold 0xAA wherever the call wrote nothing, so one byte too many
    // shows up in the comparison.
    std::vector<uint8_t> full(64, 0xAA);
    // 52 is the size word, 32 bytes of name and four more words: 4 + 32 + 16.
    put32(full, 0, 52);
    // The name field is filled with zeros behind the text, so no 0xAA may be left between offsets
    // 4 and 36.
    std::fill(full.begin() + 4, full.begin() + 36, 0);
    std::copy_n("multi", 5, full.begin() + 4);
    put32(full, 36, 0x200);
    put32(full, 40, 0);
    put32(full, 44, 0);
    put32(full, 48, 2);
    EXPECT_EQ(bytes("refer_full", 64), full);

    std::vector<uint8_t> front(64, 0xAA);
    // The size word limits how much is written and counts itself: 8 bytes leave room for four
    // characters, so multi is cut to mult without a terminator.
    put32(front, 0, 8);
    std::copy_n("mult", 4, front.begin() + 4);
    EXPECT_EQ(bytes("refer_short", 64), front);

    std::vector<uint8_t> none(64, 0xAA);
    // With size 0 nothing is written behind the size word, yet the call still succeeds.
    put32(none, 0, 0);
    EXPECT_EQ(bytes("refer_zero", 64), none);
}

TEST_F(EventFlags, RecordNameKeepsThirtyOneCharacters) {
    constexpr uint32_t kName = 0x08980000;
    constexpr uint32_t kRecord = 0x08980100;
    const std::string name(40, 'n');
    // The limit of 41 leaves room for the terminator behind the 40 characters.
    kelvane::write_cstring(r().memory, kName, name, name.size() + 1);
    const uint32_t flag = call("sceKernelCreateEventFlag", {kName, 0x200, 0x55});
    // The kernel keeps 32 characters of the name. The record below has one fewer, because its
    // 32-byte field must also hold the terminator.
    EXPECT_EQ(k().event_flags.at(static_cast<int32_t>(flag)).name, std::string(32, 'n'));

    r().memory.zero(kRecord, 64);
    // A size above 52 is accepted and left as the caller wrote it, which the check for 200 below
    // confirms.
    r().memory.store32(kRecord, 200);
    EXPECT_EQ(call("sceKernelReferEventFlagStatus", {flag, kRecord}), 0u);
    EXPECT_EQ(r().memory.load32(kRecord), 200u);
    // The read could take 32 characters, so getting 31 shows that the name ends inside its field.
    EXPECT_EQ(kelvane::read_cstring(r().memory, kRecord + 4, 32), std::string(31, 'n'));
    EXPECT_EQ(r().memory.load8(kRecord + 35), 0u);
    EXPECT_EQ(r().memory.load32(kRecord + 36), 0x200u);
    EXPECT_EQ(r().memory.load32(kRecord + 40), 0x55u);
    // The initial and the current pattern are separate words. They agree here because nothing has
    // set or cleared a bit since the flag was created.
    EXPECT_EQ(r().memory.load32(kRecord + 44), 0x55u);
}

TEST_F(Mutexes, GuestProgramLocksHandsOverAndKeepsTheWorkArea) {
    run_program("sync_mutexes");
    // The two kinds answer an unlock of a free mutex differently: recursive_unlock_again expects
    // kNotOwner, lw_unlock_unlocked expects kUnlockTooMany.
    const WordCase cases[] = {
        {"handover_owner_unlock", {0}},
        {"handover_waiter_result", {0}},
        {"handover_waiter_unlock", {0}},
        {"handover_main_unlock_after", {kNotOwner}},
        {"plain_relock", {kRelocked}},
        {"unlock_too_many", {kUnlockTooMany}},
        {"lock_zero", {kInvalidCount}},
        {"unlock_zero", {kInvalidCount}},
        {"recursive_lock_1", {0}},
        {"recursive_lock_2", {0}},
        {"recursive_unlock_1", {0}},
        {"recursive_unlock_2", {0}},
        {"recursive_unlock_again", {kNotOwner}},
        {"foreign_unlock", {kNotOwner}},
        {"foreign_try_lock", {kMutexLocked}},
        {"foreign_timed_lock", {kTimeout}},
        {"foreign_timeout_word", {0}},
        {"foreign_holder_unlock", {0}},
        {"try_lock_free", {0}},
        {"delete_result", {0}},
        {"delete_results", {kDeleted, kDeleted}},
        {"unknown_lock", {kNoMutex}},
        {"unknown_try_lock", {kNoMutex}},
        {"unknown_unlock", {kNoMutex}},
        {"unknown_delete", {kNoMutex}},
        {"lw_create_result", {0}},
        {"lw_lock_result", {0}},
        {"lw_waiter_result", {0}},
        {"lw_handover_unlock", {0}},
        // Any thread may unlock a lightweight mutex; an unlocked one has too
        // few locks.
        {"lw_foreign_unlock", {0}},
        {"lw_unlock_unlocked", {kUnlockTooMany}},
        {"lw_lock_cb", {0}},
        {"lw_unlock_too_many", {kUnlockTooMany}},
        {"lw_delete", {0}},
        {"lw_lock_deleted", {kNoMutex}},
        {"lw_unknown_lock", {kNoMutex}},
        {"lw_unknown_unlock", {kNoMutex}},
        {"lw_unknown_delete", {kNoMutex}},
        {"extend_arg", {7}},
        {"extend_result", {0x1234}},
        {"extend_no_function", {kIllegalEntry}},
        {"extend_zero_result", {0x5678}},
    };
    for (const WordCase& c : cases) {
        EXPECT_EQ(words(c.symbol, static_cast<uint32_t>(c.expected.size())), c.expected)
            << c.symbol;
    }
    EXPECT_EQ(order(), (std::vector<uint32_t>{1, 11, 2, 21, 3, 31, 32, 4, 41, 5}));

    // The work area word by word: lock count, owner, attribute, queue
    // length, UID.
    const uint32_t main_uid = word("main_uid");
    const uint32_t waiter = word("lw_waiter_uid");
    // The uid differs from run to run of the kernel's counter, so it is read from the first
    // snapshot and expected unchanged in the others.
    const uint32_t uid = word("lw_after_create", 4);
    EXPECT_GT(static_cast<int32_t>(uid), 0);
    // The program has deleted the mutex by now, so the kernel must not know the uid any more,
    // although the snapshots still show it.
    EXPECT_EQ(k().mutexes.count(static_cast<int32_t>(uid)), 0u);
    // Each snapshot was taken after one step. At the hand-over three words change together: the
    // waiter becomes the owner, its lock count is 3 and the queue length goes from 1 back to 0. A
    // foreign unlock then clears count and owner.
    const WordCase areas[] = {
        {"lw_after_create", {0, 0, 0x200, 0, uid}},
        {"lw_after_lock", {1, main_uid, 0x200, 0, uid}},
        {"lw_after_queue", {1, main_uid, 0x200, 1, uid}},
        {"lw_after_handover", {3, waiter, 0x200, 0, uid}},
        {"lw_after_foreign_unlock", {0, 0, 0x200, 0, uid}},
    };
    for (const WordCase& c : areas) {
        EXPECT_EQ(words(c.symbol, 5), c.expected) << c.symbol;
    }

    // The extended stack's top is 16-byte aligned and far from main's stack;
    // the caller's stack pointer is back, and the block is gone.
    const uint32_t outer = word("extend_outer_sp");
    const uint32_t inner = word("extend_inner_sp");
    EXPECT_EQ(inner % 16, 0u);
    // The new block may lie above or below main's stack, so a gap of more than 0x1000 is accepted
    // in either direction. Adding on one side avoids an unsigned subtraction that could wrap.
    EXPECT_TRUE(inner > outer + 0x1000 || inner + 0x1000 < outer) << std::hex << inner;
    EXPECT_EQ(word("extend_after_sp"), outer);
    const uint32_t zero_outer = word("extend_zero_outer_sp");
    const uint32_t zero_inner = word("extend_zero_inner_sp");
    // A size of 0 gives no new stack, so the function's stack pointer must lie at or just below
    // the caller's. The order is checked on its own because the difference on the next line is
    // unsigned.
    EXPECT_LE(zero_inner, zero_outer);
    EXPECT_LT(zero_outer - zero_inner, 0x100u);
    for (const auto& [block_uid, block] : k().memory_blocks) {
        EXPECT_NE(block.name, "ExtendStack");
    }
}

TEST_F(Mutexes, RecursiveLockCountStaysWithinThirtyTwoBits) {
    start_loader();
    // A mutex created with locks belongs to the thread that creates it, which is why the loader
    // must be running first. The count starts at 0x7FFFFFFE, so one more lock fits exactly.
    const uint32_t mutex = call("sceKernelCreateMutex", {0, 0x200, 0x7FFFFFFE});
    EXPECT_EQ(call("sceKernelLockMutex", {mutex, 1, 0}), 0u);
    // The sum would be 0x80000000, which is no longer a positive signed number. The request is
    // refused as an invalid count, and the last line shows that the count did not move.
    EXPECT_EQ(call("sceKernelLockMutex", {mutex, 1, 0}), kInvalidCount);
    // The try form needs the same check, here with a large request: 0x7FFFFFFF twice is far past
    // the limit.
    EXPECT_EQ(call("sceKernelTryLockMutex", {mutex, 0x7FFFFFFF}), kInvalidCount);
    EXPECT_EQ(k().mutexes.at(static_cast<int32_t>(mutex)).lock_count, 0x7FFFFFFF);
}

TEST_F(Mutexes, LightweightMutexOutsideGuestMemoryIsNotCreated) {
    start_loader();
    const int32_t next = k().next_uid;
    // The work area cannot be written at this address, so the call throws. It must fail without a
    // trace: no mutex may stay behind and no uid may be used up.
    EXPECT_THROW(call("sceKernelCreateLwMutex", {0x00001000, 0, 0, 0}), ambrel::Error);
    EXPECT_TRUE(k().mutexes.empty());
    EXPECT_EQ(k().next_uid, next);
    // The same address gives an ordinary error code here and does not throw, since no lightweight
    // mutex is known there.
    EXPECT_EQ(call("sceKernelLockLwMutex", {0x00001000, 1, 0}, kKernelLibrary), kNoMutex);
}

TEST_F(Mutexes, AFreshRegistrationForgetsTheWorkAreasOfAnEarlierKernel) {
    constexpr uint32_t kWorkArea = 0x08980000;
    ASSERT_EQ(call("sceKernelCreateLwMutex", {kWorkArea, 0, 0, 0}), 0u);
    // Replaces the kernel but keeps guest memory, so the old work area still holds its uid, while
    // the new kernel starts numbering afresh.
    k() = kelvane::Kernel();
    k().install(r(), kGp, kImageEnd);
    kelvane::register_mutexes(*registrar);
    kelvane::register_lightweight_mutexes(*registrar);
    // The new kernel's first mutex takes the UID the old work area holds.
    const uint32_t mutex = call("sceKernelCreateMutex", {0, 0, 0});
    // This match is what makes the test meaningful: a handler that trusted the uid in the work
    // area alone would now find the ordinary mutex.
    ASSERT_EQ(mutex, r().memory.load32(kWorkArea + 16));
    EXPECT_EQ(call("sceKernelLockLwMutex", {kWorkArea, 1, 0}, kKernelLibrary), kNoMutex);
    EXPECT_EQ(call("sceKernelUnlockLwMutex", {kWorkArea, 1}, kKernelLibrary), kNoMutex);
    EXPECT_EQ(call("sceKernelDeleteLwMutex", {kWorkArea}), kNoMutex);
    // The delete above must not have removed the ordinary mutex with the matching uid, and the
    // lock must not have touched its count.
    ASSERT_EQ(k().mutexes.count(static_cast<int32_t>(mutex)), 1u);
    EXPECT_EQ(k().mutexes.at(static_cast<int32_t>(mutex)).lock_count, 0);
}

TEST_F(StackExtension, RunsTheFunctionOnAFreshBlockAndRestoresTheStack) {
    constexpr uint32_t kFunction = 0x08900000;
    struct Case {
        uint32_t size;
        uint32_t function;
        bool runs;
        bool on_new_block;
    };
    // 0x3F01 is rounded up to the same 0x4000 block as the first case. The last case has no
    // function to run and must be refused.
    const Case cases[] = {
        {0x4000, kFunction, true, true},
        {0x3F01, kFunction, true, true},
        // No block of size 0: the function runs on the caller's stack.
        {0, kFunction, true, false},
        {0x4000, 0, false, false},
    };
    start_loader();
    for (const Case& c : cases) {
        // Taken anew for each case, though the values should not drift: each call has to give back
        // the stack pointer and the memory it took.
        const uint32_t sp = ctx().gpr[kSp];
        const uint32_t free_before = k().free_memory();
        // When the function runs, the call is not over yet: the live context stands at the
        // function's entry, and the result has a meaning for the refused case alone.
        const uint32_t result = call("sceKernelExtendThreadStack", {c.size, c.function, 7});
        if (!c.runs) {
            EXPECT_EQ(result, kIllegalEntry);
            // A refusal must not leave the block allocated.
            EXPECT_EQ(k().free_memory(), free_before);
            continue;
        }
        EXPECT_EQ(ctx().pc, c.function) << c.size;
        EXPECT_EQ(ctx().gpr[kA0], 7u);
        EXPECT_EQ(ctx().gpr[kA1], 0u);
        EXPECT_EQ(ctx().gpr[kRa], kelvane::kGuestCallReturnStub);
        // Stays null if no block of that name is found. In the case of size 0 this also shows that
        // the blocks of the earlier cases are gone.
        const kelvane::MemoryBlock* block = nullptr;
        for (const auto& [uid, b] : k().memory_blocks) {
            if (b.name == "ExtendStack") {
                block = &b;
            }
        }
        if (c.on_new_block) {
            ASSERT_NE(block, nullptr) << c.size;
            EXPECT_EQ(block->size, 0x4000u);
            // The stack grows downwards, so it starts at the end of the block, rounded down to a
            // multiple of 16.
            EXPECT_EQ(ctx().gpr[kSp], (block->address + block->size) & ~15u);
            EXPECT_EQ(k().free_memory(), free_before - 0x4000);
        } else {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(ctx().gpr[kSp], sp);
        }

        // The function returns 0x99 to the kernel's stub.
        ctx().gpr[kSp] -= 0x40;
        ctx().gpr[kV0] = 0x99;
        // The function left its stack pointer 0x40 too low, so the value checked below must come
        // from what was saved before the call and not from the function. The return also frees the
        // block and passes 0x99 on to the caller.
        k().guest_call_return_stub(ctx());
        EXPECT_EQ(ctx().gpr[kV0], 0x99u);
        EXPECT_EQ(ctx().gpr[kSp], sp);
        EXPECT_EQ(ctx().pc, return_of(1));
        EXPECT_EQ(k().free_memory(), free_before);
    }
}

}  // namespace
}  // namespace kernel_test
