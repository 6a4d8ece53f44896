// VeskNative --adhoc-server as players meet it: its own process in a
// network of the test's own, scripted players from their own addresses in
// 127/8, the machine's addresses with their kinds, and Ctrl+C.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "adhoc/wire.h"
#include "program_run.h"
#include "tests/adhoc/test_socket.h"
#include "tests/common/network_namespace.h"

namespace program_test {
namespace {

using namespace kelvane::adhoc;
using Player = adhoc_test::TestSocket;

// Builds the message the test expects when a peer joins: one opcode byte, the name in a 128-byte
// field, the MAC and a 32-bit id. The parts have to add up to ctl::kConnectPeerSize, because the
// reads below ask for that many bytes and compare them whole.
Bytes connect_peer(const std::string& name, const Mac& mac, uint32_t id) {
    Bytes out(1, static_cast<char>(ctl::kConnectPeer));
    wire::put_text(out, name, 128);
    wire::put_mac(out, mac);
    wire::put32(out, id);
    return out;
}

TEST(AdhocServerProcess, ServesPlayersAndStopsOnCtrlC) {
    // Has to come before the ip commands and the server, which both work in this network. Where
    // the system does not allow one, the test is skipped, not failed.
    test_support::InNetworkNamespace network;
    if (!network.ok()) {
        GTEST_SKIP() << network.why();
    }
    // A veth end has a link only while its peer is up too, so both ends are raised. The server is
    // to list lan0's address in its join lines.
    ASSERT_TRUE(test_support::run_ip("link add lan0 type veth peer name lan0p"));
    ASSERT_TRUE(test_support::run_ip("addr add 172.31.255.1/16 dev lan0"));
    ASSERT_TRUE(test_support::run_ip("link set lan0 up") && test_support::run_ip("link set lan0p up"));

    TempFolder temp;
    RunSetup setup;
    setup.data_dir = temp / "data";
    fs::create_directories(setup.data_dir);
    // One player an address: each scripted player comes from its own.
    Process server({"--adhoc-server", "27400", "--players-per-address", "1"}, setup, temp.path());
    // Players connect only after this line, since a connection made before the server listens
    // would be refused.
    ASSERT_TRUE(server.wait_for_error_output("[adhoc-server] listening on TCP 27400 (matchmaking) and 27401 (relay)",
                                             std::chrono::seconds(30)));
    ASSERT_TRUE(server.wait_for_output("Ctrl+C stops it.\n", std::chrono::seconds(10)));

    const Mac a_mac = {2, 0, 0, 0, 0, 1};
    const Mac b_mac = {2, 0, 0, 0, 0, 2};
    Player a(27400, 2);
    Player b(27400, 3);
    ASSERT_TRUE(a.connected() && b.connected());
    // Login and group request go out in one send, so the server has to split them itself.
    a.send(ctl::login(a_mac, "anna", "QRZX31740") + ctl::connect("ROOM"));
    Bytes bssid(1, static_cast<char>(ctl::kConnectBssid));
    wire::put_mac(bssid, a_mac);
    // The ping that answers the login comes first.
    ASSERT_EQ(a.read(1 + bssid.size()), ctl::ping() + bssid);
    b.send(ctl::login(b_mac, "ben", "QRZX31740") + ctl::connect("ROOM"));
    EXPECT_EQ(a.read(ctl::kConnectPeerSize), connect_peer("ben", b_mac, 2));
    EXPECT_EQ(b.read(1 + ctl::kConnectPeerSize), ctl::ping() + connect_peer("anna", a_mac, 1));
    EXPECT_TRUE(server.wait_for_error_output("[adhoc-server] ben joined group ROOM", std::chrono::seconds(5)));
    // A second player from anna's address is told why it is refused.
    Player c(27400, 2);
    c.send(ctl::login(Mac{2, 0, 0, 0, 0, 3}, "cleo", "QRZX31740"));
    EXPECT_EQ(c.read(ctl::kServerChatSize), ctl::server_notice("too many players from your address (1)"));
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_TRUE(server.wait_for_error_output(
        "[adhoc-server] refused a login from 127.0.0.2: too many players from your address (1)", std::chrono::seconds(5)));

    // Anna and ben are still connected here, so the closed sockets checked at the end come from
    // the server's stop.
    server.signal(SIGINT);
    const std::optional<ProgramResult> result = server.wait_within(std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value()) << "the server did not stop";
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_NE(result->err.find("[adhoc-server] stopped; everyone was disconnected\n"), std::string::npos);
    EXPECT_NE(result->err.find("[adhoc-server] anna (02:00:00:00:00:01, QRZX31740) logged in from 127.0.0.2\n"),
              std::string::npos)
        << result->err;
    EXPECT_NE(result->out.find("  172.31.255.1:27400   (lan0, Local network)\n"), std::string::npos) << result->out;
    EXPECT_TRUE(a.closed_by_server());
    EXPECT_TRUE(b.closed_by_server());
}

}  // namespace
}  // namespace program_test
