// The server's relay, pass by pass: init records, datagrams and their
// headers, broadcast within a group, stream pairing, pumping and closing.
#include <gtest/gtest.h>

#include "server_test_support.h"

namespace adhoc_test {
namespace {

using namespace kelvane::adhoc;
using relay::InitType;

// Players 1.. logged in from host 1 and, unless told otherwise, in group G.
struct RelayHarness : CoreHarness {
    uint32_t in_group(uint8_t mac_last, const std::string& group = "G", const std::string& product = "QRZX31740") {
        const uint32_t id = player(test_mac(mac_last), "p" + std::to_string(mac_last), 1, product);
        if (!group.empty()) {
            feed(id, ctl::connect(group));
            pass();
        }
        return id;
    }
    uint32_t pdp(uint8_t mac_last, uint16_t port) { return relay(InitType::Pdp, test_mac(mac_last), port); }
};

TEST(ServerRelay, AnInitInTwoPiecesIsActedOnAtItsLastByte) {
    RelayHarness h;
    h.in_group(1, "");
    h.in_group(2, "");
    const uint32_t receiver = h.pdp(2, 7);
    const uint32_t sender = h.link();
    const Bytes init = relay::init(InitType::Pdp, test_mac(1), 9, {}, 0);
    h.feed(sender, init.substr(0, 23));
    h.pass();
    EXPECT_EQ(h.core.links.at(sender).state, LinkState::pending);
    const LogMark mark;
    h.feed(sender, init.substr(23) + datagram(test_mac(2), 7, "hello"));
    h.pass();
    EXPECT_EQ(mark.count("datagram socket 02:00:00:00:00:01 port 9"), 1u);
    // The receiver sees the sender's MAC and port, not its own.
    EXPECT_EQ(h.take(receiver), datagram(test_mac(1), 9, "hello"));
    EXPECT_EQ(h.core.relayed, 1u);
    EXPECT_EQ(h.core.relayed_bytes, 5u);
}

TEST(ServerRelay, ALinkSpeaksOnlyForAPlayerOfItsOwnHost) {
    RelayHarness h;
    const LogMark mark;
    // Opened before its login was read: it waits.
    const uint32_t early = h.link(1);
    h.feed(early, relay::init(InitType::Pdp, test_mac(1), 9, {}, 0));
    h.pass();
    EXPECT_EQ(h.core.links.at(early).state, LinkState::pending);
    h.in_group(1, "");
    h.pass();
    EXPECT_EQ(h.core.links.at(early).state, LinkState::datagram);

    // Another host claiming the MAC never gets a link, listener or accept,
    // and its link ends with the pending time-out.
    const uint32_t forged = h.relay(InitType::Pdp, test_mac(1), 9, {}, 0, 7);
    const uint32_t forged_listener = h.relay(InitType::PtpListen, test_mac(1), 5, {}, 0, 7);
    EXPECT_EQ(h.core.links.at(forged).state, LinkState::pending);
    EXPECT_EQ(h.core.links.at(forged_listener).state, LinkState::pending);
    EXPECT_EQ(h.core.links.at(early).state, LinkState::datagram);  // not replaced
    h.advance_ms(5001);
    h.pass();
    EXPECT_TRUE(h.gone(forged));
    EXPECT_TRUE(h.gone(forged_listener));
    EXPECT_FALSE(h.gone(early));
    EXPECT_EQ(mark.count("datagram socket 02:00:00:00:00:01 port 9"), 1u);
}

TEST(ServerRelay, ANewerLinkReplacesTheOlder) {
    for (const InitType type : {InitType::Pdp, InitType::PtpListen}) {
        RelayHarness h;
        h.in_group(1, "");
        const uint32_t older = h.relay(type, test_mac(1), 9);
        const uint32_t newer = h.relay(type, test_mac(1), 9);
        EXPECT_TRUE(h.gone(older));
        EXPECT_FALSE(h.gone(newer));
    }
}

TEST(ServerRelay, UnknownInitTypesAreClosed) {
    RelayHarness h;
    const LogMark mark;
    const uint32_t id = h.link();
    Bytes init = relay::init(InitType::Pdp, test_mac(1), 9, {}, 0);
    init[0] = 4;
    h.feed(id, init);
    h.pass();
    EXPECT_TRUE(h.gone(id));
    EXPECT_EQ(mark.count("closing a relay connection from 127.0.0.1: unknown init type"), 1u);
}

TEST(ServerRelay, DatagramSizeLimit) {
    struct Case {
        uint32_t size;
        bool forwarded;
    };
    for (const Case c : {Case{20480, true}, Case{20481, false}}) {
        RelayHarness h;
        h.in_group(1, "");
        h.in_group(2, "");
        const uint32_t sender = h.pdp(1, 9);
        const uint32_t receiver = h.pdp(2, 9);
        const LogMark mark;
        h.feed(sender, relay::pdp_header(test_mac(2), 9, c.size) + std::string(std::min(c.size, 20480u), 'd'));
        h.pass();
        EXPECT_EQ(h.take(receiver).size(), c.forwarded ? 14 + c.size : 0u);
        EXPECT_EQ(h.gone(sender), !c.forwarded);
        EXPECT_EQ(mark.count("closing datagram socket 02:00:00:00:00:01 port 9: oversized datagram"),
                  c.forwarded ? 0u : 1u);
    }
}

TEST(ServerRelay, UnicastWithoutAReceiverIsDropped) {
    RelayHarness h;
    h.in_group(1, "");
    const uint32_t sender = h.pdp(1, 9);
    h.feed(sender, datagram(test_mac(5), 9, "lost"));
    h.pass();
    EXPECT_EQ(h.core.dropped, 1u);
    EXPECT_EQ(h.core.relayed, 0u);
}

TEST(ServerRelay, BroadcastStaysInTheGroupAndGame) {
    RelayHarness h;
    h.in_group(1);
    h.in_group(2);
    h.in_group(3);
    h.in_group(4, "H");
    h.in_group(5, "G", "OTHER0001");
    h.in_group(6, "");
    const uint32_t sender = h.pdp(1, 9);
    const uint32_t own_other_port = h.pdp(1, 10);
    const uint32_t b = h.pdp(2, 9);
    const uint32_t b_other_port = h.pdp(2, 10);
    const uint32_t c = h.pdp(3, 9);
    const uint32_t other_group = h.pdp(4, 9);
    const uint32_t other_game = h.pdp(5, 9);
    const uint32_t no_group = h.pdp(6, 9);
    h.feed(sender, datagram(kBroadcastMac, 9, "all"));
    h.pass();
    EXPECT_EQ(h.take(b), datagram(test_mac(1), 9, "all"));
    EXPECT_EQ(h.take(c), datagram(test_mac(1), 9, "all"));
    for (const uint32_t id : {own_other_port, b_other_port, other_group, other_game, no_group}) {
        EXPECT_EQ(h.take(id), "") << id;
    }
    EXPECT_EQ(h.core.relayed, 2u);

    // A player in no group reaches nobody, and nothing is counted.
    h.feed(no_group, datagram(kBroadcastMac, 9, "anyone?"));
    h.pass();
    EXPECT_EQ(h.core.relayed, 2u);
    EXPECT_EQ(h.core.dropped, 0u);
    EXPECT_EQ(h.take(sender), "");
}

TEST(ServerRelay, AFullReceiverDropsDatagrams) {
    RelayHarness h;
    h.in_group(1, "");
    h.in_group(2, "");
    const uint32_t sender = h.pdp(1, 9);
    h.pdp(2, 9);
    const std::string payload(20000, 'x');
    for (int i = 0; i < 30; ++i) {
        h.feed(sender, datagram(test_mac(2), 9, payload));
    }
    h.pass();
    // 512 KiB holds 27 of them; the rest are counted as dropped.
    EXPECT_EQ(h.core.relayed, 27u);
    EXPECT_EQ(h.core.dropped, 3u);
}

TEST(ServerRelay, TheQueuedBytesBudgetBoundsEveryBuffer) {
    RelayHarness h;
    h.in_group(1, "");
    h.in_group(2, "");
    h.in_group(3, "");
    const uint32_t sender = h.pdp(1, 9);
    const uint32_t receiver = h.pdp(2, 9);
    const uint32_t hoarder = h.pdp(3, 9);
    // One connection's backlog stands for many slow ones.
    h.core.queue_output(*h.find(hoarder), std::string(kQueuedBytesBudget, 'q'));
    EXPECT_FALSE(h.core.may_read());
    EXPECT_FALSE(h.core.link_wants_input(h.core.links.at(sender)));
    h.feed(sender, datagram(test_mac(2), 9, std::string(200, 'd')));
    h.pass();
    EXPECT_EQ(h.core.dropped, 1u);
    EXPECT_EQ(h.take(receiver), "");
    h.take(hoarder);
    EXPECT_TRUE(h.core.may_read());
    h.feed(sender, datagram(test_mac(2), 9, "fits"));
    h.pass();
    EXPECT_EQ(h.take(receiver), datagram(test_mac(1), 9, "fits"));
    EXPECT_EQ(h.core.queued(), 0u);
}

struct StreamHarness : RelayHarness {
    StreamHarness() {
        in_group(1, "");
        in_group(2, "");
    }
    // Player 1 port 100 connects to player 2 port 200.
    uint32_t listen() { return relay(InitType::PtpListen, test_mac(2), 200); }
    uint32_t connect() { return relay(InitType::PtpConnect, test_mac(1), 100, test_mac(2), 200); }
    uint32_t accept() { return relay(InitType::PtpAccept, test_mac(2), 200, test_mac(1), 100); }
};

TEST(ServerStreams, PairingNotifiesBothEndsAndCarriesBlocks) {
    StreamHarness h;
    const uint32_t listener = h.listen();
    const LogMark mark;
    const uint32_t connector = h.connect();
    EXPECT_EQ(h.take(listener), relay::ptp_notice(test_mac(1), 100));
    EXPECT_EQ(mark.count("stream request 02:00:00:00:00:01 port 100 -> 02:00:00:00:00:02 port 200"), 1u);
    h.feed(connector, block("early"));  // sent before the pairing
    h.pass();
    const uint32_t accepter = h.accept();
    EXPECT_EQ(mark.count("stream 02:00:00:00:00:01 port 100 <-> 02:00:00:00:00:02 port 200 established"), 1u);
    EXPECT_EQ(h.take(connector), relay::ptp_notice(test_mac(2), 200));
    EXPECT_EQ(h.take(accepter), relay::ptp_notice(test_mac(1), 100) + block("early"));
    EXPECT_EQ(h.core.publish(h.now, h.now).streams, 1u);

    h.feed(accepter, block(std::string(102400, 'a')));
    h.pass();
    EXPECT_EQ(h.take(connector), block(std::string(102400, 'a')));
    h.feed(accepter, block(std::string(102401, 'b')));
    h.pass();
    EXPECT_TRUE(h.gone(accepter));
    EXPECT_EQ(mark.count("closing a stream of 02:00:00:00:00:02: oversized block"), 1u);
    EXPECT_EQ(h.core.relayed, 2u);
}

TEST(ServerStreams, AnEndThatClosesLetsTheOtherFlushFirst) {
    StreamHarness h;
    h.listen();
    const uint32_t connector = h.connect();
    const uint32_t accepter = h.accept();
    h.take(connector);
    h.take(accepter);
    h.feed(connector, block("last words"));
    h.close_by_peer(connector);
    h.pass();
    EXPECT_TRUE(h.gone(connector));
    ASSERT_FALSE(h.gone(accepter));
    EXPECT_EQ(h.take(accepter), block("last words"));
    h.pass();
    EXPECT_TRUE(h.gone(accepter));
}

TEST(ServerStreams, AFlushingEndIsNoCandidateAndExpiresQuietly) {
    StreamHarness h;
    h.listen();
    const uint32_t connector = h.connect();
    const uint32_t accepter = h.accept();
    h.take(accepter);
    // The accepter goes while a notice still waits on the connector.
    h.close_by_peer(accepter);
    h.pass();
    ASSERT_FALSE(h.gone(connector));
    ASSERT_TRUE(h.core.links.at(connector).close_after_flush);
    const LogMark mark;
    const uint32_t second = h.accept();
    EXPECT_TRUE(h.gone(second));
    EXPECT_EQ(mark.count("refusing an accept from 02:00:00:00:00:02 port 200: no such connection is waiting"), 1u);
    h.advance_ms(6000);
    h.pass();
    EXPECT_FALSE(h.gone(connector));
    EXPECT_EQ(mark.count("was not accepted"), 0u);
    h.advance_ms(30000);
    h.pass();
    EXPECT_TRUE(h.gone(connector));
    EXPECT_EQ(mark.count("was not accepted"), 0u);
}

TEST(ServerStreams, RequestsTimeOut) {
    {
        StreamHarness h;
        const LogMark mark;
        const uint32_t connector = h.connect();
        h.advance_ms(5001);
        h.pass();
        EXPECT_TRUE(h.gone(connector));
        EXPECT_EQ(mark.count("stream request 02:00:00:00:00:01 port 100 found no listening socket"), 1u);
    }
    {
        // A listener opened within the 5 s still gets the request; without
        // an accept the connector goes 5 s after it.
        StreamHarness h;
        const LogMark mark;
        const uint32_t connector = h.connect();
        h.advance_ms(3000);
        const uint32_t listener = h.listen();
        EXPECT_EQ(h.take(listener), relay::ptp_notice(test_mac(1), 100));
        h.advance_ms(4000);
        h.pass();
        EXPECT_FALSE(h.gone(connector));
        h.advance_ms(1001);
        h.pass();
        EXPECT_TRUE(h.gone(connector));
        EXPECT_EQ(mark.count("stream request 02:00:00:00:00:01 port 100 was not accepted"), 1u);
    }
    {
        StreamHarness h;
        const LogMark mark;
        const uint32_t accepter = h.accept();
        EXPECT_TRUE(h.gone(accepter));
        EXPECT_EQ(mark.count("no such connection is waiting"), 1u);
    }
}

TEST(ServerStreams, AFullPartnerPausesTheStream) {
    StreamHarness h;
    h.listen();
    const uint32_t connector = h.connect();
    const uint32_t accepter = h.accept();
    h.take(connector);
    for (int i = 0; i < 8; ++i) {
        h.feed(accepter, block(std::string(100000, 'z')));
    }
    h.pass();
    // Six blocks fill the connector's 512 KiB; the rest wait, unread.
    EXPECT_EQ(h.core.relayed, 6u);
    EXPECT_FALSE(h.core.link_wants_input(h.core.links.at(accepter)));
    h.take(connector);
    h.pass();
    EXPECT_EQ(h.core.relayed, 8u);
    EXPECT_TRUE(h.core.link_wants_input(h.core.links.at(accepter)));
}

}  // namespace
}  // namespace adhoc_test
