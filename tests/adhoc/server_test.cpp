// The server on real sockets: starting and stopping, ports, limits,
// time-outs on its stepped clock, back-pressure, and the ad hoc client
// meeting a second client through it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "server_test_support.h"

namespace adhoc_test {
namespace {

using namespace kelvane::adhoc;
namespace pnet = platform::net;

TEST(Server, StartsListeningAndStopsForEveryone) {
    const LogMark mark;
    RunningServer s;
    const std::string ports = std::to_string(s.port) + " (matchmaking) and " + std::to_string(s.relay_port());
    EXPECT_EQ(mark.count("[adhoc-server] listening on TCP " + ports + " (relay)"), 1u);
    EXPECT_TRUE(s.server.running());
    const ServerStatus status = s.status_when([](const ServerStatus& st) { return st.connections == 0; });
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.port, s.port);
    EXPECT_EQ(status.relay_port, s.relay_port());
    EXPECT_LT(status.uptime_ms, 2000);

    Player p(s, 2, 1, "alone");
    ASSERT_TRUE(s.wait_players(1));
    s.server.stop();
    EXPECT_EQ(mark.count("[adhoc-server] stopped; everyone was disconnected"), 1u);
    EXPECT_TRUE(p.socket.closed_by_server());
    EXPECT_FALSE(s.server.running());
    EXPECT_FALSE(s.server.status().running);
    EXPECT_EQ(s.server.status().port, 0);

