/*
 * Answers guest calls for caches and libc time, process exit, module loading, sub-interrupts,
 * power, language settings, the console identifier and system parameters. A handler takes its
 * arguments from the context's registers, writes results through guest memory, and hands its
 * answer to the kernel's finish, apart from the two that end the game or the current thread. The
 * clock frequencies live in one static object here, while module ids and sub-interrupt entries
 * live in the kernel. register_system resets the frequencies and then binds the handlers to their
 * module and function names, among them the sceRtc ones defined elsewhere.
 */
#include "system/system_services.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/game_profile.h"
#include "core/error.h"
#include "overlay/overlay.h"
#include "core/runtime.h"
#include "io/open_files.h"
#include "kernel/kernel.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "system/guest_access.h"
#include "system/rtc.h"
#include "system/utility_dialog.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr const char* kUtils = "UtilsForUser";
constexpr const char* kLoadExec = "LoadExecForUser";
constexpr const char* kStdio = "StdioForUser";
constexpr const char* kModuleMgr = "ModuleMgrForUser";
constexpr const char* kInterruptManager = "InterruptManager";
constexpr const char* kPower = "scePower";
constexpr const char* kRtc = "sceRtc";
constexpr const char* kSuspend = "sceSuspendForUser";
constexpr const char* kImpose = "sceImpose";
constexpr const char* kOpenPsidModule = "sceOpenPSID";

constexpr const char* kModuleTag = "[module] ";
constexpr const char* kSystemTag = "[system] ";

constexpr uint32_t kModuleHeaderBytes = 256;
constexpr uint32_t kModulePathLimit = 256;
// A magic counts only when this many bytes, from its start on, lie inside the header. The name
// field ends at 10 + 28 = 38, within the span, so module_name can read it without a bounds check
// of its own.
constexpr size_t kModuleMagicSpan = 43;
constexpr size_t kModuleNameOffset = 10;
constexpr size_t kModuleNameLimit = 28;

constexpr uint32_t kPowerStateArgument = 0x1084;
constexpr uint32_t kErrorNoSuchParameter = 0x80110103;
constexpr uint32_t kSystemParamNickname = 1;
constexpr uint32_t kSystemParamDateFormat = 2;
constexpr uint32_t kSystemParamLanguage = 8;
constexpr uint32_t kSystemParamButtons = 9;
constexpr const char* kNickname = "Kelvane";

