// The message-pipe engine: scenario tables of sends, receives, collections,
// withdrawals and cancels, and a randomised comparison with a reference
// queue that moves one byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/message_pipe.h"

namespace {

using kelvane::kernel_pipes::MessagePipe;

// The length comes from the container, not from a terminator, so zero bytes inside a message
// survive the conversion both ways.
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// ---------------------------------------------------------------------------
// Scenarios

enum class Op { send, receive, sent, received, withdraw, try_send, try_receive, cancel };

// Differs from the empty string on purpose: a finished receive of zero bytes gives "", a receive
// that has nothing to hand over gives this.
constexpr const char* kNone = "(none)";

// One operation with its expected result and the state it must leave. The helpers below fill it by
// position, so a reordered or inserted field must be followed in all of them.
struct Step {
    Op op;
    // send, try_send: the bytes; receive, try_receive: unused.
    std::string data;
    // receive, try_receive: the bytes asked for.
    uint32_t size = 0;
    // With it a record is done once all its bytes have moved; without it, after its first move of
    // at least one byte.
    bool wait_all = false;
    // sent, received, withdraw: the index of the step whose ticket is meant.
    int of = -1;
    // The result as text: a count in decimal, the bytes, or kNone; empty for
    // steps without a result (send, receive).
    std::string result;
    // State afterwards: buffered bytes, pending sends, pending receives.
    uint32_t buffered = 0;
    uint32_t sends = 0;
    uint32_t receives = 0;
};

Step send(std::string data, bool wait_all, uint32_t buffered, uint32_t sends, uint32_t receives) {
    return {Op::send, std::move(data), 0, wait_all, -1, "", buffered, sends, receives};
}
Step receive(uint32_t size, bool wait_all, uint32_t buffered, uint32_t sends, uint32_t receives) {
    return {Op::receive, "", size, wait_all, -1, "", buffered, sends, receives};
}
// Serves the three operations that name an earlier ticket: sent, received and withdraw. An index
// of -1 stands for a ticket that was never issued.
Step collect(Op op, int of, std::string result, uint32_t buffered, uint32_t sends,
             uint32_t receives) {
    return {op, "", 0, false, of, std::move(result), buffered, sends, receives};
}
Step try_send(std::string data, bool wait_all, std::string result, uint32_t buffered,
              uint32_t sends, uint32_t receives) {
    return {Op::try_send, std::move(data), 0, wait_all, -1, std::move(result), buffered, sends,
            receives};
}
Step try_receive(uint32_t size, bool wait_all, std::string result, uint32_t buffered,
                 uint32_t sends, uint32_t receives) {
    return {Op::try_receive, "", size, wait_all, -1, std::move(result), buffered, sends, receives};
}
// Expects no pending sends or receives afterwards, since a cancel drops both kinds; only the
// buffer may still hold bytes.
Step cancel(std::string result, uint32_t buffered) {
    return {Op::cancel, "", 0, false, -1, std::move(result), buffered, 0, 0};
}

// The steps run in order on one pipe, so each expected state builds on all the steps before it.
struct Scenario {
    const char* name;
    uint32_t capacity;
    std::vector<Step> steps;
};

// Keeps "0", a finished operation that moved nothing, apart from kNone, an operation without a
// result.
std::string count_text(const std::optional<uint32_t>& count) {
    return count ? std::to_string(*count) : kNone;
}
std::string bytes_text(const std::optional<std::vector<uint8_t>>& bytes) {
    return bytes ? text_of(*bytes) : kNone;
}

// The first scenario shows how bytes flow. With capacity 8, "abcde" is buffered whole and "fghij"
// moves only three bytes, so it stays pending. The receive of 10 drains those 8, which makes room
// for the last two, and takes them as well: receive and second send finish in the same step.
TEST(MessagePipe, Scenarios) {
    const Scenario scenarios[] = {
        {"buffered send, partial wait-all send, large receive drains both",
         8,
         {send("abcde", true, 5, 0, 0),
          send("fghij", true, 8, 1, 0),
          receive(10, true, 0, 0, 0),
          collect(Op::received, 2, "abcdefghij", 0, 0, 0),
          collect(Op::sent, 0, "5", 0, 0, 0),
          collect(Op::sent, 1, "5", 0, 0, 0),
          // Collected records are gone.
          collect(Op::sent, 1, kNone, 0, 0, 0)}},
        {"no buffer: a send waits for a receiver and moves only what it lacks",
         0,
         {send("wxyz", true, 0, 1, 0),
          receive(2, false, 0, 1, 0),
          collect(Op::received, 1, "wx", 0, 1, 0),
          collect(Op::sent, 0, kNone, 0, 1, 0),
          receive(8, false, 0, 0, 0),
          collect(Op::sent, 0, "4", 0, 0, 0),
          collect(Op::received, 4, "yz", 0, 0, 0)}},
        {"no buffer: a send without wait-all is done after its first bytes",
         0,
         {receive(3, true, 0, 0, 1),
          send("abcdef", false, 0, 0, 0),
          collect(Op::sent, 1, "3", 0, 0, 0),
          collect(Op::received, 0, "abc", 0, 0, 0)}},
        {"zero-byte operations",
         4,
         {try_send("", true, "0", 0, 0, 0),
          try_receive(0, true, "", 0, 0, 0),
          send("", true, 0, 0, 0),
          collect(Op::sent, 2, "0", 0, 0, 0),
          receive(0, true, 0, 0, 0),
          collect(Op::received, 4, "", 0, 0, 0)}},
        {"try-receive of more than is there",
         8,
         {send("abc", true, 3, 0, 0),
          try_receive(4, true, kNone, 3, 0, 0),
          try_receive(4, false, "abc", 0, 0, 0)}},
        {"try-receive counts the unsent bytes of pending sends",
         4,
         {send("abcdef", true, 4, 1, 0),
          try_receive(6, true, "abcdef", 0, 0, 0),
          collect(Op::sent, 0, "6", 0, 0, 0)}},
        {"a try-receive counts on a pending send that stops after its first move",
         4,
         {send("abcd", true, 4, 0, 0),
          send("efghijkl", false, 4, 1, 0),
          try_receive(16, false, "abcdefgh", 0, 0, 0),
          collect(Op::sent, 1, "4", 0, 0, 0),
          send("mnop", true, 4, 0, 0),
          send("qrstuvwx", false, 4, 1, 0),
          // Wanting all, it fails; the bytes it had taken go back in order.
          try_receive(12, true, kNone, 8, 0, 0),
          try_receive(16, false, "mnopqrst", 0, 0, 0)}},
        {"try-send does not overtake a pending send, and wants room for all",
         4,
         {send("abcdef", true, 4, 1, 0),
          try_send("x", false, kNone, 4, 1, 0),
          try_receive(5, false, "abcde", 1, 0, 0),
          try_send("ghijk", true, kNone, 1, 0, 0),
          try_send("ghijk", false, "3", 4, 0, 0),
          try_receive(8, false, "fghi", 0, 0, 0)}},
        {"try-send into no buffer fills the waiting receivers",
         0,
         {receive(2, true, 0, 0, 1),
          receive(3, true, 0, 0, 2),
          try_send("abcdef", true, kNone, 0, 0, 2),
          try_send("abcdef", false, "5", 0, 0, 0),
          collect(Op::received, 0, "ab", 0, 0, 0),
          collect(Op::received, 1, "cde", 0, 0, 0)}},
        {"a withdrawn receive puts its bytes back in front",
         8,
         {send("abcd", true, 4, 0, 0),
          receive(6, true, 0, 0, 1),
          collect(Op::withdraw, 1, "4", 4, 0, 0),
          send("ef", true, 6, 0, 0),
          try_receive(3, true, "abc", 3, 0, 0),
          try_receive(8, false, "def", 0, 0, 0)}},
        {"a withdrawn send leaves what it moved; a done record is withdrawn too",
         4,
         {send("abcdef", true, 4, 1, 0),
          collect(Op::withdraw, 0, "4", 4, 0, 0),
          send("gh", false, 4, 1, 0),
          try_receive(2, true, "ab", 4, 0, 0),
          collect(Op::withdraw, 2, "2", 4, 0, 0),
          collect(Op::withdraw, 2, "0", 4, 0, 0),
          try_receive(8, false, "cdgh", 0, 0, 0)}},
        {"bytes returned past the capacity hold sends back until drained",
         4,
         {send("abcdefgh", true, 4, 1, 0),
          receive(12, true, 0, 0, 1),
          collect(Op::withdraw, 1, "8", 8, 0, 0),
          send("ij", true, 8, 1, 0),
          try_receive(3, true, "abc", 5, 1, 0),
          try_receive(2, true, "de", 4, 1, 0),
          try_receive(8, false, "fghij", 0, 0, 0),
          collect(Op::sent, 0, "8", 0, 0, 0),
          collect(Op::sent, 3, "2", 0, 0, 0)}},
        {"cancel drops pending sends, keeps the buffer and finished records",
         4,
         {send("ab", true, 2, 0, 0),
          send("cdef", true, 4, 1, 0),
          send("gh", true, 4, 2, 0),
          cancel("2", 4),
          collect(Op::sent, 0, "2", 4, 0, 0),
          collect(Op::sent, 1, kNone, 4, 0, 0),
          try_receive(8, false, "abcd", 0, 0, 0)}},
        {"cancel drops pending receives with their bytes",
         0,
         {receive(4, true, 0, 0, 1),
          receive(4, true, 0, 0, 2),
          send("ab", false, 0, 0, 2),
          cancel("2", 0),
          collect(Op::received, 0, kNone, 0, 0, 0)}},
        {"a receive without wait-all takes what is buffered at once",
         4,
         {send("abcdefgh", true, 4, 1, 0),
          receive(8, false, 4, 0, 0),
          collect(Op::received, 1, "abcd", 4, 0, 0),
          collect(Op::sent, 0, "8", 4, 0, 0)}},
        {"unknown tickets",
         4,
         {collect(Op::sent, -1, kNone, 0, 0, 0),
          collect(Op::received, -1, kNone, 0, 0, 0),
          collect(Op::withdraw, -1, "0", 0, 0, 0)}},
    };
    for (const Scenario& scenario : scenarios) {
        MessagePipe pipe(scenario.capacity);
        std::vector<uint64_t> tickets;
        for (size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            // Step indices are turned into tickets here. A scenario has far fewer than 999 steps,
            // so that number is never issued; at() throws if a step names one that has not run
            // yet.
            const uint64_t ticket = step.of >= 0 ? tickets.at(step.of) : 999;
            // Stays empty for send and receive, which matches the empty result their helpers
            // expect.
            std::string result;
            uint64_t issued = 0;
            switch (step.op) {
            case Op::send: issued = pipe.send(bytes_of(step.data), step.wait_all); break;
            case Op::receive: issued = pipe.receive(step.size, step.wait_all); break;
            case Op::sent: result = count_text(pipe.sent(ticket)); break;
            case Op::received: result = bytes_text(pipe.received(ticket)); break;
            case Op::withdraw: result = std::to_string(pipe.withdraw(ticket)); break;
            case Op::try_send:
                result = count_text(pipe.try_send(bytes_of(step.data), step.wait_all));
                break;
            case Op::try_receive:
                result = bytes_text(pipe.try_receive(step.size, step.wait_all));
                break;
            case Op::cancel: result = std::to_string(pipe.cancel()); break;
            }
            // Steps that issue no ticket push 0, so that the position in this vector stays equal
            // to the step index.
            tickets.push_back(issued);
            const std::string where = std::string(scenario.name) + ", step " + std::to_string(i);
            EXPECT_EQ(result, step.result) << where;
            EXPECT_EQ(pipe.buffered(), step.buffered) << where;
            EXPECT_EQ(pipe.pending_sends(), step.sends) << where;
            EXPECT_EQ(pipe.pending_receives(), step.receives) << where;
        }
    }
}

TEST(MessagePipe, TicketsAreSharedAndCancelRaisesTheGeneration) {
    MessagePipe pipe(4);
    EXPECT_EQ(pipe.generation(), 0u);
    EXPECT_EQ(pipe.send(bytes_of("ab"), true), 1u);
    EXPECT_EQ(pipe.receive(1, true), 2u);
    // The receive before this took "a", so "b" is left. This call uses up ticket 3.
    EXPECT_EQ(pipe.try_receive(1, true), bytes_of("b"));
    // The try forms draw tickets too.
    EXPECT_EQ(pipe.send(bytes_of("c"), true), 4u);
    // Done records that nobody has collected are still listed, while ticket 3 was collected by its
    // own call. The order of the list is not part of the check, hence the sort.
    std::vector<uint64_t> tickets = pipe.tickets();
    std::sort(tickets.begin(), tickets.end());
    EXPECT_EQ(tickets, (std::vector<uint64_t>{1, 2, 4}));
    // Nothing is pending, so the count is 0, yet the generation still rises. The buffered "c"
    // outlives the cancel and goes only with clear_buffer.
    EXPECT_EQ(pipe.cancel(), 0u);
    EXPECT_EQ(pipe.generation(), 1u);
    pipe.clear_buffer();
    EXPECT_EQ(pipe.buffered(), 0u);
}

// A message of a guest-given length that did not come from guest memory is
// zeros that take no storage: four gigabytes cost nothing until they move.
TEST(MessagePipe, ZeroMessagesOfAnyLength) {
    MessagePipe pipe(16);
    const uint64_t huge = pipe.send_zeros(0xFFFFFFF0u, true);
    EXPECT_EQ(pipe.buffered(), 16u);
    // The receive drains the buffer and the send refills it behind it.
    EXPECT_EQ(pipe.try_receive(20, false), std::vector<uint8_t>(20, 0));
    // The send had moved 16 bytes into the buffer and 20 more behind the receive, 36 in all.
    // Withdrawing it leaves the 16 buffered bytes in place.
    EXPECT_EQ(pipe.withdraw(huge), 36u);
    EXPECT_EQ(pipe.buffered(), 16u);

    MessagePipe unbuffered(0);
    const uint64_t receive = unbuffered.receive(5, true);
    // Without a buffer the only room is what waiting receivers lack, here 5 bytes. Once that
    // receive is done there is none, so the next call gets nothing, but a message of length 0
    // still goes through.
    EXPECT_EQ(unbuffered.try_send_zeros(0xFFFFFFFFu, false), 5u);
    EXPECT_EQ(unbuffered.received(receive), std::vector<uint8_t>(5, 0));
    EXPECT_EQ(unbuffered.try_send_zeros(0xFFFFFFFFu, false), std::nullopt);
    EXPECT_EQ(unbuffered.try_send_zeros(0, true), 0u);
}

// ---------------------------------------------------------------------------
// The randomised comparison

// The same rules, kept as plain as possible: records in ticket order (which
// is queue order), bytes moved one at a time, the oldest pending receive and
// send served in turn until nothing moves.
class ReferencePipe {
public:
    explicit ReferencePipe(uint32_t capacity) : capacity(capacity) {}

