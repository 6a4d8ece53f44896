// The ad hoc control handlers: initialisation and the product id, the
// game's event handlers and the interrupt calls that reach them, scans,
// groups, peers and names, alone and against the test server with peers in
// processes of their own.
#include "tests/adhoc/guest_fixture.h"

namespace adhoc_guest_test {
namespace {

using kelvane::adhoc::Mac;
using namespace std::chrono_literals;

// The tests hand this address to AddHandler and compare it with the handler field of the queued
// calls.
constexpr uint32_t kHandler = 0x08900000;
// The scratch areas are spaced so that they do not overlap: a name of up to 128 bytes at kNameOut
// ends at offset 0x480, short of kMacIn at 0x500, and kList lies past all of them so that its
// entries have room to grow.
constexpr uint32_t kProduct = kScratch;
constexpr uint32_t kLength = kScratch + 0x100;
constexpr uint32_t kGroup = kScratch + 0x200;
constexpr uint32_t kList = kScratch + 0x1000;
constexpr uint32_t kNameOut = kScratch + 0x400;
constexpr uint32_t kMacIn = kScratch + 0x500;

class Adhocctl : public AdhocGuestTest {
protected:
    // Lays out the product block as a zero word and then the code from offset 4 with a terminator.
    // The terminator matters for a code shorter than nine bytes, where it falls inside the part
    // that is read. The result of Init is returned unchecked, so a caller that depends on it has
    // to assert it.
    uint32_t init_with_product(const std::string& code) {
        memory().store32(kProduct, 0);
        put_bytes(kProduct + 4, code + std::string(1, '\0'));
        return ctl("sceNetAdhocctlInit", {0x2000, 0x30, kProduct});
    }

    // Runs the vblank pump until a handler call is queued.
    std::vector<kelvane::InterruptCall> pumped_calls(std::chrono::milliseconds limit = 5000ms) {
        // Holds the batch of the latest try. If the limit runs out it is still empty, so callers
        // assert the size before they index it.
        std::vector<kelvane::InterruptCall> calls;
        adhoc_test::eventually(
            [&] {
                // Pumping comes before taking: a result the worker has ready becomes a handler
                // call during the pump, and the same pass then picks it up.
                kelvane::pump_events();
                calls = take_interrupts();
                return !calls.empty();
            },
            limit);
        return calls;
    }

    // Checks the whole shape of a handler call: event, error and the argument given to AddHandler,
    // then a zero, four arguments in all. In the tests below event 0 carries an error, 1 reports a
    // join, 2 a disconnect and 3 a finished scan.
    static void expect_event(const kelvane::InterruptCall& call, uint32_t handler, uint32_t event, uint32_t error,
                             uint32_t argument) {
        EXPECT_EQ(call.handler, handler);
        EXPECT_EQ(call.args[0], event);
        EXPECT_EQ(call.args[1], error);
        EXPECT_EQ(call.args[2], argument);
        EXPECT_EQ(call.args[3], 0u);
        EXPECT_EQ(call.arg_count, 4u);
        EXPECT_FALSE(call.continuation);
    }
};

TEST_F(Adhocctl, InitOnceTermAndInitAgain) {
    // Counted before the first Init, so the check at the end covers both Inits together: the one
    // after Term must not add a second hook.
    const size_t hooks = k().vblank_hooks.size();
    EXPECT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    EXPECT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0x80410B07u);
    EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler, 7}), 1u);
    EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler + 0x10, 8}), 2u);
    EXPECT_EQ(ctl("sceNetAdhocctlTerm"), 0u);
    // Term drops both handlers but not the id counter, which is why the next handler gets 3
    // although the table is empty.
    EXPECT_TRUE(state().ctl_handlers.empty());
    EXPECT_EQ(ctl("sceNetAdhocctlScan"), 0x80410B08u);
    EXPECT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler, 7}), 3u) << "ids keep counting";
    EXPECT_EQ(k().vblank_hooks.size(), hooks + 1) << "one event pump per process";
}

// The game's own id replaces the profile's only when a server takes it.
TEST_F(Adhocctl, ProductIdOfTheGame) {
    struct Case {
        std::string code;
        std::string kept;
    };
    // The cases depend on their order, since the code kept by one is what the next falls back on.
    // "ulus-1000" is refused and leaves ULUS10001 from the case before it, and "ULUS10002X" loses
    // its tenth character.
    const Case cases[] = {
        {"QRZX3174", "QRZX31740"},   // short
        {"ULUS10001", "ULUS10001"},  // taken
        {"ulus-1000", "ULUS10001"},  // nine bytes, not letters and digits: the earlier one stays
        {"ULUS10002X", "ULUS10002"},  // read as nine bytes
    };
    for (const Case& c : cases) {
        ASSERT_EQ(init_with_product(c.code), 0u) << c.code;
        EXPECT_EQ(state().product_code, c.kept) << c.code;
        // Without Term the next Init would be refused as a second one. The product code outlives
        // Term, which the third case relies on.
        ASSERT_EQ(ctl("sceNetAdhocctlTerm"), 0u);
    }
}

