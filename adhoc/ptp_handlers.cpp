// The ad hoc library's stream (PTP) sockets: opening, listening,
// connecting and accepting, moving bytes between guest memory and the
// client's stream buffers, and the status list. A call that cannot go on
// yet waits through `block` until the same attempt succeeds.
#include <algorithm>
#include <utility>

#include "adhoc/client.h"
#include "adhoc/guest_state.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;
using adhoc::PtpState;

// These values go back to the game as the result of its call, so changing one changes what the
// game sees. Handlers pass them to finish_call directly, and the attempts that may have to wait
// return them inside an Outcome.
constexpr uint32_t kErrorInvalidSocket = 0x80410701;
constexpr uint32_t kErrorInvalidAddress = 0x80410702;
constexpr uint32_t kErrorInvalidBufferSize = 0x80410704;
constexpr uint32_t kErrorWouldBlock = 0x80410709;
constexpr uint32_t kErrorPortInUse = 0x8041070A;
constexpr uint32_t kErrorNotConnected = 0x8041070B;
constexpr uint32_t kErrorDisconnected = 0x8041070C;
// The library's own value for accept on a socket that does not listen.
constexpr uint32_t kErrorNotListening = 0x8040070E;
constexpr uint32_t kErrorInvalidArgument = 0x80410711;
constexpr uint32_t kErrorNotInitialised = 0x80410712;
constexpr uint32_t kErrorTimeout = 0x80410715;
constexpr uint32_t kErrorRefused = 0x80410718;

// Must equal the sum of the fields sceNetAdhocGetPtpStat writes per socket: two 32-bit words, two
// 6-byte addresses, two 16-bit ports and three more words, so 8 + 12 + 4 + 12 = 36.
constexpr uint32_t kStatEntrySize = 36;

using Outcome = std::optional<uint32_t>;

// Used by an attempt that made no progress. An Outcome holding a value ends the call with that
// result, and nullopt keeps it waiting. Success is an Outcome holding 0, which still tests as true
// in `if (const Outcome result = ...)`, since that asks whether there is a value, not whether it
// is nonzero.
Outcome timed_out_or_wait(bool timed_out) { return timed_out ? Outcome(kErrorTimeout) : std::nullopt; }

// What a call that needs an established stream answers in another state.
uint32_t state_error(uint32_t state) {
    // Connecting and Listening both take the default and read as not connected. Callers rule out
    // Established first, because it would also land there and turn a working stream into an error.
    switch (static_cast<PtpState>(state)) {
        case PtpState::Disconnected:
            return kErrorDisconnected;
        case PtpState::Refused:
            return kErrorRefused;
        default:
            return kErrorNotConnected;
    }
}

bool is_established(const adhoc::StreamInfo& info) { return info.state == static_cast<uint32_t>(PtpState::Established); }

// Whether the game holds a stream socket (not a listener) of that id.
bool is_stream(int32_t id) {
    // Looks in the table of sockets the game holds rather than asking the client. Close removes
    // the id from that table first, so a call still waiting on it finds out at its next attempt.
    const AdhocState& state = adhoc_shared_state();
    const auto it = state.ptp_sockets.find(id);
    return it != state.ptp_sockets.end() && !it->second.listener;
}