    // Appending before settling puts the new record behind all older ones. Settling never adds or
    // removes records, so the last one is still this one when its ticket is read.
    uint64_t send(const std::string& data, bool wait_all) {
        records.push_back({next++, true, data, 0, 0, "", wait_all, false});
        settle();
        return records.back().ticket;
    }

    // The counterpart of send: the record starts with nothing received, and settling may finish it
    // before the ticket is returned.
    uint64_t receive(uint32_t size, bool wait_all) {
        records.push_back({next++, false, "", 0, size, "", wait_all, false});
        settle();
        return records.back().ticket;
    }

    // Collecting works once: a done record is erased, so a second call finds nothing. A pending
    // record stays where it is, and the ticket of a receive counts as unknown here.
    std::optional<uint32_t> sent(uint64_t ticket) {
        settle();
        Record* record = find(ticket, true);
        if (record == nullptr || !record->done) {
            return std::nullopt;
        }
        // Copied first, because erasing moves the records and leaves the pointer invalid.
        const uint32_t count = record->moved;
        erase(ticket);
        return count;
    }

    std::optional<std::string> received(uint64_t ticket) {
        settle();
        Record* record = find(ticket, false);
        if (record == nullptr || !record->done) {
            return std::nullopt;
        }
        const std::string got = record->got;
        erase(ticket);
        return got;
    }

