// The ad hoc control library (sceNetAdhocctl): the game's product id, its
// event handlers, scans, groups, peers and names. Group operations go to
// the client, whose answers come back as events that the vblank pump turns
// into guest interrupt calls of the game's handlers.
#include <algorithm>

#include "adhoc/client.h"
#include "adhoc/guest_state.h"
#include "adhoc/hosting.h"
#include "adhoc/log.h"
#include "config/store.h"
#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/registrar.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

// Each code has its top bit set, so a signed reading is negative and cannot be confused with the 0
// of success. The join and general failure codes also travel as the error argument of an event.
constexpr uint32_t kErrorInvalidAddress = 0x80410B04;
constexpr uint32_t kErrorJoinFailed = 0x80410B05;
constexpr uint32_t kErrorNoEntry = 0x80410B06;
constexpr uint32_t kErrorAlreadyInitialised = 0x80410B07;
constexpr uint32_t kErrorNotInitialised = 0x80410B08;
constexpr uint32_t kErrorFailed = 0x80410B0E;
constexpr uint32_t kErrorTooManyHandlers = 0x80410B12;

constexpr size_t kMaxHandlers = 4;
// Link 4, a constant word 4, group name 8, MAC 6, padding 2 and a last word 4 make 28 bytes.
constexpr uint32_t kScanEntrySize = 28;
// Link 4, nickname 128, MAC 6, padding 2, a zero word 4 and a 64-bit time 8 make 152 bytes.
constexpr uint32_t kPeerEntrySize = 152;
constexpr uint32_t kNicknameBytes = 128;
constexpr uint32_t kGroupNameBytes = 8;
constexpr uint32_t kProductIdBytes = 9;

constexpr uint32_t kEventError = 0;
constexpr uint32_t kEventConnect = 1;
constexpr uint32_t kEventDisconnect = 2;
constexpr uint32_t kEventScan = 3;

std::string quoted_group(const std::string& name) { return "group \"" + adhoc::printable(name) + "\""; }

// A second call without a Term between them returns an error and changes neither the product code
// nor the client.
void sceNetAdhocctlInit(Runtime& runtime, AllegrexContext& ctx) {
    AdhocState& state = adhoc_shared_state();
    if (state.adhocctl_initialised) {
        finish_call(ctx, "sceNetAdhocctlInit", 3, kErrorAlreadyInitialised);
        return;
    }
    const uint32_t product = argument(ctx, 2);
    // With a null record the product code already held in the shared state stays in use. Otherwise
    // up to nine bytes are read from 4 bytes into the record, and a code that fails the check is
    // logged and ignored, so the call still succeeds.
    if (product != 0) {
        const std::string code = read_cstring(runtime.memory, product + 4, kProductIdBytes, PastMemory::cut);
        if (usable_product_code(code)) {
            state.product_code = code;
        } else {
            // A server files players under the code and refuses one it cannot.
            log_once("adhocctl-product-code", "[adhoc] the game's product id \"" + adhoc::printable(code) +
                                                  "\" is not nine letters and digits; logging in as " +
                                                  state.product_code);
        }
    }
    state.adhocctl_initialised = true;
    // The product code is settled and the pump installed before the client starts, so both are in
    // place when its first events arrive.
    install_event_pump();
    start_adhoc_client();
    finish_call(ctx, "sceNetAdhocctlInit", 3, 0, "product " + state.product_code);
}

// Succeeds even when the library was not initialised; then there is no client to stop, but the
// handlers are still dropped. A game has to add its handlers again after the next Init.
void sceNetAdhocctlTerm(Runtime&, AllegrexContext& ctx) {
    AdhocState& state = adhoc_shared_state();
    if (state.adhocctl_initialised) {
        adhoc::Client::get().stop();
    }
    state.adhocctl_initialised = false;
    state.ctl_handlers.clear();
    finish_call(ctx, "sceNetAdhocctlTerm", 0, 0);
}

