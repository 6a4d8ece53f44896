// The small services of Kernel_Library (interrupt masking, byte copies and
// fills of guest memory) and the thread manager's stack and profiler queries.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel/thread_manager/handler_support.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

constexpr uint32_t kProfilerRecordSize = 80;
constexpr size_t kFillChunk = 4096;

// Free stack: from the lowest address of the stack up to the stack pointer.
uint32_t free_stack(const Thread& thread, uint32_t sp) {
    return sp >= thread.stack_base ? sp - thread.stack_base : 0;
}

void get_thread_stack_free_size(Runtime&, AllegrexContext& context) {
    log_once("thread-stack-free",
             "[kernel] sceKernelGetThreadStackFreeSize (UNVERIFIED: no game traced yet)");
    Kernel& k = kernel();
    const int32_t requested = signed_arg(context, kA0);
    const int32_t uid = requested == 0 ? k.current_thread : requested;
    const Thread* thread = k.find_thread(uid);
    if (thread == nullptr) {
        k.finish(context, kErrorUnknownThread);
        return;
    }
    // The caller's own registers are live; another thread's are saved.
    const uint32_t sp = uid == k.current_thread ? context.gpr[kSp] : thread->context.gpr[kSp];
    k.finish(context, free_stack(*thread, sp));
}

void check_thread_stack(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    const Thread* thread = k.find_thread(k.current_thread);
    k.finish(context, thread == nullptr ? 0 : free_stack(*thread, context.gpr[kSp]));
}

// Profiling is not modelled: every counter reads as 0.
HleHandler make_profiler(std::string name) {
    return [name = std::move(name)](Runtime& runtime, AllegrexContext& context) {
        log_once("profiler-" + name, "[kernel] " + name + " (UNVERIFIED: no game traced yet)");
        if (context.gpr[kA0] != 0) {
            runtime.memory.zero(context.gpr[kA0], kProfilerRecordSize);
        }
        kernel().finish(context, 0);
    };
}

// The PSP copies one byte at a time from the lowest address up, so a
// destination just above the source repeats the source's first bytes. Host
// block copies give the same bytes; only a range split across VRAM mirrors,
// or a write watch that must see every store, takes the byte loop.
void copy_ascending(GuestMemory& memory, uint32_t dst, uint32_t src, uint32_t size) {
    uint8_t* to = memory.raw_pointer(dst, size);
    const uint8_t* from = memory.raw_pointer(src, size);
    const auto byte_loop = [&] {
        for (uint32_t i = 0; i < size; ++i) {
            memory.store8(dst + i, memory.load8(src + i));
        }
    };
    if (to == nullptr || from == nullptr) {
        byte_loop();
        return;
    }
    const auto t = reinterpret_cast<uintptr_t>(to);
    const auto f = reinterpret_cast<uintptr_t>(from);
    const bool overlaps = t < f + size && f < t + size;
    if (!overlaps) {
        memory.copy_in(dst, std::span<const uint8_t>(from, size));
    } else if (memory.forces_slow_stores()) {
        byte_loop();
    } else if (t < f) {
        std::memmove(to, from, size);
    } else if (t > f) {
        // Each byte copied is read again one distance later: the output
        // repeats the first distance bytes, so each pass doubles what is done.
        const size_t distance = t - f;
        size_t done = distance;
        std::memcpy(to, from, distance);
        while (done < size) {
            const size_t count = std::min<size_t>(size - done, done);
            std::memcpy(to + done, to, count);
            done += count;
        }
    }
}

void fill(GuestMemory& memory, uint32_t dst, uint8_t value, uint32_t size) {
    if (value == 0) {
        memory.zero(dst, size);
        return;
    }
    std::array<uint8_t, kFillChunk> block;
    block.fill(value);
    for (uint32_t done = 0; done < size;) {
        const uint32_t count = std::min<uint32_t>(size - done, kFillChunk);
        memory.copy_in(dst + done, std::span<const uint8_t>(block.data(), count));
        done += count;
    }
}

// Bytes up to the first one outside guest memory are copied; that one then
// raises guest memory's own error, as the byte-by-byte copy would.
void memcpy_handler(Runtime& runtime, AllegrexContext& context) {
    GuestMemory& memory = runtime.memory;
    const uint32_t dst = context.gpr[kA0];
    const uint32_t src = context.gpr[kA1];
    const uint32_t size = context.gpr[kA2];
    const uint32_t good =
        std::min(guest_prefix(memory, src, size), guest_prefix(memory, dst, size));
    if (good != 0) {
        copy_ascending(memory, dst, src, good);
    }
    if (good < size) {
        memory.store8(dst + good, memory.load8(src + good));
    }
    kernel().finish(context, dst);
}

void memset_handler(Runtime& runtime, AllegrexContext& context) {
    GuestMemory& memory = runtime.memory;
    const uint32_t dst = context.gpr[kA0];
    const auto value = static_cast<uint8_t>(context.gpr[kA1]);
    const uint32_t size = context.gpr[kA2];
    const uint32_t good = guest_prefix(memory, dst, size);
    if (good != 0) {
        fill(memory, dst, value, good);
    }
    if (good < size) {
        memory.store8(dst + good, value);
    }
    kernel().finish(context, dst);
}

// The flag is cleared before the call ends, so no queued handler starts in
// between.
void cpu_suspend_intr(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    const bool was_enabled = k.interrupts_enabled;
    k.interrupts_enabled = false;
    k.finish(context, was_enabled ? 1 : 0);
}

// Set before the call ends, so the call's own finish can start handlers
// that were queued meanwhile.
void cpu_resume_intr(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    k.interrupts_enabled = context.gpr[kA0] != 0;
    k.finish(context, 0);
}

void is_cpu_intr_enable(Runtime&, AllegrexContext& context) {
    Kernel& k = kernel();
    k.finish(context, k.interrupts_enabled ? 1 : 0);
}

}  // namespace

void register_kernel_library(HleRegistrar& registrar) {
    registrar.add(kThreadMan, "sceKernelGetThreadStackFreeSize", get_thread_stack_free_size);
    registrar.add(kThreadMan, "sceKernelReferThreadProfiler",
                  make_profiler("sceKernelReferThreadProfiler"));
    registrar.add(kThreadMan, "sceKernelReferGlobalProfiler",
                  make_profiler("sceKernelReferGlobalProfiler"));
    registrar.add(kThreadMan, "sceKernelCheckThreadStack", check_thread_stack);
    registrar.add(kKernelLibrary, "sceKernelCheckThreadStack", check_thread_stack);
    registrar.add(kKernelLibrary, "sceKernelMemcpy", memcpy_handler);
    registrar.add(kKernelLibrary, "sceKernelCpuSuspendIntr", cpu_suspend_intr);
    registrar.add(kKernelLibrary, "sceKernelCpuResumeIntr", cpu_resume_intr);
    registrar.add(kKernelLibrary, "sceKernelIsCpuIntrEnable", is_cpu_intr_enable);
    registrar.add(kKernelLibrary, "sceKernelCpuResumeIntrWithSync", cpu_resume_intr);
    registrar.add(kKernelLibrary, "sceKernelMemset", memset_handler);
}

}  // namespace kelvane
