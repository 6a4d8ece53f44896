// The memory probes on a runtime whose RAM the test fills, with camera
// readings the test scripts.
#include "diagnostics/probes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "output_search.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "tests/program/window_run.h"

namespace {

namespace fs = std::filesystem;
using diagnostics_test::count_of;
using diagnostics_test::has;
using test_support::Captured;
using test_support::ScopedEnv;

constexpr uint32_t kRam = 0x08000000;
constexpr uint32_t kRamSize = 0x02000000;

constexpr const char* kVariables[] = {
    "VESK_POKE_FLOAT", "VESK_FIND_FLOAT", "VESK_POKE_FOUND",  "VESK_FIND_INT32",      "VESK_FIND_INT16_WIDE",
    "VESK_POKE_INT32", "VESK_POKE_WHICH", "VESK_FIND_STEP",   "VESK_FIND_CAMERA",     "VESK_FIND_CAMERA_OUT",
    "VESK_TRACE_CAMERA",
};

// The scripted camera: each frame takes the next reading.
std::vector<kelvane::probe::CameraSample> g_readings;
size_t g_next = 0;
kelvane::probe::CameraSample scripted() {
    return g_next < g_readings.size() ? g_readings[g_next++] : kelvane::probe::CameraSample{};
}

class Probes : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            env.set(name, std::nullopt);
        }
        fresh();
    }
    void TearDown() override {
        kelvane::probe::set_camera_source(nullptr);
        kelvane::probe::reset_for_tests();
    }

    void fresh() {
        kelvane::probe::reset_for_tests();
        kelvane::probe::set_camera_source(scripted);
        g_readings.clear();
        g_next = 0;
        runtime = std::make_unique<ambrel::Runtime>(kRamSize);
    }

    struct Output {
        std::string out;
        std::string err;
    };

    Output frame(int times = 1) {
        // One-time advice goes to the standard error stream below std::cerr.
        Captured out(std::cout);
        testing::internal::CaptureStderr();
        for (int i = 0; i < times; ++i) {
            kelvane::probe::camera_frame(*runtime, 0);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        return {out.str(), err};
    }

    ambrel::GuestMemory& m() { return runtime->memory; }
    void put_float(uint32_t address, float value) { m().store32(address, std::bit_cast<uint32_t>(value)); }
    float float_at(uint32_t address) { return std::bit_cast<float>(m().load32(address)); }

    ScopedEnv env;
    std::unique_ptr<ambrel::Runtime> runtime;
    test_support::TempFolder temp{"vesk-probes"};
};

