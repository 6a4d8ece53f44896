/*
 * Moves bytes between a non-blocking socket and the link's two buffers. The owner queues bytes in
 * output and calls watch_link, which sends what it can and registers the link for polling; service
 * then takes the poll result, completes the connection, fills input and flushes again. Failures go
 * through fail, which closes the socket and leaves lost set for the owner.
 */
#include "adhoc/link.h"

#include <array>

namespace kelvane::adhoc {

namespace pn = platform::net;

void Link::drop() {
    pn::close_socket(socket);
    socket = pn::kNoSocket;
    connected = false;
    input.clear();
    output.clear();
    paused = false;
}

void Link::fail(bool keep_input) {
    // Moved out first because drop clears the input buffer.
    Bytes kept = keep_input ? std::move(input) : Bytes();
    drop();
    input = std::move(kept);
    lost = true;
}

bool Link::connect(const net::Address& address, int64_t now) {
    drop();
    lost = false;
    int error = 0;
    socket = pn::open_stream_socket(pn::family_of(address), error);
    if (socket == pn::kNoSocket) {
        fail(false);
        return false;
    }
    started = now;
    progress = now;
    const int result = pn::connect_socket(socket, address);
    if (result == 0) {
        connected = true;
        return true;
    }
    // The usual result for a non-blocking connect: service finishes the attempt or gives it up
    // after eight seconds.
    if (result == pn::kWouldBlock || result == pn::kInProgress) {
        return true;
    }
    fail(false);
    return false;
}

void Link::flush(int64_t now) {
    if (!has_socket() || !connected) {
        return;
    }
    while (!output.empty()) {
        const pn::IoResult sent = pn::send_bytes(socket, output.data(), output.size());
        if (sent.bytes > 0) {
            // A send may be partial: with 1000 bytes queued and 400 taken, 600 stay at the front
            // for the next round.
            output.erase(0, static_cast<size_t>(sent.bytes));
            progress = now;
            continue;
        }
        if (sent.bytes < 0 && sent.error == pn::kWouldBlock) {
            // Measured from the last byte accepted, so a slow peer that keeps taking data is not
            // cut off.
            if (now - progress > kSendStallNs) {
                fail(false);
            }
            return;
        }
        fail(false);
        return;
    }
    // With nothing left to send the stall clock restarts, so idle time does not count against the
    // next output.
    progress = now;
}

void Link::service(short revents, int64_t now) {
    if (!has_socket()) {
        return;
    }
    if (!connected) {
        if ((revents & (pn::kPollWrite | pn::kPollError | pn::kPollHangUp)) == 0) {
            if (now - started > kConnectTimeoutNs) {
                fail(false);
            }
            return;
        }
        // Writability alone does not prove success, as a refused connection also wakes the poll;
        // the socket's pending error decides.
        if (pn::pending_error(socket) != 0) {
            fail(false);
            return;
        }
        connected = true;
        progress = now;
    }
    if ((revents & (pn::kPollRead | pn::kPollError | pn::kPollHangUp)) != 0 && !paused) {
        std::array<char, kReceiveChunk> buffer;
        // Bounded to 8 reads of 16384 bytes, 131072 in all, so that one busy link cannot hold up
        // the others.
        for (int i = 0; i < kReceivesPerPass; ++i) {
            const pn::IoResult got = pn::receive_bytes(socket, buffer.data(), buffer.size());
            if (got.bytes > 0) {
                input.append(buffer.data(), static_cast<size_t>(got.bytes));
                if (static_cast<size_t>(got.bytes) < buffer.size()) {
                    break;
                }
                continue;
            }
            if (got.bytes < 0 && got.error == pn::kWouldBlock) {
                break;
            }
            // Reached on an error or when the peer has closed (zero bytes); what arrived before is
            // kept for the owner.
            fail(true);
            return;
        }
    }
    flush(now);
}

void watch_link(PollSet& set, Link& link, int64_t now, bool read) {
    if (!link.has_socket()) {
        return;
    }
    link.flush(now);
    // Checked again because the flush may have failed the link and closed its socket.
    if (!link.has_socket()) {
        return;
    }
    short events = 0;
    if (!link.paused && read) {
        events |= pn::kPollRead;
    }
    if (!link.connected || !link.output.empty()) {
        events |= pn::kPollWrite;
    }
    if (events == 0) {
        return;
    }
    // The three lists grow together, so one index names the same link in each. The link is held by
    // pointer and must not move while the set is in use.
    set.entries.push_back(pn::PollEntry{link.socket, events, 0});
    set.links.push_back(&link);
    set.sockets.push_back(link.socket);
}

}  // namespace kelvane::adhoc
