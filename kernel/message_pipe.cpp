// Bytes leave the oldest pending send, pass through the buffer and reach the
// oldest pending receive; a pipe without a buffer lets a send move only what
// the oldest receive still lacks, so bytes never wait in it.
#include "kernel/message_pipe.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kelvane::kernel_pipes {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

uint32_t clamp_u32(uint64_t value) { return static_cast<uint32_t>(std::min(value, kU32Max)); }

// Cannot wrap, because pump_receive never adds more than this many bytes.
uint32_t missing(const MessagePipe::Receive& receive) {
    return receive.wanted - static_cast<uint32_t>(receive.data.size());
}

}  // namespace

MessagePipe::MessagePipe(uint32_t capacity) : capacity_(capacity) {}

// Sizes are kept in 32 bits, so data beyond that limit is cut off before it is queued.
uint64_t MessagePipe::send(std::vector<uint8_t> data, bool wait_all) {
    const uint32_t size = clamp_u32(data.size());
    data.resize(size);
    return queue_send(std::move(data), size, wait_all);
}

// Stores only the size; pump_send writes the zeros as they move, so no buffer of that length is
// needed.
uint64_t MessagePipe::send_zeros(uint32_t size, bool wait_all) {
    return queue_send({}, size, wait_all);
}

// Sends and receives draw tickets from one counter, so a ticket names only one of them, which
// withdraw relies on. The pump may finish the send before this returns. A send of size zero is
// done once it reaches the front.
uint64_t MessagePipe::queue_send(std::vector<uint8_t> data, uint32_t size, bool wait_all) {
    const uint64_t ticket = next_ticket++;
    Send& record = sends[ticket];
    record.data = std::move(data);
    record.size = size;
    record.wait_all = wait_all;
    send_queue.push_back(ticket);
    pump();
    return ticket;
}

uint64_t MessagePipe::receive(uint32_t size, bool wait_all) {
    const uint64_t ticket = next_ticket++;
    Receive& record = receives[ticket];
    record.wanted = size;
    record.wait_all = wait_all;
    receive_queue.push_back(ticket);
    pump();
    return ticket;
}

// Gives the count once: a done record is erased, so asking again yields nothing, as for an unknown
// ticket. Pumping first lets a send use room that clear_buffer made, since that function does not
// pump.
std::optional<uint32_t> MessagePipe::sent(uint64_t ticket) {
    pump();
    const auto found = sends.find(ticket);
    if (found == sends.end() || !found->second.done) {
        return std::nullopt;
    }
    const uint32_t count = found->second.sent;
    sends.erase(found);
    return count;
}

std::optional<std::vector<uint8_t>> MessagePipe::received(uint64_t ticket) {
    pump();
    const auto found = receives.find(ticket);
    if (found == receives.end() || !found->second.done) {
        return std::nullopt;
    }
    std::vector<uint8_t> data = std::move(found->second.data);
    receives.erase(found);
    return data;
}

// Removes a record in whatever state it is and returns how many bytes it had moved. Bytes a send
// already moved stay in the pipe. The final pump lets the entries queued behind it go on.
uint32_t MessagePipe::withdraw(uint64_t ticket) {
    uint32_t count = 0;
    if (const auto send = sends.find(ticket); send != sends.end()) {
        count = send->second.sent;
        if (!send->second.done) {
            std::erase(send_queue, ticket);
        }
        sends.erase(send);
    } else if (const auto receive = receives.find(ticket); receive != receives.end()) {
        Receive& record = receive->second;
        count = static_cast<uint32_t>(record.data.size());
        if (!record.done) {
            std::erase(receive_queue, ticket);
            // Only the front receive can hold bytes, and these are older than those in the buffer,
            // so putting them in front keeps the stream in order. This may exceed the capacity;
            // room() then reports zero until enough is read.
            buffer.insert(buffer.begin(), record.data.begin(), record.data.end());
        }
        receives.erase(receive);
    } else {
        return 0;
    }
    pump();
    return count;
}