// The console identifier: any fixed 16 bytes, the same on every run.
constexpr std::array<uint8_t, 16> kOpenPsid = {0x4B, 0x45, 0x4C, 0x56, 0x41, 0x4E, 0x45, 0x00,
                                               0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

// The clock frequencies in MHz: stored and read back, nothing depends on them.
struct ClockFrequencies {
    // The order of the fields is the order of the arguments in a0, a1 and a2;
    // scePowerSetClockFrequency fills them by position.
    uint32_t pll = 222;
    uint32_t cpu = 222;
    uint32_t bus = 111;
};

// One object for the whole process, given by reference so that the setter changes what the getters
// read. It outlives an installed system, which is why register_system has to put the defaults
// back.
ClockFrequencies& clocks() {
    static ClockFrequencies frequencies;
    return frequencies;
}

// ---- UtilsForUser ----

void sceKernelIcacheInvalidate(Runtime& runtime, AllegrexContext& ctx) {
    // The call for a range is bound here as well, and its address and size are not looked at:
    // either call goes over the overlays as a whole.
    forget_unmatched_overlays();
    revalidate_overlays(runtime);
    kernel().finish(ctx, 0);
}

void sceKernelLibcTime(Runtime& runtime, AllegrexContext& ctx) {
    const auto seconds = static_cast<uint32_t>(rtc::current_time_us() / rtc::kTicksPerSecond);
    // Like the game's own time(): a non-zero pointer is stored through, and
    // one outside guest memory stops the run as any guest store there does.
    if (const uint32_t out = ctx.gpr[kA0]; out != 0) {
        runtime.memory.store32(out, seconds);
    }
    kernel().finish(ctx, seconds);
}

void sceKernelLibcGettimeofday(Runtime& runtime, AllegrexContext& ctx) {
    const uint64_t now = rtc::current_time_us();
    // Two words: the seconds, then the microseconds.
    const uint64_t seconds = now / rtc::kTicksPerSecond & 0xFFFFFFFF;
    // The guest is little-endian, so the low half lands in the first word. A time of 5,000,007
    // microseconds packs to 0x0000000700000005: seconds 5, then microseconds 7. The mask above
    // keeps seconds past 32 bits out of the microseconds.
    const uint64_t time_of_day = (now % rtc::kTicksPerSecond) << 32 | seconds;
    store_out64(runtime.memory, ctx.gpr[kA0], time_of_day, kSystemTag, "sceKernelLibcGettimeofday");
    store_out64(runtime.memory, ctx.gpr[kA1], 0, kSystemTag, "sceKernelLibcGettimeofday");
    kernel().finish(ctx, 0);
}

void sceKernelLibcClock(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    // Only the low 32 bits fit the answer, so the guest sees the microsecond count wrap to 0 about
    // every 71.6 minutes.
    k.finish(ctx, static_cast<uint32_t>(k.clock_us));
}

void register_utils(HleRegistrar& registrar) {
    // The data cache calls have no work to do here and answer 0. The instruction cache calls
    // further down do, since they are the guest's sign that code in memory may have changed.
    registrar.add(kUtils, "sceKernelDcacheWritebackAll", return_zero_handler);
    registrar.add(kUtils, "sceKernelDcacheWritebackInvalidateAll", return_zero_handler);
    registrar.add(kUtils, "sceKernelDcacheInvalidateRange", return_zero_handler);
    registrar.add(kUtils, "sceKernelDcacheWritebackRange", return_zero_handler);
    registrar.add(kUtils, "sceKernelDcacheWritebackInvalidateRange", return_zero_handler);
    registrar.add(kUtils, "sceKernelSetGPO", return_zero_handler);
    registrar.add(kUtils, "sceKernelIcacheInvalidateAll", sceKernelIcacheInvalidate);
    registrar.add(kUtils, "sceKernelIcacheInvalidateRange", sceKernelIcacheInvalidate);
    registrar.add(kUtils, "sceKernelLibcTime", sceKernelLibcTime);
    registrar.add(kUtils, "sceKernelLibcGettimeofday", sceKernelLibcGettimeofday);
    registrar.add(kUtils, "sceKernelLibcClock", sceKernelLibcClock);
}

// ---- LoadExecForUser, StdioForUser, ModuleMgrForUser ----

void sceKernelExitGame(Runtime& runtime, AllegrexContext&) { runtime.stop(kExitGameReason); }

// The value is a template argument, so each constant gives a plain function of the handler's
// signature that can be registered without an object to hold it.
template <uint32_t Value>
void return_value(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, Value);
}

// A new module id from the kernel's common UID counter.
uint32_t next_module_id() { return static_cast<uint32_t>(kernel().next_uid++); }

void sceKernelLoadModuleByID(Runtime&, AllegrexContext& ctx) {
    std::vector<uint8_t> header(kModuleHeaderBytes);
    // The read runs before the resize: it fills the full-size buffer, and its count then cuts the
    // buffer to the bytes that were really there. With fewer than 43 of them the name becomes
    // "unknown".
    header.resize(read_open_file(ctx.gpr[kA0], 0, header));
    const std::string name = escape_control(module_name(header));
    // The key holds only the name, and sceKernelLoadModule uses the same form, so a module is
    // reported once however often and by whichever call it is loaded. The id below is still new
    // each time.
    log_once("module:" + name, std::string(kModuleTag) + "loaded stock module " + name + " (HLE)");
    kernel().finish(ctx, next_module_id());
}

void sceKernelLoadModule(Runtime& runtime, AllegrexContext& ctx) {
    const std::string path = read_cstring(runtime.memory, ctx.gpr[kA0], kModulePathLimit, PastMemory::cut);
    std::vector<uint8_t> header(kModuleHeaderBytes);
    const int64_t read = read_guest_file(path, 0, header);
    // A negative count is a guest error code held as a signed number. The cast gives back its 32
    // bits, so -2147418110 is printed and answered as 0x80010002.
    if (read < 0) {
        const auto code = static_cast<uint32_t>(read);
        std::fprintf(stderr, "%scannot load %s: 0x%08X\n", kModuleTag, escape_control(path).c_str(),
                     code);
        kernel().finish(ctx, code);
        return;
    }
    // Only valid after the check above: a negative count cast to size_t would ask for an enormous
    // buffer.
    header.resize(static_cast<size_t>(read));
    const std::string name = escape_control(module_name(header));
    log_once("module:" + name, std::string(kModuleTag) + "loaded stock module " + name + " from " +
                                   escape_control(path) + " (HLE)");
    kernel().finish(ctx, next_module_id());
}

