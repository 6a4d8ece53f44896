// The command line: parsing, the usage text and its two ways out, the
// choice between the replay tool, the server mode and the start-up, and the
// server mode's port.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "config/game_profile.h"
#include "program_run.h"
#include "tests/common/network_namespace.h"

namespace program_test {
namespace {

using kelvane::StartOptions;
using kelvane::UsageError;

// Parses the arguments after a program path.
StartOptions parse(std::vector<std::string> args) {
    // The parser takes argv as main() gets it, with writable strings, so the arguments are copied
    // here first. The pointers taken below point into these strings: adding to `text` after that
    // could move them and leave argv dangling.
    std::vector<std::string> text{"VeskNative"};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : text) {
        argv.push_back(a.data());
    }
    // argv ends in a null pointer as main()'s does, but the count passed on leaves it out:
    // parse({}) passes 1, for the program name alone.
    argv.push_back(nullptr);
    return kelvane::parse_start_options(static_cast<int>(text.size()), argv.data());
}

// An empty argument is still a game_dir: {""} gives an empty path, while no argument gives no
// value at all. --in-place may stand before or after --install and its image.
TEST(CommandLine, ParsesWhatItAccepts) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> game_dir;
        bool install;
        std::optional<std::string> image;
        bool in_place;
    };
    const Case cases[] = {
        {{}, std::nullopt, false, std::nullopt, false},
        {{"games/vesk"}, "games/vesk", false, std::nullopt, false},
        {{""}, "", false, std::nullopt, false},
        {{"--install"}, std::nullopt, true, std::nullopt, false},
        {{"--install", "disc.iso"}, std::nullopt, true, "disc.iso", false},
        {{"--install", "disc.iso", "--in-place"}, std::nullopt, true, "disc.iso", true},
        {{"--in-place", "--install", "disc.iso"}, std::nullopt, true, "disc.iso", true},
        {{"--install", "Ünïcode image.iso"}, std::nullopt, true, "Ünïcode image.iso", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const StartOptions options = parse(c.args);
        // Presence is compared first, and the values only when both sides have one. A mismatch is
        // then reported as a failure and an empty optional is not read.
        EXPECT_EQ(options.game_dir.has_value(), c.game_dir.has_value());
        if (options.game_dir && c.game_dir) {
            EXPECT_EQ(options.game_dir->string(), *c.game_dir);
        }
        EXPECT_EQ(options.install, c.install);
        EXPECT_EQ(options.image.has_value(), c.image.has_value());
        if (options.image && c.image) {
            EXPECT_EQ(options.image->string(), *c.image);
        }
        EXPECT_EQ(options.in_place, c.in_place);
    }
}