void sceNetAdhocPtpOpen(Runtime& runtime, AllegrexContext& ctx) {
    AdhocState& state = adhoc_shared_state();
    const uint32_t source_address = argument(ctx, 0);
    // Only the low 16 bits of the argument register count as the port: 0x00012345 becomes 0x2345.
    const auto source_port = static_cast<uint16_t>(argument(ctx, 1));
    const uint32_t destination_address = argument(ctx, 2);
    const auto destination_port = static_cast<uint16_t>(argument(ctx, 3));
    const uint32_t buffer_size = argument(ctx, 4);
    const uint32_t retry_interval = argument(ctx, 5);
    const uint32_t retry_count = argument(ctx, 6);
    // The checks run from library state to addresses to buffer size, and the client is asked last,
    // so a rejected call leaves no socket behind. The order also decides which error the game gets
    // when several arguments are bad.
    if (!state.adhoc_initialised) {
        finish_call(ctx, "sceNetAdhocPtpOpen", 8, kErrorNotInitialised);
        return;
    }
    adhoc::Mac source{};
    adhoc::Mac destination{};
    // A null pointer and an address that read_mac cannot read give the same error, and the null
    // test comes first so that read_mac is not called with 0.
    if (source_address == 0 || destination_address == 0 || !read_mac(runtime.memory, source_address, source) ||
        !read_mac(runtime.memory, destination_address, destination)) {
        finish_call(ctx, "sceNetAdhocPtpOpen", 8, kErrorInvalidAddress);
        return;
    }
    const adhoc::Mac own = local_mac();
    // The source has to be this console's own address. The destination has to be one other
    // console, since a stream has exactly one peer: broadcast and a connection to oneself are both
    // refused.
    if (source != own || destination == adhoc::kBroadcastMac || destination == own) {
        finish_call(ctx, "sceNetAdhocPtpOpen", 8, kErrorInvalidAddress);
        return;
    }
    if (buffer_size == 0) {
        finish_call(ctx, "sceNetAdhocPtpOpen", 8, kErrorInvalidBufferSize);
        return;
    }
    const int id = adhoc::Client::get().ptp_open(source_port, destination, destination_port, buffer_size,
                                                 retry_interval, retry_count);
    // The client answers 0 when it opened nothing, and the game is told the port is in use. Zero
    // is therefore never stored as a socket id.
    if (id == 0) {
        finish_call(ctx, "sceNetAdhocPtpOpen", 8, kErrorPortInUse);
        return;
    }
    // The false marks a stream rather than a listener. From here on is_stream accepts the id, so
    // connect, send, receive and flush will work on it.
    state.ptp_sockets[id] = PtpSocket{id, false};
    finish_call(ctx, "sceNetAdhocPtpOpen", 8, static_cast<uint32_t>(id), "to " + adhoc::format_mac(destination));
}

void sceNetAdhocPtpListen(Runtime& runtime, AllegrexContext& ctx) {
    AdhocState& state = adhoc_shared_state();
    const uint32_t source_address = argument(ctx, 0);
    const auto source_port = static_cast<uint16_t>(argument(ctx, 1));
    const uint32_t buffer_size = argument(ctx, 2);
    const uint32_t backlog = argument(ctx, 5);
    if (!state.adhoc_initialised) {
        finish_call(ctx, "sceNetAdhocPtpListen", 7, kErrorNotInitialised);
        return;
    }
    adhoc::Mac source{};
    // The three ways the source can be wrong share one error. The `||` order matters: the
    // comparison with local_mac() only runs once read_mac has filled `source`.
    if (source_address == 0 || !read_mac(runtime.memory, source_address, source) || source != local_mac()) {
        finish_call(ctx, "sceNetAdhocPtpListen", 7, kErrorInvalidAddress);
        return;
    }
    if (buffer_size == 0) {
        finish_call(ctx, "sceNetAdhocPtpListen", 7, kErrorInvalidBufferSize);
        return;
    }
    // A backlog of 0 is raised to 1, so that a listener can hold at least one waiting request.
    // Larger values pass through unchanged.
    const int id = adhoc::Client::get().ptp_listen(source_port, buffer_size, std::max<uint32_t>(backlog, 1));
    if (id == 0) {
        finish_call(ctx, "sceNetAdhocPtpListen", 7, kErrorPortInUse);
        return;
    }
    // With the listener flag set, is_stream turns this id away, so connect, send, receive and
    // flush answer kErrorInvalidSocket for it. Accept and close look in the table themselves and
    // do take it.
    state.ptp_sockets[id] = PtpSocket{id, true};
    finish_call(ctx, "sceNetAdhocPtpListen", 7, static_cast<uint32_t>(id));
}

