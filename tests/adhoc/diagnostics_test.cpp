/*
 * Checks the diagnostics snapshot taken from a client's state and the text log saved from it. The
 * first tests fill a ClientState by hand and pass the time to publish themselves, so rates and
 * ages come out as exact numbers. Rates depend on the publish before, so the order of those calls
 * matters. The log tests hand a snapshot to write_saved_log and read the file back, and the last
 * test takes the same path through the shared Client on a stepped clock.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "adhoc/client_state.h"
#include "adhoc_test_support.h"
#include "../common/temp_folder.h"

namespace {

using namespace kelvane::adhoc;

// Nanoseconds, so 7000 s. It is large enough that the earlier times subtracted from it below stay
// positive, which matters where the result is unsigned.
constexpr int64_t kNow = 7'000'000'000'000;

// Binary mode keeps line ends as they were written, so the comparisons are byte for byte. A file
// that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ClientDiagnostics, RatesOverTheIntervalRoundedToTheNearest) {
    ClientState state;
    state.in_packets = 10;
    // The first snapshot has nothing to measure against: the 10 packets count in the total but
    // give a rate of 0. It sets the baseline for the next one.
    const Diagnostics first = state.publish(kNow);
    EXPECT_EQ(first.in_packets, 10u);
    EXPECT_EQ(first.in_packets_per_second, 0u);
    state.in_packets += 3;    // 3 in 0.25 s: 12 a second
    state.out_packets += 1;   // 4 a second
    state.in_bytes += 1001;   // 4004
    state.out_bytes += 1;     // 4
    const Diagnostics second = state.publish(kNow + 250'000'000);
    EXPECT_EQ(second.in_packets_per_second, 12u);
    EXPECT_EQ(second.out_packets_per_second, 4u);
    EXPECT_EQ(second.in_bytes_per_second, 4004u);
    state.in_bytes += 5;  // 5 in 0.4 s: 12.5, rounded up
    state.out_bytes += 1;  // 2.5 → 3
    // The interval runs from the second snapshot, 650 - 250 = 400 ms, not from the first. Packets
    // did not change in it, so their rate falls back to 0 while the total stays.
    const Diagnostics third = state.publish(kNow + 650'000'000);
    EXPECT_EQ(third.in_bytes_per_second, 13u);
    EXPECT_EQ(third.out_bytes_per_second, 3u);
    EXPECT_EQ(third.in_packets_per_second, 0u);
}

TEST(ClientDiagnostics, SocketsPeersAndGroupAsTheSnapshotShowsThem) {
    ClientState state;
    state.running = true;
    state.identity.server = "example.net";
    state.requested_group = "ROOM";
    state.group_confirmed = true;
    const Mac peer = {2, 0, 0, 0, 0, 2};
    // The join time is in milliseconds while last_heard below is in nanoseconds, hence the
    // division here and the multiplication there.
    state.peers[peer] = PeerEntry{Peer{peer, "pal", static_cast<uint64_t>(kNow / kMs) - 1500}, 3};
    state.last_heard[peer] = kNow - 20 * kMs;
    const int pdp = state.pdp_open(0, 10);
    const int listener = state.ptp_listen(0, 10, 4);
    const int stream = state.ptp_open(0, peer, 9, 10, 0, 0);
    // Closed before the snapshot, so only three of the four sockets opened here may be listed.
    const int closing = state.pdp_open(0, 10);
    state.pdp_close(closing);
    int error = 0;
    // A real system socket stands in for a link to the server, which makes the listener the one
    // linked socket of the three. The state holds it from here on, so the test ends with
    // close_every_link.
    state.ptp[listener].link.socket = platform::net::open_stream_socket(platform::net::kFamilyIpv4, error);
    state.ptp[listener].link.connected = true;
    // Both requests come from the same peer and still count as two waiting.
    state.ptp[listener].requests = {PtpRequest{peer, 1, kNow}, PtpRequest{peer, 2, kNow}};

    Diagnostics d = state.publish(kNow);
    EXPECT_EQ(d.joining_group, "ROOM");
    EXPECT_FALSE(d.group);
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.peers[0].in_group_ms, 1500);
    EXPECT_EQ(d.peers[0].heard_ms_ago, 20);
    ASSERT_EQ(d.sockets.size(), 3u);
    EXPECT_EQ(d.sockets[0].kind, "PDP");
    EXPECT_EQ(d.sockets[0].id, pdp);
    EXPECT_EQ(d.sockets[0].state, "linking");
    EXPECT_EQ(d.sockets[1].kind, "PTP listen");
    EXPECT_EQ(d.sockets[1].state, "listening, 2 waiting");
    EXPECT_TRUE(d.sockets[1].linked);
    EXPECT_EQ(d.sockets[2].kind, "PTP open");
    EXPECT_EQ(d.sockets[2].state, "connecting");
    EXPECT_EQ(d.sockets[2].peer, peer);
    EXPECT_EQ(d.sockets[2].id, stream);
    EXPECT_EQ(d.active_sockets, 3u);
    EXPECT_EQ(d.linked_sockets, 1u);

    state.ptp[listener].requests.clear();
    // Both flags flip together. The group now moves from joining_group to group although it is
    // unconfirmed, and the unlinked PDP socket goes from "linking" to "waiting for a group".
    state.in_group = true;
    state.group_confirmed = false;
    d = state.publish(kNow + kMs);
    EXPECT_EQ(d.sockets[0].state, "waiting for a group");
    EXPECT_EQ(d.sockets[1].state, "listening");
    EXPECT_EQ(d.group, "ROOM");
    state.close_every_link();
}

TEST(ClientDiagnostics, SavedLogOfAnIdleClient) {
    test_support::TempFolder folder("adhoc-log");
    ClientState state;
    const Diagnostics d = state.publish(kNow);
    const std::filesystem::path path = write_saved_log(folder.path(), d, {"12:00:00.000 [adhoc] first", "last"});
    ASSERT_FALSE(path.empty());
    // The whole name must match, so a numbered suffix would fail here: the first log in an empty
    // folder gets the plain name.
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(adhoc-\d{8}-\d{6}\.log)")));
    // Comparing the whole file also proves what is left out: with no round trip, peers or sockets,
    // those lines are absent.
    EXPECT_EQ(read_file(path),
              "Vellor Vesk Native ad hoc log\n"
              "\n"
              "server: (none) -> -\n"
              "state: off, failed attempts 0, reconnects 0, last error: -\n"
              "me: 00:00:00:00:00:00 \"\" \n"
              "group: -\n"
              "traffic: in 0 packets / 0 bytes, out 0 packets / 0 bytes; dropped 0, timeouts 0\n"
              "\n"
              "12:00:00.000 [adhoc] first\n"
              "last\n");
}

TEST(ClientDiagnostics, SavedLogOfABusyClient) {
    test_support::TempFolder folder("adhoc-log");
    Diagnostics d;
    d.server = "example.net:5000";
    d.address = "10.0.0.1:5000";
    d.state = ServerState::Online;
    d.failed_attempts = 2;
    d.reconnects = 1;
    d.last_error = "closed";
    // A control character must reach the log as the four visible characters \x01, not as a raw
    // byte.
    d.nickname = "me\x01";
    d.mac = {2, 0, 0, 0, 0, 1};
    d.product_code = "QRZX31740";
    d.round_trip_ms = 12.5;
    d.joining_group = "ROOM";
    // The second peer has no last-heard time, which must read "heard never" and not 0 ms.
    d.peers = {PeerSummary{Mac{2, 0, 0, 0, 0, 2}, "pal", 40, 3}, PeerSummary{Mac{2, 0, 0, 0, 0, 3}, "x", 5, {}}};
    // The first socket has no peer, so its line ends after the state.
    d.sockets = {SocketSummary{"PDP", 1, 300, "linked", {}, 0, true},
                 SocketSummary{"PTP open", 2, 32768, "established", Mac{2, 0, 0, 0, 0, 2}, 400, true}};
    d.in_packets = 5;
    d.in_bytes = 50;
    d.out_packets = 6;
    d.out_bytes = 60;
    d.dropped = 1;
    d.timeouts = 2;
    const std::string text = read_file(write_saved_log(folder.path(), d, {}));
    EXPECT_NE(text.find("server: example.net:5000 -> 10.0.0.1:5000\n"
                        "state: online, failed attempts 2, reconnects 1, last error: closed\n"
                        "me: 02:00:00:00:00:01 \"me\\x01\" QRZX31740\n"
                        "round trip: 12.5 ms\n"
                        "group: ROOM (joining)\n"
                        "peer: 02:00:00:00:00:02 \"pal\" in group 40 ms, heard 3 ms ago\n"
                        "peer: 02:00:00:00:00:03 \"x\" in group 5 ms, heard never\n"
                        "socket 1: PDP port 300 linked\n"
                        "socket 2: PTP open port 32768 established peer 02:00:00:00:00:02 port 400\n"
                        "traffic: in 5 packets / 50 bytes, out 6 packets / 60 bytes; dropped 1, timeouts 2\n\n"),
              std::string::npos)
        << text;
}

TEST(ClientDiagnostics, SavedLogsNeverOverwriteOneAnother) {
    test_support::TempFolder folder("adhoc-log");
    const Diagnostics d;
    // A fixed stamp makes each save want the same name, so the suffixes come from collisions
    // alone.
    const std::string stamp = "20261219-150000";
    EXPECT_EQ(write_saved_log(folder.path(), d, {}, stamp).filename(), "adhoc-20261219-150000.log");
    EXPECT_EQ(write_saved_log(folder.path(), d, {}, stamp).filename(), "adhoc-20261219-150000-2.log");
    // With the plain name and -2 already written, 3 to 99 fill the remaining names.
    for (int n = 3; n <= 99; ++n) {
        std::ofstream(folder.path() / ("adhoc-" + stamp + "-" + std::to_string(n) + ".log")) << "older " << n;
    }
    // All 99 names taken: nothing is overwritten.
    EXPECT_TRUE(write_saved_log(folder.path(), d, {}, stamp).empty());
    EXPECT_EQ(read_file(folder.path() / ("adhoc-" + stamp + "-99.log")), "older 99");
    // A gap in the middle is found again: the search takes a free number, not one past the
    // highest.
    std::filesystem::remove(folder.path() / ("adhoc-" + stamp + "-57.log"));
    EXPECT_EQ(write_saved_log(folder.path(), d, {}, stamp).filename(), "adhoc-20261219-150000-57.log");
    // Folders cannot be created under /proc, even by root. The failure comes back as an empty
    // path.
    EXPECT_TRUE(write_saved_log("/proc/no-such-folder", d, {}).empty());
}

TEST(ClientDiagnostics, ClientPublishesAndCountsTimeouts) {
    adhoc_test::SteppedClock clock;
    Client& client = Client::get();
    client.reset_for_tests();
    adhoc_test::SteppedClock::advance_ms(250);
    ASSERT_TRUE(adhoc_test::eventually([&] { return !client.diagnostics().enabled; }));
    // The client is shared by the whole process, so the count is compared with its value here
    // instead of with zero.
    const uint64_t before = client.diagnostics().timeouts;
    client.note_timeout();
    client.note_timeout();
    adhoc_test::SteppedClock::advance_ms(250);
    EXPECT_TRUE(adhoc_test::eventually([&] { return client.diagnostics().timeouts == before + 2; }));
    EXPECT_EQ(client.diagnostics().state, ServerState::Off);
    test_support::TempFolder folder("adhoc-log");
    // Neither folder level exists yet; saving has to create both.
    const std::filesystem::path saved = client.save_log(folder.path() / "logs" / "deeper");
    ASSERT_FALSE(saved.empty());
    const std::string text = read_file(saved);
    // The newline after the number keeps a longer count, such as 20 for 2, from matching.
    EXPECT_NE(text.find(", timeouts " + std::to_string(before + 2) + "\n"), std::string::npos);
    EXPECT_NE(text.find("state: off, "), std::string::npos);
}

}  // namespace
