// The IoFileMgrForUser and sceUmdUser handlers as the game reaches them: a
// runtime with the kernel installed, every I/O handler bound through the
// registrar, and calls made by name with their arguments in a0 to t1.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/nid_registry.h"
#include "core/runtime.h"
#include "io/device_control.h"
#include "io/open_files.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "tests/io/io_state_fixture.h"

namespace kelvane::test {

class IoHandlerTest : public IoStateTest {
protected:
    static constexpr uint32_t kRamSize = 0x2000000;
    static constexpr uint32_t kImageEnd = 0x08A00000;
    static constexpr uint32_t kGp = 0x08912340;
    // Guest strings are laid one after another from here; records go below.
    static constexpr uint32_t kStrings = 0x09000000;
    static constexpr uint32_t kScratch = 0x09800000;
    static constexpr uint32_t kV0 = 2;
    static constexpr uint32_t kV1 = 3;

    void SetUp() override {
        IoStateTest::SetUp();
        kernel() = Kernel();
        runtime = std::make_unique<ambrel::Runtime>(kRamSize);
        kernel().install(*runtime, kGp, kImageEnd);
        kernel().pacing = false;
        for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
            runtime->nids().add(row.module, row.nid, row.name);
        }
        registrar = std::make_unique<HleRegistrar>(*runtime);
        register_io(*registrar, {}, ms_root());
        umd_callback() = 0;
        next_string = kStrings;
    }

    void TearDown() override {
        registrar.reset();
        runtime.reset();
        kernel() = Kernel();
        umd_callback() = 0;
        IoStateTest::TearDown();
    }

    ambrel::GuestMemory& memory() { return runtime->memory; }
    ambrel::AllegrexContext& ctx() { return runtime->cpu(); }

    // Runs the bound handler of `function` (sceUmd... in sceUmdUser, the
    // rest in IoFileMgrForUser) with a0, a1, ... set from `args`; returns v0.
    uint32_t call(std::string_view function, std::initializer_list<uint32_t> args = {}) {
        const std::string module = function.starts_with("sceUmd") ? "sceUmdUser" : "IoFileMgrForUser";
        uint32_t nid = 0;
        for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
            if (row.module == module && row.name == function) {
                nid = row.nid;
            }
        }
        const ambrel::HleHandler handler = registrar->bound_function(module, nid);
        EXPECT_TRUE(static_cast<bool>(handler)) << function << " is not bound";
        if (!handler) {
            return 0;
        }
        uint32_t reg = 4;
        for (uint32_t arg : args) {
            ctx().gpr[reg++] = arg;
        }
        ctx().gpr[kV0] = 0xDEADBEEF;
        handler(*runtime, ctx());
        return ctx().gpr[kV0];
    }

    // A zero-terminated copy of `s` in guest memory.
    uint32_t text(std::string_view s) {
        const uint32_t at = next_string;
        for (size_t i = 0; i < s.size(); ++i) {
            memory().store8(at + static_cast<uint32_t>(i), static_cast<uint8_t>(s[i]));
        }
        memory().store8(at + static_cast<uint32_t>(s.size()), 0);
        next_string += (static_cast<uint32_t>(s.size()) + 4) & ~3u;
        return at;
    }

    // Opens a guest path for reading; the descriptor, or the error code.
    uint32_t open(std::string_view path, uint32_t flags = kIoOpenRead) {
        return call("sceIoOpen", {text(path), flags, 0777});
    }

    std::unique_ptr<ambrel::Runtime> runtime;
    std::unique_ptr<HleRegistrar> registrar;
    uint32_t next_string = kStrings;
};

}  // namespace kelvane::test