// The module operations answer a0 and say once that they ran.
struct ModuleOperation {
    const char* name;

    // Start, stop and unload get the module's id in a0, so the guest receives its own id back as
    // success. The log key is made from the function name, which gives one line per function and
    // not per module.
    void operator()(Runtime&, AllegrexContext& ctx) const {
        log_once(std::string("module-op:") + name, std::string(kModuleTag) + name);
        kernel().finish(ctx, ctx.gpr[kA0]);
    }
};

void sceKernelStopUnloadSelfModuleWithStatus(Runtime&, AllegrexContext& ctx) {
    // The exit status is the call's first argument, as a PSP program passes it.
    kernel().exit_current_thread(ctx, signed_arg(ctx, kA0), true);
}

void register_process(HleRegistrar& registrar) {
    registrar.add(kLoadExec, "sceKernelRegisterExitCallback", return_zero_handler);
    registrar.add(kLoadExec, "sceKernelExitGame", sceKernelExitGame);
    registrar.add(kStdio, "sceKernelStdin", return_value<0>);
    registrar.add(kStdio, "sceKernelStdout", return_value<1>);
    registrar.add(kStdio, "sceKernelStderr", return_value<2>);
    registrar.add(kModuleMgr, "sceKernelGetModuleId", return_value<kStockModuleId>);
    registrar.add(kModuleMgr, "sceKernelGetModuleIdByAddress", return_value<kStockModuleId>);
    registrar.add(kModuleMgr, "sceKernelLoadModuleByID", sceKernelLoadModuleByID);
    registrar.add(kModuleMgr, "sceKernelLoadModule", sceKernelLoadModule);
    for (const char* name :
         {"sceKernelStartModule", "sceKernelStopModule", "sceKernelUnloadModule"}) {
        // Each handler keeps only the pointer. That holds because the names are string literals,
        // which live as long as the program.
        registrar.add(kModuleMgr, name, ModuleOperation{name});
    }
    registrar.add(kModuleMgr, "sceKernelStopUnloadSelfModuleWithStatus",
                  sceKernelStopUnloadSelfModuleWithStatus);
}

// ---- InterruptManager ----

// The entry of a0's interrupt and a1's sub number, or nullptr.
SubInterruptHandler* find_sub_interrupt(const AllegrexContext& ctx) {
    Kernel& k = kernel();
    // Looked up with find, because indexing the map would create an empty entry for an interrupt
    // nobody registered. The pointer given back is good only until that entry is released.
    const auto interrupt = k.sub_interrupts.find(ctx.gpr[kA0]);
    if (interrupt == k.sub_interrupts.end()) {
        return nullptr;
    }
    const auto entry = interrupt->second.find(ctx.gpr[kA1]);
    return entry != interrupt->second.end() ? &entry->second : nullptr;
}

void sceKernelRegisterSubIntrHandler(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    // Indexing creates the entry when it is new. Registering the same pair again replaces the
    // handler and argument but leaves the enabled flag as it was.
    SubInterruptHandler& entry = k.sub_interrupts[ctx.gpr[kA0]][ctx.gpr[kA1]];
    entry.handler = ctx.gpr[kA2];
    entry.argument = ctx.gpr[kA3];
    k.finish(ctx, 0);
}

void sceKernelReleaseSubIntrHandler(Runtime&, AllegrexContext& ctx) {
    Kernel& k = kernel();
    const auto interrupt = k.sub_interrupts.find(ctx.gpr[kA0]);
    // The order of the two tests matters: the erase runs only on an interrupt that was found. It
    // returns 0 when the sub number has no entry, so both kinds of miss answer the same error.
    if (interrupt == k.sub_interrupts.end() || interrupt->second.erase(ctx.gpr[kA1]) == 0) {
        k.finish(ctx, kErrorIllegalArgument);
        return;
    }
    // Drops an interrupt with its last entry, so the outer map keeps no empty ones. The iterator
    // is still valid, as the erase above touched only the inner map.
    if (interrupt->second.empty()) {
        k.sub_interrupts.erase(interrupt);
    }
    k.finish(ctx, 0);
}

void sceKernelEnableSubIntr(Runtime&, AllegrexContext& ctx) {
    // A handler must be registered before it can be enabled; otherwise the call answers an error
    // and changes nothing.
    SubInterruptHandler* entry = find_sub_interrupt(ctx);
    if (entry == nullptr) {
        kernel().finish(ctx, kErrorIllegalArgument);
        return;
    }
    entry->enabled = true;
    kernel().finish(ctx, 0);
}

