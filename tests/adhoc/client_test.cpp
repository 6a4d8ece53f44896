// The client and its worker against the test server, with the client's
// timers on a stepped clock.
#include "adhoc/client.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "adhoc/client_state.h"
#include "adhoc/wire.h"
#include "adhoc_test_support.h"
#include "server_test_support.h"
#include "test_socket.h"

namespace {

using namespace kelvane::adhoc;
using namespace adhoc_test;

// Turns raw message bytes into the text form that the test server's ctl-raw and relay-raw commands
// take. The cast to uint8_t comes before the shift because char may be signed, and a byte such as
// 0xff would then index outside the digits.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<uint8_t>(c) >> 4];
        out += digits[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

// The client is one object for the whole process, so each test starts by resetting it and ends by
// stopping it. Waits run in real time while the client's timers follow the stepped clock: a test
// first waits until something has happened and then steps the clock past the timer it wants to
// fire.
class AdhocClient : public testing::Test {
protected:
    void SetUp() override {
        client.reset_for_tests();
        // Gives the worker time to act on the reset. Events it queued until then are thrown away
        // by the next line, so they cannot be taken for this test's own.
        settle();
        client.take_events();
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the client has stopped while the test server
        // still exists.
        client.stop();
        settle();
    }

    // A few worker passes.
    static void settle() { std::this_thread::sleep_for(20ms); }

    // Waits on both sides: the server sees the login before the client has handled the answer. A
    // failed ASSERT here returns from this helper only, and the test goes on.
    void start_online(const Identity& id) {
        client.start(id);
        ASSERT_TRUE(server.wait_for("login " + format_mac(id.mac)));
        ASSERT_TRUE(eventually([&] { return client.server_state() == ServerState::Online; }));
    }

    // Waits for the events to add up to `count`.
    std::vector<CtlEvent> events(size_t count, std::chrono::milliseconds timeout = 5000ms) {
        // Events gather in `seen` over several polls. The result can hold more than `count`
        // events, or fewer if the time runs out, so callers compare the whole vector and thereby
        // also catch an unwanted extra event.
        eventually([&] {
            for (CtlEvent e : client.take_events()) {
                seen.push_back(e);
            }
            return seen.size() >= count;
        }, timeout);
        std::vector<CtlEvent> out;
        // The swap leaves `seen` empty for the next call.
        out.swap(seen);
        return out;
    }

    SteppedClock clock;
    TestServer server;
    Client& client = Client::get();
    std::vector<CtlEvent> seen;
};

TEST_F(AdhocClient, LogsInAtOnceAndPingsEveryTwoSeconds) {
    LogMark mark;
    // Keeps the line the server logged, so that its MAC, nickname and product code can be compared
    // in full.
    const auto login = [&] {
        client.start(identity(server.address(), 1, "tester"));
        return server.wait_for("login ");
    }();
    ASSERT_TRUE(login);
    EXPECT_EQ(*login, "login 02:00:00:00:00:01 tester QRZX31740");
    ASSERT_TRUE(eventually([&] { return client.server_state() == ServerState::Online; }));
    EXPECT_TRUE(mark.wait_for("[adhoc] logged in to 127.0.0.1:" + std::to_string(server.port) +
                              " as \"tester\" 02:00:00:00:00:01"));
    // The clock has not moved yet, so no ping may come however long this waits in real time. The
    // first one is due 2000 ms after the login.
    EXPECT_FALSE(server.wait_for("ping ", 100ms));
    SteppedClock::advance_ms(2000);
    EXPECT_TRUE(server.wait_for("ping 02:00:00:00:00:01"));
    EXPECT_EQ(mark.count("using ad hoc server 127.0.0.1:"), 1u);
}

// A server that never answers a login: the client counts itself in once
// the login has outlived a ping interval, and says so only then.
TEST_F(AdhocClient, WithoutAnAnswerItSaysItIsLoggedInOnlyAfterAPingInterval) {
    // Set before the client starts, so that its very first login already goes unanswered.
    server.command("answer-login off");
    const LogMark mark;
    client.start(identity(server.address(), 1, "tester"));
    ASSERT_TRUE(server.wait_for("login "));
    settle();
    EXPECT_EQ(client.server_state(), ServerState::Connecting);
    EXPECT_EQ(mark.count("logged in to"), 0u);
    SteppedClock::advance_ms(2000);
    EXPECT_TRUE(mark.wait_for("[adhoc] logged in to 127.0.0.1:" + std::to_string(server.port)));
    EXPECT_TRUE(eventually([&] { return client.server_state() == ServerState::Online; }));
}

TEST_F(AdhocClient, JoinBeforeTheLoginIsSentAfterItAndConfirmedByTheServer) {
    client.start(identity(server.address()));
    // Called without waiting for the login. The client has to hold the join back, since the server
    // needs to know the player before the group.
    client.join("GROUP1");
    ASSERT_TRUE(server.wait_for("login "));
    ASSERT_TRUE(server.wait_for("connect 02:00:00:00:00:01 GROUP1"));
    EXPECT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    EXPECT_TRUE(client.in_group());
    ASSERT_TRUE(client.group());
    EXPECT_EQ(client.group()->name, "GROUP1");
    // Nobody else is in the group, so the client's own MAC is its host. In a group that a peer has
    // already made, the host is that peer.
    EXPECT_EQ(client.group()->host, (Mac{2, 0, 0, 0, 0, 1}));

    // The group the game is in: Joined at once, nothing sent.
    client.join("GROUP1");
    // Taken without a wait: this event is queued by the join call itself and not by an answer from
    // the server.
    EXPECT_EQ(client.take_events(), std::vector<CtlEvent>{CtlEvent::Joined});
    // Another group: disconnect, then connect, and no Disconnected.
    client.join("GROUP2");
    EXPECT_TRUE(server.wait_for("disconnect 02:00:00:00:00:01"));
    EXPECT_TRUE(server.wait_for("connect 02:00:00:00:00:01 GROUP2"));
    // Just one event for the switch. A Disconnected for GROUP1 would make the vector differ.
    EXPECT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    for (const std::string& line : server.seen()) {
        EXPECT_NE(line, "connect 02:00:00:00:00:01 GROUP1 again");
    }
}

TEST_F(AdhocClient, PeersOfTheGroupAndScansOfGroups) {
    // The peer is in its group before the client logs in, so the scan has exactly one group to
    // find, with the peer as its host.
    TestPeer peer(server.address(), "020000000009", "PEERS", "idle", 0);
    ASSERT_TRUE(peer.wait_for("joined"));
    start_online(identity(server.address()));
    client.scan();
    EXPECT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::ScanComplete});
    const std::vector<GroupInfo> groups = client.scan_results();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], (GroupInfo{"PEERS", Mac{2, 0, 0, 0, 0, 9}}));

    LogMark mark;
    client.join("PEERS");
    EXPECT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    const std::vector<Peer> peers = client.peers();
    // The list holds the other members and not the client itself.
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].mac, (Mac{2, 0, 0, 0, 0, 9}));
    EXPECT_EQ(peers[0].nickname, "peer-09");
    EXPECT_EQ(client.group()->host, (Mac{2, 0, 0, 0, 0, 9}));
    // A peer that was in the group before the client gets a join notice too.
    EXPECT_EQ(mark.count("[adhoc] peer joined: peer-09"), 1u);
    EXPECT_EQ(mark.count("[adhoc] joined group PEERS"), 1u);
}

