// Where the program finds its game: the command line, VESK_GAME_DIR, or the
// installation in the user data folder, and what it says when the
// installation is broken or missing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "program_run.h"

namespace program_test {
namespace {

// Starts the program with a data folder of its own and tells from its output and exit code which
// game it took: the folder given as an argument, the one in VESK_GAME_DIR, or the data folder
// itself. A test fills a folder through put_game and make_disc_image, then calls run, which hands
// over the data folder and the test's environment. Exit code 4 with the game run to its end marks
// a start that found its game, exit code 1 one that stopped before it.
class GameDirectory : public ::testing::Test {
protected:
    GameDirectory() : data(temp / "data") { fs::create_directories(data); }

    // Copies the executable alone, so a disc image is there only when a test adds one. Without an
    // overwrite option copy_file throws when the target exists, so a folder takes the game once.
    void put_game(const fs::path& dir) {
        fs::create_directories(dir);
        fs::copy_file(kGameFolder / "EBOOT.ELF", dir / "EBOOT.ELF");
    }

    // A small but real ISO9660 image, made by xorriso.
    void make_disc_image(const fs::path& image) {
        const fs::path content = temp / "disc_content";
        fs::create_directories(content / "PSP_GAME");
        write_file(content / "PSP_GAME" / "README.TXT", "a test disc\n");
        make_iso_image(content, image);
    }

    ProgramResult run(const std::vector<std::string>& args,
                      std::map<std::string, std::string> env = {}) {
        RunSetup setup;
        setup.data_dir = data;
        setup.env = std::move(env);
        return run_program(args, setup, temp.path());
    }

    // Has to stay declared before data, whose path is built from it: members are initialized in
    // declaration order.
    TempFolder temp;
    fs::path data;
};

TEST_F(GameDirectory, ReportsTheDiscImageOfAGameFolder) {
    const fs::path dir = temp / "game";
    put_game(dir);
    make_disc_image(dir / "disc.iso");
    const ProgramResult result = run({dir.string()});
    EXPECT_NE(result.out.find("Disc image: " + (dir / "disc.iso").string() + "\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err.find("disc0: is unavailable"), std::string::npos) << result.err;
    EXPECT_EQ(result.exit_code, 4) << result.err;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out;
}

// VESK_GAME_DIR is looked at before "--install"; an empty one is no folder.
TEST_F(GameDirectory, TakesVeskGameDirUnlessItIsEmpty) {
    const fs::path dir = temp / "game";
    put_game(dir);
    struct Case {
        std::vector<std::string> args;
        std::string game_dir;
        bool runs;
    };
    // The second row gives --install no image path and still expects the game to run. The third
    // sets the variable to an empty string, and as the data folder holds no game here either, the
    // start ends with exit code 1.
    const Case cases[] = {
        {{}, dir.string(), true},
        {{"--install"}, dir.string(), true},
        {{}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.game_dir + (c.args.empty() ? "" : " " + c.args[0]));
        const ProgramResult result = run(c.args, {{"VESK_GAME_DIR", c.game_dir}});
        if (c.runs) {
            EXPECT_NE(result.out.find("Executable: " + (dir / "EBOOT.ELF").string() + "\n"),
                      std::string::npos)
                << result.out;
            EXPECT_EQ(result.exit_code, 4) << result.err;
            EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out;
        } else {
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_NE(result.err.find("No game data found in "), std::string::npos) << result.err;
        }
    }
}

TEST_F(GameDirectory, TellsHowToSetUpWhenNothingIsInstalled) {
    const ProgramResult result = run({});
    EXPECT_EQ(result.exit_code, 1);
    // Compared whole, so one more line on stderr, even a warning, fails the test.
    EXPECT_EQ(result.err, "No game data found in " + data.string() + ".\n"
                          "Set up from your disc image of Vellor Vesk (QRZX-31740) with:\n"
                          "  VeskNative --install /path/to/image.iso\n");
    EXPECT_EQ(result.out, "");
}

TEST_F(GameDirectory, RunsTheInstallationInTheDataFolder) {
    put_game(data);
    make_disc_image(data / "disc.iso");
    const ProgramResult result = run({});
    // Searched as one string, so the SHA-256 line has to come right after the executable's; the
    // digest itself is left open.
    EXPECT_NE(result.out.find("Executable: " + (data / "EBOOT.ELF").string() + "\n"
                              "SHA-256:    "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("Disc image: " + (data / "disc.iso").string() + "\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.exit_code, 4) << result.err;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out;
}

// Declining to set up again ends the start with nothing more said.
TEST_F(GameDirectory, ExplainsAMissingImageOfAnInstallation) {
    put_game(data);
    const fs::path moved = temp / "elsewhere" / "image.iso";
    struct Case {
        const char* name;
        std::string settings;  // settings.ini; empty for none
        std::string text;
    };
    // With no settings file the image is expected as disc.iso in the data folder and counts as a
    // lost copy. With disc_image set to a path elsewhere, the message names that path instead.
    const Case cases[] = {
        {"copied", "",
         "The copy of the disc image Vellor Vesk Native made is missing:\n" +
             (data / "disc.iso").string() +
             "\n\nSet up again to restore it (VeskNative --install)."},
        {"used where it lay", "disc_image=" + moved.string() + "\n",
         "The disc image Vellor Vesk Native was set up with is no longer at:\n" + moved.string() +
             "\n\nPut it back there, or set up again to choose where it is now (VeskNative "
             "--install)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rows share the data folder, so old settings have to go before each start; remove
        // does nothing when there is no file.
        fs::remove(data / "settings.ini");
        if (!c.settings.empty()) {
            write_file(data / "settings.ini", c.settings);
        }
        const ProgramResult result = run({});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "Disc image not found: " + c.text + "\n");
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace program_test