// One attempt of a waiting connect. The socket is looked up again each time because the game may
// close it during the wait, and the wait must then end with an error instead of running on.
Outcome poll_connect(int32_t id, bool timed_out) {
    if (!is_stream(id)) {
        return kErrorInvalidSocket;
    }
    const adhoc::StreamInfo info = adhoc::Client::get().ptp_info(id);
    if (is_established(info)) {
        return 0;
    }
    // Only Connecting can still turn into something else, so it is the one state worth waiting in.
    // Refused and Disconnected end the call at once through state_error, even with time left.
    if (info.state == static_cast<uint32_t>(PtpState::Connecting)) {
        return timed_out_or_wait(timed_out);
    }
    return state_error(info.state);
}

// Starts nothing on the client: the peer was named at open, and this call only reports or awaits
// how that connection turns out. Calling it again on an established stream answers 0.
void sceNetAdhocPtpConnect(Runtime&, AllegrexContext& ctx) {
    const auto id = static_cast<int32_t>(argument(ctx, 0));
    const uint32_t timeout = argument(ctx, 1);
    const uint32_t flags = argument(ctx, 2);
    if (!is_stream(id)) {
        finish_call(ctx, "sceNetAdhocPtpConnect", 3, kErrorInvalidSocket);
        return;
    }
    const adhoc::StreamInfo info = adhoc::Client::get().ptp_info(id);
    if (info.state != static_cast<uint32_t>(PtpState::Connecting)) {
        finish_call(ctx, "sceNetAdhocPtpConnect", 3, is_established(info) ? 0 : state_error(info.state));
        return;
    }
    // Nonzero flags mean the game does not want to wait. It gets kErrorWouldBlock and can call
    // again to ask for the state.
    if (flags != 0) {
        finish_call(ctx, "sceNetAdhocPtpConnect", 3, kErrorWouldBlock);
        return;
    }
    block(ctx, "sceNetAdhocPtpConnect", 3, timeout, [id](bool timed_out) { return poll_connect(id, timed_out); });
}

// One attempt of an accept, run directly by the handler and again from its wait. The client is
// asked before timed_out is looked at, so a request that arrives by the last attempt is still
// accepted.
Outcome try_ptp_accept(GuestMemory& memory, int32_t listener, uint32_t mac_address, uint32_t port_address,
                       bool timed_out) {
    AdhocState& state = adhoc_shared_state();
    if (state.ptp_sockets.count(listener) == 0) {
        return kErrorInvalidSocket;
    }
    // Checked before a request is taken, so that a bad output leaves it waiting.
    if ((mac_address != 0 && !memory.contains(mac_address, 6)) ||
        (port_address != 0 && !memory.contains(port_address, 2))) {
        return kErrorInvalidArgument;
    }
    adhoc::Client& client = adhoc::Client::get();
    const int id = client.ptp_accept(listener);
    // No request is waiting. Nothing has been written to guest memory yet, so the attempt can be
    // repeated as it is.
    if (id == 0) {
        return timed_out_or_wait(timed_out);
    }
    const adhoc::StreamInfo info = client.ptp_info(id);
    // The accepted connection is a new socket with its own id, entered as a stream, while the
    // listener stays in the table and can accept again. The game has to close both.
    state.ptp_sockets[id] = PtpSocket{id, false};
    // Both outputs are optional: a zero address means the game does not want that value. The
    // ranges were checked above, before the request was taken.
    if (mac_address != 0) {
        write_mac(memory, mac_address, info.peer_mac);
    }
    if (port_address != 0) {
        memory.store16(port_address, info.peer_port);
    }
    return static_cast<uint32_t>(id);
}