void sceNetAdhocctlAddHandler(Runtime&, AllegrexContext& ctx) {
    AdhocState& state = adhoc_shared_state();
    const uint32_t function = argument(ctx, 0);
    if (function == 0) {
        finish_call(ctx, "sceNetAdhocctlAddHandler", 2, kErrorInvalidAddress);
        return;
    }
    if (state.ctl_handlers.size() >= kMaxHandlers) {
        finish_call(ctx, "sceNetAdhocctlAddHandler", 2, kErrorTooManyHandlers);
        return;
    }
    // The counter moves on with each handler and is not wound back by a deletion, so an id that
    // was removed is not handed to a later handler. The id is also the call's return value.
    const uint32_t id = state.next_handler_id++;
    state.ctl_handlers[id] = CtlHandler{function, argument(ctx, 1)};
    finish_call(ctx, "sceNetAdhocctlAddHandler", 2, id);
}

void sceNetAdhocctlDelHandler(Runtime&, AllegrexContext& ctx) {
    // The erase reports how many entries it removed, so an unknown or already deleted id gives the
    // no-entry error.
    const bool removed = adhoc_shared_state().ctl_handlers.erase(argument(ctx, 0)) > 0;
    finish_call(ctx, "sceNetAdhocctlDelHandler", 1, removed ? 0 : kErrorNoEntry);
}

void sceNetAdhocctlScan(Runtime&, AllegrexContext& ctx) {
    if (!adhoc_shared_state().adhocctl_initialised) {
        finish_call(ctx, "sceNetAdhocctlScan", 0, kErrorNotInitialised);
        return;
    }
    // Returns to the game at once. The end of the scan arrives later as a ScanComplete event,
    // which pump_events passes to the handlers, and GetScanInfo then reads the results.
    adhoc::Client::get().scan();
    finish_call(ctx, "sceNetAdhocctlScan", 0, 0);
}

// The list calls' shared shape: a length word in bytes and a buffer of
// linked entries, of which the game learns the size it needs when the
// buffer is null. Gives the number of entries to write, or an error code.
struct ListOutput {
    // Stays 0 both for an error and for a size query, so callers look at the error first and then
    // at whether the buffer is null.
    uint32_t count = 0;
    std::optional<uint32_t> error;
};

ListOutput list_room(const GuestMemory& memory, uint32_t length_address, uint32_t buffer, uint32_t entry_size,
                     size_t available) {
    // The length word is needed in both modes: it is read as the capacity when there is a buffer
    // and written as the needed size when there is none.
    if (length_address == 0 || !memory.contains(length_address, 4)) {
        return {0, kErrorInvalidAddress};
    }
    if (buffer == 0) {
        return {0, std::nullopt};
    }
    // Division rounds down, so a partly fitting entry is not written. A length of 100 with 28-byte
    // entries leaves room for 3, and with 5 groups available the game gets the first 3.
    const uint32_t capacity = memory.load32(length_address) / entry_size;
    const auto count = static_cast<uint32_t>(std::min<size_t>(capacity, available));
    // The product is taken in 64 bits so that a large count cannot wrap to a small range. With no
    // entry to write the buffer is not looked at, and even a bad address passes.
    if (count > 0 && !memory.contains(buffer, uint64_t{count} * entry_size)) {
        return {0, kErrorInvalidAddress};
    }
    return {count, std::nullopt};
}

