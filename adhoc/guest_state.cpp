/*
 * Holds the guest's ad hoc record and MAC cache in function-local statics and combines them with
 * the settings and the game profile into the identity the client is started with.
 * adhoc_apply_settings decides whether a start is due and leaves it to start_adhoc_client, which
 * gathers server, name, MAC and product code. The other functions mostly serve the HLE handlers:
 * finish_call traces a call through format_arguments and trace_line before ending it, and read_mac
 * and write_mac copy addresses once the whole guest range is checked.
 */
#include "adhoc/guest_state.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "adhoc/client.h"
#include "adhoc/hosting.h"
#include "adhoc/log.h"
#include "config/game_profile.h"
#include "config/store.h"
#include "core/error.h"
#include "kernel/kernel.h"
#include "kernel/log.h"

namespace kelvane {

namespace {

constexpr size_t kPlayerNameLimit = 127;

AdhocState fresh_state() {
    AdhocState state;
    // The profile may hold no code. Building a std::string from a null pointer is undefined, so
    // null becomes an empty string here.
    const char* code = game().adhoc_product_code;
    state.product_code = code != nullptr ? code : "";
    return state;
}

AdhocState& state_slot() {
    static AdhocState state = fresh_state();
    return state;
}

std::optional<adhoc::Mac>& mac_cache() {
    static std::optional<adhoc::Mac> cached;
    return cached;
}

adhoc::Mac draw_mac() {
    std::random_device source;
    // Drawn as unsigned because the standard distribution does not accept character-sized types
    // such as uint8_t.
    std::uniform_int_distribution<unsigned> octet(0, 0xFF);
    adhoc::Mac mac{};
    for (uint8_t& value : mac) {
        value = static_cast<uint8_t>(octet(source));
    }
    // Clears the multicast bit, which parse_stored_mac refuses, and sets the locally administered
    // one: 0xFF becomes 0xFE, 0x01 becomes 0x02.
    mac[0] = static_cast<uint8_t>((mac[0] & 0xFC) | 0x02);
    // Keeps the last five octets from being all zero; local_mac would reject such an address when
    // it read it back from the settings.
    if (mac[1] == 0) {
        mac[1] = 1;
    }
    return mac;
}

}  // namespace

AdhocState& adhoc_shared_state() { return state_slot(); }

void reset_adhoc_state_for_tests() {
    // Assigned in place, so references already handed out by adhoc_shared_state stay valid and see
    // the fresh record.
    state_slot() = fresh_state();
    mac_cache().reset();
    reset_discover_for_tests();
}

std::string adhoc_player_name() {
    const settings::Settings& s = settings::current();
    std::string name = !s.nickname.empty() ? s.nickname : s.name;
    if (name.empty() && game().long_title != nullptr) {
        name = game().long_title;
    }
    if (name.size() > kPlayerNameLimit) {
        name.resize(kPlayerNameLimit);
    }
    return name;
}

std::optional<adhoc::Mac> parse_stored_mac(std::string_view text) {
    // sscanf needs a terminating zero, which a string_view does not promise.
    const std::string copy(text);
    unsigned octets[6] = {};
    if (std::sscanf(copy.c_str(), "%x:%x:%x:%x:%x:%x", &octets[0], &octets[1], &octets[2], &octets[3],
                    &octets[4], &octets[5]) != 6) {
        return std::nullopt;
    }
    adhoc::Mac mac{};
    for (size_t i = 0; i < mac.size(); ++i) {
        // %x takes more than two digits, so the range is checked before the cast; otherwise "1FF"
        // would silently become 0xFF.
        if (octets[i] > 0xFF) {
            return std::nullopt;
        }
        mac[i] = static_cast<uint8_t>(octets[i]);
    }
    // The lowest bit of the first octet marks a group address: 01 is refused, 02 passes.
    if ((mac[0] & 1) != 0) {
        return std::nullopt;
    }
    return mac;
}

bool usable_product_code(std::string_view code) {
    // Explicit ranges keep the test independent of the locale and refuse lower case: "ABCD12345"
    // passes, "abcd12345" does not.
    return code.size() == 9 && std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

adhoc::Mac local_mac() {
    std::optional<adhoc::Mac>& cached = mac_cache();
    // Once chosen, the address wins over later edits of network.mac, so the console does not
    // change identity in mid-process.
    if (cached) {
        return *cached;
    }
    const std::string stored = settings::current().mac;
    std::optional<adhoc::Mac> parsed = parse_stored_mac(stored);
    // A server tells consoles apart by the five octets after the first, and
    // refuses a login whose five are all zero.
    if (parsed && std::all_of(parsed->begin() + 1, parsed->end(), [](uint8_t b) { return b == 0; })) {
        log_once("adhoc-mac-unusable", "[adhoc] network.mac " + adhoc::printable(stored) +
                                           " cannot log in (its last five octets are zero); drawing a new one");
        parsed.reset();
    }
    if (parsed) {
        cached = *parsed;
        return *cached;
    }
    cached = draw_mac();
    // An overridden setting is left alone. The drawn address then lives only in the cache and the
    // next process draws another.
    if (settings::overridden_by("network.mac").empty()) {
        settings::current().mac = adhoc::format_mac(*cached);
        settings::save();
    }
    return *cached;
}

void start_adhoc_client() {
    adhoc::Identity identity;
    // With ad hoc switched off the server field keeps its initial value, but the client is still
    // handed the identity.
    if (settings::current().adhoc) {
        identity.server = adhoc_server_address();
    }
    identity.nickname = adhoc_player_name();
    identity.mac = local_mac();
    identity.product_code = adhoc_shared_state().product_code;
    adhoc::Client::get().start(identity);
}

void adhoc_apply_settings(bool force) {
    if (!adhoc_shared_state().adhocctl_initialised) {
        return;
    }
    // An unforced call leaves the client alone only if ad hoc is on, a server is set and the
    // client is not Off. Switching the setting off or clearing the server therefore still reaches
    // the client. Callers that changed the address pass force, since a busy client would otherwise
    // stay with the old one.
    if (settings::current().adhoc && !force && !adhoc_server_address().empty() &&
        adhoc::Client::get().server_state() != adhoc::ServerState::Off) {
        return;
    }
    start_adhoc_client();
}

bool adhoc_networking_on() {
    const AdhocState& state = adhoc_shared_state();
    return state.adhocctl_initialised || state.adhoc_initialised;
}

bool adhoc_session_active() {
    if (adhoc_hosting()) {
        return true;
    }
    adhoc::Client& client = adhoc::Client::get();
    if (client.in_group()) {
        return true;
    }
    // in_group misses the moments before a join completes and while a lost group is being kept, so
    // both are read from one snapshot.
    const adhoc::Diagnostics snapshot = client.diagnostics();
    return snapshot.joining_group.has_value() || snapshot.group_kept_ms.has_value();
}

void install_event_pump() {
    AdhocState& state = adhoc_shared_state();
    if (state.event_pump_installed) {
        return;
    }
    state.event_pump_installed = true;
    kernel().add_vblank_hook(pump_events);
}

std::string format_arguments(const ambrel::AllegrexContext& context, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += ambrel::hex32(argument(context, i));
    }
    return text;
}

void trace_line(const std::string& text) {
    if (!adhoc::Client::tracing()) {
        return;
    }
    Kernel& k = kernel();
    const Thread* thread = k.find_thread(k.current_thread);
    // No thread is found when the call does not come from one, and the line then says "interrupt".
    const std::string name = thread != nullptr ? thread->name : "interrupt";
    adhoc::Client::log("[adhoc] " + text + " thread=" + name + " t=" + std::to_string(k.clock_us / 1000) + "ms",
                       true);
}

void finish_call(ambrel::AllegrexContext& context, std::string_view function, int argument_count,
                 uint32_t result, std::string_view detail) {
    // Tested here as well as in trace_line, so that no text is built for each guest call while
    // tracing is off.
    if (adhoc::Client::tracing()) {
        // The line is put together before finish receives the context, while the argument
        // registers and the return address in register 31 still belong to this call.
        std::string line(function);
        line += "(" + format_arguments(context, argument_count) + ") = " + ambrel::hex32(result);
        if (!detail.empty()) {
            line += " ";
            line += detail;
        }
        line += " ra=" + ambrel::hex32(context.gpr[31]);
        trace_line(line);
    }
    kernel().finish(context, result);
}

bool read_mac(const ambrel::GuestMemory& memory, uint32_t address, adhoc::Mac& mac) {
    // Checked as a whole first, so a false result leaves mac unchanged.
    if (!memory.contains(address, mac.size())) {
        return false;
    }
    for (size_t i = 0; i < mac.size(); ++i) {
        mac[i] = memory.load8(address + static_cast<uint32_t>(i));
    }
    return true;
}

bool write_mac(ambrel::GuestMemory& memory, uint32_t address, const adhoc::Mac& mac) {
    if (!memory.contains(address, mac.size())) {
        return false;
    }
    for (size_t i = 0; i < mac.size(); ++i) {
        memory.store8(address + static_cast<uint32_t>(i), mac[i]);
    }
    return true;
}

}  // namespace kelvane
