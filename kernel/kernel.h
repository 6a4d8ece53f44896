// The PSP kernel as the HLE handlers see it: one process-wide object that owns
// every guest thread as a saved register context, the tables of all kernel
// objects, the virtual clock and vblank, the pending interrupt-style calls and
// the stacks of pending guest calls.
//
// All guest threads share the host's main thread: exactly one guest context,
// the runtime's CPU context, is live at a time, and the kernel swaps thread
// contexts in and out of it. Nothing here is locked; everything runs on the
// main thread inside HLE calls, the kernel's guest stubs and the runtime's
// starvation hook. The fields are public data: the thread-manager handlers,
// the display module and the game layer read and write them directly.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/allegrex_context.h"
#include "kernel/clock.h"
#include "kernel/errors.h"
#include "kernel/interrupts.h"
#include "kernel/memory_blocks.h"
#include "kernel/threads.h"
#include "kernel/wait_queue.h"

namespace ambrel {
class Runtime;
}

namespace kelvane {

// Guest addresses of the kernel's stubs: return addresses the kernel plants
// in guest contexts.
inline constexpr uint32_t kThreadExitStub = 0x08800000;
inline constexpr uint32_t kInterruptReturnStub = 0x08800004;
inline constexpr uint32_t kIdleStub = 0x08800008;
inline constexpr uint32_t kGuestCallReturnStub = 0x0880000C;

// The thread identities of contexts that belong to no thread.
inline constexpr int32_t kInterruptIdentity = -2;
inline constexpr int32_t kIdleIdentity = -3;

inline constexpr int32_t kFirstUid = 256;
inline constexpr uint64_t kDefaultStarvationInterval = 20000;
// More vblanks than this in a row without a current thread is a deadlock.
inline constexpr uint64_t kDeadlockIdleVblanks = 18000;

inline constexpr const char* kLoaderThreadName = "module_start";
inline constexpr uint32_t kLoaderThreadPriority = 0x20;
inline constexpr uint32_t kLoaderStackSize = 0x40000;

// The host's steady clock and sleep as the pacing, the busy clock and the
// host-wait sleeps see them. Tests put a clock of their own here, so that
// pacing runs exactly and without sleeping.
struct HostTime {
    int64_t (*now_ns)() = nullptr;
    void (*sleep_us)(int64_t microseconds) = nullptr;
    // A cheaper clock that lags now_ns by less than coarse_step_ns; null:
    // the busy clock reads now_ns every time.
    int64_t (*coarse_now_ns)() = nullptr;
    int64_t coarse_step_ns = 0;
};

// platform::monotonic_ns and a real sleep.
HostTime default_host_time();

class Kernel {
public:
    struct GuestCall {
        uint32_t return_address = 0;
        std::function<void(ambrel::AllegrexContext&, uint32_t)> continuation;
    };

    Kernel();

    std::map<int32_t, Semaphore> semaphores;
    std::map<int32_t, EventFlag> event_flags;
    std::map<int32_t, Mutex> mutexes;
    std::map<int32_t, Mailbox> mailboxes;
    std::map<int32_t, Callback> callbacks;
    std::map<int32_t, VTimer> vtimers;
    std::map<uint32_t, std::map<uint32_t, SubInterruptHandler>> sub_interrupts;
    ambrel::Runtime* runtime = nullptr;
    uint32_t module_gp = 0;
    ambrel::AllegrexContext template_context{};
    uint64_t idle_vblanks = 0;
    // The stretch of idle vblanks past the deadlock limit has been reported.
    bool long_sleep_reported = false;
    int32_t next_uid = kFirstUid;
    int32_t current_thread = 0;
    uint64_t next_ready_sequence = 1;
    // Threads are added through add_thread and removed through delete_thread,
    // which keep thread_order beside the map.
    std::map<int32_t, std::unique_ptr<Thread>> threads;
    // The same threads in uid order, for the scheduler's scan at the end of
    // every HLE call: a game's few dozen threads are read in one sweep of
    // an array instead of a walk through the map's nodes.
    std::vector<Thread*> thread_order;
    uint64_t clock_us = 0;
    uint64_t block_count = 0;
    int32_t busy_thread = 0;
    uint64_t busy_blocks = 0;
    int64_t busy_since = 0;
    int64_t busy_since_coarse = 0;
    std::optional<bool> pacing;
    bool pacing_anchored = false;
    bool pacing_fast = false;
    int64_t pacing_host_anchor = 0;
    int64_t pacing_clock_anchor = 0;
    std::function<void(int64_t)> idle_hook;
    std::function<void()> poll_hook;
    HostTime host_time = default_host_time();
    // Overrides VESK_NO_BUSY_CLOCK when set: whether the busy clock runs.
    std::optional<bool> busy_clock;
    uint64_t next_vblank_us = kDefaultVblankPeriodUs;
    uint64_t last_vblank_us = 0;
    uint64_t vblank_period_us = kDefaultVblankPeriodUs;
    uint64_t vblank_count = 0;
    bool dispatch_enabled = true;
    bool interrupts_enabled = true;
    std::map<int32_t, MemoryBlock> memory_blocks;
    std::vector<FreeRange> free_ranges;
    std::map<int32_t, std::vector<GuestCall>> guest_calls;
    std::vector<std::function<void()>> vblank_hooks;
    std::deque<InterruptCall> pending_interrupts;
    bool in_interrupt = false;
    bool interrupt_from_scheduler = false;
    ambrel::AllegrexContext interrupted_context{};
    std::function<void(uint32_t)> interrupt_continuation;
    // current_thread when the running interrupt-style call began, back in
    // place when it returns.
    int32_t interrupted_thread = 0;
    // The thread whose HLE call now running has processed its callbacks (the
    // CB forms do so first); a wait that call begins processes callbacks
    // too. 0 when none.
    int32_t processing_callbacks = 0;

