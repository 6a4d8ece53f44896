// The relay side and the socket API on the client's state itself, the way
// the worker drives them, with explicit moments instead of a clock.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>

#include "adhoc/client_state.h"
#include "adhoc/log.h"
#include "adhoc_test_support.h"
#include "platform/socket.h"

namespace {

using namespace kelvane::adhoc;
namespace pn = platform::net;

// Moments are in nanoseconds. This one is 5000 seconds, so a test can subtract a few seconds and
// stay above zero.
constexpr int64_t kNow = 5'000'000'000'000;
const Mac kMe = {2, 0, 0, 0, 0, 1};
const Mac kPeer = {2, 0, 0, 0, 0, 2};

// A socket the link can hold; nothing is ever sent over it here.
pn::Socket idle_socket() {
    int error = 0;
    return pn::open_stream_socket(pn::kFamilyIpv4, error);
}

// A client in a confirmed group with one peer. No worker thread runs: a test puts bytes into a
// link's input, calls the reading or upkeep method itself and passes the moment, so time moves
// only when the test says so.
struct Relay : testing::Test {
    Relay() {
        state.identity.mac = kMe;
        state.identity.server = "127.0.0.1";
        state.running = true;
        state.group_confirmed = true;
        state.peers[kPeer] = PeerEntry{Peer{kPeer, "peer", 0}, 7};
    }
    // link_up opens real sockets, which are released here. A test that builds its own ClientState
    // with links closes them itself.
    ~Relay() override {
        state.close_every_link();
    }
    // A link that looks connected to the worker, without any traffic.
    void link_up(Link& link) {
        link.socket = idle_socket();
        link.connected = true;
        // The time a link has been up counts from this moment, which the retry delays depend on.
        link.started = kNow;
    }
    ClientState state;
};

// A datagram as the relay delivers it: a header of 14 bytes with the sender, port and payload
// length, then the payload. Three bytes of payload make 17 on the wire.
Bytes frame(const Mac& mac, uint16_t port, const Bytes& payload) {
    return relay::pdp_header(mac, port, static_cast<uint32_t>(payload.size())) + payload;
}

// A stream block is a 4-byte length, low byte first, and then that many bytes; a length of 0 is
// valid.
Bytes block(const Bytes& payload) {
    Bytes out;
    wire::put32(out, static_cast<uint32_t>(payload.size()));
    return out + payload;
}

TEST_F(Relay, DatagramHeaderWaitsForItsPayloadAcrossReads) {
    const int h = state.pdp_open(99, 100000);
    PdpEntry& entry = state.pdp[h];
    const Bytes data = frame(kPeer, 5, Bytes(300, 'p')) + frame(kPeer, 6, Bytes());
    // Seven bytes at a time split the 14-byte header as well as the payload. The 314 and 14 bytes
    // arrive in 47 steps, and the reader has to pick up where it stopped after each of them.
    for (size_t at = 0; at < data.size(); at += 7) {
        entry.link.input += data.substr(at, 7);
        read_relay_datagrams(state, h, entry, kNow);
    }
    ASSERT_EQ(entry.inbox.size(), 2u);
    EXPECT_EQ(entry.inbox[0].data, Bytes(300, 'p'));
    EXPECT_EQ(entry.inbox[0].port, 5);
    EXPECT_EQ(entry.inbox[0].mac, kPeer);
    EXPECT_TRUE(entry.inbox[1].data.empty());
    EXPECT_EQ(state.in_packets, 2u);
    // Only payload counts here: 300 bytes, without the two headers. The empty datagram still
    // counts as a packet.
    EXPECT_EQ(state.in_bytes, 300u);
    EXPECT_EQ(state.last_heard.at(kPeer), kNow);
    EXPECT_TRUE(entry.link.input.empty());
    EXPECT_FALSE(entry.pending_header);
}

TEST_F(Relay, DatagramLengthLimitAndFullInbox) {
    const int h = state.pdp_open(99, 20480);
    PdpEntry& entry = state.pdp[h];
    link_up(entry.link);
    // Together the payloads are one byte more than the inbox of 20480 holds, so one datagram stays
    // and one is counted as dropped.
    entry.link.input = frame(Mac{9, 9, 9, 9, 9, 9}, 1, Bytes(20480, 'a')) + frame(kPeer, 1, Bytes(1, 'b'));
    read_relay_datagrams(state, h, entry, kNow);
    EXPECT_EQ(entry.inbox.size(), 1u);
    EXPECT_EQ(state.dropped, 1u);
    // Only peers of the group are remembered as heard from.
    EXPECT_FALSE(state.last_heard.contains(Mac{9, 9, 9, 9, 9, 9}));

    adhoc_test::LogMark mark;
    // A length one above the limit, followed by just 100 bytes: the header alone decides, without
    // waiting for the payload. The link is given up because the bytes that follow can no longer be
    // cut into records.
    entry.link.input = relay::pdp_header(kPeer, 1, 20481) + Bytes(100, 'c');
    read_relay_datagrams(state, h, entry, kNow);
    EXPECT_TRUE(entry.link.lost);
    EXPECT_FALSE(entry.link.has_socket());
    EXPECT_TRUE(entry.link.input.empty());
    EXPECT_EQ(mark.count("[adhoc] the relay sent an oversized datagram; reconnecting the socket"), 1u);
}

TEST_F(Relay, OneSendersRecordsAreChargedTheirBytesWithASmallFloor) {
    // Twice what a second may deliver, of each kind of record, from one
    // sender: a pass handles its share, a second delivers its budget at the
    // record's charge; datagrams and notices beyond it are dropped and
    // counted, stream blocks wait. The links are read on all the same, but
    // for one that holds a backlog of waiting blocks.
    enum class Kind { datagram, empty_datagram, notice, block };
    struct Case {
        Kind kind;
        size_t record;  // bytes on the wire
        uint64_t charge;
        bool dropped;
    };
    // The charge is the record's size on the wire, but at least kRelayRecordFloor, so that tiny
    // records cannot come almost free. A datagram with 65 bytes is charged 79; an empty one and a
    // notice pay the floor.
    const Case cases[] = {
        {Kind::datagram, relay::kPdpHeaderSize + 1000, relay::kPdpHeaderSize + 1000, true},
        {Kind::datagram, relay::kPdpHeaderSize + 65, relay::kPdpHeaderSize + 65, true},
        {Kind::empty_datagram, relay::kPdpHeaderSize, kRelayRecordFloor, true},
        {Kind::notice, relay::kNoticeSize, kRelayRecordFloor, true},
        {Kind::block, relay::kBlockHeaderSize + 1000, relay::kBlockHeaderSize + 1000, false},
    };
    for (const Case& c : cases) {
        // A fresh state for each case, hiding the fixture's, so that the shares and counters start
        // at zero.
        ClientState state;
        state.identity.mac = kMe;
        state.running = true;
        state.peers[kPeer] = PeerEntry{Peer{kPeer, "peer", 0}, 7};
        // The division comes first, so this is exactly twice the number of records that a second's
        // budget covers in whole.
        const size_t records = 2 * (kRelayBytesPerSecond / c.charge);
        Link* link = nullptr;
        size_t taken = 0;
        std::function<size_t()> handled;
        std::function<void(int64_t)> read;
        Bytes input;
        if (c.kind == Kind::datagram || c.kind == Kind::empty_datagram) {
            // An inbox size far beyond the test's data, so that a drop can only come from the
            // sender's budget.
            const int h = state.pdp_open(99, 1ull << 40);
            PdpEntry& entry = state.pdp[h];
            const Bytes one = frame(kPeer, 5, Bytes(c.record - relay::kPdpHeaderSize, 'd'));
            for (size_t i = 0; i < records; ++i) {
                input += one;
            }
            link = &entry.link;
            // The game takes what arrives turn by turn, so that the inbox
            // never fills.
            handled = [&taken] { return taken; };
            // The reader stops after each kRelayTurnBytes and says so with RelayRead::turn. The
            // inbox is emptied between turns, and the loop ends once the pass's share or the input
            // is used up.
            read = [&state, h, &entry, &taken](int64_t now) {
                RelayRead result;
                do {
                    result = read_relay_datagrams(state, h, entry, now, true, kRelayTurnBytes);
                    while (state.pdp_receive(h)) {
                        ++taken;
                    }
                } while (result == RelayRead::turn);
            };
        } else if (c.kind == Kind::notice) {
            // A huge backlog, so that the listener itself refuses no request and the budget alone
            // limits them.
            const int h = state.ptp_listen(7, 100000, 1u << 30);
            PtpEntry& entry = state.ptp[h];
            for (size_t i = 0; i < records; ++i) {
                input += relay::ptp_notice(kPeer, 5);
            }
            link = &entry.link;
            handled = [&entry] { return entry.requests.size(); };
            read = [&state, h, &entry](int64_t now) { read_relay_streams(state, h, entry, now); };
        } else {
            const int h = state.ptp_open(0, kPeer, 5, 1ull << 40, 0, 0);
            PtpEntry& entry = state.ptp[h];
            // The notice has to come first: it establishes the stream, and what follows it is read
            // as blocks.
            input = relay::ptp_notice(kPeer, 5);
            for (size_t i = 0; i < records; ++i) {
                input += block(Bytes(1000, 'b'));
            }
            link = &entry.link;
            handled = [&entry] { return entry.received.size() / 1000; };
            read = [&state, h, &entry](int64_t now) { read_relay_streams(state, h, entry, now); };
        }
        link_up(*link);
        // Tells whether the worker would read this link now: its socket must be in the poll set
        // and be watched for reading. A link left out of the set counts as not read.
        const auto reads_link = [&](int64_t now) {
            PollSet set;
            state.watch_links(set, now);
            for (const pn::PollEntry& e : set.entries) {
                if (e.socket == link->socket) {
                    return (e.events & pn::kPollRead) != 0;
                }
            }
            return false;
        };
        EXPECT_TRUE(reads_link(kNow));
        link->input = input;
        EXPECT_FALSE(reads_link(kNow)) << "a link holding a backlog is read";

        // A pass has to be announced before its reading, since that is what renews the share of a
        // pass.
        state.relay_shares.new_pass(kNow);
        read(kNow);
        // Rounded up: a record is handled as long as some of the pass's share is left, so the last
        // one may overrun it. With a share of 2500 and a charge of 1000, three records would pass.
        const size_t per_pass = (kRelayBytesPerPass + c.charge - 1) / c.charge;
        EXPECT_EQ(handled(), per_pass) << c.record;
        // Forty more passes within the same second, 1000 ns later: the share of a pass is renewed
        // each time, but together they stop at the second's budget.
        for (int pass = 0; pass < 40; ++pass) {
            state.relay_shares.new_pass(kNow + 1000);
            read(kNow + 1000);
        }
        // Rounded down, unlike the share of a pass: a budget of 2500 at a charge of 1000 would
        // cover two records, and the third is beyond it.
        const size_t per_second = kRelayBytesPerSecond / c.charge;
        EXPECT_EQ(handled(), per_second) << c.record;
        EXPECT_EQ(state.dropped, c.dropped ? records - per_second : 0u) << c.record;
        EXPECT_EQ(link->input.empty(), c.dropped) << c.record;
        // The sender's share is spent, not the reading: a link whose excess
        // was dropped is read on; one with blocks waiting is not.
        EXPECT_EQ(reads_link(kNow + 2000), c.dropped) << c.record;
        // The next second takes the blocks that waited.
        for (int pass = 0; pass < 40; ++pass) {
            state.relay_shares.new_pass(kNow + 1'000'000'000);
            read(kNow + 1'000'000'000);
        }
        // A second later the waiting blocks are taken, which makes all of them. Dropped datagrams
        // and notices do not come back, so their count stays where it was.
        EXPECT_EQ(handled(), c.dropped ? per_second : records) << c.record;
        state.close_every_link();
    }
}

// A flooding peer of the group beside an honest one, 100 passes a second
// for three seconds of the test's own clock: the honest peer's datagrams
// (60 a second) and stream blocks all reach the game, whatever the flood
// aims at and however fast it comes; the flood gets no more than the
// second's budget and the rest of it is dropped.
TEST_F(Relay, AFloodingPeerCostsTheOthersNothing) {
    const Mac flooder = {2, 0, 0, 0, 0, 66};
    enum class Target { honest_port, idle_port, listener };
    struct Case {
        Target target;
        uint64_t per_second;  // flood records a second
        size_t payload;
    };
    // The rate (8 << 20) / 79 is 8 MiB a second of 79-byte records, 65 of payload and 14 of
    // header. The one-byte payloads make 15-byte records, whose cost is governed by the floor. The
    // listener is flooded with notices, which have no payload.
    const Case cases[] = {
        {Target::honest_port, 30000, 1},      {Target::honest_port, 100000, 1},
        {Target::honest_port, (8u << 20) / 79, 65}, {Target::idle_port, 100000, 1},
        {Target::idle_port, (8u << 20) / 79, 65},   {Target::listener, 100000, 0},
    };
    constexpr int kPassesPerSecond = 100;
    constexpr int kSeconds = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.target) << " " << c.per_second << " x " << c.payload);
        ClientState state;
        state.identity.mac = kMe;
        state.running = true;
        state.group_confirmed = true;
        state.peers[kPeer] = PeerEntry{Peer{kPeer, "honest", 0}, 7};
        state.peers[flooder] = PeerEntry{Peer{flooder, "flood", 0}, 8};
        // Small inboxes of 8192 bytes, which a flood fills easily, so the honest datagrams also
        // depend on how a full inbox makes room.
        const int honest = state.pdp_open(300, 8192);
        const int idle = state.pdp_open(301, 8192);
        const int listener = state.ptp_listen(400, 4096, 4);
        const int stream = state.ptp_open(0, kPeer, 401, 65536, 0, 0);
        for (Link* link : {&state.pdp[honest].link, &state.pdp[idle].link, &state.ptp[listener].link,
                           &state.ptp[stream].link}) {
            link_up(*link);
        }
        state.ptp[stream].link.input = relay::ptp_notice(kPeer, 401);
        Link& flooded = c.target == Target::honest_port ? state.pdp[honest].link
                        : c.target == Target::idle_port ? state.pdp[idle].link
                                                        : state.ptp[listener].link;
        const Bytes flood_record = c.target == Target::listener ? relay::ptp_notice(flooder, 9)
                                                                : frame(flooder, 9, Bytes(c.payload, 'f'));
        // Whole records for each pass: 30000 a second are 300, and 106184 a second are 1061.
        const uint64_t flood_per_pass = c.per_second / kPassesPerSecond;
        Bytes flood_pass;
        for (uint64_t i = 0; i < flood_per_pass; ++i) {
            flood_pass += flood_record;
        }
        int honest_sent = 0;
        int honest_got = 0;
        size_t stream_sent = 0;
        size_t stream_got = 0;
        uint64_t flood_taken = 0;
        char buffer[65536];
        for (int pass = 0; pass < kPassesPerSecond * kSeconds; ++pass) {
            // Passes are 10 ms apart, so the 300 of them span three seconds and cross into a new
            // second's budget.
            const int64_t now = kNow + pass * 10'000'000LL;
            // The honest peer: a datagram every 1/60 s and a block a pass,
            // each sent behind that pass's flood.
            flooded.input += flood_pass;
            // Integer arithmetic for 60 a second in 100 passes: pass 0 compares 0 with 60 and
            // sends, pass 1 compares 100 with 120 and sends, pass 2 compares 200 with 180 and
            // skips. After 300 passes 180 have been sent.
            while (honest_sent * kPassesPerSecond < (pass + 1) * 60) {
                state.pdp[honest].link.input += frame(kPeer, 300, "honest " + std::to_string(honest_sent++));
            }
            state.ptp[stream].link.input += block(Bytes(500, 's'));
            stream_sent += 500;
            // The counter covers the honest records and the flood alike; the honest ones are
            // subtracted after the loop.
            const uint64_t in_before = state.in_packets;
            state.read_relay_input(now);
            flood_taken += state.in_packets - in_before;
            // The game reads its honest socket and its stream every pass.
            while (auto datagram = state.pdp_receive(honest)) {
                honest_got += datagram->mac == kPeer ? 1 : 0;
            }
            stream_got += state.ptp_receive(stream, buffer, sizeof buffer);
        }
        EXPECT_EQ(honest_got, honest_sent);
        EXPECT_EQ(stream_got, stream_sent);
        // 180 datagrams and 300 blocks make 480. The notice that established the stream needs no
        // term, as in_packets does not count it.
        const uint64_t honest_records = static_cast<uint64_t>(honest_sent) + kPassesPerSecond * kSeconds;
        // Unsigned: had fewer packets been counted than the honest peer sent, this would wrap to a
        // huge number and the limit below would fail.
        flood_taken -= honest_records;
        const uint64_t charge = std::max<uint64_t>(flood_record.size(), kRelayRecordFloor);
        EXPECT_LE(flood_taken * charge, kSeconds * kRelayBytesPerSecond);
        // Drops are demanded only where the flood's charged bytes exceed the budget; a slower
        // flood may be taken whole.
        if (c.per_second * charge > kRelayBytesPerSecond) {
            EXPECT_GT(state.dropped, 0u);
        }
        // Nothing waits: what was not taken was dropped.
        EXPECT_TRUE(flooded.input.empty());
        state.close_every_link();
    }
}

