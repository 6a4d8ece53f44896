// VeskNative --replay as a process: its command line, exit codes and lines,
// on recordings that VeskNative made of the kit program ge_scene with the
// record backend, and on recordings the tests write byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/guest_memory.h"
#include "diagnostics/gerec_reader.h"
#include "diagnostics/replay_images.h"
#include "diagnostics/replay_recording.h"
#include "gerec_test_support.h"
#include "gpu/ge/bmp.h"
#include "tests/program/window_run.h"

namespace {

namespace fs = std::filesystem;
using gerec_test::FileBuilder;
using program_test::ProgramResult;
using program_test::RunSetup;
using program_test::TempFolder;
using vesk::gerec::Kind;
using vesk::gerec::Writer;

// Matched word for word, line break and indentation included: the help test expects it at the very
// start of the standard output, the refusals expect it right behind the error line. A change to
// the usage text has to be made here as well.
const std::string kUsageStart =
    "usage: VeskNative --replay FILE.gerec [--backend NAME] [--out DIR] [--compare] [--tol T] [--max-frac F]\n"
    "                                    [--frames A[-B]] [--cut N] [--a NAME --b NAME [--first-diff]] [--quiet]\n";
// Checked with ends_with on both streams, so a run that prints a single character after these
// lines fails the tests.
const std::string kUsageEnd =
    "exit 0: every compared frame passed (or nothing was compared); 1: a frame failed; 2: bad arguments, a bad file\n"
    "or a backend that cannot run\n";
// Said once by a comparing run into the null backend.
const std::string kNullDrawsNothing =
    "[replay] null draws no pictures: it presents black whatever was drawn, so its frames match only black ones; "
    "compare with a backend that draws, such as --backend vulkan\n";

// Plain substring search, so dots and brackets in the expected lines need no escaping; the tests
// turn to std::regex where a line carries a time that changes from run to run.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa". The patterns counted here cannot overlap themselves, so for them the
// result is the number of lines or notes.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Fixture for running the program as a separate process. gtest builds a new object for each test,
// so the temporary folder and recording_run are never shared between tests. record_scene and
// write_recording supply a file, replay runs the tool on it, and the tests judge the exit code and
// the captured text.
class ReplayTool : public ::testing::Test {
protected:
    // Runs before the test body, and setup() hands the same data folder to each program run, so
    // these settings hold for recording and replaying. The expected texts "at 1x" and "480x272"
    // rest on them.
    void SetUp() override {
        fs::create_directories(temp / "data");
        fs::create_directories(temp / "scratch");
        // One window pixel per guest pixel and nearest texels, for the
        // recording and the replay alike.
        program_test::write_file(temp / "data" / "settings.ini",
                                 "video.window_scale=1\nvideo.internal_scale=1\nvideo.sharp_textures=1\n");
    }

    // Returns a fresh value, so a caller may change it for one run, as record_scene does with
    // render and the script test does with program, without touching later runs.
    RunSetup setup(std::map<std::string, std::string> env = {}) const {
        RunSetup s;
        s.data_dir = temp / "data";
        s.env = std::move(env);
        return s;
    }

    // Takes the arguments by value because --replay is put in front of the caller's list. A test
    // therefore passes only what follows --replay, and an empty list is the command line
    // "--replay" alone.
    ProgramResult replay(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        args.insert(args.begin(), "--replay");
        return program_test::run_program(args, setup(std::move(env)), temp / "scratch");
    }

    // Frames 1 to 3 of ge_scene recorded through `inner`, headless for
    // "null", in the window of the display that DISPLAY names for "vulkan".
    fs::path record_scene(const std::string& inner, std::map<std::string, std::string> env = {}) {
        const fs::path game = program_test::kit_game_folder(temp, "ge_scene");
        // Named after the inner backend, so recordings through different backends can lie side by
        // side in one test.
        const fs::path file = temp / (inner + ".gerec");
        // The four assignments overwrite entries of the same name in the caller's environment;
        // other entries, such as the validation layer's variables, pass through.
        env["VESK_GE_BACKEND"] = "record";
        env["VESK_GE_RECORD_INNER"] = inner;
        env["VESK_GE_RECORD"] = file.string();
        env["VESK_EXIT_AT_FRAME"] = "5";
        RunSetup s = setup(std::move(env));
        // RunSetup is left at its defaults for the other backends; only vulkan gets a rendering
        // run with the vulkan shell.
        if (inner == "vulkan") {
            s.render = true;
            s.env["VESK_SHELL"] = "vulkan";
        }
        // The result goes into the field and the path is returned whatever happened, so the path
        // alone does not prove that a recording exists. The tests look for "saved 3 frames" in
        // recording_run.out before they rely on the details.
        recording_run = program_test::run_program({game.string()}, s, temp / "scratch");
        return file;
    }

