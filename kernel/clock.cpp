// The virtual clock: the timer pass that runs vblanks, ends waits and fires
// VTimers; the next event the idle jump lands on; pacing to real time; and
// the busy clock that moves time for a thread that never blocks.
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "config/env.h"
#include "config/store.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/load_trace.h"
#include "kernel/perf.h"
#include "kernel/registrar.h"
#include "platform/clock.h"

namespace kelvane {

namespace {

// The MIPS result register v0: writing it sets what a woken thread's wait call returns.
constexpr uint32_t kRegV0 = 2;
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// A host condition is asked again after this much virtual time.
constexpr uint64_t kHostPollIntervalUs = 1000;
// A thread must run this long in host time without blocking before the virtual clock is moved for
// it.
constexpr int64_t kBusyStepNs = 100'000'000;
// The most that one such step adds to the virtual clock.
constexpr uint64_t kBusyStepLimitUs = 250'000;
// The longest single pacing sleep; what is left over is slept in later calls.
constexpr int64_t kPacingSleepLimitUs = 100'000;
// Further behind real time than this, the lag is dropped and not caught up.
constexpr int64_t kPacingLagLimitUs = 100'000;

// Guest words that a firing VTimer's handler reads: its schedule and its
// current value, each 64 bits.
constexpr uint32_t kVTimerScheduleWord = 0x08180000;
constexpr uint32_t kVTimerValueWord = 0x08180008;

// Read once, so a later change of the variable has no effect; the kernel's `pacing` overrides it
// when set.
bool default_pacing() {
    static const bool on = env("NO_RENDER") == nullptr;
    return on;
}

bool busy_clock_off() {
    static const bool off = env("NO_BUSY_CLOCK") != nullptr;
    return off;
}

void real_sleep_us(int64_t microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

}  // namespace

HostTime default_host_time() {
    return HostTime{&platform::monotonic_ns, &real_sleep_us, &platform::coarse_monotonic_ns,
                    platform::coarse_monotonic_step_ns()};
}

// Rounds up to whole milliseconds (1.2 ms left sleeps 2 ms) and asks the clock again, since a
// sleep may end early.
void Kernel::sleep_until(int64_t target_ns) {
    for (int64_t now = host_time.now_ns(); now < target_ns; now = host_time.now_ns()) {
        const int64_t milliseconds = (target_ns - now + 999'999) / 1'000'000;
        host_time.sleep_us(milliseconds * 1000);
    }
}

// Sleeps at most 1 ms however far the virtual clock jumped, so a host-driven wait is soon polled
// again.
void Kernel::sleep_for_host(uint64_t microseconds) {
    host_time.sleep_us(static_cast<int64_t>(std::min<uint64_t>(microseconds, 1000)));
}

// Brings everything up to clock_us in a fixed order: vblanks, then waits, then VTimers. Guest
// handlers are only queued in pending_interrupts here, not run.
void Kernel::process_timers() {
    // Makes up each vblank missed in a jump: with a period of 16,667 and the first due at 16,667,
    // a clock of 50,001 runs three.
    while (clock_us >= next_vblank_us) {
        last_vblank_us = next_vblank_us;
        // A period of 0 would keep this loop from ever catching up.
        next_vblank_us = saturating_add(next_vblank_us, std::max<uint64_t>(vblank_period_us, 1));
        if (current_thread == 0) {
            ++idle_vblanks;
        }
        on_vblank();
    }

    const auto end_due_wait = [this](Thread& thread) {
        if (thread.status != ThreadStatus::waiting) {
            return;
        }
        // Host waits are polled on each pass, not just at their deadline. The poll learns of the
        // timeout and may still give its own result; the timeout error stands in only when it
        // gives none.
        if (thread.wait.kind == WaitKind::host) {
            const bool timed_out = thread.wait.has_deadline && clock_us >= thread.wait.deadline;
            std::optional<uint32_t> result = thread.wait.poll(timed_out);
            if (!result.has_value() && timed_out) {
                result = kErrorWaitTimeout;
            }
            if (result.has_value()) {
                thread.context.gpr[kRegV0] = *result;
                make_ready(thread);
            }
        } else if (thread.wait.has_deadline && clock_us >= thread.wait.deadline) {
            finish_wait_timeout(thread);
        }
    };
    // The next record is looked up by UID after each step: a poll may create
    // or delete threads.
    for (auto it = threads.begin(); it != threads.end();) {
        // Kept before the step, because the record and its iterator may be gone after it;
        // upper_bound finds the next UID either way.
        const int32_t uid = it->first;
        end_due_wait(*it->second);
        it = threads.upper_bound(uid);
    }

    for (auto& [uid, timer] : vtimers) {
        if (!timer.active || timer.handler == 0) {
            continue;
        }
        const uint64_t value = vtimer_value(timer);
        if (value < timer.schedule) {
            continue;
        }
        const uint64_t fired = timer.schedule;
        store64(runtime->memory, kVTimerScheduleWord, fired);
        store64(runtime->memory, kVTimerValueWord, value);
        InterruptCall call;
        call.handler = timer.handler;
        call.args[0] = static_cast<uint32_t>(uid);
        call.args[1] = kVTimerScheduleWord;
        call.args[2] = kVTimerValueWord;
        call.args[3] = timer.common;
        call.arg_count = 4;
        // Finds the timer again by UID, since it may have been deleted before its handler
        // finished.
        call.continuation = [this, timer_uid = uid, fired](uint32_t result) {
            const auto found = vtimers.find(timer_uid);
            if (found == vtimers.end()) {
                return;
            }
            // Counted from the schedule that fired, not from the current value, so lateness does
            // not add up: fired at 1000 and noticed at 1040, a result of 500 gives 1500. A result
            // of 0 removes the handler.
            if (result != 0) {
                found->second.schedule = fired + result;
            } else {
                found->second.handler = 0;
            }
        };
        pending_interrupts.push_back(std::move(call));
        // Stops the next pass from queuing the same firing again while the handler has not
        // answered; the continuation sets the real schedule.
        timer.schedule = kNever;
    }
}

// For a delay, running out is the normal end, so v0 is left alone. Other waits leave their queue,
// get 0 written as time left and return the timeout error.
void Kernel::finish_wait_timeout(Thread& thread) {
    if (thread.wait.kind != WaitKind::delay) {
        remove_waiter(thread);
        if (thread.wait.timeout_address != 0) {
            runtime->memory.store32(thread.wait.timeout_address, 0);
        }
        thread.context.gpr[kRegV0] = kErrorWaitTimeout;
    }
    make_ready(thread);
}

void Kernel::on_vblank() {
    // By index: a hook may add another.
    for (size_t i = 0; i < vblank_hooks.size(); ++i) {
        vblank_hooks[i]();
    }
    load_trace::tick(clock_us);
    fast_loading::update();
    // The hooks above still see the old count.
    ++vblank_count;
    for (auto& [uid, thread] : threads) {
        if (thread->status != ThreadStatus::waiting || thread->wait.kind != WaitKind::vblank) {
            continue;
        }
        // `object` holds the vblanks still to come: 3 goes to 2, then 1, and the third vblank
        // wakes the thread. A 0 wakes at the next one, as 1 does.
        if (thread->wait.object < 2) {
            write_time_left(*thread);
            make_ready(*thread);
        } else {
            --thread->wait.object;
        }
    }
    const auto vblank = sub_interrupts.find(kVblankInterrupt);
    if (vblank != sub_interrupts.end()) {
        for (const auto& [number, handler] : vblank->second) {
            if (!handler.enabled || handler.handler == 0) {
                continue;
            }
            InterruptCall call;
            call.handler = handler.handler;
            call.args[0] = number;
            call.args[1] = handler.argument;
            call.arg_count = 4;
            pending_interrupts.push_back(std::move(call));
        }
    }
}

// A running timer adds the time since its start: base 200, started at 1000, gives 700 at clock
// 1500. A stopped one stands at its base.
uint64_t Kernel::vtimer_value(const VTimer& timer) const {
    return timer.active ? timer.base + clock_us - timer.started_at : timer.base;
}

std::optional<uint64_t> Kernel::next_event_us() const {
    // There is always a next vblank, so the result is never empty.
    uint64_t next = next_vblank_us;
    for (const auto& [uid, thread] : threads) {
        if (thread->status != ThreadStatus::waiting) {
            continue;
        }
        if (thread->wait.has_deadline) {
            next = std::min(next, thread->wait.deadline);
        }
        if (thread->wait.kind == WaitKind::host) {
            next = std::min(next, saturating_add(clock_us, kHostPollIntervalUs));
        }
    }
    for (const auto& [uid, timer] : vtimers) {
        if (!timer.active || timer.handler == 0 || timer.schedule == kNever) {
            continue;
        }
        const uint64_t value = vtimer_value(timer);
        // Runs vtimer_value backwards: with base 200, started at 1000, a schedule of 900 falls at
        // clock 1700. A schedule already passed is left to process_timers.
        if (timer.schedule >= value) {
            // schedule >= value >= base, so the difference does not wrap.
            next = std::min(next, saturating_add(timer.schedule - timer.base, timer.started_at));
        }
    }
    return next;
}

// Never moves the clock back, and does not run what has come due; the caller follows with
// process_timers, as charge_busy_time does.
void Kernel::advance_clock(uint64_t to) {
    if (clock_us >= to) {
        return;
    }
    const uint64_t old_clock = clock_us;
    clock_us = to;
    // Without pacing nothing else slows the virtual clock here, so a short sleep gives the host
    // time to meet the condition.
    if (!pace_to_real_time() && any_host_driven_wait()) {
        sleep_for_host(to - old_clock);
    }
}

bool Kernel::pace_to_real_time() {
    if (!pacing.value_or(default_pacing()) || settings::current().unthrottled) {
        // Without this, the unpaced stretch would count as a lead or lag once pacing is on again.
        pacing_anchored = false;
        return false;
    }
    const bool fast = fast_loading::active();
    // The two speeds scale virtual time differently, so one anchor cannot serve across a change.
    if (fast != pacing_fast) {
        pacing_fast = fast;
        pacing_anchored = false;
    }
    const int64_t now = host_time.now_ns();
    if (!pacing_anchored) {
        pacing_host_anchor = now;
        pacing_clock_anchor = static_cast<int64_t>(clock_us);
        pacing_anchored = true;
        return true;
    }
    int64_t virtual_us = static_cast<int64_t>(clock_us) - pacing_clock_anchor;
    // Sixteen virtual microseconds count as one, so the game may run at 16 times real speed.
    if (pacing_fast) {
        virtual_us = static_cast<int64_t>(static_cast<double>(virtual_us) * 0.0625);
    }
    const int64_t ahead = virtual_us - (now - pacing_host_anchor) / 1000;
    // A lead under 1 ms is not lost: the anchor stays, so it grows until it is worth a sleep.
    if (ahead >= 1000) {
        const int64_t target = now + std::min(ahead, kPacingSleepLimitUs) * 1000;
        int64_t sleep_start = now;
        // The hook may use up part of the wait; its time is kept out of the pacing figure but
        // counts in the load trace.
        if (idle_hook) {
            idle_hook(target);
            sleep_start = host_time.now_ns();
        }
        sleep_until(target);
        const int64_t end = host_time.now_ns();
        perf::add_pacing_time(std::max<int64_t>(end - sleep_start, 0));
        load_trace::note_pacing_sleep(static_cast<double>(end - now) / 1e6);
    } else if (ahead < -kPacingLagLimitUs) {
        pacing_host_anchor = now;
        pacing_clock_anchor = static_cast<int64_t>(clock_us);
    }
    return true;
}

bool Kernel::busy_clock_on() const { return busy_clock.value_or(!busy_clock_off()); }

// Called on every HLE call. While the coarse clock shows the stretch surely
// under a step (two of its steps short of it), the precise clock is not read:
// its answer would be "nothing" too.
void Kernel::charge_busy_time() {
    if (!busy_clock_on() || in_interrupt || current_thread == 0) {
        return;
    }
    // Another thread, or a block since the last call, begins a new stretch.
    const bool same_stretch = current_thread == busy_thread && block_count == busy_blocks;
    const bool coarse = host_time.coarse_now_ns != nullptr;
    // With a coarse step of 4 ms, the precise clock is read from 92 ms on.
    if (same_stretch && coarse &&
        host_time.coarse_now_ns() - busy_since_coarse < kBusyStepNs - 2 * host_time.coarse_step_ns) {
        return;
    }
    const int64_t now = host_time.now_ns();
    if (same_stretch) {
        const int64_t elapsed = now - busy_since;
        if (elapsed < kBusyStepNs) {
            return;
        }
        busy_since = now;
        busy_since_coarse = coarse ? host_time.coarse_now_ns() : 0;
        // Charges the whole stretch, not just one step: 130 ms adds 130,000 us, while 400 ms is
        // cut to 250,000.
        advance_clock(saturating_add(
            clock_us, std::min<uint64_t>(static_cast<uint64_t>(elapsed) / 1000, kBusyStepLimitUs)));
        // A thread that never blocks gives the idle jump no turn, so what came due is handled
        // here.
        process_timers();
        return;
    }
    // A new stretch is only noted; nothing is charged for the time before it.
    busy_thread = current_thread;
    busy_blocks = block_count;
    busy_since = now;
    busy_since_coarse = coarse ? host_time.coarse_now_ns() : 0;
}

void Kernel::add_vblank_hook(std::function<void()> hook) { vblank_hooks.push_back(std::move(hook)); }

// There is one idle hook, and a later call replaces it. It receives the host time in nanoseconds
// at which the pacing sleep is to end.
void Kernel::set_idle_hook(std::function<void(int64_t)> hook) { idle_hook = std::move(hook); }

void Kernel::set_poll_hook(std::function<void()> hook) { poll_hook = std::move(hook); }

}  // namespace kelvane
