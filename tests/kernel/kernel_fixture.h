// A runtime with the kernel installed, for tests that drive the kernel the
// way HLE handlers do: the runtime's CPU context is the live context, and an
// "HLE call" is a kernel operation made with ra holding the return address.
// Also the built-in NIDs by name and the kit guest programs loaded for a run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/elf_image.h"
#include "core/nid_registry.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"
#include "kernel/kernel.h"
#include "platform/line_writer.h"
#include "tests/guest/guest_program.h"

namespace kernel_test {

constexpr uint32_t kRamSize = 0x2000000;  // RAM ends at 0x0A000000
constexpr uint32_t kRamEnd = 0x0A000000;
constexpr uint32_t kImageEnd = 0x08A00000;
constexpr uint32_t kGp = 0x08912340;

constexpr uint32_t kV0 = 2;
constexpr uint32_t kV1 = 3;
constexpr uint32_t kA0 = 4;
constexpr uint32_t kA1 = 5;
constexpr uint32_t kA2 = 6;
constexpr uint32_t kA3 = 7;
constexpr uint32_t kT0 = 8;
constexpr uint32_t kK0 = 26;
constexpr uint32_t kGpReg = 28;
constexpr uint32_t kSp = 29;
constexpr uint32_t kRa = 31;

// Where the import stub of a simulated HLE call lies.
constexpr uint32_t kCallSite = 0x08804100;

// Entry addresses of test threads: distinct, so the live pc tells who runs.
constexpr uint32_t entry_of(int index) { return 0x08810000 + 0x100 * static_cast<uint32_t>(index); }
// A return address of a simulated HLE call.
constexpr uint32_t return_of(int index) { return 0x08820000 + 0x10 * static_cast<uint32_t>(index); }

// Every row of the built-in NID table, so names resolve as in the program.
inline void add_builtin_nids(ambrel::Runtime& runtime) {
    for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
        runtime.nids().add(row.module, row.nid, row.name);
    }
}

// The first built-in NID of that name, whatever its module.
inline uint32_t nid_of(const std::string& name) {
    for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
        if (row.name == name) {
            return row.nid;
        }
    }
    ADD_FAILURE() << "no NID for " << name;
    return 0;
}

inline uint32_t nid_of(const std::string& module, const std::string& name) {
    for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
        if (row.module == module && row.name == name) {
            return row.nid;
        }
    }
    ADD_FAILURE() << "no NID for " << module << "::" << name;
    return 0;
}

// A kit guest program in guest memory, relocated to the kit's load base.
struct LoadedProgram {
    ambrel::Elf32Image image;
    ambrel::PspModuleInfo info;
};

class KernelTest : public testing::Test {
protected:
    void SetUp() override {
        // Messages printed once are looked for by the test that causes them.
        platform::forget_first_times_for_tests();
        ambrel::set_runtime_starvation_hook(nullptr, 0);
        ambrel::set_runtime_thread_identity(1, "host");
        kelvane::kernel() = kelvane::Kernel();
        runtime = std::make_unique<ambrel::Runtime>(kRamSize);
        k().install(*runtime, kGp, kImageEnd);
        k().pacing = false;
    }

    void TearDown() override {
        kelvane::kernel() = kelvane::Kernel();
        ambrel::set_runtime_starvation_hook(nullptr, 0);
    }

    kelvane::Kernel& k() { return kelvane::kernel(); }
    ambrel::Runtime& r() { return *runtime; }
    ambrel::AllegrexContext& ctx() { return runtime->cpu(); }

    // The loader thread, running, with its pc at the entry.
    int32_t start_loader(uint32_t entry = entry_of(0)) {
        k().start_loader_thread(ctx(), entry);
        return k().current_thread;
    }

    int32_t create(const char* name, int index, uint32_t priority, uint32_t stack = 0x1000,
                   uint32_t attr = 0) {
        return k().create_thread(name, entry_of(index), priority, stack, attr, kGp);
    }

    // Created and started: ready, queued behind the ready threads of its priority.
    int32_t spawn(const char* name, int index, uint32_t priority) {
        const int32_t uid = create(name, index, priority);
        EXPECT_GT(uid, 0);
        EXPECT_EQ(k().start_thread(ctx(), uid, 0, 0), 0);
        return uid;
    }

    // The live context as it is inside an HLE call that returns to `ret`.
    ambrel::AllegrexContext& call_from(uint32_t ret) {
        ctx().pc = kCallSite;
        ctx().gpr[kRa] = ret;
        return ctx();
    }

    kelvane::Thread& thread(int32_t uid) {
        kelvane::Thread* found = k().find_thread(uid);
        EXPECT_NE(found, nullptr) << uid;
        return *found;
    }

    // Parks the running thread on a semaphore's queue, as its wait handler does.
    void wait_on_semaphore(int32_t semaphore, uint32_t ret, uint32_t timeout_address = 0) {
        k().semaphores[semaphore].waiters.push_back(k().current_thread);
        kelvane::WaitState wait;
        wait.kind = kelvane::WaitKind::sema;
        wait.object = semaphore;
        wait.value = 1;
        wait.timeout_address = timeout_address;
        k().block(call_from(ret), wait, 0);
    }

    // Loads the kit guest program "<name>.elf" and installs the kernel, unpaced,
    // for its gp; its imports are still to be bound.
    LoadedProgram load_program(const std::string& name) {
        LoadedProgram program{
            ambrel::Elf32Image::from_file(guest_kit::program_file(name + ".elf")), {}};
        program.image.load_and_relocate(r().memory, guest_kit::kLoadBase);
        const std::optional<ambrel::PspModuleInfo> info =
            program.image.find_module_info(r().memory, guest_kit::kLoadBase);
        if (!info.has_value()) {
            throw std::runtime_error("no module info in the guest program " + name);
        }
        program.info = *info;
        k().install(r(), info->gp, kImageEnd);
        k().pacing = false;
        return program;
    }

    std::unique_ptr<ambrel::Runtime> runtime;
};

}  // namespace kernel_test