TEST_F(AdhocClient, JoinAndScanFailAfterFifteenSecondsWithoutAnAnswer) {
    // Muting does not hold back the login answer: start_online still reaches Online without a step
    // of the clock. Joins and scans stay unanswered.
    server.command("mute on");
    start_online(identity(server.address()));
    LogMark mark;
    client.join("SILENT");
    client.scan();
    // The scan was asked for after the join, so once it shows up at the server both requests are
    // under way and the clock may be stepped.
    ASSERT_TRUE(server.wait_for("scan "));
    // Exactly 15000 ms is still in time. The failure comes only once the limit is passed, one
    // millisecond later.
    SteppedClock::advance_ms(15000);
    settle();
    EXPECT_TRUE(client.take_events().empty());
    SteppedClock::advance_ms(1);
    EXPECT_EQ(events(2), (std::vector<CtlEvent>{CtlEvent::Failed, CtlEvent::Failed}));
    EXPECT_EQ(mark.count("[adhoc] could not join group SILENT: the server did not answer"), 1u);
    EXPECT_EQ(mark.count("[adhoc] scan failed: the server did not answer"), 1u);
    // After giving up, the client also tells the server to take it out of the group, so that both
    // sides agree it is not a member.
    EXPECT_TRUE(server.wait_for("disconnect "));
    EXPECT_FALSE(client.in_group());
}

// Delays after each failure, read from the worker's traces.
std::vector<uint64_t> delays(const LogMark& mark) {
    std::vector<uint64_t> out;
    for (const std::string& line : mark.lines()) {
        const size_t at = line.find("[adhoc-net] reconnecting in ");
        if (at != std::string::npos) {
            // The searched text is 28 characters long, so the number starts right behind it.
            // stoull stops at the first character that is not a digit and ignores the unit.
            out.push_back(std::stoull(line.substr(at + 28)));
        }
    }
    return out;
}

// Steps the clock past each delay, `failures` times.
void fail_repeatedly(const LogMark& mark, size_t failures) {
    for (size_t i = 1; i <= failures; ++i) {
        // The clock may be stepped only after the i-th delay has been logged. A step taken earlier
        // would pass before that delay had begun, and the retry would then wait for a step that
        // never comes.
        ASSERT_TRUE(eventually([&] { return delays(mark).size() >= i; })) << i;
        SteppedClock::advance_ms(static_cast<int64_t>(delays(mark).back()));
    }
}

TEST_F(AdhocClient, RefusingServerIsRetriedWithGrowingDelaysAndFewNotices) {
    server.command("refuse");
    LogMark mark;
    client.start(identity(server.address()));
    fail_repeatedly(mark, 20);
    const std::vector<uint64_t> seen_delays = delays(mark);
    ASSERT_GE(seen_delays.size(), 20u);
    // The delay doubles from 500 ms and stays at 8000 ms once it gets there.
    const std::vector<uint64_t> expected = {500, 1000, 2000, 4000, 8000, 8000, 8000};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), seen_delays.begin()));
    const std::string reach = "[adhoc] cannot reach the ad hoc server " + server.address() + " (attempt ";
    EXPECT_EQ(mark.count(reach + "1)"), 1u);
    EXPECT_EQ(mark.count(reach + "10)"), 1u);
    EXPECT_EQ(mark.count(reach + "20)"), 1u);
    // The text without a number matches every such notice, so the 20 failures gave three lines in
    // all: for attempts 1, 10 and 20.
    EXPECT_EQ(mark.count(reach), 3u);
    // No connection was ever made, so none can be reported as lost.
    EXPECT_EQ(mark.count("lost the server connection"), 0u);
    EXPECT_EQ(client.server_state(), ServerState::Connecting);
}

