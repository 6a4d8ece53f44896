// A guest program of tests/guest under the interpreter with every I/O
// handler bound: the disc is the sample disc, the memory stick the test's
// folder, and sceKernelExitGame stops the run with "exit game".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/elf_image.h"
#include "core/guest_memory.h"
#include "core/nid_registry.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"
#include "io/open_files.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "tests/guest/guest_program.h"
#include "tests/io/io_state_fixture.h"

namespace kelvane::test {

class GuestIoProgram : public IoStateTest {
protected:
    // `program` names the guest program: "<program>.elf" and its symbols.
    explicit GuestIoProgram(std::string program) : program_(std::move(program)) {}

    void SetUp() override {
        IoStateTest::SetUp();
        ambrel::set_runtime_starvation_hook(nullptr, 0);
        kernel() = Kernel();
        runtime = std::make_unique<ambrel::Runtime>(0x2000000);
        image = std::make_unique<ambrel::Elf32Image>(
            ambrel::Elf32Image::from_file(guest_kit::program_file(program_ + ".elf")));
        symbols = std::make_unique<guest_kit::SymbolMap>(guest_kit::SymbolMap::load(program_));
        image->load_and_relocate(memory(), guest_kit::kLoadBase);
        const auto info = image->find_module_info(memory(), guest_kit::kLoadBase);
        ASSERT_TRUE(info.has_value());
        kernel().install(*runtime, info->gp, 0x08A00000);
        kernel().pacing = false;

        for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
            runtime->nids().add(row.module, row.nid, row.name);
        }
        HleRegistrar registrar(*runtime);
        register_io(registrar, sample().image, ms_root());
        registrar.add("LoadExecForUser", "sceKernelExitGame",
                      [](ambrel::Runtime& r, ambrel::AllegrexContext&) { r.stop("exit game"); });
        for (const ambrel::PspImport& import : image->scan_imports(memory(), *info)) {
            ASSERT_TRUE(runtime->register_import_stub(import.stub_address, import.module, import.nid));
        }
    }

    void TearDown() override {
        kernel() = Kernel();
        ambrel::set_runtime_starvation_hook(nullptr, 0);
        IoStateTest::TearDown();
    }

    // Starts the program's loader thread and runs it until it stops; the
    // caller checks why it stopped.
    void run_program() {
        kernel().start_loader_thread(runtime->cpu(), image->runtime_entry(guest_kit::kLoadBase));
        runtime->run(runtime->cpu().pc, 50'000'000);
    }

    ambrel::GuestMemory& memory() { return runtime->memory; }
    uint32_t symbol(const char* name) const { return symbols->address(name); }

    std::unique_ptr<ambrel::Runtime> runtime;
    std::unique_ptr<ambrel::Elf32Image> image;
    std::unique_ptr<guest_kit::SymbolMap> symbols;

private:
    std::string program_;
};

}  // namespace kelvane::test
