// Interrupt-style calls of guest code (one at a time, on the interrupt stack,
// between thread steps) and guest calls made by HLE functions inside the
// calling thread.
#include <algorithm>

#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/load_trace.h"

namespace kelvane {

namespace {

constexpr uint32_t kRegV0 = 2;
constexpr uint32_t kRegA0 = 4;
constexpr uint32_t kRegT0 = 8;
constexpr uint32_t kRegSp = 29;
constexpr uint32_t kRegRa = 31;

const std::string kInterruptName = "interrupt";

// a0 to a3 always, t0 to t3 only up to the count.
void load_arguments(ambrel::AllegrexContext& context, const uint32_t* args, uint32_t count) {
    for (uint32_t i = 0; i < 4; ++i) {
        context.gpr[kRegA0 + i] = args[i];
    }
    for (uint32_t i = 4; i < std::min<uint32_t>(count, 8); ++i) {
        context.gpr[kRegT0 + i - 4] = args[i];
    }
}

}  // namespace

void Kernel::queue_interrupt(InterruptCall call) { pending_interrupts.push_back(std::move(call)); }

bool Kernel::begin_pending_interrupt(ambrel::AllegrexContext& context) {
    if (pending_interrupts.empty()) {
        return false;
    }
    InterruptCall call = std::move(pending_interrupts.front());
    pending_interrupts.pop_front();
    in_interrupt = true;
    interrupt_continuation = std::move(call.continuation);
    interrupted_thread = current_thread;
    if (call.thread != 0 && find_thread(call.thread) != nullptr) {
        current_thread = call.thread;
    }

    context = template_context;
    load_arguments(context, call.args, call.arg_count);
    context.gpr[kRegSp] = kInterruptStackTop;
    context.gpr[kRegRa] = kInterruptReturnStub;
    context.pc = call.handler;

    ambrel::set_runtime_thread_identity(kInterruptIdentity, kInterruptName);
    load_trace::run_as(kInterruptName);
    return true;
}

void Kernel::interrupt_return_stub(ambrel::AllegrexContext& context) {
    const uint32_t result = context.gpr[kRegV0];
    in_interrupt = false;
    current_thread = interrupted_thread;
    if (interrupt_continuation) {
        const std::function<void(uint32_t)> continuation = std::move(interrupt_continuation);
        interrupt_continuation = nullptr;
        continuation(result);
    }
    // Pending calls run back to back; the saved context and the scheduler
    // flag stay for the last of them.
    if (interrupts_enabled && begin_pending_interrupt(context)) {
        return;
    }
    Thread* current = current_record();
    if (!interrupt_from_scheduler && current != nullptr) {
        context = interrupted_context;
        ambrel::set_runtime_thread_identity(current->uid, current->name);
        load_trace::run_as(current->name);
        preempt_current(context, context.pc, false);
        return;
    }
    interrupt_from_scheduler = false;
    current_thread = 0;
    schedule(context);
}

void Kernel::call_guest(ambrel::AllegrexContext& context, uint32_t function,
                        const std::array<uint32_t, 8>& args,
                        std::function<void(ambrel::AllegrexContext&, uint32_t)> continuation,
                        uint32_t arg_count) {
    processing_callbacks = 0;
    guest_calls[current_thread].push_back(GuestCall{context.gpr[kRegRa], std::move(continuation)});
    load_arguments(context, args.data(), arg_count);
    context.gpr[kRegRa] = kGuestCallReturnStub;
    context.pc = function;
}

void Kernel::guest_call_return_stub(ambrel::AllegrexContext& context) {
    const auto found = guest_calls.find(current_thread);
    if (found == guest_calls.end() || found->second.empty()) {
        runtime->stop("guest call returned in a thread that made none");
        return;
    }
    GuestCall call = std::move(found->second.back());
    found->second.pop_back();
    if (found->second.empty()) {
        guest_calls.erase(found);
    }
    context.gpr[kRegRa] = call.return_address;
    context.pc = call.return_address;
    if (call.continuation) {
        call.continuation(context, context.gpr[kRegV0]);
    }
}

void Kernel::queue_callback(int32_t uid, Callback& callback) {
    callback.notified = false;
    InterruptCall call;
    call.handler = callback.entry;
    call.args[0] = callback.notify_count;
    call.args[1] = callback.notify_argument;
    call.args[2] = callback.common;
    call.arg_count = 4;
    // Whoever the callback interrupts, it runs as its owner: a notification
    // that reaches an owner waiting with callbacks is delivered while
    // another thread, or none, is current.
    call.thread = callback.owner;
    pending_interrupts.push_back(std::move(call));
    callback.notify_count = 0;
    if (trace_kernel()) {
        trace_kernel_line("[kernel] deliver callback " + std::to_string(uid) + " " + callback.name);
    }
}

void Kernel::notify_callback(int32_t uid, uint32_t argument) {
    const auto found = callbacks.find(uid);
    if (found == callbacks.end()) {
        return;
    }
    Callback& callback = found->second;
    callback.notify_count += 1;
    callback.notify_argument = argument;
    callback.notified = true;
    if (trace_kernel()) {
        trace_kernel_line("[kernel] notify callback " + std::to_string(uid) + " " + callback.name +
                          " arg=" + ambrel::hex32(argument));
    }
    // The owner checked its callbacks when its wait began and will not check
    // again before the wait ends, which for a sleep may be never: it takes
    // the callback now, as it would have had the notification come first.
    const Thread* owner = find_thread(callback.owner);
    if (owner != nullptr && owner->status == ThreadStatus::waiting && owner->wait.callbacks &&
        callback.entry != 0) {
        queue_callback(uid, callback);
    }
}

bool Kernel::deliver_callbacks() {
    if (current_thread == 0 || in_interrupt) {
        return false;
    }
    processing_callbacks = current_thread;
    bool queued = false;
    for (auto& [uid, callback] : callbacks) {
        if (!callback.notified || callback.owner != current_thread || callback.entry == 0) {
            continue;
        }
        queue_callback(uid, callback);
        queued = true;
    }
    return queued;
}

}  // namespace kelvane