// A server that closes every connection at once looks like one that refuses
// logins: it gets the growing back-off, not a retry twice a second.
TEST_F(AdhocClient, ServerThatClosesEveryConnectionAtOnceGetsTheGrowingBackOff) {
    server.command("close-new on");
    LogMark mark;
    client.start(identity(server.address()));
    fail_repeatedly(mark, 5);
    const std::vector<uint64_t> seen_delays = delays(mark);
    const std::vector<uint64_t> expected = {500, 1000, 2000, 4000, 8000};
    ASSERT_GE(seen_delays.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), seen_delays.begin()));
    // The first failure is announced and the second is not, just as with a server that refuses
    // connections.
    EXPECT_EQ(mark.count("(attempt 1)"), 1u);
    EXPECT_EQ(mark.count("(attempt 2)"), 0u);
    // The diagnostics are published on the client's clock, so it has to move before the new count
    // can be seen.
    SteppedClock::advance_ms(300);
    EXPECT_TRUE(eventually([&] { return client.diagnostics().failed_attempts >= 5; }));
    // Connections that are closed at once count as failed attempts and not as reconnects.
    EXPECT_EQ(client.diagnostics().reconnects, 0u);
}

TEST_F(AdhocClient, ServerRestartWithinTenSecondsRejoinsTheGroupWithoutAnEvent) {
    start_online(identity(server.address()));
    client.join("KEEP");
    ASSERT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    SteppedClock::advance_ms(2000);  // the login has proved itself
    settle();
    LogMark mark;
    // "refuse" also drops the connection that is open, and "listen" lets new ones in again, so the
    // pair acts as a short restart.
    server.command("refuse");
    server.command("listen");
    ASSERT_TRUE(mark.wait_for("[adhoc] lost the server connection: closed"));
    // While the connection is down the client still reports the group to the game. This is what
    // lets it rejoin without an event.
    EXPECT_TRUE(client.in_group());
    // The first back-off delay. With it the client has been away for far less than ten seconds.
    SteppedClock::advance_ms(500);
    ASSERT_TRUE(server.wait_for("connect 02:00:00:00:00:01 KEEP"));
    EXPECT_TRUE(mark.wait_for("[adhoc] rejoined group KEEP after reconnecting"));
    settle();
    EXPECT_TRUE(client.take_events().empty());
    EXPECT_EQ(client.diagnostics().reconnects, 1u);

    // Gone for longer than ten seconds: the game hears of it.
    SteppedClock::advance_ms(2000);
    settle();
    // A fresh mark, because the line about the first loss would satisfy the wait below at once.
    LogMark again;
    server.command("refuse");
    ASSERT_TRUE(again.wait_for("[adhoc] lost the server connection: closed"));
    // One millisecond more than the time for which the group is kept without a connection.
    SteppedClock::advance_ms(10001);
    EXPECT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Disconnected});
    EXPECT_FALSE(client.in_group());
    EXPECT_TRUE(again.wait_for("[adhoc] the group is lost; reporting a disconnect to the game"));
}

TEST_F(AdhocClient, ReconnectNowAndDisconnectNow) {
    start_online(identity(server.address()));
    SteppedClock::advance_ms(2000);
    settle();
    LogMark mark;
    client.reconnect_now();
    // Two lines are expected for the one request: the first says that it was asked for, the second
    // gives it as the reason for the lost connection.
    EXPECT_TRUE(mark.wait_for("[adhoc] reconnecting now, as asked"));
    EXPECT_TRUE(mark.wait_for("[adhoc] lost the server connection: reconnect requested"));
    EXPECT_TRUE(server.wait_for("login "));
    EXPECT_TRUE(mark.wait_for("[adhoc-net] resolving 127.0.0.1"));

    client.join("BYE");
    ASSERT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    client.disconnect_now();
    // The event is there as soon as disconnect_now returns, before the server is known to have
    // heard of it.
    EXPECT_EQ(client.take_events(), std::vector<CtlEvent>{CtlEvent::Disconnected});
    EXPECT_TRUE(server.wait_for("disconnect "));
    EXPECT_EQ(mark.count("[adhoc] disconnecting from the group, as asked"), 1u);
    EXPECT_EQ(mark.count("[adhoc] the group is lost; reporting a disconnect to the game"), 1u);
}

TEST_F(AdhocClient, UnknownOpcodeReconnectsAfterTheBackOff) {
    start_online(identity(server.address()));
    LogMark mark;
    // Two raw bytes on the control connection. The first is taken as the opcode, 1, which the
    // client does not know.
    server.command("ctl-raw 01ff");
    ASSERT_TRUE(mark.wait_for("[adhoc] the server sent an unknown adhocctl opcode 1; reconnecting"));
    EXPECT_TRUE(eventually([&] { return client.server_state() == ServerState::Connecting; }));
    // The retry waits for the ordinary first delay of 500 ms, so a server that keeps sending such
    // messages is not called again at once.
    SteppedClock::advance_ms(500);
    EXPECT_TRUE(server.wait_for("login "));
}

