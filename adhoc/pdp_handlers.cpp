// The ad hoc library's set-up and its datagram (PDP) sockets, and `block`,
// through which every ad hoc call that waits for the network parks its
// guest thread.
#include <utility>

#include "adhoc/client.h"
#include "adhoc/guest_state.h"
#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

constexpr uint32_t kErrorInvalidSocket = 0x80410701;
constexpr uint32_t kErrorInvalidAddress = 0x80410702;
constexpr uint32_t kErrorInvalidBufferSize = 0x80410704;
constexpr uint32_t kErrorInvalidDataLength = 0x80410705;
// The library's own value for this one, not 0x80410706.
constexpr uint32_t kErrorBufferTooSmall = 0x80400706;
constexpr uint32_t kErrorWouldBlock = 0x80410709;
constexpr uint32_t kErrorPortInUse = 0x8041070A;
constexpr uint32_t kErrorInvalidArgument = 0x80410711;
constexpr uint32_t kErrorNotInitialised = 0x80410712;
constexpr uint32_t kErrorAlreadyInitialised = 0x80410713;
constexpr uint32_t kErrorTimeout = 0x80410715;

// The largest payload Send accepts. A longer one is refused whole, not split.
constexpr uint32_t kMaxDatagram = 10240;

// A second Init without a Term in between is refused and changes nothing.
void sceNetAdhocInit(Runtime&, AllegrexContext& ctx) {
    AdhocState& state = adhoc_shared_state();
    if (state.adhoc_initialised) {
        finish_call(ctx, "sceNetAdhocInit", 0, kErrorAlreadyInitialised);
        return;
    }
    state.adhoc_initialised = true;
    install_event_pump();
    finish_call(ctx, "sceNetAdhocInit", 0, 0);
}

// Closes the sockets of both kinds and forgets them. It does not ask whether the library was
// initialised: without sockets the loops do nothing and the call still succeeds.
void sceNetAdhocTerm(Runtime&, AllegrexContext& ctx) {
    AdhocState& state = adhoc_shared_state();
    adhoc::Client& client = adhoc::Client::get();
    // The client is told first, because the ids come from the tables that are cleared below.
    for (const auto& [id, socket] : state.pdp_sockets) {
        client.pdp_close(id);
    }
    for (const auto& [id, socket] : state.ptp_sockets) {
        client.ptp_close(id);
    }
    // A receive still parked on one of these sockets finds its id gone at its next poll and ends
    // with an invalid socket error.
    state.pdp_sockets.clear();
    state.ptp_sockets.clear();
    state.adhoc_initialised = false;
    finish_call(ctx, "sceNetAdhocTerm", 0, 0);
}

// Checks the library's state, then the arguments, and only then opens a port with the client, so a
// refused call leaves no port taken.
void sceNetAdhocPdpCreate(Runtime& runtime, AllegrexContext& ctx) {
    AdhocState& state = adhoc_shared_state();
    const uint32_t mac_address = argument(ctx, 0);
    // Only the low 16 bits count: 0x12345 becomes port 0x2345.
    const auto port = static_cast<uint16_t>(argument(ctx, 1));
    const uint32_t buffer_size = argument(ctx, 2);
    if (!state.adhoc_initialised) {
        finish_call(ctx, "sceNetAdhocPdpCreate", 4, kErrorNotInitialised);
        return;
    }
    if (mac_address == 0) {
        finish_call(ctx, "sceNetAdhocPdpCreate", 4, kErrorInvalidAddress);
        return;
    }
    if (buffer_size == 0) {
        finish_call(ctx, "sceNetAdhocPdpCreate", 4, kErrorInvalidBufferSize);
        return;
    }
    adhoc::Mac mac{};
    if (!read_mac(runtime.memory, mac_address, mac)) {
        finish_call(ctx, "sceNetAdhocPdpCreate", 4, kErrorInvalidAddress);
        return;
    }
    // A socket can be opened only on this console's own address. A game that passes another one,
    // for instance from an old save, is refused.
    if (mac != local_mac()) {
        finish_call(ctx, "sceNetAdhocPdpCreate", 4, kErrorInvalidAddress, adhoc::format_mac(mac) + " is not ours");
        return;
    }
    // The client's answer of 0 is no socket, and the game is told that the port is in use.
    const int id = adhoc::Client::get().pdp_open(port, buffer_size);
    if (id == 0) {
        finish_call(ctx, "sceNetAdhocPdpCreate", 4, kErrorPortInUse);
        return;
    }
    // Send, Recv and Delete accept an id only while it is in this table, so the entry is made once
    // the client has the socket open.
    state.pdp_sockets[id] = PdpSocket{id, port, buffer_size};
    finish_call(ctx, "sceNetAdhocPdpCreate", 4, static_cast<uint32_t>(id));
}

