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

TEST(ServerRelay, AHoarderPastItsShareStopsOnlyItselfWhateverTheTotal) {
    RelayHarness h;
    h.in_group(1, "");
    h.in_group(2, "");
    h.in_group(3, "");
    const uint32_t sender = h.pdp(1, 9);
    const uint32_t receiver = h.pdp(2, 9);
    const uint32_t hoarder = h.pdp(3, 9);
    // One connection's backlog stands for many slow ones: it holds the
    // whole budget, far past its share.
    h.core.queue_output(*h.find(hoarder), std::string(kQueuedBytesBudget, 'q'));
    EXPECT_GT(h.core.queued(), kQueuedBytesBudget);
    EXPECT_FALSE(h.core.link_wants_input(h.core.links.at(hoarder)));
    // The others are below their shares: they are read and delivered to.
    EXPECT_TRUE(h.core.link_wants_input(h.core.links.at(sender)));
    h.feed(sender, datagram(test_mac(3), 9, std::string(200, 'd')) + datagram(test_mac(2), 9, "fits"));
    h.pass();
    EXPECT_EQ(h.core.dropped, 1u);
    EXPECT_EQ(h.take(receiver), datagram(test_mac(1), 9, "fits"));
    h.take(hoarder);
    EXPECT_TRUE(h.core.link_wants_input(h.core.links.at(hoarder)));
    h.feed(sender, datagram(test_mac(3), 9, "now"));
    h.pass();
    EXPECT_EQ(h.take(hoarder), datagram(test_mac(1), 9, "now"));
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
    // Pending connections and logins alone take no part of the budget; the
    // shares of those that do add up to the budget at most.
    for (int i = 0; i < 100; ++i) {
        ASSERT_NE(h.admit_from(true, "10.0." + std::to_string(i) + ".1"), 0u);
        ASSERT_NE(h.admit_from(false, "10.1." + std::to_string(i) + ".1"), 0u);
    }
    h.pass();
    EXPECT_EQ(h.core.sources(), 204u);
    EXPECT_EQ(h.core.sharing_sources(), 4u);
    EXPECT_EQ(h.core.source_share(), share);
    EXPECT_LE(h.core.source_share() * h.core.sharing_sources(), kQueuedBytesBudget);
    (void)a;
    (void)b;
}

TEST(ServerBudget, AFloodAtOnePlayerLeavesRoomForTheOthersDatagrams) {
    // Player 1 floods player 2 with small datagrams far past what 2's
    // reader takes, on one link or split over the 32 a source may hold,
    // each of them then below the heavy-sender rate; player 3 sends 2 one
    // datagram a pass. 2 reads a little each pass, less than the flood
    // brings.
    struct Case {
        int links;
        int per_link;  // datagrams a pass
    };
    for (const Case c : {Case{1, 2000}, Case{static_cast<int>(kMaxLinksPerSource), 32}}) {
        SCOPED_TRACE(c.links);
        RelayHarness h;
        h.in_group(1);
        h.in_group(2);
        h.in_group(3);
        std::vector<uint32_t> flooders;
        for (int i = 0; i < c.links; ++i) {
            flooders.push_back(h.pdp(1, static_cast<uint16_t>(100 + i)));
        }
        const uint32_t victim = h.pdp(2, 9);
        const uint32_t honest = h.pdp(3, 9);
        std::string flood;
        for (int i = 0; i < c.per_link; ++i) {
            flood += datagram(test_mac(2), 9, std::string(65, 'f'));
        }
        if (c.links > 1) {
            ASSERT_LT(flood.size() * 100, kHeavySenderBytesPerSecond);  // a link alone is not heavy
        }
        size_t honest_sent = 0;
        size_t honest_seen = 0;
        const Bytes honest_record = datagram(test_mac(3), 9, std::string(100, 'h'));
        for (int pass = 0; pass < 300; ++pass) {
            h.advance_ms(10);
            for (const uint32_t flooder : flooders) {
                h.feed(flooder, flood);
            }
            h.feed(honest, datagram(test_mac(2), 9, std::string(100, 'h')));
            ++honest_sent;
            h.pass();
            // The reader takes 40 KiB a pass, 4 MiB a second.
            Connection& v = *h.find(victim);
            const size_t taken = std::min<size_t>(v.output.size(), 40 * 1024);
            const std::string part = v.output.substr(0, taken);
            h.core.sent_output(v, taken);
            for (size_t at = part.find(honest_record); at != std::string::npos;
                 at = part.find(honest_record, at + 1)) {
                ++honest_seen;
            }
            ASSERT_LE(v.output.size(), kOutputLimit + 20000u);
        }
        // What is still queued arrives too.
        const std::string rest = h.take(victim);
        for (size_t at = rest.find(honest_record); at != std::string::npos; at = rest.find(honest_record, at + 1)) {
            ++honest_seen;
        }
        EXPECT_EQ(honest_seen, honest_sent);
        EXPECT_GT(h.core.dropped, 0u);  // the flood's own excess
    }
}