TEST_F(AdhocClient, PeerAnnouncementsAreCheckedCappedAndEscaped) {
    const Identity me = identity(server.address());
    start_online(me);
    client.join("CAPS");
    ASSERT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    LogMark mark;
    // The client's own MAC must not become a peer, and the second announcement for
    // 02:00:00:00:01:00 renames the first peer instead of adding one.
    Bytes announcements = connect_peer("me again", me.mac, 1) + connect_peer("first", Mac{2, 0, 0, 0, 1, 0}, 2) +
                          connect_peer("ren\named", Mac{2, 0, 0, 0, 1, 0}, 3);
    for (uint32_t i = 0; i < 300; ++i) {
        // The counter is spread over the last two MAC bytes to keep all 300 apart: 299 gives 1 and
        // 43. With the renamed peer that makes 301 different ones, so 255 of these fill the list
        // up to 256 and 45 are ignored.
        announcements += connect_peer("many", Mac{2, 0, 0, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
                                      100 + i);
    }
    server.command("ctl-raw " + hex(announcements));
    ASSERT_TRUE(eventually([&] { return client.peers().size() == kMaxPeers; }));
    settle();
    EXPECT_EQ(client.peers().size(), kMaxPeers);
    // The renamed peer keeps its place at the front, and the name is stored as it came, line break
    // included. Escaping happens only on the way into the log.
    EXPECT_EQ(client.peers()[0].nickname, "ren\named");
    EXPECT_EQ(mark.count("[adhoc] peer joined: first"), 1u);
    // A rename is not a join and gives no second notice.
    EXPECT_EQ(mark.count("peer joined: ren"), 0u);
    EXPECT_EQ(mark.count("[adhoc] the server announced more than 256 peers; the rest are ignored"), 1u);
    // 256 joins in one second: the first few are said, the rest in one count
    // line once the second is over.
    EXPECT_EQ(mark.count("[adhoc] peer joined: "), NoticeLimiter::kPerSecond);
    SteppedClock::advance_ms(1001);
    EXPECT_TRUE(mark.wait_for("[adhoc] " + std::to_string(kMaxPeers - NoticeLimiter::kPerSecond) +
                              " more peer and stream notices in the last second"));

    // Printed as it is, this name would put a line of its own into the log that looks like one of
    // the client's.
    Bytes evil = connect_peer("evil\n[adhoc] forged", Mac{2, 0, 0, 0, 2, 0}, 9);
    // Leaving empties the full peer list, so the new peer is not turned away by the cap. The same
    // batch of notices is over as well.
    client.leave();
    client.join("CAPS2");
    ASSERT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    server.command("ctl-raw " + hex(evil));
    EXPECT_TRUE(mark.wait_for("[adhoc] peer joined: evil\\x0a[adhoc] forged"));

    // Keeps the server from answering the scan, so that the results sent by hand below are the
    // ones the client collects.
    server.command("mute on");
    client.scan();
    Bytes results;
    for (int i = 0; i < 1100; ++i) {
        // A result is the byte 4, eight bytes of name and six of MAC. Bytes(1, 4) means one byte
        // of value 4, count first.
        results += Bytes(1, 4) + Bytes("GROUPXXX") + Bytes(6, '\1');
    }
    // The single byte 5 ends the list and completes the scan. The results beyond the cap are read
    // and dropped, without an error.
    server.command("ctl-raw " + hex(results + Bytes(1, 5)));
    ASSERT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::ScanComplete});
    EXPECT_EQ(client.scan_results().size(), kMaxScanEntries);
}

TEST_F(AdhocClient, StartAndStopRules) {
    LogMark mark;
    // No server: offline, and join and scan fail at once.
    client.start(identity(""));
    EXPECT_EQ(client.server_state(), ServerState::Off);
    client.join("X");
    client.scan();
    // Without a server nothing is sent, and both failures are queued by the calls themselves.
    EXPECT_EQ(client.take_events(), (std::vector<CtlEvent>{CtlEvent::Failed, CtlEvent::Failed}));
    EXPECT_EQ(mark.count("[adhoc] no ad hoc server is configured; ad hoc play is offline"), 1u);

    start_online(identity(server.address()));
    client.join("ROOM");
    ASSERT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    // The same identity again changes nothing.
    const size_t lines = mark.lines().size();
    client.start(identity(server.address()));
    settle();
    // A new connection or login would have written to the log, so an unchanged number of lines
    // shows that the client left everything as it was.
    EXPECT_EQ(mark.lines().size(), lines);
    EXPECT_TRUE(client.take_events().empty());
    // Another nickname while in the group: Disconnected and a new login.
    client.start(identity(server.address(), 1, "renamed"));
    // The event for the lost group is queued by start itself, before the new login goes out.
    EXPECT_EQ(client.take_events(), std::vector<CtlEvent>{CtlEvent::Disconnected});
    EXPECT_TRUE(server.wait_for("login 02:00:00:00:00:01 renamed"));
    // stop drops what was queued.
    client.join("ROOM");
    ASSERT_TRUE(server.wait_for("connect "));
    // Leaves time for the server's answer, so that an event is likely to be queued when stop is
    // called.
    settle();
    client.stop();
    EXPECT_TRUE(client.take_events().empty());
    EXPECT_EQ(client.server_state(), ServerState::Off);
}