    // --- installation (kernel.cpp) ---

    // Binds the kernel to the runtime: the template context, user memory from
    // the end of the loaded image to the end of RAM, the four guest stubs and
    // the starvation hook. Threads, objects and the clock are not touched.
    void install(ambrel::Runtime& runtime, uint32_t gp, uint32_t image_end);

    // --- threads (threads.cpp) ---

    // Makes the loader thread running in the live context; a0 and a1 keep
    // what the caller put there. The third parameter is never read.
    void start_loader_thread(ambrel::AllegrexContext& context, uint32_t entry,
                             uint32_t unused = 0);
    int32_t create_thread(const std::string& name, uint32_t entry, uint32_t priority,
                          uint32_t stack_size, uint32_t attr, uint32_t gp);
    // Does not schedule; the caller's finish does.
    int32_t start_thread(ambrel::AllegrexContext& context, int32_t uid, uint32_t arg_size,
                         uint32_t arg_address);
    // Ends the calling thread and schedules: the live context is replaced.
    void exit_current_thread(ambrel::AllegrexContext& context, int32_t status, bool delete_it);
    int32_t terminate_thread(ambrel::AllegrexContext& context, int32_t uid, bool delete_it);
    int32_t delete_thread(int32_t uid);
    Thread* find_thread(int32_t uid);
    const Thread* find_thread(int32_t uid) const;
    // Takes a thread into the map and the scheduler's order, in place of
    // one of the same uid.
    Thread& add_thread(std::unique_ptr<Thread> thread);
    // Does not schedule.
    int32_t change_priority(ambrel::AllegrexContext& context, int32_t uid, uint32_t priority);
    // Fills and lays out the stack; returns (and stores) the stack area.
    uint32_t prepare_thread_stack(Thread& thread);
    void thread_exit_stub(ambrel::AllegrexContext& context);

    // --- scheduling and waits (scheduler.cpp) ---

    // Ends an HLE call with v0 = result; may start a pending interrupt or
    // hand the processor to a thread of strictly better priority.
    void finish(ambrel::AllegrexContext& context, uint32_t result);
    // v1 = the high word, then finish with the low word.
    void finish64(ambrel::AllegrexContext& context, uint64_t result);
    // Parks the calling thread; it resumes with resume_v0 unless whoever ends
    // the wait sets another value. Outside a thread or inside an interrupt
    // handler v0 = 0x800201A7 and nothing switches.
    void block(ambrel::AllegrexContext& context, const WaitState& wait, uint32_t resume_v0);
    // Zero microseconds wait one.
    void delay_current(ambrel::AllegrexContext& context, uint64_t microseconds,
                       uint32_t resume_v0);
    // Finishes at once when the condition holds, else waits with kind host;
    // the timer pass asks the poll again.
    void wait_host(ambrel::AllegrexContext& context, std::optional<uint64_t> timeout_us,
                   HostWaitPoll poll, bool host_driven);
    void make_ready(Thread& thread);
    // Time left, saved v0 = result, ready. Waiter queues are not touched.
    void wake(Thread& thread, uint32_t result);
    void save_current(ambrel::AllegrexContext& context, ThreadStatus status);
    void switch_to(ambrel::AllegrexContext& context, Thread& thread);
    // The unsuspended ready thread of the lowest priority number, the
    // earliest made ready among equals.
    Thread* best_ready_thread();
    // Returns with the live context set, or with the runtime stopped.
    void schedule(ambrel::AllegrexContext& context);
    void on_starvation(ambrel::AllegrexContext& context);
    void idle_stub(ambrel::AllegrexContext& context);
    std::string describe_threads() const;