void sceNetAdhocPtpAccept(Runtime& runtime, AllegrexContext& ctx) {
    const auto id = static_cast<int32_t>(argument(ctx, 0));
    const uint32_t mac_address = argument(ctx, 1);
    const uint32_t port_address = argument(ctx, 2);
    const uint32_t timeout = argument(ctx, 3);
    const uint32_t flags = argument(ctx, 4);
    const AdhocState& state = adhoc_shared_state();
    const auto it = state.ptp_sockets.find(id);
    if (it == state.ptp_sockets.end()) {
        finish_call(ctx, "sceNetAdhocPtpAccept", 5, kErrorInvalidSocket);
        return;
    }
    // A stream id exists but cannot accept, which the game sees as a different error from an
    // unknown id. try_ptp_accept checks only that the id exists, so this test has to come before
    // it.
    if (!it->second.listener) {
        finish_call(ctx, "sceNetAdhocPtpAccept", 5, kErrorNotListening);
        return;
    }
    GuestMemory& memory = runtime.memory;
    // Tried once before flags are looked at, so a non-blocking accept still gets a request that is
    // already waiting. With timed_out false, an empty result can only mean that there is none yet.
    if (const Outcome result = try_ptp_accept(memory, id, mac_address, port_address, false)) {
        finish_call(ctx, "sceNetAdhocPtpAccept", 5, *result);
        return;
    }
    if (flags != 0) {
        finish_call(ctx, "sceNetAdhocPtpAccept", 5, kErrorWouldBlock);
        return;
    }
    // Ids and addresses are copied into the closure, while `memory` refers to runtime.memory
    // itself, which has to outlive the wait.
    block(ctx, "sceNetAdhocPtpAccept", 5, timeout, [&memory, id, mac_address, port_address](bool timed_out) {
        return try_ptp_accept(memory, id, mac_address, port_address, timed_out);
    });
}

// One attempt of a send. It may take fewer bytes than asked and still succeeds: the word at
// length_address goes in as the wanted count and comes out as the count taken, and the game sends
// the rest itself.
Outcome try_ptp_send(GuestMemory& memory, int32_t id, uint32_t data, uint32_t length_address) {
    adhoc::Client& client = adhoc::Client::get();
    const adhoc::StreamInfo info = client.ptp_info(id);
    if (!is_established(info)) {
        return state_error(info.state);
    }
    if (!memory.contains(length_address, 4)) {
        return kErrorInvalidArgument;
    }
    const uint32_t asked = memory.load32(length_address);
    // An empty send succeeds at once, even when the buffer is full, and leaves the length word at
    // 0.
    if (asked == 0) {
        return 0;
    }
    // Waits for room in the client's buffer. This return also keeps the subtraction below from
    // wrapping when output_bytes has reached or passed buffer_size.
    if (info.output_bytes >= info.buffer_size) {
        return std::nullopt;
    }
    // Takes what fits: with a buffer_size of 8192, 8000 bytes queued and 500 asked, count is 192.
    // Only those 192 bytes of guest memory are range-checked, not all 500.
    const uint64_t count = std::min<uint64_t>(info.buffer_size - info.output_bytes, asked);
    const uint8_t* bytes = memory.raw_pointer(data, count);
    if (bytes == nullptr) {
        return kErrorInvalidArgument;
    }
    // Can still take nothing, despite the room seen in `info`. The length word is left alone in
    // that case, so the next attempt reads the original request again.
    const uint64_t taken = client.ptp_send(id, bytes, count);
    if (taken == 0) {
        return std::nullopt;
    }
    memory.store32(length_address, static_cast<uint32_t>(taken));
    return 0;
}

