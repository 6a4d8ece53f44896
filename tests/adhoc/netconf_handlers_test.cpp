// Ad hoc discovery's one flag and the network-configuration dialog: its
// statuses and result word, and an ad hoc connection made through it with
// and without a server.
#include "tests/adhoc/guest_fixture.h"

namespace adhoc_guest_test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kParams = kScratch;
constexpr uint32_t kAdhocParams = kScratch + 0x100;
constexpr uint32_t kHandler = 0x08900000;

class Netconf : public AdhocGuestTest {
protected:
    uint32_t util(const std::string& function, std::vector<uint32_t> args = {}) {
        return call("sceUtility", function, std::move(args));
    }
    uint32_t status() { return util("sceUtilityNetconfGetStatus"); }
    uint32_t result_word() { return memory().load32(kParams + 28); }

    uint32_t start(uint32_t action, const std::string& group = {}) {
        memory().copy_in(kParams, std::vector<uint8_t>(64, 0));
        memory().store32(kParams + 28, 0xDEAD);
        memory().store32(kParams + 48, action);
        if (!group.empty()) {
            memory().copy_in(kAdhocParams, std::vector<uint8_t>(16, 0));
            put_bytes(kAdhocParams, group);
            memory().store32(kAdhocParams + 8, 30);
            memory().store32(kParams + 52, kAdhocParams);
        }
        return util("sceUtilityNetconfInitStart", {kParams});
    }
};

TEST_F(Netconf, DiscoverAnswersFromOneFlag) {
    const auto discover = [&](const char* function) { return call("sceNetAdhocDiscover", function, {0}); };
    EXPECT_EQ(discover("sceNetAdhocDiscoverGetStatus"), 0u);
    EXPECT_EQ(discover("sceNetAdhocDiscoverInitStart"), 0u);
    EXPECT_EQ(discover("sceNetAdhocDiscoverUpdate"), 0u);
    EXPECT_EQ(discover("sceNetAdhocDiscoverGetStatus"), 2u);
    EXPECT_EQ(discover("sceNetAdhocDiscoverStop"), 0u);
    EXPECT_EQ(discover("sceNetAdhocDiscoverGetStatus"), 0u);
    EXPECT_EQ(discover("sceNetAdhocDiscoverInitStart"), 0u);
    EXPECT_EQ(adhoc("sceNetAdhocTerm"), 0u);
    EXPECT_EQ(discover("sceNetAdhocDiscoverGetStatus"), 2u) << "the library's term leaves it";
    EXPECT_EQ(discover("sceNetAdhocDiscoverTerm"), 0u);
    EXPECT_EQ(discover("sceNetAdhocDiscoverGetStatus"), 0u);
}

TEST_F(Netconf, TheStatusCycleWithoutAConnection) {
    EXPECT_EQ(util("sceUtilityNetconfShutdownStart"), 0x80110001u) << "no dialog";
    EXPECT_EQ(start(0), 0u);
    EXPECT_EQ(start(0), 0x80110001u);
    EXPECT_EQ(util("sceUtilityNetconfInitStart", {0}), 0x80410711u) << "even while one runs";
    EXPECT_EQ(status(), 1u);
    EXPECT_EQ(status(), 2u);
    EXPECT_EQ(result_word(), 0xDEADu);
    EXPECT_EQ(status(), 3u);
    EXPECT_EQ(status(), 3u);
    EXPECT_EQ(result_word(), 1u);
    EXPECT_EQ(util("sceUtilityNetconfShutdownStart"), 0u);
    EXPECT_EQ(start(0), 0x80110001u);
    EXPECT_EQ(status(), 4u);
    EXPECT_EQ(status(), 0u);

    // An Update and a GetStatus in one frame make two steps.
    EXPECT_EQ(start(0), 0u);
    EXPECT_EQ(util("sceUtilityNetconfUpdate"), 0u);
    EXPECT_EQ(status(), 2u);
}

TEST_F(Netconf, AConnectionWithoutAServerFailsAtOnce) {
    const adhoc_test::LogMark mark;
    EXPECT_EQ(start(2, "PLAY"), 0u);
    EXPECT_FALSE(state().netconf.joining);
    EXPECT_EQ(status(), 1u);
    EXPECT_EQ(status(), 2u);
    EXPECT_EQ(status(), 3u);
    EXPECT_EQ(result_word(), 0x80410B05u);
    EXPECT_EQ(mark.count("[adhoc] no session to join and no server is set up (menu: Network); the connection fails"),
              1u);
}

