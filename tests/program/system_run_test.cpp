// The system services as a game sees them in a run of the program: a kit
// program registers vblank sub-interrupt handlers, reads clocks and system
// parameters, prints what it saw through sceKernelPrintf and ends the game
// by returning from main.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "program_run.h"
#include "tests/guest/guest_program.h"

namespace program_test {
namespace {

// The kit program as the game of a game folder, run to its end.
ProgramResult run_kit_game(const char* program) {
    TempFolder temp;
    const fs::path game = temp / "game";
    const fs::path data = temp / "data";
    fs::create_directories(game);
    fs::create_directories(data);
    fs::copy_file(guest_kit::program_file(program), game / "EBOOT.ELF");
    RunSetup setup;
    setup.data_dir = data;
    return run_program({game.string()}, setup, temp.path());
}

TEST(SystemRun, ServesTheSystemFunctionsOfAGameAndEndsWithIt) {
    const ProgramResult result = run_kit_game("system_services.elf");
    EXPECT_EQ(result.exit_code, 4) << result.out << result.err;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out;
    EXPECT_EQ(result.err.find("[hle-stub]"), std::string::npos) << "every import is served";

    EXPECT_NE(result.err.find("[guest] subintr: register 0x00000000 0x00000000 enable 0x00000000 "
                              "missing 0x800200D2\n"),
              std::string::npos)
        << result.err;
    // The enabled handler ran on each of the ten frames with its argument;
    // after its release, and the one never enabled, nothing ran.
    std::smatch vblank;
    const std::regex line(
        R"(\[guest\] vblank: (\d+) calls, 0 after release, 0 never enabled, argument 0x00001234\n)");
    ASSERT_TRUE(std::regex_search(result.err, vblank, line)) << result.err;
    EXPECT_GE(std::stoi(vblank[1]), 9);
    EXPECT_LE(std::stoi(vblank[1]), 11);
    EXPECT_NE(result.err.find("[guest] release 0x00000000 again 0x800200D2\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("[guest] clocks 222/111 then 333/166\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("[guest] tick steady 1 weekday 4 language 1 buttons 1\n"),
              std::string::npos)
        << result.err;
}

// A game imports the memory block functions under the NIDs the PSP exports
// them by, not the hashes of their names: each reaches its handler.
TEST(SystemRun, ServesTheMemoryBlockFunctionsUnderThePspsNids) {
    const ProgramResult result = run_kit_game("memory_block_nids.elf");
    EXPECT_EQ(result.exit_code, 4) << result.out << result.err;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out;
    EXPECT_EQ(result.err.find("[hle-stub]"), std::string::npos) << result.err;
    for (const char* line : {"[guest] block: uid 1 address 1 asked 0x00000000\n",
                             "[guest] freed 0x00000000 then 0x800201B6\n",
                             "[guest] sdk 0x00000000 0x00000000\n"}) {
        EXPECT_NE(result.err.find(line), std::string::npos) << line << result.err;
    }
}

// A thread that a blocking audio output holds for hours of game time is not
// deadlocked: the clock goes on to its wake-up and the game ends as it
// meant to, with the long stretch reported.
TEST(SystemRun, AThreadHeldForHoursWakesUp) {
    const ProgramResult result = run_kit_game("long_audio_wait.elf");
    EXPECT_EQ(result.exit_code, 4) << result.out << result.err;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out;
    EXPECT_EQ(result.out.find("deadlock"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("[guest] audio wait: reserved 0x00000000, woke 1\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("[kernel] no thread has run for 300 s of game time; the next to wake is uid="),
              std::string::npos)
        << result.err;
}

}  // namespace
}  // namespace program_test