void sceNetAdhocPtpSend(Runtime& runtime, AllegrexContext& ctx) {
    const auto id = static_cast<int32_t>(argument(ctx, 0));
    const uint32_t data = argument(ctx, 1);
    const uint32_t length_address = argument(ctx, 2);
    const uint32_t timeout = argument(ctx, 3);
    const uint32_t flags = argument(ctx, 4);
    if (!is_stream(id)) {
        finish_call(ctx, "sceNetAdhocPtpSend", 5, kErrorInvalidSocket);
        return;
    }
    if (data == 0 || length_address == 0) {
        finish_call(ctx, "sceNetAdhocPtpSend", 5, kErrorInvalidArgument);
        return;
    }
    GuestMemory& memory = runtime.memory;
    // Flags matter only after this first attempt, so a non-blocking send succeeds whenever there
    // is some room.
    if (const Outcome result = try_ptp_send(memory, id, data, length_address)) {
        // The length word is read for the trace only on success, because only then has
        // try_ptp_send checked that the address can be read. On an error it may point outside
        // guest memory.
        const bool traced = *result == 0 && adhoc::Client::tracing();
        finish_call(ctx, "sceNetAdhocPtpSend", 5, *result,
                    traced ? "len " + std::to_string(memory.load32(length_address)) : std::string());
        return;
    }
    if (flags != 0) {
        finish_call(ctx, "sceNetAdhocPtpSend", 5, kErrorWouldBlock);
        return;
    }
    // Unlike accept, the attempt does not know about the timeout, so the closure adds it: first
    // the id, then the send, and the timeout only if the send still could not move anything.
    block(ctx, "sceNetAdhocPtpSend", 5, timeout, [&memory, id, data, length_address](bool timed_out) -> Outcome {
        if (!is_stream(id)) {
            return kErrorInvalidSocket;
        }
        if (const Outcome result = try_ptp_send(memory, id, data, length_address)) {
            return result;
        }
        return timed_out_or_wait(timed_out);
    });
}

// One attempt of a receive. The length word holds the room in the game's buffer on entry and the
// bytes delivered on success, which can be fewer.
Outcome try_ptp_receive(GuestMemory& memory, int32_t id, uint32_t buffer, uint32_t length_address) {
    adhoc::Client& client = adhoc::Client::get();
    const adhoc::StreamInfo info = client.ptp_info(id);
    if (!memory.contains(length_address, 4)) {
        return kErrorInvalidArgument;
    }
    const uint32_t asked = memory.load32(length_address);
    // Buffered bytes are handed over before the state is considered, so data that arrived ahead of
    // a disconnect still reaches the game. The disconnect error shows only once the buffer is
    // empty.
    if (info.readable != 0) {
        // With 300 bytes readable and 1024 asked, 300 are copied and the call succeeds, as it does
        // not wait to fill the buffer. With 100 asked, the other 200 stay for the next call.
        const uint64_t count = std::min<uint64_t>(info.readable, asked);
        uint8_t* out = memory.raw_pointer(buffer, count);
        if (out == nullptr) {
            return kErrorInvalidArgument;
        }
        const uint64_t got = client.ptp_receive(id, out, count);
        memory.store32(length_address, static_cast<uint32_t>(got));
        return 0;
    }
    // An empty buffer is worth waiting on only while the stream is up. In another state the call
    // ends with that state's error.
    if (is_established(info)) {
        return std::nullopt;
    }
    return state_error(info.state);
}

