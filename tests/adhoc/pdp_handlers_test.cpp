// The PDP handlers and the blocking calls: set-up and tear-down, each
// handler's checks in their order, waits that end by a datagram, a timeout
// or a deleted socket, and datagrams traded with a peer through the test
// server.
#include "tests/adhoc/guest_fixture.h"

namespace adhoc_guest_test {
namespace {

using kelvane::adhoc::Mac;
using namespace std::chrono_literals;

// Where a receive writes the sender and the length. kData and kBuffer lie 0x7000 bytes apart, so
// the largest send, 10240 (0x2800) bytes, ends well before kBuffer.
constexpr uint32_t kSourceMac = kScratch + 0x30;
constexpr uint32_t kSourcePort = kScratch + 0x40;
constexpr uint32_t kLength = kScratch + 0x50;
constexpr uint32_t kData = kScratch + 0x1000;
constexpr uint32_t kBuffer = kScratch + 0x8000;

class AdhocPdp : public AdhocSocketTest {
protected:
    // This is the MAC of the echoing peer in the last test, which logs in as 020000000009.
    AdhocPdp() : AdhocSocketTest({2, 0, 0, 0, 0, 9}) {}

    // Returns the new socket's id. Errors have the top bit set and so are negative as int32_t,
    // which is why one signed comparison tells them apart. A failed create is reported but does
    // not stop the test.
    int32_t create(uint16_t port) {
        const uint32_t id = adhoc("sceNetAdhocPdpCreate", {kOwnMac, port, 8192, 0});
        EXPECT_GT(static_cast<int32_t>(id), 0) << std::hex << id;
        return static_cast<int32_t>(id);
    }

