// The guest side of ad hoc play: the one record every ad hoc HLE handler
// shares, the console's identity (player name, MAC, product code) that the
// client logs in with, the way each handler ends and traces its call, and
// the registration steps of the ad hoc modules.
//
// Everything here runs on the main thread, inside HLE calls, the vblank hook
// or the menu; nothing takes a lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "adhoc/address.h"
#include "adhoc/hosting.h"
#include "core/allegrex_context.h"
#include "core/guest_memory.h"

namespace kelvane {

class HleRegistrar;

struct CtlHandler {
    uint32_t function = 0;
    uint32_t argument = 0;
};

struct PdpSocket {
    int32_t id = 0;
    uint16_t port = 0;
    uint32_t buffer_size = 0;
};

struct PtpSocket {
    int32_t id = 0;
    bool listener = false;
};

// The network-configuration dialog: 0 none, 1 started, 2 running,
// 3 finished, 4 shut down.
struct NetconfState {
    uint32_t status = 0;
    uint32_t params = 0;
    bool joining = false;
    uint32_t result = 0;
};

struct AdhocState {
    bool adhoc_initialised = false;
    bool adhocctl_initialised = false;
    std::string product_code;
    std::map<uint32_t, CtlHandler> ctl_handlers;
    uint32_t next_handler_id = 1;
    std::map<int32_t, PdpSocket> pdp_sockets;
    std::map<int32_t, PtpSocket> ptp_sockets;
    NetconfState netconf;
    bool event_pump_installed = false;
};

// Built on first use with the game profile's product code.
AdhocState& adhoc_shared_state();
// For tests only: a fresh record and the MAC cache forgotten, so the next
// use starts as a new process would (the once-only log lines stay said).
void reset_adhoc_state_for_tests();
// The discovery flag back to off; reset_adhoc_state_for_tests calls it.
void reset_discover_for_tests();
// For tests only: the offline libraries' counters, errno and HTML viewer
// back to their start values.
void reset_net_offline_for_tests();

// network.nickname, else input.name, else the game's long title; at most
// 127 bytes.
std::string adhoc_player_name();
// The console's MAC: the setting network.mac when it is usable, else drawn
// at random and saved (unless an environment variable sets it). Fixed for
// the rest of the process once chosen.
adhoc::Mac local_mac();
// The six octets of a network.mac text, or nothing when they do not make a
// unicast address a server would take.
std::optional<adhoc::Mac> parse_stored_mac(std::string_view text);
// Whether the game's product id is one a server takes: nine of A-Z and 0-9.
bool usable_product_code(std::string_view code);

// Hands the current identity to the ad hoc client.
void start_adhoc_client();
// The game has either ad hoc library initialised. (adhoc_apply_settings and
// adhoc_session_active, which the menu and the hosting side call, are
// declared in adhoc/hosting.h and defined with the guest state.)
bool adhoc_networking_on();
// Adds pump_events as a vblank hook, once per process.
void install_event_pump();

// Ends the guest call with the result, tracing it first while ad hoc
// tracing is on.
void finish_call(ambrel::AllegrexContext& context, std::string_view function, int argument_count,
                 uint32_t result, std::string_view detail = {});
// The first `count` argument registers as "0x%08X", joined by ", ".
std::string format_arguments(const ambrel::AllegrexContext& context, int count);
// "[adhoc] <text> thread=<name> t=<ms>ms" into the ad hoc log and the error
// stream; nothing while tracing is off.
void trace_line(const std::string& text);
// Parks the calling thread in a host wait that asks the poll for the
// call's result; a timeout of 0 waits without limit.
using AdhocPoll = std::function<std::optional<uint32_t>(bool timed_out)>;
void block(ambrel::AllegrexContext& context, const std::string& function, int argument_count,
           uint32_t timeout_us, AdhocPoll poll);

// Delivers the client's queued events to the game's adhocctl handlers.
void pump_events();
// Queues a call of every registered adhocctl handler.
void notify_ctl_handlers(uint32_t event, uint32_t error);
// Ends the netconf dialog's pending join with the result.
void finish_netconf_join(uint32_t result);

// Six octets at a guest address; false when the range is not all in guest
// memory.
bool read_mac(const ambrel::GuestMemory& memory, uint32_t address, adhoc::Mac& mac);
// Byte by byte; false, writing nothing, when the range is not all in guest
// memory.
bool write_mac(ambrel::GuestMemory& memory, uint32_t address, const adhoc::Mac& mac);
// The argument registers, a0 first.
inline uint32_t argument(const ambrel::AllegrexContext& context, int index) {
    return context.gpr[4 + index];
}

// The registration steps of register_adhoc, in its order.
void register_net(HleRegistrar& registrar);
void register_adhocctl(HleRegistrar& registrar);
void register_pdp(HleRegistrar& registrar);
void register_ptp(HleRegistrar& registrar);
void register_discover(HleRegistrar& registrar);
void register_netconf(HleRegistrar& registrar);

}  // namespace kelvane