TEST_F(Adhocctl, AtMostFourHandlersAndIdsAreNotReused) {
    // A null handler is refused before an id is given out, so the loop below still starts at 1.
    EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {0, 1}), 0x80410B04u);
    for (uint32_t id = 1; id <= 4; ++id) {
        EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler, id}), id);
    }
    // The refused fifth handler uses up no id either: once id 2 is deleted and a place is free,
    // the next handler gets 5.
    EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler, 5}), 0x80410B12u);
    EXPECT_EQ(ctl("sceNetAdhocctlDelHandler", {2}), 0u);
    EXPECT_EQ(ctl("sceNetAdhocctlDelHandler", {2}), 0x80410B06u);
    EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler, 5}), 5u);
    EXPECT_EQ(state().ctl_handlers.at(5).argument, 5u);
}

TEST_F(Adhocctl, RefusedCallsAndTheirCodes) {
    struct Case {
        const char* function;
        std::vector<uint32_t> args;
        uint32_t result;
    };
    // Two orders of checking show here. Create and Join look at the group address first, so null
    // gives 0x80410B04 even before Init. The three calls with two arguments look for Init first
    // and answer 0x80410B08 although their addresses are null.
    const Case before_init[] = {
        {"sceNetAdhocctlScan", {}, 0x80410B08},
        {"sceNetAdhocctlGetScanInfo", {0, 0}, 0x80410B08},
        {"sceNetAdhocctlDisconnect", {}, 0x80410B08},
        {"sceNetAdhocctlCreate", {kGroup}, 0x80410B08},
        {"sceNetAdhocctlCreate", {0}, 0x80410B04},
        {"sceNetAdhocctlConnect", {kGroup}, 0x80410B08},
        {"sceNetAdhocctlJoin", {0}, 0x80410B04},
        {"sceNetAdhocctlGetNameByAddr", {0, 0}, 0x80410B08},
        {"sceNetAdhocctlGetPeerList", {0, 0}, 0x80410B08},
    };
    for (const Case& c : before_init) {
        EXPECT_EQ(ctl(c.function, c.args), c.result) << c.function;
    }
    ASSERT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    memory().store32(kLength, 0xFFFFFFFF);
    // After Init the addresses themselves are judged, and an unmapped one gives the same code as
    // null.
    const Case after_init[] = {
        {"sceNetAdhocctlGetScanInfo", {0, kList}, 0x80410B04},
        {"sceNetAdhocctlGetScanInfo", {kUnmapped, kList}, 0x80410B04},
        {"sceNetAdhocctlGetPeerList", {0, kList}, 0x80410B04},
        {"sceNetAdhocctlGetNameByAddr", {0, kNameOut}, 0x80410B04},
        {"sceNetAdhocctlGetNameByAddr", {kMacIn, 0}, 0x80410B04},
        {"sceNetAdhocctlGetNameByAddr", {kUnmapped, kNameOut}, 0x80410B04},
    };
    for (const Case& c : after_init) {
        EXPECT_EQ(ctl(c.function, c.args), c.result) << c.function;
    }
}

TEST_F(Adhocctl, JoiningWithoutAServerSucceedsAndTheHandlersGetTheError) {
    ASSERT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    ASSERT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler, 0x77}), 1u);
    ASSERT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler + 0x40, 0x88}), 2u);
    put_bytes(kGroup, std::string("PLAY\0", 5));
    // Join takes a scan entry instead of a bare name, and the name sits at offset 8 of it. This
    // one fills all eight bytes and leaves no room for a terminator, so the name has to be read by
    // length.
    put_bytes(kGroup + 0x20 + 8, std::string("SCANNED!", 8));
    const adhoc_test::LogMark mark;
    struct Case {
        const char* function;
        uint32_t address;
    };
    for (const Case& c : {Case{"sceNetAdhocctlCreate", kGroup}, Case{"sceNetAdhocctlConnect", kGroup},
                          Case{"sceNetAdhocctlJoin", kGroup + 0x20}}) {
        EXPECT_EQ(ctl(c.function, {c.address}), 0u) << c.function;
        // The error calls are queued by the time the function returns, so no vblank pump is
        // needed. Both handlers are called, in the order of their ids, each with its own argument.
        const std::vector<kelvane::InterruptCall> calls = take_interrupts();
        ASSERT_EQ(calls.size(), 2u) << c.function;
        expect_event(calls[0], kHandler, 0, 0x80410B05, 0x77);
        expect_event(calls[1], kHandler + 0x40, 0, 0x80410B05, 0x88);
    }
    // One log line for each of the three attempts.
    EXPECT_EQ(mark.count("[adhoc] no server is set up (menu: Network); joining fails"), 3u);
}

