// The PTP handlers: each handler's checks, the status list, and a stream
// to an echoing peer through the test server with partial sends and reads.
#include "tests/adhoc/guest_fixture.h"

namespace adhoc_guest_test {
namespace {

using kelvane::adhoc::Mac;
using namespace std::chrono_literals;

// Guest addresses for the arguments, spaced so that they cannot overlap: the 5000 payload bytes
// put at kData end at kScratch + 0x2388, well below kBuffer, and the 108 bytes of a three-entry
// list at kList end at kScratch + 0x16C.
constexpr uint32_t kBroadcast = kScratch + 0x30;
constexpr uint32_t kLength = kScratch + 0x50;
constexpr uint32_t kList = kScratch + 0x100;
constexpr uint32_t kData = kScratch + 0x1000;
constexpr uint32_t kBuffer = kScratch + 0x10000;

class AdhocPtp : public AdhocSocketTest {
protected:
    // The same address as the "02000000000a" given to the echoing peer below, and the one the
    // status list must show as a stream's destination.
    AdhocPtp() : AdhocSocketTest({2, 0, 0, 0, 0, 10}) {}

    void SetUp() override {
        AdhocSocketTest::SetUp();
        put_mac(kBroadcast, kelvane::adhoc::kBroadcastMac);
    }