    // A receive into kBuffer with the capacity in kLength.
    uint32_t receive(int32_t id, uint32_t capacity, uint32_t timeout, uint32_t flags = 0, int ret = 1) {
        // The length word goes both ways: capacity in, datagram size out. It has to be set again
        // before each call. The timeout is in microseconds, a flags value of 1 makes the call
        // non-blocking, and ret picks the return address of the call.
        memory().store32(kLength, capacity);
        return call("sceNetAdhoc", "sceNetAdhocPdpRecv",
                    {static_cast<uint32_t>(id), kSourceMac, kSourcePort, kBuffer, kLength, timeout, flags}, ret);
    }
};

TEST_F(AdhocPdp, InitOnceAndTermAlways) {
    EXPECT_EQ(adhoc("sceNetAdhocTerm"), 0u) << "without an init";
    EXPECT_EQ(adhoc("sceNetAdhocInit"), 0u);
    EXPECT_TRUE(state().adhoc_initialised);
    EXPECT_EQ(adhoc("sceNetAdhocInit"), 0x80410713u);
    EXPECT_EQ(adhoc("sceNetAdhocTerm"), 0u);
    EXPECT_FALSE(state().adhoc_initialised);
}

TEST_F(AdhocPdp, CreateChecksInTheirOrder) {
    struct Case {
        uint32_t mac;
        uint32_t size;
        uint32_t result;
    };
    // The arguments are good; the missing init alone causes the refusal.
    EXPECT_EQ(adhoc("sceNetAdhocPdpCreate", {kOwnMac, 1, 8192, 0}), 0x80410712u);
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    const Case cases[] = {
        {0, 8192, 0x80410702},
        {kOtherMac, 0, 0x80410704},  // the size before the MAC's bytes
        {kOtherMac, 8192, 0x80410702},
        {kUnmapped, 8192, 0x80410702},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(adhoc("sceNetAdhocPdpCreate", {c.mac, 7, c.size, 0}), c.result) << std::hex << c.mac;
    }
    // The refused calls must leave no socket behind, and port 7 must still be free for the create
    // that follows.
    EXPECT_TRUE(state().pdp_sockets.empty());
    const int32_t id = create(7);
    EXPECT_EQ(state().pdp_sockets.at(id).port, 7);
    EXPECT_EQ(state().pdp_sockets.at(id).buffer_size, 8192u);
    EXPECT_EQ(adhoc("sceNetAdhocPdpCreate", {kOwnMac, 7, 8192, 0}), 0x8041070Au) << "port taken";
    EXPECT_EQ(adhoc("sceNetAdhocPdpDelete", {static_cast<uint32_t>(id), 0}), 0u);
    // Once deleted, the id is unknown, just like one that was not handed out.
    EXPECT_EQ(adhoc("sceNetAdhocPdpDelete", {static_cast<uint32_t>(id), 0}), kErrorInvalidSocket);
}

TEST_F(AdhocPdp, SendChecksInTheirOrder) {
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    const uint32_t id = static_cast<uint32_t>(create(5));
    struct Case {
        uint32_t id;
        uint32_t mac;
        uint32_t data;
        uint32_t length;
        uint32_t result;
    };
    // The size limit is 10240 bytes inclusive. A null data address is accepted with length 0 but
    // not with length 1.
    const Case cases[] = {
        {id + 40, 0, 0, 0xFFFFFFFF, kErrorInvalidSocket},  // before the length is looked at
        {id, 0, kData, 4, 0x80410702},
        {id, kUnmapped, kData, 4, 0x80410702},
        {id, kPeerMac, kData, 10241, 0x80410705},
        {id, kPeerMac, 0, 1, 0x80410705},
        {id, kPeerMac, kUnmapped, 16, 0x80410705},
        {id, kPeerMac, 0, 0, 0},
        {id, kPeerMac, kData, 10240, 0},
    };
    // The test starts no server or peer, so a result of 0 means that the arguments were accepted,
    // not that anything was delivered.
    for (const Case& c : cases) {
        EXPECT_EQ(adhoc("sceNetAdhocPdpSend", {c.id, c.mac, 300, c.data, c.length, 0, 0}), c.result)
            << std::hex << c.mac << " " << c.data << " " << std::dec << c.length;
    }
}

TEST_F(AdhocPdp, ReceiveChecksAndANonBlockingCall) {
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    const int32_t id = create(5);
    EXPECT_EQ(receive(id + 40, 100, 0), kErrorInvalidSocket);
    // A missing buffer and a missing length word give the same error, so each is left out in a
    // call of its own.
    EXPECT_EQ(adhoc("sceNetAdhocPdpRecv", {static_cast<uint32_t>(id), 0, 0, 0, kLength, 0, 0}), 0x80410711u);
    EXPECT_EQ(adhoc("sceNetAdhocPdpRecv", {static_cast<uint32_t>(id), 0, 0, kBuffer, 0, 0, 0}), 0x80410711u);
    EXPECT_EQ(receive(id, 100, 0, 1), 0x80410709u) << "nothing queued";
    // The non-blocking call must return without having parked the thread.
    EXPECT_EQ(k().block_count, 0u);
}

TEST_F(AdhocPdp, AReceiveThatTimesOutIsCounted) {
    // The client publishes its counters on its own clock.
    const adhoc_test::SteppedClock clock;
    kelvane::adhoc::Client::set_tracing(true);
    const adhoc_test::LogMark mark;
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    const int32_t id = create(5);
    // The counter belongs to the client rather than to this test, so it is compared with its
    // earlier value and not with 1.
    const uint64_t timeouts = kelvane::adhoc::Client::get().diagnostics().timeouts;
    // The thread is parked and the guest clock runs on to the deadline: 3000 microseconds, the 3ms
    // in the log lines below.
    EXPECT_EQ(receive(id, 100, 3000), 0x80410715u);
    EXPECT_EQ(k().current_thread, loader);
    EXPECT_EQ(ctx().pc, return_of(1));
    EXPECT_GE(k().clock_us, 3000u);
    adhoc_test::SteppedClock::advance_ms(250);
    EXPECT_TRUE(adhoc_test::eventually(
        [&] { return kelvane::adhoc::Client::get().diagnostics().timeouts == timeouts + 1; }));
    EXPECT_EQ(mark.count(") waits up to 3ms ra=0x08820010 thread=module_start"), 1u);
    // The scheduler asks the poll while no thread runs.
    EXPECT_EQ(mark.count("[adhoc] sceNetAdhocPdpRecv ends = 0x80410715 (timed out) thread=interrupt t=3ms"), 1u);
}

TEST_F(AdhocPdp, DeletingTheSocketEndsAnotherThreadsWait) {
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    const int32_t id = create(5);
    // The waiter has no timeout and uses return address 2, apart from the calls made here. With
    // nothing queued, only the deletion can end its wait.
    const int32_t waiter = wait_in_new_thread(2, [&] { receive(id, 100, 0, 0, 2); });
    EXPECT_EQ(thread(waiter).wait.kind, kelvane::WaitKind::host);
    EXPECT_TRUE(thread(waiter).wait.host_driven);
    EXPECT_EQ(adhoc("sceNetAdhocPdpDelete", {static_cast<uint32_t>(id), 0}), 0u);
    // The wait is driven from the host side, so the scheduler gets a turn to notice that the
    // socket is gone before the thread is examined.
    k().process_timers();
    EXPECT_EQ(thread(waiter).status, kelvane::ThreadStatus::ready);
    // The waiter is ready but not running, so its result is in its saved registers and not in the
    // current context.
    EXPECT_EQ(thread(waiter).context.gpr[kV0], kErrorInvalidSocket);
}

TEST_F(AdhocPdp, TermClosesEverySocket) {
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    create(5);
    create(6);
    ASSERT_GT(static_cast<int32_t>(adhoc("sceNetAdhocPtpListen", {kOwnMac, 9, 4096, 0, 0, 1, 0})), 0);
    // Shows that the client really holds the listener, so the empty lists after the term mean
    // something.
    ASSERT_EQ(kelvane::adhoc::Client::get().ptp_handles().size(), 1u);
    EXPECT_EQ(adhoc("sceNetAdhocTerm"), 0u);
    EXPECT_TRUE(state().pdp_sockets.empty());
    EXPECT_TRUE(state().ptp_sockets.empty());
    // The term also undoes the init, so creating is refused again until the next one.
    EXPECT_EQ(adhoc("sceNetAdhocPdpCreate", {kOwnMac, 5, 8192, 0}), 0x80410712u);
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    EXPECT_GT(static_cast<int32_t>(adhoc("sceNetAdhocPdpCreate", {kOwnMac, 5, 8192, 0})), 0) << "port free again";
}

// Datagrams to an echoing peer through the test server: a parked receive
// ends when the answer arrives, a buffer too small keeps the datagram, and
// the sender's MAC and port are written.
TEST_F(AdhocPdp, DatagramsToAndFromAPeer) {
    adhoc_test::TestServer server;
    adhoc_test::TestPeer peer(server.address(), "020000000009", "PLAY", "pdp-echo", 300);
    ASSERT_TRUE(peer.wait_for("ready"));
    ASSERT_TRUE(in_group_on(server, "PLAY"));
    const int32_t id = create(301);

    // The relay link comes up in the background; until then datagrams drop.
    std::string message(200, '\0');
    // Bytes 0 to 199 in order, so a shifted or cut copy shows, as would one that stopped at a zero
    // byte.
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<char>(i);
    }
    put_bytes(kData, message);
    // A datagram dropped before the link is up is not sent again by itself, so each round sends a
    // new one, gives the echo 20ms and looks for it without taking it.
    ASSERT_TRUE(adhoc_test::eventually([&] {
        adhoc("sceNetAdhocPdpSend", {static_cast<uint32_t>(id), kPeerMac, 300, kData, 200, 0, 0});
        std::this_thread::sleep_for(20ms);
        return kelvane::adhoc::Client::get().pdp_peek(id).has_value();
    }));
    // A capacity of 100 is too small for 200 bytes: the call fails, reports the size needed in the
    // length word and leaves the datagram queued for the next receive.
    EXPECT_EQ(receive(id, 100, 0, 1), 0x80400706u);
    EXPECT_EQ(memory().load32(kLength), 200u);
    EXPECT_EQ(kelvane::adhoc::Client::get().pdp_peek(id), 200u) << "kept";
    memory().copy_in(kBuffer, std::vector<uint8_t>(256, 0xEE));
    EXPECT_EQ(receive(id, 256, 0, 1), 0u);
    EXPECT_EQ(memory().load32(kLength), 200u);
    EXPECT_EQ(bytes(kBuffer, 200), text(message));
    // The byte after the datagram keeps its filling, so 200 bytes were written and not the whole
    // capacity of 256.
    EXPECT_EQ(memory().load8(kBuffer + 200), 0xEE);
    EXPECT_EQ(mac_at(kSourceMac), (Mac{2, 0, 0, 0, 0, 9}));
    EXPECT_EQ(memory().load16(kSourcePort), 300);
    // The rounds above may have brought in several echoes; any left in the queue would be received
    // in place of the ping.
    while (kelvane::adhoc::Client::get().pdp_receive(id)) {
    }

    // A parked receive ends with the echo, in real time.
    put_bytes(kData, "ping!");
    EXPECT_EQ(adhoc("sceNetAdhocPdpSend", {static_cast<uint32_t>(id), kPeerMac, 300, kData, 5, 0, 0}), 0u);
    // The timeout of 5,000,000 microseconds gives the echo up to five seconds to arrive.
    EXPECT_EQ(receive(id, 256, 5'000'000), 0u);
    EXPECT_EQ(memory().load32(kLength), 5u);
    EXPECT_EQ(bytes(kBuffer, 5), text("ping!"));
}

}  // namespace
}  // namespace adhoc_guest_test