    const LogMark quiet;
    Server never_started;
    never_started.stop();
    EXPECT_TRUE(quiet.lines().empty());
}

// Whether the server could listen on the port now.
bool port_free(uint16_t port) {
    const pnet::ListenResult probe = pnet::listen_any(port);
    pnet::close_socket(probe.socket);
    return probe.socket != pnet::kNoSocket;
}

TEST(Server, AFailedStartNamesThePortAndLeavesNothingOpen) {
    // The second case needs the port below the running server's free, and
    // servers of other test programs take pairs of ports side by side: the
    // running server is started on a port whose neighbour below is free.
    struct Taken {
        Server server;
        uint16_t port = 0;
    } taken;
    for (uint32_t p = 30001 + (static_cast<uint32_t>(::getpid()) % 1000) * 20; p < 60000 && taken.port == 0; p += 3) {
        ServerConfig config;
        config.port = static_cast<uint16_t>(p);
        if (port_free(static_cast<uint16_t>(p - 1)) && taken.server.start(config)) {
            taken.port = config.port;
        }
    }
    ASSERT_NE(taken.port, 0) << "no free ports for the running server";
    struct Case {
        uint16_t port;       // asked for
        uint16_t held;       // the port in the message
        uint16_t then_free;  // free again afterwards
    };
    // The running server holds both of its ports: asking for its relay port
    // as matchmaking fails at once; asking for the port below it fails on
    // the relay port and gives the first one back.
    const Case cases[] = {
        {taken.port, taken.port, 0},
        {static_cast<uint16_t>(taken.port - 1), taken.port, static_cast<uint16_t>(taken.port - 1)},
    };
    for (const Case& c : cases) {
        Server server;
        const LogMark mark;
        ServerConfig config;
        config.port = c.port;
        EXPECT_FALSE(server.start(config));
        EXPECT_FALSE(server.running());
        const ServerStatus status = server.status();
        const std::string reason = "TCP port " + std::to_string(c.held) + " is in use by another program";
        EXPECT_EQ(status.error, reason);
        EXPECT_EQ(status.port, c.port);
        EXPECT_EQ(mark.count("[adhoc-server] cannot start: " + reason), 1u);
        if (c.then_free != 0) {
            int error = 0;
            const pnet::Socket probe = pnet::listen_on("0.0.0.0", c.then_free, error);
            EXPECT_NE(probe, pnet::kNoSocket) << "port " << c.then_free << " was left open";
            pnet::close_socket(probe);
        }
    }
}

TEST(Server, ARestartDropsEveryoneAndCountsOn) {
    RunningServer s;
    auto first = std::make_unique<Player>(s, 2, 1);
    ASSERT_TRUE(s.wait_players(1));
    ServerConfig config;
    config.port = s.port;
    ASSERT_TRUE(s.server.start(config));
    EXPECT_TRUE(first->socket.closed_by_server());
    EXPECT_EQ(s.server.status().players.size(), 0u);

    // Ids go on from where they were: the next player is the second.
    Player a(s, 2, 2, "a");
    Player b(s, 3, 3, "b");
    ASSERT_TRUE(s.wait_players(2));
    a.socket.send(ctl::connect("G"));
    ASSERT_EQ(a.socket.read(7), bssid(a.mac));
    b.socket.send(ctl::connect("G"));
    EXPECT_EQ(a.socket.read(139), connect_peer("b", b.mac, 3));
}

TEST(Server, ConnectionsBeyondTheLimitsAreClosedAtOnce) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 5000) {
        GTEST_SKIP() << "needs 5000 open files for 2049 links and their server ends; the limit is " << files.rlim_cur;
    }
    RunningServer s;
    s.freeze();  // nobody logs in or sends an init: no time-out may end them
    struct Case {
        bool relay;
        size_t limit;
        size_t per_host;
    };
    // With the clock standing still the status is published only when the
    // test moves it, a quarter of a second at a time, far from any time-out.
    const auto count_is = [&](bool relay, size_t n) {
        for (int i = 0; i < 12; ++i) {
            s.advance_ms(260);
            std::this_thread::sleep_for(60ms);
            const ServerStatus st = s.server.status();
            if ((relay ? st.relay_links : st.connections) == n) {
                return true;
            }
        }
        return false;
    };
    for (const Case c : {Case{false, kMaxServerClients, kMaxLoginsWaitingPerSource}, Case{true, kMaxRelayLinks, kMaxLinksPerSource}}) {
        const uint16_t port = c.relay ? s.relay_port() : s.port;
        std::vector<std::unique_ptr<TestSocket>> open;
        for (size_t i = 0; i < c.limit; ++i) {
            open.push_back(std::make_unique<TestSocket>(port, static_cast<uint8_t>(10 + i / c.per_host)));
        }
        // Accepted after all the others, so it meets the full map.
        TestSocket over(port, 250);
        if (!c.relay) {
            // A matchmaking connection is told why first.
            EXPECT_EQ(over.read(ctl::kServerChatSize, 5000ms), ctl::server_notice("the server is full"));
        }
        EXPECT_TRUE(over.closed_by_server(5000ms)) << (c.relay ? "link " : "connection ") << c.limit + 1;
        EXPECT_TRUE(count_is(c.relay, c.limit));
        // With room again, one more from a host that holds its share is
        // still closed; one from a host with room stays.
        open.pop_back();
        EXPECT_TRUE(count_is(c.relay, c.limit - 1));
        TestSocket greedy(port, 10);
        if (!c.relay) {
            EXPECT_EQ(greedy.read(ctl::kServerChatSize, 1000ms),
                      ctl::server_notice("too many connections from your address wait to log in"));
        }
        EXPECT_TRUE(greedy.closed_by_server(1000ms));
        TestSocket fits(port, static_cast<uint8_t>(10 + (c.limit - 1) / c.per_host));
        EXPECT_TRUE(fits.quiet(300ms));
        open.clear();
        fits.close();
        greedy.close();
        over.close();
        EXPECT_TRUE(count_is(c.relay, 0));
        s.offset = 0;
    }
}

// The soft open-file limit of a process, from the system's own account.
uint64_t soft_file_limit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            return std::stoull(line.substr(std::string("Max open files").size()));
        }
    }
    return 0;
}