void sceNetAdhocctlGetScanInfo(Runtime& runtime, AllegrexContext& ctx) {
    if (!adhoc_shared_state().adhocctl_initialised) {
        finish_call(ctx, "sceNetAdhocctlGetScanInfo", 2, kErrorNotInitialised);
        return;
    }
    GuestMemory& memory = runtime.memory;
    const uint32_t length_address = argument(ctx, 0);
    const uint32_t buffer = argument(ctx, 1);
    // A copy taken under the client's lock. Count and contents both come from it, so a scan that
    // finishes meanwhile cannot make them disagree.
    const std::vector<adhoc::GroupInfo> groups = adhoc::Client::get().scan_results();
    const ListOutput room = list_room(memory, length_address, buffer, kScanEntrySize, groups.size());
    if (room.error) {
        finish_call(ctx, "sceNetAdhocctlGetScanInfo", 2, *room.error);
        return;
    }
    if (buffer == 0) {
        memory.store32(length_address, static_cast<uint32_t>(groups.size()) * kScanEntrySize);
        finish_call(ctx, "sceNetAdhocctlGetScanInfo", 2, 0, std::to_string(groups.size()) + " groups");
        return;
    }
    for (uint32_t i = 0; i < room.count; ++i) {
        const uint32_t entry = buffer + i * kScanEntrySize;
        // Entries are linked by guest address and the last link is 0. With a buffer at 0x08800000
        // and two groups, the first link is 0x0880001C, the second is 0 and the length becomes 56.
        memory.store32(entry, i + 1 < room.count ? entry + kScanEntrySize : 0);
        memory.store32(entry + 4, 1);
        const std::string& name = groups[i].name;
        for (uint32_t b = 0; b < kGroupNameBytes; ++b) {
            // Shorter names are padded with zeros, and an eight-byte name fills the field without
            // a terminator.
            memory.store8(entry + 8 + b, b < name.size() ? static_cast<uint8_t>(name[b]) : 0);
        }
        write_mac(memory, entry + 16, groups[i].host);
        memory.store16(entry + 22, 0);
        memory.store32(entry + 24, 1);
    }
    memory.store32(length_address, room.count * kScanEntrySize);
    finish_call(ctx, "sceNetAdhocctlGetScanInfo", 2, 0, std::to_string(room.count) + " groups");
}

void sceNetAdhocctlDisconnect(Runtime&, AllegrexContext& ctx) {
    if (!adhoc_shared_state().adhocctl_initialised) {
        finish_call(ctx, "sceNetAdhocctlDisconnect", 0, kErrorNotInitialised);
        return;
    }
    adhoc::Client& client = adhoc::Client::get();
    // Has to be read before leave(), since afterwards it no longer tells whether there was a group
    // to leave.
    const bool was_in_group = client.in_group();
    client.leave();
    // Events that were already waiting reach the handlers first, so the disconnect below is queued
    // after them.
    pump_events();
    if (was_in_group) {
        notify_ctl_handlers(kEventDisconnect, 0);
    }
    finish_call(ctx, "sceNetAdhocctlDisconnect", 0, 0);
}

// The return value only says that the request was taken. Whether the join worked is told later by
// an event, Connect on success or Error on failure, and so the call returns 0 even when no server
// is set.
void join_group(const char* function, const std::string& group, AllegrexContext& ctx) {
    if (!adhoc_shared_state().adhocctl_initialised) {
        finish_call(ctx, function, 1, kErrorNotInitialised);
        return;
    }
    log_once(std::string("adhocctl-") + function, std::string("[adhoc] ") + function + " (UNVERIFIED: no game traced yet)");
    if (settings::current().adhoc && !adhoc_server_address().empty()) {
        // The client is started ahead of each join and not just by Init, after the setting and the
        // server address have been looked at afresh.
        start_adhoc_client();
        adhoc::Client::get().join(group);
        finish_call(ctx, function, 1, 0, quoted_group(group));
        return;
    }
    adhoc::Client::log("[adhoc] no server is set up (menu: Network); joining fails", true);
    // No client event will come for this join, so the error event is queued directly.
    notify_ctl_handlers(kEventError, kErrorJoinFailed);
    finish_call(ctx, function, 1, 0, quoted_group(group) + ", no server");
}

// Create, Connect and Join: the group name lies `offset` bytes into the
// record at a0.
void join_by_name(Runtime& runtime, AllegrexContext& ctx, const char* function, uint32_t offset) {
    const uint32_t address = argument(ctx, 0);
    if (address == 0) {
        finish_call(ctx, function, 1, kErrorInvalidAddress);
        return;
    }
    // The name is cut at eight bytes, the width of the name field in a scan entry.
    join_group(function, read_cstring(runtime.memory, address + offset, kGroupNameBytes, PastMemory::cut), ctx);
}

