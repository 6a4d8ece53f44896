// How HLE calls end and who runs next: finishing a call, the waits that park
// the calling thread, the selection of the next thread, context switches,
// the starvation rotation, the idle jump of the clock and the deadlock stop.
#include <algorithm>
#include <limits>

#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/load_trace.h"
#include "platform/line_writer.h"
#include "platform/stop_signals.h"

namespace kelvane {

namespace {

// Register numbers of the MIPS calling convention: v0 and v1 carry a result, ra the address at
// which a finished call resumes.
constexpr uint32_t kRegV0 = 2;
constexpr uint32_t kRegV1 = 3;
constexpr uint32_t kRegRa = 31;

const std::string kIdleName = "idle";

// A SIGINT or SIGTERM stops the run at the scheduler's next pass, whatever
// the guest waits for or computes; true once the runtime is stopped for it.
bool stop_for_signal(ambrel::Runtime* runtime) {
    if (platform::stop_signal() == 0 || runtime == nullptr) {
        return false;
    }
    // A runtime that has already stopped keeps its first reason; the caller is still told to give
    // up.
    if (!runtime->stopped()) {
        runtime->stop(platform::stop_signal_reason());
    }
    return true;
}

}  // namespace

// The fresh sequence number puts the thread behind those already ready at its priority. Clearing
// the wait drops its deadline and timeout address, so whatever is needed from them must be read
// before this call.
void Kernel::make_ready(Thread& thread) {
    thread.status = ThreadStatus::ready;
    thread.wait = WaitState{};
    thread.ready_sequence = next_ready_sequence++;
}

// Reports the unused part of a timeout to the guest, in the word the timeout was read from: a
// deadline of 5000 with the clock at 3200 writes 1800, and a deadline already passed writes 0.
void Kernel::write_time_left(const Thread& thread) {
    const WaitState& wait = thread.wait;
    if (wait.timeout_address == 0 || !wait.has_deadline) {
        return;
    }
    const uint64_t left = wait.deadline > clock_us ? wait.deadline - clock_us : 0;
    runtime->memory.store32(wait.timeout_address, static_cast<uint32_t>(left));
}

// Must write the time left before make_ready() clears the wait. The result goes into the saved
// context, so the thread sees it in v0 once switch_to() loads that context.
void Kernel::wake(Thread& thread, uint32_t result) {
    write_time_left(thread);
    thread.context.gpr[kRegV0] = result;
    make_ready(thread);
}

// Leaves current_thread as it is and picks no successor; that is up to the caller. A thread saved
// as ready queues behind its equals, while any other status keeps its wait record.
void Kernel::save_current(ambrel::AllegrexContext& context, ThreadStatus status) {
    Thread* thread = current_record();
    if (thread == nullptr) {
        return;
    }
    thread->context = context;
    if (status == ThreadStatus::ready) {
        make_ready(*thread);
    } else {
        thread->status = status;
    }
}

// Overwrites the live context, so the outgoing thread's registers must have been saved by then.
// The thread's wait was already cleared when it became ready.
void Kernel::switch_to(ambrel::AllegrexContext& context, Thread& thread) {
    thread.status = ThreadStatus::running;
    current_thread = thread.uid;
    processing_callbacks = 0;
    context = thread.context;
    ambrel::set_runtime_thread_identity(thread.uid, thread.name);
    load_trace::run_as(thread.name);
    // A thread gets to run, so the idle count that schedule() holds against kDeadlockIdleVblanks
    // starts over, and a later long sleep may be reported again.
    idle_vblanks = 0;
    long_sleep_reported = false;
}

// A lower number is a higher priority, and among equals the one that became ready first wins. Of
// priority 32 with sequence 7, priority 32 with sequence 5 and priority 40 with sequence 1, the
// second is chosen. The running thread is not a candidate, since its status is not ready.
Thread* Kernel::best_ready_thread() {
    Thread* best = nullptr;
    for (Thread* thread : thread_order) {
        if (thread->status != ThreadStatus::ready || thread->suspended) {
            continue;
        }
        if (best == nullptr || thread->priority < best->priority ||
            (thread->priority == best->priority && thread->ready_sequence < best->ready_sequence)) {
            best = thread;
        }
    }
    return best;
}

// Sets v0 first, because an interrupt or a switch below copies the context and the result has to
// be in that copy. In an interrupt, or with no current thread, the result is all there is to do.
// Otherwise a pending interrupt goes first, and only without one may a better thread take over.
void Kernel::finish(ambrel::AllegrexContext& context, uint32_t result) {
    context.gpr[kRegV0] = result;
    processing_callbacks = 0;
    if (in_interrupt || current_thread == 0) {
        return;
    }
    charge_busy_time();
    if (!interrupt_current(context, context.gpr[kRegRa])) {
        preempt_current(context, context.gpr[kRegRa], false);
    }
}

// Sets the thread's registers aside with the pc at which it is to go on, then lets the interrupt
// take over the live context. The flag is false here, where a thread was running, and true when
// schedule() starts an interrupt with none.
bool Kernel::interrupt_current(ambrel::AllegrexContext& context, uint32_t resume_pc) {
    if (!interrupts_enabled || pending_interrupts.empty()) {
        return false;
    }
    interrupted_context = context;
    interrupted_context.pc = resume_pc;
    interrupt_from_scheduler = false;
    begin_pending_interrupt(context);
    return true;
}

// Hands the processor to a ready thread of higher priority, or with rotate also to one of equal
// priority. With both at 32, the end of a call keeps the current thread running, while
// on_starvation() switches to the other. With dispatch disabled nothing changes.
void Kernel::preempt_current(ambrel::AllegrexContext& context, uint32_t resume_pc, bool rotate) {
    if (!dispatch_enabled) {
        return;
    }
    Thread* current = current_record();
    Thread* best = best_ready_thread();
    if (current == nullptr || best == nullptr || best->priority > current->priority ||
        (best->priority == current->priority && !rotate)) {
        return;
    }
    current->context = context;
    current->context.pc = resume_pc;
    make_ready(*current);
    switch_to(context, *best);
}

// The high word must be in v1 before finish(), which may save this context and load another
// thread's. A result of 0x100000002 gives v1 = 1 and v0 = 2.
void Kernel::finish64(ambrel::AllegrexContext& context, uint64_t result) {
    context.gpr[kRegV1] = static_cast<uint32_t>(result >> 32);
    finish(context, static_cast<uint32_t>(result));
}

// Parks the calling thread and lets schedule() put something else into the context. Without a
// current thread, or inside an interrupt, nothing can be parked, so the guest gets
// kErrorCannotWait and goes straight on.
void Kernel::block(ambrel::AllegrexContext& context, const WaitState& wait, uint32_t resume_v0) {
    Thread* thread = current_record();
    if (thread == nullptr || in_interrupt) {
        context.gpr[kRegV0] = kErrorCannotWait;
        return;
    }
    // Read before anything changes, so a bad address leaves the thread as it was.
    const std::optional<uint32_t> timeout =
        wait.timeout_address != 0
            ? std::optional<uint32_t>(runtime->memory.load32(wait.timeout_address))
            : std::nullopt;
    ++block_count;
    thread->wait = wait;
    // A wait begun while this thread is processing callbacks accepts callbacks as well, even if it
    // did not ask to. The marker has to be read here, before the next line clears it.
    thread->wait.callbacks = wait.callbacks || processing_callbacks == thread->uid;
    processing_callbacks = 0;
    if (timeout.has_value()) {
        thread->wait.deadline = clock_us + *timeout;
        thread->wait.has_deadline = true;
    }
    thread->context = context;
    // Only the saved copy gets resume_v0; a later wake() replaces it with its own result. The
    // thread goes on at ra, as if the call had just returned.
    thread->context.gpr[kRegV0] = resume_v0;
    thread->context.pc = context.gpr[kRegRa];
    thread->status = ThreadStatus::waiting;
    if (trace_kernel()) {
        trace_kernel_line("[kernel] block uid=" + std::to_string(thread->uid) +
                          " name=" + thread->name + " wait=" + wait_kind_name(wait.kind) +
                          " object=" + std::to_string(wait.object));
    }
    // The thread no longer runs, and schedule() must not find it as the current one while it works
    // through timers and interrupts.
    current_thread = 0;
    schedule(context);
}

void Kernel::delay_current(ambrel::AllegrexContext& context, uint64_t microseconds,
                           uint32_t resume_v0) {
    WaitState wait;
    wait.kind = WaitKind::delay;
    // A delay too long to be represented never ends, rather than wrapping
    // around to a deadline that has already passed.
    wait.deadline = saturating_add(clock_us, std::max<uint64_t>(microseconds, 1));
    wait.has_deadline = true;
    block(context, wait, resume_v0);
}

// Asks the poll once before blocking, so an operation that is already complete costs no wait. A
// timeout of 0 asks a second time with true and then gives up with kErrorWaitTimeout, without
// parking the thread. No timeout at all means a wait without a deadline.
void Kernel::wait_host(ambrel::AllegrexContext& context, std::optional<uint64_t> timeout_us,
                       HostWaitPoll poll, bool host_driven) {
    if (const std::optional<uint32_t> ready = poll(false)) {
        finish(context, *ready);
        return;
    }
    if (timeout_us.has_value() && *timeout_us == 0) {
        const std::optional<uint32_t> last = poll(true);
        finish(context, last.value_or(kErrorWaitTimeout));
        return;
    }
    WaitState wait;
    wait.kind = WaitKind::host;
    wait.poll = std::move(poll);
    wait.host_driven = host_driven;
    if (timeout_us.has_value()) {
        wait.deadline = saturating_add(clock_us, *timeout_us);
        wait.has_deadline = true;
    }
    block(context, wait, 0);
}

bool Kernel::any_host_driven_wait() const {
    for (const auto& [uid, thread] : threads) {
        if (thread->status == ThreadStatus::waiting && thread->wait.kind == WaitKind::host &&
            thread->wait.host_driven) {
            return true;
        }
    }
    return false;
}

const Thread* Kernel::first_timed_wait() const {
    const Thread* first = nullptr;
    for (const auto& [uid, thread] : threads) {
        const WaitState& wait = thread->wait;
        // A deadline saturated at the top of the clock is a wait that never ends.
        if (thread->status != ThreadStatus::waiting || !wait.has_deadline ||
            wait.deadline == std::numeric_limits<uint64_t>::max()) {
            continue;
        }
        // The strict comparison keeps the thread found first, the one with the lowest uid, when
        // deadlines are equal.
        if (first == nullptr || wait.deadline < first->wait.deadline) {
            first = thread.get();
        }
    }
    return first;
}

// Loops until a thread or an interrupt has taken over the context, the runtime is stopped, or
// nothing is left to wait for. A round with nothing to run moves the clock straight to the next
// event and tries again. The caller must have saved the outgoing thread, as its context is
// overwritten.
void Kernel::schedule(ambrel::AllegrexContext& context) {
    if (poll_hook) {
        poll_hook();
    }
    load_trace::run_as(kIdleName);
    for (;;) {
        if (stop_for_signal(runtime) || (runtime != nullptr && runtime->stopped())) {
            return;
        }
        // Comes before the choice below, so that a thread made ready by a timer can be picked in
        // the same round.
        process_timers();
        if (interrupts_enabled && !pending_interrupts.empty()) {
            interrupt_from_scheduler = true;
            if (begin_pending_interrupt(context)) {
                return;
            }
        }
        if (Thread* best = best_ready_thread()) {
            switch_to(context, *best);
            return;
        }
        const std::optional<uint64_t> next = next_event_us();
        if (!next.has_value()) {
            break;
        }
        if (idle_vblanks > kDeadlockIdleVblanks) {
            // Threads that only wait for their time to pass are not stuck,
            // however long they sleep: the clock goes on to their wake-up.
            const Thread* waking = first_timed_wait();
            if (waking == nullptr) {
                break;
            }
            if (!long_sleep_reported) {
                long_sleep_reported = true;
                report_long_sleep(*waking);
            }
        }
        // The event is already due, so the clock stays put and the next round deals with it; this
        // also keeps the clock from running backwards.
        if (*next <= clock_us) {
            continue;
        }
        // Kept to know how far the clock jumps: from 2000 to 5000, a host-driven wait is given
        // 3000 microseconds of sleep, unless pacing has already dealt with the time.
        const uint64_t old_clock = clock_us;
        clock_us = *next;
        if (pace_to_real_time()) {
            continue;
        }
        if (any_host_driven_wait()) {
            sleep_for_host(*next - old_clock);
        }
    }
    stop_deadlocked(context);
}

void Kernel::report_long_sleep(const Thread& waking) const {
    // The minimum keeps the subtraction from wrapping when the deadline has passed. With a
    // deadline of 9,500,000 and the clock at 2,000,000, the report says 7 s.
    const uint64_t seconds = (waking.wait.deadline - std::min(waking.wait.deadline, clock_us)) / 1'000'000;
    platform::write_line(std::cerr, "[kernel] no thread has run for " +
                                        std::to_string(kDeadlockIdleVblanks * vblank_period_us / 1'000'000) +
                                        " s of game time; the next to wake is uid=" + std::to_string(waking.uid) +
                                        " name=" + waking.name + " wait=" + wait_kind_name(waking.wait.kind) +
                                        ", in " + std::to_string(seconds) + " s");
}

void Kernel::stop_deadlocked(ambrel::AllegrexContext& context) {
    std::string message = "PSP scheduler deadlock: no runnable thread";
    for (const auto& [uid, thread] : threads) {
        message += "\n  uid=" + std::to_string(uid) + " name=" + thread->name +
                   " status=" + thread_status_name(thread->status);
        if (thread->status == ThreadStatus::waiting) {
            message += std::string(" wait=") + wait_kind_name(thread->wait.kind) +
                       " object=" + std::to_string(thread->wait.object) +
                       " resume=" + ambrel::hex32(thread->context.pc);
        }
    }
    ambrel::set_runtime_thread_identity(kIdleIdentity, kIdleName);
    // The context still holds the registers of whoever ran last, so its pc is moved to the idle
    // stub and no thread's code goes on from here.
    context.pc = kIdleStub;
    if (runtime != nullptr) {
        runtime->stop(message);
    }
}

// Gives other threads a turn when the current one runs on without a call that would let them in.
// The clock advances by 1000 microseconds, so deadlines can come due meanwhile. The thread was
// stopped in the middle of its code and therefore resumes at its own pc, not at ra as after a
// call.
void Kernel::on_starvation(ambrel::AllegrexContext& context) {
    if (stop_for_signal(runtime) || in_interrupt || current_thread == 0) {
        return;
    }
    if (clock_us <= std::numeric_limits<uint64_t>::max() - 1000) {
        clock_us += 1000;
    }
    if (!pace_to_real_time() && any_host_driven_wait()) {
        sleep_for_host(1000);
    }
    process_timers();
    if (!interrupt_current(context, context.pc)) {
        preempt_current(context, context.pc, true);
    }
}

// Nothing is saved here, because the idle context belongs to no thread.
void Kernel::idle_stub(ambrel::AllegrexContext& context) {
    current_thread = 0;
    schedule(context);
}

std::string Kernel::describe_threads() const {
    std::string text = "threads (virtual time " + std::to_string(clock_us / 1000) +
                       " ms, vblanks " + std::to_string(vblank_count) + "):";
    for (const auto& [uid, thread] : threads) {
        text += "\n  uid=" + std::to_string(uid) + " " + thread->name +
                " prio=" + ambrel::hex32(thread->priority) + " " +
                thread_status_name(thread->status);
        if (thread->status == ThreadStatus::waiting) {
            const WaitState& wait = thread->wait;
            text += std::string(" wait=") + wait_kind_name(wait.kind) +
                    " object=" + std::to_string(wait.object);
            if (wait.kind == WaitKind::eventflag) {
                text += " bits=" + ambrel::hex32(wait.value) + " mode=" + ambrel::hex32(wait.mode);
                // Looked up with find, as the object may be gone from the table while the wait
                // still names it; the line then simply lacks the pattern.
                const auto flag = event_flags.find(wait.object);
                if (flag != event_flags.end()) {
                    text += " pattern=" + ambrel::hex32(flag->second.pattern);
                }
            } else if (wait.kind == WaitKind::sema) {
                text += " want=" + std::to_string(wait.value);
                const auto semaphore = semaphores.find(wait.object);
                if (semaphore != semaphores.end()) {
                    text += " count=" + std::to_string(semaphore->second.count) +
                            " name=" + semaphore->second.name;
                }
            }
            if (wait.has_deadline) {
                text += " deadline=" + std::to_string(wait.deadline / 1000) + "ms";
            }
        }
        if (thread->status != ThreadStatus::dormant) {
            text += " pc=" + ambrel::hex32(thread->context.pc);
        }
    }
    return text;
}

}  // namespace kelvane