// The server as its own process under a file limit given at its start.
struct ServerProcess : ChildProcess {
    // `fill`: the process then holds all but four of its files elsewhere.
    ServerProcess(uint64_t soft, uint64_t hard, bool fill = false)
        : ChildProcess(arguments(soft, hard, fill)) {
        const auto ports = wait_for("ports ");
        if (!ports) {
            throw std::runtime_error("the server process did not start");
        }
        port = static_cast<uint16_t>(std::stoi(ports->substr(6)));
    }
    static std::vector<std::string> arguments(uint64_t soft, uint64_t hard, bool fill) {
        std::vector<std::string> a = {VESK_ADHOC_SERVER_PROCESS, std::to_string(RunningServer::first_port() + 200),
                                      std::to_string(soft), std::to_string(hard)};
        if (fill) {
            a.push_back("fill");
        }
        return a;
    }
    size_t count(const std::string& text) const {
        return static_cast<size_t>(
            std::count_if(seen().begin(), seen().end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    uint16_t port = 0;
};

TEST(Server, RaisesItsFileLimitToWhatItsCapsNeed) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const uint64_t wanted = kMaxServerClients + kMaxRelayLinks + 128;
    const uint64_t hard = files.rlim_max;
    ServerProcess raised(64, hard);
    EXPECT_EQ(soft_file_limit(raised.pid()), std::min<uint64_t>(wanted, hard));
    ServerProcess held(64, 64);
    EXPECT_EQ(soft_file_limit(held.pid()), 64u);
    const ServerCaps caps = caps_for_file_limit(64);
    EXPECT_EQ(held.count("[adhoc-server] the open-file limit is 64, below the " + std::to_string(wanted) +
                         " that 256 players and 2048 relay links need; serving at most " +
                         std::to_string(caps.clients) + " players and " + std::to_string(caps.links) +
                         " relay links"),
              1u);
}

TEST(ServerCaps, TheCapsShrinkToFitTheOpenFileLimit) {
    struct Case {
        uint64_t files;
        bool full;
    };
    for (const Case c : {Case{kWantedFiles, true}, Case{100000, true}, Case{kWantedFiles - 1, false}, Case{1024, false},
                         Case{64, false}, Case{8, false}}) {
        const ServerCaps caps = caps_for_file_limit(c.files);
        if (c.full) {
            EXPECT_EQ(caps.clients, kMaxServerClients) << c.files;
            EXPECT_EQ(caps.links, kMaxRelayLinks) << c.files;
            continue;
        }
        // Room is left for what is not a connection, and for players
        // whatever the links take.
        EXPECT_LT(caps.clients + caps.links, c.files) << c.files;
        EXPECT_GE(caps.clients, 1u) << c.files;
        EXPECT_LE(caps.clients, kMaxServerClients) << c.files;
        EXPECT_LE(caps.links, kMaxRelayLinks) << c.files;
    }
    EXPECT_EQ(caps_for_file_limit(1024).clients + caps_for_file_limit(1024).links, 1024u - kSpareFiles);
}

TEST(Server, UnderALowFileLimitALinkFloodLeavesRoomForLogins) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4000) {
        GTEST_SKIP() << "needs 4000 open files for the flood; the limit is " << files.rlim_cur;
    }
    // The hard limit is 1024 and cannot be raised: 40 sources each open a
    // login and as many relay connections as they may, more than the shrunk
    // caps hold together.
    ServerProcess s(1024, 1024);
    std::vector<std::unique_ptr<TestSocket>> flood;
    for (int source = 0; source < 40; ++source) {
        const auto host = static_cast<uint8_t>(20 + source);
        flood.push_back(std::make_unique<TestSocket>(s.port, host));
        for (size_t i = 0; i < kMaxLinksPerSource; ++i) {
            flood.push_back(std::make_unique<TestSocket>(s.port + 1, host));
        }
    }
    TestSocket player(s.port, 3);
    player.send(ctl::login(test_mac(1), "fresh", "QRZX31740"));
    EXPECT_TRUE(s.wait_for("[adhoc-server] fresh (02:00:00:00:00:01, QRZX31740) logged in"));
    EXPECT_EQ(player.read(1), ctl::ping());  // the answer to the login
    player.send(ctl::scan());
    EXPECT_EQ(player.read(1), Bytes(1, static_cast<char>(ctl::kScanComplete)));
    EXPECT_EQ(s.count("out of file descriptors"), 0u);
}