// Two clients in a group: datagrams there and back through the relay.
TEST_F(AdhocClient, TwoClientsTradeDatagramsThroughTheRelay) {
    TestPeer peer(server.address(), "020000000009", "PLAY", "pdp-echo", 300);
    ASSERT_TRUE(peer.wait_for("ready"));
    start_online(identity(server.address()));
    client.join("PLAY");
    ASSERT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    const Mac peer_mac = {2, 0, 0, 0, 0, 9};
    const int h = client.pdp_open(301, 1 << 20);
    // A datagram sent before the relay link is up may be lost, so the greeting is repeated until
    // an echo comes back.
    ASSERT_TRUE(eventually([&] {
        client.pdp_send(h, peer_mac, 300, "hello?", 6);
        std::this_thread::sleep_for(20ms);
        return client.pdp_peek(h).has_value();
    }));
    // Clears the echoes of the greetings. Some may still be on their way, which is why the loop
    // below looks at the text before it counts.
    while (client.pdp_receive(h)) {
    }
    for (int i = 0; i < 100; ++i) {
        const std::string text = "datagram " + std::to_string(i);
        ASSERT_TRUE(client.pdp_send(h, peer_mac, 300, text.data(), text.size()));
    }
    int received = 0;
    ASSERT_TRUE(eventually([&] {
        while (auto datagram = client.pdp_receive(h)) {
            if (datagram->data.rfind("datagram ", 0) == 0) {
                // Comparing with the running count checks order as well as arrival: a lost,
                // doubled or swapped datagram makes the texts differ.
                EXPECT_EQ(datagram->data, "datagram " + std::to_string(received));
                EXPECT_EQ(datagram->mac, peer_mac);
                EXPECT_EQ(datagram->port, 300);
                ++received;
            }
        }
        return received == 100;
    }));

    // Exactly the largest frame a reader takes, then one byte more.
    LogMark mark;
    // Written to the client's relay link as raw bytes, to set the length in the header freely.
    // 20480 bytes of payload still go through to the socket.
    server.command("relay-raw 1 " + hex(relay::pdp_header(peer_mac, 300, 20480) + Bytes(20480, 'L')));
    ASSERT_TRUE(eventually([&] { return client.pdp_peek(h) == 20480u; }));
    // The header alone is enough: the length of 20481 is refused before any payload has come.
    server.command("relay-raw 1 " + hex(relay::pdp_header(peer_mac, 300, 20481)));
    ASSERT_TRUE(mark.wait_for("[adhoc] the relay sent an oversized datagram; reconnecting the socket"));
    ASSERT_TRUE(mark.wait_for("relay link closed; retry in 250 ms"));
    // The relay link has a retry delay of its own, shorter than the first one of the control
    // connection.
    SteppedClock::advance_ms(250);
    // The old link has to end at the server and a new one has to open for the same port, 301, so
    // the game's socket lives on.
    EXPECT_TRUE(server.wait_for("relay-closed 02:00:00:00:00:01 301"));
    EXPECT_TRUE(server.wait_for("relay 0 02:00:00:00:00:01 301"));
}

TEST_F(AdhocClient, AMegabyteStreamThereAndBack) {
    TestPeer peer(server.address(), "02000000000a", "PLAY", "ptp-echo", 400);
    ASSERT_TRUE(peer.wait_for("ready"));
    start_online(identity(server.address()));
    client.join("PLAY");
    ASSERT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    // Waits for the stream to be established before sending; the peer at port 400 sends back what
    // it gets.
    const int h = client.ptp_open(0, Mac{2, 0, 0, 0, 0, 10}, 400, 256 * 1024, 100000, 20);
    ASSERT_TRUE(eventually([&] { return client.ptp_info(h).state == static_cast<uint32_t>(PtpState::Established); }));
    const Bytes data = stream_data(1 << 20);
    const Bytes back = echo_stream(client, h, data);
    ASSERT_EQ(back.size(), data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of data.
    EXPECT_TRUE(back == data);
    const StreamInfo info = client.ptp_info(h);
    // The counters hold the game's own bytes, without the headers put before the blocks.
    EXPECT_EQ(info.bytes_sent, data.size());
    EXPECT_EQ(info.bytes_received, data.size());

    LogMark mark;
    // Just a block header whose length is too large. The explicit size of 4 is needed because the
    // last byte is zero. A bad block ends the stream for good, while a bad datagram only renews
    // the link: a stream with a gap would be of no use to the game.
    server.command("relay-raw 3 " + hex(Bytes("\x01\x90\x01\x00", 4)));
    ASSERT_TRUE(mark.wait_for("[adhoc] the relay sent an oversized stream block; closing the stream"));
    EXPECT_TRUE(eventually([&] { return client.ptp_info(h).state == static_cast<uint32_t>(PtpState::Disconnected); }));
}

// Messages that come a byte at a time are read whole all the same.
TEST_F(AdhocClient, ServerThatWritesAByteAtATime) {
    TestPeer peer(server.address(), "020000000009", "SPLIT", "idle", 0);
    ASSERT_TRUE(peer.wait_for("joined"));
    // Switched on before the client connects, so that the answer to its login comes in pieces too.
    server.command("split on");
    start_online(identity(server.address()));
    client.join("SPLIT");
    client.scan();
    const std::vector<CtlEvent> got = events(2);
    // The join and the scan are under way together and may finish in either order, so the events
    // are counted and not compared as a list.
    EXPECT_EQ(std::count(got.begin(), got.end(), CtlEvent::Joined), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), CtlEvent::ScanComplete), 1);
    ASSERT_EQ(client.peers().size(), 1u);
    EXPECT_EQ(client.peers()[0].nickname, "peer-09");
    EXPECT_EQ(client.scan_results().size(), 1u);
}