    // Calls that keep the default name write to the same path. That suits a loop that replays each
    // file before it makes the next; two recordings needed at once must be given different names.
    fs::path write_recording(const std::vector<uint8_t>& bytes, const std::string& name = "made.gerec") {
        const fs::path path = temp / name;
        // Built from the two iterators, not from a C string, so zero bytes in the recording do not
        // end it early.
        program_test::write_file(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }

    TempFolder temp{"vesk-replay"};
    ProgramResult recording_run;
};

// Table of command lines, each run as its own process. The recording is well formed, so an exit
// code of 2 can only come from the arguments, and an accepted line has nothing else to stumble
// over.
TEST_F(ReplayTool, TheCommandLineIsCheckedBeforeAnythingIsRead) {
    // The three numbers are the frame, its draws and its records: frame 1 with nothing in it, the
    // smallest recording that still replays.
    const fs::path file = write_recording(FileBuilder().begin().frame_end(1, 0, 0).bytes);
    const std::string f = file.string();
    struct Case {
        std::vector<std::string> args;
        std::string error;  // empty: accepted
    };
    // The limits are tried from both sides. 4294967295 (2^32 - 1) is the last frame number taken,
    // and 4294967296 is refused instead of wrapping to 0; for --cut the same holds at 2^64 - 1 and
    // 2^64. "7.0" counts as a whole number, "2.5" does not. An empty argument is passed over when
    // a recording is named as well, but alone it leaves no recording.
    const Case cases[] = {
        {{}, "no recording named"},
        {{""}, "no recording named"},
        {{f, "--tol", "2.5"}, "--tol takes a whole number from 0 to 255"},
        {{f, "--tol", "256"}, "--tol takes a whole number from 0 to 255"},
        {{f, "--tol", "-1"}, "--tol takes a whole number from 0 to 255"},
        {{f, "--tol", "3x"}, "--tol takes a whole number from 0 to 255"},
        {{f, "--tol", ""}, "--tol takes a whole number from 0 to 255"},
        {{f, "--tol", "nan"}, "--tol takes a whole number from 0 to 255"},
        {{f, "--tol"}, "--tol takes a whole number from 0 to 255"},
        {{f, "--tol", "7.0"}, ""},
        {{f, "--max-frac", "1.01"}, "--max-frac takes a fraction from 0 to 1"},
        {{f, "--max-frac", "-0.5"}, "--max-frac takes a fraction from 0 to 1"},
        {{f, "--max-frac", "1"}, ""},
        {{f, "--max-frac", "0"}, ""},
        {{f, "--frames", "7-3"}, "--frames takes A or A-B (frame numbers, A <= B)"},
        {{f, "--frames", "-3"}, "--frames takes A or A-B (frame numbers, A <= B)"},
        {{f, "--frames", "3-"}, "--frames takes A or A-B (frame numbers, A <= B)"},
        {{f, "--frames", "3-x"}, "--frames takes A or A-B (frame numbers, A <= B)"},
        {{f, "--frames", "3-4-5"}, "--frames takes A or A-B (frame numbers, A <= B)"},
        {{f, "--frames", "+3"}, "--frames takes A or A-B (frame numbers, A <= B)"},
        {{f, "--frames", "4294967296"}, "--frames takes A or A-B (frame numbers, A <= B)"},
        {{f, "--frames", "1-4294967296"}, "--frames takes A or A-B (frame numbers, A <= B)"},
        {{f, "--frames", "4294967295"}, ""},
        {{f, "--frames", "0-4294967295"}, ""},
        {{f, "--cut", "0"}, "--cut takes a draw count of 1 or more"},
        {{f, "--cut", "18446744073709551616"}, "--cut takes a draw count of 1 or more"},
        {{f, "--cut", "18446744073709551615"}, ""},
        {{f, "--backend"}, "--backend needs a name"},
        {{f, "--out"}, "--out needs a directory"},
        {{f, "--a"}, "--a needs a backend name"},
        {{f, "--b"}, "--b needs a backend name"},
        {{f, "--a", "null"}, "--a and --b go together"},
        {{f, "--b", "null"}, "--a and --b go together"},
        {{f, "--a", "null", "--b", "null", "--backend", "null"}, "--backend or --a/--b, not both"},
        {{f, "--first-diff"}, "--first-diff needs --a and --b"},
        {{f, f}, "unexpected argument " + f},
        {{f, "--tol=3"}, "unknown option --tol=3"},
        {{f, "--comp"}, "unknown option --comp"},
        {{f, "-"}, "unknown option -"},
        {{"", f, "--quiet"}, ""},
    };
    for (const Case& c : cases) {
        // Each argument is put in quotes so that an empty one still shows in the failure message.
        std::string shown;
        for (const std::string& a : c.args) shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        const ProgramResult result = replay(c.args);
        if (c.error.empty()) {
            // Also expected of --frames 4294967295, which selects no frame of this recording: an
            // empty selection is not an error.
            EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
            EXPECT_FALSE(has(result.err, "usage:")) << result.err;
        } else {
            EXPECT_EQ(result.exit_code, 2);
            // Error, line break and usage are matched as one piece, so nothing may be printed
            // between them.
            EXPECT_TRUE(has(result.err, "[replay] " + c.error + "\n" + kUsageStart)) << result.err;
            EXPECT_TRUE(result.err.ends_with(kUsageEnd)) << result.err;
            // A refused command line must leave no replay line on the standard output, which shows
            // that no replaying began.
            EXPECT_FALSE(has(result.out, "[replay]")) << result.out;
        }
    }
}

TEST_F(ReplayTool, HelpWritesTheUsageToTheStandardOutput) {
    // The third list shows that --help ends the reading of arguments: the bad "--tol 2.5" behind
    // it is not reported, and x.gerec, which the test never creates, is not missed.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"x.gerec", "--tol", "5", "--help", "--tol", "2.5"}}) {
        const ProgramResult result = replay(args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_TRUE(result.out.starts_with(kUsageStart)) << result.out;
        EXPECT_TRUE(result.out.ends_with(kUsageEnd));
        // Counts the line breaks of the whole output, so an extra usage line or any other line
        // printed along with it changes the number.
        EXPECT_EQ(count_of(result.out, "\n"), 15u);
        EXPECT_FALSE(has(result.err, "[replay]")) << result.err;
    }
    // The reverse order: arguments are read from left to right, so the bad value is met before
    // --help and decides the exit code.
    const ProgramResult late = replay({"--tol", "2.5", "--help"});
    EXPECT_EQ(late.exit_code, 2);
}

// Follows one null recording through a plain replay, a comparison with its recorded pictures and a
// comparison of two backends. The expected numbers depend on what ge_scene draws, so a change to
// that program's draws or uploads changes them.
TEST_F(ReplayTool, ARecordingOfTheSceneReplaysIntoNull) {
    const fs::path file = record_scene("null");
    ASSERT_TRUE(has(recording_run.out, "[gerec] saved 3 frames, ")) << recording_run.out << recording_run.err;
    ASSERT_TRUE(has(recording_run.out, "[gerec] recording frames 1-3 drawn by null to " + file.string() + "\n"));
    // The image size is that of a 24-bit BMP: 480 * 272 * 3 = 391680 bytes of pixels and 54 bytes
    // of headers make 391734.
    EXPECT_TRUE(has(recording_run.out, "[render] frame 1 (7 draws) recorded: 7 draws, 15 records, image 391734 bytes\n"))
        << recording_run.out;

    const ProgramResult plain = replay({file.string()});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    // The 44 records are the opening one, 15 + 12 + 12 in the frames, three FrameEnd records and
    // the End record. A frame's own count leaves out its FrameEnd.
    EXPECT_TRUE(has(plain.out, "[replay] " + file.string() +
                                   ": frames 1-3 recorded from null (format 1, 44 records), replayed into null at 1x\n"))
        << plain.out;
    // The time differs with each run, so only its form is checked: digits, a point and one
    // decimal.
    EXPECT_TRUE(std::regex_search(plain.out, std::regex(R"(\[replay\] frame 1: 7 draws, 15 records, \d+\.\d ms\n)")))
        << plain.out;
    EXPECT_TRUE(has(plain.out, "[render] GE backend null: draws nothing, presents black\n")) << plain.out;
    EXPECT_TRUE(std::regex_search(plain.out, std::regex(R"(\[replay\] frame 3: 7 draws, 12 records, \d+\.\d ms\n)")));
    EXPECT_TRUE(std::regex_search(
        plain.out, std::regex(R"(\[replay\] summary: 3 frames replayed into null \(\d+\.\d ms a frame\); exit 0\n)")))
        << plain.out;

    // The null backend's black frames against the black it recorded.
    const ProgramResult compared = replay({file.string(), "--compare"});
    EXPECT_EQ(compared.exit_code, 0);
    // 130560 is 480 * 272, the pixels of one frame. The tolerance is 0 because no --tol was given,
    // and the line must appear once for each of the three frames.
    EXPECT_EQ(count_of(compared.out, "diff 0.000000 (tol 0, 0/130560 px at 480x272) PASS\n"), 3u) << compared.out;
    // With three equal differences the worst one is reported for the first frame, so a tie does
    // not move it to a later frame.
    EXPECT_TRUE(has(compared.out, ", 3 compared, 3 passed, worst diff 0.000000 (frame 1); exit 0\n"));
    EXPECT_EQ(count_of(compared.out, kNullDrawsNothing), 1u) << compared.out;
    EXPECT_FALSE(has(plain.out, kNullDrawsNothing)) << "nothing is compared: " << plain.out;

    // Two null backends agree; quiet leaves the summary alone.
    const ProgramResult twins = replay({file.string(), "--a", "null", "--b", "null", "--quiet"});
    // Naming --a and --b compares the two backends with each other without --compare; the summary
    // still counts three compared frames.
    EXPECT_EQ(twins.exit_code, 0);
    EXPECT_EQ(count_of(twins.out, "[replay]"), 1u) << twins.out;
    EXPECT_EQ(count_of(twins.out, "[render]"), 0u) << "the null backends keep their lines to themselves: "
                                                    << twins.out;
    EXPECT_TRUE(std::regex_search(twins.out,
                                  std::regex(R"(\[replay\] summary: 3 frames replayed into null and null \(\d+\.\d ms )"
                                             R"(a frame in null, \d+\.\d ms a frame in null\), 3 compared, 3 passed, )"
                                             R"(worst diff 0\.000000 \(frame 1\); exit 0\n)")))
        << twins.out;
}

// Covers the options that choose what is replayed and where pictures go: --frames, --cut and
// --out, and the errors for a folder that cannot be made and a backend that does not exist.
TEST_F(ReplayTool, FramesCutAndOut) {
    const fs::path file = record_scene("null");
    const ProgramResult one = replay({file.string(), "--frames", "2"});
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_FALSE(has(one.out, "[replay] frame 1:"));
    EXPECT_TRUE(has(one.out, "[replay] frame 2: 7 draws, 12 records, "));
    EXPECT_FALSE(has(one.out, "[replay] frame 3:"));
    // Also pins the singular, "1 frame" and not "1 frames".
    EXPECT_TRUE(has(one.out, "[replay] summary: 1 frame replayed into null ("));

    // A range beyond the recording is no failure even with --compare: nothing was compared, so the
    // exit code stays 0 and the summary gives the reason.
    const ProgramResult none = replay({file.string(), "--frames", "5-9", "--compare"});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_TRUE(has(none.out, "[replay] summary: 0 frames replayed into null, 0 compared, 0 passed; no frame of the "
                              "recording is in --frames; exit 0\n"))
        << none.out;

    // --cut shortens only the last frame that is replayed. With frames 1-2 selected, frame 1 runs
    // whole and frame 2 stops after its third draw.
    const ProgramResult cut = replay({file.string(), "--frames", "1-2", "--cut", "3"});
    EXPECT_TRUE(has(cut.out, "[replay] frame 1: 7 draws, 15 records, "));
    // Looks only at the text before frame 2's line, since the words "cut after" are expected later
    // in the same output.
    EXPECT_FALSE(has(cut.out.substr(0, cut.out.find("frame 2")), "cut after")) << cut.out;
    // Frame 2's third draw is its sixth record, after a list, the off-screen
    // buffer's words and two draws, and the displayed buffer's words.
    EXPECT_TRUE(has(cut.out, "[replay] frame 2: 7 draws, 12 records, cut after draw 3 (6 records), ")) << cut.out;
    // The last frame has 7 draws, so a cut of 100 changes nothing; the run says so in the frame's
    // line and carries on.
    const ProgramResult whole = replay({file.string(), "--cut", "100"});
    EXPECT_TRUE(has(whole.out, "[replay] frame 3: 7 draws, 12 records, --cut 100 reaches past its last draw: whole, "))
        << whole.out;

    const fs::path out = temp / "pictures";
    // With two backends the pictures go into the subfolders a and b. The test does not create the
    // folder, so the run has to make the whole path.
    const ProgramResult pictures = replay({file.string(), "--a", "null", "--b", "null", "--out", out.string()});
    EXPECT_EQ(pictures.exit_code, 0) << pictures.err;
    for (const char* side : {"a", "b"}) {
        for (int n = 1; n <= 3; ++n) {
            EXPECT_TRUE(fs::exists(out / side / ("frame_" + std::to_string(n) + ".bmp"))) << side << n;
        }
    }
    // With one backend the pictures lie directly in the folder. They carry the recording's frame
    // number, not a running one: frame 3 alone gives frame_3.bmp.
    const fs::path single = temp / "single";
    EXPECT_EQ(replay({file.string(), "--out", single.string(), "--frames", "3"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(single / "frame_2.bmp"));
    // The null backend presents opaque black, every pixel of it.
    vesk::replay::RgbImage black;
    std::string error;
    ASSERT_TRUE(vesk::replay::read_bmp_file((single / "frame_3.bmp").string(), black, error)) << error;
    EXPECT_EQ(black.width, 480u);
    EXPECT_EQ(black.height, 272u);
    // Three bytes per pixel: 391680 zero bytes mean that no colour byte of the picture is lit.
    EXPECT_EQ(std::count(black.pixels.begin(), black.pixels.end(), 0), 480 * 272 * 3);

    // The recording is an ordinary file, so a folder below it cannot be created. This provokes the
    // error without depending on permissions.
    const ProgramResult blocked = replay({file.string(), "--out", (file / "sub").string()});
    EXPECT_EQ(blocked.exit_code, 2);
    EXPECT_TRUE(has(blocked.err, "[replay] cannot make " + (file / "sub").string() + ": ")) << blocked.err;

    const ProgramResult unknown = replay({file.string(), "--backend", "nosuch"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_TRUE(has(unknown.err, "[replay] backend nosuch cannot run: there is no GE backend nosuch (there are:"))
        << unknown.err;
    // Each name is looked for with the space in front of it, wherever it stands in the list, so
    // the order of the backends is left open.
    for (const char* name : {" null", " record", " vulkan"}) {
        EXPECT_TRUE(has(unknown.err, name)) << unknown.err;
    }
}

// Recordings written byte by byte: short payloads, draws without the
// optional groups, counts larger than their payload.
TEST_F(ReplayTool, BrokenRecordingsEndTheRunWithTheirMessage) {
    const std::vector<uint8_t> whole_draw = gerec_test::draw_payload(kelvane::gpu::DrawCall{});
    // The three optional groups are the tail of the payload, so cutting them off the end leaves a
    // shorter draw that the tool must still accept; the first frame of the second case relies on
    // that.
    const std::vector<uint8_t> old_draw(whole_draw.begin(),
                                        whole_draw.end() - (gerec_test::kGroupA + gerec_test::kGroupB + gerec_test::kGroupC));
    // The payload stops after these three values, so not one word follows the announced count.
    Writer oversized_words;
    oversized_words.u32(ambrel::kVramBase);
    oversized_words.u32(256);
    oversized_words.u32(0xFFFFFFFF);
    // Multiplied, the last two values give 2^64 - 2^33 + 1, which in 32-bit arithmetic would wrap
    // to 1 and look like a tiny upload. The tool has to find the pixels missing instead of
    // trusting such a product.
    Writer oversized_upload;
    oversized_upload.u32(ambrel::kRamBase);
    oversized_upload.u32(0xFFFFFFFF);
    oversized_upload.u32(0xFFFFFFFF);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
        int frames_before;  // frame lines written before the message
    };
    // Records are numbered from 0 and the opening record is number 0. In the second case the draw
    // is 1, the FrameEnd 2 and the short draw 3, hence "record 3".
    const Case cases[] = {
        {"no magic", {'K', 'V'}, "is not a GE recording (no KVGEREC magic)", 0},
        {"a short draw in frame 2",
         FileBuilder().begin().record(Kind::Draw, old_draw).frame_end(1, 1, 1)
             .record(Kind::Draw, std::vector<uint8_t>(old_draw.begin(), old_draw.begin() + 30)).frame_end(2, 1, 1).bytes,
         "record 3 (Draw): the draw does not parse", 1},
        {"a count of words past the payload",
         FileBuilder().begin().record(Kind::Words, oversized_words).frame_end(1, 0, 1).bytes,
         "record 1 (Words): the words are cut short", 0},
        {"an upload of 2^64 bytes", FileBuilder().begin().record(Kind::Upload, oversized_upload).frame_end(1, 0, 1).bytes,
         "record 1 (Upload): the pixels are cut short", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same path is written again for each case; the run before it has ended by then,
        // because replay returns its exit code.
        const fs::path file = write_recording(c.bytes);
        const ProgramResult result = replay({file.string()});
        EXPECT_EQ(result.exit_code, 2);
        const std::string prefix = c.message.starts_with("record") ? file.string() + ": " : file.string() + " ";
        // Messages come in two shapes. One about a record follows "bad recording: " directly,
        // while one about the whole file has the file's path in between.
        EXPECT_TRUE(has(result.err, "[replay] bad recording: " +
                                        (c.message.starts_with("record") ? c.message : file.string() + " " + c.message) +
                                        "\n"))
            << result.err;
        // Frames ahead of the damage are replayed and reported before the error ends the run: one
        // line in the second case, none in the others.
        EXPECT_EQ(count_of(result.out, "[replay] frame "), static_cast<size_t>(c.frames_before)) << result.out;
        EXPECT_FALSE(has(result.out, "summary")) << result.out;
    }
}

// One recording holds three odd frames: the first has no picture, the second has wrong counts and
// a white picture, the third has a picture that is no BMP. None of them makes the file a bad
// recording; they show up as failed frames and notes.
TEST_F(ReplayTool, FramesReportWhatTheirRecordsSayAndWhatFellOutside) {
    const std::vector<uint8_t> whole_draw = gerec_test::draw_payload(kelvane::gpu::DrawCall{});
    // Only the last optional group is missing here, another length that a draw may have.
    const std::vector<uint8_t> old_draw(whole_draw.begin(), whole_draw.end() - gerec_test::kGroupC);
    Writer outside;
    // An address outside guest memory with a length of 5 and five zero bytes. The replay must
    // leave them out and report them as "5 recorded bytes".
    outside.u32(0x0A000000);
    outside.u32(5);
    outside.run(std::vector<uint8_t>(5).data(), 5);
    std::vector<uint8_t> white(480 * 272 * 4, 255);
    const fs::path picture = temp / "white.bmp";
    // Written to disk and read back because the FrameEnd record takes the bytes of a complete BMP
    // file, not bare pixels.
    ASSERT_TRUE(kelvane::gpu::write_bmp(picture.string(), white.data(), 480, 272, false));
    std::ifstream in(picture, std::ios::binary);
    const std::vector<uint8_t> white_bmp{std::istreambuf_iterator<char>(in), {}};
    const fs::path file = write_recording(FileBuilder()
                                              .begin()
                                              .record(Kind::Draw, old_draw)
                                              .record(Kind::Memory, outside)
                                              .frame_end(1, 1, 2)  // no recorded image
                                              .record(Kind::Draw, old_draw)
                                              .frame_end(2, 5, 9, white_bmp)
                                              .frame_end(3, 0, 0, {'B', 'M', 1})
                                              .bytes);
    const ProgramResult result = replay({file.string(), "--compare"});
    // Exit code 1, not 2: an unreadable recorded picture fails its own frame and the run continues
    // to the summary.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(has(result.out, "(format 1, 7 records, no End record), replayed into null at 1x\n")) << result.out;
    EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(\[replay\] frame 1: 1 draws, 2 records, \d+\.\d ms, no )"
                                                         R"(recorded image: not compared\n)")))
        << result.out;
    EXPECT_FALSE(has(result.out, "[replay] frame 1: its FrameEnd says"));
    // The match runs across the line break, so the note about the counts must stand directly below
    // its frame's line. The replay goes by the records it finds, 1 draw here, and only reports the
    // 5 and 9.
    EXPECT_TRUE(has(result.out, ", diff 1.000000 (tol 0, 130560/130560 px at 480x272) FAIL\n"
                                "[replay] frame 2: its FrameEnd says 5 draws and 9 records\n"))
        << result.out;
    EXPECT_TRUE(has(result.out, ", the recorded image: not a BMP file: FAIL\n")) << result.out;
    EXPECT_TRUE(has(result.out, "[replay] null: 5 recorded bytes and 0 block transfers fell outside guest memory "
                                "and were left out\n"));
    // Frame 1 is not counted, having nothing to compare with. Frame 3 counts as compared and
    // failed but has no measured difference, so the worst one belongs to frame 2.
    EXPECT_TRUE(has(result.out, ", 2 compared, 0 passed, worst diff 1.000000 (frame 2); exit 1\n")) << result.out;
    EXPECT_EQ(count_of(result.out, kNullDrawsNothing), 1u) << "why the white frame fails: " << result.out;

    // Quiet: the failures, the notes and the summary.
    const ProgramResult quiet = replay({file.string(), "--compare", "--quiet", "--max-frac", "1"});
    EXPECT_EQ(quiet.exit_code, 1);
    // The hint about the null backend starts with "[replay]" too and is one of the four.
    EXPECT_EQ(count_of(quiet.out, "[replay]"), 4u) << quiet.out;
    EXPECT_EQ(count_of(quiet.out, kNullDrawsNothing), 1u) << quiet.out;
    EXPECT_TRUE(has(quiet.out, "[replay] frame 3: "));
    EXPECT_TRUE(has(quiet.out, ", 2 compared, 1 passed, worst diff 1.000000 (frame 2); exit 1\n")) << quiet.out;
}

// The tools/ scripts answer as the tool does: gerec_dump numbers records
// as the replay's messages do, imgdiff compares as --compare does.
TEST_F(ReplayTool, TheProjectScriptsAgreeWithTheTool) {
    const fs::path file = record_scene("null");
    const ProgramResult dump = program_test::run_program({VESK_TOOLS "/gerec_dump", file.string()},
                                                         [&] {
                                                             RunSetup s = setup();
                                                             // The Python interpreter takes the place of the
                                                             // program, and the script's path is its first
                                                             // argument.
                                                             s.program = VESK_PYTHON;
                                                             return s;
                                                         }(),
                                                         temp / "scratch");
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    const vesk::replay::Recording recording = vesk::replay::load_recording(file.string());
    // One line per record and one more.
    EXPECT_EQ(count_of(dump.out, "\n"), recording.records.size() + 1);
    // frames[1] is frame 2. The leading line break in the pattern makes the number start its line,
    // so record 9 is not mistaken for the end of 19.
    for (uint64_t record : recording.frames[1].draw_records) {
        EXPECT_TRUE(has(dump.out, "\n" + std::to_string(record) + " Draw ")) << record;
    }
    EXPECT_TRUE(has(dump.out, "\n" + std::to_string(recording.frames[2].frame_end) + " FrameEnd ")) << dump.out;
    // Counting from 0, the last of the 44 records is number 43, which is also how many records
    // stand before it.
    EXPECT_TRUE(has(dump.out, "\n43 End 12 bytes: 3 frames, 43 records before it\n")) << dump.out;

    // A 960 x 544 picture against the 480 x 272 one, whose every pixel is
    // one step away at the sampled pixels and further at the others.
    const fs::path big = temp / "big.bmp", small = temp / "small.bmp";
    std::vector<uint8_t> large(960 * 544 * 4), little(480 * 272 * 4);
    // i / 4 is the pixel and % 960 its column: odd columns hold 90 in all four bytes, even ones 50
    // to 52. In the small picture the third byte of a pixel is 60 and the others are 51 to 53.
    // That 60 lies 8 to 10 steps from an even column's value, which puts the tolerances 9 and 10
    // right at the edge.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>((i / 4) % 960 % 2 ? 90 : 50 + i % 3);
    for (size_t i = 0; i < little.size(); ++i) little[i] = static_cast<uint8_t>(i % 4 == 2 ? 60 : 51 + i % 3);
    ASSERT_TRUE(kelvane::gpu::write_bmp(big.string(), large.data(), 960, 544, false));
    ASSERT_TRUE(kelvane::gpu::write_bmp(small.string(), little.data(), 480, 272, false));
    vesk::replay::RgbImage a, b;
    std::string error;
    ASSERT_TRUE(vesk::replay::read_bmp_file(big.string(), a, error));
    ASSERT_TRUE(vesk::replay::read_bmp_file(small.string(), b, error));
    for (int tol : {0, 1, 9, 10}) {
        // The expected text and verdict are computed by the tool's own comparison, not written
        // down, so this test checks agreement between the two and not the numbers themselves.
        const auto diff = vesk::replay::compare_images(a, b, tol);
        RunSetup s = setup();
        s.program = VESK_PYTHON;
        const ProgramResult script = program_test::run_program(
            {VESK_TOOLS "/imgdiff", big.string(), small.string(), "--tol", std::to_string(tol), "--max-frac", "0.5"}, s,
            temp / "scratch");
        // Must stay the same rule as the script's --max-frac 0.5, with the limit itself passing.
        const bool pass = diff.fraction <= 0.5;
        EXPECT_EQ(script.out, vesk::replay::describe_diff(diff, tol, pass) + "\n") << tol << script.err;
        EXPECT_EQ(script.exit_code, pass ? 0 : 1);
    }
}

// Vulkan on the software driver, in an X server of the test's own, with the
// validation layer on for the recording and every replay.
class ReplayToolVulkan : public ReplayTool {
protected:
    // Has to be passed to each run that expect_no_validation_messages checks. The layer logs its
    // messages instead of stopping the program, so the run finishes and the log is judged
    // afterwards.
    std::map<std::string, std::string> validation() const {
        return {{"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"},
                {"VK_KHRONOS_VALIDATION_REPORT_FLAGS", "error,warn"},
                {"VK_KHRONOS_VALIDATION_DEBUG_ACTION", "VK_DBG_LAYER_ACTION_LOG_MSG"},
                {"VK_KHRONOS_VALIDATION_LOG_FILENAME", (temp / "validation.log").string()}};
    }

    // Called after each run, so a message is noticed at the run that caused it. A log that was
    // never created reads as an empty text. The program's own output is searched as well, in case
    // a message went there.
    void expect_no_validation_messages(const ProgramResult& result) {
        std::ifstream log(temp / "validation.log");
        const std::string text{std::istreambuf_iterator<char>(log), {}};
        EXPECT_EQ(text, "") << "validation";
        EXPECT_FALSE(has(result.out + result.err, "Validation")) << result.out << result.err;
    }

    test_support::XvfbDisplay display;
};

TEST_F(ReplayToolVulkan, ASceneRecordedThroughVulkanReplaysIntoVulkanAsRecorded) {
    // Without an X server there is no window to render in, so the test is skipped, not failed.
    if (!display.error().empty()) {
        GTEST_SKIP() << display.error();
    }
    const fs::path file = record_scene("vulkan", validation());
    // Comes before the checks on the recording, because a machine without a usable Vulkan driver
    // should skip here and not fail on the lines that follow.
    if (!has(recording_run.out, "Renderer: Vulkan")) {
        GTEST_SKIP() << "no Vulkan window: " << recording_run.out << recording_run.err;
    }
    expect_no_validation_messages(recording_run);
    ASSERT_TRUE(has(recording_run.out, "[gerec] saved 3 frames, ")) << recording_run.out << recording_run.err;

    // The same draws on the same driver at the same scale give the same
    // bytes: no tolerance, no pixel may differ.
    const fs::path out = temp / "pictures";
    const ProgramResult same =
        replay({file.string(), "--backend", "vulkan", "--compare", "--out", out.string()}, validation());
    expect_no_validation_messages(same);
    EXPECT_EQ(same.exit_code, 0) << same.out << same.err;
    EXPECT_EQ(count_of(same.out, ", diff 0.000000 (tol 0, 0/130560 px at 480x272) PASS\n"), 3u) << same.out;
    EXPECT_TRUE(has(same.out, "recorded from vulkan (format 1, 44 records), replayed into vulkan at 1x\n"));
    // And they are the scene's (ge_scene.h): the clear colour 0x302010, the
    // sprite's first texel 0xF0F0F0 as it is, and the front quad lit by the
    // ambient 0x20 and the light's 0xC0 on its diffuse 0xE06020 (one step
    // either way for the GE's rounding in 8 bits).
    vesk::replay::RgbImage picture;
    std::string error;
    ASSERT_TRUE(vesk::replay::read_bmp_file((out / "frame_2.bmp").string(), picture, error)) << error;
    ASSERT_EQ(picture.width, 480u);
    struct Known {
        uint32_t x, y;
        int red, green, blue;
        const char* what;
    };
    // Colours are written with red in the lowest byte, so 0x302010 is red 0x10, green 0x20, blue
    // 0x30. Adding 127 before dividing by 255 rounds to nearest. For the quad's red that is 32 +
    // (192 * 32 + 127) / 255 = 32 + 24 = 56; green comes to 104 and blue to 201.
    const Known known[] = {{10, 250, 0x10, 0x20, 0x30, "clear colour"},
                           {450, 10, 0xF0, 0xF0, 0xF0, "sprite texel"},
                           {400, 200, 0x20 + (0xC0 * 0x20 + 127) / 255, 0x20 + (0xC0 * 0x60 + 127) / 255,
                            0x20 + (0xC0 * 0xE0 + 127) / 255, "front quad"}};
    for (const Known& k : known) {
        // Pixels lie row by row with three bytes each, red first: (10, 250) starts at byte (250 *
        // 480 + 10) * 3 = 360030. size_t{} widens the row before the multiplication.
        const uint8_t* p = &picture.pixels[(size_t{k.y} * picture.width + k.x) * 3];
        EXPECT_NEAR(p[0], k.red, 2) << k.what;
        EXPECT_NEAR(p[1], k.green, 2) << k.what;
        EXPECT_NEAR(p[2], k.blue, 2) << k.what;
    }

    // Against null, frame 2 differs from its first draw on: the off-screen
    // buffer's clear, with frame 1's picture still shown. (In frame 1 a
    // prefix that has not drawn the shown buffer leaves vulkan without a
    // picture to capture.)
    const ProgramResult search =
        replay({file.string(), "--a", "vulkan", "--b", "null", "--first-diff", "--frames", "2"}, validation());
    expect_no_validation_messages(search);
    EXPECT_EQ(search.exit_code, 1) << search.out << search.err;
    EXPECT_TRUE(has(search.out, "[replay] bisecting frame 2 (7 draws) between vulkan and null\n")) << search.out;
    // The pattern's three spaces pick out the indented step lines. The search halves the 7 draws,
    // and since each prefix already differs it goes from 4 to 2 to 1.
    EXPECT_EQ(count_of(search.out, "[replay]   "), 3u) << search.out;  // 4, 2 and 1 draws
    EXPECT_TRUE(std::regex_search(search.out, std::regex(R"(\[replay\]   1 draw: diff 1\.000000 \(tol 0, )"
                                                         R"(130560/130560 px at 480x272\) FAIL \(\d+\.\d ms\)\n)")))
        << search.out;
    // The record number is looked up in the loaded file. Draws are counted from 1 in the message
    // but from 0 in draw_records, so draw 1 is entry 0. In frame 2 it comes after a list and the
    // buffer's words, which makes it record 19 if frame 1 fills 1 to 16.
    const vesk::replay::Recording recording = vesk::replay::load_recording(file.string());
    const std::string record = std::to_string(recording.frames[1].draw_records[0]);
    EXPECT_TRUE(has(search.out, "[replay] first difference in frame 2: draw 1 of 7 (record " + record +
                                    " in gerec_dump's listing)\n"
                                    "  primitive sprites, 2 vertices, 0 indices, through, vertex type 0x"))
        << search.out;
    EXPECT_TRUE(has(search.out, "  target 0x04154000 5650 stride 512, depth 0x04110000 stride 512\n  texture off\n"));
    EXPECT_TRUE(has(search.out, "  clear mode on: flags 1 (colour on, alpha/stencil off, depth off)\n"));
}

// A frame without draws leaves vulkan nothing to show: it fails, and the
// search has no draw to name.
TEST_F(ReplayToolVulkan, AFrameWithoutDrawsNamesWhereTheDifferenceLies) {
    if (!display.error().empty()) {
        GTEST_SKIP() << display.error();
    }
    const fs::path file = write_recording(FileBuilder().begin().frame_end(1, 0, 0).bytes);
    const ProgramResult result = replay({file.string(), "--a", "vulkan", "--b", "null", "--first-diff"}, validation());
    // Looks at the replay's own output, because this recording was written by hand and no
    // recording run could have shown whether Vulkan works.
    if (!has(result.out, "Renderer: Vulkan")) {
        GTEST_SKIP() << "no Vulkan window: " << result.out << result.err;
    }
    expect_no_validation_messages(result);
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    // With two backends the message names the side, "a:", as well as the backend, since both sides
    // may use the same one.
    EXPECT_TRUE(has(result.out, ", a: vulkan presented no picture: FAIL\n")) << result.out;
    EXPECT_TRUE(has(result.out, "[replay] frame 1 has no draws: the difference comes from its uploads, transfers or "
                                "write-backs\n"))
        << result.out;
    // With no draws there is no prefix to halve, so the search must not even announce itself.
    EXPECT_FALSE(has(result.out, "bisecting"));
}

}  // namespace