TEST(Server, OutOfDescriptorsItStopsAcceptingForAWhileAndSaysSoOnce) {
    // Whatever the caps, files held elsewhere in the process may run out.
    ServerProcess s(64, 64, true);
    TestSocket first(s.port, 2);
    first.send(ctl::login(test_mac(1), "first", "QRZX31740"));
    ASSERT_TRUE(s.wait_for("[adhoc-server] first (02:00:00:00:00:01, QRZX31740) logged in"));
    ASSERT_EQ(first.read(1), ctl::ping());  // the answer to the login
    // More connections than the process has descriptors for, fewer than
    // the listen queue holds; those beyond wait in it.
    std::vector<std::unique_ptr<TestSocket>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<TestSocket>(s.port, static_cast<uint8_t>(10 + i / 4)));
    }
    ASSERT_TRUE(s.wait_for("[adhoc-server] out of file descriptors; new connections wait"));
    // While the flood lasts the player it has is served, and the line is
    // not said again.
    for (int i = 0; i < 10; ++i) {
        first.send(ctl::scan());
        EXPECT_EQ(first.read(1), Bytes(1, static_cast<char>(ctl::kScanComplete))) << i;
        std::this_thread::sleep_for(50ms);
    }
    s.wait_for("(nothing)", 300ms);  // takes in every line so far
    EXPECT_EQ(s.count("out of file descriptors"), 1u);
    // With the flood gone, a new player gets in.
    flood.clear();
    TestSocket late(s.port, 3);
    late.send(ctl::login(test_mac(2), "late", "QRZX31740"));
    EXPECT_TRUE(s.wait_for("[adhoc-server] late (02:00:00:00:00:02, QRZX31740) logged in"));
}

TEST(Server, AHouseholdGetsInAndAReconnectTakesItsPlaceOverAtOnce) {
    // Five players behind one address, the most this server lets one
    // address have, beside a player elsewhere. One of them loses its
    // connection without a word (its old socket stays open, silent) and
    // logs in again at once: the new login is answered and the old one
    // closed, with no wait for a time-out. A sixth newcomer is told why it
    // is refused.
    ServerConfig config;
    config.players_per_source = 5;
    RunningServer s(config);
    const LogMark mark;
    Player elsewhere(s, 3, 50, "elsewhere");
    elsewhere.socket.send(ctl::connect("G"));
    std::vector<std::unique_ptr<Player>> household;
    for (uint8_t i = 1; i <= 5; ++i) {
        household.push_back(std::make_unique<Player>(s, 7, i));
        ASSERT_TRUE(household.back()->answered) << int(i);
        household.back()->socket.send(ctl::connect("G"));
    }
    ASSERT_TRUE(s.wait_players(6));
    Player again(s, 7, 3);
    EXPECT_TRUE(again.answered);
    EXPECT_TRUE(household[2]->socket.closed_by_server());
    EXPECT_TRUE(mark.wait_for("[adhoc-server] p3 logged in again; closing the older connection"));
    again.socket.send(ctl::connect("G"));
    // It meets the four others of its household and the one from elsewhere.
    EXPECT_EQ(again.socket.read(5 * ctl::kConnectPeerSize + ctl::kConnectBssidSize).size(),
              5 * ctl::kConnectPeerSize + ctl::kConnectBssidSize);

    TestSocket sixth(s.port, 7);
    sixth.send(ctl::login(test_mac(6), "p6", "QRZX31740"));
    EXPECT_EQ(sixth.read(ctl::kServerChatSize), ctl::server_notice("too many players from your address (5)"));
    EXPECT_TRUE(sixth.closed_by_server());
    EXPECT_TRUE(mark.wait_for("[adhoc-server] refused a login from 127.0.0.7: too many players from your address (5)"));
    EXPECT_EQ(s.status_when([](const ServerStatus& st) { return st.players.size() == 6; }).players.size(), 6u);
}

TEST(Server, TimesConnectionsOutOnItsClock) {
    RunningServer s;
    const LogMark mark;
    TestSocket anonymous(s.port, 2);
    Player silent(s, 3, 1, "silent");
    Player pinging(s, 4, 2, "pinging");
    ASSERT_TRUE(s.wait_players(2));
    s.advance_ms(5001);
    EXPECT_TRUE(anonymous.closed_by_server());
    for (int i = 0; i < 6; ++i) {
        pinging.socket.send(ctl::ping());
        std::this_thread::sleep_for(50ms);
        s.advance_ms(5000);
    }
    EXPECT_TRUE(silent.socket.closed_by_server());
    EXPECT_TRUE(mark.wait_for("[adhoc-server] silent timed out"));
    EXPECT_TRUE(pinging.socket.quiet(100ms));
    EXPECT_EQ(mark.count("pinging timed out"), 0u);
}