// A relay that stops reading: what the client queues for it stops at
// 512 KiB and the rest is dropped, counted, and never queued for later.
TEST_F(AdhocClient, StalledRelayFillsTheSendQueueAndDatagramsAreDropped) {
    start_online(identity(server.address()));
    client.join("STALL");
    ASSERT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    // Port 0 leaves the choice to the client, which takes 32768 here, as the server's line shows.
    const int h = client.pdp_open(0, 1024);
    ASSERT_TRUE(server.wait_for("relay 0 02:00:00:00:00:01 32768"));
    server.command("stall on");
    LogMark mark;
    const Bytes payload(10240, 'q');
    // Far more than the kernel's buffers and the 512 KiB queue together.
    for (int i = 0; i < 2000; ++i) {
        // The send reports success even when the datagram is dropped, since delivery is not
        // promised. The 2000 datagrams come to 20,480,000 bytes, against a queue of 524,288.
        ASSERT_TRUE(client.pdp_send(h, Mac{2, 0, 0, 0, 0, 2}, 1, payload.data(), payload.size()));
        if (i % 50 == 0) {
            // Short pauses let the worker move data from the queue to the system while the loop
            // runs.
            std::this_thread::sleep_for(2ms);
        }
    }
    EXPECT_GT(mark.count("send queue full; datagram dropped"), 0u);
    SteppedClock::advance_ms(250);
    EXPECT_TRUE(eventually([&] { return client.diagnostics().dropped > 0; }));
    server.command("stall off");
}

// A player scripted byte by byte, from an address of its own: logged in
// and in the group, with the relay links the test opens for it.
struct ScriptedPlayer {
    // `last` ends both the MAC and the player's own address, so players with different values are
    // told apart by either. The server is held by reference and must outlive the player.
    ScriptedPlayer(TestServer& server, uint8_t last, const std::string& group)
        : server(server), mac{2, 0, 0, 0, 0, last}, host(last), ctl(server.port, last) {
        // The login and the join go out in one piece without waiting for an answer. Tests
        // therefore wait until the client sees the peer.
        ctl.send(ctl::login(mac, "scripted-" + std::to_string(last), "QRZX31740") + ctl::connect(group));
    }
    // A relay link with its init record, once the server has taken it.
    std::unique_ptr<TestSocket> link(relay::InitType type, uint16_t port, const Mac& peer = {}, uint16_t peer_port = 0,
                                     int receive_buffer = 0) {
        // The relay listens on the port after the control port.
        auto socket = std::make_unique<TestSocket>(static_cast<uint16_t>(server.port + 1), host, receive_buffer);
        socket->send(relay::init(type, mac, port, peer, peer_port));
        // Compared with the line the server writes, for instance "relay 0 02:00:00:00:00:02 300"
        // for a datagram link of player 2. The socket is returned even when the line does not
        // come, but the test is then marked as failed.
        EXPECT_TRUE(server.wait_for("relay " + std::to_string(static_cast<int>(type)) + " " + format_mac(mac) + " " +
                                    std::to_string(port)));
        return socket;
    }
    TestServer& server;
    Mac mac;
    uint8_t host;
    TestSocket ctl;
};

// Builds a frame whose header matches its payload. The tests of oversized datagrams put the header
// together themselves to get a false length.
Bytes pdp_frame(const Mac& to, uint16_t port, const Bytes& payload) {
    return relay::pdp_header(to, port, static_cast<uint32_t>(payload.size())) + payload;
}

// A block is a length and its payload, with no address: the link it travels on already belongs to
// one stream.
Bytes stream_block(const Bytes& payload) {
    Bytes out;
    wire::put32(out, static_cast<uint32_t>(payload.size()));
    return out + payload;
}

// A stranger in the group floods the client with tiny datagrams, to a
// socket the game does not read or to the one it plays on, while an honest
// peer sends its datagrams and a stream: the honest ones get through.
TEST_F(AdhocClient, AFloodingPeerBesideAnHonestOne) {
    struct Case {
        uint16_t flood_port;
        size_t payload;
    };
    const Mac me = {2, 0, 0, 0, 0, 1};
    // The first case floods port 301, which the game leaves unread, and the other two flood port
    // 300, where the honest datagrams arrive as well.
    for (const Case& c : {Case{301, 1}, Case{300, 1}, Case{300, 65}}) {
        SCOPED_TRACE(testing::Message() << "port " << c.flood_port << ", " << c.payload << " bytes");
        // A group for each case, so that players left over from the case before cannot disturb the
        // count of two peers.
        const std::string group = "FAIR" + std::to_string(c.flood_port) + std::to_string(c.payload);
        start_online(identity(server.address()));
        client.join(group);
        ASSERT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
        const int honest_socket = client.pdp_open(300, 8192);
        const int idle_socket = client.pdp_open(301, 8192);
        const int listener = client.ptp_listen(400, 65536, 4);
        // All three links must stand before anyone sends, otherwise datagrams lost during the
        // set-up would count against the client.
        ASSERT_TRUE(server.wait_for("relay 0 02:00:00:00:00:01 300"));
        ASSERT_TRUE(server.wait_for("relay 0 02:00:00:00:00:01 301"));
        ASSERT_TRUE(server.wait_for("relay 1 02:00:00:00:00:01 400"));

        ScriptedPlayer honest(server, 2, group);
        ScriptedPlayer flooder(server, 3, group);
        ASSERT_TRUE(eventually([&] { return client.peers().size() == 2; }));
        const auto honest_datagrams = honest.link(relay::InitType::Pdp, 300);
        const auto flood = flooder.link(relay::InitType::Pdp, 9);
        const auto honest_stream = honest.link(relay::InitType::PtpConnect, 401, me, 400);
        int accepted = 0;
        // ptp_accept gives 0 while no connection is waiting, so this polls until there is a
        // handle.
        ASSERT_TRUE(eventually([&] { return (accepted = client.ptp_accept(listener)) != 0; }));
        // The relay sends a notice when the stream is connected. Having read it, the honest side
        // knows that its blocks have somewhere to go.
        ASSERT_EQ(honest_stream->read(relay::kNoticeSize).size(), relay::kNoticeSize);

        // Per honest datagram and block, 500 of the flood's.
        Bytes burst;
        for (int i = 0; i < 500; ++i) {
            burst += pdp_frame(me, c.flood_port, Bytes(c.payload, 'f'));
        }
        constexpr int kHonest = 200;
        const Bytes block = stream_data(500);
        int got = 0;
        Bytes stream_got;
        std::vector<char> buffer(1 << 16);
        const auto play = [&] {
            // Empties the socket completely, since its buffer of 8192 bytes is soon full again. On
            // port 300 the flood comes out here too, so only datagrams from the honest MAC are
            // counted.
            while (auto datagram = client.pdp_receive(honest_socket)) {
                got += datagram->mac == honest.mac ? 1 : 0;
            }
            stream_got.append(buffer.data(), client.ptp_receive(accepted, buffer.data(), buffer.size()));
        };
        // The 200 rounds send 100,000 datagrams of the flood beside 200 honest ones, and the game
        // reads after every round.
        for (int i = 0; i < kHonest; ++i) {
            ASSERT_TRUE(flood->send(burst));
            ASSERT_TRUE(honest_datagrams->send(pdp_frame(me, 300, "honest " + std::to_string(i))));
            ASSERT_TRUE(honest_stream->send(stream_block(block)));
            play();
        }
        // The result is ignored on purpose: a few datagrams may be missing, and the wait then runs
        // to its end. The checks below decide.
        eventually([&] {
            play();
            return got == kHonest && stream_got.size() == kHonest * block.size();
        });
        // Datagrams may be lost, so 190 of the 200 are enough. The stream has to be complete, with
        // 200 blocks of 500 bytes.
        EXPECT_GE(got * 100, kHonest * 95);
        EXPECT_EQ(stream_got.size(), kHonest * block.size());
        // The next case opens the same ports again, so all handles are given back before the
        // client stops.
        client.pdp_close(honest_socket);
        client.pdp_close(idle_socket);
        client.ptp_close(listener);
        client.ptp_close(accepted);
        client.stop();
        settle();
    }
}

