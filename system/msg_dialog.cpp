/*
 * Answers the game's message and data-install dialogs without any host window. Each InitStart
 * handler writes its result into the guest record at once and sets its status word to 1; Update
 * and GetStatus then hand that word to advance_dialog, and ShutdownStart puts it at 4. The two
 * dialogs keep separate words in the one record behind utility_dialog_status(), so neither
 * disturbs the other. register_utility resets those words and the on-screen keyboard's dialog
 * before it binds the handlers.
 */
#include "system/msg_dialog.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "config/env.h"
#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "platform/line_writer.h"
#include "system/guest_access.h"
#include "system/osk.h"
#include "system/utility_dialog.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

constexpr const char* kMsgTag = "[msgdialog] ";
constexpr const char* kGamedataTag = "[gamedata] ";

// Byte offsets into the guest's parameter record, apart from kMessageBytes, a length, and
// kSizeWithButtons, a record size. The options word follows the message buffer directly (60 + 512
// = 572), and 580 is the smallest record that holds the whole button word (576 + 4).
constexpr uint32_t kMode = 52;
constexpr uint32_t kErrorValue = 56;
constexpr uint32_t kMessage = 60;
constexpr uint32_t kMessageBytes = 512;
constexpr uint32_t kOptions = 572;
constexpr uint32_t kButtonPressed = 576;
constexpr uint32_t kSizeWithButtons = 580;
// These option bits change only the logged line here; the button written back is 1 whatever they
// say.
constexpr uint32_t kOptionYesNo = 0x10;
constexpr uint32_t kOptionDefaultNo = 0x100;
constexpr uint32_t kDumpBytes = 256;

void sceUtilityMsgDialogInitStart(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const uint32_t p = ctx.gpr[kA0];
    const uint32_t size = guest_word(memory, p);
    // The record's first word is its own size. Below 580 bytes the options count as 0, even in a
    // 576-byte record, so such a dialog is logged as a plain "ok".
    const uint32_t options = size >= kSizeWithButtons ? guest_word(memory, p + kOptions) : 0;
    // A nonzero mode carries message text; mode 0 carries an error value, which is logged in hex
    // instead.
    if (guest_word(memory, p + kMode) != 0) {
        const std::string message = read_cstring(memory, p + kMessage, kMessageBytes, PastMemory::cut);
        std::string line = std::string(kMsgTag) + '"' + escape_control(message) + '"';
        if (options & kOptionYesNo) {
            line += " [yes/no]";
        }
        if (options & kOptionDefaultNo) {
            line += " [default no]";
        }
        line += (options & kOptionYesNo) ? " -> yes" : " -> ok";
        platform::write_line(std::cerr, line);
    } else {
        platform::print_line(std::cerr, kMsgTag, "error ", ambrel::hex32(guest_word(memory, p + kErrorValue)));
    }
    // The same size test as for the options keeps this write from landing past the end of a
    // shorter record. Button 1 is the one the log calls "yes" or "ok".
    if (size >= kSizeWithButtons) {
        store_out32(memory, p + kButtonPressed, 1, kMsgTag, "sceUtilityMsgDialogInitStart");
    }
    store_out32(memory, p + kDialogResultOffset, 0, kMsgTag, "sceUtilityMsgDialogInitStart");
    // The previous status is not looked at, so an InitStart during a running dialog starts it over
    // at 1.
    utility_dialog_status().msg_dialog = 1;
    kernel().finish(ctx, 0);
}

void sceUtilityMsgDialogUpdate(Runtime&, AllegrexContext& ctx) {
    // The status that advance_dialog returns is dropped here; the game learns it only through
    // GetStatus.
    advance_dialog(utility_dialog_status().msg_dialog);
    kernel().finish(ctx, 0);
}

void sceUtilityMsgDialogGetStatus(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, advance_dialog(utility_dialog_status().msg_dialog));
}

// With no dialog open (status 0) the call fails. Closing before status 3 is logged but still
// accepted, unlike the on-screen keyboard, which refuses it.
void sceUtilityMsgDialogShutdownStart(Runtime&, AllegrexContext& ctx) {
    uint32_t& status = utility_dialog_status().msg_dialog;
    if (status == 0) {
        kernel().finish(ctx, kErrorDialogBusy);
        return;
    }
    if (status != 3) {
        platform::print_line(std::cerr, kMsgTag, "ShutdownStart before the dialog finished");
    }
    status = 4;
    kernel().finish(ctx, 0);
}