TEST(Server, AMemberThatReadsKeepsUpWithAGroupThatChatsWithoutEnd) {
    // Forty talkers chat as fast as they can and read what they get: those
    // that fit fill the member's group, the rest chat in a group of their
    // own. The member under watch reads too. The server's clock moves a
    // second a round: no round brings the member more than the figure, and
    // nobody is dropped for not reading. (A member that reads nothing is
    // dropped: ServerBackPressure.)
    RunningServer s;
    s.freeze();
    const LogMark mark;
    Player member(s, 2, 1, "member");
    member.socket.send(ctl::connect("G"));
    std::vector<std::unique_ptr<Player>> talkers;
    constexpr size_t kInGroup = kMaxGroupMembers - 1;
    for (size_t i = 0; i < 40; ++i) {
        talkers.push_back(std::make_unique<Player>(s, static_cast<uint8_t>(10 + i), static_cast<uint8_t>(10 + i)));
        talkers.back()->socket.send(ctl::connect(i < kInGroup ? "G" : "H"));
    }
    // The status is published only as the clock moves.
    const auto players_are = [&](size_t n) {
        for (int i = 0; i < 100; ++i) {
            s.advance_ms(260);
            std::this_thread::sleep_for(30ms);
            if (s.players() == n) {
                return true;
            }
        }
        return false;
    };
    // A player outside the group paces the rounds: its scan's answer comes
    // once the server has handled what was sent before it.
    Player pacer(s, 3, 3, "pacer");
    ASSERT_TRUE(players_are(42));
    member.socket.read(1 << 20, 50ms);
    const Bytes answer = scan_result("G", test_mac(1)) + scan_result("H", test_mac(10 + kInGroup)) +
                         Bytes(1, static_cast<char>(ctl::kScanComplete));
    Bytes burst = ctl::ping();
    for (int i = 0; i < 40; ++i) {
        burst += Bytes(1, static_cast<char>(ctl::kChat)) + std::string(64, 'c');
    }
    size_t most = 0;
    size_t total = 0;
    for (int round = 0; round < 12; ++round) {
        s.advance_ms(1000);
        member.socket.send(ctl::ping());
        for (const auto& t : talkers) {
            t->socket.send(burst);
        }
        pacer.socket.send(ctl::scan());
        ASSERT_EQ(pacer.socket.read(answer.size()), answer) << "round " << round;
        for (const auto& t : talkers) {
            t->socket.read(1 << 24, 2ms);
        }
        const size_t got = member.socket.read(1 << 24, 20ms).size();
        most = std::max(most, got);
        total += got;
    }
    EXPECT_LE(most, ctl::kMostMatchmakingBytesPerMemberPerSecond);
    // The flood did reach it: at least half of what the talkers' chat rate
    // lets through.
    EXPECT_GT(total, kInGroup * static_cast<size_t>(kChatsPerSecond) * 12 * ctl::kServerChatSize / 2);
    EXPECT_EQ(mark.count("is not reading"), 0u);
    EXPECT_TRUE(players_are(42));
}

// The player id a connect peer record names.
uint32_t peer_id(const std::string& record) {
    return record.size() == 139 ? wire::get32(record, 135) : 0;
}

TEST(Server, AResetDuringAnAnswerLeavesNoGhost) {
    RunningServer s;
    Player a(s, 2, 1, "a");
    a.socket.send(ctl::connect("G"));
    ASSERT_EQ(a.socket.read(7), bssid(a.mac));
    // A player that joins G, or is in G and scans, or sits alone in a group
    // of its own and scans, and resets at once: the answer's send fails (or
    // the read does). Either way A is told and no group stays behind.
    struct Case {
        const char* what;
        bool joined_first;
        const char* group;
    };
    const Case cases[] = {{"join", false, "G"}, {"scan", true, "G"}, {"scan alone", true, "H"}};
    // What a scan of A's finds once the resetting player is gone: G alone.
    const Bytes only_g = scan_result("G", a.mac) + Bytes(1, static_cast<char>(ctl::kScanComplete));
    uint8_t host = 10;
    for (const Case& c : cases) {
        for (int round = 0; round < 8; ++round, ++host) {
            const Mac mac = test_mac(host);
            TestSocket b(s.port, host);
            const Bytes hello = ctl::login(mac, "b", "QRZX31740") + ctl::connect(c.group);
            if (c.joined_first) {
                b.send(hello);
                b.read(1 + (std::string(c.group) == "G" ? 139 + 7 : 7));  // the login's answer too
                b.send(ctl::scan());
            } else {
                b.send(hello);
            }
            b.reset();
            if (std::string(c.group) == "G") {
                const uint32_t id = peer_id(a.socket.read(139));
                ASSERT_NE(id, 0u) << c.what << " round " << round;
                EXPECT_EQ(a.socket.read(5), disconnect_peer(id)) << c.what << " round " << round;
            }
            EXPECT_TRUE(eventually([&] {
                a.socket.send(ctl::scan());
                if (a.socket.read(only_g.size(), 1000ms) == only_g) {
                    return true;
                }
                a.socket.read(65536, 100ms);
                return false;
            })) << c.what << " round " << round << ": a group stayed behind";
        }
    }
    a.socket.send(ctl::disconnect());
    EXPECT_EQ(s.status_when([](const ServerStatus& st) { return st.groups == 0; }).groups, 0u);
}

