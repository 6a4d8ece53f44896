// Ad hoc discovery, answered from one flag, and the network-configuration
// dialog, which shows nothing: it walks the utility dialogs' statuses and,
// when the game asks it to connect to an ad hoc group, joins the group
// through the client and holds its running status until the join ends.
#include "adhoc/client.h"
#include "adhoc/guest_state.h"
#include "adhoc/hosting.h"
#include "adhoc/log.h"
#include "config/store.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "system/guest_access.h"
#include "system/utility_dialog.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

constexpr uint32_t kErrorInvalidArgument = 0x80410711;
constexpr uint32_t kErrorJoinFailed = 0x80410B05;

// Offsets into the parameter block the game passes: the action word at 48, and at 52 the address
// of a second block with the ad hoc parameters.
constexpr uint32_t kActionOffset = 48;
constexpr uint32_t kAdhocParamsOffset = 52;
constexpr uint32_t kActionConnectAdhoc = 2;
// The group name fills the first 8 bytes of the ad hoc parameters, and the timeout word follows at
// offset 8.
constexpr uint32_t kGroupNameBytes = 8;
constexpr uint32_t kDiscoverRunning = 2;

// The whole state of discovery. InitStart sets it, Stop and Term clear it, and the status is
// worked out from it.
bool discover_active = false;

void sceNetAdhocDiscoverInitStart(Runtime&, AllegrexContext& ctx) {
    discover_active = true;
    finish_call(ctx, "sceNetAdhocDiscoverInitStart", 1, 0);
}

void sceNetAdhocDiscoverUpdate(Runtime&, AllegrexContext& ctx) { finish_call(ctx, "sceNetAdhocDiscoverUpdate", 0, 0); }

void sceNetAdhocDiscoverGetStatus(Runtime&, AllegrexContext& ctx) {
    finish_call(ctx, "sceNetAdhocDiscoverGetStatus", 0, discover_active ? kDiscoverRunning : 0);
}

// Discovery has no closing stage: the status reads 0 from the next query on, whether or not Term
// follows.
void sceNetAdhocDiscoverStop(Runtime&, AllegrexContext& ctx) {
    discover_active = false;
    finish_call(ctx, "sceNetAdhocDiscoverStop", 0, 0);
}

void sceNetAdhocDiscoverTerm(Runtime&, AllegrexContext& ctx) {
    discover_active = false;
    finish_call(ctx, "sceNetAdhocDiscoverTerm", 0, 0);
}

// Starts the dialog and, for an ad hoc connection, the join. Only bad parameters or a dialog still
// open are refused here; a connection that cannot be made still returns 0, and the game learns of
// it from the result word once the dialog is done.
void sceUtilityNetconfInitStart(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    NetconfState& netconf = adhoc_shared_state().netconf;
    const uint32_t params = argument(ctx, 0);
    // The last word read below lies at offset 52, so 56 bytes must be readable.
    if (params == 0 || !memory.contains(params, kAdhocParamsOffset + 4)) {
        finish_call(ctx, "sceUtilityNetconfInitStart", 1, kErrorInvalidArgument);
        return;
    }
    // A dialog that has not come back to 0 keeps its state, and with it the parameter address
    // where its result is still to be written.
    if (netconf.status != 0) {
        finish_call(ctx, "sceUtilityNetconfInitStart", 1, kErrorDialogBusy);
        return;
    }
    // The whole state is replaced, so nothing of an earlier dialog, such as its result, carries
    // over into this one.
    netconf = NetconfState{1, params, false, 1};
    const uint32_t action = memory.load32(params + kActionOffset);
    const uint32_t adhoc_params = memory.load32(params + kAdhocParamsOffset);
    std::string detail = "action " + std::to_string(action);
    if (action == kActionConnectAdhoc && adhoc_params != 0) {
        const std::string group = read_cstring(memory, adhoc_params, kGroupNameBytes, PastMemory::cut);
        const uint32_t timeout = guest_word(memory, adhoc_params + 8);
        // The name comes from guest memory and may hold control bytes, so it is escaped before it
        // goes into the detail text.
        detail += " group \"" + adhoc::printable(group) + "\" timeout " + std::to_string(timeout);
        install_event_pump();
        if (settings::current().adhoc && !adhoc_server_address().empty()) {
            start_adhoc_client();
            // Whatever the client queued before the dialog is the game's
            // still: a scan result or a lost group its handlers wait for.
            pump_events();
            // While this is set, netconf_status holds the status at 2 and a shutdown knows that it
            // has a group to leave.
            netconf.joining = true;
            adhoc::Client::get().join(group);
        } else {
            // Kept for later rather than returned: netconf_status writes it into the game's
            // parameter block at status 3.
            netconf.result = kErrorJoinFailed;
            adhoc::Client::log(
                "[adhoc] no session to join and no server is set up (menu: Network); the connection fails", true);
        }
    }
    finish_call(ctx, "sceUtilityNetconfInitStart", 1, 0, detail);
}