// Dumps the record in hex, taking its first word as the size and stopping at 256 bytes. Rows are
// always 16 bytes wide, so a size of 40 prints three rows, 48 bytes in all.
void trace_install_record(const GuestMemory& memory, uint32_t p) {
    const uint32_t size = guest_word(memory, p);
    platform::print_line(std::cout, kGamedataTag, "InitStart params=", ambrel::hex32(p), " size=", size);
    const uint32_t bytes = std::min(size, kDumpBytes);
    for (uint32_t row = 0; row < bytes; row += 16) {
        std::string line = std::string(kGamedataTag) + "  +" + ambrel::hex32(row) + " ";
        for (uint32_t i = 0; i < 16; ++i) {
            const uint32_t at = p + row + i;
            // Two hex digits, a space and the terminator fill the four bytes exactly.
            char text[4];
            // load8 is reached only for addresses inside guest memory; the others print as 00, so
            // a bad size or pointer still gives a full dump.
            std::snprintf(text, sizeof text, "%02X ", memory.contains(at, 1) ? memory.load8(at) : 0);
            line += text;
        }
        platform::write_line(std::cout, line);
    }
    std::cout << std::flush;
}

void sceUtilityGamedataInstallInitStart(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const uint32_t p = ctx.gpr[kA0];
    log_once("gamedata-install",
             "[gamedata] the game asked the shell to install its data; the dialog reports success but "
             "nothing has been copied, so anything the game expects to find installed is not there");
    if (env("TRACE_SAVEDATA") != nullptr && p != 0) {
        trace_install_record(memory, p);
    }
    // A null record has nowhere to put a result, but the dialog still starts and the call still
    // returns 0.
    if (p != 0) {
        store_out32(memory, p + kDialogResultOffset, 0, kGamedataTag, "sceUtilityGamedataInstallInitStart");
    }
    utility_dialog_status().gamedata_install = 1;
    kernel().finish(ctx, 0);
}

void sceUtilityGamedataInstallUpdate(Runtime&, AllegrexContext& ctx) {
    advance_dialog(utility_dialog_status().gamedata_install);
    kernel().finish(ctx, 0);
}

void sceUtilityGamedataInstallGetStatus(Runtime&, AllegrexContext& ctx) {
    kernel().finish(ctx, advance_dialog(utility_dialog_status().gamedata_install));
}

void sceUtilityGamedataInstallShutdownStart(Runtime&, AllegrexContext& ctx) {
    uint32_t& status = utility_dialog_status().gamedata_install;
    if (status == 0) {
        kernel().finish(ctx, kErrorDialogBusy);
        return;
    }
    status = 4;
    kernel().finish(ctx, 0);
}

// Moves an open dialog to 4, the state ShutdownStart sets, whatever it was doing. With none open
// it changes nothing and returns 0, where ShutdownStart would return an error.
void sceUtilityGamedataInstallAbort(Runtime&, AllegrexContext& ctx) {
    uint32_t& status = utility_dialog_status().gamedata_install;
    if (status != 0) {
        status = 4;
    }
    kernel().finish(ctx, 0);
}

void register_msg_dialog(HleRegistrar& registrar) {
    registrar.add(kUtility, "sceUtilityMsgDialogInitStart", sceUtilityMsgDialogInitStart);
    registrar.add(kUtility, "sceUtilityMsgDialogUpdate", sceUtilityMsgDialogUpdate);
    registrar.add(kUtility, "sceUtilityMsgDialogGetStatus", sceUtilityMsgDialogGetStatus);
    registrar.add(kUtility, "sceUtilityMsgDialogShutdownStart", sceUtilityMsgDialogShutdownStart);
}

void register_gamedata_install(HleRegistrar& registrar) {
    registrar.add(kUtility, "sceUtilityGamedataInstallInitStart", sceUtilityGamedataInstallInitStart);
    registrar.add(kUtility, "sceUtilityGamedataInstallUpdate", sceUtilityGamedataInstallUpdate);
    registrar.add(kUtility, "sceUtilityGamedataInstallGetStatus", sceUtilityGamedataInstallGetStatus);
    registrar.add(kUtility, "sceUtilityGamedataInstallShutdownStart", sceUtilityGamedataInstallShutdownStart);
    registrar.add(kUtility, "sceUtilityGamedataInstallAbort", sceUtilityGamedataInstallAbort);
}

}  // namespace

UtilityDialogStatus& utility_dialog_status() {
    static UtilityDialogStatus status;
    return status;
}

void register_utility(HleRegistrar& registrar) {
    // A fresh system starts with every dialog closed.
    osk_dialog() = {};
    utility_dialog_status() = {};
    register_osk(registrar);
    register_msg_dialog(registrar);
    register_gamedata_install(registrar);
}

}  // namespace kelvane