    // Takes a record out whatever its state and returns how many bytes it had moved. Sends and
    // receives draw from one ticket sequence, so at most one of the two lookups succeeds. An
    // unknown ticket gives 0 and changes nothing.
    uint32_t withdraw(uint64_t ticket) {
        Record* record = find(ticket, true);
        if (record == nullptr) {
            record = find(ticket, false);
        }
        if (record == nullptr) {
            return 0;
        }
        uint32_t count = record->moved;
        if (!record->is_send) {
            count = static_cast<uint32_t>(record->got.size());
            // Only a pending receive gives its bytes back; those of a done one disappear with the
            // record.
            if (!record->done) {
                // The bytes go in front because they are older than anything buffered. This may
                // exceed the capacity: with capacity 4, a receive of 12 that has collected 8 bytes
                // puts back all 8.
                buffer = record->got + buffer;
            }
        }
        // The record has to be gone before settling, or a withdrawn receive would be the oldest
        // one again and take its bytes straight back. Settling then lets the next record in the
        // queue move.
        erase(ticket);
        settle();
        return count;
    }

    // A try-send that may go ahead moves all its bytes in one go.
    std::optional<uint32_t> try_send(const std::string& data, bool wait_all) {
        // A message may not overtake an older send that is still waiting, even if there is room
        // for it.
        if (oldest(true) != nullptr) {
            return std::nullopt;
        }
        uint64_t space = 0;
        if (capacity != 0) {
            space = capacity > buffer.size() ? capacity - buffer.size() : 0;
        } else {
            // Sums over all pending receives, where room() looks at the oldest alone, since one
            // message can fill several in turn. Receives of 2 and 3 bytes make 5, so "abcdef"
            // moves 5 bytes without wait-all and is refused with it.
            uint64_t lacking = 0;
            for (const Record& record : records) {
                if (!record.is_send && !record.done) {
                    lacking += record.wanted - record.got.size();
                }
            }
            space = lacking > buffer.size() ? lacking - buffer.size() : 0;
        }
        const uint64_t count = std::min<uint64_t>(space, data.size());
        // Room for 3 bytes and a message of 5: refused with wait-all, otherwise the first 3 go. An
        // empty message passes both conditions and is sent with a count of 0.
        if ((!data.empty() && count == 0) || (wait_all && space < data.size())) {
            return std::nullopt;
        }
        // Cut to what fits, the message must finish within this call, so it can be sent with
        // wait-all and collected at once. The check below would expose a wrong estimate of the
        // room.
        const uint64_t ticket = send(data.substr(0, count), true);
        EXPECT_TRUE(find(ticket, true)->done) << "a try-send had to wait";
        return sent(ticket);
    }