void sceNetAdhocPdpDelete(Runtime&, AllegrexContext& ctx) {
    AdhocState& state = adhoc_shared_state();
    const auto id = static_cast<int32_t>(argument(ctx, 0));
    // Erasing both tests the id and removes it, so a second Delete of the same socket fails here
    // and does not reach the client.
    if (state.pdp_sockets.erase(id) == 0) {
        finish_call(ctx, "sceNetAdhocPdpDelete", 2, kErrorInvalidSocket);
        return;
    }
    adhoc::Client::get().pdp_close(id);
    finish_call(ctx, "sceNetAdhocPdpDelete", 2, 0);
}

// Hands one datagram to the client and finishes at once; it does not park the thread, and the
// arguments after the length are not read. A result of 0 means that the datagram was passed on,
// not that it arrived.
void sceNetAdhocPdpSend(Runtime& runtime, AllegrexContext& ctx) {
    const auto id = static_cast<int32_t>(argument(ctx, 0));
    const uint32_t mac_address = argument(ctx, 1);
    const auto port = static_cast<uint16_t>(argument(ctx, 2));
    const uint32_t data = argument(ctx, 3);
    const uint32_t length = argument(ctx, 4);
    if (adhoc_shared_state().pdp_sockets.count(id) == 0) {
        finish_call(ctx, "sceNetAdhocPdpSend", 7, kErrorInvalidSocket);
        return;
    }
    adhoc::Mac mac{};
    if (mac_address == 0 || !read_mac(runtime.memory, mac_address, mac)) {
        finish_call(ctx, "sceNetAdhocPdpSend", 7, kErrorInvalidAddress);
        return;
    }
    // An empty datagram is allowed, even with a null data address. A null address with a length is
    // not, and neither is anything over 10240 bytes.
    if (length > kMaxDatagram || (data == 0 && length > 0)) {
        finish_call(ctx, "sceNetAdhocPdpSend", 7, kErrorInvalidDataLength);
        return;
    }
    // Stays null for an empty datagram, whose data address is not looked at.
    const uint8_t* bytes = nullptr;
    if (length > 0) {
        bytes = runtime.memory.raw_pointer(data, length);
        if (bytes == nullptr) {
            finish_call(ctx, "sceNetAdhocPdpSend", 7, kErrorInvalidDataLength);
            return;
        }
    }
    adhoc::Client::get().pdp_send(id, mac, port, bytes, length);
    // The address is turned into text only while tracing, which spares an untraced game that work
    // on each datagram.
    finish_call(ctx, "sceNetAdhocPdpSend", 7, 0, adhoc::Client::tracing() ? "to " + adhoc::format_mac(mac) : "");
}

// One non-blocking attempt to hand the oldest datagram to the game.
std::optional<uint32_t> try_pdp_receive(GuestMemory& memory, int32_t id, uint32_t mac_address,
                                        uint32_t port_address, uint32_t buffer, uint32_t length_address) {
    adhoc::Client& client = adhoc::Client::get();
    // Looks at the size without taking the datagram. No value returned means that nothing is
    // queued and the caller may wait; any value is the call's final result, errors included.
    const std::optional<uint64_t> size = client.pdp_peek(id);
    if (!size) {
        return std::nullopt;
    }
    if (!memory.contains(length_address, 4)) {
        return kErrorInvalidArgument;
    }
    // The length word works both ways: the game puts its buffer's capacity there, and the
    // datagram's size comes back in it.
    const uint32_t capacity = memory.load32(length_address);
    // The datagram stays queued, so the game can try again with more room. With a capacity of 100
    // and a datagram of 300 bytes, the word becomes 300 and a second call with 300 succeeds.
    if (capacity < *size) {
        memory.store32(length_address, static_cast<uint32_t>(*size));
        return kErrorBufferTooSmall;
    }
    // Checked before the datagram is taken, so that a bad output keeps it queued.
    if (!memory.contains(buffer, *size) || (mac_address != 0 && !memory.contains(mac_address, 6)) ||
        (port_address != 0 && !memory.contains(port_address, 2))) {
        return kErrorInvalidArgument;
    }
    // From here on the datagram is out of the queue, so nothing below may fail. Finding none after
    // all counts as an empty queue.
    std::optional<adhoc::Datagram> datagram = client.pdp_receive(id);
    if (!datagram) {
        return std::nullopt;
    }
    const adhoc::Bytes& data = datagram->data;
    for (size_t i = 0; i < data.size(); ++i) {
        memory.store8(buffer + static_cast<uint32_t>(i), static_cast<uint8_t>(data[i]));
    }
    memory.store32(length_address, static_cast<uint32_t>(data.size()));
    // Sender address and port are optional: the game passes null for what it does not want.
    if (mac_address != 0) {
        write_mac(memory, mac_address, datagram->mac);
    }
    if (port_address != 0) {
        memory.store16(port_address, datagram->port);
    }
    return 0;
}