// The server's core with its reading: what each connection's client sent
// waits on the wire, and a pass reads it as the server thread does (a link
// only while it asks to be read, each read no larger than its allowance).
// Players come from any numeric address, so that many sources are cheap.
struct ReadingHarness : RelayHarness {
    // A client that sends one record again and again without end.
    struct Endless {
        std::string record;
        size_t at = 0;
    };
    std::map<uint32_t, std::string> wire;
    std::map<uint32_t, Endless> endless;

    uint32_t player_at(const std::string& host, const Mac& mac, const std::string& group) {
        const uint32_t id = admit_from(false, host);
        feed(id, ctl::login(mac, "p" + std::to_string(mac[5]), "QRZX31740") + ctl::connect(group));
        pass();
        return id;
    }
    uint32_t link_at(const std::string& host, InitType type, const Mac& mac, uint16_t port, const Mac& peer = {},
                     uint16_t peer_port = 0) {
        const uint32_t id = admit_from(true, host);
        feed(id, relay::init(type, mac, port, peer, peer_port));
        pass();
        return id;
    }
    // Up to `most` bytes of what the connection's client sent.
    std::string sent_part(uint32_t id, size_t most) {
        if (const auto e = endless.find(id); e != endless.end()) {
            std::string out;
            while (out.size() < most) {
                const size_t n = std::min(most - out.size(), e->second.record.size() - e->second.at);
                out.append(e->second.record, e->second.at, n);
                e->second.at = (e->second.at + n) % e->second.record.size();
            }
            return out;
        }
        std::string& bytes = wire[id];
        std::string out = bytes.substr(0, most);
        bytes.erase(0, out.size());
        return out;
    }
    void read_pass() {
        for (auto& [id, bytes] : wire) {
            if (h_is_client(id) && !bytes.empty()) {
                feed(id, bytes);
                bytes.clear();
            }
        }
        for (auto& [id, link] : core.links) {
            if (link.closing || !core.link_wants_input(link)) {
                continue;
            }
            for (int i = 0; i < kReadsPerPass && link.input.size() <= kInputReadLimit && core.may_read_link(link);
                 ++i) {
                const size_t allowance = core.read_allowance(link, true);
                const std::string part = sent_part(id, allowance);
                if (part.empty()) {
                    break;
                }
                core.take_input(link, part.data(), part.size(), now);
                if (part.size() < allowance) {
                    break;
                }
            }
        }
        pass();
    }
    bool h_is_client(uint32_t id) const { return core.clients.contains(id); }
    // What every source's shared links hold, by source.
    std::map<std::string, uint64_t> holdings() const {
        std::map<std::string, uint64_t> out;
        for (const auto& [id, link] : core.links) {
            if (link.shared) {
                out[link.source] += link.held;
            }
        }
        return out;
    }
    // The shares bound what is held: no source past its own, all of them
    // within the budget.
    void expect_within_shares(const std::string& when) {
        uint64_t total = 0;
        for (const auto& [source, held] : holdings()) {
            EXPECT_LE(held, core.source_share()) << source << " " << when;
            total += held;
        }
        EXPECT_LE(total, kQueuedBytesBudget) << when;
    }
    void ping_everyone() {
        for (auto& [id, client] : core.clients) {
            if (client.logged_in) {
                feed(id, ctl::ping());
            }
        }
    }
};