    // A try-receive that may go ahead counts on every byte of the pending
    // sends, though one without wait-all stops after its first move: then a
    // caller that wants all gets nothing, one that accepts part what came.
    std::optional<std::string> try_receive(uint32_t size, bool wait_all) {
        // An older pending receive has the first claim on any byte that arrives.
        if (oldest(false) != nullptr) {
            return std::nullopt;
        }
        settle();
        // Counted in 64 bits, because the unsent bytes of several sends are added up.
        uint64_t available = buffer.size();
        for (const Record& record : records) {
            if (record.is_send && !record.done) {
                available += record.data.size() - record.moved;
            }
        }
        const uint64_t count = std::min<uint64_t>(available, size);
        if ((size != 0 && count == 0) || (wait_all && available < size)) {
            return std::nullopt;
        }
        // Wait-all keeps the receive going through refills of the buffer. With capacity 4 and
        // "abcdef" sent, it takes "abcd", the send moves "ef", and it takes those too; without
        // wait-all it would be done after "abcd".
        const uint64_t ticket = receive(static_cast<uint32_t>(count), true);
        Record* record = find(ticket, false);
        if (record->done) {
            return received(ticket);
        }
        // Reached when a send without wait-all stopped early. With capacity 4, "abcd" buffered and
        // "efghijkl" pending, 12 bytes are counted on, but the send is done after "efgh", so 8
        // have come. A caller that accepts part gets these 8.
        if (!wait_all && !record->got.empty()) {
            const std::string got = record->got;
            erase(ticket);
            settle();
            return got;
        }
        // A caller that wants all gets nothing, and withdrawing returns the bytes to the front of
        // the buffer in their old order.
        withdraw(ticket);
        return std::nullopt;
    }