TEST(Server, RelaysDatagramsBetweenPlayersOfDistinctHosts) {
    RunningServer s;
    Player a(s, 2, 1, "a");
    Player b(s, 3, 2, "b");
    ASSERT_TRUE(s.wait_players(2));
    TestSocket link_a(s.relay_port(), 2);
    TestSocket link_b(s.relay_port(), 3);
    link_a.send(relay::init(relay::InitType::Pdp, a.mac, 300, {}, 0));
    link_b.send(relay::init(relay::InitType::Pdp, b.mac, 301, {}, 0));
    ASSERT_TRUE(eventually([&] {
        link_a.send(datagram(b.mac, 301, "ping"));
        return link_b.read(18, 50ms) == datagram(a.mac, 300, "ping");
    }));
    const ServerStatus status = s.status_when([](const ServerStatus& st) { return st.relayed > 0; });
    EXPECT_EQ(status.relay_links, 2u);
    ASSERT_EQ(status.players.size(), 2u);
    EXPECT_EQ(status.players[0].address, "127.0.0.2");
    EXPECT_EQ(status.players[1].address, "127.0.0.3");
}

// The ad hoc client and a second client in its own process, through the
// server instead of the test stand-in.
class ServerWithClients : public testing::Test {
protected:
    void SetUp() override {
        client.stop();
        std::this_thread::sleep_for(20ms);
        client.take_events();
    }
    void TearDown() override { client.stop(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(s.port); }

    SteppedClock clock;
    RunningServer s;
    Client& client = Client::get();
};

TEST_F(ServerWithClients, DatagramsThereAndBack) {
    TestPeer peer(address(), "020000000009", "PLAY", "pdp-echo", 300);
    ASSERT_TRUE(peer.wait_for("ready"));
    client.start(identity(address()));
    client.join("PLAY");
    ASSERT_TRUE(eventually([&] {
        for (CtlEvent e : client.take_events()) {
            if (e == CtlEvent::Joined) {
                return true;
            }
        }
        return false;
    }));
    const Mac peer_mac = {2, 0, 0, 0, 0, 9};
    EXPECT_TRUE(eventually([&] {
        for (const Peer& p : client.peers()) {
            if (p.mac == peer_mac) {
                return true;
            }
        }
        return false;
    }));
    const int h = client.pdp_open(301, 1 << 20);
    ASSERT_TRUE(eventually([&] {
        client.pdp_send(h, peer_mac, 300, "hello?", 6);
        std::this_thread::sleep_for(20ms);
        return client.pdp_peek(h).has_value();
    }));
    const std::optional<Datagram> back = client.pdp_receive(h);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->mac, peer_mac);
    EXPECT_EQ(back->port, 300);
    EXPECT_EQ(back->data, "hello?");
}

TEST_F(ServerWithClients, AStreamThereAndBack) {
    TestPeer peer(address(), "02000000000a", "PLAY", "ptp-echo", 400);
    ASSERT_TRUE(peer.wait_for("ready"));
    client.start(identity(address()));
    client.join("PLAY");
    const int h = client.ptp_open(0, Mac{2, 0, 0, 0, 0, 10}, 400, 256 * 1024, 100000, 20);
    ASSERT_TRUE(eventually([&] { return client.ptp_info(h).state == static_cast<uint32_t>(PtpState::Established); },
                           10000ms));
    const Bytes data = stream_data(300000);
    EXPECT_TRUE(echo_stream(client, h, data) == data);
    EXPECT_EQ(s.status_when([](const ServerStatus& st) { return st.streams == 1; }).streams, 1u);
}

}  // namespace
}  // namespace adhoc_test