void sceNetAdhocPtpRecv(Runtime& runtime, AllegrexContext& ctx) {
    const auto id = static_cast<int32_t>(argument(ctx, 0));
    const uint32_t buffer = argument(ctx, 1);
    const uint32_t length_address = argument(ctx, 2);
    const uint32_t timeout = argument(ctx, 3);
    const uint32_t flags = argument(ctx, 4);
    if (!is_stream(id)) {
        finish_call(ctx, "sceNetAdhocPtpRecv", 5, kErrorInvalidSocket);
        return;
    }
    if (buffer == 0 || length_address == 0) {
        finish_call(ctx, "sceNetAdhocPtpRecv", 5, kErrorInvalidArgument);
        return;
    }
    GuestMemory& memory = runtime.memory;
    // Read ahead for the trace line, because a successful receive overwrites this word with the
    // count delivered. An address that cannot be read gives 0 here, and try_ptp_receive then
    // reports it.
    const uint32_t asked = memory.contains(length_address, 4) ? memory.load32(length_address) : 0;
    if (const Outcome result = try_ptp_receive(memory, id, buffer, length_address)) {
        const bool traced = *result == 0 && adhoc::Client::tracing();
        finish_call(ctx, "sceNetAdhocPtpRecv", 5, *result,
                    traced ? "asked " + std::to_string(asked) + " got " +
                                 std::to_string(memory.load32(length_address))
                           : std::string());
        return;
    }
    if (flags != 0) {
        finish_call(ctx, "sceNetAdhocPtpRecv", 5, kErrorWouldBlock);
        return;
    }
    block(ctx, "sceNetAdhocPtpRecv", 5, timeout, [&memory, id, buffer, length_address](bool timed_out) -> Outcome {
        if (!is_stream(id)) {
            return kErrorInvalidSocket;
        }
        if (const Outcome result = try_ptp_receive(memory, id, buffer, length_address)) {
            return result;
        }
        return timed_out_or_wait(timed_out);
    });
}

// One attempt of a flush, which only watches the client's output buffer drain and pushes nothing
// itself. A stream that is no longer established answers its error even if the buffer is empty.
Outcome poll_flush(int32_t id, bool timed_out) {
    if (!is_stream(id)) {
        return kErrorInvalidSocket;
    }
    const adhoc::StreamInfo info = adhoc::Client::get().ptp_info(id);
    if (!is_established(info)) {
        return state_error(info.state);
    }
    return info.output_bytes == 0 ? Outcome(0) : timed_out_or_wait(timed_out);
}

void sceNetAdhocPtpFlush(Runtime&, AllegrexContext& ctx) {
    const auto id = static_cast<int32_t>(argument(ctx, 0));
    const uint32_t timeout = argument(ctx, 1);
    const uint32_t flags = argument(ctx, 2);
    if (!is_stream(id)) {
        finish_call(ctx, "sceNetAdhocPtpFlush", 3, kErrorInvalidSocket);
        return;
    }
    // An already empty buffer finishes here, so neither flags nor timeout matter then.
    if (const Outcome result = poll_flush(id, false)) {
        finish_call(ctx, "sceNetAdhocPtpFlush", 3, *result);
        return;
    }
    if (flags != 0) {
        finish_call(ctx, "sceNetAdhocPtpFlush", 3, kErrorWouldBlock);
        return;
    }
    block(ctx, "sceNetAdhocPtpFlush", 3, timeout, [id](bool timed_out) { return poll_flush(id, timed_out); });
}

void sceNetAdhocPtpClose(Runtime&, AllegrexContext& ctx) {
    const auto id = static_cast<int32_t>(argument(ctx, 0));
    // Erasing first rejects unknown ids and second closes, so the client is asked to close only a
    // socket the game held. A call still waiting on this id then ends with kErrorInvalidSocket.
    if (adhoc_shared_state().ptp_sockets.erase(id) == 0) {
        finish_call(ctx, "sceNetAdhocPtpClose", 2, kErrorInvalidSocket);
        return;
    }
    adhoc::Client::get().ptp_close(id);
    finish_call(ctx, "sceNetAdhocPtpClose", 2, 0);
}

// The state numbers the game knows.
uint32_t guest_state(uint32_t state) {
    // Translates the client's states into the numbers written to the status list. Refused and
    // Disconnected have no number of their own and become 0.
    switch (static_cast<PtpState>(state)) {
        case PtpState::Listening:
            return 1;
        case PtpState::Connecting:
            return 2;
        case PtpState::Established:
            return 4;
        default:
            return 0;
    }
}

