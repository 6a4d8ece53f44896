// The console's identity, the call tracing of the ad hoc handlers, the
// host-side entry points and the network-level sceNet and sceWlanDrv calls.
#include <fstream>
#include <sstream>

#include "tests/adhoc/guest_fixture.h"

namespace adhoc_guest_test {
namespace {

using kelvane::adhoc::Mac;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class AdhocIdentity : public AdhocGuestTest {};

// The first non-empty text wins: the nickname "Kit" beats the name "Ren", and "Ren" serves when
// the nickname is empty. With both empty the title stands in.
TEST_F(AdhocIdentity, PlayerNameFromNicknameNameOrTitleCutTo127Bytes) {
    struct Case {
        std::string nickname;
        std::string name;
        std::string expected;
    };
    // At 200 bytes this is longer than the limit, so the expected name is its first 127 bytes and
    // not the next choice, "Ren".
    const std::string long_name(200, 'n');
    const Case cases[] = {
        {"Kit", "Ren", "Kit"},
        {"", "Ren", "Ren"},
        {"", "", "Vellor Vesk Native"},
        {long_name, "Ren", long_name.substr(0, 127)},
    };
    for (const Case& c : cases) {
        settings().nickname = c.nickname;
        settings().name = c.name;
        EXPECT_EQ(kelvane::adhoc_player_name(), c.expected) << c.nickname << "/" << c.name;
    }
}

TEST_F(AdhocIdentity, StoredMacsThatCanAndCannotLogIn) {
    struct Case {
        const char* text;
        bool kept;
    };
    // Six octets of two hex digits pass when the first octet is even. The refused ones have an odd
    // first octet, five octets, a three-digit octet or no octets.
    const Case cases[] = {
        {"02:11:22:33:44:55", true},
        {"0a:1b:2c:3d:4e:5f", true},
        {"03:11:22:33:44:55", false},  // group bit
        {"02:11:22:33:44", false},
        {"02:11:22:33:44:155", false},
        {"not a mac", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelvane::parse_stored_mac(c.text).has_value(), c.kept) << c.text;
    }
}

TEST_F(AdhocIdentity, AUsableStoredMacIsKeptAndNotSaved) {
    // The setting is changed in memory only, so a settings.ini found afterwards could only come
    // from local_mac.
    settings().mac = "02:11:22:33:44:55";
    EXPECT_EQ(kelvane::local_mac(), (Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_FALSE(std::filesystem::exists(data / "settings.ini"));
    // The first answer of local_mac holds until the ad hoc state is reset, so a later change of
    // the setting must not show.
    settings().mac = "02:99:99:99:99:99";
    EXPECT_EQ(kelvane::local_mac(), (Mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55})) << "fixed for the process";
}

// A MAC with an odd first octet, and one whose last five octets are zero
// (which no server takes), are replaced by a drawn unicast, locally
// administered address, saved once.
TEST_F(AdhocIdentity, UnusableStoredMacsAreReplacedAndSaved) {
    for (const char* stored : {"03:11:22:33:44:55", "02:00:00:00:00:00"}) {
        // local_mac keeps its first answer, so without this reset the second stored value would
        // never be looked at.
        kelvane::reset_adhoc_state_for_tests();
        // The file of the previous round goes first, so that the text found below was saved in
        // this round.
        std::filesystem::remove(data / "settings.ini");
        settings().mac = stored;
        const Mac mac = kelvane::local_mac();
        // The two lowest bits of the first octet are the group bit and the locally administered
        // bit. 0x02 and 0x06 both give 2 under the mask and pass, while 0x03 gives 3 and fails.
        EXPECT_EQ(mac[0] & 0x03, 0x02) << stored;
        // A zero second octet would bring the drawn address closer to the refused form, whose last
        // five octets are all zero.
        EXPECT_NE(mac[1], 0) << stored;
        const std::string text = kelvane::adhoc::format_mac(mac);
        EXPECT_EQ(settings().mac, text);
        EXPECT_NE(read_text(data / "settings.ini").find("network.mac=" + text), std::string::npos) << stored;
        // With the file deleted, a second save would show itself by creating it again.
        std::filesystem::remove(data / "settings.ini");
        EXPECT_EQ(kelvane::local_mac(), mac);
        EXPECT_FALSE(std::filesystem::exists(data / "settings.ini")) << "saved once";
    }
}

TEST_F(AdhocIdentity, AMacSetByTheEnvironmentIsNeverSaved) {
    // The odd first octet makes this value unusable, so an address is still drawn. What differs
    // from a stored value is that the drawn one stays out of settings.ini.
    setenv("VESK_ADHOC_MAC", "03:00:00:00:00:01", 1);
    // SetUp has already reset the store with the variable unset, so it is reset again to take in
    // the new value.
    kelvane::settings::reset_store_for_tests();
    const Mac mac = kelvane::local_mac();
    EXPECT_EQ(mac[0] & 0x03, 0x02);
    EXPECT_FALSE(std::filesystem::exists(data / "settings.ini"));
    unsetenv("VESK_ADHOC_MAC");
}

// A usable code is four capital letters followed by five digits. The refused ones are one
// character short, in lower case, with a hyphen among the digits, and one character too long.
TEST_F(AdhocIdentity, ProductCodesAServerTakes) {
    EXPECT_TRUE(kelvane::usable_product_code("QRZX31740"));
    EXPECT_TRUE(kelvane::usable_product_code("ULUS10000"));
    EXPECT_FALSE(kelvane::usable_product_code("QRZX3174"));
    EXPECT_FALSE(kelvane::usable_product_code("qrzx31740"));
    EXPECT_FALSE(kelvane::usable_product_code("QRZX-1740"));
    EXPECT_FALSE(kelvane::usable_product_code("QRZX317400"));
}

TEST_F(AdhocIdentity, TheServerIsTheSettingWhileNothingIsHosted) {
    EXPECT_FALSE(kelvane::adhoc_hosting());
    EXPECT_EQ(kelvane::adhoc_server_address(), "");
    settings().server = "play.example:27400";
    EXPECT_EQ(kelvane::adhoc_server_address(), "play.example:27400");
}

TEST_F(AdhocIdentity, ApplyingSettingsWaitsForTheGamesAdhocctlInit) {
    adhoc_test::TestServer server;
    use_server(server);
    kelvane::adhoc_apply_settings(true);
    // Nothing signals that a client did not start, so the test gives one that wrongly did some
    // time to leave Off.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(kelvane::adhoc::Client::get().server_state(), kelvane::adhoc::ServerState::Off);
    EXPECT_FALSE(kelvane::adhoc_networking_on());

    ASSERT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    EXPECT_TRUE(kelvane::adhoc_networking_on());
    // The client reaches the server after the handler has returned, so Online is waited for and
    // not expected at once.
    ASSERT_TRUE(adhoc_test::eventually(
        [] { return kelvane::adhoc::Client::get().server_state() == kelvane::adhoc::ServerState::Online; }));
    // Being online with the server is not yet a session: no group has been created or joined here.
    EXPECT_FALSE(kelvane::adhoc_session_active());
    // Switched off in the menu: the client goes offline.
    settings().adhoc = false;
    // Off is expected without a wait, so the client must already be offline when this call
    // returns.
    kelvane::adhoc_apply_settings(false);
    EXPECT_EQ(kelvane::adhoc::Client::get().server_state(), kelvane::adhoc::ServerState::Off);
}

class AdhocRegistration : public AdhocGuestTest {};

// Every function of the ad hoc modules and of the offline libraries is
// bound, under its module.
TEST_F(AdhocRegistration, EveryFunctionIsBound) {
    size_t checked = 0;
    for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
        const std::string module = row.module;
        const std::string name = row.name;
        // Whole modules are matched by name. The last three conditions go by the function's name
        // instead, whatever module it is listed under: two by prefix, "NetModule" anywhere in the
        // name.
        const bool ours = module == "sceNet" || module == "sceNetAdhoc" || module == "sceNetAdhocctl" ||
                          module == "sceNetAdhocDiscover" || module == "sceWlanDrv" || module == "sceNetInet" ||
                          module == "sceNetApctl" || module == "sceNetResolver" || module == "sceHttp" ||
                          module == "sceSsl" || name.rfind("sceUtilityNetconf", 0) == 0 ||
                          name.rfind("sceUtilityHtmlViewer", 0) == 0 || name.find("NetModule") != std::string::npos;
        if (ours) {
            EXPECT_TRUE(registrar->bound(module, row.nid)) << module << "::" << name;
            ++checked;
        }
    }
    // Without a lower bound, a filter that matched no rows would let the test pass with nothing
    // checked.
    EXPECT_GE(checked, 110u);
}

class AdhocTracing : public AdhocGuestTest {};

TEST_F(AdhocTracing, FinishedCallsAndTheirThreadAndTime) {
    kelvane::adhoc::Client::set_tracing(true);
    const adhoc_test::LogMark mark;
    // The trace prints whole milliseconds: 12345678 microseconds divided by 1000 gives t=12345ms,
    // with the rest cut off.
    k().clock_us = 12345678;
    EXPECT_EQ(call("sceNet", "sceNetInit", {1, 2, 3, 4, 5}), 0u);
    EXPECT_EQ(mark.count("[adhoc] sceNetInit(0x00000001, 0x00000002, 0x00000003, 0x00000004, 0x00000005) = "
                         "0x00000000 ra=0x08820010 thread=module_start t=12345ms"),
              1u);
    // Thread 0 means that no guest thread is running, which the trace names "interrupt".
    k().current_thread = 0;
    kelvane::trace_line("from a handler");
    EXPECT_EQ(mark.count("[adhoc] from a handler thread=interrupt t=12345ms"), 1u);

    // Tracing goes off before the new mark is set, so the mark sees only what trace_line does
    // while tracing is off.
    kelvane::adhoc::Client::set_tracing(false);
    const adhoc_test::LogMark quiet;
    kelvane::trace_line("not built");
    EXPECT_TRUE(quiet.lines().empty());
}

class AdhocNet : public AdhocGuestTest {};

TEST_F(AdhocNet, EtherAddressesAndTheirText) {
    settings().mac = "02:1a:ff:00:3c:b4";
    for (const auto& [module, function] : {std::pair{"sceNet", "sceNetGetLocalEtherAddr"},
                                           std::pair{"sceWlanDrv", "sceWlanGetEtherAddr"}}) {
        // The filler shows that each function writes all six bytes itself. Without it the second
        // function could pass on the address the first one left there.
        memory().copy_in(kScratch, std::vector<uint8_t>(6, 0xEE));
        EXPECT_EQ(call(module, function, {kScratch}), 0u);
        EXPECT_EQ(mac_at(kScratch), (Mac{0x02, 0x1a, 0xff, 0x00, 0x3c, 0xb4})) << function;
        EXPECT_EQ(call(module, function, {0}), 0u) << "a null address writes nothing";
        EXPECT_EQ(call(module, function, {kUnmapped}), 0x80410711u) << "outside guest memory";
    }

    put_mac(kScratch + 0x10, {0x02, 0x1a, 0xff, 0x00, 0x3c, 0xb4});
    EXPECT_EQ(call("sceNet", "sceNetEtherNtostr", {kScratch + 0x10, kScratch + 0x20}), 0u);
    EXPECT_EQ(kelvane::read_cstring(memory(), kScratch + 0x20, 32), "02:1a:ff:00:3c:b4");
    // Six octets of two digits and five colons make 17 characters, so the terminating zero belongs
    // at offset 17.
    EXPECT_EQ(memory().load8(kScratch + 0x20 + 17), 0);
    // Unlike the two getters above, which answer 0 for a null address, the text conversion refuses
    // null for its source and for its destination.
    EXPECT_EQ(call("sceNet", "sceNetEtherNtostr", {0, kScratch + 0x20}), 0x80410711u);
    EXPECT_EQ(call("sceNet", "sceNetEtherNtostr", {kScratch + 0x10, 0}), 0x80410711u);
    EXPECT_EQ(call("sceNet", "sceNetEtherNtostr", {kScratch + 0x10, kUnmapped}), 0x80410711u);
}

TEST_F(AdhocNet, SwitchStateFollowsTheSettingAndTheRestAnswerZero) {
    settings().adhoc = false;
    // The init call succeeds even with ad hoc play switched off. The switch state is read from the
    // setting at each call, so it turns from 0 to 1 with no new init.
    EXPECT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    EXPECT_EQ(call("sceWlanDrv", "sceWlanGetSwitchState", {}), 0u);
    settings().adhoc = true;
    EXPECT_EQ(call("sceWlanDrv", "sceWlanGetSwitchState", {}), 1u);
    EXPECT_EQ(call("sceNet", "sceNetTerm", {}), 0u);
    EXPECT_EQ(call("sceNet", "sceNetFreeThreadinfo", {7}), 0u);
}

}  // namespace
}  // namespace adhoc_guest_test