    // --- virtual clock (clock.cpp) ---

    // Due vblanks, waits that time out or whose host condition holds.
    void process_timers();
    std::optional<uint64_t> next_event_us() const;
    // Never moves the clock back.
    void advance_clock(uint64_t to);
    // False when pacing is off.
    bool pace_to_real_time();
    void charge_busy_time();
    void on_vblank();
    uint64_t vtimer_value(const VTimer& timer) const;
    void finish_wait_timeout(Thread& thread);
    void add_vblank_hook(std::function<void()> hook);
    void set_idle_hook(std::function<void(int64_t)> hook);
    void set_poll_hook(std::function<void()> hook);

    // --- interrupts and guest calls (interrupts.cpp) ---

    void queue_interrupt(InterruptCall call);
    // Starts the oldest pending call in the live context without saving it.
    bool begin_pending_interrupt(ambrel::AllegrexContext& context);
    void interrupt_return_stub(ambrel::AllegrexContext& context);
    // Runs function in the calling thread, on its stack; the continuation
    // receives its v0 and ends the HLE call.
    void call_guest(ambrel::AllegrexContext& context, uint32_t function,
                    const std::array<uint32_t, 8>& args,
                    std::function<void(ambrel::AllegrexContext&, uint32_t)> continuation,
                    uint32_t arg_count);
    void guest_call_return_stub(ambrel::AllegrexContext& context);
    // Counts a notification; a UID without a callback is ignored. An owner
    // that waits with callbacks gets the callback queued at once.
    void notify_callback(int32_t uid, uint32_t argument);
    // Queues the current thread's notified callbacks as interrupt-style
    // calls; true when any was queued. Nothing outside a thread or inside an
    // interrupt handler. The wait the calling HLE function then begins, if
    // any, processes callbacks: later notifications reach the thread while
    // it waits.
    bool deliver_callbacks();

    // --- memory blocks (memory_blocks.cpp) ---

    int32_t allocate_block(const std::string& name, uint32_t type, uint32_t size, uint32_t extra);
    const MemoryBlock* find_block(int32_t uid) const;
    int32_t free_block(int32_t uid);
    uint32_t free_memory() const;
    uint32_t largest_free_memory() const;

    // --- wait queues (wait_queue.cpp) ---

    void remove_waiter(Thread& thread);
    // Wakes every listed waiting thread with v0 = result and empties the queue.
    void cancel_waiters(WaitQueue& waiters, uint32_t result);
    void release_semaphore_waiters(int32_t uid);
    void release_event_flag_waiters(int32_t uid);
    void release_mutex_waiters(int32_t uid);
    void release_mailbox_waiters(int32_t uid);
    static bool event_flag_matches(uint32_t pattern, uint32_t wanted, uint32_t mode);

private:
    Thread* current_record() { return find_thread(current_thread); }
    // The guest word at the wait's timeout address receives the time left.
    void write_time_left(const Thread& thread);
    bool any_host_driven_wait() const;
    // The waiting thread whose time runs out first; null when no wait has a
    // time that ends.
    const Thread* first_timed_wait() const;
    // Whether the queue entry names a thread still waiting on that object.
    bool waits_on(int32_t uid, WaitKind kind, int32_t object) const;
    void stop_deadlocked(ambrel::AllegrexContext& context);
    // Said once a stretch without a running thread outlasts the deadlock
    // limit while a thread sleeps towards a time.
    void report_long_sleep(const Thread& waking) const;
    // Starts the oldest pending interrupt over the running thread, which goes
    // on at resume_pc once the handlers are done; false when interrupts are
    // off or none is pending.
    bool interrupt_current(ambrel::AllegrexContext& context, uint32_t resume_pc);
    // Hands the processor to the best ready thread when its priority is
    // better than the running thread's, or, with rotate, as good; the running
    // thread, made ready, goes on at resume_pc. Nothing while dispatch is off.
    void preempt_current(ambrel::AllegrexContext& context, uint32_t resume_pc, bool rotate);
    bool busy_clock_on() const;
    // Sleeps in whole milliseconds until the host clock has passed target.
    void sleep_until(int64_t target_ns);
    // A short real sleep that lets host-driven conditions progress while the
    // virtual clock runs unpaced.
    void sleep_for_host(uint64_t microseconds);
    void queue_callback(int32_t uid, Callback& callback);
};

// The one kernel, built on first use.
Kernel& kernel();

// Whether VESK_TRACE_KERNEL is set, read at the first trace point.
bool trace_kernel();
// Writes one trace line (a newline is added) to the standard error stream.
void trace_kernel_line(const std::string& line);

}  // namespace kelvane