void sceNetAdhocPdpRecv(Runtime& runtime, AllegrexContext& ctx) {
    const auto id = static_cast<int32_t>(argument(ctx, 0));
    const uint32_t mac_address = argument(ctx, 1);
    const uint32_t port_address = argument(ctx, 2);
    const uint32_t buffer = argument(ctx, 3);
    const uint32_t length_address = argument(ctx, 4);
    const uint32_t timeout = argument(ctx, 5);
    const uint32_t flags = argument(ctx, 6);
    // The socket is looked for before the output addresses, so a closed socket is reported as such
    // even when the other arguments are bad too.
    if (adhoc_shared_state().pdp_sockets.count(id) == 0) {
        finish_call(ctx, "sceNetAdhocPdpRecv", 7, kErrorInvalidSocket);
        return;
    }
    if (buffer == 0 || length_address == 0) {
        finish_call(ctx, "sceNetAdhocPdpRecv", 7, kErrorInvalidArgument);
        return;
    }
    GuestMemory& memory = runtime.memory;
    // One attempt is made before any waiting, so a datagram already queued is delivered without
    // parking the thread, and a bad argument is reported at once if there is a datagram to test it
    // against.
    if (const std::optional<uint32_t> result =
            try_pdp_receive(memory, id, mac_address, port_address, buffer, length_address)) {
        finish_call(ctx, "sceNetAdhocPdpRecv", 7, *result);
        return;
    }
    // Any flag that is not 0 asks for a call that does not wait.
    if (flags != 0) {
        finish_call(ctx, "sceNetAdhocPdpRecv", 7, kErrorWouldBlock);
        return;
    }
    // The poll runs after this function has returned, so the arguments are captured by copy. Only
    // the memory is a reference, and it refers to the runtime's own and not to a local.
    block(ctx, "sceNetAdhocPdpRecv", 7, timeout,
          [&memory, id, mac_address, port_address, buffer, length_address](bool timed_out) -> std::optional<uint32_t> {
              // Asked afresh at each poll, because another guest thread may have called Delete or
              // Term in the meantime.
              if (adhoc_shared_state().pdp_sockets.count(id) == 0) {
                  return kErrorInvalidSocket;
              }
              // Tried before the timeout is considered, so a datagram that comes in at the last
              // moment is still delivered.
              if (std::optional<uint32_t> result =
                      try_pdp_receive(memory, id, mac_address, port_address, buffer, length_address)) {
                  return result;
              }
              return timed_out ? std::optional<uint32_t>(kErrorTimeout) : std::nullopt;
          });
}

}  // namespace

// Parks the calling guest thread until the poll gives a result. The poll is asked again and again,
// gives no value to go on waiting, and is told when the time is up. It is wrapped here so that
// timeouts are counted and the end of the wait is traced in one place.
void block(AllegrexContext& context, const std::string& function, int argument_count, uint32_t timeout_us,
           AdhocPoll poll) {
    if (adhoc::Client::tracing()) {
        std::string line = function + "(" + format_arguments(context, argument_count) + ") waits";
        if (timeout_us != 0) {
            // Whole milliseconds only: 2500 microseconds are shown as 2ms.
            line += " up to " + std::to_string(timeout_us / 1000) + "ms";
        }
        // Register 31 holds the return address on MIPS, which shows from where in the game the
        // call came.
        line += " ra=" + ambrel::hex32(context.gpr[31]);
        trace_line(line);
    }
    // The wrapper owns its copy of the name and takes over the poll, since both are needed after
    // this function has returned.
    HostWaitPoll wait = [function, poll = std::move(poll)](bool timed_out) -> std::optional<uint32_t> {
        const std::optional<uint32_t> result = poll(timed_out);
        // Only a wait that really ended in a timeout code is counted. A poll that succeeds or
        // fails for another reason on its last try is not.
        if (timed_out && result && (*result == kErrorTimeout || *result == kErrorWaitTimeout)) {
            adhoc::Client::get().note_timeout();
        }
        if (result && adhoc::Client::tracing()) {
            trace_line(function + " ends = " + ambrel::hex32(*result) + (timed_out ? " (timed out)" : ""));
        }
        return result;
    };
    // A timeout of 0 from the game means no limit, which is passed on as an empty value and not as
    // a wait of 0 microseconds.
    std::optional<uint64_t> timeout;
    if (timeout_us != 0) {
        timeout = timeout_us;
    }
    kernel().wait_host(context, timeout, std::move(wait), true);
}

// Init and Term are registered here for the whole ad hoc library; Term also closes the PTP
// sockets.
void register_pdp(HleRegistrar& registrar) {
    const char* module = "sceNetAdhoc";
    registrar.add(module, "sceNetAdhocInit", sceNetAdhocInit);
    registrar.add(module, "sceNetAdhocTerm", sceNetAdhocTerm);
    registrar.add(module, "sceNetAdhocPdpCreate", sceNetAdhocPdpCreate);
    registrar.add(module, "sceNetAdhocPdpDelete", sceNetAdhocPdpDelete);
    registrar.add(module, "sceNetAdhocPdpSend", sceNetAdhocPdpSend);
    registrar.add(module, "sceNetAdhocPdpRecv", sceNetAdhocPdpRecv);
}

}  // namespace kelvane
