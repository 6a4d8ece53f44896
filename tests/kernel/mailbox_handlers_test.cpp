// The mailbox handlers under a guest program that uses them as a game does,
// and a few edge cases called directly on a prepared context.
#include <cstdint>
#include <string>
#include <vector>

#include "handler_test_support.h"

namespace kernel_test {
namespace {

constexpr uint32_t kUnknownMailbox = 0x8002019B;
constexpr uint32_t kNoMessage = 0x800201B2;
constexpr uint32_t kTimeout = 0x800201A8;
constexpr uint32_t kDeleted = 0x800201B5;
constexpr uint32_t kCannotWait = 0x800201A7;

class MailboxHandlers : public HandlerTest {
protected:
    void register_groups(kelvane::HleRegistrar& groups) override {
        kelvane::register_mailboxes(groups);
    }
};

TEST_F(MailboxHandlers, GuestProgramSendsPollsReceivesAndDeletes) {
    testing::internal::CaptureStderr();
    run_program("tm_mailboxes");
    const std::string log = testing::internal::GetCapturedStderr();

    const uint32_t message = symbols.address("messages");
    const auto msg = [&](uint32_t i) { return message + 12 * i; };

    const std::vector<uint32_t> created = words("created", 3);
    EXPECT_GT(static_cast<int32_t>(created[0]), 0);
    EXPECT_LT(created[0], created[1]);
    EXPECT_LT(created[1], created[2]);

    struct Case {
        const char* symbol;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        // Oldest first; a poll without an address still removes; an empty
        // mailbox leaves the caller's word alone; address 0 is a message.
        {"fifo", {0, 0, 0, 0, msg(1), 0, 0, msg(2), kNoMessage, 0x1234, 0, 0}},
        // Priority order is asked for, sending order is given.
        {"ordered", {0, 0, 0, msg(3), 0, msg(4)}},
        // A receive that finds a message leaves the timeout word unchanged.
        {"immediate", {0, msg(5), 777}},
        {"timeouts", {kTimeout, 0, 0x1234, kTimeout, 0, 0x1234}},
        // The timed-out receivers left the queue, so the message waits.
        {"after_timeout", {0, msg(6)}},
        {"send_results", {0, 0}},
        {"receiver_result", {0, 0, kDeleted, kDeleted}},
        {"receiver_message", {msg(0), msg(1), 0, 0}},
        {"deleted", {0, kUnknownMailbox, kUnknownMailbox, kUnknownMailbox, kUnknownMailbox, 0,
                     kUnknownMailbox, kUnknownMailbox}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(words(c.symbol, static_cast<uint32_t>(c.expected.size())), c.expected)
            << c.symbol;
    }

    // Each send returned to main before the receiver it woke ran; the
    // receivers were served in the order they blocked; both receivers of the
    // deleted mailbox woke.
    EXPECT_EQ(trace(),
              (std::vector<uint32_t>{10, 11, 1, 2, 20, 21, 3, 12, 13, 4, 22, 23, 5, 6}));

    // Woken receivers with a timeout get the time left, others keep their word.
    const std::vector<uint32_t> left = words("receiver_timeout", 4);
    EXPECT_EQ(left[0], 1000000u);
    EXPECT_GT(left[1], 0u);
    EXPECT_LE(left[1], 1000000u);
    EXPECT_EQ(left[2], 1000000u);
    EXPECT_GT(left[3], 0u);
    EXPECT_LE(left[3], 1000000u);

    // Only the unnamed mailbox is left.
    ASSERT_EQ(k().mailboxes.size(), 1u);
    EXPECT_EQ(k().mailboxes.begin()->first, static_cast<int32_t>(created[1]));
    EXPECT_EQ(k().mailboxes.begin()->second.name, "");

    const std::string line =
        "[kernel] mailbox \"ordered\" asks for messages in priority order; they are delivered "
        "in the order they were sent\n";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("asks for messages in priority order", first + line.size()),
              std::string::npos);
}

TEST_F(MailboxHandlers, ReceiveOutsideAThreadIsRefusedAndQueuesNobody) {
    const int32_t mailbox = static_cast<int32_t>(call("sceKernelCreateMbx", {0, 0, 0}));
    ASSERT_GT(mailbox, 0);
    EXPECT_EQ(k().current_thread, 0);
    EXPECT_EQ(call("sceKernelReceiveMbx", {static_cast<uint32_t>(mailbox), 0, 0}), kCannotWait);
    EXPECT_TRUE(k().mailboxes.at(mailbox).waiters.empty());

    // The message of a later send stays for the next receive.
    constexpr uint32_t kWord = kImageEnd - 0x100;
    EXPECT_EQ(call("sceKernelSendMbx", {static_cast<uint32_t>(mailbox), 0x08900000}), 0u);
    EXPECT_EQ(call("sceKernelReceiveMbx", {static_cast<uint32_t>(mailbox), kWord, 0}), 0u);
    EXPECT_EQ(r().memory.load32(kWord), 0x08900000u);
}

TEST_F(MailboxHandlers, UnknownUidsChangeNothing) {
    const int32_t mailbox = static_cast<int32_t>(call("sceKernelCreateMbx", {0, 0, 0}));
    call("sceKernelSendMbx", {static_cast<uint32_t>(mailbox), 0x08900000});
    const uint32_t unknown = static_cast<uint32_t>(mailbox) + 1;
    for (const char* name : {"sceKernelDeleteMbx", "sceKernelSendMbx", "sceKernelPollMbx",
                             "sceKernelReceiveMbx"}) {
        EXPECT_EQ(call(name, {unknown, 0, 0}), kUnknownMailbox) << name;
    }
    EXPECT_EQ(k().mailboxes.size(), 1u);
    EXPECT_EQ(k().mailboxes.at(mailbox).messages.size(), 1u);
}

}  // namespace
}  // namespace kernel_test