void sceNetAdhocctlGetNameByAddr(Runtime& runtime, AllegrexContext& ctx) {
    if (!adhoc_shared_state().adhocctl_initialised) {
        finish_call(ctx, "sceNetAdhocctlGetNameByAddr", 2, kErrorNotInitialised);
        return;
    }
    GuestMemory& memory = runtime.memory;
    const uint32_t mac_address = argument(ctx, 0);
    const uint32_t buffer = argument(ctx, 1);
    adhoc::Mac mac{};
    if (mac_address == 0 || buffer == 0 || !read_mac(memory, mac_address, mac)) {
        finish_call(ctx, "sceNetAdhocctlGetNameByAddr", 2, kErrorInvalidAddress);
        return;
    }
    log_once("adhocctl-getnamebyaddr", "[adhoc] sceNetAdhocctlGetNameByAddr (UNVERIFIED: no game traced yet)");
    std::optional<std::string> name;
    // The player's own MAC is answered without the client, so it works outside a group, where
    // peers() is empty. A listed peer with the same MAC replaces that answer.
    if (mac == local_mac()) {
        name = adhoc_player_name();
    }
    for (const adhoc::Peer& peer : adhoc::Client::get().peers()) {
        if (peer.mac == mac) {
            name = peer.nickname;
        }
    }
    const std::string mac_text = adhoc::format_mac(mac);
    if (!name) {
        finish_call(ctx, "sceNetAdhocctlGetNameByAddr", 2, kErrorNoEntry, mac_text);
        return;
    }
    // Only the bytes that will be written have to be in guest memory, terminator included: 6 for a
    // five-letter name and at most 128 for a long one. A game may therefore pass a buffer shorter
    // than the full nickname field.
    const uint64_t written = std::min<uint64_t>(name->size(), kNicknameBytes - 1) + 1;
    if (!memory.contains(buffer, written)) {
        finish_call(ctx, "sceNetAdhocctlGetNameByAddr", 2, kErrorInvalidAddress, mac_text);
        return;
    }
    write_cstring(memory, buffer, *name, kNicknameBytes);
    finish_call(ctx, "sceNetAdhocctlGetNameByAddr", 2, 0, mac_text + " " + adhoc::printable(*name));
}

void sceNetAdhocctlGetPeerList(Runtime& runtime, AllegrexContext& ctx) {
    // Turns waiting client events into handler calls before the peers are read, so a game that
    // polls this list gets its events without waiting for the next pump.
    pump_events();
    if (!adhoc_shared_state().adhocctl_initialised) {
        finish_call(ctx, "sceNetAdhocctlGetPeerList", 2, kErrorNotInitialised);
        return;
    }
    GuestMemory& memory = runtime.memory;
    const uint32_t length_address = argument(ctx, 0);
    const uint32_t buffer = argument(ctx, 1);
    const std::vector<adhoc::Peer> peers = adhoc::Client::get().peers();
    const ListOutput room = list_room(memory, length_address, buffer, kPeerEntrySize, peers.size());
    if (room.error) {
        finish_call(ctx, "sceNetAdhocctlGetPeerList", 2, *room.error);
        return;
    }
    if (buffer == 0) {
        memory.store32(length_address, static_cast<uint32_t>(peers.size()) * kPeerEntrySize);
        finish_call(ctx, "sceNetAdhocctlGetPeerList", 2, 0, std::to_string(peers.size()) + " peers");
        return;
    }
    // One reading of the guest clock serves all entries, so every peer in a list carries the same
    // time, and it is the time of this call rather than the peer's own seen_at_ms.
    const uint64_t now = kernel().clock_us;
    for (uint32_t i = 0; i < room.count; ++i) {
        const uint32_t entry = buffer + i * kPeerEntrySize;
        memory.store32(entry, i + 1 < room.count ? entry + kPeerEntrySize : 0);
        write_cstring(memory, entry + 4, peers[i].nickname, kNicknameBytes);
        write_mac(memory, entry + 132, peers[i].mac);
        memory.store16(entry + 138, 0);
        memory.store32(entry + 140, 0);
        store64(memory, entry + 144, now);
    }
    memory.store32(length_address, room.count * kPeerEntrySize);
    finish_call(ctx, "sceNetAdhocctlGetPeerList", 2, 0, std::to_string(room.count) + " peers");
}

}  // namespace

