// The menu's pure rules: the ad hoc status texts, the file URL of a folder,
// the Video page's steps and notes, the preview's text size and the
// Controls page's percent rounding, as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "adhoc/discovery.h"
#include "adhoc/hosting.h"
#include "adhoc/log.h"
#include "platform/socket.h"
#include "config/store.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "menu/controls_page.h"
#include "menu/font_rows.h"
#include "menu/menu_state.h"
#include "menu/network_texts.h"
#include "menu/video_page.h"

namespace ui_test {
namespace {

using namespace kelvane::ui;
using kelvane::adhoc::Diagnostics;

// Checks both sides of each unit's limit. Times are cut off, not rounded: 59'999 ms is still 59 s.
// From an hour on the seconds are dropped, so 7'384'000 ms, which is 2 h 3 min 4 s, reads "2 h 3
// min".
TEST(NetworkTexts, Durations) {
    struct Case {
        uint64_t ms;
        const char* text;
    };
    const Case cases[] = {{0, "0 s"},           {59'999, "59 s"},         {60'000, "1 min 0 s"},
                          {61'500, "1 min 1 s"}, {3'599'999, "59 min 59 s"}, {3'600'000, "1 h 0 min"},
                          {7'384'000, "2 h 3 min"}};
    for (const Case& c : cases) {
        EXPECT_EQ(duration_text(c.ms), c.text) << c.ms;
    }
}

TEST(NetworkTexts, ShortByteCounts) {
    struct Case {
        uint64_t bytes;
        const char* text;
    };
    // The limits for changing unit are decimal, but the division is by 1024. 9'999 stays in bytes,
    // while 10'000 / 1024 gives 9.8 KB; 9'999'999 is still 9765.6 KB and one byte more becomes 9.5
    // MB. MB is the largest unit, so even the greatest 64-bit count is shown in it.
    const Case cases[] = {{0, "0 B"},           {1'536, "1536 B"},          {9'999, "9999 B"},
                          {10'000, "9.8 KB"},    {9'999'999, "9765.6 KB"},   {10'000'000, "9.5 MB"},
                          {UINT64_MAX, "17592186044416.0 MB"}};
    for (const Case& c : cases) {
        EXPECT_EQ(format_bytes_short(c.bytes), c.text) << c.bytes;
    }
}

TEST(NetworkTexts, PlayerCountsAndTraffic) {
    EXPECT_EQ(player_count_text(0), "0 players");
    EXPECT_EQ(player_count_text(1), "1 player");
    EXPECT_EQ(player_count_text(2), "2 players");
    Traffic traffic;
    traffic.packets_in = 12;
    traffic.packets_out = 3;
    traffic.bytes_in = 20'000;
    traffic.bytes_out = 512;
    // Packets come first, with the bytes in brackets in the short form: 20'000 / 1024 is 19.5 KB,
    // while 512 stays below the limit for KB.
    EXPECT_EQ(adhoc_overlay_traffic_text(traffic), "in 12 (19.5 KB), out 3 (512 B)");
}

// Fixture for tests that read or change the ad hoc settings. VESK_ADHOC is cleared before the
// store is reset, so a value in the caller's environment cannot override the adhoc setting that
// the tests write and check.
class NetworkStatus : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.set("VESK_DATA_DIR", folder_.path().string());
        environment_.set("VESK_ADHOC", std::nullopt);
        kelvane::settings::reset_store_for_tests();
    }
    void TearDown() override { kelvane::settings::reset_store_for_tests(); }
    test_support::TempFolder folder_{"vesk-menu-texts"};
    test_support::ScopedEnv environment_;
};

TEST_F(NetworkStatus, ConnectionTexts) {
    struct Case {
        const char* what;
        kelvane::adhoc::ServerState state;
        std::string server;
        bool adhoc;
        uint32_t failed;
        std::string error;
        std::optional<int64_t> online;
        std::optional<double> round_trip;
        std::string text;
    };
    using S = kelvane::adhoc::ServerState;
    // Off adds its explanation only when a server is set and ad hoc is on. Connecting shows the
    // attempt under way, so three failures read as attempt 4, and the error is added only if there
    // is one. The online time and the round trip are optional independently of each other, and the
    // round trip is rounded: 23.6 gives 24 and 4.4 gives 4. A state outside the known ones is
    // worded as on line.
    const Case cases[] = {
        {"never started", S::Off, "", false, 0, "", {}, {}, "Off line"},
        {"a server, ad hoc off", S::Off, "example.net", false, 0, "", {}, {}, "Off line"},
        {"a server, ad hoc on", S::Off, "example.net", true, 0, "", {}, {}, "Off line (the game is not on line)"},
        {"first attempt", S::Connecting, "example.net", true, 0, "", {}, {}, "Connecting\xE2\x80\xA6"},
        {"three failed, no error", S::Connecting, "example.net", true, 3, "", {}, {}, "Reconnecting, attempt 4"},
        {"three failed", S::Connecting, "example.net", true, 3, "refused", {}, {}, "Reconnecting, attempt 4 (refused)"},
        {"time unknown", S::Online, "example.net", true, 0, "", {}, {}, "On line"},
        {"no round trip", S::Online, "example.net", true, 0, "", 5'000, {}, "On line for 5 s"},
        {"both", S::Online, "example.net", true, 0, "", 61'500, 23.6, "On line for 1 min 1 s, 24 ms round trip"},
        {"any other state", static_cast<S>(7), "", false, 0, "", {}, 4.4, "On line, 4 ms round trip"},
    };
    for (const Case& c : cases) {
        // The text depends on this setting as well as on the diagnostics, so it is set anew for
        // every case.
        kelvane::settings::current().adhoc = c.adhoc;
        Diagnostics d;
        d.state = c.state;
        d.server = c.server;
        d.failed_attempts = c.failed;
        d.last_error = c.error;
        d.online_ms = c.online;
        d.round_trip_ms = c.round_trip;
        EXPECT_EQ(adhoc_overlay_status_text(d), c.text) << c.what;
    }
}

TEST(NetworkTexts, GroupTexts) {
    Diagnostics d;
    EXPECT_EQ(adhoc_overlay_group_text(d), "None");
    d.joining_group = "G";
    EXPECT_EQ(adhoc_overlay_group_text(d), "Joining G\xE2\x80\xA6");
    // joining_group is still set here, so this also shows that a group already joined takes
    // precedence over one being joined.
    d.group = "G";
    EXPECT_EQ(adhoc_overlay_group_text(d), "G, 1 players") << "always the plural";
    // The peers do not include the player, who is added to the count: two peers make 3 players,
    // and none make 1.
    d.peers.resize(2);
    EXPECT_EQ(adhoc_overlay_group_text(d), "G, 3 players");
    d.group_kept_ms = 61'000;
    EXPECT_EQ(adhoc_overlay_group_text(d), "G, 3 players, rejoining for 1 min 1 s");
    // A peer's group name is text, not a format.
    d = {};
    // If the name were used as a format string, %s and %n would read or write through arguments
    // that were never passed. It has to come out character for character.
    d.group = "%s%n%x";
    EXPECT_EQ(adhoc_overlay_group_text(d), "%s%n%x, 1 players");
}

TEST(NetworkTexts, TheOverlayIsForcedByAnyValueButEmptyAndZero) {
    struct Case {
        std::optional<std::string> value;
        bool forced;
    };
    // The value is compared as text and not as a number: "00" forces the overlay although it is
    // numerically zero. An unset variable counts the same as an empty one.
    const Case cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"00", true}, {"1", true}, {"yes", true}};
    test_support::ScopedEnv environment;
    for (const Case& c : cases) {
        environment.set("VESK_ADHOC_OVERLAY", c.value);
        EXPECT_EQ(adhoc_overlay_forced(), c.forced) << c.value.value_or("(unset)");
    }
}

TEST(NetworkTexts, OffLineRecordsAndTheJoinAddress) {
    // The process-wide services may have run in an earlier test: the client
    // is reset, and a discovery service of the test's own stands in for the
    // process's, which keeps listening once a page started it.
    kelvane::adhoc::Client::get().reset_for_tests();
    const Diagnostics d = kelvane::adhoc::Client::get().diagnostics();
    EXPECT_EQ(d.state, kelvane::adhoc::ServerState::Off);
    EXPECT_TRUE(d.peers.empty());
    EXPECT_FALSE(kelvane::adhoc_session_active());
    // The process's discovery listens for good once a test opened the
    // Network page; one that nothing started is what a fresh run has.
    kelvane::adhoc::Discovery fresh;
    EXPECT_TRUE(fresh.hosts().empty());
    EXPECT_FALSE(fresh.status().listening);
    kelvane::adhoc::FoundHost host;
    host.address = "192.168.1.4";
    // The port is left out of the address for 27312 and for 0, and added after a colon for any
    // other.
    const std::pair<uint16_t, std::string> cases[] = {
        {27312, "192.168.1.4"}, {0, "192.168.1.4"}, {27400, "192.168.1.4:27400"}};
    for (const auto& [port, address] : cases) {
        host.port = port;
        EXPECT_EQ(host.join_address(), address) << port;
    }
    // Each byte becomes two lower-case hex digits with a leading zero where needed: 0x0b gives
    // "0b" and 0xFF gives "ff".
    EXPECT_EQ(kelvane::adhoc::format_mac({0x00, 0x1a, 0xFF, 0x0b, 0x10, 0xc9}), "00:1a:ff:0b:10:c9");
}

TEST(MenuRules, FileUrls) {
    struct Case {
        const char* folder;
        const char* url;
    };
    const Case cases[] = {
        {"C:\\Games\\My Fonts", "file:///C:/Games/My%20Fonts"},
        {"C:\\Users\\A B\\Data", "file:///C:/Users/A%20B/Data"},
        {"/home/ren/.local/share/fonts", "file:///home/ren/.local/share/fonts"},
        {"\\\\server\\share", "file:////server/share"},
        {"/tmp/caf\xC3\xA9", "file:///tmp/caf%C3%A9"},
        {"/a+b#c?d~e_f-g", "file:///a%2Bb%23c%3Fd~e_f-g"},
        {"", "file:///"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_url(c.folder), c.url) << c.folder;
    }
}

TEST(VideoRules, ResolutionSteps) {
    struct Case {
        uint32_t value;
        int step;
        uint32_t next;
    };
    // The steps run in a ring from 0 to 6: up from 6 gives 0, and down from 0 gives 6. The larger
    // values 7 and 8 are outside the ring but still accepted. Up from either leads to 0, and down
    // goes one at a time, 8 to 7 to 6, back into the ring.
    const Case cases[] = {{6, 1, 0}, {0, -1, 6}, {0, 1, 1}, {2, -1, 1}, {8, 1, 0},
                          {8, -1, 7}, {7, 1, 0}, {7, -1, 6}, {6, -1, 5}};
    for (const Case& c : cases) {
        EXPECT_EQ(internal_scale_step(c.value, c.step), c.next) << c.value << " " << c.step;
    }
}

TEST(VideoRules, FrameRatesSkipWhatTheGameReachesByItself) {
    struct Case {
        double rate;
        uint32_t value;
        int step;
        uint32_t next;
    };
    // Value 0 is the game's own rate, and fixed rates that it already reaches are skipped. At 30
    // each value gets its turn; at 60, and at 59.94 too, the step up from 0 lands on 3 and the
    // step down from 3 returns to 0. At 200 only 5 is left, since 4 stands for 120 and 5 follows
    // the display.
    const Case cases[] = {
        {30.0, 0, 1, 1}, {30.0, 1, 1, 2}, {30.0, 2, 1, 3}, {30.0, 3, 1, 4}, {30.0, 4, 1, 5}, {30.0, 5, 1, 0},
        {30.0, 0, -1, 5}, {60.0, 0, 1, 3}, {60.0, 3, -1, 0}, {59.94, 0, 1, 3}, {60.0, 5, -1, 4}, {200.0, 0, 1, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_rate_step(c.value, c.step, c.rate), c.next) << c.rate << " " << c.value << " " << c.step;
    }
    // The label for 0 is the game's rate rounded to a whole number, so 29.97 reads "30".
    EXPECT_EQ(frame_rate_label(0, 29.97), "30");
    EXPECT_EQ(frame_rate_label(0, 59.94), "60");
    EXPECT_EQ(frame_rate_label(4, 30), "120");
    EXPECT_EQ(frame_rate_label(5, 30), "Match display");
}

TEST(VideoRules, TexturePackNotes) {
    struct Case {
        const char* status;
        const char* note;
    };
    // Only two kinds of status are reworded. "Not installed" names the folder passed in, and
    // "Folder missing:" keeps just the last part of its path, spaces included. Any other status is
    // shown as it is.
    const Case cases[] = {
        {"Not installed", "No pack in /data/textures/QRZX31740"},
        {"Folder missing: C:/games/packs", "Pack folder missing: packs"},
        {"Folder missing: /srv/hd pack", "Pack folder missing: hd pack"},
        {"Loading", "Loading"},
        {"Off", "Off"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texture_pack_note(c.status, "/data/textures/QRZX31740"), c.note) << c.status;
    }
}

TEST(MenuRules, PreviewSizesAndPercents) {
    // The size grows with the height at 14 for 272, is rounded, and stays between 8 and 64. A
    // height of 1234 gives 63.5 and so 64, 165 gives 8.49 and so 8, while 100 and 4000 would come
    // to about 5 and 206 and are held at the limits.
    const std::pair<float, int32_t> sizes[] = {{272, 14}, {1088, 56}, {1234, 64}, {4000, 64},
                                                {165, 8},  {100, 8},   {544, 28}};
    for (const auto& [height, size] : sizes) {
        EXPECT_EQ(preview_text_size(height), size) << height;
    }
    // Fractions are rounded, not cut off: 0.157 would otherwise show as 15 percent.
    const std::pair<float, int> percents[] = {{0.157f, 16}, {0.155f, 16}, {0.5f, 50}, {0.0f, 0}, {1.0f, 100}};
    for (const auto& [fraction, percent] : percents) {
        EXPECT_EQ(percent_of(fraction), percent) << fraction;
    }
}

}  // namespace
}  // namespace ui_test