void register_interrupts(HleRegistrar& registrar) {
    registrar.add(kInterruptManager, "sceKernelRegisterSubIntrHandler",
                  sceKernelRegisterSubIntrHandler);
    registrar.add(kInterruptManager, "sceKernelReleaseSubIntrHandler",
                  sceKernelReleaseSubIntrHandler);
    registrar.add(kInterruptManager, "sceKernelEnableSubIntr", sceKernelEnableSubIntr);
}

// ---- scePower, sceSuspendForUser, sceImpose, sceOpenPSID, sceUtility ----

void scePowerRegisterCallback(Runtime&, AllegrexContext& ctx) {
    // The callback in a1 is notified at once with a fixed state, and the registration is not
    // recorded. That is why scePowerUnregisterCallback has nothing to undo and can simply answer
    // 0.
    kernel().notify_callback(signed_arg(ctx, kA1), kPowerStateArgument);
    kernel().finish(ctx, 0);
}

void scePowerSetClockFrequency(Runtime&, AllegrexContext& ctx) {
    clocks() = {ctx.gpr[kA0], ctx.gpr[kA1], ctx.gpr[kA2]};
    kernel().finish(ctx, 0);
}

void scePowerGetCpuClockFrequencyInt(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, clocks().cpu);
}

void scePowerGetBusClockFrequencyInt(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, clocks().bus);
}

void scePowerGetPllClockFrequencyInt(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, clocks().pll);
}

void scePowerGetPllClockFrequencyFloat(Runtime&, AllegrexContext& ctx) {
    // A float result is returned in f0, not in the integer result register, so the value goes
    // there directly and finish still completes the call.
    ctx.fpr[0] = static_cast<float>(clocks().pll);
    kernel().finish(ctx, 0);
}

void sceImposeGetLanguageMode(Runtime& runtime, AllegrexContext& ctx) {
    const GameProfile& profile = game();
    // Both values come from the game's profile. sceImposeSetLanguageMode is bound to the handler
    // that only answers 0, so what a game sets there does not show up here.
    store_out32(runtime.memory, ctx.gpr[kA0], profile.system_language, kSystemTag,
                "sceImposeGetLanguageMode");
    store_out32(runtime.memory, ctx.gpr[kA1], profile.button_preference, kSystemTag,
                "sceImposeGetLanguageMode");
    kernel().finish(ctx, 0);
}

void sceOpenPSIDGetOpenPSID(Runtime& runtime, AllegrexContext& ctx) {
    store_out(runtime.memory, ctx.gpr[kA0], kOpenPsid, kSystemTag, "sceOpenPSIDGetOpenPSID");
    kernel().finish(ctx, 0);
}

void sceUtilityGetSystemParamString(Runtime& runtime, AllegrexContext& ctx) {
    log_once("utility-param-string",
             "[utility] sceUtilityGetSystemParamString (UNVERIFIED: no game traced yet)");
    const uint32_t buffer = ctx.gpr[kA1];
    const uint32_t size = ctx.gpr[kA2];
    // The nickname is the one string known. The test for a zero size also guards the subtraction
    // below, where size - 1 would wrap to 0xFFFFFFFF.
    if (ctx.gpr[kA0] != kSystemParamNickname || buffer == 0 || size == 0) {
        kernel().finish(ctx, kErrorNoSuchParameter);
        return;
    }
    const std::string_view nickname = kNickname;
    // One byte is kept back for the closing NUL. With a size of 4 the guest gets "Kel" and the
    // NUL; with 16 it gets all 7 letters and the NUL, and the other 8 bytes are left alone.
    const size_t length = std::min<size_t>(size - 1, nickname.size());
    std::vector<uint8_t> text(nickname.begin(), nickname.begin() + static_cast<ptrdiff_t>(length));
    text.push_back(0);
    store_out(runtime.memory, buffer, text, "[utility] ", "sceUtilityGetSystemParamString");
    kernel().finish(ctx, 0);
}

void sceUtilityGetSystemParamInt(Runtime& runtime, AllegrexContext& ctx) {
    const GameProfile& profile = game();
    // An id without a case below stores this 0 and the call still answers 0, unlike the string
    // call, which answers an error.
    uint32_t value = 0;
    switch (ctx.gpr[kA0]) {
    case kSystemParamLanguage: value = profile.system_language; break;
    case kSystemParamButtons: value = profile.button_preference; break;
    case kSystemParamDateFormat: value = 1; break;
    default: break;
    }
    store_out32(runtime.memory, ctx.gpr[kA1], value, "[utility] ", "sceUtilityGetSystemParamInt");
    kernel().finish(ctx, 0);
}