// Arguments are read from left to right and the first bad one wins: --bogus before --help is an
// error, --help before --bogus is help. Rules about combinations come after the single arguments,
// so "somewhere --install --help" still gives help. --adhoc-server and --replay are unknown
// options here because they choose a mode only as the first argument.
TEST(CommandLine, ReportsTheFirstProblemFound) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // empty: help
    };
    const Case cases[] = {
        {{"-h"}, ""},
        {{"--help"}, ""},
        {{"somewhere", "--install", "--help"}, ""},
        {{"--bogus", "--help"}, "unknown option --bogus"},
        {{"--help", "--bogus"}, ""},
        {{"-"}, "unknown option -"},
        {{"a", "b"}, "unexpected argument b"},
        {{"--install", "a.iso", "b.iso"}, "unexpected argument b.iso"},
        {{"--in-place"}, "--in-place needs --install image.iso"},
        {{"--install", "--in-place"}, "--in-place needs --install image.iso"},
        {{"dir", "--install"}, "--install does not take a game_dir"},
        {{"dir", "--install", "a.iso"}, "--install does not take a game_dir"},
        {{"dir", "--in-place"}, "--in-place needs --install image.iso"},
        {{"dir", "--adhoc-server"}, "unknown option --adhoc-server"},
        {{"dir", "--replay"}, "unknown option --replay"},
        {{"--replayx"}, "unknown option --replayx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        try {
            parse(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& error) {
            // A request for help arrives as a UsageError too, told from a real error by its empty
            // message.
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

// The usage names every mode, where the data folder is, and the menu row
// that hosts a server only in a build whose menu shows it.
TEST(Usage, NamesEveryModeAndTheDataFolder) {
    const std::string usage = kelvane::usage_text("VeskNative");
    for (const char* part : {"VeskNative --replay FILE.gerec [options]\n", "VeskNative --replay --help lists",
                             "VeskNative --adhoc-server [port] [--players-per-address N]\n",
                             "  --players-per-address N\n", "at once; default 8\n",
                             "without the setup screens, then exit;\n                  needs no display\n",
                             "VESK_DATA_DIR when it is set, else\n  ~/.local/share/tolvary/VeskNative\n"
                             "  ($XDG_DATA_HOME/tolvary/VeskNative when XDG_DATA_HOME is set)\n"}) {
        EXPECT_NE(usage.find(part), std::string::npos) << part << "\n" << usage;
    }
    EXPECT_EQ(usage.find("Network > Host a session"), std::string::npos) << usage;
    // Checks that the lines fit a terminal 80 columns wide. The length leaves out the line break
    // and counts bytes.
    for (size_t begin = 0, end = 0; begin < usage.size(); begin = end + 1) {
        end = usage.find('\n', begin);
        EXPECT_LE(end - begin, 80u) << usage.substr(begin, end - begin);
    }

    // The profile is shared by the whole test process, so the flag is put back right after the
    // text is made and before the check. Other tests, which compare against usage_text(), then see
    // the profile as it was.
    kelvane::GameProfile& profile = kelvane::mutable_game_for_tests();
    const bool before = profile.adhoc_menu;
    profile.adhoc_menu = true;
    const std::string with_network = kelvane::usage_text("VeskNative");
    profile.adhoc_menu = before;
    EXPECT_NE(with_network.find("the ad hoc server that Network > Host a session\n"), std::string::npos)
        << with_network;
}

// The text between `begin` and `end` in `text`, without Markdown's code marks
// and with every run of spaces and line breaks made one space.
std::string words_between(const std::string& text, const std::string& begin, const std::string& end) {
    // `end` is looked for only behind `begin`, so an earlier occurrence does not count. If either
    // is missing, the result names both marks. Two failed searches with different marks therefore
    // give different texts, and a comparison of the two cannot pass by accident.
    const size_t from = text.find(begin);
    const size_t to = from == std::string::npos ? std::string::npos : text.find(end, from + begin.size());
    if (to == std::string::npos) {
        return "(not found: " + begin + " ... " + end + ")";
    }
    std::string words;
    for (const char c : text.substr(from + begin.size(), to - from - begin.size())) {
        if (c == '`') {
            continue;
        }
        // A space is added only after a word, so leading blanks vanish and a run shrinks to one:
        // "a `b`\n   c" becomes "a b c". A blank at the very end stays as one space.
        if (c == ' ' || c == '\n') {
            if (!words.empty() && words.back() != ' ') {
                words += ' ';
            }
        } else {
            words += c;
        }
    }
    return words;
}

// The README and --help name the same contents of the data folder.
TEST(Usage, SaysWhatTheDataFolderHoldsAsTheReadmeDoes) {
    const std::string usage = kelvane::usage_text("VeskNative");
    // The marks are searched in the raw text, before line breaks are folded, so this end mark has
    // to hold the break exactly as the usage prints it.
    const std::string help = words_between(usage, "The data folder holds ", ":\nVESK_DATA_DIR");
    const std::string readme =
        words_between(read_file(VESK_README), "It holds ", ". `VeskNative --help` says the same.");
    EXPECT_EQ(help, readme);
    EXPECT_EQ(help.find("log"), std::string::npos) << "nothing this game reaches writes logs there";
}

// Gives each test its own temporary folder, with the data folder inside it, so that runs do not
// touch the user's own data. run() may be called several times in one test: creating a folder that
// exists already is no error, and the later runs share the same data folder.
class CommandLineProcess : public ::testing::Test {
protected:
    ProgramResult run(const std::vector<std::string>& args) {
        RunSetup setup;
        setup.data_dir = temp / "data";
        fs::create_directories(setup.data_dir);
        return run_program(args, setup, temp.path());
    }

    TempFolder temp;
};

// Three outcomes are told apart by exit code and stream. Help goes to standard output with 0. A
// usage error goes to the error stream with 2, followed by the usage when the start-up's parser
// refuses, but without it when the server mode refuses its own arguments. A setup that fails ends
// with 1.
TEST_F(CommandLineProcess, EndsWithTheUsageOrTheModesResult) {
    const std::string usage = kelvane::usage_text("VeskNative");
    const std::string port_error = "VeskNative: --adhoc-server takes a port from 1024 to 65534\n";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;  // exact
        std::string err;  // exact, unless `err_prefix`
        bool err_prefix = false;
    };
    const Case cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"x", "-h"}, 0, usage, ""},
        {{"a", "b"}, 2, "", "VeskNative: unexpected argument b\n" + usage},
        {{"--in-place"}, 2, "", "VeskNative: --in-place needs --install image.iso\n" + usage},
        {{"dir", "--install"}, 2, "", "VeskNative: --install does not take a game_dir\n" + usage},
        {{"x", "--adhoc-server"}, 2, "", "VeskNative: unknown option --adhoc-server\n" + usage},
        {{"x", "--replay"}, 2, "", "VeskNative: unknown option --replay\n" + usage},
        {{"--replayx"}, 2, "", "VeskNative: unknown option --replayx\n" + usage},
        {{"--adhoc-server", "1023"}, 2, "", port_error},
        {{"--adhoc-server", "65535"}, 2, "", port_error},
        {{"--adhoc-server", "letters"}, 2, "", port_error},
        {{"--adhoc-server", "-2000", "more"}, 2, "", port_error},
        {{"--adhoc-server", "2000", "--players-per-address", "0"}, 2, "",
         "VeskNative: --players-per-address takes a number from 1 to 256\n"},
        {{"--install", (temp / "no such image.iso").string()}, 1, "", "Setup failed: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProgramResult result = run(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code);
        EXPECT_EQ(result.out, c.out);
        if (c.err_prefix) {
            // Searching backwards from position 0 can match only at the start, so this tests a
            // prefix. The rest of the line is the reason for the failure, which is not fixed here.
            EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
        } else {
            EXPECT_EQ(result.err, c.err);
        }
    }
}

