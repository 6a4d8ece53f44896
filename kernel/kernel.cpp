// The kernel object itself: construction, installation into a runtime with
// the four guest stubs and the starvation hook, and the kernel trace.
#include "kernel/kernel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "config/env.h"
#include "core/env_switch.h"
#include "core/guest_memory.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"

namespace kelvane {

namespace {

// The stubs and the hook are plain functions: the runtime keeps no state for
// them, so each one reaches the kernel through kernel().
void thread_exit_entry(ambrel::CorpusRuntime&, ambrel::AllegrexContext& context) {
    kernel().thread_exit_stub(context);
}

void interrupt_return_entry(ambrel::CorpusRuntime&, ambrel::AllegrexContext& context) {
    kernel().interrupt_return_stub(context);
}

void idle_entry(ambrel::CorpusRuntime&, ambrel::AllegrexContext& context) {
    kernel().idle_stub(context);
}

void guest_call_return_entry(ambrel::CorpusRuntime&, ambrel::AllegrexContext& context) {
    kernel().guest_call_return_stub(context);
}

void starvation_entry(ambrel::Runtime&, ambrel::AllegrexContext& context) {
    kernel().on_starvation(context);
}

// A C number (decimal, 0x hexadecimal, leading-0 octal); 0 switches
// starvation accounting off. A mistyped value would otherwise read as 0 and
// turn preemption off unnoticed, so it is refused and the default kept.
uint64_t starvation_interval() {
    const char* text = env("STARVATION_INTERVAL");
    if (text == nullptr) {
        return kDefaultStarvationInterval;
    }
    if (const std::optional<uint64_t> interval = ambrel::parse_c_unsigned(text)) {
        return *interval;
    }
    std::fprintf(stderr, "[kernel] %s=\"%s\" is not a number of dispatch work units; the default %llu is used\n",
                 env_name("STARVATION_INTERVAL").c_str(), text,
                 static_cast<unsigned long long>(kDefaultStarvationInterval));
    return kDefaultStarvationInterval;
}

}  // namespace

Kernel::Kernel() = default;

Kernel& kernel() {
    static Kernel instance;
    return instance;
}

bool trace_kernel() {
    static const bool enabled = env("TRACE_KERNEL") != nullptr;
    return enabled;
}

void trace_kernel_line(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void Kernel::install(ambrel::Runtime& target, uint32_t gp, uint32_t image_end) {
    runtime = &target;
    module_gp = gp;

    template_context = ambrel::AllegrexContext{};
    template_context.vfpu_ctrl[ambrel::kVfpuPrefixS] = ambrel::kVfpuPrefixReset;
    template_context.vfpu_ctrl[ambrel::kVfpuPrefixT] = ambrel::kVfpuPrefixReset;
    template_context.vfpu_ctrl[ambrel::kVfpuPrefixD] = 0;
    template_context.gpr[28] = gp;

    // User memory runs from the end of the loaded image to the end of RAM. An
    // image end below RAM or past its end leaves no memory outside RAM free.
    free_ranges.clear();
    const uint64_t ram_end = uint64_t{ambrel::kRamBase} + target.memory.size();
    const uint64_t start =
        std::max<uint64_t>((uint64_t{image_end} + 4095) & ~uint64_t{4095}, ambrel::kRamBase);
    if (start < ram_end) {
        free_ranges.push_back(
            FreeRange{static_cast<uint32_t>(start), static_cast<uint32_t>(ram_end - start)});
    }

    target.register_function(kThreadExitStub, &thread_exit_entry, "kelvane_thread_exit");
    target.register_function(kInterruptReturnStub, &interrupt_return_entry,
                             "kelvane_interrupt_return");
    target.register_function(kIdleStub, &idle_entry, "kelvane_idle");
    target.register_function(kGuestCallReturnStub, &guest_call_return_entry,
                             "kelvane_guest_call_return");

    ambrel::set_runtime_starvation_hook(&starvation_entry, starvation_interval());
}

}  // namespace kelvane