    // Drops the pending records of both kinds and counts them inside the predicate, which runs
    // exactly once per record. Bytes held by a pending receive are lost with it; the buffer and
    // the done records stay. The generation rises even if nothing was pending.
    uint32_t cancel() {
        uint32_t count = 0;
        std::erase_if(records, [&](const Record& record) {
            count += record.done ? 0 : 1;
            return !record.done;
        });
        ++generation;
        return count;
    }

    // Does not settle, so a send waiting for room would not move until a later call. The
    // comparison below clears only right after a cancel, when nothing is pending.
    void clear_buffer() { buffer.clear(); }

    uint32_t buffered() const { return static_cast<uint32_t>(buffer.size()); }
    uint32_t pending(bool sends) const {
        uint32_t count = 0;
        for (const Record& record : records) {
            count += (record.is_send == sends && !record.done) ? 1 : 0;
        }
        return count;
    }
    uint64_t generation = 0;

private:
    // Shared by both kinds: a send uses data and moved, a receive uses wanted and got. A done
    // record stays in the list until it is collected or withdrawn. The fields are filled by
    // position in send and receive.
    struct Record {
        uint64_t ticket;
        bool is_send;
        std::string data;
        uint32_t moved;
        uint32_t wanted;
        std::string got;
        bool wait_all;
        bool done;
    };

