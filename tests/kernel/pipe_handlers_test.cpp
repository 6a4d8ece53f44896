// The message-pipe handlers under a guest program that uses them as a game
// does, and edge cases called directly on a prepared context.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "handler_test_support.h"

namespace kernel_test {
namespace {

using kelvane::ThreadStatus;

constexpr uint32_t kNoMemory = 0x80020190;
constexpr uint32_t kUnknownPipe = 0x8002019E;
constexpr uint32_t kTimeout = 0x800201A8;
constexpr uint32_t kCancelled = 0x800201A9;
constexpr uint32_t kReleased = 0x800201AA;
constexpr uint32_t kPipeFull = 0x800201B3;
constexpr uint32_t kPipeEmpty = 0x800201B4;
constexpr uint32_t kDeleted = 0x800201B5;
constexpr uint32_t kCannotWait = 0x800201A7;

// Scratch memory for direct calls, in user memory nobody allocates here.
constexpr uint32_t kData = 0x09F00000;
constexpr uint32_t kWord = 0x09F01000;
constexpr uint32_t kTimeoutWord = 0x09F01004;
constexpr uint32_t kRecord = 0x09F01100;

class PipeHandlers : public HandlerTest {
protected:
    void register_groups(kelvane::HleRegistrar& groups) override {
        kelvane::register_time(groups);
        kelvane::register_msg_pipes(groups);
    }

    // A message-pipe information record as the guest sees it, size word first.
    static std::vector<uint8_t> record(uint32_t size, const std::string& name, uint32_t attr,
                                       uint32_t capacity, uint32_t free_size, uint32_t senders,
                                       uint32_t receivers) {
        std::vector<uint8_t> out(56, 0);
        const uint32_t fields[] = {attr, capacity, free_size, senders, receivers};
        for (uint32_t b = 0; b < 4; ++b) {
            out[b] = static_cast<uint8_t>(size >> (8 * b));
            for (size_t i = 0; i < 5; ++i) {
                out[36 + 4 * i + b] = static_cast<uint8_t>(fields[i] >> (8 * b));
            }
        }
        std::copy(name.begin(), name.end(), out.begin() + 4);
        return out;
    }

    uint32_t create_pipe(uint32_t capacity, uint32_t attr = 0) {
        const uint32_t uid = call("sceKernelCreateMsgPipe", {0, 2, attr, capacity, 0});
        EXPECT_LT(uid, 0x80000000u);
        return uid;
    }
};

TEST_F(PipeHandlers, GuestProgramSendsReceivesWaitsAndCancels) {
    testing::internal::CaptureStderr();
    run_program("tm_msg_pipes");
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char* name : {"sceKernelCancelMsgPipe", "sceKernelReferMsgPipeStatus"}) {
        const std::string line =
            std::string("[kernel] ") + name + " (UNVERIFIED: no game traced yet)\n";
        const size_t first = log.find(line);
        ASSERT_NE(first, std::string::npos) << name << "\n" << log;
        EXPECT_EQ(log.find(line, first + line.size()), std::string::npos) << name;
    }

    const std::vector<uint32_t> created = words("created", 5);
    for (const uint32_t index : {0, 1, 2, 4}) {
        EXPECT_LT(created[index], 0x80000000u) << index;
        EXPECT_GT(created[index], 0u) << index;
    }
    EXPECT_EQ(created[3], kNoMemory);

    struct Case {
        const char* symbol;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        // Whole, refused whole (count word untouched), partial; a whole
        // receive of more than is there is refused; then 12 of 16 bytes.
        {"tries", {0, 10, kPipeFull, 0xAAAA, 0, 6, kPipeEmpty, 0xAAAA, 0, 12, 0, 16}},
        // A partial receive keeps its timeout word; a whole one times out
        // with count 0; a send with a zero timeout returns what the pipe
        // took; a receive that timed out had taken 16 bytes and counts 0.
        {"waits", {0, 4, 1000, kTimeout, 0, 0, kTimeout, 16, 0, kTimeout, 0, 0}},
        {"elapsed", {5000, 2000}},
        // The four-gigabyte send took what fit; a cancel without waiters.
        {"cancel", {16, 0, 0, 0, 0, 2, 0, 1}},
        {"direct", {0, 5, 0, 7}},
        {"queue", {0, 8}},
        {"released", {0, 0, 0, 4}},
        {"deleted", {0, kUnknownPipe, kUnknownPipe, kUnknownPipe, kUnknownPipe, kUnknownPipe}},
        {"worker_result", {0, 0, 0, kCancelled, kCancelled, kCancelled, kReleased, kDeleted}},
        {"worker_count", {12, 4, 4, 0xCCCC, 0xCCCC, 0xCCCC, 0xCCCC, 0xCCCC}},
        // Nothing writes the time left.
        {"worker_timeout", std::vector<uint32_t>(8, 1000000)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(words(c.symbol, static_cast<uint32_t>(c.expected.size())), c.expected)
            << c.symbol;
    }