// Two honest players, a and b, from addresses of their own in group H: a
// datagram socket each on port 7 and a stream from b to a.
struct HonestPair {
    static constexpr uint8_t kA = 0xA1;
    static constexpr uint8_t kB = 0xB1;
    explicit HonestPair(ReadingHarness& h) : h(h) {
        a = h.player_at("198.51.100.1", test_mac(kA), "H");
        b = h.player_at("198.51.100.2", test_mac(kB), "H");
        a_pdp = h.link_at("198.51.100.1", InitType::Pdp, test_mac(kA), 7);
        b_pdp = h.link_at("198.51.100.2", InitType::Pdp, test_mac(kB), 7);
        h.link_at("198.51.100.1", InitType::PtpListen, test_mac(kA), 20);
        b_stream = h.link_at("198.51.100.2", InitType::PtpConnect, test_mac(kB), 21, test_mac(kA), 20);
        a_stream = h.link_at("198.51.100.1", InitType::PtpAccept, test_mac(kA), 20, test_mac(kB), 21);
        h.take(a_stream);
        h.take(b_stream);
    }
    // One datagram each way, sent on the wire.
    void send_datagrams() {
        h.wire[a_pdp] += datagram(test_mac(kB), 7, "from a " + std::to_string(sent));
        h.wire[b_pdp] += datagram(test_mac(kA), 7, "from b " + std::to_string(sent));
        sent += 1;
    }
    // b streams `bytes` to a in blocks of 4000.
    void stream(size_t bytes) {
        for (size_t at = 0; at < bytes; at += 4000) {
            h.wire[b_stream] += block(std::string(std::min<size_t>(4000, bytes - at), 's'));
        }
    }
    // What reached each of them: datagrams counted, the stream's payload
    // summed.
    void read(bool a_reads = true) {
        for (const bool to_a : {true, false}) {
            if (to_a && !a_reads) {
                continue;
            }
            const std::string got = h.take(to_a ? a_pdp : b_pdp);
            const Mac from = test_mac(to_a ? kB : kA);
            for (size_t at = 0; got.size() - at >= relay::kPdpHeaderSize;) {
                const uint32_t length = wire::get32(got, at + 10);
                (to_a ? a_got : b_got) += wire::get_mac(got, at) == from ? 1 : 0;
                at += relay::kPdpHeaderSize + length;
            }
        }
        if (a_reads) {
            const std::string got = h.take(a_stream);
            stream_in += got;
            for (size_t at = 0; stream_in.size() - at >= relay::kBlockHeaderSize;) {
                const uint32_t length = wire::get32(stream_in, at);
                if (stream_in.size() - at - relay::kBlockHeaderSize < length) {
                    stream_in.erase(0, at);
                    at = 0;
                    break;
                }
                streamed += length;
                at += relay::kBlockHeaderSize + length;
                if (stream_in.size() - at < relay::kBlockHeaderSize) {
                    stream_in.erase(0, at);
                    break;
                }
            }
        }
    }
    // Passes of 10 ms in which both read all they get.
    void run(int passes) {
        for (int pass = 0; pass < passes; ++pass) {
            h.advance_ms(10);
            h.read_pass();
            read();
        }
    }
    bool all_there() const { return !h.gone(a) && !h.gone(b) && !h.gone(a_stream) && !h.gone(b_stream); }

    ReadingHarness& h;
    uint32_t a = 0, b = 0, a_pdp = 0, b_pdp = 0, a_stream = 0, b_stream = 0;
    size_t sent = 0, a_got = 0, b_got = 0, streamed = 0;
    std::string stream_in;
};