    // The kind must match as well as the ticket. The pointer leads into the vector and holds only
    // until a record is added or erased.
    Record* find(uint64_t ticket, bool is_send) {
        for (Record& record : records) {
            if (record.ticket == ticket && record.is_send == is_send) {
                return &record;
            }
        }
        return nullptr;
    }

    void erase(uint64_t ticket) {
        std::erase_if(records, [&](const Record& record) { return record.ticket == ticket; });
    }

    // Records are appended in ticket order and erasing keeps that order, so the first pending one
    // found is the oldest.
    Record* oldest(bool is_send) {
        for (Record& record : records) {
            if (record.is_send == is_send && !record.done) {
                return &record;
            }
        }
        return nullptr;
    }

    // How many more bytes the oldest send may put into the buffer. Withdrawn receives can fill it
    // past its capacity, so the sizes are compared before subtracting; the unsigned difference
    // would wrap otherwise.
    uint64_t room() {
        if (capacity != 0) {
            return capacity > buffer.size() ? capacity - buffer.size() : 0;
        }
        Record* receiver = oldest(false);
        if (receiver == nullptr) {
            return 0;
        }
        // Bytes pass through the buffer even when the capacity is 0, so those already in it count
        // against what the receiver lacks. A receive of 3 allows 3 bytes in, then the room is 0
        // until they are picked up.
        const uint64_t lacking = receiver->wanted - receiver->got.size();
        return lacking > buffer.size() ? lacking - buffer.size() : 0;
    }