TEST_F(Adhocctl, NamesListsAndDisconnectAlone) {
    settings().nickname = "Kit";
    ASSERT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    ASSERT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler, 1}), 1u);
    EXPECT_EQ(ctl("sceNetAdhocctlDisconnect"), 0u);
    // Outside a group Disconnect still returns 0, but there is no change to report and the
    // handlers stay quiet.
    EXPECT_TRUE(take_interrupts().empty()) << "not in a group";

    // The player's own MAC is answered with the nickname from the settings, with no server or
    // group involved.
    EXPECT_EQ(ctl("sceNetAdhocctlGetNameByAddr", {own_mac_at(kMacIn), kNameOut}), 0u);
    EXPECT_EQ(kelvane::read_cstring(memory(), kNameOut, 128), "Kit");
    // A marker value, to show that a failed lookup does not write to the output.
    memory().store32(kNameOut, 0x5A5A5A5A);
    put_mac(kMacIn, {0x02, 0x42, 0x42, 0x42, 0x42, 0x42});
    EXPECT_EQ(ctl("sceNetAdhocctlGetNameByAddr", {kMacIn, kNameOut}), 0x80410B06u);
    EXPECT_EQ(memory().load32(kNameOut), 0x5A5A5A5Au) << "left untouched";

    memory().store32(kLength, 1000);
    EXPECT_EQ(ctl("sceNetAdhocctlGetPeerList", {kLength, kList}), 0u);
    // With nobody to list, the length is overwritten with 0 and does not keep the 1000 bytes
    // offered. The same holds for the scan list below, where the list address is null.
    EXPECT_EQ(memory().load32(kLength), 0u);
    memory().store32(kLength, 1000);
    EXPECT_EQ(ctl("sceNetAdhocctlGetScanInfo", {kLength, 0}), 0u);
    EXPECT_EQ(memory().load32(kLength), 0u);
}

// A group made on the test server with a peer in it: the joined event
// through the vblank pump, the peer list and names, and leaving.
TEST_F(Adhocctl, CreateAGroupWithAPeerAndLeaveIt) {
    adhoc_test::TestServer server;
    adhoc_test::TestPeer peer(server.address(), "020000000009", "PLAY", "idle", 0);
    ASSERT_TRUE(peer.wait_for("joined"));
    use_server(server);
    // The peer's game: players of other games share no group.
    init_with_product("QRZX31740");
    ASSERT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler, 0x99}), 1u);
    put_bytes(kGroup, std::string("PLAY\0", 5));
    ASSERT_EQ(ctl("sceNetAdhocctlCreate", {kGroup}), 0u);
    // Create returns before the server has confirmed the join, so the event comes only through the
    // pump.
    const std::vector<kelvane::InterruptCall> joined = pumped_calls();
    ASSERT_EQ(joined.size(), 1u);
    expect_event(joined[0], kHandler, 1, 0, 0x99);
    EXPECT_TRUE(kelvane::adhoc_session_active());
    // The peer is waited for separately, because every size checked below assumes exactly one
    // entry.
    ASSERT_TRUE(adhoc_test::eventually([] { return kelvane::adhoc::Client::get().peers().size() == 1; }))
        << kelvane::adhoc::Client::get().peers().size();

    memory().store32(kLength, 0);
    // A clock value with more than 32 bits, so that both halves of the time in the entry can be
    // told apart: 0x23456789 at offset 144 and 1 at offset 148.
    k().clock_us = 0x123456789ull;
    // A null list asks for the size needed: one peer takes 152 bytes.
    EXPECT_EQ(ctl("sceNetAdhocctlGetPeerList", {kLength, 0}), 0u);
    EXPECT_EQ(memory().load32(kLength), 152u);
    // One byte short of an entry. Entries are written whole or not at all, so the length comes
    // back as 0.
    memory().store32(kLength, 151);
    EXPECT_EQ(ctl("sceNetAdhocctlGetPeerList", {kLength, kList}), 0u);
    EXPECT_EQ(memory().load32(kLength), 0u) << "room for no entry";
    memory().store32(kLength, 400);
    EXPECT_EQ(ctl("sceNetAdhocctlGetPeerList", {kLength, kList}), 0u);
    EXPECT_EQ(memory().load32(kLength), 152u);
    // The first word links to the next entry and is 0 in the last one. The name follows at offset
    // 4, the MAC at 132 and the 64-bit time at 144.
    EXPECT_EQ(memory().load32(kList), 0u);
    EXPECT_EQ(kelvane::read_cstring(memory(), kList + 4, 128), "peer-09");
    EXPECT_EQ(mac_at(kList + 132), (Mac{2, 0, 0, 0, 0, 9}));
    EXPECT_EQ(memory().load32(kList + 144), 0x23456789u);
    EXPECT_EQ(memory().load32(kList + 148), 0x1u);

    put_mac(kMacIn, {2, 0, 0, 0, 0, 9});
    EXPECT_EQ(ctl("sceNetAdhocctlGetNameByAddr", {kMacIn, kNameOut}), 0u);
    EXPECT_EQ(kelvane::read_cstring(memory(), kNameOut, 128), "peer-09");

    EXPECT_EQ(ctl("sceNetAdhocctlDisconnect"), 0u);
    // Unlike the join, leaving queues its event within the call, so it is taken without pumping.
    const std::vector<kelvane::InterruptCall> left = take_interrupts();
    ASSERT_EQ(left.size(), 1u);
    expect_event(left[0], kHandler, 2, 0, 0x99);
}