    uint32_t open(uint32_t source, uint32_t destination, uint32_t size, uint16_t port = 0, uint16_t peer_port = 400) {
        return adhoc("sceNetAdhocPtpOpen", {source, port, destination, peer_port, size, 200000, 5, 0});
    }
    uint32_t listen(uint16_t port, uint32_t backlog = 1) {
        return adhoc("sceNetAdhocPtpListen", {kOwnMac, port, 4096, 200000, 5, backlog, 0});
    }
    // The length word goes both ways: it holds the bytes offered before the call and the bytes
    // moved after it, so it is stored anew here and a test reads kLength right after the call.
    uint32_t send(uint32_t id, uint32_t length, uint32_t timeout, uint32_t flags = 0) {
        memory().store32(kLength, length);
        return adhoc("sceNetAdhocPtpSend", {id, kData, kLength, timeout, flags});
    }
    uint32_t receive(uint32_t id, uint32_t length, uint32_t timeout, uint32_t flags = 0) {
        memory().store32(kLength, length);
        return adhoc("sceNetAdhocPtpRecv", {id, kBuffer, kLength, timeout, flags});
    }
};

// The first open has sound arguments and still fails, so the check for initialization comes before
// those of the arguments.
TEST_F(AdhocPtp, OpenChecksInTheirOrder) {
    EXPECT_EQ(open(kOwnMac, kPeerMac, 4096), 0x80410712u);
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    struct Case {
        uint32_t source;
        uint32_t destination;
        uint32_t size;
        uint32_t result;
    };
    // Rows with two faults show which check wins: a foreign source with size 0 gives 0x80410702,
    // not 0x80410704, so the addresses are judged before the size. The size's own code appears
    // only once both addresses pass.
    const Case cases[] = {
        {0, kPeerMac, 4096, 0x80410702},
        {kOwnMac, 0, 4096, 0x80410702},
        {kOtherMac, kPeerMac, 0, 0x80410702},
        {kOwnMac, kBroadcast, 0, 0x80410702},
        {kOwnMac, kOwnMac, 4096, 0x80410702},
        {kOwnMac, kUnmapped, 4096, 0x80410702},
        {kOwnMac, kPeerMac, 0, 0x80410704},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open(c.source, c.destination, c.size), c.result) << std::hex << c.source << " " << c.destination;
    }
    // A refused open must leave no record behind.
    EXPECT_TRUE(state().ptp_sockets.empty());
    const uint32_t id = open(kOwnMac, kPeerMac, 4096);
    // Error codes have the top bit set, so as a signed number they are negative, while an id is
    // positive.
    ASSERT_GT(static_cast<int32_t>(id), 0);
    EXPECT_FALSE(state().ptp_sockets.at(static_cast<int32_t>(id)).listener);
}

TEST_F(AdhocPtp, ListenersAndStreamsRefuseEachOthersCalls) {
    EXPECT_EQ(listen(20), 0x80410712u);
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    EXPECT_EQ(adhoc("sceNetAdhocPtpListen", {kOtherMac, 20, 4096, 0, 0, 1, 0}), 0x80410702u);
    EXPECT_EQ(adhoc("sceNetAdhocPtpListen", {kOwnMac, 20, 0, 0, 0, 1, 0}), 0x80410704u);
    const uint32_t listener = listen(20, 0);
    ASSERT_GT(static_cast<int32_t>(listener), 0) << "a backlog of 0 is one of 1";
    EXPECT_TRUE(state().ptp_sockets.at(static_cast<int32_t>(listener)).listener);
    EXPECT_EQ(listen(20), 0x8041070Au) << "port taken";
    const uint32_t stream = open(kOwnMac, kPeerMac, 4096);

    // Accepting on a stream has its own code, unlike an id that was never handed out. The calls
    // made on the listener further down answer as if the id did not exist.
    EXPECT_EQ(adhoc("sceNetAdhocPtpAccept", {stream, 0, 0, 0, 1}), 0x8040070Eu);
    EXPECT_EQ(adhoc("sceNetAdhocPtpAccept", {listener + 40, 0, 0, 0, 1}), kErrorInvalidSocket);
    // A last argument of 1 makes a call return at once with 0x80410709 where it would have to
    // wait. With 0 it waits for its time-out and gives 0x80410715, as the connect with 2000 does
    // below.
    EXPECT_EQ(adhoc("sceNetAdhocPtpAccept", {listener, 0, 0, 0, 1}), 0x80410709u) << "no request waits";
    EXPECT_EQ(adhoc("sceNetAdhocPtpConnect", {listener, 0, 0}), kErrorInvalidSocket);
    EXPECT_EQ(send(listener, 4, 0), kErrorInvalidSocket);
    EXPECT_EQ(receive(listener, 4, 0), kErrorInvalidSocket);
    EXPECT_EQ(adhoc("sceNetAdhocPtpFlush", {listener, 0, 0}), kErrorInvalidSocket);
    // Null pointers on a live stream: first the data, then the length word.
    EXPECT_EQ(adhoc("sceNetAdhocPtpSend", {stream, 0, kLength, 0, 0}), 0x80410711u);
    EXPECT_EQ(adhoc("sceNetAdhocPtpRecv", {stream, kBuffer, 0, 0, 0}), 0x80410711u);

    // Without a server the stream stays connecting.
    EXPECT_EQ(adhoc("sceNetAdhocPtpConnect", {stream, 0, 1}), 0x80410709u);
    EXPECT_EQ(adhoc("sceNetAdhocPtpConnect", {stream, 2000, 0}), 0x80410715u);
    EXPECT_EQ(send(stream, 4, 0, 1), 0x8041070Bu) << "not established";
    EXPECT_EQ(receive(stream, 4, 0, 1), 0x8041070Bu);
    EXPECT_EQ(adhoc("sceNetAdhocPtpFlush", {stream, 0, 1}), 0x8041070Bu);

    EXPECT_EQ(adhoc("sceNetAdhocPtpClose", {stream, 0}), 0u);
    // The id is gone with the first close, so closing again is an error and not a repeated
    // success.
    EXPECT_EQ(adhoc("sceNetAdhocPtpClose", {stream, 0}), kErrorInvalidSocket);
    EXPECT_EQ(adhoc("sceNetAdhocPtpConnect", {stream, 0, 0}), kErrorInvalidSocket);
}

TEST_F(AdhocPtp, StatusListOfTheSockets) {
    ASSERT_EQ(adhoc("sceNetAdhocInit"), 0u);
    const uint32_t listener = listen(20);
    const uint32_t first = open(kOwnMac, kPeerMac, 4096, 21, 400);
    const uint32_t second = open(kOwnMac, kPeerMac, 4096, 22, 401);
    // Ids rise in the order of opening, and the list below comes in that same order.
    ASSERT_LT(listener, first);
    ASSERT_LT(first, second);
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {0, kList}), 0x80410711u);
    // Without a list the call reports the room needed: three sockets of 36 bytes each are 108.
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {kLength, 0}), 0u);
    EXPECT_EQ(memory().load32(kLength), 108u);
    // One byte short of an entry: the call succeeds, writes nothing and reports 0 bytes used.
    memory().store32(kLength, 35);
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {kLength, kList}), 0u);
    EXPECT_EQ(memory().load32(kLength), 0u) << "room for no entry";

    // The fill value shows which bytes the call leaves alone; 72 then gives room for two of the
    // three entries.
    memory().copy_in(kList, std::vector<uint8_t>(108, 0xEE));
    memory().store32(kLength, 72);
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {kLength, kList}), 0u);
    EXPECT_EQ(memory().load32(kLength), 72u);
    // The first word of an entry is the guest address of the next. The last entry written holds 0,
    // even though a third socket exists that found no room.
    EXPECT_EQ(memory().load32(kList), kList + 36);
    EXPECT_EQ(memory().load32(kList + 4), listener);
    EXPECT_EQ(mac_at(kList + 8), kelvane::local_mac());
    EXPECT_EQ(memory().load16(kList + 20), 20);
    EXPECT_EQ(memory().load32(kList + 28), 0u);
    EXPECT_EQ(memory().load32(kList + 32), 1u) << "listening";
    const uint32_t entry = kList + 36;
    EXPECT_EQ(memory().load32(entry), 0u);
    EXPECT_EQ(memory().load32(entry + 4), first);
    EXPECT_EQ(mac_at(entry + 14), (Mac{2, 0, 0, 0, 0, 10}));
    EXPECT_EQ(memory().load16(entry + 20), 21);
    EXPECT_EQ(memory().load16(entry + 22), 400);
    EXPECT_EQ(memory().load32(entry + 24), 0u);
    EXPECT_EQ(memory().load32(entry + 32), 2u) << "connecting";
    EXPECT_EQ(memory().load8(kList + 72), 0xEE) << "the third is not written";
    memory().store32(kLength, 1u << 20);
    EXPECT_EQ(adhoc("sceNetAdhocGetPtpStat", {kLength, kUnmapped}), 0x80410711u);
}

