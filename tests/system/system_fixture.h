// A runtime with the kernel, the thread manager and the system services
// bound, for tests that call the system functions directly on a prepared
// context or run a kit guest program that uses them as a game does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/elf_image.h"
#include "core/error.h"
#include "io/open_files.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "tests/common/temp_folder.h"
#include "tests/guest/guest_program.h"
#include "tests/kernel/kernel_fixture.h"

namespace system_test {

using namespace kernel_test;

// A scratch area of guest RAM for records and strings.
constexpr uint32_t kScratch = 0x09000000;
// An address in no guest memory region.
constexpr uint32_t kUnmapped = 0x0C000000;

class SystemTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        add_builtin_nids(r());
        registrar = std::make_unique<kelvane::HleRegistrar>(r());
        kelvane::register_threads(*registrar);
        kelvane::register_sysmem(*registrar);
        kelvane::register_io(*registrar, {}, stick.path());
        kelvane::register_system(*registrar);
    }

    void TearDown() override {
        kelvane::io_state().files.clear();
        KernelTest::TearDown();
    }

    // Calls the bound function from the live context, as a thread's HLE call
    // that returns to `ret`, and answers v0.
    uint32_t call(const std::string& module, const std::string& function,
                  std::vector<uint32_t> args, int ret = 1) {
        const ambrel::HleHandler handler = registrar->bound_function(module, nid_of(module, function));
        EXPECT_TRUE(static_cast<bool>(handler)) << module << "::" << function;
        ambrel::AllegrexContext& c = call_from(return_of(ret));
        for (size_t i = 0; i < args.size(); ++i) {
            c.gpr[kA0 + i] = args[i];
        }
        handler(r(), c);
        return ctx().gpr[kV0];
    }

    // Loads, links and runs a kit guest program until it ends the game.
    void run_program(const std::string& program) {
        const LoadedProgram loaded = load_program(program);
        symbols = guest_kit::SymbolMap::load(program);
        for (const ambrel::PspImport& import : loaded.image.scan_imports(r().memory, loaded.info)) {
            ASSERT_TRUE(registrar->bound(import.module, import.nid))
                << import.module << " " << ambrel::hex32(import.nid);
            ASSERT_TRUE(r().register_import_stub(import.stub_address, import.module, import.nid));
        }
        k().start_loader_thread(ctx(), loaded.image.runtime_entry(guest_kit::kLoadBase));
        r().run(ctx().pc, 20'000'000);
        ASSERT_EQ(r().stop_reason(), "guest called sceKernelExitGame");
    }

    uint32_t word(const std::string& symbol, uint32_t index = 0) const {
        return runtime->memory.load32(symbols.address(symbol) + 4 * index);
    }

    void put_text(uint32_t address, const std::string& text) {
        r().memory.copy_in(address, std::span(reinterpret_cast<const uint8_t*>(text.data()),
                                              text.size() + 1));
    }

    std::vector<uint8_t> bytes(uint32_t address, uint32_t count) const {
        std::vector<uint8_t> values(count);
        runtime->memory.copy_out(address, values);
        return values;
    }

    test_support::TempFolder stick;
    std::unique_ptr<kelvane::HleRegistrar> registrar;
    guest_kit::SymbolMap symbols;
};

}  // namespace system_test
