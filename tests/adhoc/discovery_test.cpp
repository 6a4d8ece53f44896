// Local network discovery: the datagrams, typed addresses, and two hosts on
// a veth pair between network namespaces of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "adhoc/discovery.h"
#include "adhoc_test_support.h"
#include "tests/common/network_namespace.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace adhoc_test {
namespace {

using test_support::InNetworkNamespace;
using test_support::NamedNetworkNamespace;
using test_support::run_ip;

using namespace kelvane::adhoc;

TEST(DiscoveryDatagram, AnnouncementLayout) {
    Announcement a{"host", "QRZX31740", 27400, 27401, 300, 0x01020305};
    const std::string d = announcement_datagram(a);
    ASSERT_EQ(d.size(), 58u);
    EXPECT_EQ(d.substr(0, 6), std::string("ZQAH\x01\x01", 6));
    EXPECT_EQ(d.substr(6, 4), std::string("\x08\x6b\x09\x6b", 4));
    EXPECT_EQ(static_cast<uint8_t>(d[10]), 255);  // more than 255 players
    EXPECT_EQ(d[11], '\0');
    EXPECT_EQ(d.substr(12, 4), std::string("\x05\x03\x02\x01", 4));
    EXPECT_EQ(d.substr(16, 10), std::string("QRZX31740\0", 10));
    EXPECT_EQ(d.substr(26, 5), std::string("host\0", 5));
    EXPECT_EQ(query_datagram(), std::string("ZQAH\x01\x02", 6));

    const ParsedDatagram back = parse_discovery_datagram(d + "extra");
    ASSERT_EQ(back.kind, DatagramKind::announcement);
    EXPECT_EQ(back.announcement.name, "host");
    EXPECT_EQ(back.announcement.product_code, "QRZX31740");
    EXPECT_EQ(back.announcement.port, 27400);
    EXPECT_EQ(back.announcement.relay_port, 27401);
    EXPECT_EQ(back.announcement.players, 255u);
    EXPECT_EQ(back.announcement.instance, 0x01020305u);

    struct Case {
        std::string bytes;
        DatagramKind kind;
    };
    std::string version2 = d;
    version2[4] = 2;
    std::string magic = d;
    magic[0] = 'X';
    const Case cases[] = {
        {d.substr(0, 57), DatagramKind::invalid},
        {version2, DatagramKind::invalid},
        {magic, DatagramKind::invalid},
        {d.substr(0, 5), DatagramKind::invalid},
        {std::string("ZQAH\x01\x02", 6), DatagramKind::query},
        {std::string("ZQAH\x01\x07", 6), DatagramKind::invalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_discovery_datagram(c.bytes).kind, c.kind) << c.bytes.size();
    }
}

TEST(DiscoveryDatagram, NamesAreCutWholeCharacters) {
    EXPECT_EQ(announced_name(std::string(40, 'a')), std::string(31, 'a'));
    // Bytes 31 and 32 are one two-byte character: it goes whole.
    const std::string name = std::string(30, 'a') + "\xc3\xa9" + "z";
    EXPECT_EQ(announced_name(name), std::string(30, 'a'));
    EXPECT_EQ(announced_name("short"), "short");
}

TEST(DiscoveryDatagram, TypedAddresses) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"192.168.1.5", "192.168.1.5", 27312}, {"host:27400", "host", 27400}, {"host:0", "host", 27312},
        {"host:70000", "host", 27312},         {"host: 27401", "host", 27401}, {"fe80::1", "fe80::1", 27312},
    };
    for (const Case& c : cases) {
        const auto target = parse_query_address(c.text);
        ASSERT_TRUE(target.has_value()) << c.text;
        EXPECT_EQ(target->host, c.host);
        EXPECT_EQ(target->port, c.port) << c.text;
    }
    EXPECT_FALSE(parse_query_address(":27400").has_value());
    FoundHost h;
    h.address = "10.0.0.2";
    h.port = 27312;
    EXPECT_EQ(h.join_address(), "10.0.0.2");
    h.port = 27400;
    EXPECT_EQ(h.join_address(), "10.0.0.2:27400");
}