namespace ui_test {
namespace {

TEST_F(NetworkStatus, HostingFailsWithTheServersReasonAndJoiningPointsTheSettingsAtTheAddress) {
    // The port to host on is held already, so hosting fails and nothing
    // reaches the network.
    int error = 0;
    // Port 0 lets the system choose a free port, so the test does not depend on a fixed one. The
    // socket stays open until hosting has been tried, because closing it earlier would free the
    // port.
    const platform::net::Socket held = platform::net::listen_on("0.0.0.0", 0, error);
    ASSERT_NE(held, platform::net::kNoSocket);
    const uint16_t port = platform::net::local_port(held);
    kelvane::settings::current().host_port = port;
    EXPECT_FALSE(kelvane::adhoc_hosting());
    EXPECT_FALSE(kelvane::adhoc_host_start());
    EXPECT_EQ(kelvane::adhoc_host_error(), "TCP port " + std::to_string(port) + " is in use by another program");
    EXPECT_FALSE(kelvane::adhoc_hosting());
    // Stopping is called although the start failed, so it has to cope with nothing being hosted.
    kelvane::adhoc_host_stop();
    kelvane::reset_hosting_for_tests();
    platform::net::close_socket(held);

    kelvane::adhoc_join("");
    EXPECT_FALSE(kelvane::settings::current().adhoc) << "an empty address does nothing";
    // The list starts with five entries to show both rules. Joining "c" moves it to the front
    // without a duplicate, giving c, a, b, d, e. Joining a new address then puts that first and
    // pushes out the last, "e".
    kelvane::settings::current().recent = {"a", "b", "c", "d", "e"};
    // The log may already hold lines from earlier tests, so the new ones are found by counting
    // from here.
    const size_t logged = kelvane::adhoc::log_lines().size();
    kelvane::adhoc_join("c");
    kelvane::adhoc_join("10.0.0.2:27400");
    const std::vector<std::string> lines = kelvane::adhoc::log_lines();
    ASSERT_EQ(lines.size(), logged + 2);
    EXPECT_NE(lines[logged].find(" [adhoc] joining the session at c"), std::string::npos) << lines[logged];
    EXPECT_NE(lines[logged + 1].find(" [adhoc] joining the session at 10.0.0.2:27400"), std::string::npos);
    const kelvane::settings::Settings& s = kelvane::settings::current();
    EXPECT_TRUE(s.adhoc);
    EXPECT_EQ(s.server, "10.0.0.2:27400");
    EXPECT_EQ(s.recent, (std::vector<std::string>{"10.0.0.2:27400", "c", "a", "b", "d"}));
    // Resetting the store discards what is in memory, so the server read afterwards must come from
    // the saved settings.
    kelvane::settings::reset_store_for_tests();
    EXPECT_EQ(kelvane::settings::current().server, "10.0.0.2:27400") << "saved";
}

TEST_F(NetworkStatus, AJoinLeavesOverriddenKeysAlone) {
    environment_.set("VESK_ADHOC_SERVER", "fixed.example");
    kelvane::settings::reset_store_for_tests();
    test_support::Captured out(std::cout);
    kelvane::adhoc_join("other.example");
    // The overridden server keeps its value, but the rest of the join still takes effect: ad hoc
    // is switched on and the address heads the recent list.
    EXPECT_EQ(kelvane::settings::current().server, "fixed.example");
    EXPECT_TRUE(kelvane::settings::current().adhoc);
    EXPECT_EQ(kelvane::settings::current().recent.front(), "other.example");
}

}  // namespace
}  // namespace ui_test
