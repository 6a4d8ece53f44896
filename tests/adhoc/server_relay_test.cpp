// The server's relay, pass by pass: init records, datagrams and their
// headers, broadcast within a group, stream pairing, pumping and closing.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "server_test_support.h"

namespace adhoc_test {
namespace {

using namespace kelvane::adhoc;
using relay::InitType;

// Players 1.. each logged in from the host of its number and, unless told
// otherwise, in group G.
struct RelayHarness : CoreHarness {
    uint32_t in_group(uint8_t mac_last, const std::string& group = "G", const std::string& product = "QRZX31740") {
        const uint32_t id = player(test_mac(mac_last), "p" + std::to_string(mac_last), mac_last, product);
        if (!group.empty()) {
            feed(id, ctl::connect(group));
            pass();
        }
        return id;
    }
    uint32_t pdp(uint8_t mac_last, uint16_t port) {
        return relay(InitType::Pdp, test_mac(mac_last), port, {}, 0, mac_last);
    }
    // The heap memory of every buffer, as the budget should count it.
    uint64_t buffer_memory() {
        uint64_t sum = 0;
        const auto heap = [](const Bytes& b) { return b.capacity() > Bytes().capacity() ? b.capacity() : 0; };
        for (const auto& [id, c] : core.clients) {
            sum += heap(c.input) + heap(c.output);
        }
        for (const auto& [id, c] : core.links) {
            sum += heap(c.input) + heap(c.output);
        }
        return sum;
    }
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
    const uint32_t receiver = h.pdp(2, 9);
    h.core.queue_output(*h.find(receiver), std::string(kOutputLimit - 50000, 'w'));
    const std::string payload(20000, 'x');
    for (int i = 0; i < 5; ++i) {
        h.feed(sender, datagram(test_mac(2), 9, payload));
    }
    h.pass();
    // Appended while the output holds at most 512 KiB: three of them; the
    // rest are counted as dropped.
    EXPECT_EQ(h.core.relayed, 3u);
    EXPECT_EQ(h.core.dropped, 2u);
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
    // What stays counted is the memory the buffers still hold, no more.
    EXPECT_EQ(h.core.queued(), h.buffer_memory());
    EXPECT_LT(h.core.queued(), 4 * kKeptBufferCapacity);
}

TEST(ServerBudget, TheBudgetCountsWhatTheBuffersHoldNotJustTheirBytes) {
    RelayHarness h;
    h.in_group(1, "");
    h.in_group(2, "");
    const uint32_t sender = h.pdp(1, 9);
    const uint32_t receiver = h.pdp(2, 9);
    // A burst that a slow reader then takes nearly all of: the bytes left
    // are few, the allocation that held the burst is not.
    for (int i = 0; i < 12; ++i) {
        h.feed(sender, datagram(test_mac(2), 9, std::string(20000, 'b')));
    }
    h.pass();
    h.core.queue_output(*h.find(receiver), std::string(200000, 'b'));
    ASSERT_GT(h.find(receiver)->output.size(), 20u * 20000);
    EXPECT_EQ(h.core.queued(), h.buffer_memory());
    struct Step {
        size_t leave;  // bytes left in the receiver's output
        bool kept;     // whether its allocation is still the burst's
    };
    for (const Step step : {Step{300000, true}, Step{100000, false}, Step{0, false}}) {
        Connection& c = *h.find(receiver);
        h.core.sent_output(c, c.output.size() - step.leave);
        EXPECT_EQ(c.output.capacity() >= 20u * 20000, step.kept) << step.leave;
        EXPECT_EQ(h.core.queued(), h.buffer_memory()) << step.leave;
    }
    EXPECT_LE(h.core.queued(), kKeptBufferCapacity);
}

TEST(ServerRelay, LinksEndWithTheLoginThatLetThemIn) {
    // Player b (host 2) in G with A, a datagram link and a listener; then its
    // login ends one way or another. A is told, the group stays A's alone,
    // the MAC is free, and b's links close, except when b logs in again from
    // its own host, whose new login takes them over.
    struct Case {
        const char* how;
        std::function<void(RelayHarness&, uint32_t)> end;
        bool links_kept;
    };
    const Case cases[] = {
        {"peer closed", [](RelayHarness& h, uint32_t b) { h.close_by_peer(b); }, false},
        {"send failed", [](RelayHarness& h, uint32_t b) { ServerCore::send_failed(*h.find(b)); }, false},
        {"marked closing", [](RelayHarness& h, uint32_t b) { h.find(b)->closing = true; }, false},
        {"timed out",
         [](RelayHarness& h, uint32_t) {
             h.advance_ms(30001);
             for (auto& [id, client] : h.core.clients) {
                 if (client.mac != test_mac(2)) {
                     h.feed(id, ctl::ping());
                 }
             }
         },
         false},
        {"not reading",
         [](RelayHarness& h, uint32_t b) {
             h.core.queue_output(*h.find(b), std::string(kOutputLimit, 'q'));
             h.feed(b, ctl::scan());
         },
         false},
        {"replaced from its host",
         [](RelayHarness& h, uint32_t) { h.player(test_mac(2), "b again", 2); },
         true},
    };
    for (const Case& c : cases) {
        RelayHarness h;
        const uint32_t a = h.in_group(1);
        const uint32_t b = h.player(test_mac(2), "b", 2);
        h.feed(b, ctl::connect("G"));
        h.pass();
        const uint32_t b_id = h.core.clients.at(b).player_id;
        const uint32_t datagrams = h.relay(InitType::Pdp, test_mac(2), 9, {}, 0, 2);
        const uint32_t listener = h.relay(InitType::PtpListen, test_mac(2), 5, {}, 0, 2);
        ASSERT_EQ(h.core.links.at(datagrams).state, LinkState::datagram) << c.how;
        h.take(a);
        c.end(h, b);
        h.pass();
        EXPECT_TRUE(h.gone(b)) << c.how;
        EXPECT_EQ(h.take(a), disconnect_peer(b_id)) << c.how;
        EXPECT_EQ(h.core.groups.size(), 1u) << c.how;
        EXPECT_EQ(h.gone(datagrams), !c.links_kept) << c.how;
        EXPECT_EQ(h.gone(listener), !c.links_kept) << c.how;
        if (!c.links_kept) {
            // Nobody holds the MAC: another host may take it.
            EXPECT_FALSE(h.gone(h.player(test_mac(2), "other", 3))) << c.how;
        }
    }
}

TEST(ServerRelay, LinksOpenedWhileTheOwnerWasAwayDoNotOutliveTheirLogin) {
    RelayHarness h;
    const uint32_t owner_friend = h.in_group(1);
    const uint32_t friend_link = h.pdp(1, 9);
    // Someone logs in with the owner's MAC while the owner is away and
    // opens a datagram link and a listener, then leaves.
    const uint32_t intruder = h.player(test_mac(2), "intruder", 9);
    const uint32_t forged = h.relay(InitType::Pdp, test_mac(2), 9, {}, 0, 9);
    const uint32_t forged_listener = h.relay(InitType::PtpListen, test_mac(2), 5, {}, 0, 9);
    ASSERT_EQ(h.core.links.at(forged).state, LinkState::datagram);
    h.close_by_peer(intruder);
    h.pass();
    EXPECT_TRUE(h.gone(forged));
    EXPECT_TRUE(h.gone(forged_listener));
    // The owner comes back from its own host: nothing speaks for it but its
    // own links.
    const uint32_t owner = h.player(test_mac(2), "owner", 2);
    h.feed(owner, ctl::connect("G"));
    h.pass();
    const uint32_t own_link = h.relay(InitType::Pdp, test_mac(2), 9, {}, 0, 2);
    h.take(friend_link);
    h.feed(friend_link, datagram(test_mac(2), 9, "for the owner"));
    h.pass();
    EXPECT_EQ(h.take(own_link), datagram(test_mac(1), 9, "for the owner"));
    (void)owner_friend;
}

TEST(ServerRelay, APendingLinkReadsNoMoreThanItsInit) {
    RelayHarness h;
    const uint32_t id = h.link(4);
    const Bytes init = relay::init(InitType::Pdp, test_mac(4), 9, {}, 0);
    EXPECT_EQ(h.core.read_allowance(*h.find(id), true), relay::kInitSize);
    h.feed(id, init.substr(0, 10));
    EXPECT_EQ(h.core.read_allowance(*h.find(id), true), relay::kInitSize - 10);
    // The whole init naming a MAC nobody holds: it waits, and takes nothing
    // more before its owner logs in.
    h.feed(id, init.substr(10));
    h.pass();
    EXPECT_EQ(h.core.read_allowance(*h.find(id), true), 0u);
    EXPECT_FALSE(h.core.link_wants_input(h.core.links.at(id)));
    h.player(test_mac(4), "late", 4);
    h.pass();
    EXPECT_EQ(h.core.links.at(id).state, LinkState::datagram);
    EXPECT_EQ(h.core.read_allowance(*h.find(id), true), kReadChunk);
    EXPECT_EQ(h.core.read_allowance(h.core.clients.begin()->second, false), kReadChunk);
}

TEST(ServerBudget, SourcesAreAddressesAndIpv6Prefixes) {
    struct Case {
        const char* address;
        const char* source;
    };
    const Case cases[] = {
        {"127.0.0.5", "127.0.0.5"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"2001:db8:1:2::1", "2001:0db8:0001:0000::/56"},
        {"2001:db8:1:2:ffff:eeee:dddd:cccc", "2001:0db8:0001:0000::/56"},
        {"2001:db8:1:ff::1", "2001:0db8:0001:0000::/56"},
        {"2001:db8:1:100::1", "2001:0db8:0001:0100::/56"},
        {"::1", "0000:0000:0000:0000::/56"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CoreHarness::numeric_address(c.address).source(), c.source) << c.address;
    }
    // The per-source caps count a /56 as one: every /64 in it shares them.
    for (const bool relay : {false, true}) {
        CoreHarness h;
        const size_t cap = relay ? kMaxLinksPerSource : kMaxLoginsWaitingPerSource;
        for (size_t i = 0; i < cap; ++i) {
            ASSERT_NE(h.admit_from(relay, "2001:db8:1:" + std::to_string(i % 256) + "::1"), 0u) << i;
        }
        EXPECT_EQ(h.admit_from(relay, "2001:db8:1:ff:1::1"), 0u) << relay;
        EXPECT_NE(h.admit_from(relay, "2001:db8:1:100::1"), 0u) << relay;
    }
}

TEST(ServerBudget, ASourcePastItsShareStopsOnlyItsOwnLinks) {
    RelayHarness h;
    // Two honest players on hosts 1 and 2; two hoarding sources on 3 and 4.
    const uint32_t a = h.player(test_mac(1), "a", 1);
    const uint32_t b = h.player(test_mac(2), "b", 2);
    const uint32_t a_link = h.relay(InitType::Pdp, test_mac(1), 9, {}, 0, 1);
    const uint32_t b_link = h.relay(InitType::Pdp, test_mac(2), 9, {}, 0, 2);
    h.player(test_mac(3), "c", 3);
    h.player(test_mac(4), "d", 4);
    const uint32_t c_link = h.relay(InitType::Pdp, test_mac(3), 9, {}, 0, 3);
    const uint32_t d_link = h.relay(InitType::Pdp, test_mac(4), 9, {}, 0, 4);
    ASSERT_EQ(h.core.sources(), 4u);
    const uint64_t share = h.core.source_share();
    EXPECT_EQ(share, kQueuedBytesBudget / 4);
    // The hoarders' readers take nothing: their share fills.
    h.core.queue_output(*h.find(c_link), std::string(share, 'q'));
    h.core.queue_output(*h.find(d_link), std::string(share - kKeptBufferCapacity, 'q'));
    EXPECT_FALSE(h.core.link_wants_input(h.core.links.at(c_link)));
    EXPECT_TRUE(h.core.link_wants_input(h.core.links.at(d_link)));
    EXPECT_TRUE(h.core.link_wants_input(h.core.links.at(a_link)));
    EXPECT_TRUE(h.core.link_wants_input(h.core.links.at(b_link)));
    // Honest traffic flows; datagrams for a full source are dropped.
    h.feed(a_link, datagram(test_mac(2), 9, "to b") + datagram(test_mac(3), 9, "to c") +
                       datagram(test_mac(4), 9, std::string(200, 'd')));
    h.pass();
    EXPECT_EQ(h.take(b_link), datagram(test_mac(1), 9, "to b"));
    EXPECT_EQ(h.core.relayed, 1u);
    EXPECT_EQ(h.core.dropped, 2u);
    // However many sources there are, their shares add up to the budget at
    // most.
    for (int i = 0; i < 100; ++i) {
        ASSERT_NE(h.admit_from(true, "10.0." + std::to_string(i) + ".1"), 0u);
    }
    EXPECT_EQ(h.core.sources(), 104u);
    EXPECT_LE(h.core.source_share() * h.core.sources(), kQueuedBytesBudget);
    (void)a;
    (void)b;
}

TEST(ServerBudget, AFloodAtOnePlayerLeavesRoomForTheOthersDatagrams) {
    // Player 1 floods player 2 with small datagrams far past what 2's
    // reader takes; player 3 sends 2 one datagram a pass. 2 reads a little
    // each pass, less than the flood brings.
    RelayHarness h;
    h.in_group(1);
    h.in_group(2);
    h.in_group(3);
    const uint32_t flooder = h.pdp(1, 9);
    const uint32_t victim = h.pdp(2, 9);
    const uint32_t honest = h.pdp(3, 9);
    std::string flood;
    for (int i = 0; i < 2000; ++i) {
        flood += datagram(test_mac(2), 9, std::string(65, 'f'));
    }
    size_t honest_sent = 0;
    size_t honest_seen = 0;
    const Bytes honest_record = datagram(test_mac(3), 9, std::string(100, 'h'));
    for (int pass = 0; pass < 300; ++pass) {
        h.advance_ms(10);
        h.feed(flooder, flood);
        h.feed(honest, datagram(test_mac(2), 9, std::string(100, 'h')));
        ++honest_sent;
        h.pass();
        // The reader takes 40 KiB a pass, 4 MiB a second.
        Connection& c = *h.find(victim);
        const size_t taken = std::min<size_t>(c.output.size(), 40 * 1024);
        const std::string part = c.output.substr(0, taken);
        h.core.sent_output(c, taken);
        for (size_t at = part.find(honest_record); at != std::string::npos; at = part.find(honest_record, at + 1)) {
            ++honest_seen;
        }
        ASSERT_LE(c.output.size(), kOutputLimit + 20000u);
    }
    // What is still queued arrives too.
    const std::string rest = h.take(victim);
    for (size_t at = rest.find(honest_record); at != std::string::npos; at = rest.find(honest_record, at + 1)) {
        ++honest_seen;
    }
    EXPECT_EQ(honest_seen, honest_sent);
    EXPECT_GT(h.core.dropped, 0u);  // the flood's own excess
}

struct StreamHarness : RelayHarness {
    StreamHarness() {
        in_group(1, "");
        in_group(2, "");
    }
    // Player 1 port 100 connects to player 2 port 200.
    uint32_t listen() { return relay(InitType::PtpListen, test_mac(2), 200, {}, 0, 2); }
    uint32_t connect() { return relay(InitType::PtpConnect, test_mac(1), 100, test_mac(2), 200, 1); }
    uint32_t accept() { return relay(InitType::PtpAccept, test_mac(2), 200, test_mac(1), 100, 2); }
    // A stream paired through a listener, each end's notice of the other
    // already taken.
    std::pair<uint32_t, uint32_t> established() {
        listen();
        const uint32_t connector = connect();
        const uint32_t accepter = accept();
        take(connector);
        take(accepter);
        return {connector, accepter};
    }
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
    // The connector sends its last blocks and closes while the accepter's
    // reader is behind: whatever waited, they all reach it before the
    // accepter is closed in turn.
    struct Case {
        const char* what;
        size_t behind;  // bytes already waiting for the accepter
    };
    const Case cases[] = {{"reader keeps up", 0}, {"reader behind", kOutputLimit + 1}};
    for (const Case& c : cases) {
        StreamHarness h;
        const auto [connector, accepter] = h.established();
        if (c.behind > 0) {
            h.core.queue_output(*h.find(accepter), std::string(c.behind, 'w'));
        }
        const Bytes last = block(std::string(60000, 'l')) + block("last words");
        h.feed(connector, last + block("cut").substr(0, 5));  // a piece of a block never finished
        h.close_by_peer(connector);
        std::string seen;
        for (int i = 0; i < 4 && !h.gone(accepter); ++i) {
            h.pass();
            seen += h.take(accepter);
        }
        EXPECT_TRUE(h.gone(connector)) << c.what;
        EXPECT_TRUE(h.gone(accepter)) << c.what;
        ASSERT_EQ(seen.size(), c.behind + last.size()) << c.what;
        EXPECT_TRUE(seen.compare(c.behind, last.size(), last) == 0) << c.what;
    }
}

TEST(ServerStreams, AClosedEndGivesUpWhenItsPartnerGoesOrTheFlushTimeRunsOut) {
    struct Case {
        const char* what;
        std::function<void(StreamHarness&, uint32_t accepter)> then;
    };
    const Case cases[] = {
        {"partner closes", [](StreamHarness& h, uint32_t accepter) { h.close_by_peer(accepter); }},
        {"flush time runs out", [](StreamHarness& h, uint32_t) { h.advance_ms(kFlushTimeoutNs / 1'000'000 + 1); }},
    };
    for (const Case& c : cases) {
        StreamHarness h;
        const auto [connector, accepter] = h.established();
        // The accepter's reader takes nothing at all.
        h.core.queue_output(*h.find(accepter), std::string(kOutputLimit + 1, 'w'));
        h.feed(connector, block("never read"));
        h.close_by_peer(connector);
        h.pass();
        ASSERT_FALSE(h.gone(connector)) << c.what;  // it waits for room
        c.then(h, accepter);
        for (auto& [id, client] : h.core.clients) {
            h.feed(id, ctl::ping());
        }
        h.pass();
        EXPECT_TRUE(h.gone(connector)) << c.what;
    }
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

TEST(ServerStreams, AStalledReaderLosesItsStreamOnlyWhileItsMemoryIsWanted) {
    // A reader that takes nothing for longer than a silent player may be
    // quiet keeps its stream while nobody needs what waits for it, and loses
    // it once its source is past its share.
    struct Case {
        const char* what;
        bool reading;
        bool memory_wanted;
        bool closed;
    };
    const Case cases[] = {
        {"reads", true, false, false},
        {"pauses", false, false, false},
        {"reads, its source past its share", true, true, false},
        {"pauses, its source past its share", false, true, true},
    };
    for (const Case& c : cases) {
        StreamHarness h;
        const auto [connector, accepter] = h.established();
        const LogMark mark;
        h.feed(connector, block("unread"));
        h.pass();
        if (c.memory_wanted) {
            // Host 2's other datagram link holds its share.
            const uint32_t hoard = h.pdp(2, 77);
            h.core.queue_output(*h.find(hoard), std::string(h.core.source_share(), 'q'));
        }
        for (int i = 0; i < 4; ++i) {
            h.advance_ms(10000);
            for (auto& [id, client] : h.core.clients) {
                h.feed(id, ctl::ping());  // the players stay
            }
            if (c.reading) {
                h.take(accepter);
                h.feed(connector, block("more"));
            }
            h.pass();
        }
        EXPECT_EQ(h.gone(accepter), c.closed) << c.what;
        EXPECT_EQ(mark.count("closing a stream of 02:00:00:00:00:02: its reader takes nothing"), c.closed ? 1u : 0u)
            << c.what;
    }
}

}  // namespace
}  // namespace adhoc_test