std::optional<uint32_t> MessagePipe::try_send(std::vector<uint8_t> data, bool wait_all) {
    const uint32_t size = clamp_u32(data.size());
    return try_queue_send(std::move(data), size, wait_all);
}

std::optional<uint32_t> MessagePipe::try_send_zeros(uint32_t size, bool wait_all) {
    return try_queue_send({}, size, wait_all);
}

// Works out how much can move now, and fails without queueing if that is nothing, or less than the
// whole under wait_all. In an empty pipe without a buffer, receives lacking 10 and 5 bytes make
// room for 15: a send of 20 moves 15, or fails with wait_all.
std::optional<uint32_t> MessagePipe::try_queue_send(std::vector<uint8_t> data, uint32_t size,
                                                    bool wait_all) {
    // A send that does not wait never overtakes queued ones.
    if (!send_queue.empty()) {
        return std::nullopt;
    }
    uint64_t space = 0;
    if (capacity_ != 0) {
        space = room();
    } else {
        // Adds up all queued receives, though room() looks only at the first, because the pump
        // works through them one after another.
        uint64_t wanted = 0;
        for (const uint64_t ticket : receive_queue) {
            wanted += missing(receives.at(ticket));
        }
        space = wanted > buffer.size() ? wanted - buffer.size() : 0;
    }
    const uint32_t count = clamp_u32(std::min<uint64_t>(space, size));
    if ((size != 0 && count == 0) || (wait_all && space < size)) {
        return std::nullopt;
    }
    if (data.size() > count) {
        data.resize(count);
    }
    // The size is already cut to what fits, so waiting for all of it keeps the send from counting
    // as done after a first partial move.
    const uint64_t ticket = queue_send(std::move(data), count, true);
    if (const std::optional<uint32_t> done = sent(ticket)) {
        return done;
    }
    // Takes an unfinished send off the queue again, so this call leaves nothing pending.
    return withdraw(ticket);
}

// Fails while other receives wait, so as not to overtake them. Counts buffered bytes plus what
// pending sends still hold: 4 buffered and 6 unsent allow 10 of a requested 20, or nothing with
// wait_all.
std::optional<uint32_t> MessagePipe::receivable(uint32_t size, bool wait_all) {
    if (!receive_queue.empty()) {
        return std::nullopt;
    }
    pump();
    uint64_t available = buffer.size();
    for (const uint64_t ticket : send_queue) {
        const Send& record = sends.at(ticket);
        available += record.size - record.sent;
    }
    const uint32_t count = clamp_u32(std::min<uint64_t>(available, size));
    if ((size != 0 && count == 0) || (wait_all && available < size)) {
        return std::nullopt;
    }
    return count;
}

std::optional<std::vector<uint8_t>> MessagePipe::try_receive(uint32_t size, bool wait_all) {
    const std::optional<uint32_t> count = receivable(size, wait_all);
    if (!count) {
        return std::nullopt;
    }
    const uint64_t ticket = receive(*count, true);
    if (std::optional<std::vector<uint8_t>> done = received(ticket)) {
        return done;
    }
    // The count above trusts every pending send for all its bytes, but one
    // without wait-all is done after its first move and sends no more. A
    // caller that accepts part of the size still gets what did arrive,
    // rather than a failure with those bytes sitting in the pipe.
    Receive& record = receives.at(ticket);
    if (!wait_all && !record.data.empty()) {
        std::vector<uint8_t> data = std::move(record.data);
        std::erase(receive_queue, ticket);
        receives.erase(ticket);
        pump();
        return data;
    }
    // Hands any partial bytes back to the front of the buffer, so a failed try loses none of them.
    withdraw(ticket);
    return std::nullopt;
}