// One status step, taken by both Update and GetStatus.
uint32_t netconf_status(GuestMemory& memory) {
    // Events are handled before the status is looked at, so a join that one of them ends already
    // counts in this same step.
    pump_events();
    NetconfState& netconf = adhoc_shared_state().netconf;
    // Only status 2 is held. A dialog that has just started still moves on from 1 while the join
    // is under way.
    if (netconf.joining && netconf.status == 2) {
        return 2;
    }
    // The result is stored before advance_dialog may move the status on, so it is in the game's
    // memory when the game sees the dialog leave status 3. The range is tested because InitStart
    // checked only the first 56 bytes of the block.
    if (netconf.status == 3 && netconf.params != 0 && memory.contains(netconf.params + kDialogResultOffset, 4)) {
        memory.store32(netconf.params + kDialogResultOffset, netconf.result);
    }
    return advance_dialog(netconf.status);
}

void sceUtilityNetconfUpdate(Runtime& runtime, AllegrexContext& ctx) {
    netconf_status(runtime.memory);
    // Asked after the step, so the call in which the join ends is already finished the ordinary
    // way.
    if (adhoc_shared_state().netconf.joining) {
        kernel().finish(ctx, 0);
        return;
    }
    finish_call(ctx, "sceUtilityNetconfUpdate", 1, 0);
}

void sceUtilityNetconfGetStatus(Runtime& runtime, AllegrexContext& ctx) {
    const uint32_t status = netconf_status(runtime.memory);
    if (adhoc_shared_state().netconf.joining) {
        kernel().finish(ctx, status);
        return;
    }
    finish_call(ctx, "sceUtilityNetconfGetStatus", 0, status);
}

// Closes the dialog from whatever status it has reached. With no dialog open it is an error.
void sceUtilityNetconfShutdownStart(Runtime&, AllegrexContext& ctx) {
    NetconfState& netconf = adhoc_shared_state().netconf;
    if (netconf.status == 0) {
        finish_call(ctx, "sceUtilityNetconfShutdownStart", 0, kErrorDialogBusy);
        return;
    }
    // A join still under way is given up: the client is told to leave, and Update and GetStatus
    // stop treating the dialog as connecting.
    if (netconf.joining) {
        netconf.joining = false;
        adhoc::Client::get().leave();
    }
    netconf.status = 4;
    finish_call(ctx, "sceUtilityNetconfShutdownStart", 0, 0);
}

}  // namespace

// Resets the discovery flag alone. The dialog's state lives in the shared ad hoc state and is not
// touched.
void reset_discover_for_tests() { discover_active = false; }

void register_discover(HleRegistrar& registrar) {
    const char* module = "sceNetAdhocDiscover";
    registrar.add(module, "sceNetAdhocDiscoverInitStart", sceNetAdhocDiscoverInitStart);
    registrar.add(module, "sceNetAdhocDiscoverUpdate", sceNetAdhocDiscoverUpdate);
    registrar.add(module, "sceNetAdhocDiscoverGetStatus", sceNetAdhocDiscoverGetStatus);
    registrar.add(module, "sceNetAdhocDiscoverStop", sceNetAdhocDiscoverStop);
    registrar.add(module, "sceNetAdhocDiscoverTerm", sceNetAdhocDiscoverTerm);
}

// The dialog belongs to the utility library, so its functions go under that module's name and not
// under an ad hoc one.
void register_netconf(HleRegistrar& registrar) {
    registrar.add(kUtility, "sceUtilityNetconfInitStart", sceUtilityNetconfInitStart);
    registrar.add(kUtility, "sceUtilityNetconfUpdate", sceUtilityNetconfUpdate);
    registrar.add(kUtility, "sceUtilityNetconfGetStatus", sceUtilityNetconfGetStatus);
    registrar.add(kUtility, "sceUtilityNetconfShutdownStart", sceUtilityNetconfShutdownStart);
}

}  // namespace kelvane