void register_platform(HleRegistrar& registrar) {
    registrar.add(kPower, "scePowerRegisterCallback", scePowerRegisterCallback);
    registrar.add(kPower, "scePowerUnregisterCallback", return_zero_handler);
    // Three names share one setter, as they are all taken to pass the three frequencies in the
    // same registers.
    registrar.add(kPower, "scePowerSetClockFrequency630", scePowerSetClockFrequency);
    registrar.add(kPower, "scePowerSetClockFrequency", scePowerSetClockFrequency);
    registrar.add(kPower, "scePower_EBD177D6", scePowerSetClockFrequency);
    registrar.add(kPower, "scePowerGetCpuClockFrequencyInt", scePowerGetCpuClockFrequencyInt);
    registrar.add(kPower, "scePowerGetBusClockFrequencyInt", scePowerGetBusClockFrequencyInt);
    registrar.add(kPower, "scePowerGetPllClockFrequencyInt", scePowerGetPllClockFrequencyInt);
    registrar.add(kPower, "scePowerGetPllClockFrequencyFloat", scePowerGetPllClockFrequencyFloat);
    registrar.add(kPower, "scePowerCheckWlanCoexistenceClock", return_zero_handler);
    registrar.add(kRtc, "sceRtcGetCurrentClockLocalTime", rtc_get_current_clock_local_time);
    registrar.add(kRtc, "sceRtcGetCurrentTick", rtc_get_current_tick);
    // Binds the rest of the sceRtc functions; the two above and sceRtcGetAccumulativeTime below
    // are bound here by hand.
    register_rtc_calendar(registrar);
    registrar.add(kSuspend, "sceKernelPowerLock", return_zero_handler);
    registrar.add(kSuspend, "sceKernelPowerUnlock", return_zero_handler);
    registrar.add(kImpose, "sceImposeSetLanguageMode", return_zero_handler);
    registrar.add(kImpose, "sceImposeGetLanguageMode", sceImposeGetLanguageMode);
    registrar.add(kRtc, "sceRtcGetAccumulativeTime", rtc_get_accumulative_time);
    registrar.add(kImpose, "sceImposeSetUMDPopup", return_zero_handler);
    registrar.add(kOpenPsidModule, "sceOpenPSIDGetOpenPSID", sceOpenPSIDGetOpenPSID);
    registrar.add(kUtility, "sceUtilityGetSystemParamString", sceUtilityGetSystemParamString);
    registrar.add(kUtility, "sceUtilityGetSystemParamInt", sceUtilityGetSystemParamInt);
    registrar.add(kUtility, "sceUtilityLoadModule", return_zero_handler);
    registrar.add(kUtility, "sceUtilityUnloadModule", return_zero_handler);
    registrar.add(kUtility, "sceUtilityLoadAvModule", return_zero_handler);
    registrar.add(kUtility, "sceUtilityUnloadAvModule", return_zero_handler);
}

}  // namespace

void return_zero_handler(Runtime&, AllegrexContext& ctx) { kernel().finish(ctx, 0); }

std::string module_name(std::span<const uint8_t> bytes) {
    static constexpr uint8_t kMagic[] = {'~', 'P', 'S', 'P'};
    if (bytes.size() < kModuleMagicSpan) {
        return "unknown";
    }
    // The magic may start at any byte, and the first match wins. In a full header of 256 bytes the
    // last start tried is 256 - 43 = 213.
    for (size_t at = 0; at + kModuleMagicSpan <= bytes.size(); ++at) {
        if (std::memcmp(bytes.data() + at, kMagic, sizeof kMagic) != 0) {
            continue;
        }
        const uint8_t* name = bytes.data() + at + kModuleNameOffset;
        size_t length = 0;
        // The limit is tested before the byte, so a name that fills all 28 bytes needs no NUL and
        // the byte after it is not read.
        while (length < kModuleNameLimit && name[length] != 0) {
            ++length;
        }
        // The bytes are returned as they stand in the file, control characters included; the load
        // handlers pass them through escape_control before logging.
        return std::string(reinterpret_cast<const char*>(name), length);
    }
    return "unknown";
}

void register_system(HleRegistrar& registrar) {
    // The frequencies of a fresh PSP, for every system installed.
    clocks() = ClockFrequencies{};
    register_utils(registrar);
    register_process(registrar);
    register_interrupts(registrar);
    register_platform(registrar);
}

}  // namespace kelvane