// Drops the pending entries only; done ones stay until they are collected. The generation rises
// even when nothing was pending.
uint32_t MessagePipe::cancel() {
    const uint32_t count = clamp_u32(send_queue.size() + receive_queue.size());
    for (const uint64_t ticket : send_queue) {
        sends.erase(ticket);
    }
    for (const uint64_t ticket : receive_queue) {
        receives.erase(ticket);
    }
    send_queue.clear();
    receive_queue.clear();
    ++generation_;
    return count;
}

// Does not pump, so waiting sends fill the space at the next call that does.
void MessagePipe::clear_buffer() { buffer.clear(); }

// Includes done entries whose result nobody has collected yet.
std::vector<uint64_t> MessagePipe::tickets() const {
    std::vector<uint64_t> all;
    all.reserve(sends.size() + receives.size());
    for (const auto& [ticket, record] : sends) {
        all.push_back(ticket);
    }
    for (const auto& [ticket, record] : receives) {
        all.push_back(ticket);
    }
    return all;
}

// How many bytes the front send may move now. Without a capacity, this is what the front receive
// lacks beyond the bytes already buffered: lacking 10 with 4 buffered gives 6.
uint32_t MessagePipe::room() const {
    const uint64_t buffered = buffer.size();
    if (capacity_ != 0) {
        return capacity_ > buffered ? clamp_u32(capacity_ - buffered) : 0;
    }
    if (receive_queue.empty()) {
        return 0;
    }
    const uint64_t lacking = missing(receives.at(receive_queue.front()));
    return lacking > buffered ? clamp_u32(lacking - buffered) : 0;
}

// Repeats because each side makes way for the other. With a capacity of 4, a send of 10 reaches a
// receive of 10 in moves of 4, 4 and 2. It ends because each round that reports progress has moved
// bytes or finished an entry.
void MessagePipe::pump() {
    for (;;) {
        const bool received_any = pump_receive();
        const bool sent_any = pump_send();
        if (!received_any && !sent_any) {
            return;
        }
    }
}

// Finishing an entry counts as progress even when no byte moved, since the next one in the queue
// may now go on.
bool MessagePipe::pump_receive() {
    if (receive_queue.empty()) {
        return false;
    }
    Receive& record = receives.at(receive_queue.front());
    const uint32_t count = clamp_u32(std::min<uint64_t>(missing(record), buffer.size()));
    record.data.insert(record.data.end(), buffer.begin(), buffer.begin() + count);
    buffer.erase(buffer.begin(), buffer.begin() + count);
    bool progress = count != 0;
    // Without wait_all, the first bytes to arrive complete the receive, however few.
    if (missing(record) == 0 || (!record.wait_all && !record.data.empty())) {
        record.done = true;
        receive_queue.pop_front();
        progress = true;
    }
    return progress;
}

bool MessagePipe::pump_send() {
    if (send_queue.empty()) {
        return false;
    }
    Send& record = sends.at(send_queue.front());
    const uint32_t count = std::min(room(), record.size - record.sent);
    // The stored bytes first, then the zeros that follow them.
    const uint64_t stored = record.data.size();
    // Both ends are capped at the stored length, and the rest of count is filled with zeros. For
    // send_zeros nothing is stored, so from and to are both 0 and all count bytes are zeros.
    const uint64_t from = std::min<uint64_t>(record.sent, stored);
    const uint64_t to = std::min<uint64_t>(uint64_t{record.sent} + count, stored);
    buffer.insert(buffer.end(), record.data.begin() + from, record.data.begin() + to);
    buffer.insert(buffer.end(), count - (to - from), uint8_t{0});
    record.sent += count;
    bool progress = count != 0;
    // Without wait_all, one partial move completes the send, and its remaining bytes are never
    // sent.
    if (record.sent == record.size || (!record.wait_all && record.sent != 0)) {
        record.done = true;
        send_queue.pop_front();
        progress = true;
    }
    return progress;
}

}  // namespace kelvane::kernel_pipes