    const uint32_t received = symbols.address("received");
    EXPECT_EQ(bytes(received, 12), text("0123456789ab"));
    EXPECT_EQ(bytes(received + 24, 4), text("cdef"));
    // The bytes the timed-out receive had taken came back first.
    EXPECT_EQ(bytes(received + 4 * 24, 16), text("ABCDEFGHIJKLMNOP"));
    EXPECT_EQ(bytes(received + 5 * 24, 8),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE}));

    const uint32_t worker_bytes = symbols.address("worker_bytes");
    EXPECT_EQ(bytes(worker_bytes, 12), text("hello world!"));
    EXPECT_EQ(bytes(worker_bytes + 16, 4), text("abcd"));
    EXPECT_EQ(bytes(worker_bytes + 32, 4), text("efgh"));
    EXPECT_EQ(bytes(worker_bytes + 6 * 16, 4), text("wxyz"));

    // A size word of 52 keeps the whole record from being written.
    std::vector<uint8_t> untouched(56, 0xAA);
    untouched[0] = 52;
    untouched[1] = untouched[2] = untouched[3] = 0;
    EXPECT_EQ(bytes(symbols.address("short_info"), 56), untouched);
    const struct {
        const char* symbol;
        std::vector<uint8_t> expected;
    } records[] = {
        {"full_info", record(56, "buffered", 0, 16, 0, 0, 0)},
        {"drained_info", record(56, "buffered", 0, 16, 16, 0, 0)},
        {"direct_info", record(56, "direct", 0, 0, 0, 1, 0)},
        // The cancel emptied the buffer as well.
        {"cancelled_info", record(56, "buffered", 0x4000, 8, 8, 0, 0)},
    };
    for (const auto& c : records) {
        EXPECT_EQ(bytes(symbols.address(c.symbol), 56), c.expected) << c.symbol;
    }

    // Each sender or receiver ran at the first timer pass after its
    // transfer ended, in the order they blocked: mostly when main delayed;
    // the cancelled receivers when the fifth worker blocked; the released
    // receiver at once.
    EXPECT_EQ(words("trace", word("trace_length")),
              (std::vector<uint32_t>{1, 10, 2, 3, 20, 4, 11, 12, 5, 21, 22, 6, 13, 14, 15, 23, 24,
                                     7, 25, 8, 16, 26, 17, 9, 27}));

