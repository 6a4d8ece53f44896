// The network-level functions (sceNet, sceWlanDrv) and the registration of
// every ad hoc module.
#include "adhoc/guest_state.h"
#include "config/store.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;

constexpr uint32_t kErrorNetInvalidArgument = 0x80410711;

// Writes the console's MAC where the game asked; a null address is skipped,
// an address outside guest memory refused.
void give_ether_address(Runtime& runtime, AllegrexContext& ctx, const char* function) {
    // Fetched before the address is looked at, because the MAC is also passed to finish_call as
    // the detail, even when nothing could be written.
    const adhoc::Mac mac = local_mac();
    const uint32_t address = argument(ctx, 0);
    uint32_t result = 0;
    if (address != 0 && !write_mac(runtime.memory, address, mac)) {
        result = kErrorNetInvalidArgument;
    }
    finish_call(ctx, function, 1, result, adhoc::format_mac(mac));
}

void sceNetEtherNtostr(Runtime& runtime, AllegrexContext& ctx) {
    log_once("net-ether-ntostr", "[adhoc] sceNetEtherNtostr (UNVERIFIED: no game traced yet)");
    const uint32_t source = argument(ctx, 0);
    const uint32_t output = argument(ctx, 1);
    adhoc::Mac mac{};
    // Both ends are checked before anything is written, so a refused call leaves the game's buffer
    // as it was. Six two-digit bytes with five separators make 17 characters, and the terminating
    // zero makes 18.
    if (source == 0 || output == 0 || !read_mac(runtime.memory, source, mac) ||
        !runtime.memory.contains(output, 18)) {
        finish_call(ctx, "sceNetEtherNtostr", 2, kErrorNetInvalidArgument);
        return;
    }
    const std::string text = adhoc::format_mac(mac);
    write_cstring(runtime.memory, output, text, 18);
    finish_call(ctx, "sceNetEtherNtostr", 2, 0, text);
}

}  // namespace

// Init, Term and FreeThreadinfo only report success, since these handlers keep no state that would
// have to be built or freed.
void register_net(HleRegistrar& registrar) {
    registrar.add("sceNet", "sceNetInit",
                  [](Runtime&, AllegrexContext& ctx) { finish_call(ctx, "sceNetInit", 5, 0); });
    registrar.add("sceNet", "sceNetTerm",
                  [](Runtime&, AllegrexContext& ctx) { finish_call(ctx, "sceNetTerm", 0, 0); });
    registrar.add("sceNet", "sceNetFreeThreadinfo",
                  [](Runtime&, AllegrexContext& ctx) { finish_call(ctx, "sceNetFreeThreadinfo", 1, 0); });
    registrar.add("sceNet", "sceNetGetLocalEtherAddr", [](Runtime& runtime, AllegrexContext& ctx) {
        give_ether_address(runtime, ctx, "sceNetGetLocalEtherAddr");
    });
    registrar.try_add("sceNetAdhocDiscover", "sceNetAdhocDiscoverRequestSuspend", [](Runtime&, AllegrexContext& ctx) {
        log_once("adhoc-discover-suspend", "[adhoc] sceNetAdhocDiscoverRequestSuspend (UNVERIFIED: no game traced yet)");
        kernel().finish(ctx, 0);
    });
    registrar.add("sceNet", "sceNetEtherNtostr", sceNetEtherNtostr);
    // The same helper serves both libraries, so a game that compares the two addresses sees one
    // console.
    registrar.add("sceWlanDrv", "sceWlanGetEtherAddr", [](Runtime& runtime, AllegrexContext& ctx) {
        give_ether_address(runtime, ctx, "sceWlanGetEtherAddr");
    });
    // The ad hoc setting plays the part of the console's WLAN switch. It is read on each call, so
    // a change shows the next time the game asks.
    registrar.add("sceWlanDrv", "sceWlanGetSwitchState", [](Runtime&, AllegrexContext& ctx) {
        finish_call(ctx, "sceWlanGetSwitchState", 0, settings::current().adhoc ? 1 : 0);
    });
}

// Single entry point for the ad hoc modules. Each function called here adds the handlers of its
// own area, so a new area needs a line here before a game can reach it.
void register_adhoc(HleRegistrar& registrar) {
    register_net(registrar);
    register_adhocctl(registrar);
    register_pdp(registrar);
    register_ptp(registrar);
    register_discover(registrar);
    register_netconf(registrar);
}

}  // namespace kelvane
