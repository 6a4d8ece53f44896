/*
 * Drives one client link over real loopback sockets, from connecting through sending and receiving
 * to its loss. The tests play the worker themselves: watch_link puts the link in a poll set, the
 * sockets are polled, and service acts on the events. The time is an argument of these calls, so
 * the timeouts of eight and fifteen seconds are reached without waiting. Where the kernel needs a
 * moment to deliver something, the tests repeat short sleeps or passes up to a limit.
 */
#include "adhoc/link.h"

#include <gtest/gtest.h>

#include <thread>

#include "adhoc/address.h"
#include "platform/socket.h"

namespace {

using namespace kelvane::adhoc;
namespace pn = platform::net;
using namespace std::chrono_literals;

// A time in nanoseconds, 1,000 seconds. Timeouts are tested by adding to it, not by reading a
// clock.
constexpr int64_t kStart = 1'000'000'000'000;

// A loopback listener that stands for the server end of one link.
struct Listener {
    Listener() {
        int error = 0;
        // Port 0 lets the system pick a free port, which is then read back for the address.
        socket = pn::listen_on("127.0.0.1", 0, error);
        port = pn::local_port(socket);
    }
    ~Listener() {
        pn::close_socket(accepted);
        pn::close_socket(socket);
    }
    net::Address address() const { return resolve_server("127.0.0.1", port).at(0); }
    // Tries for about half a second and gives kNoSocket if nobody connects. Once a connection is
    // accepted, later calls return the same one.
    pn::Socket accept() {
        for (int i = 0; i < 500 && accepted == pn::kNoSocket; ++i) {
            accepted = pn::accept_connection(socket);
            std::this_thread::sleep_for(1ms);
        }
        return accepted;
    }
    pn::Socket socket = pn::kNoSocket;
    pn::Socket accepted = pn::kNoSocket;
    uint16_t port = 0;
};

// One worker pass for one link: watch, poll, service.
void pass(Link& link, int64_t now, int wait_ms = 20) {
    PollSet set;
    watch_link(set, link, now);
    const int ready = pn::poll_sockets(set.entries, wait_ms);
    for (size_t i = 0; i < set.entries.size(); ++i) {
        // Servicing an earlier entry may close or replace a socket. Events polled for the old
        // socket must not be given to the new one.
        if (set.links[i]->socket == set.sockets[i]) {
            // Service runs even when the poll found nothing, with no events, so that time limits
            // are still checked.
            set.links[i]->service(ready > 0 ? set.entries[i].revents : 0, now);
        }
    }
}

// ASSERT macros need a function that returns void, and a failed one leaves only this helper, not
// the test that called it.
void connect_link(Link& link, Listener& listener) {
    ASSERT_TRUE(link.connect(listener.address(), kStart));
    ASSERT_NE(listener.accept(), pn::kNoSocket);
    for (int i = 0; i < 100 && !link.connected; ++i) {
        pass(link, kStart);
    }
    ASSERT_TRUE(link.connected);
}

TEST(ClientLink, ConnectsSendsReceivesAndKeepsInputWhenThePeerCloses) {
    Listener listener;
    Link link;
    connect_link(link, listener);
    link.output = "hello";
    pass(link, kStart);
    EXPECT_TRUE(link.output.empty());
    char buffer[16] = {};
    for (int i = 0; i < 100 && pn::receive_bytes(listener.accepted, buffer, 5).bytes <= 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(std::string(buffer, 5), "hello");

    ASSERT_EQ(pn::send_bytes(listener.accepted, "last words", 10).bytes, 10);
    pn::close_socket(listener.accepted);
    // Listener's destructor closes this handle too, so it is cleared to keep it from being closed
    // twice.
    listener.accepted = pn::kNoSocket;
    for (int i = 0; i < 100 && !link.lost; ++i) {
        pass(link, kStart);
    }
    EXPECT_TRUE(link.lost);
    EXPECT_FALSE(link.has_socket());
    EXPECT_FALSE(link.connected);
    // The data sent before the close must be read before the link is given up, and stays in input
    // afterwards.
    EXPECT_EQ(link.input, "last words");
}

TEST(ClientLink, RefusedConnectionIsLostInThePassThatReportsIt) {
    uint16_t port = 0;
    {
        // The listener closes at the end of this block, which leaves a port where nobody listens.
        Listener gone;
        port = gone.port;
    }
    Link link;
    // The refusal may come from connect itself or from a later pass. Either way the link must end
    // up lost and without a socket.
    const bool started = link.connect(resolve_server("127.0.0.1", port).at(0), kStart);
    for (int i = 0; i < 100 && started && !link.lost; ++i) {
        pass(link, kStart);
    }
    EXPECT_TRUE(link.lost);
    EXPECT_FALSE(link.has_socket());
}

TEST(ClientLink, ConnectionUnderWayClosesAfterEightSeconds) {
    Link link;
    int error = 0;
    // An open socket that was never connected stands for a connection under way, with its start
    // time set by hand.
    link.socket = pn::open_stream_socket(pn::kFamilyIpv4, error);
    link.started = kStart;
    // The limit itself still counts as in time. One nanosecond more closes the link.
    link.service(0, kStart + kConnectTimeoutNs);
    EXPECT_TRUE(link.has_socket());
    link.service(0, kStart + kConnectTimeoutNs + 1);
    EXPECT_FALSE(link.has_socket());
    EXPECT_TRUE(link.lost);
}

TEST(ClientLink, PeerThatStopsReadingClosesTheLinkAfterFifteenSecondsWithoutProgress) {
    Listener listener;
    Link link;
    connect_link(link, listener);
    // 64 MiB is meant to be more than the socket buffers hold, since the peer never reads.
    link.output.assign(64 << 20, 'x');
    size_t before = 0;
    // Flushes until one of them moves nothing. All of them happen at kStart, so the time without
    // progress is counted from there.
    do {
        before = link.output.size();
        link.flush(kStart);
        std::this_thread::sleep_for(5ms);
    } while (link.output.size() != before);
    ASSERT_FALSE(link.output.empty());
    link.flush(kStart + kSendStallNs);
    EXPECT_TRUE(link.has_socket());
    link.flush(kStart + kSendStallNs + 1);
    EXPECT_FALSE(link.has_socket());
    EXPECT_TRUE(link.lost);
    EXPECT_TRUE(link.output.empty());
}

TEST(ClientLink, ReadsAtMostEightChunksAPass) {
    Listener listener;
    Link link;
    connect_link(link, listener);
    const std::string burst(200 * 1024, 'b');
    size_t sent = 0;
    while (sent < burst.size()) {
        const pn::IoResult r = pn::send_bytes(listener.accepted, burst.data() + sent, burst.size() - sent);
        if (r.bytes > 0) {
            sent += static_cast<size_t>(r.bytes);
        }
    }
    std::this_thread::sleep_for(50ms);
    link.service(pn::kPollRead, kStart);
    // Eight chunks of 16,384 bytes make 131,072. The burst is 204,800 bytes, so 73,728 are left
    // for later passes.
    EXPECT_EQ(link.input.size(), 131072u);
    // The rest comes in the passes that follow, as the kernel delivers it.
    for (int i = 0; i < 100 && link.input.size() < burst.size(); ++i) {
        std::this_thread::sleep_for(5ms);
        link.service(pn::kPollRead, kStart);
    }
    EXPECT_EQ(link.input.size(), burst.size());
}

TEST(ClientLink, PausedLinkWithNothingToSendStaysOutOfThePoll) {
    Listener listener;
    Link link;
    connect_link(link, listener);
    // The peer resets the link while it is paused: polling it would report
    // the error at once on every pass.
    pn::close_socket(listener.accepted);
    listener.accepted = pn::kNoSocket;
    link.paused = true;
    PollSet set;
    watch_link(set, link, kStart);
    EXPECT_TRUE(set.entries.empty());
    link.output = "queued";
    watch_link(set, link, kStart);
    // Pausing stops only the reading, so queued output may bring the link back into the poll, but
    // for writing alone.
    ASSERT_LE(set.entries.size(), 1u);
    if (!set.entries.empty()) {
        EXPECT_EQ(set.entries[0].events, pn::kPollWrite);
    }
    link.paused = false;
    // watch_link adds to the set, so the earlier entry has to go before the count is checked
    // again.
    set.clear();
    link.output.clear();
    // The peer's close may already have cost the link its socket, and then there is nothing to
    // watch.
    if (link.has_socket()) {
        watch_link(set, link, kStart);
        ASSERT_EQ(set.entries.size(), 1u);
        EXPECT_EQ(set.entries[0].events, pn::kPollRead);
    }
}

}  // namespace
