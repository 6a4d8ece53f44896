// The server's matchmaking, pass by pass: logins, ids, groups, scans, chat
// and the framing of what players send.
#include <gtest/gtest.h>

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
    EXPECT_EQ(h.take(id), bssid(test_mac(1)));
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
    const LogMark mark;
    // Each scan queues its group and the end; nothing is taken. Dropped in
    // the middle of a scan, the player takes its group with it.
    h.feed(a, ctl::connect("G") + std::string(kOutputLimit / 16 + 1, static_cast<char>(ctl::kScan)));
    h.pass();
    EXPECT_TRUE(h.gone(a));
    EXPECT_TRUE(h.core.groups.empty());
    EXPECT_EQ(mark.count("slow is not reading; disconnecting"), 1u);
}

}  // namespace
}  // namespace adhoc_test
