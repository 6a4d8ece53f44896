// The transfer engine of one message pipe: a byte buffer of fixed capacity
// (possibly none), a first-in, first-out queue of pending sends and one of
// pending receives, each named by a ticket. Whenever anything changes it
// moves bytes from the oldest send through the buffer to the oldest receive
// and marks operations done. It touches no guest memory and knows no
// threads: the pipe handlers turn tickets into guest waits, copy bytes to and
// from guest memory and turn results into the codes the game sees.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace kelvane::kernel_pipes {

class MessagePipe {
public:
    struct Send {
        // The first bytes of the message; the rest, up to `size`, are zeros
        // that take no storage, so a message of a guest-given length costs
        // the host no more than the guest bytes it was copied from.
        std::vector<uint8_t> data;
        uint32_t sent = 0;
        bool wait_all = false;
        bool done = false;
        uint32_t size = 0;
    };

    struct Receive {
        uint32_t wanted = 0;
        // Grows as bytes arrive, never reserved up front.
        std::vector<uint8_t> data;
        bool wait_all = false;
        bool done = false;
    };

    explicit MessagePipe(uint32_t capacity);

    // Queue an operation and pump; the ticket names it from then on.
    uint64_t send(std::vector<uint8_t> data, bool wait_all);
    // A message of `size` zero bytes.
    uint64_t send_zeros(uint32_t size, bool wait_all);
    uint64_t receive(uint32_t size, bool wait_all);

    // Pump; once the operation is done, its result, and the record goes.
    std::optional<uint32_t> sent(uint64_t ticket);
    std::optional<std::vector<uint8_t>> received(uint64_t ticket);

    // Removes an operation, pending or done but not collected, and pumps. A
    // send gives the bytes it had moved into the pipe (they stay there); a
    // receive gives the bytes it had received, which go back to the front of
    // the buffer unless it was done. 0 for a ticket that names nothing.
    uint32_t withdraw(uint64_t ticket);

    // Empty when the operation would have to wait.
    std::optional<uint32_t> try_send(std::vector<uint8_t> data, bool wait_all);
    std::optional<uint32_t> try_send_zeros(uint32_t size, bool wait_all);
    std::optional<std::vector<uint8_t>> try_receive(uint32_t size, bool wait_all);
    // At most how many bytes try_receive would give now; empty when it
    // would fail. Pumps, and takes nothing.
    std::optional<uint32_t> receivable(uint32_t size, bool wait_all);

    // Drops every pending operation and raises the generation; returns how
    // many there were. The buffer and finished records stay.
    uint32_t cancel();
    void clear_buffer();

    uint32_t capacity() const { return capacity_; }
    uint32_t buffered() const { return static_cast<uint32_t>(buffer.size()); }
    uint64_t generation() const { return generation_; }
    uint32_t pending_sends() const { return static_cast<uint32_t>(send_queue.size()); }
    uint32_t pending_receives() const { return static_cast<uint32_t>(receive_queue.size()); }
    // Every ticket with a record, pending or done, sends and receives.
    std::vector<uint64_t> tickets() const;

private:
    uint64_t queue_send(std::vector<uint8_t> data, uint32_t size, bool wait_all);
    std::optional<uint32_t> try_queue_send(std::vector<uint8_t> data, uint32_t size,
                                           bool wait_all);
    // Bytes the oldest pending send may move now.
    uint32_t room() const;
    void pump();
    // One pass; whether it made progress.
    bool pump_receive();
    bool pump_send();

    uint32_t capacity_ = 0;
    std::deque<uint8_t> buffer;
    uint64_t next_ticket = 1;
    uint64_t generation_ = 0;
    std::deque<uint64_t> send_queue;
    std::deque<uint64_t> receive_queue;
    std::map<uint64_t, Send> sends;
    std::map<uint64_t, Receive> receives;
};

}  // namespace kelvane::kernel_pipes