// The game sends its last data on a stream and closes it at once while the
// partner is not reading yet: the partner still gets every block, then the
// end.
TEST_F(AdhocClient, AClosingStreamsLastBlocksReachThePartner) {
    start_online(identity(server.address()));
    client.join("CLOSE");
    ASSERT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    ScriptedPlayer partner(server, 2, "CLOSE");
    ASSERT_TRUE(eventually([&] { return client.peers().size() == 1; }));
    // The partner only listens at first. Its link for the data is opened by hand further down,
    // with a small receive buffer, and stays unread until the game has closed its end.
    const auto listening = partner.link(relay::InitType::PtpListen, 500);
    // More than the system and the relay hold between the two ends.
    const int h = client.ptp_open(0, partner.mac, 500, 16 << 20, 100000, 5);
    const Bytes request = listening->read(relay::kNoticeSize);
    ASSERT_EQ(request.size(), relay::kNoticeSize);
    // The partner needs the port the client connected from to accept the stream; the notice has it
    // at offset 8.
    const uint16_t port = wire::get16(request, 8);
    const auto accepted =
        partner.link(relay::InitType::PtpAccept, 500, Mac{2, 0, 0, 0, 0, 1}, port, 16384);
    ASSERT_TRUE(eventually([&] { return client.ptp_info(h).state == static_cast<uint32_t>(PtpState::Established); }));
    const Bytes data = stream_data(12 << 20);
    // 12 MiB fit into the stream's buffer of 16 MiB, so one call takes all of it, although most
    // cannot have left yet.
    ASSERT_EQ(client.ptp_send(h, data.data(), data.size()), data.size());
    client.ptp_close(h);
    // For the game the handle is gone at once, while the worker goes on sending what was queued.
    EXPECT_FALSE(client.ptp_exists(h));
    settle();

    // The notice comes before the first block and has to be taken off, or the loop below would
    // read it as a length.
    ASSERT_EQ(accepted->read(relay::kNoticeSize).size(), relay::kNoticeSize);
    Bytes got;
    // Reads until the server ends the link. The count bounds the wait, so a link that never closes
    // makes the checks fail instead of hanging the test.
    for (int i = 0; i < 1000 && !accepted->closed_by_server(0ms); ++i) {
        got += accepted->read(1 << 20, 50ms);
    }
    Bytes payload;
    size_t at = 0;
    // Walks from block to block: a header gives the length, and the next header follows directly
    // after that many bytes.
    while (got.size() - at >= relay::kBlockHeaderSize) {
        const uint32_t length = wire::get32(got, at);
        payload.append(got, at + relay::kBlockHeaderSize, length);
        at += relay::kBlockHeaderSize + length;
    }
    // The data ended exactly at the end of a block, with nothing cut off.
    EXPECT_EQ(at, got.size());
    EXPECT_EQ(payload.size(), data.size());
    EXPECT_TRUE(payload == data);

    // Leaving the group while a closed stream still sends ends its link too,
    // while the worker may be polling it.
    const int second = client.ptp_open(0, partner.mac, 500, 16 << 20, 100000, 5);
    const Bytes again = listening->read(relay::kNoticeSize);
    ASSERT_EQ(again.size(), relay::kNoticeSize);
    const auto late =
        partner.link(relay::InitType::PtpAccept, 500, Mac{2, 0, 0, 0, 0, 1}, wire::get16(again, 8), 16384);
    ASSERT_TRUE(
        eventually([&] { return client.ptp_info(second).state == static_cast<uint32_t>(PtpState::Established); }));
    ASSERT_EQ(client.ptp_send(second, data.data(), data.size()), data.size());
    client.ptp_close(second);
    // Lets the worker start on the queued data, so that leaving meets a stream in the middle of
    // sending.
    settle();
    client.leave();
    // This partner reads nothing, so the 12 MiB cannot all have been delivered. The link has to
    // end because of the leave and not because the sending was done.
    EXPECT_TRUE(late->closed_by_server(10000ms));
}