// Exactly "--replay" as the first argument goes to the replay tool, which the
// start-up's parser never sees.
TEST_F(CommandLineProcess, HandsReplayToTheReplayTool) {
    // The recording does not exist, so the tool has nothing to play. The checks only show which
    // way the run went: neither the parser's messages nor the start-up's banner may appear. The
    // exit code is left open.
    const ProgramResult result = run({"--replay", (temp / "none.gerec").string()});
    EXPECT_EQ(result.err.find("unknown option"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("usage:"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("PSP bootstrap"), std::string::npos) << result.out;
}

// Blanks and a plus sign in front are accepted and text after the digits is ignored, so "2000x" is
// 2000, while "0x500" reads as 0 and is out of range. The range ends at 65534 because the relay
// takes the next port, which must still fit in 16 bits. 4294968320 is 2^32 + 1024: cut to 32 bits
// it would pass as 1024, so the range has to be checked on the full value.
TEST(ServerPort, ReadsADecimalNumberInTheAllowedRange) {
    struct Case {
        const char* text;
        std::optional<uint16_t> port;
    };
    const Case cases[] = {
        {"1024", 1024},      {"65534", 65534},      {"27312", 27312},   {"1023", std::nullopt},
        {"65535", std::nullopt}, {"0", std::nullopt}, {"letters", std::nullopt},
        {"", std::nullopt},  {"2000x", 2000},        {"  +3000", 3000},  {"-2000", std::nullopt},
        {"0x500", std::nullopt}, {"99999999999999999999", std::nullopt}, {"4294968320", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kelvane::parse_server_port(c.text), c.port);
    }
}

// The count is read more strictly than the port: "8x" is refused, though "2000x" passes as a port.
// Without arguments the port is 27312 and the count 8. A stray word such as "more" is skipped, and
// an option without its number is refused.
TEST(ServerPort, TheServerModeTakesAPortAndHowManyPlayersOneAddressMayHave) {
    struct Case {
        std::vector<std::string> args;  // after "--adhoc-server"
        std::optional<uint16_t> port;   // nothing: refused
        size_t players;
        std::string error;
    };
    const std::string count_error = "--players-per-address takes a number from 1 to 256";
    const Case cases[] = {
        {{}, 27312, 8, ""},
        {{"2000"}, 2000, 8, ""},
        {{"2000", "more", "--players-per-address", "12"}, 2000, 12, ""},
        {{"--players-per-address", "1"}, 27312, 1, ""},
        {{"--players-per-address", "256"}, 27312, 256, ""},
        {{"--players-per-address", "0"}, std::nullopt, 0, count_error},
        {{"--players-per-address", "257"}, std::nullopt, 0, count_error},
        {{"--players-per-address", "8x"}, std::nullopt, 0, count_error},
        {{"--players-per-address", "-8"}, std::nullopt, 0, count_error},
        {{"--players-per-address"}, std::nullopt, 0, count_error},
        {{"1023", "--players-per-address", "8"}, std::nullopt, 0, "--adhoc-server takes a port from 1024 to 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The server's parser gets the whole command line, so its own arguments begin at index 2,
        // behind the program name and the mode.
        std::vector<std::string> text{"VeskNative", "--adhoc-server"};
        text.insert(text.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : text) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::string error;
        const auto options = kelvane::parse_server_options(static_cast<int>(text.size()), argv.data(), error);
        // Stops the test on a mismatch, because the lines below read the expected port without
        // checking that there is one. For a refused row only the error text is compared, and its
        // player count of 0 is not used.
        ASSERT_EQ(options.has_value(), c.port.has_value()) << error;
        if (options) {
            EXPECT_EQ(options->port, *c.port);
            EXPECT_EQ(options->players_per_source, c.players);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// With the default port 27312 an address stands alone, since players need not type the port. With
// 65534 it is added to each address, and the relay's port in the first line is the highest there
// is, 65535.
TEST(ServerPort, NamesThePortInJoinLinesOnlyWhenItIsNotTheDefault) {
    const std::vector<kelvane::adhoc::LocalAddress> addresses = {
        {"192.168.1.20", "eth0", "Internet"},
        {"169.254.3.4", "wlan0", "Link-local"},
    };
    EXPECT_EQ(kelvane::server_join_text(27312, "den", addresses),
              "Ad hoc server on TCP 27312 and 27313, announced on the local network as \"den\".\n"
              "Players join with one of:\n"
              "  192.168.1.20   (eth0, Internet)\n"
              "  169.254.3.4   (wlan0, Link-local)\n"
              "Ctrl+C stops it.\n");
    EXPECT_EQ(kelvane::server_join_text(65534, "den", addresses),
              "Ad hoc server on TCP 65534 and 65535, announced on the local network as \"den\".\n"
              "Players join with one of:\n"
              "  192.168.1.20:65534   (eth0, Internet)\n"
              "  169.254.3.4:65534   (wlan0, Link-local)\n"
              "Ctrl+C stops it.\n");
}

// A port in range either gets a server, which a termination request ends
// with 0, or the server's own reason why it cannot start, with 1. In a
// network of its own, so that its announcements reach nobody.
TEST_F(CommandLineProcess, RunsTheServerModeUntilAskedToStop) {
    // Declared before the server starts, so that the child process is born into this network.
    // Where none can be made the test is skipped.
    test_support::InNetworkNamespace network;
    if (!network.ok()) {
        GTEST_SKIP() << network.why();
    }
    RunSetup setup;
    setup.data_dir = temp / "data";
    fs::create_directories(setup.data_dir);
    Process server({"--adhoc-server", "27400"}, setup, temp.path());
    const bool running = server.wait_for_output("Ctrl+C stops it.\n", std::chrono::seconds(30));
    // The signal goes only to a server that has printed its last start-up line, since one sent
    // earlier could end the process before it is ready to stop in order. A server that could not
    // start ends by itself.
    if (running) {
        server.signal(SIGTERM);
    }
    const ProgramResult result = server.wait();
    if (running) {
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out.rfind("Ad hoc server on TCP 27400 and 27401", 0), 0u) << result.out;
    } else {
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err.rfind("Cannot start the ad hoc server: ", 0), 0u) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace program_test