TEST_F(Probes, ThePokeListParsesPairsUntilSomethingElse) {
    struct Case {
        const char* text;
        std::vector<std::pair<uint32_t, float>> pokes;
        std::string out;
    };
    const Case cases[] = {
        {"0x08000100:1.5,0x08000200:-2", {{0x08000100, 1.5f}, {0x08000200, -2.0f}},
         "[poke] 0x8000100 <- 1.5 every frame\n[poke] 0x8000200 <- -2 every frame\n"},
        {"0x08000100:1.5 0x08000200:-2", {{0x08000100, 1.5f}, {0x08000200, -2.0f}},
         "[poke] 0x8000100 <- 1.5 every frame\n[poke] 0x8000200 <- -2 every frame\n"},
        {"0x08000100:1.5;0x08000200:-2", {{0x08000100, 1.5f}}, "[poke] 0x8000100 <- 1.5 every frame\n"},
        {"0x08000100 1.5,0x08000200:-2", {}, ""},
        {"0x08000100:x", {}, ""},
        {"134218240:0.25", {{0x08000200, 0.25f}}, "[poke] 0x8000200 <- 0.25 every frame\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fresh();
        env.set("VESK_POKE_FLOAT", c.text);
        const Output first = frame();
        EXPECT_EQ(first.out, c.out);
        for (const auto& [address, value] : c.pokes) {
            put_float(address, 99.0f);
        }
        const Output second = frame();
        EXPECT_EQ(second.out, "");
        for (const auto& [address, value] : c.pokes) {
            EXPECT_EQ(float_at(address), value);
        }
    }
}

// Left out, with one line, rather than stopping the run at the store.
TEST_F(Probes, APokeAddressOutsideGuestMemoryIsLeftOut) {
    env.set("VESK_POKE_FLOAT", "0x0C000000:1,0x08000100:2");
    const Output first = frame(3);
    EXPECT_EQ(first.out, "[poke] 0x8000100 <- 2 every frame\n");
    EXPECT_EQ(first.err, "[poke] 0xc000000 lies outside guest memory; left out\n");
    EXPECT_EQ(float_at(0x08000100), 2.0f);
}

TEST_F(Probes, TheFloatScanMatchesBitPatternsOnItsCadenceAndPokesTheChosenPlaces) {
    put_float(kRam + 0x100, 1.25f);
    put_float(kRam + 0x2000, 1.25f);
    put_float(kRam + kRamSize - 4, 1.25f);
    m().store32(kRam + 0x500, 0x80000000);  // -0.0
    struct Case {
        const char* target;
        size_t matches;
    };
    for (const Case& c : {Case{"1.25", 3}, Case{"-0", 1}, Case{"0", kRamSize / 4 - 4}}) {
        SCOPED_TRACE(c.target);
        kelvane::probe::reset_for_tests();
        env.set("VESK_FIND_FLOAT", c.target);
        const Output out = frame();
        EXPECT_TRUE(has(out.out, "[find-float] scan 0: " + std::string(c.target) + " appears at " +
                                     std::to_string(c.matches) + " places"))
            << out.out.substr(0, 200);
    }
    kelvane::probe::reset_for_tests();
    env.set("VESK_FIND_FLOAT", "1.25");
    EXPECT_EQ(frame().out, "[find-float] scan 0: 1.25 appears at 3 places 0x8000100 0x8002000 0x9fffffc\n");
    EXPECT_EQ(frame(899).out, "");
    put_float(kRam + 0x2000, 0.0f);
    EXPECT_EQ(frame().out, "[find-float] scan 1: 1.25 appears at 2 places 0x8000100 0x9fffffc\n");
}

TEST_F(Probes, SeveralMatchesAreWrittenOnlyWhenPokeWhichChooses) {
    struct Case {
        std::optional<std::string> which;
        std::vector<float> after;  // the three places after the poke
        std::string err;
    };
    const Case cases[] = {
        {std::nullopt, {1.25f, 1.25f, 1.25f},
         "[poke] that float matches 3 places; set VESK_POKE_WHICH to an index (0-based) to write one of them, or "
         "to 'all' to write every one, which will also write whatever else holds that value\n"},
        {"all", {7.5f, 7.5f, 7.5f},
         "[poke] writing all 3 places that match that float; anything else holding that value is being "
         "overwritten too\n"},
        {"1", {1.25f, 7.5f, 1.25f}, ""},
        {"3", {1.25f, 1.25f, 1.25f}, "[poke] VESK_POKE_WHICH=3 is past the 3 places that match that float\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which.value_or("(unset)"));
        fresh();
        for (const uint32_t o : {0x100u, 0x200u, 0x300u}) {
            put_float(kRam + o, 1.25f);
        }
        env.set("VESK_FIND_FLOAT", "1.25");
        env.set("VESK_POKE_FOUND", "7.5");
        env.set("VESK_POKE_WHICH", c.which);
        const Output out = frame(3);
        // Once however often the poke runs.
        EXPECT_EQ(out.err, c.err);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(float_at(kRam + 0x100 * static_cast<uint32_t>(i + 1)), c.after[i]) << i;
        }
    }
    fresh();
    put_float(kRam + 0x100, 1.25f);
    env.set("VESK_FIND_FLOAT", "1.25");
    env.set("VESK_POKE_FOUND", "7.5");
    env.set("VESK_POKE_WHICH", "5");
    frame();
    EXPECT_EQ(float_at(kRam + 0x100), 7.5f) << "one match is written whatever VESK_POKE_WHICH says";
}

TEST_F(Probes, TheWholeNumberScanListsTwentyFourAndHalfwordModeWidens) {
    for (uint32_t i = 0; i < 30; ++i) {
        m().store32(kRam + 0x1000 + 8 * i, static_cast<uint32_t>(-7));
    }
    env.set("VESK_FIND_INT32", "-7");
    const std::string out = frame().out;
    EXPECT_TRUE(has(out, "[find-int32] scan 0: -7 at 30 places 0x8001000 "));
    EXPECT_EQ(count_of(out, " 0x"), 24u);

    struct Case {
        const char* target;
        size_t matches;
    };
    for (const Case& c : {Case{"40000", 0}, Case{"-25536", 1}, Case{"0x9C40", 0}}) {
        SCOPED_TRACE(c.target);
        fresh();
        m().store16(kRam + 0x402, 0x9C40);
        env.set("VESK_FIND_INT16_WIDE", "");
        env.set("VESK_FIND_INT32", c.target);
        env.set("VESK_POKE_INT32", "0x12345");
        const std::string line = frame().out;
        EXPECT_TRUE(has(line, "at " + std::to_string(c.matches) + " places")) << line;
        if (c.matches == 1) {
            EXPECT_TRUE(has(line, " 0x8000402\n"));
            // Halfword mode writes the low 16 bits only.
            EXPECT_EQ(m().load32(kRam + 0x400), 0x23450000u);
        }
    }
}

kelvane::probe::CameraSample turning(float turn, float pitch = 0) {
    kelvane::probe::CameraSample s;
    s.found = true;
    s.turn = turn;
    s.pitch = pitch;
    return s;
}

TEST_F(Probes, TheStepSearchSnapshotsComparesAndNarrows) {
    env.set("VESK_FIND_STEP", "5");
    constexpr uint32_t kA = kRam + 0x100;  // steps by 5 while turning
    constexpr uint32_t kB = kRam + 0x200;  // steps by -5 once, then jumps
    constexpr uint32_t kC = kRam + 0x300;  // moves by 3
    m().store16(kA, 10);
    m().store16(kB, 0);
    m().store16(kC, 0);
    g_readings = {turning(0.5f), turning(2.0f), turning(0.0f), turning(3.0f), turning(2.0f), turning(2.0f)};
    EXPECT_EQ(frame().out, "");  // still: no snapshot
    EXPECT_EQ(frame().out, "");  // snapshot
    EXPECT_EQ(frame().out, "");  // still: waits for a turning frame
    m().store16(kA, 15);
    m().store16(kB, static_cast<uint16_t>(-5));
    m().store16(kC, 3);
    EXPECT_EQ(frame().out, "[find-step] 2 fields moved by exactly 5 0x8000100 0x8000200\n");
    EXPECT_EQ(frame().out, "");  // nothing moved: both stay
    m().store16(kA, 20);
    m().store16(kB, 100);
    EXPECT_EQ(frame().out, "[find-step] 1 left after 2 turning frames 0x8000100\n");
}

// A rotation whose entries the test plants in RAM, and a yaw angle that
// moves 2 per degree turned.
TEST_F(Probes, TheCameraSearchFindsTheBasisAndTheAngleAndWritesItsReport) {
    const fs::path report = temp / "camera.txt";
    env.set("VESK_FIND_CAMERA", "");
    env.set("VESK_FIND_CAMERA_OUT", report.string());
    constexpr uint32_t kBasisWord = kRam + 0x1000;
    constexpr uint32_t kDecoy = kRam + 0x1010;
    constexpr uint32_t kAngle = kRam + 0x2000;
    auto view_of = [](float yaw) {
        kelvane::probe::CameraSample s;
        s.view = {std::cos(yaw), 0, std::sin(yaw), 0, 0, 1, 0, 0, -std::sin(yaw), 0, std::cos(yaw), 0, 0, 0, 0, 1};
        return s;
    };
    float yaw = 0.3f;
    float angle = 10.0f;
    std::string out;
    for (int f = 0; f < 12; ++f) {
        const float turn = 2.0f + 0.5f * static_cast<float>(f % 3);
        kelvane::probe::CameraSample s = view_of(yaw);
        s.found = true;
        s.turn = turn;
        g_readings = {s};
        g_next = 0;
        put_float(kBasisWord, std::cos(yaw));
        put_float(kDecoy, f < 3 ? std::sin(yaw) : 0.77f);
        put_float(kAngle, angle);
        out += frame().out;
        yaw += 0.01f;
        angle += 2.0f * (2.0f + 0.5f * static_cast<float>((f + 1) % 3));
    }
    EXPECT_TRUE(has(out, "[find-camera] watching 32 MiB of guest RAM from 0x8000000, as float, int32 and int16\n"));
    EXPECT_TRUE(has(out, "[find-camera] basis: 2 words hold one of the camera's own numbers\n")) << out;
    EXPECT_TRUE(has(out, "[find-camera]   basis entry 0 at 0x8001000\n")) << out;
    EXPECT_TRUE(has(out, "[find-camera] basis: watching guest writes to 0x8001000\n")) << out;
    EXPECT_TRUE(has(out, "[find-camera] yaw attempt 0 (")) << out;
    EXPECT_TRUE(has(out, "[find-camera]   yaw float angle at 0x8002000 value=")) << out;
    EXPECT_TRUE(has(out, "per-degree=2\n")) << out;
    EXPECT_TRUE(has(out, "[find-camera] yaw: watching guest writes to 0x8002000 (float angle)\n")) << out;
    // The pitch never moved, so its count rests at 0 and the report is
    // rewritten every frame.
    const std::string text = program_test::read_file(report);
    EXPECT_EQ(text.rfind("# yaw: 1 words still tracking, after ", 0), 0u) << text;
    EXPECT_TRUE(has(text, "yaw float angle 0x8002000 value="));
    EXPECT_TRUE(has(text, " per_degree=2\n# pitch: 0 words still tracking, after 0 moving frames\n")) << text;
}

// A turn rate kept as a halfword (100 per degree of this frame's turn):
// frames too slow or too fast are passed over, the angle reading of the
// same word misses its way out, and a value that lags one frame still hits.
TEST_F(Probes, ATrackerSkipsFramesOutOfRangeAndNarrowsToTheRate) {
    env.set("VESK_FIND_CAMERA", "1");
    constexpr uint32_t kRate = kRam + 0x3000;
    struct Step {
        float turn;
        int16_t rate;  // what the word holds during the frame
    };
    const Step steps[] = {
        {2, 200},    // snapshot
        {0.5, 50},   // too slow for an idle tracker: the snapshot is thrown away
        {2, 200},    // snapshot again
        {3, 300},    // attempt 0: an angle and a rate reading, each as int32 and int16
        {50, 5000},  // too fast: not tested, not counted
        {2, 200},    // the rates hit, the angles miss
        {2.5, 250},
        {2, 200},    // the angles' third miss drops them
        {2, 0},      // lagging: the value before still matches
        {2, 0},
        {2, 0},
        {2, 0},      // the rates' third miss: nothing is left
    };
    std::string out;
    for (const Step& step : steps) {
        m().store16(kRate, static_cast<uint16_t>(step.rate));
        g_readings = {turning(step.turn)};
        g_next = 0;
        out += frame().out;
    }
    EXPECT_EQ(count_of(out, "[find-camera] yaw attempt "), 1u) << out;
    EXPECT_TRUE(has(out, "[find-camera] yaw attempt 0 (3 deg): 4 candidates\n")) << out;
    EXPECT_TRUE(has(out, "[find-camera] yaw: watching guest writes to 0x8003000 (int32 angle)\n")) << out;
    EXPECT_TRUE(has(out, "[find-camera] yaw after 4 moving frames (2 deg): 2 left\n"
                         "[find-camera]   yaw int32 rate at 0x8003000 value=200 per-degree=100\n"
                         "[find-camera]   yaw int16 rate at 0x8003000 value=200 per-degree=100\n"))
        << out;
    EXPECT_FALSE(has(out, "after 5 moving frames")) << out;
    EXPECT_TRUE(has(out, "[find-camera] yaw after 8 moving frames (2 deg): 0 left\n"
                         "[find-camera] yaw: that one said nothing; waiting for another\n"))
        << out;
    // 180 frames of cooldown, then a snapshot and the next attempt.
    std::string later;
    for (int f = 0; f < 182; ++f) {
        m().store16(kRate, static_cast<uint16_t>(f % 2 == 0 ? 200 : 300));
        g_readings = {turning(f % 2 == 0 ? 2.0f : 3.0f)};
        g_next = 0;
        later += frame().out;
    }
    EXPECT_TRUE(has(later, "[find-camera] yaw attempt 1 (3 deg): 4 candidates\n")) << later;
}

// In a VeskNative run of the kit race, headless over the null backend: the
// probes run after each presented frame, so what they write shows in the
// watched words of the next flip.
TEST(ProbesRun, PokesAndScansActOnTheRunningGame) {
    test_support::TempFolder temp{"vesk-probes-run"};
    const fs::path game = program_test::kit_game_folder(temp, "race_hooks");
    fs::create_directories(temp / "scratch");
    program_test::RunSetup setup;
    setup.data_dir = temp / "data";
    setup.env = {{"VESK_GE_BACKEND", "null"},
                 {"VESK_SHELL", "headless"},
                 {"VESK_POKE_FLOAT", "0x08A20040:3.5"},
                 {"VESK_FIND_INT32", "0x08AC259C"},
                 {"VESK_FIND_FLOAT", "100"},
                 {"VESK_POKE_FOUND", "250"},
                 {"VESK_POKE_WHICH", "all"},
                 {"VESK_WATCH_WORDS", "0x08A20040,0x08A12084"}};
    const program_test::ProgramResult r = program_test::run_program({game.string()}, setup, temp / "scratch");
    ASSERT_TRUE(program_test::game_ran_to_its_end(r.out)) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "[poke] 0x8a20040 <- 3.5 every frame\n"));
    // The player object and the decoy below it.
    EXPECT_TRUE(has(r.out, "[find-int32] scan 0: 145499548 at 2 places 0x8a0f03c 0x8a1003c\n")) << r.out;
    // The ship's shield maximum among the places that hold 100.
    EXPECT_TRUE(has(r.out, "[find-float] scan 0: 100 appears at ")) << r.out;
    EXPECT_TRUE(has(r.out, " 0x8a12084")) << r.out;
    EXPECT_EQ(count_of(r.out, "[find-float] scan "), 1u);
    EXPECT_TRUE(has(r.out, "[vesk] words frame 1 t=0: 0x00000000 0x42C80000\n")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[vesk\] words frame 2 t=\d+: 0x40600000 0x437A0000\n)")))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[vesk\] words frame 34 t=\d+: 0x40600000 0x437A0000\n)")));
}

}  // namespace
