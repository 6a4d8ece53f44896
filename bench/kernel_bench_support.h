// The kernel benchmarks' machine: a runtime with every built-in NID and the
// kernel installed, unpaced; the kernel is made afresh when it comes and goes.
#pragma once

#include <cstdint>
#include <memory>

#include "core/nid_registry.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"
#include "kernel/kernel.h"

namespace kelvane::bench {

inline constexpr uint32_t kRamSize = 0x2000000;
inline constexpr uint32_t kGp = 0x08900000;
inline constexpr uint32_t kImageEnd = 0x08A00000;

struct KernelMachine {
    KernelMachine() {
        kelvane::kernel() = kelvane::Kernel();
        runtime = std::make_unique<ambrel::Runtime>(kRamSize);
        for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
            runtime->nids().add(row.module, row.nid, row.name);
        }
        kelvane::kernel().install(*runtime, kGp, kImageEnd);
        kelvane::kernel().pacing = false;
    }
    ~KernelMachine() {
        kelvane::kernel() = kelvane::Kernel();
        ambrel::set_runtime_starvation_hook(nullptr, 0);
    }
    KernelMachine(const KernelMachine&) = delete;
    KernelMachine& operator=(const KernelMachine&) = delete;

    std::unique_ptr<ambrel::Runtime> runtime;
};

}  // namespace kelvane::bench
