// A runtime with the kernel and a registrar, for tests that drive the HLE
// handlers of a few thread-manager groups: under a kit guest program that
// uses them as a game does, and directly on a prepared context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/elf_image.h"
#include "core/error.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/groups.h"
#include "kernel_fixture.h"
#include "tests/guest/guest_program.h"

namespace kernel_test {

// Every kit guest program ends by exiting the game; the run stops there.
inline void exit_game(ambrel::Runtime& runtime, ambrel::AllegrexContext&) {
    runtime.stop("exit game");
}

inline std::vector<uint8_t> text(const std::string& value) { return {value.begin(), value.end()}; }

class HandlerTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        add_builtin_nids(r());
        registrar = std::make_unique<kelvane::HleRegistrar>(r());
        kelvane::register_threads(*registrar);
        register_groups(*registrar);
        registrar->add("LoadExecForUser", "sceKernelExitGame", exit_game);
    }

    // The groups under test, bound after the thread handlers every test needs.
    virtual void register_groups(kelvane::HleRegistrar& groups) = 0;

    // Loads, links and runs a kit guest program until it exits the game; every
    // import it makes must be bound. `before_start` may set the program's
    // inputs once it is in memory.
    void run_program(const std::string& program, const std::function<void()>& before_start = {}) {
        const LoadedProgram loaded = load_program(program);
        symbols = guest_kit::SymbolMap::load(program);
        for (const ambrel::PspImport& import : loaded.image.scan_imports(r().memory, loaded.info)) {
            ASSERT_TRUE(registrar->bound(import.module, import.nid))
                << import.module << " " << ambrel::hex32(import.nid);
            ASSERT_TRUE(r().register_import_stub(import.stub_address, import.module, import.nid));
        }
        if (before_start) before_start();
        k().start_loader_thread(ctx(), loaded.image.runtime_entry(guest_kit::kLoadBase));
        r().run(ctx().pc, 20'000'000);
        ASSERT_EQ(r().stop_reason(), "exit game");
    }

    // Result words of the guest program, by symbol.
    uint32_t word(const std::string& symbol, uint32_t index = 0) const {
        return runtime->memory.load32(symbols.address(symbol) + 4 * index);
    }

    std::vector<uint32_t> words(const std::string& symbol, uint32_t count) const {
        std::vector<uint32_t> values;
        for (uint32_t i = 0; i < count; ++i) {
            values.push_back(word(symbol, i));
        }
        return values;
    }

    // The events a guest program recorded, in order.
    std::vector<uint32_t> trace() const { return words("trace", word("trace_length")); }

    std::vector<uint8_t> bytes(uint32_t address, uint32_t count) const {
        std::vector<uint8_t> values(count);
        runtime->memory.copy_out(address, values);
        return values;
    }

    // A direct call of a bound handler from the live context.
    uint32_t call_in(const std::string& module, uint32_t nid, const std::string& function,
                     std::vector<uint32_t> args, int ret) {
        const ambrel::HleHandler handler = registrar->bound_function(module, nid);
        EXPECT_TRUE(static_cast<bool>(handler)) << function;
        ambrel::AllegrexContext& c = call_from(return_of(ret));
        for (size_t i = 0; i < args.size(); ++i) {
            c.gpr[kA0 + i] = args[i];
        }
        handler(r(), c);
        return ctx().gpr[kV0];
    }

    uint32_t call(const std::string& function, std::vector<uint32_t> args, int ret = 1) {
        return call_in("ThreadManForUser", nid_of(function), function, std::move(args), ret);
    }

    // Lets a new thread of worse priority than the loader run `body`, which
    // should leave it waiting; returns with the loader current again.
    int32_t wait_in_new_thread(int index, const std::function<void()>& body) {
        const int32_t loader = k().current_thread;
        const int32_t waiter = spawn("waiter", index, 0x30);
        call("sceKernelDelayThread", {100}, 90);
        EXPECT_EQ(k().current_thread, waiter);
        body();
        EXPECT_EQ(thread(waiter).status, kelvane::ThreadStatus::waiting);
        EXPECT_EQ(k().current_thread, loader);
        return waiter;
    }

    std::unique_ptr<kelvane::HleRegistrar> registrar;
    guest_kit::SymbolMap symbols;
};

}  // namespace kernel_test