// Many MACs in the group, each sending 20 KiB a second to a port the game
// never reads, beside an honest peer that sends 60 datagrams a second and
// streams 100 KB, 100 passes a second of the test's own clock: the shares
// divide among at most a game's players, so the honest peer keeps at least
// a sixteenth of the budget whatever the others send.
TEST_F(Relay, ManyMacsInTheGroupLeaveAnHonestPeerItsShare) {
    struct Case {
        const char* what;
        int others;
        bool honest_first;  // joined before the others
    };
    // In a full group two places are already taken, by the game itself and by the honest peer,
    // hence the 2 less.
    const Case cases[] = {
        {"240 MACs that joined after it", 240, true},
        {"a full group of a game, the honest peer last", static_cast<int>(kMaxGroupMembers) - 2, false},
    };
    constexpr int kPassesPerSecond = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientState state;
        state.identity.mac = kMe;
        state.running = true;
        state.group_confirmed = true;
        std::vector<Mac> others;
        for (int i = 0; i < c.others; ++i) {
            // The index is spread over the last two bytes, so the addresses differ from each other
            // beyond 256 too, and the 0x0C keeps them apart from the honest peer's.
            others.push_back(Mac{2, 0x0C, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
            state.peers[others.back()] = PeerEntry{Peer{others.back(), "other", 0}, static_cast<uint32_t>(100 + i)};
        }
        // The number places the honest peer in the order of joining: 7 is before the others, which
        // count up from 100, and 1000 is after them as long as there are no more than 900.
        state.peers[kPeer] = PeerEntry{Peer{kPeer, "honest", 0}, c.honest_first ? 7u : 1000u};
        const int honest = state.pdp_open(300, 65536);
        const int idle = state.pdp_open(301, 8192);
        const int stream = state.ptp_open(0, kPeer, 401, 1 << 20, 0, 0);
        for (Link* link : {&state.pdp[honest].link, &state.pdp[idle].link, &state.ptp[stream].link}) {
            link_up(*link);
        }
        state.ptp[stream].link.input = relay::ptp_notice(kPeer, 401);
        // 25 blocks of 4000 bytes are the 100000 that the stream has to deliver, all waiting from
        // the first pass on.
        for (int i = 0; i < 25; ++i) {
            state.ptp[stream].link.input += block(Bytes(4000, 's'));
        }
        // 20 KiB a second each: one datagram a pass.
        Bytes flood_pass;
        for (const Mac& mac : others) {
            // 20480 bytes over 100 passes are 204 a pass in whole bytes: 14 of header and 190 of
            // payload. With 240 senders that adds 48960 bytes to the idle port's link in each
            // pass.
            flood_pass += frame(mac, 9, Bytes(20 * 1024 / kPassesPerSecond - relay::kPdpHeaderSize, 'f'));
        }
        int honest_sent = 0;
        int honest_got = 0;
        size_t stream_got = 0;
        int passes_to_stream = 0;
        char buffer[65536];
        for (int pass = 0; pass < kPassesPerSecond * 2; ++pass) {
            const int64_t now = kNow + pass * 10'000'000LL;
            state.pdp[idle].link.input += flood_pass;
            while (honest_sent * kPassesPerSecond < (pass + 1) * 60) {
                state.pdp[honest].link.input += frame(kPeer, 300, "honest " + std::to_string(honest_sent++));
            }
            state.read_relay_input(now);
            while (auto datagram = state.pdp_receive(honest)) {
                honest_got += datagram->mac == kPeer ? 1 : 0;
            }
            stream_got += state.ptp_receive(stream, buffer, sizeof buffer);
            // Remembers the last pass that ended short of 100000 bytes, counted from 1. If the
            // stream never completes, this ends at 200 and fails the limit of 50.
            if (stream_got < 100000) {
                passes_to_stream = pass + 1;
            }
        }
        EXPECT_EQ(honest_got, honest_sent);
        EXPECT_EQ(stream_got, 100000u);
        // A sixteenth of the budget carries 100 KB in under half a second.
        EXPECT_LE(passes_to_stream, kPassesPerSecond / 2);
        state.close_every_link();
    }
}

TEST_F(Relay, DatagramsAndStreamBlocksTakeTurnsWithinAPass) {
    const Mac flooder = {2, 0, 0, 0, 0, 66};
    state.peers[flooder] = PeerEntry{Peer{flooder, "flood", 0}, 8};
    const int pdp = state.pdp_open(300, 1 << 30);
    const int stream = state.ptp_open(0, kPeer, 401, 1 << 20, 0, 0);
    link_up(state.pdp[pdp].link);
    link_up(state.ptp[stream].link);
    // Four passes' worth of datagrams ahead of ten blocks.
    for (uint64_t bytes = 0; bytes < 4 * kRelayBytesPerPass; bytes += 1014) {
        state.pdp[pdp].link.input += frame(flooder, 9, Bytes(1000, 'f'));
    }
    state.ptp[stream].link.input = relay::ptp_notice(kPeer, 401);
    for (int i = 0; i < 10; ++i) {
        state.ptp[stream].link.input += block(Bytes(1000, 's'));
    }
    state.read_relay_input(kNow);
    // All ten blocks arrive in this single pass, although the flood has more waiting than the pass
    // can take.
    EXPECT_EQ(state.ptp[stream].received.size(), 10u * 1000);
    // The datagrams may overrun the share of the pass by no more than one turn. What is left stays
    // in the input for a later pass.
    EXPECT_LE(state.pdp[pdp].inbox.size() * 1014, kRelayBytesPerPass + kRelayTurnBytes);
    EXPECT_FALSE(state.pdp[pdp].link.input.empty());
}

TEST_F(Relay, AFullInboxMakesRoomAtTheHeaviestSendersCost) {
    const Mac flooder = {2, 0, 0, 0, 0, 66};
    const int h = state.pdp_open(300, 1000);
    PdpEntry& entry = state.pdp[h];
    // Ten datagrams of 100 bytes fill the inbox of 1000. Their first characters, 0 to 9, show
    // later which of them were removed.
    for (int i = 0; i < 10; ++i) {
        entry.link.input += frame(flooder, 9, Bytes(100, static_cast<char>('0' + i)));
    }
    // The flood fills the inbox; its next datagram finds no room.
    entry.link.input += frame(flooder, 9, Bytes(100, 'x'));
    read_relay_datagrams(state, h, entry, kNow);
    ASSERT_EQ(entry.inbox.size(), 10u);
    // The eleventh comes from the heaviest sender itself, so it is the one dropped and nothing
    // already waiting gives way.
    EXPECT_EQ(state.dropped, 1u);
    // Each honest datagram takes the place of the flood's newest, until the
    // honest sender would hold more than the flood.
    for (int i = 0; i < 6; ++i) {
        entry.link.input += frame(kPeer, 1, Bytes(100, 'h'));
    }
    read_relay_datagrams(state, h, entry, kNow);
    EXPECT_EQ(entry.inbox_bytes, 1000u);
    // One from the flood's overflow, five pushed out and the sixth honest one: seven in all. A
    // datagram removed to make room counts as dropped too.
    EXPECT_EQ(state.dropped, 1u + 5 + 1);
    std::string order;
    while (auto datagram = state.pdp_receive(h)) {
        order += datagram->data[0];
    }
    EXPECT_EQ(order, "01234hhhhh");
    EXPECT_EQ(state.pdp_waiting_bytes(h), 0u);
    // The record of what each sender holds must empty along with the inbox; a leftover would
    // distort the next choice of the heaviest sender.
    EXPECT_TRUE(entry.inbox_senders.empty());

    // Empty datagrams fill no bytes, but the inbox's count all the same; an
    // honest one still finds room.
    for (size_t i = 0; i <= kMaxInboxDatagrams; ++i) {
        entry.link.input += frame(flooder, 9, "");
    }
    entry.link.input += frame(kPeer, 1, "");
    const uint64_t dropped = state.dropped;
    read_relay_datagrams(state, h, entry, kNow);
    EXPECT_EQ(entry.inbox.size(), kMaxInboxDatagrams);
    EXPECT_EQ(state.dropped, dropped + 2);
    EXPECT_EQ(entry.inbox.back().mac, kPeer);
}

// A flood of packets writes a few hundred trace lines a second and a count
// of the rest, not a line a packet, unless tracing is on.
TEST_F(Relay, PacketTracesOfAFloodAreCountedNotEachWritten) {
    // Tracing is a setting of the whole process, so the value found here is put back at the end
    // for the tests that follow.
    const bool tracing = Client::tracing();
    // 100 packets over the limit of a second, so with tracing off the summary line has to say 100.
    constexpr uint32_t kPackets = kPacketTracesPerSecond + 100;
    for (const bool on : {false, true}) {
        Client::set_tracing(on);
        ClientState state;
        state.identity.mac = kMe;
        state.running = true;
        const int h = state.pdp_open(300, 1 << 20);
        PdpEntry& entry = state.pdp[h];
        for (uint32_t i = 0; i < kPackets; ++i) {
            entry.link.input += frame(kPeer, 1, "x");
        }
        adhoc_test::LogMark mark;
        state.read_relay_input(kNow);
        EXPECT_EQ(entry.inbox.size(), kPackets);
        EXPECT_EQ(mark.count("[adhoc-net] relay < pdp " + std::to_string(h) + " from "),
                  on ? kPackets : kPacketTracesPerSecond);
        // The count of the lines left out is written by a read in the next second, even though no
        // packet arrives in it.
        state.read_relay_input(kNow + 1'000'000'000);
        EXPECT_EQ(mark.count("[adhoc-net] " + std::to_string(kPackets - kPacketTracesPerSecond) +
                             " more relay packet traces in the last second"),
                  on ? 0u : 1u);
    }
    Client::set_tracing(tracing);
}

TEST_F(Relay, MatchmakingMessagesAreChargedTheirBytesAndWaitBeyondTheirBudget) {
    // Twice a second's budget of the smallest messages: a pass and a second
    // handle only so many bytes' worth; the rest waits, never dropped, and
    // the connection is not read meanwhile. The most a server lets reach a
    // member in a second is read within that second's passes.
    struct Case {
        Bytes message;
    };
    // The smallest messages of two kinds: a ping is 1 byte, and this one is 5, a code and a 4-byte
    // number.
    Bytes disconnect(1, static_cast<char>(ctl::kDisconnectPeer));
    wire::put32(disconnect, 12345);
    for (const Case& c : {Case{Bytes(1, static_cast<char>(ctl::kPing))}, Case{disconnect}}) {
        ClientState state;
        state.identity.server = "127.0.0.1";
        state.running = true;
        state.logged_in = true;
        link_up(state.ctl);
        const size_t count = 2 * kCtlBytesPerSecond / c.message.size();
        for (size_t i = 0; i < count; ++i) {
            state.ctl.input += c.message;
        }
        // Worked out from what is still in the input, since a handled message leaves it from the
        // front. This holds because all messages of a case have the same size.
        const auto handled = [&] { return count - state.ctl.input.size() / c.message.size(); };
        state.read_relay_input(kNow);
        // Rounded up, as the last message may overrun the share. There is no floor here: a ping is
        // charged its single byte.
        EXPECT_EQ(handled(), (kCtlBytesPerPass + c.message.size() - 1) / c.message.size());
        // These passes, a nanosecond apart, stay within one second. With the one above they are
        // kLeastPassesPerSecond, which must be enough to use up the second's budget.
        for (uint64_t pass = 1; pass < kLeastPassesPerSecond; ++pass) {
            state.read_relay_input(kNow + static_cast<int64_t>(pass));
        }
        EXPECT_EQ(handled(), (kCtlBytesPerSecond + c.message.size() - 1) / c.message.size());
        // Ties the constants together: lowering the budget below what a server may pass on to a
        // member in a second would let a backlog grow during normal play.
        EXPECT_GE(handled() * c.message.size(), ctl::kMostMatchmakingBytesPerMemberPerSecond);
        PollSet set;
        state.watch_links(set, kNow + 2000);
        for (const pn::PollEntry& e : set.entries) {
            EXPECT_FALSE(e.socket == state.ctl.socket && (e.events & pn::kPollRead)) << "the backlog is read";
        }
        for (uint64_t pass = 0; pass < kLeastPassesPerSecond; ++pass) {
            state.read_relay_input(kNow + 1'000'000'000);
        }
        EXPECT_EQ(handled(), count);
        state.close_every_link();
    }
}

TEST_F(Relay, LostLinksWaitLongerEachTimeUntilTheyStayUp) {
    state.server_address = resolve_server("127.0.0.1", 1).at(0);
    const int pdp = state.pdp_open(1, 10);
    const int listener = state.ptp_listen(2, 10, 1);
    std::vector<uint64_t> pdp_delays;
    std::vector<uint64_t> listen_delays;
    int64_t now = kNow;
    for (int i = 0; i < 6; ++i) {
        // The test marks the links lost by hand; the upkeep then drops them and sets the next
        // delay.
        state.pdp[pdp].link.lost = true;
        state.ptp[listener].link.lost = true;
        state.maintain_datagrams(now);
        state.maintain_streams(now);
        pdp_delays.push_back(state.pdp[pdp].retry_ms);
        listen_delays.push_back(state.ptp[listener].retry_ms);
        EXPECT_FALSE(state.pdp[pdp].link.has_socket());
        // Only 1000 ns go by between rounds, far less than the shortest delay, so no round opens a
        // new socket.
        now += 1000;
    }
    // The delay doubles from 250 ms and stops at 4000 ms. Datagram sockets and listeners follow
    // the same steps.
    EXPECT_EQ(pdp_delays, (std::vector<uint64_t>{250, 500, 1000, 2000, 4000, 4000}));
    EXPECT_EQ(listen_delays, pdp_delays);
    // A PDP link that stayed up more than 3 s starts again from 250 ms.
    link_up(state.pdp[pdp].link);
    // link_up set the start to kNow, so this is exactly 3 s and the long delay stays. One
    // nanosecond more clears it, and the next loss begins at 250 ms again.
    state.maintain_datagrams(kNow + 3'000'000'000);
    EXPECT_EQ(state.pdp[pdp].retry_ms, 4000u);
    state.maintain_datagrams(kNow + 3'000'000'001);
    EXPECT_EQ(state.pdp[pdp].retry_ms, 0u);
    state.pdp[pdp].link.lost = true;
    state.maintain_datagrams(now);
    EXPECT_EQ(state.pdp[pdp].retry_ms, 250u);
}

TEST_F(Relay, OutgoingStreamRetriesAtLeastATenthOfASecondApartThenIsRefused) {
    // The retries come on top of the first attempt: 0 gives one attempt and 2 gives three, after
    // which the stream is Refused. The interval of 10 asked for below is raised to 100 ms.
    for (const uint32_t retries : {0u, 2u}) {
        const int h = state.ptp_open(0, kPeer, 5, 100, 10, retries);
        int attempts = 0;
        // The limit of 5 ends the loop should the stream never be refused; the count of attempts
        // then fails.
        for (int i = 0; i < 5 && state.ptp[h].state == PtpState::Connecting; ++i) {
            ++attempts;
            state.ptp[h].link.lost = true;
            state.maintain_streams(kNow);
            if (state.ptp[h].state == PtpState::Connecting) {
                EXPECT_EQ(state.ptp[h].retry_at, kNow + 100'000'000);
            }
        }
        EXPECT_EQ(attempts, static_cast<int>(retries) + 1);
        EXPECT_EQ(state.ptp[h].state, PtpState::Refused);
    }
}

TEST_F(Relay, StreamNoticeAndBlocksInOneRead) {
    const int h = state.ptp_open(0, kPeer, 5, 1000000, 0, 0);
    PtpEntry& entry = state.ptp[h];
    link_up(entry.link);
    adhoc_test::LogMark mark;
    // The input ends in an unfinished block: its length says 5, but two bytes are there. The size
    // 6 is spelled out because the literal contains zero bytes, at which a plain string would end.
    entry.link.input = relay::ptp_notice(kPeer, 5) + block("abc") + block("") + block(Bytes(102400, 'z')) +
                       Bytes("\x05\0\0\0ab", 6);
    read_relay_streams(state, h, entry, kNow);
    EXPECT_EQ(entry.state, PtpState::Established);
    EXPECT_EQ(entry.received.size(), 3u + 102400u);
    // Three blocks, the empty one included; neither the notice nor the unfinished block counts.
    EXPECT_EQ(state.in_packets, 3u);
    // The unfinished block stays whole, length and all, until its remaining bytes arrive.
    EXPECT_EQ(entry.link.input, Bytes("\x05\0\0\0ab", 6));
    EXPECT_EQ(mark.count("[adhoc] stream to 02:00:00:00:00:02 established"), 1u);

    // One byte above the 102400 just accepted. The stream's own buffer of 1000000 has room for it,
    // so it is the limit on blocks that applies.
    entry.link.input = block(Bytes(102401, 'y'));
    read_relay_streams(state, h, entry, kNow);
    EXPECT_TRUE(entry.link.lost);
    EXPECT_EQ(mark.count("[adhoc] the relay sent an oversized stream block; closing the stream"), 1u);
    // Reading merely marks the link lost. The stream's state changes in the upkeep, so the two
    // have to run in this order.
    state.maintain_streams(kNow);
    EXPECT_EQ(entry.state, PtpState::Disconnected);
    EXPECT_EQ(mark.count("[adhoc] stream to 02:00:00:00:00:02 closed"), 1u);
}

TEST_F(Relay, ListenerBacklogAndRequestAge) {
    struct Case {
        uint64_t backlog;
        size_t kept;
    };
    // Three requests arrive each time. A backlog of 0 is treated as 1, and the requests beyond the
    // backlog are discarded. For a listener, readable is the number of waiting requests.
    for (const Case& c : {Case{0, 1}, Case{2, 2}}) {
        const int h = state.ptp_listen(0, 10, c.backlog);
        PtpEntry& entry = state.ptp[h];
        entry.link.input = relay::ptp_notice(kPeer, 1) + relay::ptp_notice(kPeer, 2) + relay::ptp_notice(kPeer, 3);
        read_relay_streams(state, h, entry, kNow);
        EXPECT_EQ(entry.requests.size(), c.kept);
        EXPECT_EQ(state.ptp_info(h).readable, c.kept);
        state.ptp_close(h);
    }
    state.maintain_streams(kNow);

    state.server_address = resolve_server("127.0.0.1", 1).at(0);
    const int h = state.ptp_listen(0, 10, 4);
    PtpEntry& entry = state.ptp[h];
    // A request from 5 s ago is too old and is skipped, while one from 1 s ago is still good, so
    // the accepted stream belongs to port 2.
    entry.requests.push_back(PtpRequest{kPeer, 1, kNow - 5'000'000'000});
    entry.requests.push_back(PtpRequest{kPeer, 2, kNow - 1'000'000'000});
    const int accepted = state.ptp_accept(h, kNow);
    ASSERT_NE(accepted, 0);
    EXPECT_EQ(state.ptp_info(accepted).peer_port, 2);
    EXPECT_EQ(state.ptp_info(accepted).state, static_cast<uint32_t>(PtpState::Established));
    // The reference is used again after ptp_accept has added a record for the new stream, so the
    // container must keep references valid when it grows.
    entry.requests.push_back(PtpRequest{kPeer, 3, kNow - 5'000'000'000});
    // With nothing but an expired request the result is 0, the answer for no stream, and the
    // request is removed rather than left in the queue.
    EXPECT_EQ(state.ptp_accept(h, kNow), 0);
    EXPECT_TRUE(entry.requests.empty());
    // A stream that was itself accepted is no listener and gives 0 as well.
    EXPECT_EQ(state.ptp_accept(accepted, kNow), 0);
}

TEST_F(Relay, LeavingTheGroupEndsStreamsButKeepsDatagramSocketsAndListeners) {
    const int pdp = state.pdp_open(0, 100);
    state.pdp[pdp].inbox.push_back(Datagram{kPeer, 1, "kept"});
    link_up(state.pdp[pdp].link);
    const int listener = state.ptp_listen(0, 10, 1);
    state.ptp[listener].requests.push_back(PtpRequest{kPeer, 1, kNow});
    const int connecting = state.ptp_open(0, kPeer, 1, 10, 0, 0);
    const int established = state.ptp_open(0, kPeer, 2, 10, 0, 0);
    state.ptp[established].state = PtpState::Established;
    link_up(state.ptp[established].link);
    adhoc_test::LogMark mark;
    // What happens depends on how far each stream had come: one still connecting becomes Refused
    // and an established one Disconnected. The listener stays but loses its requests, and the
    // datagram socket loses its link but not the datagrams that wait.
    state.close_relay_links(true);
    EXPECT_EQ(state.ptp[connecting].state, PtpState::Refused);
    EXPECT_EQ(state.ptp[established].state, PtpState::Disconnected);
    EXPECT_EQ(state.ptp[listener].state, PtpState::Listening);
    EXPECT_TRUE(state.ptp[listener].requests.empty());
    EXPECT_FALSE(state.pdp[pdp].link.has_socket());
    EXPECT_EQ(state.pdp[pdp].inbox.size(), 1u);
    EXPECT_EQ(mark.count("[adhoc] stream " + std::to_string(established) + " lost with the group"), 1u);
}

TEST_F(Relay, PausedStreamResumesWhenTheGuestReads) {
    const int h = state.ptp_open(0, kPeer, 5, 4, 0, 0);
    PtpEntry& entry = state.ptp[h];
    link_up(entry.link);
    entry.state = PtpState::Established;
    entry.established = true;
    // Six bytes arrive for a buffer of 4, so the upkeep pauses the link. Taking four leaves two,
    // which is below the buffer size, and the next upkeep resumes it.
    entry.link.input = block("abcdef");
    read_relay_streams(state, h, entry, kNow);
    state.maintain_streams(kNow);
    EXPECT_TRUE(entry.link.paused);
    char buffer[4];
    EXPECT_EQ(state.ptp_receive(h, buffer, 4), 4u);
    state.maintain_streams(kNow);
    EXPECT_FALSE(entry.link.paused);
}

TEST_F(Relay, SocketHandlesAndAutomaticPorts) {
    // Automatic ports begin at 32768, and a buffer size of 0 is raised to 1.
    const int first = state.pdp_open(0, 0);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(state.pdp[first].port, 32768);
    EXPECT_EQ(state.pdp[first].buffer_size, 1u);
    // Port 32768 is in use, so the open gives 0, which is never a handle. It uses up no number
    // either: the opens that succeed get 1 to 4.
    EXPECT_EQ(state.pdp_open(32768, 1), 0);
    const int second = state.pdp_open(0, 1);
    EXPECT_EQ(state.pdp[second].port, 32769);
    state.pdp_close(first);
    // A closing socket's port is free again, for explicit and automatic opens.
    const int third = state.pdp_open(0, 1);
    EXPECT_EQ(state.pdp[third].port, 32768);
    state.pdp_close(third);
    const int fourth = state.pdp_open(32768, 1);
    EXPECT_EQ(fourth, 4);

    const int listener = state.ptp_listen(40000, 1, 1);
    // A listener's port refuses a second listener, but a stream's port can be shared, with a
    // listener and with another stream, as the two opens after it show.
    EXPECT_EQ(state.ptp_listen(40000, 1, 1), 0);
    const int stream = state.ptp_open(40001, kPeer, 1, 1, 0, 0);
    EXPECT_NE(state.ptp_listen(40001, 1, 1), 0);
    EXPECT_NE(state.ptp_open(40001, kPeer, 1, 1, 0, 0), 0);
    EXPECT_GT(stream, listener);
    // Datagram sockets, listeners and streams draw their handles from one rising sequence.
    EXPECT_GT(listener, fourth);

    state.ptp_close(stream);
    // For the game the stream is gone at once, but its record keeps its state until the next
    // upkeep removes it. From then on the handle answers 0, just like one that never existed.
    EXPECT_FALSE(state.ptp_exists(stream));
    EXPECT_EQ(state.ptp_info(stream).state, static_cast<uint32_t>(PtpState::Connecting));
    state.maintain_streams(kNow);
    EXPECT_EQ(state.ptp_info(stream).state, 0u);
    EXPECT_EQ(state.ptp_info(12345).state, 0u);
}

TEST_F(Relay, DatagramsOutAndTheirDrops) {
    const int h = state.pdp_open(0, 10);
    // A dropped datagram is still reported as sent: false is kept for a handle that is closed or
    // unknown, as the end of this test shows.
    EXPECT_TRUE(state.pdp_send(h, kPeer, 1, "x", 1));
    EXPECT_EQ(state.dropped, 1u);  // not linked yet
    link_up(state.pdp[h].link);
    state.peers[Mac{2, 0, 0, 0, 0, 3}] = PeerEntry{};
    state.peers[Mac{2, 0, 0, 0, 0, 4}] = PeerEntry{};
    // A broadcast is written as one record for each peer: three peers and three bytes of text make
    // three records of 17 bytes, in the order of the addresses.
    EXPECT_TRUE(state.pdp_send(h, kBroadcastMac, 7, "hey", 3));
    EXPECT_EQ(state.out_packets, 3u);
    Bytes& output = state.pdp[h].link.output;
    ASSERT_EQ(output.size(), 3u * 17);
    EXPECT_EQ(wire::get_mac(output, 0), kPeer);
    EXPECT_EQ(wire::get_mac(output, 17), (Mac{2, 0, 0, 0, 0, 3}));
    EXPECT_EQ(wire::get_mac(output, 34), (Mac{2, 0, 0, 0, 0, 4}));

    const Bytes big(10241, 'b');
    // 10240 bytes is the most one datagram may carry; a byte more is dropped and counted. The
    // socket's buffer size of 10 does not limit what it sends.
    EXPECT_TRUE(state.pdp_send(h, kPeer, 1, big.data(), 10241));
    EXPECT_EQ(state.dropped, 2u);
    EXPECT_TRUE(state.pdp_send(h, kPeer, 1, big.data(), 10240));
    EXPECT_EQ(state.out_packets, 4u);
    // The queue is compared with its limit before a datagram is added, so it may end above the
    // limit by part of one. The datagram after that is the first to be dropped.
    while (output.size() <= kSendQueueLimit) {
        state.pdp_send(h, kPeer, 1, big.data(), 10240);
    }
    const uint64_t dropped = state.dropped;
    EXPECT_TRUE(state.pdp_send(h, kPeer, 1, big.data(), 10240));
    EXPECT_EQ(state.dropped, dropped + 1);
    state.pdp_close(h);
    EXPECT_FALSE(state.pdp_send(h, kPeer, 1, "x", 1));
    EXPECT_FALSE(state.pdp_send(999, kPeer, 1, "x", 1));
}

TEST_F(Relay, DatagramsIn) {
    const int h = state.pdp_open(0, 100);
    EXPECT_FALSE(state.pdp_receive(h));
    EXPECT_FALSE(state.pdp_peek(h));
    PdpEntry& entry = state.pdp[h];
    entry.link.input = frame(kPeer, 1, "one") + frame(kPeer, 2, "three");
    read_relay_datagrams(state, h, entry, kNow);
    // 3 and 5 bytes wait. Peeking gives the size of the next datagram alone and leaves it in
    // place, so the receive after it still gets "one".
    EXPECT_EQ(state.pdp_waiting_bytes(h), 8u);
    EXPECT_EQ(state.pdp_peek(h), 3u);
    EXPECT_EQ(state.pdp_receive(h)->data, "one");
    EXPECT_EQ(state.pdp_waiting_bytes(h), 5u);
    EXPECT_EQ(state.pdp_receive(h)->port, 2);
    EXPECT_EQ(state.pdp_waiting_bytes(999), 0u);
}

TEST_F(Relay, StreamSendTakesWhatTheBufferHoldsAndReportsThePayloadStillQueued) {
    const int h = state.ptp_open(0, kPeer, 1, 200000, 0, 0);
    PtpEntry& entry = state.ptp[h];
    EXPECT_EQ(state.ptp_send(h, "x", 1), 0u);  // not established
    entry.state = PtpState::Established;
    link_up(entry.link);
    const Bytes data(120000, 'd');
    EXPECT_EQ(state.ptp_send(h, data.data(), data.size()), 120000u);
    const Bytes& out = entry.link.output;
    // 120000 bytes are cut into blocks of 51200, 51200 and 17600. Each has its length in front, so
    // the second begins at 4 + 51200 and the third at 8 + 102400.
    EXPECT_EQ(wire::get32(out, 0), 51200u);
    EXPECT_EQ(wire::get32(out, 4 + 51200), 51200u);
    EXPECT_EQ(wire::get32(out, 8 + 102400), 17600u);
    // The lengths take up room too: 120000 + 12 bytes are queued, which leaves 200000 - 120012 =
    // 79988.
    EXPECT_EQ(state.ptp_send(h, data.data(), data.size()), 79988u);
    EXPECT_EQ(state.out_packets, 2u);
    EXPECT_EQ(state.out_bytes, 199988u);

    StreamInfo info = state.ptp_info(h);
    // The second send adds 79988 bytes and two lengths, so the queue is 8 over the buffer size.
    // Without its five lengths, 20 bytes, it is the 199988 of payload.
    EXPECT_EQ(info.output_bytes, 200008u);  // five block lengths
    EXPECT_EQ(info.unsent, 199988u);
    EXPECT_EQ(info.bytes_sent, 199988u);
    // The link sends part of the first block's payload.
    entry.link.output.erase(0, 4 + 1000);
    EXPECT_EQ(state.ptp_info(h).unsent, 199988u - 1000u);
    entry.link.output.clear();
    EXPECT_EQ(state.ptp_info(h).unsent, 0u);
}

// Streams whose last chance went with the link end up Disconnected, never
// Established without a link to carry them.
TEST_F(Relay, StreamsEndDisconnectedWhenTheirLinkIsGone) {
    state.server_address = resolve_server("127.0.0.1", 1).at(0);
    adhoc_test::LogMark mark;
    // The established notice came with the link's last bytes.
    const int late = state.ptp_open(0, kPeer, 5, 100, 0, 3);
    state.ptp[late].link.input = relay::ptp_notice(kPeer, 5);
    state.ptp[late].link.lost = true;
    state.maintain_streams(kNow);
    EXPECT_EQ(state.ptp_info(late).state, static_cast<uint32_t>(PtpState::Disconnected));
    EXPECT_EQ(mark.count("[adhoc] stream to 02:00:00:00:00:02 closed"), 1u);

    // An accepted stream whose group went before its link was opened.
    const int listener = state.ptp_listen(0, 10, 1);
    state.ptp[listener].requests.push_back(PtpRequest{kPeer, 9, kNow});
    // Accepting establishes the stream at once, while its link is opened by a later upkeep. The
    // group goes in between, so that upkeep must end the stream and open nothing.
    const int accepted = state.ptp_accept(listener, kNow);
    ASSERT_NE(accepted, 0);
    state.close_relay_links(true);
    state.maintain_streams(kNow);
    EXPECT_EQ(state.ptp_info(accepted).state, static_cast<uint32_t>(PtpState::Disconnected));
    EXPECT_FALSE(state.ptp[accepted].link.has_socket());
}

// One pass of the worker over the state, the way the client runs it, on a
// moment the test gives.
void worker_pass(ClientState& state, int64_t now) {
    // The upkeep goes first, so that a link it opens is polled in the same pass, and the decoding
    // goes last, so that it sees what the service has just read.
    state.maintain_datagrams(now);
    state.maintain_streams(now);
    state.maintain_draining(now);
    PollSet set;
    state.watch_links(set, now);
    pn::poll_sockets(set.entries, 2);
    for (size_t i = 0; i < set.entries.size(); ++i) {
        // A link may have closed or replaced its socket since the set was built; the events polled
        // belong to the old one and must not reach it.
        if (set.links[i]->socket == set.sockets[i]) {
            set.links[i]->service(set.entries[i].revents, now);
        }
    }
    state.read_relay_input(now);
}

// A stream end that the game closes with blocks still queued: they reach a
// relay that reads them late, and the link goes once the relay closes it,
// or once the partner is gone, or at the flush time-out.
TEST_F(Relay, AClosedStreamSendsItsQueuedBlocksBeforeItsLinkGoes) {
    enum class Far { reads_then_closes, closes_unread, never_answers };
    for (const Far relay : {Far::reads_then_closes, Far::closes_unread, Far::never_answers}) {
        SCOPED_TRACE(static_cast<int>(relay));
        ClientState state;
        state.identity.mac = kMe;
        state.identity.server = "127.0.0.1";
        state.running = true;
        state.group_confirmed = true;
        state.peers[kPeer] = PeerEntry{Peer{kPeer, "peer", 0}, 7};
        int error = 0;
        // Port 0 lets the system choose a free one, which is read back for relay_port below.
        const pn::Socket listener = pn::listen_on("127.0.0.1", 0, error);
        ASSERT_NE(listener, pn::kNoSocket);
        // A small window at the relay, so that most of the data is still
        // queued at the client when the game closes.
        const int small = 16384;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        state.server_address = resolve_server("127.0.0.1", 1).at(0);
        state.relay_port = pn::local_port(listener);
        // The buffer of 4 MiB holds the 2 MiB of data and the block lengths, so one send takes it
        // all.
        const int h = state.ptp_open(0, kPeer, 5, 4 << 20, 0, 0);
        int64_t now = kNow;
        pn::Socket far = pn::kNoSocket;
        // The loops count passes while the moment stays at kNow. The flush time-out therefore
        // cannot end a link in the first two cases; only the last one moves the time.
        for (int i = 0; i < 500 && far == pn::kNoSocket; ++i) {
            worker_pass(state, now);
            far = pn::accept_connection(listener);
        }
        ASSERT_NE(far, pn::kNoSocket);
        const Bytes notice = relay::ptp_notice(kPeer, 5);
        ASSERT_EQ(pn::send_bytes(far, notice.data(), notice.size()).bytes, static_cast<long>(notice.size()));
        for (int i = 0; i < 500 && state.ptp_info(h).state != static_cast<uint32_t>(PtpState::Established); ++i) {
            worker_pass(state, now);
        }
        ASSERT_EQ(state.ptp_info(h).state, static_cast<uint32_t>(PtpState::Established));
        const Bytes data = adhoc_test::stream_data(2 << 20);
        ASSERT_EQ(state.ptp_send(h, data.data(), data.size()), data.size());
        worker_pass(state, now);
        // The close itself leaves the link alone. The next pass removes the stream's record and
        // moves the link, with its queued blocks, to draining.
        state.ptp_close(h);
        worker_pass(state, now);
        EXPECT_FALSE(state.ptp.contains(h)) << "the record stays";
        ASSERT_EQ(state.draining.size(), 1u);

        Bytes got;
        bool ended = false;
        char buffer[65536];
        const auto read_far = [&] {
            for (;;) {
                const pn::IoResult r = pn::receive_bytes(far, buffer, sizeof buffer);
                if (r.bytes > 0) {
                    got.append(buffer, static_cast<size_t>(r.bytes));
                    continue;
                }
                // 0 bytes means that the client has ended its side. A negative result, such as
                // nothing to read at the moment, also leaves the loop, but the caller tries again
                // after the next pass.
                ended = r.bytes == 0;
                return;
            }
        };
        if (relay == Far::reads_then_closes) {
            for (int i = 0; i < 20000 && !ended; ++i) {
                worker_pass(state, now);
                read_far();
            }
            ASSERT_TRUE(ended) << "the client never ends its side";
            // The init record, then the blocks whole.
            Bytes payload;
            // The client's first bytes are its init record, which is no block and has to be
            // skipped.
            size_t at = relay::kInitSize;
            while (got.size() - at >= relay::kBlockHeaderSize) {
                const uint32_t length = wire::get32(got, at);
                payload.append(got, at + relay::kBlockHeaderSize, length);
                at += relay::kBlockHeaderSize + length;
            }
            // The blocks must end exactly where the data does: a rest would mean that the client
            // ended its side in the middle of a block.
            EXPECT_EQ(at, got.size());
            EXPECT_TRUE(payload == data) << payload.size() << " of " << data.size();
            // The client has sent everything and ended its side, but keeps the link until the
            // relay closes too.
            EXPECT_EQ(state.draining.size(), 1u) << "gone before the relay closed";
        }
        if (relay != Far::never_answers) {
            pn::close_socket(far);
            far = pn::kNoSocket;
            for (int i = 0; i < 2000 && !state.draining.empty(); ++i) {
                worker_pass(state, now);
            }
            EXPECT_TRUE(state.draining.empty());
        } else {
            for (int i = 0; i < 10; ++i) {
                worker_pass(state, now);
            }
            EXPECT_EQ(state.draining.size(), 1u);
            // The limit counts from the close, which came at this same moment, so one nanosecond
            // past it is enough to give up the blocks still queued.
            worker_pass(state, now + kCloseFlushNs + 1);
            EXPECT_TRUE(state.draining.empty());
        }
        pn::close_socket(far);
        pn::close_socket(listener);
        state.close_every_link();
    }
}

// A stop waits for nothing, not even for the streams the game closed.
TEST_F(Relay, AStopDropsStreamLinksAtOnce) {
    // Three stages at the time of the stop: the first stream is already draining, the second is
    // closed but has not been through an upkeep, and the third is still open. All have 100 bytes
    // queued.
    std::vector<int> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(state.ptp_open(0, kPeer, 5, 1000, 0, 0));
        PtpEntry& entry = state.ptp[streams.back()];
        link_up(entry.link);
        entry.state = PtpState::Established;
        entry.link.output = Bytes(100, 'o');
    }
    state.ptp_close(streams[0]);
    state.maintain_streams(kNow);
    ASSERT_EQ(state.draining.size(), 1u);
    state.ptp_close(streams[1]);
    state.stop();
    // Closed at once; removed by the worker's next upkeep, since the stop may
    // come while the worker polls them.
    ASSERT_EQ(state.draining.size(), 1u);
    EXPECT_FALSE(state.draining[0].link.has_socket());
    state.maintain_streams(kNow);
    state.maintain_draining(kNow);
    // One upkeep at the same moment clears everything: the second stream does not move on to
    // draining, although it had bytes queued when it was closed.
    EXPECT_TRUE(state.ptp.empty());
    EXPECT_TRUE(state.draining.empty());
}

}  // namespace
