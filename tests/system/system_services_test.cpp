// The system, process and platform services called as a game calls them:
// fixed answers, the clock frequencies, module names read from file bytes,
// the sub-interrupt table and the vblank, the system parameters, and the
// exit of the game and of a module's own thread.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "config/game_profile.h"
#include "system/guest_access.h"
#include "system/system_services.h"
#include "system_fixture.h"

namespace system_test {
namespace {

// Calls the system, process and power services from a loader thread and checks their answers in
// the result register, in guest memory, in the kernel's own tables and on captured stderr. Set-up
// builds the machine and then starts that thread, so a test body can issue calls straight away.
// Module files are composed as byte vectors, written to the temporary memory stick and loaded back
// through ms0:/ paths, which takes them through the same name reader that is also tested directly.
// Within a test the calls share one machine, so later expectations build on handlers, ids and
// frequencies left by earlier calls.
class SystemServices : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        start_loader();
    }

    // A file on the memory stick.
    void put_file(const std::string& name, const std::vector<uint8_t>& content) {
        // The stick folder is the one the io services were registered with, so name "a.prx" is
        // what the guest opens as ms0:/a.prx. The stream closes on return, which puts the bytes on
        // disk before a guest call reads them.
        std::ofstream out(stick / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
};

// Module file bytes: `before` bytes of padding, "~PSP", six more bytes, then
// the name and padding to `total` bytes.
std::vector<uint8_t> module_file(size_t before, const std::string& name, size_t total) {
    // The filler is non-zero and shares no byte with the magic, so a search cannot match inside
    // it. The name then starts at offset `before` + 10.
    std::vector<uint8_t> bytes(before, 0x11);
    for (const char c : std::string("~PSP\x01\x02\x03\x04\x05\x06")) {
        bytes.push_back(static_cast<uint8_t>(c));
    }
    bytes.insert(bytes.end(), name.begin(), name.end());
    // Taking the larger size means a small `total` never cuts the name off. The zero fill also
    // ends the name: "short" with a total of 42 has 15 bytes of content and 27 zeros.
    bytes.resize(std::max(total, bytes.size()), 0);
    return bytes;
}

TEST(ModuleName, IsReadFromTheFilesFirstBytes) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string name;
    };
    const std::string long_name(40, 'n');
    // Three limits are pinned here: a name stops after 28 characters, 43 bytes is the shortest
    // file that can yield one, and a magic followed directly by zero gives an empty name, not
    // "unknown". "unknown" is kept for files where no magic is found in range.
    const Case cases[] = {
        {module_file(0, "sceAtrac3plus_Library", 256), "sceAtrac3plus_Library"},
        {module_file(20, "later", 256), "later"},
        {module_file(0, long_name, 256), std::string(28, 'n')},
        {module_file(0, "", 256), ""},
        {module_file(0, "short", 42), "unknown"},
        {module_file(0, "exact", 43), "exact"},
        // The magic must start 43 bytes before the end: one byte later is past it.
        {module_file(1, "late", 43), "unknown"},
        {std::vector<uint8_t>(256, 0), "unknown"},
        {{}, "unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelvane::module_name(c.bytes), c.name) << c.bytes.size();
    }
}

TEST_F(SystemServices, AnswerTheirFixedValues) {
    struct Case {
        const char* module;
        const char* function;
        uint32_t result;
    };
    const Case cases[] = {
        {"StdioForUser", "sceKernelStdin", 0},
        {"StdioForUser", "sceKernelStdout", 1},
        {"StdioForUser", "sceKernelStderr", 2},
        {"ModuleMgrForUser", "sceKernelGetModuleId", 0x1000001},
        {"ModuleMgrForUser", "sceKernelGetModuleIdByAddress", 0x1000001},
        {"UtilsForUser", "sceKernelDcacheWritebackAll", 0},
        {"UtilsForUser", "sceKernelIcacheInvalidateAll", 0},
        {"UtilsForUser", "sceKernelIcacheInvalidateRange", 0},
        {"LoadExecForUser", "sceKernelRegisterExitCallback", 0},
        {"scePower", "scePowerCheckWlanCoexistenceClock", 0},
        {"sceSuspendForUser", "sceKernelPowerLock", 0},
        {"sceImpose", "sceImposeSetUMDPopup", 0},
        {"sceUtility", "sceUtilityLoadModule", 0},
        {"sceUtility", "sceUtilityUnloadAvModule", 0},
    };
    for (const Case& c : cases) {
        // The result register is loaded with a value no case expects, so a function that sets no
        // result cannot pass on a leftover zero.
        ctx().gpr[kV0] = 0xDEAD;
        EXPECT_EQ(call(c.module, c.function, {0x77}), c.result) << c.function;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("ModuleMgrForUser", "sceKernelStartModule", {0x1234}), 0x1234u);
    EXPECT_EQ(call("ModuleMgrForUser", "sceKernelStartModule", {0x99}), 0x99u);
    EXPECT_EQ(call("ModuleMgrForUser", "sceKernelUnloadModule", {0x5}), 0x5u);
    const std::string said = testing::internal::GetCapturedStderr();
    // The first and last match coincide when the line was written once, and also when it is
    // absent, since both searches then give npos. Two start calls must therefore not produce two
    // lines.
    EXPECT_EQ(said.find("[module] sceKernelStartModule\n"), said.rfind("[module] sceKernelStartModule\n"))
        << said;
}

TEST_F(SystemServices, KeepTheClockFrequencies) {
    EXPECT_EQ(call("scePower", "scePowerGetCpuClockFrequencyInt", {}), 222u);
    EXPECT_EQ(call("scePower", "scePowerGetBusClockFrequencyInt", {}), 111u);
    EXPECT_EQ(call("scePower", "scePowerGetPllClockFrequencyInt", {}), 222u);
    // The setters take PLL, CPU and bus in that order, while the getters are read as CPU, bus,
    // PLL: {333, 300, 166} must come back as 300, 166 and 333.
    for (const char* set : {"scePowerSetClockFrequency", "scePowerSetClockFrequency630",
                            "scePower_EBD177D6"}) {
        EXPECT_EQ(call("scePower", set, {333, 300, 166}), 0u) << set;
        EXPECT_EQ(call("scePower", "scePowerGetCpuClockFrequencyInt", {}), 300u);
        EXPECT_EQ(call("scePower", "scePowerGetBusClockFrequencyInt", {}), 166u);
        EXPECT_EQ(call("scePower", "scePowerGetPllClockFrequencyInt", {}), 333u);
        // The float getter answers in the first floating-point register and leaves 0 as its
        // integer result. Clearing the register stops the 333 of an earlier pass from satisfying
        // the check.
        ctx().fpr[0] = 0;
        EXPECT_EQ(call("scePower", "scePowerGetPllClockFrequencyFloat", {}), 0u);
        EXPECT_EQ(ctx().fpr[0], 333.0f);
    }
}

TEST_F(SystemServices, NotifyAPowerCallbackAtOnce) {
    // The callback goes straight into the kernel's table under id 700, owned by the running
    // thread. Registering it in slot 3 must notify it once without a power event; unregistering
    // then names the slot, not the id.
    kelvane::Callback callback;
    callback.owner = k().current_thread;
    k().callbacks[700] = callback;
    EXPECT_EQ(call("scePower", "scePowerRegisterCallback", {3, 700}), 0u);
    EXPECT_EQ(k().callbacks[700].notify_count, 1u);
    EXPECT_EQ(k().callbacks[700].notify_argument, 0x1084u);
    EXPECT_EQ(call("scePower", "scePowerUnregisterCallback", {3}), 0u);
}

TEST_F(SystemServices, LoadModulesByPathAndDescriptor) {
    put_file("atrac.prx", module_file(0, "sceATRAC3plus_Library", 512));
    // At 30 bytes this file is too short to hold a name, yet loading it must still succeed and is
    // logged as "unknown".
    put_file("tiny.prx", module_file(0, "tiny", 30));
    put_text(kScratch, "ms0:/atrac.prx");
    put_text(kScratch + 64, "ms0:/tiny.prx");
    put_text(kScratch + 128, "ms0:/missing.prx");

    testing::internal::CaptureStderr();
    const uint32_t first = call("ModuleMgrForUser", "sceKernelLoadModule", {kScratch, 0, 0});
    const uint32_t second = call("ModuleMgrForUser", "sceKernelLoadModule", {kScratch, 0, 0});
    const uint32_t tiny = call("ModuleMgrForUser", "sceKernelLoadModule", {kScratch + 64, 0, 0});
    const uint32_t missing = call("ModuleMgrForUser", "sceKernelLoadModule", {kScratch + 128, 0, 0});
    const int64_t fd = kelvane::open_guest_file("ms0:/atrac.prx", 1);
    // Descriptors 0 to 2 are the standard streams' answers, so a file starts at 3. A negative
    // error must not reach the unsigned cast below, hence the assertion that ends the test.
    ASSERT_GE(fd, 3);
    const uint32_t by_id =
        call("ModuleMgrForUser", "sceKernelLoadModuleByID", {static_cast<uint32_t>(fd), 0, 0});
    const std::string said = testing::internal::GetCapturedStderr();

    // Each successful load takes the next kernel uid, even for a file loaded before, and a failed
    // one takes none. Four successes around the missing file therefore give first to first + 3 and
    // leave next_uid at first + 4.
    EXPECT_GE(first, static_cast<uint32_t>(kelvane::kFirstUid));
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(tiny, first + 2);
    EXPECT_EQ(missing, 0x80010002u);
    EXPECT_EQ(by_id, first + 3);
    EXPECT_EQ(static_cast<uint32_t>(k().next_uid), first + 4);
    const std::string loaded =
        "[module] loaded stock module sceATRAC3plus_Library from ms0:/atrac.prx (HLE)\n";
    EXPECT_NE(said.find(loaded), std::string::npos) << said;
    EXPECT_EQ(said.find(loaded), said.rfind(loaded)) << "a second load says nothing";
    EXPECT_NE(said.find("[module] loaded stock module unknown from ms0:/tiny.prx (HLE)\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("[module] cannot load ms0:/missing.prx: 0x80010002\n"), std::string::npos)
        << said;
    // The descriptor's module was named already, under the same key.
    EXPECT_EQ(said.find("loaded stock module sceATRAC3plus_Library (HLE)"), std::string::npos);
}

// A module name is file content: it reaches the log with its control
// characters written out.
TEST_F(SystemServices, LogModuleNamesWithoutTheirControlCharacters) {
    put_file("forged.prx", module_file(0, "a\n[kernel] b", 256));
    put_text(kScratch, "ms0:/forged.prx");
    testing::internal::CaptureStderr();
    call("ModuleMgrForUser", "sceKernelLoadModule", {kScratch, 0, 0});
    const std::string said = testing::internal::GetCapturedStderr();
    // The one newline byte in the file is expected as two characters, a backslash and an n, so the
    // name cannot begin a log line of its own. Brackets and spaces pass unchanged.
    EXPECT_NE(said.find("[module] loaded stock module a\\n[kernel] b from ms0:/forged.prx (HLE)\n"),
              std::string::npos)
        << said;
}

TEST_F(SystemServices, KeepSubInterruptHandlersAndCallEnabledVblankOnes) {
    const uint32_t vblank = kelvane::kVblankInterrupt;
    // Enabling or releasing an entry that was never registered gives 0x800200D2, so these two
    // calls must come before the registrations.
    EXPECT_EQ(call("InterruptManager", "sceKernelEnableSubIntr", {vblank, 1}), 0x800200D2u);
    EXPECT_EQ(call("InterruptManager", "sceKernelReleaseSubIntrHandler", {vblank, 1}), 0x800200D2u);
    // Sub 1 is registered before sub 0 on purpose: the queue checked below must follow the sub
    // numbers, not the order of registration.
    EXPECT_EQ(call("InterruptManager", "sceKernelRegisterSubIntrHandler", {vblank, 1, 0x08840000, 0x11}), 0u);
    EXPECT_EQ(call("InterruptManager", "sceKernelRegisterSubIntrHandler", {vblank, 0, 0x08850000, 0x22}), 0u);
    EXPECT_EQ(call("InterruptManager", "sceKernelRegisterSubIntrHandler", {vblank, 4, 0x08860000, 0x44}), 0u);
    EXPECT_EQ(call("InterruptManager", "sceKernelRegisterSubIntrHandler", {25, 1, 0x08870000, 0x55}), 0u);
    EXPECT_EQ(call("InterruptManager", "sceKernelEnableSubIntr", {vblank, 1}), 0u);
    EXPECT_EQ(call("InterruptManager", "sceKernelEnableSubIntr", {vblank, 0}), 0u);
    EXPECT_EQ(call("InterruptManager", "sceKernelEnableSubIntr", {25, 1}), 0u);
    // Registering again keeps the enabled flag and takes the new handler.
    EXPECT_EQ(call("InterruptManager", "sceKernelRegisterSubIntrHandler", {vblank, 1, 0x08841000, 0x12}), 0u);

    // Emptying the queue first makes its size count this vblank alone.
    k().pending_interrupts.clear();
    k().on_vblank();
    ASSERT_EQ(k().pending_interrupts.size(), 2u) << "sub 4 is not enabled, interrupt 25 is not the vblank";
    EXPECT_EQ(k().pending_interrupts[0].handler, 0x08850000u);
    // A handler receives its sub number first and the argument given at registration second, here
    // 0 and 0x22.
    EXPECT_EQ(k().pending_interrupts[0].args[0], 0u);
    EXPECT_EQ(k().pending_interrupts[0].args[1], 0x22u);
    EXPECT_EQ(k().pending_interrupts[1].handler, 0x08841000u);
    EXPECT_EQ(k().pending_interrupts[1].args[0], 1u);
    EXPECT_EQ(k().pending_interrupts[1].args[1], 0x12u);

    EXPECT_EQ(call("InterruptManager", "sceKernelReleaseSubIntrHandler", {vblank, 0}), 0u);
    // The first release removed the entry, so a second finds nothing and fails like one never
    // registered.
    EXPECT_EQ(call("InterruptManager", "sceKernelReleaseSubIntrHandler", {vblank, 0}), 0x800200D2u);
    k().pending_interrupts.clear();
    k().on_vblank();
    ASSERT_EQ(k().pending_interrupts.size(), 1u);
    EXPECT_EQ(k().pending_interrupts[0].handler, 0x08841000u);
    k().pending_interrupts.clear();
}

TEST_F(SystemServices, AnswerTheSystemParameters) {
    const kelvane::GameProfile& profile = kelvane::game();
    struct Case {
        uint32_t parameter;
        uint32_t value;
    };
    const Case cases[] = {{8, profile.system_language}, {9, profile.button_preference}, {2, 1},
                          {1, 0}, {3, 0}, {0xFFFFFFFF, 0}};
    for (const Case& c : cases) {
        // Parameters without a value of their own still succeed and store 0, so the word is filled
        // beforehand to prove that the store took place.
        r().memory.store32(kScratch, 0xDEADBEEF);
        EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamInt", {c.parameter, kScratch}), 0u);
        EXPECT_EQ(r().memory.load32(kScratch), c.value) << c.parameter;
    }
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamInt", {8, 0}), 0u);
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamInt", {8, kUnmapped}), 0u);

    r().memory.zero(kScratch, 16);
    // The guard byte sits just past a buffer of 4. The name is cut to three letters plus the
    // terminator, and 0x7E must survive.
    r().memory.store8(kScratch + 4, 0x7E);
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, kScratch, 4}), 0u);
    EXPECT_EQ(bytes(kScratch, 5), (std::vector<uint8_t>{'K', 'e', 'l', 0, 0x7E}));
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, kScratch, 64}), 0u);
    EXPECT_EQ(r().memory.read_c_string(kScratch, 64), "Kelvane");
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {2, kScratch, 64}), 0x80110103u);
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, 0, 64}), 0x80110103u);
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, kScratch, 0}), 0x80110103u);
    // The name and its terminator need eight bytes, which from 0x09FFFFFE would cross 0x0A000000.
    // The call still answers 0, and the stop reason is read next to show that the odd addresses so
    // far did not halt the machine.
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, 0x09FFFFFE, 64}), 0u);
    EXPECT_EQ(r().stop_reason(), "");

    r().memory.zero(kScratch, 8);
    EXPECT_EQ(call("sceImpose", "sceImposeGetLanguageMode", {kScratch, kScratch + 4}), 0u);
    EXPECT_EQ(r().memory.load32(kScratch), profile.system_language);
    EXPECT_EQ(r().memory.load32(kScratch + 4), profile.button_preference);
    EXPECT_EQ(call("sceImpose", "sceImposeGetLanguageMode", {0, kUnmapped}), 0u);
    EXPECT_EQ(call("sceImpose", "sceImposeSetLanguageMode", {5, 0}), 0u);

    EXPECT_EQ(call("sceOpenPSID", "sceOpenPSIDGetOpenPSID", {kScratch}), 0u);
    const std::vector<uint8_t> psid = bytes(kScratch, 16);
    // The second read goes to a different address, so equal bytes show that the id is repeatable
    // and not just left over from the first.
    EXPECT_EQ(call("sceOpenPSID", "sceOpenPSIDGetOpenPSID", {kScratch + 32}), 0u);
    EXPECT_EQ(bytes(kScratch + 32, 16), psid);
    EXPECT_EQ(call("sceOpenPSID", "sceOpenPSIDGetOpenPSID", {0}), 0u);
}

TEST_F(SystemServices, ExitTheGameOrTheModulesThread) {
    const int32_t loader = k().current_thread;
    const int32_t worker = spawn("worker", 2, 0x30);
    call("sceKernelWaitThreadEnd", {static_cast<uint32_t>(worker), 0}, 90);
    // The loader now waits on the worker. The next call ends whichever thread is current, so going
    // on with the loader still running would end the wrong one.
    ASSERT_EQ(k().current_thread, worker);
    // The thread ends and is deleted at once, which wakes its waiter.
    call("ModuleMgrForUser", "sceKernelStopUnloadSelfModuleWithStatus", {7, 0x55, 0, 0}, 91);
    EXPECT_EQ(k().find_thread(worker), nullptr);
    EXPECT_EQ(k().current_thread, loader);

    // The machine's runs end on a stand-in; the system's own ends the game.
    kelvane::register_system(*registrar);
    // This comes last because it stops the machine, after which no further guest call could be
    // checked.
    call("LoadExecForUser", "sceKernelExitGame", {}, 3);
    EXPECT_TRUE(r().stopped());
    EXPECT_EQ(r().stop_reason(), "guest called sceKernelExitGame");
}

}  // namespace
}  // namespace system_test