// Host A (10.201.0.1) and host B (10.201.0.2) on one veth pair; each has
// a discovery service made inside its own namespace, on a clock of its own.
class TwoHosts : public testing::Test {
protected:
    void SetUp() override {
        if (!a_net.ok() || !b_net.ok()) {
            GTEST_SKIP() << "cannot make network namespaces (needs root and iproute2)";
        }
        ASSERT_TRUE(run_ip("link add va" + std::to_string(::getpid()) + " netns " + a_net.name() + " type veth peer name vb netns " +
                           b_net.name()));
        const std::string va = "va" + std::to_string(::getpid());
        ASSERT_TRUE(a_net.ip("addr add 10.201.0.1/24 dev " + va) && a_net.ip("link set " + va + " up"));
        ASSERT_TRUE(b_net.ip("addr add 10.201.0.2/24 dev vb") && b_net.ip("link set vb up"));
        {
            InNetworkNamespace in(a_net.path());
            ASSERT_TRUE(in.ok()) << in.why();
            a = std::make_unique<Discovery>([this] {
                const int64_t frozen = a_frozen_at.load();
                return frozen >= 0 ? frozen : platform::monotonic_ns() + a_offset.load();
            });
        }
        {
            InNetworkNamespace in(b_net.path());
            ASSERT_TRUE(in.ok()) << in.why();
            b = std::make_unique<Discovery>([this] { return platform::monotonic_ns() + b_offset.load(); });
        }
    }
    void TearDown() override {
        a.reset();
        b.reset();
    }
    static std::function<Announcement()> source(const std::string& name, uint32_t players = 2) {
        return [name, players] { return Announcement{name, "QRZX31740", 0, 0, players, 0}; };
    }
    // A UDP socket in B's namespace, from one of its addresses.
    int socket_in_b(const std::string& from) {
        InNetworkNamespace in(b_net.path());
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
        return s;
    }
    static void send_to(int s, const std::string& to, uint16_t port, const std::string& bytes) {
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
        ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    }

    NamedNetworkNamespace a_net{"vesk-a"};
    NamedNetworkNamespace b_net{"vesk-b"};
    std::atomic<int64_t> a_offset{0};
    // A's clock stands still at this time while it is not -1.
    std::atomic<int64_t> a_frozen_at{-1};
    std::atomic<int64_t> b_offset{0};
    std::unique_ptr<Discovery> a;
    std::unique_ptr<Discovery> b;
};

TEST_F(TwoHosts, AListenerHearsTheHostAndTheHostNotItself) {
    a->start_listening();
    a->start_announcing(27400, source("alpha", 3));
    b->start_listening();
    ASSERT_TRUE(eventually([&] { return b->hosts().size() == 1; }));
    const FoundHost h = b->hosts().front();
    EXPECT_EQ(h.name, "alpha");
    EXPECT_EQ(h.product_code, "QRZX31740");
    EXPECT_EQ(h.port, 27400);
    EXPECT_EQ(h.relay_port, 27401);
    EXPECT_EQ(h.players, 3u);
    EXPECT_EQ(h.address, "10.201.0.1");
    EXPECT_EQ(h.join_address(), "10.201.0.1:27400");
    EXPECT_LT(h.age_ms, 2000);
    EXPECT_TRUE(h.instance & 1u);

    // The host hears its own announcements and lists none of them.
    ASSERT_TRUE(eventually([&] { return a->status().received > 0; }));
    EXPECT_TRUE(a->hosts().empty());
    const DiscoveryStatus status = a->status();
    EXPECT_TRUE(status.announcing);
    EXPECT_EQ(status.announce_text, "on 1 interface");
    EXPECT_GE(status.sent, 1u);

    // A new announcing period is a new session; the old one goes 5 s after
    // it was last heard.
    const uint32_t first = h.instance;
    a->stop_announcing();
    a->start_announcing(27400, source("alpha"));
    ASSERT_TRUE(eventually([&] { return b->hosts().size() == 2; }));
    b_offset += 6'000'000'000;
    ASSERT_TRUE(eventually([&] {
        const auto hosts = b->hosts();
        return hosts.size() == 1 && hosts.front().instance != first;
    }));
}

// A restart moves the service to another network: what it heard in the
// earlier one is forgotten at once, not five seconds after it was heard.
TEST_F(TwoHosts, ARestartForgetsTheHostsOfTheEarlierNetwork) {
    a->start_announcing(27450, source("alpha"));
    b->start_listening();
    b->query({"10.201.0.1:27450"});
    ASSERT_TRUE(eventually([&] { return b->hosts().size() == 1; }));
    a->stop_announcing();
    {
        InNetworkNamespace in(b_net.path());
        ASSERT_TRUE(in.ok()) << in.why();
        b->restart_for_tests();
    }
    EXPECT_TRUE(b->hosts().empty());
    const DiscoveryStatus status = b->status();
    EXPECT_EQ(status.host_count, 0u);
    EXPECT_EQ(status.received, 0u);
}