// Serves two uses: with a null list it only stores the size needed, and with a list it fills as
// many whole entries as fit. The length word carries bytes, not entries, in both directions.
void sceNetAdhocGetPtpStat(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const uint32_t length_address = argument(ctx, 0);
    const uint32_t list = argument(ctx, 1);
    const AdhocState& state = adhoc_shared_state();
    if (length_address == 0 || !memory.contains(length_address, 4)) {
        finish_call(ctx, "sceNetAdhocGetPtpStat", 2, kErrorInvalidArgument);
        return;
    }
    if (list == 0) {
        memory.store32(length_address, static_cast<uint32_t>(state.ptp_sockets.size()) * kStatEntrySize);
        finish_call(ctx, "sceNetAdhocGetPtpStat", 2, 0);
        return;
    }
    const uint32_t capacity = memory.load32(length_address);
    // Rounds down to whole entries: a capacity of 100 bytes holds two of 36, so three sockets are
    // cut to two and no error is raised.
    const auto count = static_cast<uint32_t>(std::min<size_t>(capacity / kStatEntrySize, state.ptp_sockets.size()));
    // The full range is checked before the first write, so a bad list is not left half filled. A
    // count of 0 skips the check, and the call then succeeds with a length of 0.
    if (count > 0 && !memory.contains(list, uint64_t{count} * kStatEntrySize)) {
        finish_call(ctx, "sceNetAdhocGetPtpStat", 2, kErrorInvalidArgument);
        return;
    }
    adhoc::Client& client = adhoc::Client::get();
    const adhoc::Mac own = local_mac();
    uint32_t written = 0;
    for (const auto& [id, socket] : state.ptp_sockets) {
        if (written == count) {
            break;
        }
        const adhoc::StreamInfo info = client.ptp_info(id);
        const uint32_t entry = list + written * kStatEntrySize;
        // The entries form a linked list in guest memory: each points at the one 36 bytes on, and
        // the last holds 0. For two entries at 0x1000, the first stores 0x1024. `count` never
        // exceeds the table's size, so the promised next entry does get written.
        memory.store32(entry, written + 1 < count ? entry + kStatEntrySize : 0);
        memory.store32(entry + 4, static_cast<uint32_t>(id));
        write_mac(memory, entry + 8, own);
        write_mac(memory, entry + 14, info.peer_mac);
        memory.store16(entry + 20, info.port);
        memory.store16(entry + 22, info.peer_port);
        memory.store32(entry + 24, static_cast<uint32_t>(info.unsent));
        // Readable bytes mean something only for a stream, so a listener reports 0.
        memory.store32(entry + 28, socket.listener ? 0 : static_cast<uint32_t>(info.readable));
        memory.store32(entry + 32, guest_state(info.state));
        ++written;
    }
    memory.store32(length_address, written * kStatEntrySize);
    finish_call(ctx, "sceNetAdhocGetPtpStat", 2, 0, std::to_string(written) + " sockets");
}

}  // namespace

// The handlers sit in the unnamed namespace, so the pointers handed over here are how the rest of
// the program reaches them. A new handler needs its line here too.
void register_ptp(HleRegistrar& registrar) {
    const char* module = "sceNetAdhoc";
    registrar.add(module, "sceNetAdhocPtpOpen", sceNetAdhocPtpOpen);
    registrar.add(module, "sceNetAdhocPtpConnect", sceNetAdhocPtpConnect);
    registrar.add(module, "sceNetAdhocPtpListen", sceNetAdhocPtpListen);
    registrar.add(module, "sceNetAdhocPtpAccept", sceNetAdhocPtpAccept);
    registrar.add(module, "sceNetAdhocPtpSend", sceNetAdhocPtpSend);
    registrar.add(module, "sceNetAdhocPtpRecv", sceNetAdhocPtpRecv);
    registrar.add(module, "sceNetAdhocPtpFlush", sceNetAdhocPtpFlush);
    registrar.add(module, "sceNetAdhocPtpClose", sceNetAdhocPtpClose);
    registrar.add(module, "sceNetAdhocGetPtpStat", sceNetAdhocGetPtpStat);
}

}  // namespace kelvane
