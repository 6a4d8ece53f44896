// Ad hoc play as a game has it in runs of the program without a window: two
// runs of one kit program, each with its data folder, nickname and MAC, meet
// through the ad hoc tests' server on the loopback address. One creates a
// group, the other scans, finds and joins it; they trade datagrams and a
// broadcast, and 100 KB go each way over a stream through a listener.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/adhoc/adhoc_test_support.h"
#include "window_run.h"

namespace program_test {
namespace {

using namespace std::chrono_literals;

RunSetup adhoc_setup(const TempFolder& temp, const std::string& name, const std::string& server,
                     const std::string& nickname, const std::string& mac) {
    RunSetup setup;
    setup.data_dir = temp / name;
    fs::create_directories(setup.data_dir);
    setup.env["VESK_ADHOC"] = "1";
    setup.env["VESK_ADHOC_SERVER"] = server;
    setup.env["VESK_ADHOC_NICKNAME"] = nickname;
    setup.env["VESK_ADHOC_MAC"] = mac;
    return setup;
}

TEST(AdhocRun, TwoRunsMeetTradeDatagramsAndStreamAHundredKilobytesEachWay) {
    TempFolder temp;
    const fs::path game = kit_game_folder(temp, "adhoc_play");
    adhoc_test::TestServer server;
    fs::create_directories(temp / "host-run");
    fs::create_directories(temp / "joiner-run");
    Process host({game.string()}, adhoc_setup(temp, "host-data", server.address(), "Hosting Hana", "02:00:00:00:00:01"),
                 temp / "host-run");
    Process joiner({game.string()},
                   adhoc_setup(temp, "joiner-data", server.address(), "Joining Jo", "02:00:00:00:00:02"),
                   temp / "joiner-run");
    const std::optional<ProgramResult> joined = joiner.wait_within(120s);
    const std::optional<ProgramResult> hosted = host.wait_within(120s);
    ASSERT_TRUE(joined.has_value()) << "the joiner did not end";
    ASSERT_TRUE(hosted.has_value()) << "the host did not end";
    // What the programs print with sceKernelPrintf goes to the error stream.
    const std::string& h = hosted->err;
    const std::string& j = joined->err;
    EXPECT_TRUE(game_ran_to_its_end(hosted->out)) << hosted->out << h;
    EXPECT_TRUE(game_ran_to_its_end(joined->out)) << joined->out << j;
    EXPECT_EQ(hosted->err.find("[hle-stub]"), std::string::npos) << "every import is served";

    EXPECT_NE(h.find("[guest] host: mac 02:00:00:00:00:01\n"), std::string::npos) << h;
    EXPECT_NE(h.find("[guest] host: created VESKPLAY\n"), std::string::npos) << h;
    EXPECT_NE(j.find("[guest] joiner: found VESKPLAY hosted by 02:00:00:00:00:01\n"), std::string::npos) << j;
    EXPECT_NE(j.find("[guest] joiner: joined, 1 peers, first Hosting Hana\n"), std::string::npos) << j;
    EXPECT_NE(h.find("[guest] host: pdp \"hello\" from 02:00:00:00:00:02 port 100\n"), std::string::npos) << h;
    EXPECT_NE(h.find("[guest] host: the joiner is Joining Jo\n"), std::string::npos) << h;
    EXPECT_NE(j.find("[guest] joiner: pdp \"welcome\" from 02:00:00:00:00:01 port 100\n"), std::string::npos) << j;
    EXPECT_NE(j.find("[guest] joiner: broadcast \"everyone\" from 02:00:00:00:00:01\n"), std::string::npos) << j;
    EXPECT_NE(j.find("[guest] joiner: ptp connect 0x00000000\n"), std::string::npos) << j;
    EXPECT_NE(h.find("[guest] host: accepted a stream from 02:00:00:00:00:02\n"), std::string::npos) << h;
    EXPECT_NE(h.find("[guest] host: ptp got 102400 bytes, intact\n"), std::string::npos) << h;
    EXPECT_NE(j.find("[guest] joiner: ptp got 102400 bytes, intact\n"), std::string::npos) << j;
    EXPECT_NE(h.find("[guest] host: ptp sent 102400 bytes in "), std::string::npos) << h;
    EXPECT_NE(j.find("[guest] joiner: ptp sent 102400 bytes in "), std::string::npos) << j;
    EXPECT_NE(h.find("[guest] host: pdp \"bye\"\n"), std::string::npos) << h;
    EXPECT_NE(h.find("[guest] host: done\n"), std::string::npos) << h;
    EXPECT_NE(j.find("[guest] joiner: done\n"), std::string::npos) << j;
    // A MAC set by the environment is not written to the settings file.
    EXPECT_FALSE(fs::exists(temp / "host-data" / "settings.ini") &&
                 read_file(temp / "host-data" / "settings.ini").find("network.mac") != std::string::npos);
}

}  // namespace
}  // namespace program_test
