// Setting the game up from a disc image on the command line, and the plain
// start that then finds the installation in the user data folder.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "program_run.h"
#include "tests/io/game_disc.h"

namespace program_test {
namespace {

// Sets the game up from disc images made by the test, then starts the program again without
// arguments to see what the set-up left. Both starts go through run with the same data folder,
// which carries the installation from one to the other, so the set-up has to come first. An
// accepted image must leave a game that plays, copied or used in place; a refused one must give
// its reason and leave no executable.
class Install : public ::testing::Test {
protected:
    // The data folder is only named here, not created.
    Install() : data(temp / "data") {}

    ProgramResult run(const std::vector<std::string>& args) {
        RunSetup setup;
        setup.data_dir = data;
        return run_program(args, setup, temp.path());
    }

    TempFolder temp;
    fs::path data;
};

TEST_F(Install, SetsTheGameUpFromAnImageAndThenPlaysIt) {
    const fs::path image = kelvane::test::make_game_disc(temp.path(), "vesk.iso");
    ASSERT_TRUE(fs::exists(image));
    struct Case {
        const char* what;
        std::vector<std::string> options;
        // Also chooses the progress lines, the settings value and the image path expected below.
        bool copied;
    };
    const Case cases[] = {
        {"copied into the data folder", {}, true},
        {"used where it lies", {"--in-place"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the disc.iso copied by the first case would still lie there when the second
        // checks that there is none.
        fs::remove_all(data);
        std::vector<std::string> args = {"--install", image.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProgramResult setup = run(args);
        EXPECT_EQ(setup.exit_code, 0) << setup.err;
        // The build's game is an edition this build does not know: said once,
        // of the image named, and not again of the copy's part file.
        const std::string warning = "warning: vesk.iso holds an edition of ";
        const size_t first = setup.err.find(warning);
        EXPECT_NE(first, std::string::npos) << setup.err;
        EXPECT_EQ(setup.err.find(" holds an edition of ", first + warning.size()), std::string::npos) << setup.err;
        EXPECT_EQ(setup.err.find("disc.iso.part"), std::string::npos) << setup.err;
        const std::string preparing = "Preparing the executable: 0%\nPreparing the executable: 100%\n";
        const std::string ready = "Game data is ready in " + data.string() + ". Start VeskNative to play.\n";
        // Compared whole, so the order of the lines counts too. The parentheses are needed because
        // + binds tighter than ?:, and without them the copied case would expect the two copying
        // lines alone, without the preparing and ready lines.
        EXPECT_EQ(setup.out, (c.copied ? "Copying the disc image: 0%\nCopying the disc image: 100%\n" : "") +
                                 preparing + ready);

        EXPECT_EQ(read_file(data / "EBOOT.ELF"), read_file(kGameFolder / "EBOOT.ELF"));
        const std::string settings = read_file(data / "settings.ini");
        const fs::path played = c.copied ? data / "disc.iso" : image;
        // The newlines at both ends make the match a whole line. A copy is recorded by its bare
        // name, disc.iso, an image used in place by the path given to --install.
        EXPECT_NE(settings.find("\ndisc_image=" + (c.copied ? std::string("disc.iso") : image.string()) + "\n"),
                  std::string::npos)
            << settings;
        EXPECT_EQ(fs::exists(data / "disc.iso"), c.copied);
        if (c.copied) {
            EXPECT_EQ(read_file(data / "disc.iso"), read_file(image));
        }
        EXPECT_FALSE(fs::exists(data / "disc.iso.part"));
        EXPECT_FALSE(fs::exists(data / "EBOOT.ELF.part"));

        const ProgramResult play = run({});
        EXPECT_NE(play.out.find("Executable: " + (data / "EBOOT.ELF").string() + "\n"), std::string::npos)
            << play.out;
        EXPECT_NE(play.out.find("Disc image: " + played.string() + "\n"), std::string::npos) << play.out;
        EXPECT_EQ(play.exit_code, 4) << play.err;
        EXPECT_TRUE(game_ran_to_its_end(play.out)) << play.out;

        // What the set-up and the game left in the data folder is what
        // --help says the folder holds.
        const std::string usage = kelvane::usage_text("VeskNative");
        // Cuts the list of contents out of the help text. The second search starts at from, so the
        // same words earlier in the text cannot end the piece too soon.
        const size_t from = usage.find("The data folder holds ");
        const std::string holds = usage.substr(from, usage.find(" when it is set", from) - from);
        for (const fs::directory_entry& entry : fs::directory_iterator(data)) {
            // A folder is looked up with a slash after its name. The check goes one way: a name in
            // the help text that has no entry in the folder does not fail.
            const std::string name = entry.path().filename().string() + (entry.is_directory() ? "/" : "");
            EXPECT_NE(holds.find(name), std::string::npos) << name << " is not named in: " << holds;
        }
    }
}

// A refused image leaves nothing behind, so the next plain start still
// finds no game data.
TEST_F(Install, RefusesAnImageThatIsNotTheGame) {
    struct Case {
        const char* what;
        std::function<fs::path()> make;
        std::string message;
    };
    // The images are made when the loop calls make, not as the table is built. The id and title
    // given to the second one come back in its message, so the program has to read them from the
    // disc and not from the file name.
    const std::vector<Case> cases = {
        {"not a disc image",
         [&] {
             write_file(temp / "notes.iso", "just some notes\n");
             return temp / "notes.iso";
         },
         "\"notes.iso\" is not a disc image Vellor Vesk Native can read. Choose an uncompressed .iso image of the "
         "game's PSP disc."},
        {"another game's disc",
         [&] { return kelvane::test::make_game_disc(temp.path(), "other.iso", "ULUS10000", "Another Game"); },
         "\"other.iso\" is Another Game (ULUS10000). Vellor Vesk Native supports only Vellor Vesk, the original "
         "UMD release with disc id QRZX-31740. Other releases and regions are not supported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        const fs::path image = c.make();
        const ProgramResult setup = run({"--install", image.string()});
        EXPECT_EQ(setup.exit_code, 1);
        EXPECT_EQ(setup.err, "Setup failed: " + c.message + "\n");
        EXPECT_EQ(setup.out.find("Game data is ready"), std::string::npos) << setup.out;
        EXPECT_FALSE(fs::exists(data / "EBOOT.ELF"));

        const ProgramResult play = run({});
        EXPECT_EQ(play.exit_code, 1);
        // Searching backwards from position 0 can match only at the very start, so stderr has to
        // open with this line; what follows it is left open.
        EXPECT_EQ(play.err.rfind("No game data found in " + data.string() + ".\n", 0), 0u) << play.err;
    }
}

}  // namespace
}  // namespace program_test