// A connection lost just before a stop, with no pass left to handle it,
// does not count as the next run's first failed attempt.
TEST(ClientLifecycle, LossBeforeAStopIsNotCountedAgainstTheNextRun) {
    // Works on the state directly, with no worker and with the time given as a number, so the loss
    // is certain to fall between two passes.
    ClientState state;
    state.start(identity("127.0.0.1:1"), 1000);
    // Sets the mark of a lost connection without the maintain_ctl call that would handle it.
    state.ctl.lost = true;
    state.stop();
    state.start(identity("127.0.0.1:2"), 2000);
    // The first pass of the new run. A mark left over from the old one would be counted here as a
    // failure and start a back-off.
    state.maintain_ctl(3000);
    EXPECT_EQ(state.failed_attempts, 0u);
    EXPECT_EQ(state.backoff_ms, 0u);
}

// Against this program's own server, which lets one player in from this
// address: the client is told why it is refused, says it once and shows it
// as its last error, never says it logged in, and gets in once the place
// is free.
TEST_F(AdhocClient, ARefusedLoginIsSaidAndShownAndTriedAgain) {
    ServerConfig config;
    config.players_per_source = 1;
    RunningServer own(config);
    auto holder = std::make_unique<Player>(own, 1, 9, "holder");
    // The holder must have its place before the client tries, or the client could be the one let
    // in.
    ASSERT_TRUE(holder->answered);
    const LogMark mark;
    client.start(identity(own.address(), 1, "p5"));
    const std::string reason = "too many players from your address (1)";
    ASSERT_TRUE(mark.wait_for("[adhoc] the server refused the login: " + reason));
    EXPECT_TRUE(eventually([&] {
        SteppedClock::advance_ms(300);  // diagnostics are published on the client's clock
        return client.diagnostics().last_error == "refused: " + reason;
    }));
    EXPECT_EQ(client.server_state(), ServerState::Connecting);
    EXPECT_TRUE(mark.wait_for("[adhoc-server] refused a login from 127.0.0.1: " + reason));
    // Refused again on the retries, said once.
    EXPECT_TRUE(eventually([&] {
        // Each poll moves the clock by 500 ms, so a longer back-off takes several polls: one of
        // 2000 ms is over after four.
        SteppedClock::advance_ms(500);
        return mark.count("[adhoc-server] refused a login from 127.0.0.1") >= 3;
    }));
    // The server's log shows at least three refusals, while the client reported the same reason
    // once.
    EXPECT_EQ(mark.count("[adhoc] the server refused the login"), 1u);
    EXPECT_EQ(mark.count("logged in to"), 0u);

    holder.reset();
    // The place is free only when the server has noticed the closed connection, so this is waited
    // for before the retries are looked at.
    ASSERT_TRUE(own.wait_players(0));
    EXPECT_TRUE(eventually([&] {
        // The back-off may have grown to 8000 ms by now, which is sixteen of these steps.
        SteppedClock::advance_ms(500);
        return client.server_state() == ServerState::Online;
    }, 10000ms));
    EXPECT_EQ(mark.count("[adhoc] logged in to 127.0.0.1:" + std::to_string(own.port) + " as \"p5\""), 1u);
}

// A group of this program's server holds sixteen players: the seventeenth's
// join fails at once, its log says why, and it gets in once a place frees.
TEST_F(AdhocClient, AJoinOfAFullGroupFailsAndSaysSo) {
    RunningServer own;
    std::vector<std::unique_ptr<Player>> members;
    for (size_t i = 0; i < kMaxGroupMembers; ++i) {
        // The numbers start at 10 and stay clear of the client, which uses 1.
        members.push_back(std::make_unique<Player>(own, static_cast<uint8_t>(10 + i), static_cast<uint8_t>(10 + i)));
        members.back()->socket.send(ctl::connect("G"));
    }
    ASSERT_TRUE(own.wait_players(kMaxGroupMembers));
    own.advance_ms(1100);  // past the second whose log lines the joins used up
    const LogMark mark;
    client.start(identity(own.address(), 1, "late"));
    ASSERT_TRUE(eventually([&] { return client.server_state() == ServerState::Online; }));
    client.join("G");
    // The failure is the server's answer and not the client's timer: the stepped clock is not
    // moved here, so the fifteen seconds cannot have passed.
    EXPECT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Failed});
    EXPECT_TRUE(mark.wait_for("[adhoc] could not join group G: the group is full"));
    EXPECT_TRUE(mark.wait_for("[adhoc-server] late could not join group G: the group is full (16 players)"));
    EXPECT_FALSE(client.in_group());
    EXPECT_FALSE(client.group());

    // The first member leaves the group but stays logged in, so the players are counted by their
    // group and not by their connection.
    members.front()->socket.send(ctl::disconnect());
    EXPECT_TRUE(eventually([&] {
        const ServerStatus status = own.server.status();
        return std::count_if(status.players.begin(), status.players.end(),
                             [](const ServerPlayer& p) { return p.group.has_value(); }) == 15;
    }));
    client.join("G");
    EXPECT_EQ(events(1), std::vector<CtlEvent>{CtlEvent::Joined});
    // The client is the sixteenth member and sees the fifteen others. The one that left is not
    // among them.
    EXPECT_EQ(client.peers().size(), kMaxGroupMembers - 1);
}

}  // namespace
