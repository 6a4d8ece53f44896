/*
 * Checks how server texts are split into host and ports, how socket addresses are printed and
 * ordered, how names resolve and how a MAC is written. The v4 and v6 helpers build addresses
 * straight from socket structures, so the printing and ordering tests need no resolver.
 */
#include "adhoc/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <gtest/gtest.h>

namespace {

using namespace kelvane::adhoc;

TEST(ServerText, HostAndPorts) {
    struct Case {
        const char* text;
        const char* host;
        uint16_t port;
        uint16_t relay;
    };
    // The relay port is the port plus one, except for 65535, which has no next port and gets the
    // default 27313. A port of 0, out of range or not a number gives the default pair. Several
    // colons without brackets make the whole text a host, and so does a bracket left open.
    const Case cases[] = {
        {"example.net", "example.net", 27312, 27313},
        {"example.net:1234", "example.net", 1234, 1235},
        {"example.net:0", "example.net", 27312, 27313},
        {"example.net:70000", "example.net", 27312, 27313},
        {"example.net:abc", "example.net", 27312, 27313},
        {"example.net: +99x", "example.net", 99, 100},
        {"example.net:-5", "example.net", 27312, 27313},
        {"example.net:65535", "example.net", 65535, 27313},
        {"[::1]:5000", "::1", 5000, 5001},
        {"[::1]", "::1", 27312, 27313},
        {"[::1]x5000", "::1", 27312, 27313},
        {"[::1:5000", "[::1:5000", 27312, 27313},
        {"fe80::1:2", "fe80::1:2", 27312, 27313},
        {"", "", 27312, 27313},
    };
    for (const Case& c : cases) {
        const ServerText parsed = parse_server_text(c.text);
        EXPECT_EQ(parsed.host, c.host) << c.text;
        EXPECT_EQ(parsed.port, c.port) << c.text;
        EXPECT_EQ(parsed.relay_port, c.relay) << c.text;
    }
}

net::Address v4(const char* text, uint16_t port) {
    net::Address address;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, text, &in.sin_addr);
    // The raw structure is copied in, with the port already in network order, and length tells how
    // much of the storage is in use.
    std::memcpy(address.storage, &in, sizeof in);
    address.length = sizeof in;
    return address;
}

net::Address v6(const char* text, uint16_t port) {
    net::Address address;
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in.sin6_addr);
    std::memcpy(address.storage, &in, sizeof in);
    address.length = sizeof in;
    return address;
}

TEST(ServerAddress, HostAndDescribe) {
    struct Case {
        net::Address address;
        const char* host;
        const char* described;
    };
    const Case cases[] = {
        {v4("192.168.1.20", 27312), "192.168.1.20", "192.168.1.20:27312"},
        {v6("::ffff:10.0.0.1", 27312), "10.0.0.1", "10.0.0.1:27312"},
        {v6("::1", 80), "::1", "[::1]:80"},
        {v6("::ffff:0.0.0.0", 9), "::ffff:0.0.0.0", "[::ffff:0.0.0.0]:9"},
        {net::Address{}, "?", "?:0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.address.host(), c.host);
        EXPECT_EQ(c.address.describe(), c.described);
    }
    net::Address moved = v6("::1", 80);
    moved.set_port(81);
    EXPECT_EQ(moved.describe(), "[::1]:81");
}

TEST(ServerAddress, Ipv4ComesFirstInResolverOrder) {
    std::vector<net::Address> list = {v6("::2", 1), v4("10.0.0.3", 1), v6("::4", 1)};
    // The reordering must be stable: ::2 still comes before ::4 afterwards.
    put_ipv4_first(list);
    EXPECT_EQ(list[0].host(), "10.0.0.3");
    EXPECT_EQ(list[1].host(), "::2");
    EXPECT_EQ(list[2].host(), "::4");
}

TEST(ServerAddress, LoopbackResolves) {
    const std::vector<net::Address> found = resolve_server("127.0.0.1", 4321);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].describe(), "127.0.0.1:4321");
    // The .invalid domain is reserved and never resolves, so a failed lookup must show as an empty
    // list.
    EXPECT_TRUE(resolve_server("no-such-host.invalid", 1).empty());
}

TEST(MacText, LowerCaseHexJoinedByColons) {
    EXPECT_EQ(format_mac(Mac{0x02, 0x1A, 0xFF, 0x00, 0x3C, 0xB4}), "02:1a:ff:00:3c:b4");
}

}  // namespace