    // Both buffered pipes hold a block of the same name; the one that asked
    // for the high end lies above the other. The unbuffered one has none.
    std::vector<kelvane::MemoryBlock> blocks;
    for (const auto& [uid, block] : k().memory_blocks) {
        if (block.name == "MsgPipe") {
            blocks.push_back(block);
        }
    }
    ASSERT_EQ(blocks.size(), 2u);
    std::sort(blocks.begin(), blocks.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    EXPECT_GE(blocks[0].size, 16u);
    EXPECT_LT(blocks[0].address, kImageEnd + 0x100000);
    EXPECT_GT(blocks[1].address, kRamEnd - 0x100000);
}

TEST_F(PipeHandlers, SendWaitsUntilAReceiverTakesTheBytes) {
    start_loader();
    const uint32_t pipe = create_pipe(0);
    r().memory.copy_in(kData, text("abcd"));

    // A send into the unbuffered pipe waits for a receiver.
    const int32_t sender = wait_in_new_thread(1, [&] {
        call("sceKernelSendMsgPipe", {pipe, kData, 4, 0, kWord, 0}, 2);
    });
    r().memory.store32(kWord + 8, 0);
    EXPECT_EQ(call("sceKernelTryReceiveMsgPipe", {pipe, kData + 0x100, 4, 0, kWord + 8}), 0u);
    EXPECT_EQ(bytes(kData + 0x100, 4), text("abcd"));
    EXPECT_EQ(r().memory.load32(kWord + 8), 4u);
    // The sender learns it at the next timer pass.
    EXPECT_EQ(thread(sender).status, ThreadStatus::waiting);
    k().process_timers();
    EXPECT_EQ(thread(sender).status, ThreadStatus::ready);
    EXPECT_EQ(thread(sender).context.gpr[kV0], 0u);
    EXPECT_EQ(r().memory.load32(kWord), 4u);
}

TEST_F(PipeHandlers, ReceiveThatTimesOutHandsItsBytesBack) {
    start_loader();
    r().memory.copy_in(kData, text("abcd"));
    const uint32_t buffered = create_pipe(8);
    EXPECT_EQ(call("sceKernelTrySendMsgPipe", {buffered, kData, 3, 0, 0}), 0u);
    r().memory.store32(kTimeoutWord, 500);
    r().memory.store32(kWord, 0x5555);
    const int32_t receiver = wait_in_new_thread(2, [&] {
        call("sceKernelReceiveMsgPipe", {buffered, kData + 0x200, 6, 0, kWord, kTimeoutWord}, 3);
    });
    k().clock_us += 500;
    k().process_timers();
    EXPECT_EQ(thread(receiver).context.gpr[kV0], kTimeout);
    EXPECT_EQ(r().memory.load32(kWord), 0u);
    EXPECT_EQ(r().memory.load32(kTimeoutWord), 0u);
    EXPECT_EQ(call("sceKernelTryReceiveMsgPipe", {buffered, kData + 0x300, 3, 0, 0}), 0u);
    EXPECT_EQ(bytes(kData + 0x300, 3), text("abc"));
}

// A receiver whose bytes arrived keeps them when the pipe is cancelled or
// deleted before its wait has seen them.
TEST_F(PipeHandlers, FinishedTransfersSurviveCancelAndDeletion) {
    for (const char* ending : {"sceKernelCancelMsgPipe", "sceKernelDeleteMsgPipe"}) {
        start_loader();
        const uint32_t pipe = create_pipe(8);
        r().memory.copy_in(kData, text("wxyz"));
        r().memory.store32(kWord, 0);
        const int32_t receiver = wait_in_new_thread(1, [&] {
            call("sceKernelReceiveMsgPipe", {pipe, kData + 0x100, 4, 0, kWord, 0}, 2);
        });
        EXPECT_EQ(call("sceKernelTrySendMsgPipe", {pipe, kData, 4, 0, 0}), 0u);
        EXPECT_EQ(call(ending, {pipe, 0, 0}), 0u) << ending;
        EXPECT_EQ(thread(receiver).status, ThreadStatus::ready) << ending;
        EXPECT_EQ(thread(receiver).context.gpr[kV0], 0u) << ending;
        EXPECT_EQ(bytes(kData + 0x100, 4), text("wxyz")) << ending;
        EXPECT_EQ(r().memory.load32(kWord), 4u) << ending;
        TearDown();
        SetUp();
    }
}

TEST_F(PipeHandlers, TransfersThatCannotWaitLeaveNothingQueued) {
    // Outside any thread the kernel will not park the caller: the transfer
    // ends with the kernel's answer and takes nothing from later callers.
    const uint32_t pipe = create_pipe(4);
    r().memory.copy_in(kData, text("abcdef"));
    EXPECT_EQ(call("sceKernelSendMsgPipe", {pipe, kData, 6, 0, 0, 0}), kCannotWait);
    EXPECT_EQ(call("sceKernelReceiveMsgPipe", {pipe, kData + 0x100, 8, 0, 0, 0}), kCannotWait);
    r().memory.store32(kRecord, 56);
    EXPECT_EQ(call("sceKernelReferMsgPipeStatus", {pipe, kRecord}), 0u);
    EXPECT_EQ(bytes(kRecord, 56), record(56, "", 0, 4, 0, 0, 0));
    // The refused send had moved four bytes into the pipe, and they stay.
    EXPECT_EQ(call("sceKernelTryReceiveMsgPipe", {pipe, kData + 0x200, 8, 1, kWord}), 0u);
    EXPECT_EQ(bytes(kData + 0x200, 4), text("abcd"));
    EXPECT_EQ(r().memory.load32(kWord), 4u);
}

TEST_F(PipeHandlers, TrySendThatDoesNotFitQueuesNothing) {
    const uint32_t pipe = create_pipe(8);
    r().memory.copy_in(kData, text("0123456789"));
    EXPECT_EQ(call("sceKernelTrySendMsgPipe", {pipe, kData, 6, 0, 0}), 0u);
    EXPECT_EQ(call("sceKernelTrySendMsgPipe", {pipe, kData, 3, 0, kWord}), kPipeFull);
    r().memory.store32(kRecord, 60);
    call("sceKernelReferMsgPipeStatus", {pipe, kRecord});
    EXPECT_EQ(bytes(kRecord, 56), record(60, "", 0, 8, 2, 0, 0));
}

TEST_F(PipeHandlers, UnknownUidsAndCreationLimits) {
    const uint32_t pipe = create_pipe(16);
    const uint32_t unknown = pipe + 100;
    struct Case {
        const char* function;
        std::vector<uint32_t> args;
    };
    const Case cases[] = {
        {"sceKernelDeleteMsgPipe", {unknown}},
        {"sceKernelSendMsgPipe", {unknown, kData, 4, 0, 0, 0}},
        {"sceKernelSendMsgPipeCB", {unknown, kData, 4, 0, 0, 0}},
        {"sceKernelTrySendMsgPipe", {unknown, kData, 4, 0, 0}},
        {"sceKernelReceiveMsgPipe", {unknown, kData, 4, 0, 0, 0}},
        {"sceKernelReceiveMsgPipeCB", {unknown, kData, 4, 0, 0, 0}},
        {"sceKernelTryReceiveMsgPipe", {unknown, kData, 4, 0, 0}},
        {"sceKernelCancelMsgPipe", {unknown, kWord, kWord}},
        {"sceKernelReferMsgPipeStatus", {unknown, kRecord}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.function, c.args), kUnknownPipe) << c.function;
    }
    // No memory for the buffer; the attributes are not checked.
    EXPECT_EQ(call("sceKernelCreateMsgPipe", {0, 2, 0, 0xFFFFFF00u, 0}), kNoMemory);
    EXPECT_LT(call("sceKernelCreateMsgPipe", {0, 2, 0xFFFFFFFFu, 0, 0}), 0x80000000u);
    // Deleting a pipe gives its block back.
    const size_t blocks = k().memory_blocks.size();
    EXPECT_EQ(call("sceKernelDeleteMsgPipe", {pipe}), 0u);
    EXPECT_EQ(k().memory_blocks.size(), blocks - 1);
}