TEST_F(TwoHosts, QueriesAreAnsweredButNeverFloodAThirdParty) {
    a->start_announcing(27500, source("alpha"));
    b->query({"10.201.0.1:27500", ""});
    // A query is sent again every 2 s for 10 s: on a loaded machine the
    // first may leave before the host listens.
    ASSERT_TRUE(eventually([&] { return a->status().answered >= 1; }, 10s));
    ASSERT_TRUE(eventually([&] { return b->hosts().size() == 1; }, 10s));

    // Forged senders: one address asking fifty times, and forty addresses
    // asking at once, get one answer a second each and twenty in all.
    for (int i = 10; i < 50; ++i) {
        ASSERT_TRUE(b_net.ip("addr add 10.201.0." + std::to_string(i) + "/24 dev vb"));
    }
    std::this_thread::sleep_for(1100ms);
    // A second of A's clock holds the whole flood, however long a loaded
    // machine takes to send it: the limit is counted per second.
    a_frozen_at = platform::monotonic_ns() + a_offset.load();
    const uint64_t before = a->status().answered;
    const int one = socket_in_b("10.201.0.2");
    for (int i = 0; i < 50; ++i) {
        send_to(one, "10.201.0.1", 27500, query_datagram());
    }
    std::vector<int> many;
    for (int i = 10; i < 50; ++i) {
        many.push_back(socket_in_b("10.201.0." + std::to_string(i)));
        send_to(many.back(), "10.201.0.1", 27500, query_datagram());
    }
    // The first answer, however late a loaded machine lets the host get to
    // it; then time for the rest to be refused. A's second never ends, so
    // waiting longer can only let more be refused.
    EXPECT_TRUE(eventually([&] { return a->status().answered - before >= 1; }, 10s));
    std::this_thread::sleep_for(400ms);
    const uint64_t answered = a->status().answered - before;
    EXPECT_LE(answered, 20u);
    ::close(one);
    for (const int s : many) {
        ::close(s);
    }
}

TEST_F(TwoHosts, RemembersABoundedNumberOfSessions) {
    b->start_listening();
    ASSERT_TRUE(eventually([&] { return b->status().listening; }));
    std::this_thread::sleep_for(200ms);
    const int s = socket_in_b("10.201.0.2");
    for (uint32_t i = 0; i < 100; ++i) {
        send_to(s, "10.201.0.2", kDiscoveryPort,
                announcement_datagram(Announcement{"flood", "QRZX31740", 27312, 27313, 1, 2 * i + 1}));
        if (i % 20 == 19) {
            std::this_thread::sleep_for(150ms);
        }
    }
    ASSERT_TRUE(eventually([&] { return b->status().received >= 100; }));
    EXPECT_EQ(b->hosts().size(), kMaxHeardSessions);
    ::close(s);
}

TEST_F(TwoHosts, ATakenPortStillAnnounces) {
    int taken;
    {
        InNetworkNamespace in(a_net.path());
        taken = platform::net::open_udp_socket(htonl(INADDR_ANY), 27600, false);
    }
    ASSERT_GE(taken, 0);
    a->start_announcing(27600, source("alpha"));
    b->start_listening();
    ASSERT_TRUE(eventually([&] { return b->hosts().size() == 1; }));
    EXPECT_EQ(a->status().announce_text, "UDP 27600 is taken; typed addresses cannot be checked");
    platform::net::close_socket(taken);

    // With no source nothing is sent.
    a->stop_announcing();
    a->start_announcing(27601, {});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a->status().sent, 0u);
}

TEST(Discovery, NoInterfaceAtAll) {
    InNetworkNamespace network;
    if (!network.ok()) {
        GTEST_SKIP() << network.why();
    }
    Discovery d;
    d.start_announcing(27700, [] { return Announcement{"lonely", "QRZX31740", 0, 0, 0, 0}; });
    ASSERT_TRUE(eventually([&] { return d.status().sent > 0; }));
    EXPECT_EQ(d.status().announce_text, "on 0 interfaces");
    d.shutdown();
    d.shutdown();
}

}  // namespace
}  // namespace adhoc_test