// A scan finds the peers' groups; a length of 60 bytes holds two entries.
TEST_F(Adhocctl, ScanAndTheScanEntries) {
    adhoc_test::TestServer server;
    adhoc_test::TestPeer alpha(server.address(), "02000000000a", "ALPHA", "idle", 0);
    adhoc_test::TestPeer beta(server.address(), "02000000000b", "BETA", "idle", 0);
    adhoc_test::TestPeer gamma(server.address(), "02000000000c", "GAMMA", "idle", 0);
    for (adhoc_test::TestPeer* peer : {&alpha, &beta, &gamma}) {
        ASSERT_TRUE(peer->wait_for("joined"));
    }
    use_server(server);
    ASSERT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    ASSERT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler, 3}), 1u);
    ASSERT_EQ(ctl("sceNetAdhocctlScan"), 0u);
    const std::vector<kelvane::InterruptCall> scanned = pumped_calls();
    ASSERT_EQ(scanned.size(), 1u);
    expect_event(scanned[0], kHandler, 3, 0, 3);

    EXPECT_EQ(ctl("sceNetAdhocctlGetScanInfo", {kLength, 0}), 0u);
    // Three groups of 28 bytes each.
    EXPECT_EQ(memory().load32(kLength), 84u);
    // Fills the room of all three entries, so that a third one written by mistake would show.
    memory().copy_in(kList, std::vector<uint8_t>(84, 0xEE));
    memory().store32(kLength, 60);
    EXPECT_EQ(ctl("sceNetAdhocctlGetScanInfo", {kLength, kList}), 0u);
    // 60 bytes hold two whole entries of 28, and the length is set to the 56 bytes used.
    EXPECT_EQ(memory().load32(kLength), 56u);
    // The links are guest addresses: the first entry points 28 bytes on, to the second, and the
    // second ends the list although a third group exists.
    EXPECT_EQ(memory().load32(kList), kList + 28);
    EXPECT_EQ(memory().load32(kList + 28), 0u);
    std::vector<std::string> names;
    for (uint32_t entry : {kList, kList + 28}) {
        EXPECT_EQ(memory().load32(entry + 4), 1u);
        names.push_back(kelvane::read_cstring(memory(), entry + 8, 8));
        // The names here are shorter than eight bytes, and the rest of the field must hold a
        // terminator: after "BETA" that is offset 12 of the entry. Its last byte, at 15, is zero
        // as well.
        EXPECT_EQ(memory().load8(entry + 8 + names.back().size()), 0);
        EXPECT_EQ(memory().load8(entry + 15), 0);
        EXPECT_EQ(memory().load16(entry + 22), 0);
        EXPECT_EQ(memory().load32(entry + 24), 1u);
    }
    const auto groups = kelvane::adhoc::Client::get().scan_results();
    ASSERT_EQ(groups.size(), 3u);
    // Which two groups fit depends on the client's own order, so the names are compared with its
    // first two results and not with fixed ones.
    EXPECT_EQ(names, (std::vector<std::string>{groups[0].name, groups[1].name}));
    EXPECT_EQ(memory().load8(kList + 56), 0xEE) << "nothing past the entries written";
}

}  // namespace
}  // namespace adhoc_guest_test