// A receive checks the guest memory it will store into, before it takes any
// bytes: all of its size when it takes all of it, else what the pipe holds
// for it. A large size with little in the pipe takes what is there.
TEST_F(PipeHandlers, ReceiveChecksTheMemoryItWillStoreInto) {
    start_loader();
    const uint32_t pipe = create_pipe(16);
    r().memory.copy_in(kData, text("0123456789abcdef"));
    const auto refill = [&] {
        ASSERT_EQ(call("sceKernelTrySendMsgPipe", {pipe, kData, 16, 0, 0}), 0u);
    };
    refill();
    // Not guest memory: the last bytes of a whole receive, or the bytes a
    // partial one would store; the pipe keeps its bytes.
    EXPECT_THROW(call("sceKernelReceiveMsgPipe", {pipe, kRamEnd - 2, 4, 0, 0, 0}), ambrel::Error);
    EXPECT_THROW(call("sceKernelTryReceiveMsgPipe", {pipe, kRamEnd - 8, 0xFFFFFFF0u, 1, 0}), ambrel::Error);
    EXPECT_THROW(call("sceKernelReceiveMsgPipe", {pipe, 0x01000000, 0xFFFFFFF0u, 1, 0, 0}), ambrel::Error);
    EXPECT_THROW(call("sceKernelReceiveMsgPipe", {pipe, kData, 4, 0, 0x01000000, 0}), ambrel::Error);
    // Far more than guest memory holds, taking part: the 16 bytes there.
    EXPECT_EQ(call("sceKernelTryReceiveMsgPipe", {pipe, kData + 0x100, 0xFFFFFFF0u, 1, kWord}), 0u);
    EXPECT_EQ(bytes(kData + 0x100, 16), text("0123456789abcdef"));
    EXPECT_EQ(r().memory.load32(kWord), 16u);
    refill();
    EXPECT_EQ(call("sceKernelReceiveMsgPipe", {pipe, kData + 0x200, 0xFFFFFFF0u, 1, kWord, 0}), 0u);
    EXPECT_EQ(bytes(kData + 0x200, 16), text("0123456789abcdef"));
    EXPECT_EQ(r().memory.load32(kWord), 16u);
    // Taking all of it: the pipe cannot, whatever memory it names.
    refill();
    EXPECT_EQ(call("sceKernelTryReceiveMsgPipe", {pipe, kData + 0x300, 0xFFFFFFF0u, 0, 0}), kPipeEmpty);
    EXPECT_EQ(call("sceKernelTryReceiveMsgPipe", {pipe, kData + 0x300, 16, 0, 0}), 0u);
}

}  // namespace
}  // namespace kernel_test