    // Every byte moves here. Each pass lets the oldest pending receive empty the buffer and the
    // oldest pending send refill it. A record marked done is skipped by the next pass, so its
    // successor gets its turn. The loop ends because each change either moves a byte or finishes a
    // record, and both run out.
    void settle() {
        for (bool changed = true; changed;) {
            changed = false;
            if (Record* receiver = oldest(false)) {
                while (!buffer.empty() && receiver->got.size() < receiver->wanted) {
                    receiver->got += buffer.front();
                    buffer.erase(0, 1);
                    changed = true;
                }
                // A receive of zero bytes meets the first condition at once, even with an empty
                // buffer.
                if (receiver->got.size() == receiver->wanted ||
                    (!receiver->wait_all && !receiver->got.empty())) {
                    receiver->done = true;
                    changed = true;
                }
            }
            if (Record* sender = oldest(true)) {
                // The room is asked for again before each byte, as every byte added uses up some
                // of it.
                while (sender->moved < sender->data.size() && room() > 0) {
                    buffer += sender->data[sender->moved++];
                    changed = true;
                }
                // A zero-byte send is done as soon as it is the oldest, even if the buffer is
                // full. Without wait-all one turn is enough: "abcdef" against a receive of 3 is
                // done with 3 bytes moved.
                if (sender->moved == sender->data.size() ||
                    (!sender->wait_all && sender->moved > 0)) {
                    sender->done = true;
                    changed = true;
                }
            }
        }
    }

