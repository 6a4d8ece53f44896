// The machine's addresses as a player sees them: kinds, broadcast
// addresses, display order and the short host name; the adapter walk in a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "adhoc/local_addresses.h"
#include "tests/common/network_namespace.h"

namespace adhoc_test {
namespace {

using test_support::InNetworkNamespace;
using test_support::NamedNetworkNamespace;
using test_support::run_ip;

using namespace kelvane::adhoc;

// Packs the octets in host byte order with the first one on top, so ip(192, 168, 1, 20) is
// 0xC0A80114. Each octet is widened to uint32_t before its shift; a uint8_t would promote to
// signed int, and an octet of 128 or more shifted by 24 would run into the sign bit.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

TEST(LocalAddresses, Kinds) {
    struct Case {
        uint32_t address;
        const char* name;
        const char* kind;
    };
    const Case cases[] = {
        {ip(100, 64, 0, 1), "eth0", "Tailscale"},
        {ip(100, 128, 0, 1), "eth0", "Internet"},
        {ip(192, 168, 1, 20), "my Tailscale tunnel", "Tailscale"},
        {ip(10, 0, 0, 1), "ZT5u4yfpmk", "ZeroTier"},
        {ip(10, 0, 0, 1), "the zeroTIER one", "ZeroTier"},
        {ip(25, 1, 2, 3), "Hamachi", "Hamachi"},
        {ip(25, 1, 2, 3), "ham0", "Hamachi"},
        {ip(10, 8, 0, 2), "tun0", "VPN"},
        {ip(10, 8, 0, 2), "wg0", "VPN"},
        {ip(10, 8, 0, 2), "office WireGuard", "VPN"},
        {ip(169, 254, 1, 2), "corporate vpn", "VPN"},
        {ip(172, 31, 255, 1), "eth0", "Local network"},
        {ip(172, 32, 0, 1), "eth0", "Internet"},
        {ip(10, 1, 2, 3), "eth0", "Local network"},
        {ip(192, 168, 0, 9), "eth0", "Local network"},
        {ip(169, 254, 1, 2), "eth0", "Link-local"},
        {ip(8, 8, 8, 8), "", "Internet"},
        {ip(10, 1, 2, 3), "z", "Local network"},  // too short for "zt"
    };
    for (const Case& c : cases) {
        // The same text fills both name arguments, so a case does not show which of the two
        // matched.
        EXPECT_EQ(classify_address(c.address, c.name, c.name), c.kind) << c.name;
    }
}

TEST(LocalAddresses, BroadcastAddresses) {
    EXPECT_EQ(broadcast_address(ip(192, 168, 1, 20), 24), ip(192, 168, 1, 255));
    EXPECT_EQ(broadcast_address(ip(100, 64, 0, 1), 10), ip(100, 127, 255, 255));
    EXPECT_EQ(broadcast_address(ip(10, 9, 9, 0), 30), ip(10, 9, 9, 3));
    // These prefixes have no usable broadcast address and answer 0, which the /31 interface in the
    // walk below relies on.
    for (const int prefix : {0, 31, 32}) {
        EXPECT_EQ(broadcast_address(ip(10, 9, 9, 0), prefix), 0u) << prefix;
    }
}

TEST(LocalAddresses, ShortHostName) {
    EXPECT_EQ(short_host_name("desk.example.org"), "desk");
    EXPECT_EQ(short_host_name("desk"), "desk");
    // A leading dot would leave an empty first label, so the whole name is kept.
    EXPECT_EQ(short_host_name(".hidden.name"), ".hidden.name");
    EXPECT_EQ(short_host_name(""), "");
}

TEST(LocalAddresses, TheWalkInANetworkOfItsOwn) {
    InNetworkNamespace network;
    if (!network.ok()) {
        GTEST_SKIP() << network.why();
    }
    EXPECT_TRUE(collect_adapter_addresses().empty()) << "loopback alone lists nothing";
    EXPECT_TRUE(local_addresses().empty());

    struct Interface {
        const char* name;
        const char* address;
    };
    // Added in this order, so listed in it; the link-local one moves last.
    const Interface interfaces[] = {
        {"ll0", "169.254.1.2/16"},  {"tailscale0", "100.64.0.1/10"}, {"zt0", "10.147.17.1/24"},
        {"wg0", "10.66.0.1/24"},    {"lan0", "172.31.255.1/16"},     {"p2p0", "198.51.100.0/31"},
    };
    int peer = 0;
    for (const Interface& i : interfaces) {
        const std::string other = "vp" + std::to_string(peer++);
        ASSERT_TRUE(run_ip(std::string("link add ") + i.name + " type veth peer name " + other));
        ASSERT_TRUE(run_ip(std::string("addr add ") + i.address + " dev " + i.name));
        // A veth end has a carrier only while its peer is up too, so both are raised. The peers
        // get no IPv4 address and must not add to the six entries expected.
        ASSERT_TRUE(run_ip(std::string("link set ") + i.name + " up") && run_ip("link set " + other + " up"));
    }
    // Down, and so left out.
    ASSERT_TRUE(run_ip("link add down0 type veth peer name vpd"));
    // It has an address, so only its being down can keep it out of the walk.
    ASSERT_TRUE(run_ip("addr add 192.168.50.1/24 dev down0"));

    const std::vector<InterfaceAddress> walk = collect_adapter_addresses();
    ASSERT_EQ(walk.size(), 6u);
    const char* kinds[] = {"Link-local", "Tailscale", "ZeroTier", "VPN", "Local network", "Internet"};
    const uint32_t broadcasts[] = {ip(169, 254, 255, 255), ip(100, 127, 255, 255), ip(10, 147, 17, 255),
                                   ip(10, 66, 0, 255), ip(172, 31, 255, 255), 0};
    for (size_t i = 0; i < walk.size(); ++i) {
        EXPECT_EQ(walk[i].local.name, interfaces[i].name);
        EXPECT_EQ(walk[i].local.kind, kinds[i]) << walk[i].local.name;
        // The table is in host order while the walk holds its IPv4 values in network order, hence
        // htonl; the 0 for p2p0 stands for no broadcast address.
        EXPECT_EQ(walk[i].broadcast, broadcasts[i] != 0 ? htonl(broadcasts[i]) : 0u) << walk[i].local.name;
        EXPECT_TRUE(walk[i].multicast);
    }
    EXPECT_EQ(walk[1].local.address, "100.64.0.1");
    EXPECT_EQ(walk[1].ipv4, htonl(ip(100, 64, 0, 1)));

    const std::vector<LocalAddress> shown = local_addresses();
    ASSERT_EQ(shown.size(), 6u);
    // The walk began with ll0; moving it to the end brings tailscale0 to the front.
    EXPECT_EQ(shown.front().name, "tailscale0");
    EXPECT_EQ(shown.back().name, "ll0");
    EXPECT_EQ(shown.back().kind, "Link-local");
}

}  // namespace
}  // namespace adhoc_test