TEST(ServerBudget, SourcesHoldingUnreadStreamsLeaveAnHonestPairItsShare) {
    // Many sources, each a player whose two streams to itself are sent
    // blocks without end on both ends and never read, beside an honest
    // pair. The hoarders fill their shares and stop there; the honest pair's
    // datagrams all arrive, its 100 KB stream within a few passes, and a
    // pause of 40 s with 600 KB on the way loses nothing.
    struct Case {
        const char* what;
        int sources;
        std::function<std::string(int)> host;
    };
    const auto hex = [](int i) {
        char text[8];
        std::snprintf(text, sizeof text, "%x", i);
        return std::string(text);
    };
    const Case cases[] = {
        {"70 IPv4 addresses", 70, [](int i) { return "10.0." + std::to_string(i) + ".1"; }},
        {"200 IPv6 /56s of one /48", 200, [&](int i) { return "2001:db8:0:" + hex(i) + "00::1"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadingHarness h;
        HonestPair pair(h);
        Bytes hoard_block;
        wire::put32(hoard_block, static_cast<uint32_t>(relay::kMaxBlock));
        hoard_block.append(relay::kMaxBlock, 'h');
        for (int i = 0; i < c.sources; ++i) {
            const Mac mac{2, 0x0A, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            h.player_at(c.host(i), mac, "X");
            for (uint16_t k = 0; k < 2; ++k) {
                const uint16_t from = static_cast<uint16_t>(1000 + k);
                const uint16_t to = static_cast<uint16_t>(2000 + k);
                const uint32_t connector = h.link_at(c.host(i), InitType::PtpConnect, mac, from, mac, to);
                const uint32_t accepter = h.link_at(c.host(i), InitType::PtpAccept, mac, to, mac, from);
                h.endless[connector] = {hoard_block};
                h.endless[accepter] = {hoard_block};
            }
        }
        ASSERT_EQ(h.core.sharing_sources(), static_cast<size_t>(c.sources) + 2);
        // The hoarders fill what they may.
        for (int pass = 0; pass < 100; ++pass) {
            h.advance_ms(10);
            h.read_pass();
        }
        h.expect_within_shares("filled");
        EXPECT_GT(h.core.queued(), kQueuedBytesBudget * 9 / 10);

        pair.stream(100000);
        int passes_to_stream = 0;
        for (int pass = 0; pass < 100; ++pass) {
            h.advance_ms(10);
            pair.send_datagrams();
            h.read_pass();
            pair.read();
            if (pair.streamed < 100000) {
                passes_to_stream = pass + 1;
            }
        }
        h.expect_within_shares("honest traffic");
        EXPECT_EQ(pair.a_got, pair.sent);
        EXPECT_EQ(pair.b_got, pair.sent);
        EXPECT_EQ(pair.streamed, 100000u);
        EXPECT_LE(passes_to_stream, 5);

        // a pauses for 40 s with 600 KB on the way and ten datagrams for it.
        pair.stream(600000);
        for (int step = 0; step < 40; ++step) {
            h.advance_ms(1000);
            h.ping_everyone();
            if (step < 10) {
                pair.send_datagrams();
            }
            h.read_pass();
            pair.read(false);
        }
        ASSERT_TRUE(pair.all_there());
        pair.run(50);
        EXPECT_EQ(pair.a_got, pair.sent);
        EXPECT_EQ(pair.streamed, 700000u);
        h.expect_within_shares("after the pause");
    }
}

TEST(ServerBudget, PendingConnectionsAndIdleLoginsTakeNoShare) {
    // Strangers from 255 sources that only open relay connections (some
    // with part of an init) or only log in take nothing from an honest
    // pair's share; a reader of it pausing 40 s with 600 KB waiting keeps
    // its stream and gets every datagram.
    struct Case {
        const char* what;
        bool logins;
    };
    for (const Case c : {Case{"255 pending relay connections", false}, Case{"200 idle logins", true}}) {
        SCOPED_TRACE(c.what);
        ReadingHarness h;
        HonestPair pair(h);
        const auto strangers = [&] {
            for (int i = 0; i < (c.logins ? 200 : 255); ++i) {
                const std::string host = "10.1." + std::to_string(i) + ".1";
                if (c.logins) {
                    h.player_at(host, Mac{2, 0x0B, 0, 0, 0, static_cast<uint8_t>(i)}, "");
                } else {
                    const uint32_t id = h.admit_from(true, host);
                    ASSERT_NE(id, 0u);
                    h.feed(id, relay::init(InitType::Pdp, Mac{2, 0x0B, 0, 0, 0, 1}, 9, {}, 0).substr(0, i % 24));
                }
            }
        };
        strangers();
        h.pass();
        EXPECT_EQ(h.core.sharing_sources(), 2u);
        EXPECT_EQ(h.core.source_share(), kQueuedBytesBudget / 2);
        pair.stream(600000);
        for (int step = 0; step < 40; ++step) {
            h.advance_ms(1000);
            h.ping_everyone();
            if (step % 4 == 0 && !c.logins) {
                strangers();  // the pending ones come again as they time out
            }
            if (step < 10) {
                pair.send_datagrams();
            }
            h.read_pass();
            pair.read(false);
            EXPECT_EQ(h.core.sharing_sources(), 2u) << step;
        }
        ASSERT_TRUE(pair.all_there());
        pair.run(50);
        EXPECT_EQ(pair.a_got, pair.sent);
        EXPECT_EQ(pair.b_got, pair.sent);
        EXPECT_EQ(pair.streamed, 600000u);
    }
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

TEST(ServerBudget, WhatASourceHeldBeforeOthersCameIsGivenBackOnceItsReaderStalls) {
    // Player 1's datagram link holds a backlog its reader never takes,
    // within its share while few sources share the budget. Once many more
    // come, the share is smaller than what it holds: the link closes after
    // the stall time, and only that link.
    for (const int others : {0, 200}) {
        SCOPED_TRACE(others);
        ReadingHarness h;
        h.in_group(1, "");
        h.in_group(2, "");
        const uint32_t stalled = h.pdp(1, 9);
        const uint32_t idle = h.pdp(2, 9);
        h.core.queue_output(*h.find(stalled), std::string(1 << 20, 'q'));
        for (int i = 0; i < others; ++i) {
            const std::string host = "10.2." + std::to_string(i) + ".1";
            const Mac mac{2, 0x0D, 0, 0, 0, static_cast<uint8_t>(i)};
            h.player_at(host, mac, "");
            h.link_at(host, InitType::Pdp, mac, 9);
        }
        EXPECT_EQ(h.core.memory_wanted(*h.find(stalled)), others > 0);
        const LogMark mark;
        for (int step = 0; step < 4; ++step) {
            h.advance_ms(10000);
            h.ping_everyone();
            h.pass();
        }
        EXPECT_EQ(h.gone(stalled), others > 0);
        EXPECT_FALSE(h.gone(idle));
        EXPECT_EQ(mark.count("closing datagram socket 02:00:00:00:00:01 port 9: its reader takes nothing"),
                  others > 0 ? 1u : 0u);
    }
}

}  // namespace
}  // namespace adhoc_test
