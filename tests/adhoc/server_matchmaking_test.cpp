// The server's matchmaking, pass by pass: logins, ids, groups, scans, chat
// and the framing of what players send.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "server_test_support.h"

namespace adhoc_test {
namespace {

using namespace kelvane::adhoc;

TEST(ServerLogin, RefusesBadAddressesAndProductCodes) {
    struct Case {
        Mac mac;
        std::string product;
        bool accepted;
    };
    const Case cases[] = {
        {test_mac(1), "QRZX31740", true},
        {Mac{0, 0, 0, 0, 0, 1}, "QRZX31740", true},
        {test_mac(1), "QRZX3174", false},
        {test_mac(1), "QRZx31740", false},
        {Mac{2, 0, 0, 0, 0, 0}, "QRZX31740", false},
        {Mac{0, 0, 0, 0, 0, 0}, "QRZX31740", false},
        // Group addresses would let a player send as the broadcast address.
        {kBroadcastMac, "QRZX31740", false},
        {Mac{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, "QRZX31740", false},
        {Mac{0x03, 0, 0, 0, 0, 1}, "QRZX31740", false},
    };
    for (const Case& c : cases) {
        CoreHarness h;
        const LogMark mark;
        const uint32_t id = h.player(c.mac, "someone", 1, c.product);
        if (!c.accepted) {
            // Told why, then closed once that is sent.
            EXPECT_EQ(h.take(id), ctl::server_notice("bad address or product code"));
            h.pass();
        }
        EXPECT_EQ(!h.gone(id), c.accepted) << format_mac(c.mac) << " " << c.product;
        EXPECT_EQ(mark.count("refused a login from 127.0.0.1: bad address or product code"), c.accepted ? 0u : 1u);
    }
}

TEST(ServerLogin, ASecondLoginOnTheConnectionChangesNothing) {
    CoreHarness h;
    const uint32_t id = h.player(test_mac(1), "first");
    const LogMark mark;
    h.feed(id, ctl::login(test_mac(2), "second", "QRZX31740"));
    h.pass();
    const auto& c = h.core.clients.at(id);
    EXPECT_EQ(c.name, "first");
    EXPECT_EQ(c.mac, test_mac(1));
    EXPECT_TRUE(mark.lines().empty());
}

TEST(ServerLogin, ClosesOnUnexpectedOpcodes) {
    struct Case {
        bool logged_in;
        Bytes message;
        const char* line;
    };
    const Case cases[] = {
        {false, ctl::connect("G"), "unexpected opcode 2"},
        {false, ctl::scan(), "unexpected opcode 4"},
        {true, Bytes(1, 5), "unexpected opcode 5"},
        {true, Bytes(1, 6), "unexpected opcode 6"},
        {true, Bytes(1, static_cast<char>(200)), "unexpected opcode 200"},
    };
    for (const Case& c : cases) {
        CoreHarness h;
        const uint32_t id = c.logged_in ? h.player(test_mac(1), "a") : h.client();
        const LogMark mark;
        h.feed(id, c.message);
        h.pass();
        EXPECT_TRUE(h.gone(id)) << c.line;
        EXPECT_EQ(mark.count(std::string("closing a connection from 127.0.0.1: ") + c.line), 1u);
    }
}

TEST(ServerLogin, ActsOnMessagesOnceComplete) {
    CoreHarness h;
    const uint32_t id = h.client();
    const Bytes login = ctl::login(test_mac(1), "split", "QRZX31740");
    h.feed(id, login.substr(0, 100));
    h.pass();
    EXPECT_FALSE(h.core.clients.at(id).logged_in);
    h.feed(id, login.substr(100) + ctl::connect("G"));
    h.pass();
    const auto& c = h.core.clients.at(id);
    EXPECT_TRUE(c.logged_in);
    EXPECT_EQ(c.group, std::optional<std::string>("G"));
    // The ping answers the login, before anything of the group.
    EXPECT_EQ(h.take(id), ctl::ping() + bssid(test_mac(1)));
}

TEST(ServerLogin, PlayerIdsComeFromTheCounterOnly) {
    CoreHarness h;
    // Distinct public-looking addresses would have given address-made ids.
    const uint32_t a = h.player(test_mac(1), "a", 1);
    const uint32_t b = h.player(test_mac(2), "b", 2);
    const uint32_t c = h.player(test_mac(3), "c", 2);
    EXPECT_EQ(h.core.clients.at(a).player_id, 1u);
    EXPECT_EQ(h.core.clients.at(b).player_id, 2u);
    EXPECT_EQ(h.core.clients.at(c).player_id, 3u);
}

TEST(ServerLogin, AnEmptyNicknameIsTheMacText) {
    CoreHarness h;
    const uint32_t a = h.player(test_mac(1), "");
    const uint32_t b = h.player(test_mac(2), "b");
    h.feed(a, ctl::connect("G"));
    h.pass();
    h.take(a);
    h.feed(b, ctl::connect("G"));
    h.pass();
    EXPECT_EQ(h.take(b).substr(0, ctl::kConnectPeerSize), connect_peer("02:00:00:00:00:01", test_mac(1), 1));
    const ServerStatus status = h.core.publish(h.now, h.now);
    ASSERT_EQ(status.players.size(), 2u);
    EXPECT_EQ(status.players[0].name, "02:00:00:00:00:01");
}

TEST(ServerLogin, ALongNicknameIsKeptWholeAndSentAs127Characters) {
    CoreHarness h;
    const std::string name(128, 'n');
    const uint32_t a = h.player(test_mac(1), "");
    h.feed(a, ctl::connect("G"));
    h.pass();
    h.take(a);
    const uint32_t b = h.client();
    Bytes login = ctl::login(test_mac(2), "", "QRZX31740");
    login.replace(7, 128, name);
    h.feed(b, login + ctl::connect("G"));
    h.pass();
    EXPECT_EQ(h.core.clients.at(b).name, name);
    EXPECT_EQ(h.take(a), connect_peer(name.substr(0, 127), test_mac(2), 2));
}

TEST(ServerIdentity, AMacBelongsToTheHostThatHoldsIt) {
    CoreHarness h;
    const uint32_t first = h.player(test_mac(1), "first", 1);
    h.feed(first, ctl::connect("G"));
    h.pass();
    h.take(first);

    // From another host: refused, and the holder stays.
    const LogMark mark;
    const uint32_t stranger = h.player(test_mac(1), "stranger", 9);
    EXPECT_EQ(h.take(stranger), ctl::server_notice("02:00:00:00:00:01 is logged in from another address"));
    h.pass();
    EXPECT_TRUE(h.gone(stranger));
    EXPECT_EQ(mark.count("refused a login from 127.0.0.9: 02:00:00:00:00:01 is logged in from another address"), 1u);
    ASSERT_FALSE(h.gone(first));

    // From the same host: a reconnect replaces the older connection.
    const uint32_t other = h.player(test_mac(2), "other", 2);
    h.feed(other, ctl::connect("G"));
    h.pass();
    h.take(other);
    const uint32_t again = h.player(test_mac(1), "again", 1);
    EXPECT_TRUE(h.gone(first));
    EXPECT_EQ(mark.count("first logged in again; closing the older connection"), 1u);
    EXPECT_EQ(h.take(other), disconnect_peer(1));
    EXPECT_FALSE(h.core.clients.at(again).group.has_value());
}

TEST(ServerGroups, AJoinerMeetsTheMembersInOrder) {
    CoreHarness h;
    const uint32_t a = h.player(test_mac(1), "a");
    const uint32_t b = h.player(test_mac(2), "b");
    h.feed(a, ctl::connect("G"));
    h.pass();
    EXPECT_EQ(h.take(a), bssid(test_mac(1)));  // an empty group: the joiner hosts it
    h.feed(b, ctl::connect("G"));
    h.pass();
    h.take(a);
    h.take(b);

    const uint32_t c = h.player(test_mac(3), "c");
    h.feed(c, ctl::connect("G"));
    h.pass();
    EXPECT_EQ(h.take(a), connect_peer("c", test_mac(3), 3));
    EXPECT_EQ(h.take(b), connect_peer("c", test_mac(3), 3));
    EXPECT_EQ(h.take(c), connect_peer("a", test_mac(1), 1) + connect_peer("b", test_mac(2), 2) + bssid(test_mac(1)));

    // The host leaves; the group keeps its MAC for later joiners and scans.
    const LogMark mark;
    h.feed(a, ctl::disconnect());
    h.pass();
    EXPECT_EQ(h.take(b), disconnect_peer(1));
    EXPECT_EQ(h.take(c), disconnect_peer(1));
    EXPECT_EQ(mark.count("a left group G"), 1u);
    h.feed(a, ctl::scan());
    h.pass();
    EXPECT_EQ(h.take(a), scan_result("G", test_mac(1)) + Bytes(1, 5));
}

TEST(ServerGroups, ScansListTheGroupsOfTheOwnGameInOrder) {
    CoreHarness h;
    const uint32_t a = h.player(test_mac(1), "a");
    const uint32_t b = h.player(test_mac(2), "b");
    const uint32_t c = h.player(test_mac(3), "c", 1, "OTHER0001");
    h.feed(a, ctl::scan());
    h.pass();
    EXPECT_EQ(h.take(a), Bytes(1, 5));
    h.feed(a, ctl::connect("ZED"));
    h.feed(b, ctl::connect("ALPHA"));
    h.feed(c, ctl::connect("BETA"));
    h.pass();
    h.take(a);
    h.feed(a, ctl::scan());
    h.pass();
    EXPECT_EQ(h.take(a), scan_result("ALPHA", test_mac(2)) + scan_result("ZED", test_mac(1)) + Bytes(1, 5));

    // The last member leaving takes the group out of later scans.
    h.feed(b, ctl::disconnect());
    h.pass();
    h.feed(a, ctl::scan());
    h.pass();
    EXPECT_EQ(h.take(a), scan_result("ZED", test_mac(1)) + Bytes(1, 5));
}

TEST(ServerGroups, EqualNamesOfOtherGamesNeverMeet) {
    CoreHarness h;
    const uint32_t a = h.player(test_mac(1), "a");
    const uint32_t b = h.player(test_mac(2), "b", 1, "OTHER0001");
    h.feed(a, ctl::connect("G"));
    h.feed(b, ctl::connect("G"));
    h.pass();
    EXPECT_EQ(h.take(a), bssid(test_mac(1)));
    EXPECT_EQ(h.take(b), bssid(test_mac(2)));
    EXPECT_EQ(h.core.groups.size(), 2u);
}

TEST(ServerGroups, ChatReachesTheOtherMembersOnly) {
    CoreHarness h;
    const uint32_t a = h.player(test_mac(1), "alice");
    const uint32_t b = h.player(test_mac(2), "bob");
    const uint32_t outsider = h.player(test_mac(3), "eve");
    h.feed(outsider, Bytes(1, 7) + std::string(64, 'x'));  // outside a group: dropped
    h.feed(a, ctl::connect("G"));
    h.feed(b, ctl::connect("G"));
    h.pass();
    h.take(a);
    h.take(b);
    h.feed(a, Bytes(1, 7) + std::string(64, 'm'));
    h.pass();
    Bytes expected = chat(std::string(63, 'm'));
    wire::put_text(expected, "alice", 128);
    EXPECT_EQ(h.take(b), expected);
    EXPECT_EQ(h.take(a), "");
    EXPECT_EQ(h.take(outsider), "");
}

TEST(ServerGroups, NamesInTheLogAreEscaped) {
    CoreHarness h;
    const LogMark mark;
    h.player(test_mac(1), "evil\n[adhoc-server] forged");
    EXPECT_EQ(mark.count("evil\\x0a[adhoc-server] forged (02:00:00:00:00:01, QRZX31740) logged in from 127.0.0.1"), 1u);
    for (const std::string& line : mark.lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

TEST(ServerTimeouts, SilentConnectionsAreClosed) {
    CoreHarness h;
    const uint32_t anonymous = h.client();
    const uint32_t silent = h.player(test_mac(1), "silent");
    const uint32_t pinging = h.player(test_mac(2), "pinging");
    const uint32_t member = h.player(test_mac(3), "member");
    h.feed(silent, ctl::connect("G"));
    h.feed(member, ctl::connect("G"));
    h.pass();
    h.take(member);
    const LogMark mark;
    h.advance_ms(5001);
    h.pass();
    EXPECT_TRUE(h.gone(anonymous));
    EXPECT_TRUE(mark.lines().empty());  // closed without a word
    for (int i = 0; i < 5; ++i) {
        h.advance_ms(5000);
        h.feed(pinging, ctl::ping());
        h.feed(member, ctl::ping());
        h.pass();
    }
    h.advance_ms(5000);
    h.pass();
    EXPECT_TRUE(h.gone(silent));
    EXPECT_FALSE(h.gone(pinging));
    EXPECT_EQ(mark.count("silent timed out"), 1u);
    EXPECT_EQ(h.take(member), disconnect_peer(1));
}

TEST(ServerBackPressure, APlayerThatDoesNotReadIsDisconnected) {
    CoreHarness h;
    const uint32_t a = h.player(test_mac(1), "slow");
    h.feed(a, ctl::connect("G"));
    h.pass();
    const LogMark mark;
    // Its output holds nearly all it may; dropped in the middle of a scan's
    // answer, the player takes its group with it.
    h.core.queue_output(*h.find(a), std::string(kOutputLimit - 8, 'q'));
    h.feed(a, ctl::scan());
    h.pass();
    EXPECT_TRUE(h.gone(a));
    EXPECT_TRUE(h.core.groups.empty());
    EXPECT_EQ(mark.count("slow is not reading; disconnecting"), 1u);
}

// What a client makes of the records it was sent: the peers it holds by
// player id, in order of arrival.
struct PeerView {
    std::map<uint32_t, Mac> peers;
    size_t chats = 0;
    std::map<std::string, size_t> chats_from;
    size_t bssids = 0;
    size_t scan_completes = 0;
    void read(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const auto opcode = static_cast<uint8_t>(bytes[at]);
            const size_t size = ctl::server_message_size(opcode);
            ASSERT_NE(size, 0u) << "opcode " << int(opcode);
            ASSERT_LE(at + size, bytes.size());
            const std::string_view record(bytes.data() + at, size);
            if (opcode == ctl::kConnectPeer) {
                peers[wire::get32(record, 135)] = wire::get_mac(record, 129);
            } else if (opcode == ctl::kDisconnectPeer) {
                peers.erase(wire::get32(record, 1));
            } else if (opcode == ctl::kChat) {
                ++chats;
                ++chats_from[wire::get_text(record, 65, ctl::kNicknameWidth)];
            } else if (opcode == ctl::kConnectBssid) {
                ++bssids;
            } else if (opcode == ctl::kScanComplete) {
                ++scan_completes;
            }
            at += size;
        }
    }
};

// The other members of the group as the server holds them, by player id.
std::map<uint32_t, Mac> members_of(CoreHarness& h, uint32_t except, const std::string& group) {
    std::map<uint32_t, Mac> out;
    for (const auto& [id, c] : h.core.clients) {
        if (id != except && !c.closing && c.group == group) {
            out[c.player_id] = c.mac;
        }
    }
    return out;
}

TEST(ServerGroups, AMemberDroppedWhileANewcomerJoinsIsNeverAnnouncedAsPresent) {
    CoreHarness h;
    const uint32_t a = h.player(test_mac(1), "a", 1);
    const uint32_t b = h.player(test_mac(2), "b", 2);
    const uint32_t c = h.player(test_mac(3), "c", 3);
    h.feed(a, ctl::connect("G"));
    h.feed(b, ctl::connect("G"));
    h.pass();
    h.take(a);
    PeerView b_view;
    b_view.read(h.take(b));
    // a has no room left for the newcomer's notice: it is dropped on it.
    h.core.queue_output(*h.find(a), std::string(kOutputLimit - 50, 'q'));
    h.feed(c, ctl::connect("G"));
    h.pass();
    EXPECT_TRUE(h.gone(a));
    PeerView c_view;
    c_view.read(h.take(c));
    b_view.read(h.take(b));
    EXPECT_EQ(c_view.peers, members_of(h, c, "G"));
    EXPECT_EQ(c_view.peers.size(), 1u);
    EXPECT_EQ(c_view.bssids, 1u);
    EXPECT_EQ(b_view.peers, members_of(h, b, "G"));
}

TEST(ServerGroups, ALeaveAndAJoinOfOnePlayerInOnePassAreCoalesced) {
    struct Case {
        const char* what;
        std::string (*b_sends)();
        bool c_joins_and_leaves;
        Bytes a_hears;  // a's records in that pass; 2 and 3 are b's and c's ids
    };
    const Case cases[] = {
        {"b leaves and comes back", [] { return ctl::disconnect() + ctl::connect("G"); }, false, ""},
        {"b joins G again", [] { return ctl::connect("G"); }, false, ""},
        {"b leaves", [] { return ctl::disconnect(); }, false, disconnect_peer(2)},
        {"c comes and goes", [] { return std::string(); }, true, ""},
    };
    for (const Case& k : cases) {
        CoreHarness h;
        const uint32_t a = h.player(test_mac(1), "a", 1);
        const uint32_t b = h.player(test_mac(2), "b", 2);
        const uint32_t c = h.player(test_mac(3), "c", 3);
        h.feed(a, ctl::connect("G"));
        h.feed(b, ctl::connect("G"));
        h.pass();
        h.take(a);
        h.take(b);
        h.feed(b, k.b_sends());
        if (k.c_joins_and_leaves) {
            h.feed(c, ctl::connect("G") + ctl::disconnect());
        }
        h.pass();
        EXPECT_EQ(h.take(a), k.a_hears) << k.what;
        if (k.b_sends().size() > 1) {
            // The one who came back hears the group anew.
            EXPECT_EQ(h.take(b), connect_peer("a", test_mac(1), 1) + bssid(test_mac(1))) << k.what;
        }
    }
}

// Players m0, m1, .. in full groups G, G1, G2, .., as many from each host
// as a source may hold.
struct Members {
    explicit Members(CoreHarness& h, size_t size, uint8_t first_host = 1) : h(h) {
        for (size_t i = 0; i < size; ++i) {
            const uint8_t host = static_cast<uint8_t>(first_host + i / kMaxPlayersPerSource);
            const Mac mac{0x02, 0, 0, 0x10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
            ids.push_back(h.player(mac, "m" + std::to_string(i), host));
            const size_t group = i / kMaxGroupMembers;
            h.feed(ids.back(), ctl::connect(group == 0 ? "G" : "G" + std::to_string(group)));
        }
        h.pass();
    }
    CoreHarness& h;
    std::vector<uint32_t> ids;
};

Bytes chat_record(const std::string& text) {
    Bytes out(1, static_cast<char>(ctl::kChat));
    wire::put_text(out, text, ctl::kChatWidth);
    return out;
}

TEST(ServerFairness, EachSenderIsLimitedAndOnlyTheSenderPays) {
    // An honest pair a and b; a stranger e in their group floods one kind of
    // request for three seconds of the server's clock. The pair is never
    // dropped, hears what it must, and what e makes reach a stays at its
    // rate; the excess is dropped, or e closed.
    struct Case {
        const char* what;
        Bytes flood;  // sent by e in every pass
        bool stranger_closed;
        size_t most_chats_at_a;  // over the three seconds
    };
    std::string chats;
    for (int i = 0; i < 100; ++i) {
        chats += chat_record("spam " + std::to_string(i));
    }
    std::string rejoins;
    for (int i = 0; i < 20; ++i) {
        rejoins += ctl::disconnect() + ctl::connect("G");
    }
    const Case cases[] = {
        {"chat", chats, false, static_cast<size_t>(kChatBurst + 3 * kChatsPerSecond + 1)},
        {"joins and leaves", rejoins, true, 0},
        {"scans", std::string(100, static_cast<char>(ctl::kScan)), false, 0},
    };
    for (const Case& c : cases) {
        CoreHarness h;
        const LogMark mark;
        const uint32_t a = h.player(test_mac(1), "a", 1);
        const uint32_t b = h.player(test_mac(2), "b", 2);
        const uint32_t e = h.player(test_mac(3), "e", 3);
        for (const uint32_t id : {a, b, e}) {
            h.feed(id, ctl::connect("G"));
        }
        h.pass();
        PeerView a_view;
        PeerView e_view;
        PeerView b_view;
        a_view.read(h.take(a));
        b_view.read(h.take(b));
        e_view.read(h.take(e));
        size_t scans_sent = 0;
        for (int pass = 0; pass < 150; ++pass) {
            h.advance_ms(20);
            if (!h.gone(e)) {
                h.feed(e, c.flood);
                scans_sent += c.flood[0] == static_cast<char>(ctl::kScan) ? c.flood.size() : 0;
            }
            if (pass % 25 == 0) {
                h.feed(a, chat_record("hello b") + ctl::ping());
                h.feed(b, ctl::ping());
            }
            h.pass();
            a_view.read(h.take(a));
            e_view.read(h.take(e));
            ASSERT_FALSE(h.gone(a)) << c.what;
            ASSERT_FALSE(h.gone(b)) << c.what;
        }
        b_view.read(h.take(b));
        EXPECT_EQ(b_view.chats_from["a"], 6u) << c.what << ": the honest chat all arrived";
        EXPECT_EQ(h.gone(e), c.stranger_closed) << c.what;
        EXPECT_LE(a_view.chats, c.most_chats_at_a) << c.what;
        EXPECT_EQ(a_view.peers, members_of(h, a, "G")) << c.what;
        if (c.stranger_closed) {
            EXPECT_EQ(mark.count("e changes groups far faster than any game; disconnecting"), 1u) << c.what;
        }
        if (scans_sent > 0) {
            // Answered at the scan rate, and the last one owed is answered.
            EXPECT_LE(e_view.scan_completes, static_cast<size_t>(kScanBurst + 3 * kScansPerSecond + 1));
            EXPECT_GE(e_view.scan_completes, static_cast<size_t>(3 * kScansPerSecond));
        }
    }
}

TEST(ServerFairness, AFullGroupOfFloodersNeverSendsOneMemberMoreThanTheFigureInASecond) {
    // Every player but one floods chat, scans and rejoins of the honest
    // one's full group as fast as its own limits let it; the honest one
    // reads everything. No second of the server's clock carries more than
    // the figure to it, it is never dropped, and when the flood ends its
    // view of the group is the server's.
    CoreHarness h;
    Members g(h, kMaxServerClients);
    const uint32_t honest = g.ids.front();
    ASSERT_EQ(h.core.clients.size(), kMaxServerClients);
    std::string chats;
    for (int i = 0; i < 40; ++i) {
        chats += chat_record("flood");
    }
    PeerView view;
    std::vector<std::pair<int64_t, size_t>> arrivals;  // time, bytes
    constexpr int kPassMs = 10;
    for (int pass = 0; pass < 400; ++pass) {
        h.advance_ms(kPassMs);
        for (size_t i = 1; i < g.ids.size(); ++i) {
            Bytes flood = chats + std::string(3, static_cast<char>(ctl::kScan));
            // One rejoin a second, the most a member may keep up.
            if ((pass + static_cast<int>(i)) % 100 == 0) {
                flood += ctl::connect("G");
            }
            if (pass % 100 == 0) {
                flood += ctl::ping();
            }
            h.feed(g.ids[i], flood);
        }
        if (pass % 100 == 0) {
            h.feed(honest, ctl::ping());
        }
        h.pass();
        const std::string got = h.take(honest);
        ASSERT_FALSE(h.gone(honest)) << "pass " << pass;
        for (size_t i = 1; i < g.ids.size(); ++i) {
            h.take(g.ids[i]);  // the flooders read what they get
        }
        arrivals.emplace_back(h.now, got.size());
        view.read(got);
    }
    // The flood ends; what waited arrives.
    for (int pass = 0; pass < 400; ++pass) {
        h.advance_ms(kPassMs);
        if (pass % 100 == 0) {
            for (const uint32_t id : g.ids) {
                h.feed(id, ctl::ping());
            }
        }
        h.pass();
        for (size_t i = 1; i < g.ids.size(); ++i) {
            h.take(g.ids[i]);
        }
        const std::string got = h.take(honest);
        arrivals.emplace_back(h.now, got.size());
        view.read(got);
    }
    for (const auto& [id, c] : h.core.clients) {
        EXPECT_FALSE(c.closing);
    }
    EXPECT_EQ(h.core.clients.size(), kMaxServerClients);
    size_t most = 0;
    size_t in_window = 0;
    size_t first = 0;
    for (size_t last = 0; last < arrivals.size(); ++last) {
        in_window += arrivals[last].second;
        while (arrivals[last].first - arrivals[first].first >= 1'000'000'000) {
            in_window -= arrivals[first].second;
            ++first;
        }
        most = std::max(most, in_window);
    }
    EXPECT_LE(most, ctl::kMostMatchmakingBytesPerMemberPerSecond);
    EXPECT_GT(most, ctl::kMostMatchmakingBytesPerMemberPerSecond / 4);  // the flood did reach it
    EXPECT_EQ(view.peers, members_of(h, honest, "G"));
    EXPECT_EQ(view.peers.size(), kMaxGroupMembers - 1);
}

TEST(ServerLog, AJoinFloodSaysAFewLinesAndCountsTheRest) {
    CoreHarness h;
    const LogMark mark;
    // 200 players log in and join within one second of the server's clock:
    // 400 events.
    Members g(h, 200, 10);
    size_t said = 0;
    for (const std::string& line : mark.lines()) {
        said += line.find("[adhoc-server] ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(said, kServerLinesPerSecond);
    h.advance_ms(1000);
    h.pass();
    const std::string held = std::to_string(400 - kServerLinesPerSecond) +
                             " more lines about players and links in the last second";
    EXPECT_EQ(mark.count(held), 1u);
    // A new second says its lines again.
    h.feed(g.ids[0], ctl::disconnect());
    h.pass();
    EXPECT_EQ(mark.count("m0 left group G"), 1u);
}


TEST(ServerGroups, AGroupHoldsAtMostTheMostAGameTakes) {
    CoreHarness h;
    Members g(h, kMaxGroupMembers);
    for (const uint32_t id : g.ids) {
        h.take(id);
    }
    h.advance_ms(1000);  // a second of its own for the log's lines
    h.pass();
    const LogMark mark;
    // A 17th joiner leaves its own group first, then hears that G is full;
    // the members hear nothing of it.
    const uint32_t late = h.player(test_mac(200), "late", 200);
    h.feed(late, ctl::connect("OWN") + ctl::connect("G"));
    h.pass();
    EXPECT_EQ(h.take(late), bssid(test_mac(200)) + ctl::server_notice("the group is full: G"));
    EXPECT_FALSE(h.core.clients.at(late).group.has_value());
    EXPECT_EQ(mark.count("late could not join group G: the group is full (16 players)"), 1u);
    EXPECT_EQ(h.core.groups.count("QRZX31740\nOWN"), 0u);
    for (const uint32_t id : g.ids) {
        EXPECT_EQ(h.take(id), "") << id;
    }
    // A member that asks for its full group again gets back in: it left
    // first.
    h.feed(g.ids[3], ctl::connect("G"));
    h.pass();
    EXPECT_EQ(h.core.clients.at(g.ids[3]).group, std::optional<std::string>("G"));
    // Once one leaves, the next try gets in.
    h.feed(g.ids[0], ctl::disconnect());
    h.feed(late, ctl::connect("G"));
    h.pass();
    EXPECT_EQ(h.core.clients.at(late).group, std::optional<std::string>("G"));
    EXPECT_EQ(h.core.groups.at("QRZX31740\nG").members.size(), kMaxGroupMembers);
}

TEST(ServerLogin, AHouseholdGetsInAndAReconnectAlwaysTakesItsPlaceOver) {
    struct Case {
        size_t cap;
    };
    for (const Case c : {Case{kMaxPlayersPerSource}, Case{3}}) {
        SCOPED_TRACE(c.cap);
        CoreHarness h;
        h.core.config.players_per_source = c.cap;
        std::vector<uint32_t> household;
        for (size_t i = 0; i < c.cap; ++i) {
            household.push_back(h.player(test_mac(static_cast<uint8_t>(1 + i)), "p" + std::to_string(1 + i), 7));
            h.feed(household.back(), ctl::connect("HOME"));
        }
        h.pass();
        for (const uint32_t id : household) {
            ASSERT_TRUE(h.core.clients.at(id).logged_in);
            h.take(id);
        }
        // Another address is not counted against this one.
        EXPECT_TRUE(h.core.clients.at(h.player(test_mac(100), "neighbour", 8)).logged_in);

        // A newcomer from the full address is told why and closed.
        const LogMark mark;
        const uint32_t newcomer = h.player(test_mac(99), "newcomer", 7);
        const std::string reason = "too many players from your address (" + std::to_string(c.cap) + ")";
        EXPECT_EQ(h.take(newcomer), ctl::server_notice(reason));
        h.pass();
        EXPECT_TRUE(h.gone(newcomer));
        EXPECT_EQ(mark.count("refused a login from 127.0.0.7: " + reason), 1u);

        // A player whose connection died comes back at once, at the cap:
        // its new login takes the old one's place, and the group hears it
        // leave.
        const uint32_t again = h.client(7);
        h.feed(again, ctl::login(test_mac(2), "p2", "QRZX31740") + ctl::connect("HOME"));
        h.pass();
        EXPECT_TRUE(h.gone(household[1]));
        ASSERT_TRUE(h.core.clients.at(again).logged_in);
        EXPECT_EQ(h.take(again).substr(0, 1), ctl::ping());
        EXPECT_EQ(h.take(household[0]).substr(0, ctl::kDisconnectPeerSize), disconnect_peer(2));
        EXPECT_EQ(mark.count("p2 logged in again; closing the older connection"), 1u);
        // The household is still full, and a place that frees is taken.
        const uint32_t second_try = h.player(test_mac(99), "newcomer", 7);
        EXPECT_TRUE(h.core.clients.at(second_try).close_after_flush);
        h.close_by_peer(household[0]);
        h.pass();
        EXPECT_TRUE(h.core.clients.at(h.player(test_mac(98), "next", 7)).logged_in);
    }
}

TEST(ServerLogin, ConnectionsStillToLogInAreBoundedPerAddressAtTheAccept) {
    CoreHarness h;
    // A household logged in does not count; its address may still open as
    // many connections that are yet to log in.
    for (size_t i = 0; i < kMaxPlayersPerSource; ++i) {
        h.player(test_mac(static_cast<uint8_t>(1 + i)), "p", 5);
    }
    for (size_t i = 0; i < kMaxLoginsWaitingPerSource; ++i) {
        ASSERT_NE(h.client(5), 0u) << i;
    }
    const LogMark mark;
    std::string refusal;
    EXPECT_EQ(h.core.admit(false, platform::net::kNoSocket, CoreHarness::address(5), h.now, &refusal), 0u);
    EXPECT_EQ(refusal, "too many connections from your address wait to log in");
    EXPECT_EQ(mark.count("refused a connection from 127.0.0.5: " + refusal), 1u);
    EXPECT_NE(h.client(6), 0u);
    // The waiting ones time out; then the address may connect again.
    h.advance_ms(5001);
    h.pass();
    EXPECT_NE(h.client(5), 0u);
}

TEST(ServerGroups, ALobbyThatHopsIsServedInOrderAndNeverDisconnected) {
    // A lobby creates and leaves a group twelve times in a row, then joins
    // the honest member's group and scans, all at once; then again as soon
    // as that is done, past the steady rate. An honest member of that group
    // sits beside it. The first run is done in one pass; the later ones wait
    // for the rate but are done, in order, and the lobby is never closed;
    // the member hears it come and go only as it did.
    CoreHarness h;
    const uint32_t member = h.player(test_mac(1), "member", 1);
    h.feed(member, ctl::connect("ROOM"));
    h.pass();
    h.take(member);
    const uint32_t lobby = h.player(test_mac(2), "lobby", 2);
    const LogMark mark;
    Bytes hops;
    for (int i = 0; i < 12; ++i) {
        hops += ctl::connect("L" + std::to_string(i)) + ctl::disconnect();
    }
    hops += ctl::connect("ROOM") + ctl::scan();
    PeerView lobby_view;
    PeerView member_view;
    for (int round = 0; round < 4; ++round) {
        h.feed(lobby, (round > 0 ? ctl::disconnect() : Bytes()) + hops);
        int passes = 0;
        for (; passes < 500 && lobby_view.scan_completes <= static_cast<size_t>(round); ++passes) {
            h.advance_ms(20);
            h.pass();
            ASSERT_FALSE(h.gone(lobby)) << "round " << round;
            lobby_view.read(h.take(lobby));
            member_view.read(h.take(member));
            if (passes % 50 == 0) {
                h.feed(member, ctl::ping());
            }
        }
        if (round == 0) {
            EXPECT_EQ(passes, 1);
        }
        ASSERT_EQ(lobby_view.scan_completes, static_cast<size_t>(round + 1)) << "round " << round;
        // The scan came after the joins: it ends in the member's group, the
        // only one left.
        EXPECT_EQ(h.core.clients.at(lobby).group, std::optional<std::string>("ROOM"));
        EXPECT_EQ(h.core.groups.size(), 1u);
        EXPECT_EQ(lobby_view.bssids, static_cast<size_t>(13 * (round + 1)));
        EXPECT_EQ(member_view.peers, members_of(h, member, "ROOM"));
    }
    EXPECT_EQ(mark.count("disconnecting"), 0u);
}

TEST(ServerFairness, AScanIsAnsweredBesideALoginChurnThroughItsGroup) {
    // About 875 players a second log in, join the observer's group and go
    // in the next pass: more notices than may reach the observer, so some
    // always wait. Its scan each second is answered all the same.
    CoreHarness h;
    const uint32_t observer = h.player(test_mac(1), "observer", 1);
    h.feed(observer, ctl::connect("G"));
    h.pass();
    PeerView view;
    view.read(h.take(observer));
    constexpr int kPassMs = 8;
    constexpr int kPerPass = 7;  // with the last pass's, the group stays within its size
    std::vector<uint32_t> last;
    uint32_t next = 0;
    size_t scans = 0;
    size_t waiting_passes = 0;
    for (int pass = 0; pass < 1250; ++pass) {
        h.advance_ms(kPassMs);
        for (const uint32_t id : last) {
            h.close_by_peer(id);
        }
        last.clear();
        for (int i = 0; i < kPerPass; ++i, ++next) {
            const auto host = static_cast<uint8_t>(10 + next % 240);
            const Mac mac{0x02, 0, 0, 0x20, static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)};
            last.push_back(h.client(host));
            h.feed(last.back(), ctl::login(mac, "c", "QRZX31740") + ctl::connect("G"));
        }
        if (pass % 125 == 0) {
            h.feed(observer, ctl::scan() + ctl::ping());
            ++scans;
        }
        h.pass();
        waiting_passes += h.core.clients.at(observer).pending.empty() ? 0 : 1;
        view.read(h.take(observer));
        for (const uint32_t id : last) {
            h.take(id);
        }
    }
    ASSERT_FALSE(h.gone(observer));
    EXPECT_GT(waiting_passes, 1000u) << "the churn did keep notices waiting";
    // Each scan is answered within its second; the last one too.
    EXPECT_EQ(view.scan_completes, scans);
}

}  // namespace
}  // namespace adhoc_test