// Queues one interrupt call per handler instead of running guest code here. The guest function
// receives the event, the error, the argument given when it was added, and 0.
void notify_ctl_handlers(uint32_t event, uint32_t error) {
    for (const auto& [id, handler] : adhoc_shared_state().ctl_handlers) {
        if (adhoc::Client::tracing()) {
            trace_line("handler " + std::to_string(id) + " at " + ambrel::hex32(handler.function) + " gets event " +
                       std::to_string(event) + " error " + ambrel::hex32(error));
        }
        InterruptCall call;
        call.handler = handler.function;
        call.args[0] = event;
        call.args[1] = error;
        call.args[2] = handler.argument;
        call.args[3] = 0;
        call.arg_count = 4;
        kernel().queue_interrupt(std::move(call));
    }
}

void finish_netconf_join(uint32_t result) {
    NetconfState& netconf = adhoc_shared_state().netconf;
    // Keeps the first outcome. Once a join has finished, or when none was started through netconf,
    // later events leave the stored result alone.
    if (!netconf.joining) {
        return;
    }
    netconf.joining = false;
    netconf.result = result;
    if (adhoc::Client::tracing()) {
        trace_line("netconf finished, result " + ambrel::hex32(result));
    }
}

void pump_events() {
    // take_events empties the client's queue, so each event is handled once, in the order the
    // client recorded it.
    for (const adhoc::CtlEvent event : adhoc::Client::get().take_events()) {
        switch (event) {
            case adhoc::CtlEvent::Joined:
                notify_ctl_handlers(kEventConnect, 0);
                // A join that the netconf dialog waits for ends here too; for a plain Create,
                // Connect or Join this does nothing.
                finish_netconf_join(0);
                break;
            case adhoc::CtlEvent::Disconnected:
                notify_ctl_handlers(kEventDisconnect, 0);
                break;
            case adhoc::CtlEvent::ScanComplete:
                notify_ctl_handlers(kEventScan, 0);
                break;
            case adhoc::CtlEvent::Failed: {
                // Read before finish_netconf_join clears it, because the error code below depends
                // on it: 0x80410B05 while netconf was joining, 0x80410B0E otherwise.
                const bool joining = adhoc_shared_state().netconf.joining;
                if (joining) {
                    finish_netconf_join(kErrorJoinFailed);
                }
                notify_ctl_handlers(kEventError, joining ? kErrorJoinFailed : kErrorFailed);
                break;
            }
            default:
                break;
        }
    }
}

void register_adhocctl(HleRegistrar& registrar) {
    const char* module = "sceNetAdhocctl";
    registrar.add(module, "sceNetAdhocctlInit", sceNetAdhocctlInit);
    registrar.add(module, "sceNetAdhocctlTerm", sceNetAdhocctlTerm);
    registrar.add(module, "sceNetAdhocctlAddHandler", sceNetAdhocctlAddHandler);
    registrar.add(module, "sceNetAdhocctlDelHandler", sceNetAdhocctlDelHandler);
    registrar.add(module, "sceNetAdhocctlScan", sceNetAdhocctlScan);
    registrar.add(module, "sceNetAdhocctlGetScanInfo", sceNetAdhocctlGetScanInfo);
    registrar.add(module, "sceNetAdhocctlDisconnect", sceNetAdhocctlDisconnect);
    // The three join calls differ in the name they report and in where the group name lies, so
    // each lambda supplies just those two values.
    registrar.add(module, "sceNetAdhocctlCreate", [](Runtime& runtime, AllegrexContext& ctx) {
        join_by_name(runtime, ctx, "sceNetAdhocctlCreate", 0);
    });
    registrar.add(module, "sceNetAdhocctlConnect", [](Runtime& runtime, AllegrexContext& ctx) {
        join_by_name(runtime, ctx, "sceNetAdhocctlConnect", 0);
    });
    registrar.add(module, "sceNetAdhocctlJoin", [](Runtime& runtime, AllegrexContext& ctx) {
        // In an entry written by GetScanInfo the name lies 8 bytes in, so a game can hand such an
        // entry to Join as it is. Create and Connect take the address of the name itself.
        join_by_name(runtime, ctx, "sceNetAdhocctlJoin", 8);
    });
    registrar.add(module, "sceNetAdhocctlGetNameByAddr", sceNetAdhocctlGetNameByAddr);
    registrar.add(module, "sceNetAdhocctlGetPeerList", sceNetAdhocctlGetPeerList);
}

}  // namespace kelvane