    // Zero selects the rules without a buffer in room and try_send.
    uint32_t capacity;
    std::string buffer;
    // Tickets are compared directly with those of the pipe, so the numbering must agree too. A try
    // form that is refused at the outset draws no ticket, while one that starts and then gives its
    // bytes back has used one up.
    uint64_t next = 1;
    std::vector<Record> records;
};

// Runs 300 random steps for each of 60 seeds and 5 capacities on both pipes, and demands the same
// results and the same visible state after every step. The capacities are smaller than 977, so no
// two runs share a generator seed.
TEST(MessagePipe, MatchesTheReferenceUnderRandomOperations) {
    const uint32_t capacities[] = {0, 1, 3, 8, 16};
    for (const uint32_t capacity : capacities) {
        for (uint32_t seed = 1; seed <= 60; ++seed) {
            std::mt19937 random(seed * 977 + capacity);
            // Gives 0 to n - 1. The argument must not be 0, as n - 1 would wrap to the largest
            // value.
            const auto below = [&](uint32_t n) {
                return std::uniform_int_distribution<uint32_t>(0, n - 1)(random);
            };
            MessagePipe pipe(capacity);
            ReferencePipe model(capacity);
            std::vector<uint64_t> tickets;
            // Runs on across the messages of one run and wraps after 255, so neighbouring bytes
            // differ and a lost, repeated or swapped byte shows up in the comparison.
            uint8_t next_byte = 0;
            const auto message = [&] {
                // Lengths 0 to 12 cover empty messages and ones larger than every capacity but 16.
                std::string data(below(13), '\0');
                for (char& byte : data) {
                    byte = static_cast<char>(next_byte++);
                }
                return data;
            };
            // Any ticket issued so far, collected ones included, or one that
            // was never issued.
            const auto some_ticket = [&]() -> uint64_t {
                // Testing for an empty list first keeps below from being called with 0. A step
                // draws at most one ticket, so 300 steps cannot reach 1000.
                if (tickets.empty() || below(8) == 0) {
                    return 1000 + below(3);
                }
                return tickets[below(static_cast<uint32_t>(tickets.size()))];
            };
            for (int step = 0; step < 300; ++step) {
                const std::string where = "capacity " + std::to_string(capacity) + ", seed " +
                                          std::to_string(seed) + ", step " + std::to_string(step);
                const bool wait_all = below(2) == 0;
                // Sends and receives get two chances in ten each, the collecting and try
                // operations one each, and the remaining one is shared with cancel.
                switch (below(10)) {
                case 0:
                case 1: {
                    const std::string data = message();
                    const uint64_t ticket = pipe.send(bytes_of(data), wait_all);
                    // Both sides issue the same ticket, so one list serves to address either of
                    // them later.
                    ASSERT_EQ(ticket, model.send(data, wait_all)) << where;
                    tickets.push_back(ticket);
                    break;
                }
                case 2:
                case 3: {
                    const uint32_t size = below(13);
                    const uint64_t ticket = pipe.receive(size, wait_all);
                    ASSERT_EQ(ticket, model.receive(size, wait_all)) << where;
                    tickets.push_back(ticket);
                    break;
                }
                case 4: {
                    // May well be the ticket of a receive, for which both sides must report no
                    // result.
                    const uint64_t ticket = some_ticket();
                    ASSERT_EQ(pipe.sent(ticket), model.sent(ticket)) << where;
                    break;
                }
                case 5: {
                    const uint64_t ticket = some_ticket();
                    const std::optional<std::vector<uint8_t>> got = pipe.received(ticket);
                    const std::optional<std::string> expected = model.received(ticket);
                    // Whether there is a result is settled first, because the contents may be read
                    // only if both sides have one.
                    ASSERT_EQ(got.has_value(), expected.has_value()) << where;
                    if (got) {
                        ASSERT_EQ(text_of(*got), *expected) << where;
                    }
                    break;
                }
                case 6: {
                    // Hits pending, done and already collected records alike, and so also covers
                    // bytes put back beyond the capacity.
                    const uint64_t ticket = some_ticket();
                    ASSERT_EQ(pipe.withdraw(ticket), model.withdraw(ticket)) << where;
                    break;
                }
                case 7: {
                    const std::string data = message();
                    ASSERT_EQ(pipe.try_send(bytes_of(data), wait_all),
                              model.try_send(data, wait_all))
                        << where;
                    break;
                }
                case 8: {
                    const uint32_t size = below(13);
                    const std::optional<std::vector<uint8_t>> got =
                        pipe.try_receive(size, wait_all);
                    const std::optional<std::string> expected = model.try_receive(size, wait_all);
                    ASSERT_EQ(got.has_value(), expected.has_value()) << where;
                    if (got) {
                        ASSERT_EQ(text_of(*got), *expected) << where;
                    }
                    break;
                }
                default:
                    // A cancel comes about once in forty steps, which lets records pile up in
                    // between. Half of the cancels also clear the buffer, so runs continue both
                    // with and without leftover bytes.
                    if (below(4) == 0) {
                        ASSERT_EQ(pipe.cancel(), model.cancel()) << where;
                        if (below(2) == 0) {
                            pipe.clear_buffer();
                            model.clear_buffer();
                        }
                    }
                    break;
                }
                // Checked after every step, and fatal, because once the two differ all later steps
                // would differ as well and hide the one that caused it.
                ASSERT_EQ(pipe.buffered(), model.buffered()) << where;
                ASSERT_EQ(pipe.pending_sends(), model.pending(true)) << where;
                ASSERT_EQ(pipe.pending_receives(), model.pending(false)) << where;
                ASSERT_EQ(pipe.generation(), model.generation) << where;
                // A pending receive has emptied the buffer and still lacks bytes, so a pending
                // send would have room to move. The two can therefore never wait at the same time.
                ASSERT_TRUE(pipe.pending_sends() == 0 || pipe.pending_receives() == 0) << where;
            }
        }
    }
}

}  // namespace