// The dialog holds at 2 until the client has joined, and a scan result
// queued before it started still reaches the game's handler.
TEST_F(Netconf, AConnectionThroughTheServer) {
    adhoc_test::TestServer server;
    adhoc_test::TestPeer other(server.address(), "02000000000b", "OTHER", "idle", 0);
    ASSERT_TRUE(other.wait_for("joined"));
    use_server(server);
    ASSERT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    ASSERT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler, 5}), 1u);
    ASSERT_EQ(ctl("sceNetAdhocctlScan"), 0u);
    // The scan's groups and its event are queued together.
    ASSERT_TRUE(adhoc_test::eventually([] { return kelvane::adhoc::Client::get().scan_results().size() == 1; }));
    ASSERT_TRUE(take_interrupts().empty());

    server.command("mute on");
    kelvane::adhoc::Client::set_tracing(true);
    const adhoc_test::LogMark mark;
    EXPECT_EQ(start(2, "PLAY"), 0u);
    const std::vector<kelvane::InterruptCall> delivered = take_interrupts();
    ASSERT_EQ(delivered.size(), 1u) << "delivered, not dropped";
    EXPECT_EQ(delivered[0].args[0], 3u);
    EXPECT_TRUE(state().netconf.joining);
    EXPECT_EQ(mark.count("sceUtilityNetconfInitStart(0x09000000) = 0x00000000 action 2 group \"PLAY\" timeout 30"),
              1u);
    EXPECT_EQ(status(), 1u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(status(), 2u) << "held while joining";
    }
    EXPECT_EQ(mark.count("sceUtilityNetconfGetStatus("), 0u) << "untraced while joining";
    // The server has the join and leaves it unanswered; the dialog waits.
    // (Waited for before answers come back: the client's worker sends the
    // join on its own time, and an answered join would end the wait early.)
    ASSERT_TRUE(server.wait_for("connect "));
    EXPECT_EQ(status(), 2u);

    server.command("mute off");
    ASSERT_EQ(util("sceUtilityNetconfShutdownStart"), 0u);
    EXPECT_FALSE(state().netconf.joining);
    EXPECT_EQ(status(), 4u);
    EXPECT_EQ(status(), 0u);

    EXPECT_EQ(start(2, "PLAY"), 0u);
    EXPECT_EQ(status(), 1u);
    ASSERT_TRUE(adhoc_test::eventually([&] { return status() == 3u; }));
    EXPECT_EQ(result_word(), 0u);
    EXPECT_EQ(mark.count("[adhoc] netconf finished, result 0x00000000"), 1u);
    // The server may yet answer the join that was left; either way the
    // handler hears only of joining.
    const std::vector<kelvane::InterruptCall> joined = take_interrupts();
    ASSERT_FALSE(joined.empty());
    for (const kelvane::InterruptCall& call : joined) {
        EXPECT_EQ(call.args[0], 1u);
    }
}

// A join the server never answers fails after the client's time-out: the
// dialog ends with 0x80410B05 and the handlers get the same error.
TEST_F(Netconf, AJoinThatFails) {
    adhoc_test::TestServer server;
    const adhoc_test::SteppedClock clock;
    use_server(server);
    ASSERT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    ASSERT_EQ(ctl("sceNetAdhocctlAddHandler", {kHandler, 5}), 1u);
    ASSERT_TRUE(server.wait_for("login "));
    server.command("mute on");
    EXPECT_EQ(start(2, "SILENT"), 0u);
    ASSERT_TRUE(server.wait_for("connect "));
    EXPECT_EQ(status(), 1u);
    EXPECT_EQ(status(), 2u);
    adhoc_test::SteppedClock::advance_ms(15001);
    ASSERT_TRUE(adhoc_test::eventually([&] { return status() == 3u; }));
    EXPECT_EQ(result_word(), 0x80410B05u);
    const std::vector<kelvane::InterruptCall> failed = take_interrupts();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].args[0], 0u);
    EXPECT_EQ(failed[0].args[1], 0x80410B05u);
}

}  // namespace
}  // namespace adhoc_guest_test
