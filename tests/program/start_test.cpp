// The start-up sequence of the program, run as a process on small game
// folders made from the build's game: identification, loading, the start-up
// report, the run to the runtime's stop and the exit code, and the errors
// that end a start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "config/sha256.h"
#include "app/start.h"
#include "core/elf_image.h"
#include "core/error.h"
#include "program_run.h"
#include "tests/guest/guest_program.h"

namespace program_test {
namespace {

// The text after "Runtime stopped: " up to the thread listing that follows
// it; nothing when the line is missing.
std::optional<std::string> stop_reason(const std::string& out) {
    // The text runs from just after the marker to the next "\nthreads (", searched for only from
    // there on. For "Runtime stopped: done\nthreads (virtual" the result is "done". When no
    // listing follows, the rest of the output is returned, trailing newline included.
    const std::string marker = "Runtime stopped: ";
    const size_t begin = out.find(marker);
    if (begin == std::string::npos) {
        return std::nullopt;
    }
    const size_t from = begin + marker.size();
    const size_t end = out.find("\nthreads (", from);
    return out.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Each test gets a new fixture object and so a `temp` of its own. Game folders and the data folder
// lie side by side under it, and every run is a separate process whose output and exit code the
// tests read.
class StartUp : public ::testing::Test {
protected:
    // A game folder holding the build's game as EBOOT.ELF.
    fs::path make_game_dir(const std::string& name = "game") {
        // Only the executable is copied, without a disc.iso, so runs on this folder also give the
        // warning about the missing disc image.
        const fs::path dir = temp / name;
        fs::create_directories(dir);
        fs::copy_file(kGameFolder / "EBOOT.ELF", dir / "EBOOT.ELF");
        return dir;
    }

    // Safe to call more than once in a test: create_directories accepts a folder that is already
    // there, and every run of the same test shares this one.
    fs::path data_dir() {
        const fs::path dir = temp / "data";
        fs::create_directories(dir);
        return dir;
    }

    // Leaves the RunSetup fields it does not name at their defaults. Tests that need another
    // program, or a process they can signal while it runs, fill in a RunSetup themselves.
    ProgramResult run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
            fs::path working_dir = {}) {
        RunSetup setup;
        setup.data_dir = data_dir();
        setup.env = std::move(env);
        setup.working_dir = std::move(working_dir);
        return run_program(args, setup, temp.path());
    }

    // The start-up report of an executable, up to the interpreter line.
    static std::string expected_report(const fs::path& executable, const std::string& disc) {
        // The entry address and the hash are worked out from the file itself, so the expected text
        // follows the executable when the game is rebuilt.
        const ambrel::Elf32Image image = ambrel::Elf32Image::from_file(executable);
        return "VeskNative PSP bootstrap\n"
               "Executable: " + executable.string() + "\n"
               "SHA-256:    " + ambrel::sha256_file(executable) + "\n"
               "Disc image: " + disc + "\n"
               "Entry:      " + ambrel::hex32(image.runtime_entry(0x08804000)) + "\n"
               "Functions:  0\n"
               "No recompiled code is linked; running under the interpreter.\n";
    }

    // The dispatch limit ends a run with exit code 4 too, so the code alone does not prove that
    // the game finished; the stop reason has to equal kGameEnding as well. The ASSERT leaves only
    // this helper, not the test that called it.
    static void expect_game_ran_to_its_end(const ProgramResult& result) {
        EXPECT_EQ(result.exit_code, 4) << result.err;
        const std::optional<std::string> reason = stop_reason(result.out);
        ASSERT_TRUE(reason.has_value()) << result.out;
        EXPECT_EQ(*reason, kGameEnding);
        EXPECT_NE(result.out.find("\nthreads (virtual time "), std::string::npos) << result.out;
    }

    TempFolder temp;
};

TEST_F(StartUp, RunsAnUnknownExecutableUnderTheInterpreterUntilTheRuntimeStops) {
    const fs::path dir = make_game_dir();
    const fs::path executable = dir / "EBOOT.ELF";
    const ProgramResult result = run({dir.string()});

    // The report is looked for as one unbroken block, so a line added, dropped or moved inside it
    // fails the test, while output before and after it does not matter.
    EXPECT_NE(result.out.find(expected_report(executable, "<none>")), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("warning: " + (dir / "disc.iso").string() +
                              " not found; disc0: is unavailable\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("warning: " + executable.string() + " (SHA-256 " +
                              ambrel::sha256_file(executable) +
                              ") is not an executable this build knows; it runs under the "
                              "interpreter, without recompiled code\n"),
              std::string::npos)
        << result.err;
    expect_game_ran_to_its_end(result);
}

// SIGPIPE is caught from the program's start, before anything opens a
// display or starts a program of its own, also when it was started with the
// signal ignored: the running game has it caught and not ignored.
TEST_F(StartUp, CatchesSigpipeFromItsStartWhenStartedWithItIgnored) {
    const fs::path dir = temp / "game";
    fs::create_directories(dir);
    fs::copy_file(guest_kit::program_file("ge_frames.elf"), dir / "EBOOT.ELF");
    RunSetup setup;
    setup.data_dir = data_dir();
    // An ignored signal stays ignored across exec, whereas a caught one goes back to its default.
    // The test therefore ignores SIGPIPE in its own process just for the start of the game, then
    // puts the saved disposition back so that the other tests do not run with it ignored.
    struct sigaction before {};
    ::sigaction(SIGPIPE, nullptr, &before);
    ::signal(SIGPIPE, SIG_IGN);
    Process game({dir.string()}, setup, temp.path());
    ::sigaction(SIGPIPE, &before, nullptr);
    // The status file exists only while the process does, and its masks count only once start-up
    // has got far enough. Waiting for this line of the report meets both conditions.
    ASSERT_TRUE(game.wait_for_output("Functions:", std::chrono::seconds(60)));
    std::ifstream status("/proc/" + std::to_string(game.id()) + "/status");
    std::map<std::string, uint64_t> masks;
    for (std::string line; std::getline(status, line);) {
        for (const char* name : {"SigIgn", "SigCgt"}) {
            if (line.rfind(std::string(name) + ":", 0) == 0) {
                // The masks are hexadecimal without a prefix, hence base 16; stoull skips the
                // white space after the colon. "SigCgt:\t0000000000001000" gives 0x1000.
                masks[name] = std::stoull(line.substr(std::strlen(name) + 1), nullptr, 16);
            }
        }
    }
    // The game is stopped and waited for before the masks are checked, so a failed check on them
    // does not leave it running.
    game.signal(SIGTERM);
    const std::optional<ProgramResult> result = game.wait_within(std::chrono::seconds(30));
    ASSERT_TRUE(result.has_value()) << "the game did not stop";
    // Without this a missing SigIgn line would go unnoticed: operator[] would add the name with
    // the value 0, which reads as "not ignored".
    ASSERT_EQ(masks.size(), 2u) << "no status of the running game";
    // Signal n is bit n - 1 of a mask: SIGPIPE is 13 on Linux, so the bit is 1 << 12, or 0x1000.
    const uint64_t sigpipe = uint64_t{1} << (SIGPIPE - 1);
    EXPECT_NE(masks["SigCgt"] & sigpipe, 0u);
    EXPECT_EQ(masks["SigIgn"] & sigpipe, 0u);
}

// An executable the profile knows as an edition: its name in the report,
// then its corpus library, which this build does not have, so the game runs
// under the interpreter without the unknown-executable warning.
TEST_F(StartUp, NamesAnEditionAndRunsItWithoutItsCorpusLibrary) {
    const fs::path dir = make_game_dir();
    RunSetup setup;
    setup.data_dir = data_dir();
    setup.program = kEditionProgram;
    const ProgramResult result = run_program({dir.string()}, setup, temp.path());

    EXPECT_NE(result.out.find("Edition:    Test Edition\n"), std::string::npos) << result.out;
    // The corpus library is expected in a "corpora" folder beside the program that was started,
    // not beside the game or in the data folder.
    const fs::path library = kEditionProgram.parent_path() / "corpora" / "test-edition.so";
    EXPECT_NE(result.out.find("No recompiled code for Test Edition (" + library.string() +
                              "); it runs under the interpreter.\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err.find("is not an executable this build knows"), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("Functions:  0\nNo recompiled code is linked; running under the interpreter.\n"),
              std::string::npos)
        << result.out;
    expect_game_ran_to_its_end(result);
}

// A game without data has an empty loadable segment at address 0, which
// places nothing and so needs no guest memory there.
TEST_F(StartUp, RunsAGameWhoseDataSegmentIsEmpty) {
    const fs::path dir = temp / "no_data";
    fs::create_directories(dir);
    fs::copy_file(guest_kit::program_file("no_data.elf"), dir / "EBOOT.ELF");
    const ProgramResult result = run({dir.string()});
    EXPECT_EQ(result.err.find("Guest memory access outside"), std::string::npos) << result.err;
    expect_game_ran_to_its_end(result);
}

// The start-up report is still printed up to its function count. The run then ends before the game
// starts, which is why no stop line may appear and the exit code differs from the 4 of a game that
// ran.
TEST_F(StartUp, EndsWithCodeThreeWhenTheInterpreterIsOff) {
    const fs::path dir = make_game_dir();
    const ProgramResult result = run({dir.string()}, {{"AMBREL_NO_INTERPRETER", "1"}});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_NE(result.out.find("Functions:  0\nNo recompiled code is linked, and the interpreter "
                              "is off (AMBREL_NO_INTERPRETER). Generate the corpus and rebuild.\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("Runtime stopped: "), std::string::npos);
}

// An ELF whose last loadable segment reaches past the profile's 32 MiB.
void make_oversized_executable(const fs::path& from, const fs::path& to) {
    // Patches a copy in memory, so the source file stays as it is. Only the segment's size in
    // memory changes; its size in the file and the file's length are kept. If no loadable segment
    // is found the ASSERT returns before `to` is written.
    std::string bytes = read_file(from);
    auto word = [&](size_t offset) {
        uint32_t value = 0;
        std::memcpy(&value, bytes.data() + offset, 4);
        return value;
    };
    auto half = [&](size_t offset) {
        uint16_t value = 0;
        std::memcpy(&value, bytes.data() + offset, 2);
        return value;
    };
    // The offsets are those of the 32-bit ELF header: 0x1C holds the file offset of the program
    // headers, 0x2A the size of one entry and 0x2C their number. The memcpy reads need no
    // alignment but take the host to be little-endian, like the file.
    const uint32_t phoff = word(0x1C);
    const uint16_t phentsize = half(0x2A);
    const uint16_t phnum = half(0x2C);
    size_t last_load = 0;
    for (uint16_t i = 0; i < phnum; ++i) {
        // An entry starts with its type, and 1 is a loadable segment. Later matches overwrite
        // earlier ones, so the last one stays. Zero can stand for "none found" because the ELF
        // header itself occupies offset 0.
        if (word(phoff + i * phentsize) == 1) {
            last_load = phoff + i * phentsize;
        }
    }
    ASSERT_NE(last_load, 0u);
    // 0x02000000 bytes are exactly 32 MiB, so the segment alone is as large as the whole guest
    // memory, and any start above the bottom of that memory puts its end outside. The size in
    // memory is the field 20 bytes into the entry.
    const uint32_t memsz = 0x02000000;
    std::memcpy(bytes.data() + last_load + 20, &memsz, 4);
    write_file(to, bytes);
}

TEST_F(StartUp, ReportsTheErrorsThatEndTheStart) {
    struct Case {
        // Shown by SCOPED_TRACE when a check fails.
        const char* name;
        // Makes the folder; the message expected after "VeskNative error: ".
        std::function<std::string(const fs::path& dir)> prepare;
        // Empty for the cases whose folder alone is wrong; the cases added below the table set a
        // bad dispatch limit here.
        std::map<std::string, std::string> env;
        // Refused before anything in it is looked for.
        bool no_folder = false;
    };
    // What a missing executable's message says to do.
    static const std::string how =
        ". The setup prepares it from your disc image: run VeskNative --install /path/to/image.iso, then start "
        "VeskNative without a game folder.";
    const std::vector<Case> cases = {
        {"no such folder",
         [](const fs::path& dir) { return "The game folder " + dir.string() + " does not exist"; },
         {},
         true},
        {"a file for the folder",
         [](const fs::path& dir) {
             write_file(dir, "not a folder");
             return dir.string() + " is not a folder, so it cannot be a game folder";
         },
         {},
         true},
        {"no executable",
         [](const fs::path& dir) {
             fs::create_directories(dir);
             return "Missing " + (dir / "EBOOT.ELF").string() + ", the game's executable" + how;
         },
         {}},
        {"a folder named EBOOT.ELF",
         [](const fs::path& dir) {
             fs::create_directories(dir / "EBOOT.ELF");
             return (dir / "EBOOT.ELF").string() + " is a folder, not the game's executable" + how;
         },
         {}},
        {"a FIFO named EBOOT.ELF",
         [](const fs::path& dir) {
             fs::create_directories(dir);
             // Opening a FIFO for reading blocks until something opens it for writing, so the
             // program has to look at the file's type first or this case would hang.
             if (mkfifo((dir / "EBOOT.ELF").c_str(), 0600) != 0) {
                 // An ASSERT cannot be used here, as it returns nothing and this lambda must
                 // return a string.
                 throw std::runtime_error("mkfifo failed");
             }
             return (dir / "EBOOT.ELF").string() +
                    " is not a regular file (a FIFO, a device or a socket), so it cannot be the game's "
                    "executable" + how;
         },
         {}},
        {"an executable larger than RAM could hold",
         [](const fs::path& dir) {
             // Sparse: it costs the disk nothing, and it must not be read.
             fs::create_directories(dir);
             fs::copy_file(kGameFolder / "EBOOT.ELF", dir / "EBOOT.ELF");
             // 6 << 30 bytes are 6 GiB, and 6 * 1024 gives the 6144 MiB in the message. The shift
             // is done in uintmax_t because the result does not fit in an int.
             fs::resize_file(dir / "EBOOT.ELF", uintmax_t{6} << 30);
             return (dir / "EBOOT.ELF").string() +
                    " is 6144 MiB: no PSP executable is larger than the 64 MiB of RAM it must fit in";
         },
         {}},
        {"more RAM than the profile",
         [](const fs::path& dir) {
             fs::create_directories(dir);
             make_oversized_executable(kGameFolder / "EBOOT.ELF", dir / "EBOOT.ELF");
             return std::string(
                 "The executable needs more than the 32 MiB of guest memory this profile declares");
         },
         {}},
    };
    std::vector<Case> all = cases;
    // Zero, trailing text, a prefix without digits, a negative number, a blank, and 2^64, which is
    // one more than a uint64_t holds.
    for (const char* bad : {"0", "12x", "0x", "-1", " ", "18446744073709551616"}) {
        all.push_back({bad,
                       [bad](const fs::path& dir) {
                           // The folder and its executable are good, so the value of the variable
                           // is the one thing left to end the start. `bad` is captured by value
                           // because the lambda runs after this loop has ended.
                           fs::create_directories(dir);
                           fs::copy_file(kGameFolder / "EBOOT.ELF", dir / "EBOOT.ELF");
                           return std::string("Invalid AMBREL_MAX_DISPATCHES value: ") + bad;
                       },
                       {{"AMBREL_MAX_DISPATCHES", bad}}});
    }
    int index = 0;
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        // Numbered folders keep the cases apart, so nothing one case prepares is seen by the next.
        const fs::path dir = temp / ("case" + std::to_string(index++));
        const std::string message = c.prepare(dir);
        const ProgramResult result = run({dir.string()}, c.env);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("VeskNative error: " + message + "\n"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.out.find("Runtime stopped: "), std::string::npos);
        // Compares two truths: the disc warning is absent exactly when the folder itself was
        // refused. In the other cases it must be there, although the start fails afterwards.
        EXPECT_EQ(result.err.find("disc0: is unavailable") == std::string::npos, c.no_folder) << result.err;
    }
}

// An empty argument names the working folder.
TEST_F(StartUp, TakesAnEmptyArgumentForTheWorkingFolder) {
    const fs::path dir = temp / "empty";
    fs::create_directories(dir);
    const ProgramResult result = run({""}, {}, dir);
    // With an empty folder path the messages name the bare files, "disc.iso" and "EBOOT.ELF", with
    // no folder before them. The working folder is empty, so the start ends at the missing
    // executable.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("warning: disc.iso not found; disc0: is unavailable\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("VeskNative error: Missing EBOOT.ELF, the game's executable. "),
              std::string::npos)
        << result.err;
}

// Without AMBREL_MAX_DISPATCHES a run is not cut short; a set value limits
// the dispatch passes, read as a C number.
TEST_F(StartUp, LimitsDispatchPassesOnlyWhenAsked) {
    struct Case {
        // No value leaves the variable out of the environment, while an empty string sets it to
        // nothing; both must mean no limit.
        std::optional<std::string> value;
        std::optional<uint64_t> passes;  // nothing: no limit
    };
    // A leading 0x means hexadecimal and a leading 0 octal, so "0x10" is 16 passes and "010" is 8,
    // not 10.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"0x10", 16},
        {"010", 8},
        {"5", 5},
    };
    const fs::path dir = make_game_dir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        std::map<std::string, std::string> env = {{"AMBREL_REPORT_DISPATCH_COUNT", "1"}};
        if (c.value) {
            env["AMBREL_MAX_DISPATCHES"] = *c.value;
        }
        const ProgramResult result = run({dir.string()}, env);
        if (c.passes) {
            EXPECT_EQ(result.exit_code, 4);
            // The space after the number keeps a longer count from matching: "executed=5 " is not
            // found in "executed=50 ".
            EXPECT_NE(result.err.find("[dispatch-count] executed=" + std::to_string(*c.passes) + " "),
                      std::string::npos)
                << result.err;
            const std::optional<std::string> reason = stop_reason(result.out);
            ASSERT_TRUE(reason.has_value()) << result.out;
            // rfind from position 0 tests for a prefix, since the address that follows depends on
            // where the game was when the limit came.
            EXPECT_EQ(reason->rfind("Dispatch limit reached at 0x", 0), 0u) << *reason;
        } else {
            expect_game_ran_to_its_end(result);
        }
    }
}

TEST(StartFailureText, SaysWhatWentWrongWhereTheExceptionOnlyNamesAType) {
    EXPECT_EQ(kelvane::start_failure_text(std::bad_alloc()),
              "out of memory: the host could not allocate what the start or the game asked for");
    // bad_array_new_length derives from bad_alloc and must get the same text, while the last case
    // shows that a message of the program's own passes through unchanged.
    EXPECT_EQ(kelvane::start_failure_text(std::bad_array_new_length()),
              "out of memory: the host could not allocate what the start or the game asked for");
    EXPECT_EQ(kelvane::start_failure_text(ambrel::Error("Missing x")), "Missing x");
}

TEST(DispatchLimit, ReadsACNumberAndRefusesWhatIsNoCount) {
    struct Case {
        const char* text;
        uint64_t limit;
    };
    // A null pointer is what getenv gives for an unset variable. The last entry is the largest
    // uint64_t and must still be accepted.
    const Case good[] = {
        {nullptr, kelvane::kNoDispatchLimit},
        {"", kelvane::kNoDispatchLimit},
        {"16", 16},
        {"0x10", 16},
        {"0X1f", 31},
        {"010", 8},
        {"4000000000", 4000000000ull},
        {"18446744073709551615", UINT64_MAX},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "<null>");
        EXPECT_EQ(kelvane::dispatch_limit(c.text), c.limit);
    }
    // "08" fails because its leading 0 makes it octal, where 8 is no digit. The signed values
    // matter because strtoull by itself accepts a minus sign and would turn "-1" into the largest
    // count.
    for (const char* bad : {"0", "00", "0x0", "12x", "0x", "x", "-1", "-0", " ", "1 ",
                            "18446744073709551616", "08"}) {
        SCOPED_TRACE(bad);
        try {
            kelvane::dispatch_limit(bad);
            // Reached only when no exception came. ADD_FAILURE records the failure without leaving
            // the loop, so the remaining values are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const ambrel::Error& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("Invalid AMBREL_MAX_DISPATCHES value: ") + bad);
        }
    }
}

}  // namespace
}  // namespace program_test