// A stream to an echoing peer: connect waits for the relay, a send moves at
// most the free room, a read takes part of what waits, flush empties the
// output, bytes that wait are read after the peer has gone, and a closed
// socket refuses.
TEST_F(AdhocPtp, AStreamToAnEchoingPeer) {
    adhoc_test::TestServer server;
    // Optional, so that the peer can be destroyed in the middle of the test while the server runs
    // on. It must be ready in the group before the game joins and connects.
    std::optional<adhoc_test::TestPeer> peer;
    peer.emplace(server.address(), "02000000000a", "PLAY", "ptp-echo", 400);
    ASSERT_TRUE(peer->wait_for("ready"));
    ASSERT_TRUE(in_group_on(server, "PLAY"));
    const uint32_t id = open(kOwnMac, kPeerMac, 1024);
    ASSERT_GT(static_cast<int32_t>(id), 0);
    EXPECT_EQ(adhoc("sceNetAdhocPtpConnect", {id, 5'000'000, 0}), 0u);
    EXPECT_EQ(adhoc("sceNetAdhocPtpConnect", {id, 0, 1}), 0u) << "established";
    EXPECT_EQ(send(id, 0, 0), 0u);
    EXPECT_EQ(memory().load32(kLength), 0u);

    // The alphabet repeats every 26 bytes, so lost or shifted bytes show up in the comparisons.
    std::string payload(5000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>('a' + i % 26);
    }
    put_bytes(kData, payload);
    // Offering 5000 bytes to a 1024-byte buffer is no error: the call returns 0 and the length
    // word tells how many were taken.
    EXPECT_EQ(send(id, 5000, 0), 0u);
    const uint32_t moved = memory().load32(kLength);
    EXPECT_GT(moved, 0u);
    EXPECT_LE(moved, 1024u) << "at most the free room";
    EXPECT_EQ(adhoc("sceNetAdhocPtpFlush", {id, 5'000'000, 0}), 0u);

    kelvane::adhoc::Client& client = kelvane::adhoc::Client::get();
    ASSERT_TRUE(adhoc_test::eventually([&] { return client.ptp_info(static_cast<int32_t>(id)).readable >= 10; }));
    EXPECT_EQ(receive(id, 4, 0), 0u);
    EXPECT_EQ(memory().load32(kLength), 4u);
    EXPECT_EQ(bytes(kBuffer, 4), text("abcd"));
    uint32_t received = 4;
    // Each read asks for no more than what keeps ten bytes back: with 1024 moved, the loop ends at
    // exactly 1014 however the echo is split up.
    while (received < moved - 10) {
        memory().store32(kLength, moved - 10 - received);
        ASSERT_EQ(adhoc("sceNetAdhocPtpRecv", {id, kBuffer, kLength, 5'000'000, 0}), 0u) << received;
        const uint32_t got = memory().load32(kLength);
        ASSERT_GT(got, 0u);
        EXPECT_EQ(bytes(kBuffer, got), text(payload.substr(received, got)));
        received += got;
    }

    // The peer goes; the last ten bytes still reach the game, then the
    // stream reports its end.
    ASSERT_TRUE(adhoc_test::eventually([&] { return client.ptp_info(static_cast<int32_t>(id)).readable >= 10; }));
    // The last ten bytes have to be at the client before the peer goes, hence the wait above; what
    // is still on its way could be lost.
    peer.reset();
    ASSERT_TRUE(adhoc_test::eventually([&] {
        return client.ptp_info(static_cast<int32_t>(id)).state ==
               static_cast<uint32_t>(kelvane::adhoc::PtpState::Disconnected);
    }));
    // A disconnected stream first hands out what it holds, here 10 of the 100 bytes asked for.
    // Only the next read, on an empty stream, reports 0x8041070C.
    EXPECT_EQ(receive(id, 100, 0, 1), 0u);
    EXPECT_EQ(memory().load32(kLength), 10u);
    EXPECT_EQ(bytes(kBuffer, 10), text(payload.substr(received, 10)));
    EXPECT_EQ(receive(id, 16, 0, 1), 0x8041070Cu);
    EXPECT_EQ(send(id, 4, 0), 0x8041070Cu);
    EXPECT_EQ(adhoc("sceNetAdhocPtpClose", {id, 0}), 0u);
    EXPECT_EQ(send(id, 4, 0), kErrorInvalidSocket);
}

}  // namespace
}  // namespace adhoc_guest_test
