// The game layer on a real kernel, runtime and guest memory: fake display
// flip and draw-sync handlers stand for the display module, and the layer's
// wrappers, added functions and per-frame hook are called as the game and
// the display flip would.
#include "app/game_layer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/store.h"
#include "core/nid_registry.h"
#include "core/runtime.h"
#include "host/shell.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "tests/app/app_test_support.h"
#include "tests/common/stub_shell.h"
#include "tests/kernel/kernel_fixture.h"
#include "ui/layer.h"

namespace {

using kernel_test::kA0;
using kernel_test::nid_of;
using kernel_test::kRa;
using kernel_test::kV0;

constexpr uint32_t kSetFrameBufNid = 0x289D82FE;
constexpr uint32_t kDrawSyncNid = 0xB287BD61;
// Guest words that decide whether a race is on. The cases show both values must lie from
// 0x08800000 up to, but not including, 0x0A000000; the second is also the base address of the
// record the race options write to.
constexpr uint32_t kRaceWordA = 0x08A8C5F4;
constexpr uint32_t kRaceRecordWord = 0x08A8E960;
constexpr uint32_t kViewSetup = 0x08A31148;
constexpr uint32_t kRaceCamera = 0x088402C0;
// The float at kViewBase times the picture's aspect gives the float the layer stores at
// kViewWidth: a base of 2.0 at 16:9 gives about 3.5556.
constexpr uint32_t kViewBase = 0x08B1FB18;
constexpr uint32_t kViewWidth = 0x08B1FB14;
// 480/272 is 1.76471 and 16/9 is 1.77778, so the two shapes differ by only about 0.013. The match
// against the PSP's shape must be tighter than that; the cases below use an offset of 0.00005 that
// still counts as equal.
constexpr float kPsp = 480.0f / 272.0f;
constexpr float kWide = 16.0f / 9.0f;
// The install lines of the two race options switched off, so that the race
// words of the display-rate cases write nothing.
const std::string kRaceOptionsOff = "[vesk] sixty fps: off\n[vesk] smooth flashes: off\n";

// Every switch the layer reads and the game options' overrides: cleared for
// each case and put back afterwards.
constexpr const char* kVariables[] = {
    "VESK_PACED_FROM",    "VESK_EXIT_AT_FRAME",  "VESK_FRAME_LOG",     "VESK_DISPLAY_HZ",
    "VESK_DISPLAY_MARGIN", "VESK_TRACE_ASPECT",  "VESK_SIXTY_FPS",     "VESK_SMOOTH_FLASHES",
    "VESK_DISPLAY_RATE",  "VESK_SPRITE_UPSCALE", "VESK_TEXTURE_DETAIL", "VESK_DATA_DIR",
};

// A shell whose refresh rate is fixed by the case. The layer asks it for the rate when
// VESK_DISPLAY_HZ is unset or is not a number, as the "fast" case shows.
class FakeShell : public test_support::StubShell {
public:
    explicit FakeShell(float rate) : rate_(rate) {}
    float display_refresh() override { return rate_; }

private:
    float rate_;
};

// The aspect trace's clock, moved by hand.
int64_t g_now_ns = 0;
int64_t fake_now() { return g_now_ns; }

// What the game's translated view set-up saw.
struct ViewCalls {
    // Calls that reached game_view, the function registered first at kViewSetup; f13 holds the
    // aspect argument of the latest one, after any change by the override.
    int game = 0;
    int decoys = 0;
    float f13 = 0;
};
// Global because the corpus functions are plain function pointers and cannot capture the fixture.
// fresh() clears it, so counts do not leak between cases.
ViewCalls g_view;

void game_view(ambrel::CorpusRuntime&, ambrel::AllegrexContext& context) {
    ++g_view.game;
    g_view.f13 = context.fpr[13];
}
// Stands at every registered address that must not be picked, so a nonzero count means the
// override handed the call to the wrong function.
void decoy_view(ambrel::CorpusRuntime&, ambrel::AllegrexContext&) { ++g_view.decoys; }
void original_view(ambrel::CorpusRuntime&, ambrel::AllegrexContext&) {}

// A corpus registration as the generated code makes it: units first, then
// functions, the view set-up among them and registered twice.
void registration_with_view(ambrel::CorpusRuntime& runtime) {
    const ambrel::CorpusHostApi& host = *runtime.host_api;
    // ASSERT in a void function returns from that function alone: on a version mismatch nothing is
    // registered, the test is marked failed and its body carries on.
    ASSERT_EQ(host.version, 1u);
    host.register_unit(runtime, 0, 0x08804000, 0x4000, decoy_view, nullptr);
    host.register_function(runtime, 0x08A30000, decoy_view, "FUN_08a30000");
    host.register_function(runtime, kViewSetup, game_view, "FUN_08a31148");
    // Second registration of the same address. The override has to keep the first one, game_view;
    // keeping the last would raise the decoy count instead.
    host.register_function(runtime, kViewSetup, decoy_view, "FUN_08a31148_again");
    host.register_function(runtime, 0x08A31200, decoy_view, "FUN_08a31200");
}

void registration_without_view(ambrel::CorpusRuntime& runtime) {
    runtime.host_api->register_function(runtime, 0x08A30000, decoy_view, "FUN_08a30000");
}

// Fixture for the layer's cases. A case calls fresh(), sets switches and options, then calls
// install(); that order matters, since fresh() wipes the settings and the registration output
// already depends on them. After it, call() reaches the layer's wrappers instead of the bare
// fakes.
class GameLayer : public kernel_test::KernelTest {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            // Each guard remembers the value the variable had before the test. They are created
            // once, ahead of fresh(), so the later setenv and unsetenv calls of a case do not
            // disturb what is restored.
            variables_.push_back(std::make_unique<kelvane::test::ScopedVariable>(name, nullptr));
        }
        // fresh() also runs the base class's SetUp, which is why it is not called here.
        fresh();
    }

    void TearDown() override {
        // The layer is a singleton holding a raw pointer, and the shells of the cases are locals,
        // so the pointer must not outlive the test.
        kelvane::ui::Layer::get().shell = nullptr;
        kelvane::reset_game_layer_for_tests();
        kelvane::settings::reset_store_for_tests();
        // The registrar was built on r() and its fake handlers capture this fixture, so it goes
        // before the base class takes the kernel and runtime down.
        registrar.reset();
        KernelTest::TearDown();
    }

    // A new kernel, runtime and registrar with the fake handlers bound, the
    // layer forgotten, no switch set and every game option at its default.
    void fresh(bool bind_frame = true, bool bind_draw = true) {
        // The old registrar goes before the runtime it was built on. On the call from SetUp there
        // is none yet, and KernelTest::TearDown then runs ahead of the first KernelTest::SetUp, so
        // the base must tolerate that.
        registrar.reset();
        KernelTest::TearDown();
        KernelTest::SetUp();
        // VESK_DATA_DIR is in the list too, so it has to be set again after this loop, pointing at
        // the temporary folder.
        for (const char* name : kVariables) {
            ::unsetenv(name);
        }
        ::setenv("VESK_DATA_DIR", data_.path().c_str(), 1);
        kelvane::settings::reset_store_for_tests();
        kelvane::reset_game_layer_for_tests();
        kelvane::ui::Layer::get().shell = nullptr;
        g_view = ViewCalls{};
        g_now_ns = 0;
        presented = 0;
        stopped_while_presenting = false;
        draw_syncs = 0;
        kernel_test::add_builtin_nids(r());
        registrar = std::make_unique<kelvane::HleRegistrar>(r());
        if (bind_frame) {
            registrar->bind("sceDisplay", kSetFrameBufNid,
                            [this](ambrel::Runtime& runtime, ambrel::AllegrexContext& context) {
                                ++presented;
                                // Sticky over all flips of the case. It turns true if the runtime
                                // was already stopped when a flip arrived here, which would mean
                                // the wrapper stopped it before presenting.
                                stopped_while_presenting |= runtime.stopped();
                                k().finish(context, 0);
                            });
        }
        if (bind_draw) {
            registrar->bind("sceGe_user", kDrawSyncNid,
                            [this](ambrel::Runtime&, ambrel::AllegrexContext& context) {
                                ++draw_syncs;
                                k().finish(context, 0);
                            });
        }
        start_loader();
    }

    // A null value unsets the variable, which lets the case tables tell an unset switch from an
    // empty one.
    void set(const char* name, const char* value) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }

    // Finds the option by name and writes the value at the same index of the current settings, so
    // the two lists must stay in the same order. Call it before install(), whose output depends on
    // the options.
    void set_option(const char* name, uint32_t value) {
        const auto options = kelvane::enhancements::options();
        for (size_t i = 0; i < options.size(); ++i) {
            if (std::string(options[i].name) == name) {
                kelvane::settings::current().game_options.at(i) = value;
                return;
            }
        }
        // FAIL returns from this helper only; the test is marked failed but its body goes on.
        FAIL() << "no game option " << name;
    }

    // The output of the layer's registration.
    std::string install() {
        // GoogleTest allows one stdout capture at a time, so install(), flips(), draw_sync() and
        // frame() must not be nested or called while a test holds its own capture.
        testing::internal::CaptureStdout();
        kelvane::register_vesk_hle(*registrar);
        return testing::internal::GetCapturedStdout();
    }

    // Looks the handler up on each call instead of keeping it, so after install() it gets whatever
    // the layer bound over the fake.
    void call(const char* module, uint32_t nid) {
        const ambrel::HleHandler handler = registrar->bound_function(module, nid);
        ASSERT_TRUE(static_cast<bool>(handler)) << module;
        handler(r(), call_from(kernel_test::return_of(1)));
    }

    std::string flips(uint64_t count) {
        testing::internal::CaptureStdout();
        // Ends early once the runtime stops, as the game would make no more flips. With a stop at
        // flip 3 and a count of 5, presented ends at 3.
        for (uint64_t i = 0; i < count && !r().stopped(); ++i) {
            call("sceDisplay", kSetFrameBufNid);
        }
        return testing::internal::GetCapturedStdout();
    }

    std::string draw_sync() {
        testing::internal::CaptureStdout();
        call("sceGe_user", kDrawSyncNid);
        return testing::internal::GetCapturedStdout();
    }

    std::string frame(float aspect) {
        testing::internal::CaptureStdout();
        kelvane::aspect::view_aspect_frame(r(), aspect);
        return testing::internal::GetCapturedStdout();
    }

    void race_words(uint32_t a, uint32_t record) {
        r().memory.store32(kRaceWordA, a);
        r().memory.store32(kRaceRecordWord, record);
    }

    // Guest memory holds floats as their 32-bit patterns, so these helpers copy bits and do not
    // convert the number.
    float load_float(uint32_t address) { return std::bit_cast<float>(r().memory.load32(address)); }
    void store_float(uint32_t address, float value) {
        r().memory.store32(address, std::bit_cast<uint32_t>(value));
    }

    std::unique_ptr<kelvane::HleRegistrar> registrar;
    int presented = 0;
    bool stopped_while_presenting = false;
    int draw_syncs = 0;

private:
    // Declared before variables_, so it is destroyed after them: VESK_DATA_DIR has its old value
    // back before the folder it pointed to goes.
    kelvane::test::TempFolder data_;
    // Put back as the case found them when the fixture goes.
    std::vector<std::unique_ptr<kelvane::test::ScopedVariable>> variables_;
};

TEST_F(GameLayer, ExitAtFrameStopsAfterThatFlipIsPresented) {
    struct Case {
        const char* value;
        uint64_t flips;
        uint64_t stop_at;  // 0: never
    };
    // The number is read from the leading digits, so "2 frames" stops at 2, while 0, text without
    // digits and an unset variable all mean no stop.
    const Case cases[] = {
        {"1", 3, 1}, {"3", 5, 3}, {"2 frames", 4, 2}, {"0", 5, 0}, {nullptr, 5, 0}, {"x", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        fresh();
        set("VESK_EXIT_AT_FRAME", c.value);
        install();
        // For "3" with 5 flips, the third flip is presented, the line is printed and the runtime
        // stops, so flips 4 and 5 are not made.
        const std::string out = flips(c.flips);
        if (c.stop_at == 0) {
            EXPECT_FALSE(r().stopped());
            EXPECT_EQ(presented, static_cast<int>(c.flips));
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(r().stop_reason(), "VESK_EXIT_AT_FRAME reached");
            EXPECT_EQ(presented, static_cast<int>(c.stop_at));
            EXPECT_EQ(out, "[vesk] exit at frame " + std::to_string(c.stop_at) + "\n");
        }
        // The stop has to come after the wrapped handler has run; otherwise the last frame asked
        // for would not be shown.
        EXPECT_FALSE(stopped_while_presenting);
    }
}

TEST_F(GameLayer, FrameLogPrintsEveryMultiple) {
    struct Case {
        const char* value;
        uint64_t flips;
        const char* out;
    };
    // "7x" is read as 7 and prints at 7 and 14 within 20 flips, the next multiple being 21. Zero
    // and text without digits turn the log off; zero must not reach a division.
    const Case cases[] = {
        {"60", 180, "[vesk] frame 60\n[vesk] frame 120\n[vesk] frame 180\n"},
        {"7x", 20, "[vesk] frame 7\n[vesk] frame 14\n"},
        {"0", 30, ""},
        {"none", 30, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        fresh();
        set("VESK_FRAME_LOG", c.value);
        install();
        EXPECT_EQ(flips(c.flips), c.out);
        EXPECT_EQ(presented, static_cast<int>(c.flips));
    }
}

// This switch is parsed strictly, unlike the exit and frame-log ones: "12x" is refused as a whole,
// with a message, and leaves pacing untouched.
TEST_F(GameLayer, PacedFromSwitchesPacingAtItsFlip) {
    struct Case {
        const char* value;
        std::string install_out;
        // What pacing holds after registration. No value means the layer did not touch it, which
        // differs from false, unpaced.
        std::optional<bool> after_install;
        uint64_t switch_flip;  // the flip that prints the paced-from line; 0 none
    };
    const Case cases[] = {
        {"0", "[vesk] VESK_PACED_FROM=0: paced to real time from the start\n", true, 0},
        {"300", "[vesk] VESK_PACED_FROM=300: unpaced until that flip, paced to real time from it\n",
         false, 300},
        {"12x", "[vesk] VESK_PACED_FROM=12x is not a flip number; ignored\n", std::nullopt, 0},
        {"-1", "[vesk] VESK_PACED_FROM=-1 is not a flip number; ignored\n", std::nullopt, 0},
        {"", "", std::nullopt, 0},
        {nullptr, "", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        fresh();
        set("VESK_PACED_FROM", c.value);
        // Starting from no pacing value and a set anchor makes both effects visible: a valid
        // switch fills pacing in and drops the anchor, while an ignored or empty one leaves both
        // as they were.
        k().pacing.reset();
        k().pacing_anchored = true;
        EXPECT_EQ(install(), c.install_out + "[vesk] display rate: off\n");
        EXPECT_EQ(k().pacing, c.after_install);
        EXPECT_EQ(k().pacing_anchored, !c.after_install.has_value());

        std::vector<uint64_t> wrong;  // flips after which pacing or its anchor is not as expected
        testing::internal::CaptureStdout();
        for (uint64_t flip = 1; flip <= 302; ++flip) {
            // Gives each flip its own clock value, so the t= field of the printed line shows when
            // the switch took place: flip 300 gives 300000.
            k().clock_us = 1000 * flip;
            // The anchor is set again before each flip, so a cleared one afterwards can only come
            // from that flip.
            k().pacing_anchored = true;
            const std::optional<bool> before = k().pacing;
            call("sceDisplay", kSetFrameBufNid);
            std::optional<bool> expected = c.after_install;
            if (c.switch_flip != 0) {
                // With 300, flips 1 to 299 expect false and flip 300 itself is already paced.
                expected = flip >= c.switch_flip;
            }
            // The anchor must be dropped exactly when pacing changes, so real time is measured
            // afresh from that point. At flip 300 pacing goes from false to true and the anchor
            // must be clear; at the others it must still be set.
            if (k().pacing != expected || k().pacing_anchored != (before == k().pacing)) {
                wrong.push_back(flip);
            }
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(wrong, std::vector<uint64_t>{});
        const std::string line =
            c.switch_flip != 0 ? "[vesk] paced from frame 300 t=300000\n" : "";
        EXPECT_EQ(out, line);
    }
}

TEST_F(GameLayer, DisplayRateFollowsTheDisplayInARace) {
    const std::string prefix = "[vesk] display rate: ";
    const std::string off = prefix + "off\n";
    // The line printed while the race words do not show a race: at registration and again on
    // leaving one.
    auto outside = [&](const char* hz, const char* game, const char* margin) {
        return prefix + hz + " Hz display, the game at " + game + " Hz in a race (margin " +
               margin + "), the PSP's 59.94 Hz outside one\n";
    };
    // The line printed on entering a race, with the vblank period now in force.
    auto inside = [&](const char* hz, const char* game, const char* margin, const char* period) {
        return prefix + hz + " Hz display, the game at " + game + " Hz (margin " + margin + ", " +
               period + " us a vblank)\n";
    };
    struct Case {
        const char* hz;
        const char* margin;
        std::optional<float> shell;
        uint32_t option;
        std::string install_out;
        std::string race_out;
        uint64_t race_period;
    };
    // The period is 1000000 / (rate × (1 − margin)), rounded, and the printed game rate is worked
    // back from it: 144 × 0.995 = 143.28 gives 6979 us, which prints as 143.29. A rate of 300 is
    // held to 240, 60 and 60.5 leave the feature off, and margins of 0.5 and -0.1 fall back to
    // 0.005, while 0 is accepted.
    const Case cases[] = {
        {"60", nullptr, std::nullopt, 1, off, "", 16683},
        {"60.5", nullptr, std::nullopt, 1, off, "", 16683},
        {"120", nullptr, std::nullopt, 1, outside("120", "119.40", "0.005"),
         inside("120", "119.40", "0.005", "8375"), 8375},
        {"144", nullptr, std::nullopt, 1, outside("144", "143.29", "0.005"),
         inside("144", "143.29", "0.005", "6979"), 6979},
        {"300", nullptr, std::nullopt, 1, outside("240", "238.78", "0.005"),
         inside("240", "238.78", "0.005", "4188"), 4188},
        {"120", "0.5", std::nullopt, 1, outside("120", "119.40", "0.005"),
         inside("120", "119.40", "0.005", "8375"), 8375},
        {"120", "-0.1", std::nullopt, 1, outside("120", "119.40", "0.005"),
         inside("120", "119.40", "0.005", "8375"), 8375},
        {"120", "0", std::nullopt, 1, outside("120", "120.00", "0"),
         inside("120", "120.00", "0", "8333"), 8333},
        {"144", nullptr, std::nullopt, 0, off, "", 16683},
        {nullptr, nullptr, 144.0f, 1, outside("144", "143.29", "0.005"),
         inside("144", "143.29", "0.005", "6979"), 6979},
        {"fast", nullptr, 120.0f, 1, outside("120", "119.40", "0.005"),
         inside("120", "119.40", "0.005", "8375"), 8375},
        {"0", nullptr, 59.94f, 1, off, "", 16683},
        {nullptr, nullptr, 0.0f, 1, off, "", 16683},
        {nullptr, nullptr, std::nullopt, 1, off, "", 16683},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hz != nullptr ? c.hz : "(unset)") + " margin " +
                     (c.margin != nullptr ? c.margin : "(unset)") + " shell " +
                     (c.shell ? std::to_string(*c.shell) : "none"));
        fresh();
        set("VESK_DISPLAY_HZ", c.hz);
        set("VESK_DISPLAY_MARGIN", c.margin);
        // Lives for one pass of the loop, and the layer sees it only by pointer, so the pointer is
        // cleared again at the end of the pass.
        std::optional<FakeShell> shell;
        if (c.shell) {
            shell.emplace(*c.shell);
            kelvane::ui::Layer::get().shell = &*shell;
        }
        set_option("display_rate", c.option);
        set_option("sixty_fps", 0);
        set_option("smooth_flashes", 0);
        // A value no case expects, so the 16683 checked after install() must have been written by
        // the registration, even where the feature is off. 16683 us is one vblank at 59.94 Hz.
        k().vblank_period_us = 1;
        EXPECT_EQ(install(), kRaceOptionsOff + c.install_out);
        EXPECT_EQ(k().vblank_period_us, 16683u);

        race_words(0x08900000, 0x09000000);
        // The race words are looked at in the draw-sync wrapper, so the new period takes effect on
        // this call and not when the words are stored.
        EXPECT_EQ(draw_sync(), c.race_out);
        EXPECT_EQ(k().vblank_period_us, c.race_period);
        // The wrapper must still pass the call on to the handler it replaced, once.
        EXPECT_EQ(draw_syncs, 1);
        kelvane::ui::Layer::get().shell = nullptr;
    }
}

TEST_F(GameLayer, DisplayRateModeFollowsTheRaceWords) {
    const std::string outside =
        "[vesk] display rate: 120 Hz display, the game at 119.40 Hz in a race (margin 0.005), "
        "the PSP's 59.94 Hz outside one\n";
    const std::string inside =
        "[vesk] display rate: 120 Hz display, the game at 119.40 Hz (margin 0.005, 8375 us a "
        "vblank)\n";
    struct Step {
        uint32_t word_a;
        uint32_t record;
        std::string out;
        uint64_t period;
    };
    // The steps share one installation, and each starts from the mode the last one left. A line is
    // printed only when the mode changes: the second identical race step and the step from outside
    // to outside are silent. 0x08800000 and 0x09FFFFFF are the lowest and highest values that
    // count; 0x087FFFFF and 0x0A000000 do not.
    const Step steps[] = {
        {0, 0, "", 16683},
        {0x08900000, 0x09000000, inside, 8375},
        {0x08900000, 0x09000000, "", 8375},
        {0x0A000000, 0x09000000, outside, 16683},
        {0x08900000, 0x087FFFFF, "", 16683},
        {0x08800000, 0x09FFFFFF, inside, 8375},
        {0x08800000, 0xFFFFFFFF, outside, 16683},
    };
    set("VESK_DISPLAY_HZ", "120");
    set_option("sixty_fps", 0);
    set_option("smooth_flashes", 0);
    EXPECT_EQ(install(), kRaceOptionsOff + outside);
    for (const Step& step : steps) {
        SCOPED_TRACE(ambrel::hex32(step.word_a) + " " + ambrel::hex32(step.record));
        race_words(step.word_a, step.record);
        EXPECT_EQ(draw_sync(), step.out);
        EXPECT_EQ(k().vblank_period_us, step.period);
    }
}

TEST_F(GameLayer, RaceOptionsWriteOnlyInsideTheRaceRecord) {
    constexpr uint32_t kRamEnd = 0x0A000000;
    struct Case {
        uint32_t sixty;
        uint32_t smooth;
        uint32_t word_a;
        uint32_t record;
        uint8_t mode;  // the race's frame-rate byte before the call
        // Whether the sixty fps option must change the mode byte from 0 to 1. It needs both race
        // words in range; a byte that is already 1 gives no write and no line.
        bool sets_mode;
        // Whether the smooth flashes option must zero the flash word. It needs the mode byte to be
        // 1, and with both options on the byte set in the same call is enough, so sixty fps has to
        // act first.
        bool clears_flash;
    };
    // The end-of-RAM cases follow from the two offsets. Record 0x09FFEE90 puts the mode byte at
    // 0x09FFFFFC, still inside, but the flash word at 0x0A00000C, outside. Record 0x09FFEE80 puts
    // the flash word at 0x09FFFFFC, where its four bytes just fit.
    const Case cases[] = {
        {1, 0, 0x08900000, 0x09000000, 0, true, false},
        {1, 1, 0x08900000, 0x09000000, 0, true, true},
        {0, 1, 0x08900000, 0x09000000, 0, false, false},
        {0, 1, 0x08900000, 0x09000000, 1, false, true},
        {1, 0, 0x08900000, 0x09000000, 1, false, false},
        {0, 0, 0x08900000, 0x09000000, 1, false, false},
        // Not in a race: sixty fps waits, smooth flashes needs only the record.
        {1, 1, 0x08000000, 0x09000000, 0, false, false},
        {1, 1, 0x00000000, 0x09000000, 1, false, true},
        // A record below user RAM, or too close to its end.
        {1, 1, 0x08900000, 0x087FFFFF, 0, false, false},
        {1, 1, 0x08900000, 0x09FFEE90, 0, true, false},
        {1, 1, 0x08900000, 0x09FFEE90, 1, false, false},
        {1, 1, 0x08900000, 0x09FFEE80, 1, false, true},
        {1, 1, 0x08900000, 0x09FFFFFF, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sixty) + std::to_string(c.smooth) + " " +
                     ambrel::hex32(c.word_a) + " " + ambrel::hex32(c.record) + " mode " +
                     std::to_string(c.mode));
        fresh();
        set_option("sixty_fps", c.sixty);
        set_option("smooth_flashes", c.smooth);
        set_option("display_rate", 0);
        const std::string install_out =
            std::string(c.sixty == 0 ? "[vesk] sixty fps: off\n" : "") +
            (c.smooth == 0 ? "[vesk] smooth flashes: off\n" : "") + "[vesk] display rate: off\n";
        EXPECT_EQ(install(), install_out);

        race_words(c.word_a, c.record);
        // Sums are kept in 64 bits so that comparing them with the end of RAM cannot be upset by a
        // wrapped address.
        const uint64_t mode_at = uint64_t{c.record} + 0x116C;
        const uint64_t flash_at = uint64_t{c.record} + 0x117C;
        if (mode_at < kRamEnd) {
            r().memory.store8(static_cast<uint32_t>(mode_at), c.mode);
        }
        // The word needs all four of its bytes inside RAM; the nonzero pattern makes a clear
        // visible.
        if (flash_at + 4 <= kRamEnd) {
            r().memory.store32(static_cast<uint32_t>(flash_at), 0xDEADBEEF);
        }
        // A copy of all guest memory, to which only the permitted changes are applied. Comparing
        // the whole of it after the call catches a stray write anywhere, not just at the two
        // fields.
        std::vector<uint8_t> expected = r().memory.bytes();
        // Index 0 of the byte array is guest address 0x08000000, and at() throws on an address
        // outside the array.
        auto ram = [&](uint64_t address) -> uint8_t& { return expected.at(address - 0x08000000); };
        if (c.sets_mode) {
            ram(mode_at) = 1;
        }
        if (c.clears_flash) {
            for (uint64_t i = 0; i < 4; ++i) {
                ram(flash_at + i) = 0;
            }
        }
        const std::string out =
            std::string(c.sets_mode ? "[vesk] sixty fps: on (game.sixty_fps)\n" : "") +
            (c.clears_flash ? "[vesk] smooth flashes: on (game.smooth_flashes)\n" : "");
        EXPECT_EQ(draw_sync(), out);
        EXPECT_TRUE(r().memory.bytes() == expected);
        EXPECT_EQ(draw_syncs, 1);

        if (c.clears_flash) {
            // The pattern is put back to show that the flash word is cleared on every draw sync,
            // though its line is printed only the first time. The mode byte needs no such step, as
            // it stays 1.
            r().memory.store32(static_cast<uint32_t>(flash_at), 0xDEADBEEF);
        }
        EXPECT_EQ(draw_sync(), "") << "the on lines are printed once";
        EXPECT_TRUE(r().memory.bytes() == expected);
    }
}

TEST_F(GameLayer, AddedFunctions) {
    constexpr uint32_t kUnknown = 0xFFFF0000;  // stands for the timer's UID plus 1000
    constexpr uint32_t kTimer = 0xFFFF0001;    // stands for the timer's UID
    constexpr uint32_t kBuffer = 0x09100000;
    constexpr uint32_t kCount = 0x09100100;
    constexpr uint32_t kSchedule = 0x09100200;
    constexpr uint32_t kClock = 0x09100300;
    struct Case {
        const char* module;
        const char* name;
        std::vector<uint32_t> args;
        uint32_t v0;
        std::optional<uint64_t> schedule;  // of the timer afterwards, with its handler set
        std::vector<std::pair<uint32_t, uint32_t>> words;  // changed guest words
    };
    // A null schedule pointer gives a schedule of 0 yet still sets the handler. The ID list
    // reports a count of 0 and leaves the buffer alone, and null count and clock pointers are
    // accepted with nothing written.
    const Case cases[] = {
        {"ThreadManForUser", "sceKernelSetVTimerHandler", {kUnknown, kSchedule, 0x08812340, 7},
         0x800201C1, std::nullopt, {}},
        {"ThreadManForUser", "sceKernelSetVTimerHandler", {kTimer, 0, 0x08812340, 7}, 0, 0, {}},
        {"ThreadManForUser", "sceKernelSetVTimerHandler", {kTimer, kSchedule, 0x08812340, 7}, 0,
         0x100000002, {}},
        {"ThreadManForUser", "sceKernelGetThreadmanIdList", {1, kBuffer, 64, 0}, 0, std::nullopt,
         {}},
        {"ThreadManForUser", "sceKernelGetThreadmanIdList", {1, kBuffer, 64, kCount}, 0,
         std::nullopt, {{kCount, 0}}},
        {"ThreadManForUser", "sceKernelUSec2SysClock", {1234567, kClock}, 0, std::nullopt,
         {{kClock, 1234567}, {kClock + 4, 0}}},
        {"ThreadManForUser", "sceKernelUSec2SysClock", {5, 0}, 0, std::nullopt, {}},
        {"ThreadManForUser", "sceKernelRotateThreadReadyQueue", {}, 0, std::nullopt, {}},
        {"UtilsForUser", "sceKernelGetGPI", {}, 0, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        install();
        // The UID is known only at run time, so the table uses placeholders for it. 1000 above it
        // no timer exists, which gives the unknown-timer error 0x800201C1.
        const int32_t uid = k().next_uid++;
        kelvane::VTimer timer;
        // A mark that no case asks for: finding it afterwards proves the call left the timer
        // alone.
        timer.schedule = 0x55;
        k().vtimers[uid] = timer;
        // Covers all four guest areas used by the table, from 0x09100000 to 0x091003FF, so that
        // even a written zero shows up against the fill.
        for (uint32_t i = 0; i < 0x400; i += 4) {
            r().memory.store32(kBuffer + i, 0xFFFFFFFF);
        }
        // The schedule is a 64-bit value stored low word first: low 2 and high 1 read back as
        // 0x100000002.
        r().memory.store32(kSchedule, 2);
        r().memory.store32(kSchedule + 4, 1);
        std::vector<uint8_t> expected = r().memory.bytes();
        for (const auto& [address, value] : c.words) {
            for (uint32_t i = 0; i < 4; ++i) {
                // Guest words are little-endian: 1234567 is 0x0012D687 and is expected as the
                // bytes 87 D6 12 00.
                expected.at(address - 0x08000000 + i) = static_cast<uint8_t>(value >> (8 * i));
            }
        }

        ambrel::AllegrexContext& context = call_from(kernel_test::return_of(1));
        for (size_t i = 0; i < c.args.size(); ++i) {
            uint32_t arg = c.args[i];
            // Swaps the placeholders for the real UID or the unknown one; other arguments go
            // through unchanged into consecutive registers from a0.
            arg = arg == kTimer ? static_cast<uint32_t>(uid)
                                : arg == kUnknown ? static_cast<uint32_t>(uid + 1000) : arg;
            context.gpr[kA0 + i] = arg;
        }
        const ambrel::HleHandler handler =
            registrar->bound_function(c.module, nid_of(c.module, c.name));
        ASSERT_TRUE(static_cast<bool>(handler));
        handler(r(), context);
        EXPECT_EQ(ctx().gpr[kV0], c.v0);
        EXPECT_TRUE(r().memory.bytes() == expected);
        const kelvane::VTimer& after = k().vtimers.at(uid);
        if (c.schedule) {
            EXPECT_EQ(after.schedule, *c.schedule);
            // The handler address and the common value are the third and fourth arguments of the
            // call.
            EXPECT_EQ(after.handler, 0x08812340u);
            EXPECT_EQ(after.common, 7u);
        } else {
            EXPECT_EQ(after.schedule, 0x55u);
            EXPECT_EQ(after.handler, 0u);
            EXPECT_EQ(after.common, 0u);
        }
    }
}

TEST_F(GameLayer, MissingHandlersAreNotWrapped) {
    struct Case {
        bool frame;
        bool draw;
        std::string out;
    };
    // Without a draw-sync handler there is nothing to drive the race options or the display rate,
    // so none of their lines are printed, not even the "off" ones.
    const Case cases[] = {
        {true, true, "[vesk] display rate: off\n"},
        {false, true, "[vesk] display rate: off\n"},
        {true, false, ""},
        {false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frame) + std::to_string(c.draw));
        fresh(c.frame, c.draw);
        set("VESK_EXIT_AT_FRAME", "1");
        set_option("sixty_fps", 0);
        EXPECT_EQ(install(), c.draw ? "[vesk] sixty fps: off\n" + c.out : c.out);
        // An absent handler must stay absent: binding a wrapper around nothing would make the
        // import look implemented.
        EXPECT_EQ(registrar->bound("sceDisplay", kSetFrameBufNid), c.frame);
        EXPECT_EQ(registrar->bound("sceGe_user", kDrawSyncNid), c.draw);
        if (c.frame) {
            flips(1);
            EXPECT_EQ(r().stop_reason(), "VESK_EXIT_AT_FRAME reached");
        }
        // The added functions do not depend on either handler and are bound in all four cases.
        EXPECT_TRUE(registrar->bound("UtilsForUser", nid_of("UtilsForUser",
                                                                          "sceKernelGetGPI")));
    }
}

TEST_F(GameLayer, AspectOverrideInstallsOnlyForAnotherShape) {
    const std::string not_found =
        "[aspect] FUN_08a31148 not found among the recompiled functions: the 3D view keeps the "
        "PSP's shape\n";
    struct Case {
        const char* trace;
        float aspect;
        bool runtime_function;  // something is registered at the view set-up
        void (*registration)(ambrel::CorpusRuntime&);
        bool tries;
    };
    // An attempt is made when the picture differs from the PSP's shape or the trace is on; an
    // empty or "0" trace counts as off. It succeeds only if the runtime has a function at the
    // address and the corpus registers one there too, so the trying cases each lack one of the
    // two.
    const Case cases[] = {
        {nullptr, kPsp, true, registration_with_view, false},
        {"0", kPsp, true, registration_with_view, false},
        {"", kPsp, true, registration_with_view, false},
        {"1", kPsp, false, registration_with_view, true},
        {nullptr, kWide, false, registration_with_view, true},
        {nullptr, kWide, true, registration_without_view, true},
        {nullptr, kWide, true, nullptr, true},  // the linked corpus, which is empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.trace != nullptr ? c.trace : "(unset)") + " " +
                     std::to_string(c.aspect));
        fresh();
        // Comes after fresh(), which resets the layer without these arguments and would drop them.
        kelvane::reset_game_layer_for_tests(c.registration, fake_now);
        set("VESK_TRACE_ASPECT", c.trace);
        if (c.runtime_function) {
            r().register_function(kViewSetup, original_view, "original");
        }
        std::string out;
        // Three frames but at most one message: a failed attempt is not repeated on each frame.
        for (int i = 0; i < 3; ++i) {
            out += frame(c.aspect);
        }
        EXPECT_EQ(out, c.tries ? not_found : "");
        if (c.runtime_function) {
            const ambrel::Runtime::FunctionEntry* entry =
                ambrel::RuntimeInternals::lookup_entry(r(), kViewSetup);
            ASSERT_NE(entry, nullptr);
            // After a failed attempt the runtime's own entry must still be in place, not half
            // replaced.
            EXPECT_EQ(entry->name, "original");
        } else {
            EXPECT_FALSE(r().has_function(kViewSetup));
        }
        EXPECT_EQ(g_view.game + g_view.decoys, 0);
    }
}

TEST_F(GameLayer, AspectOverrideWidensThePspAspectAndCountsCalls) {
    kelvane::reset_game_layer_for_tests(registration_with_view, fake_now);
    set("VESK_TRACE_ASPECT", "1");
    r().register_function(kViewSetup, original_view, "original");
    auto report = [](int race, int race_widened, int other, int other_widened,
                     const char* aspect) {
        return "[aspect] calls: race camera " + std::to_string(race) + " (" +
               std::to_string(race_widened) + " widened), other " + std::to_string(other) + " (" +
               std::to_string(other_widened) + " widened); view aspect " + aspect + "\n";
    };

    // The first frame installs the override and reports at once, with all counts at zero, though
    // the clock still stands at 0.
    EXPECT_EQ(frame(kWide),
              "[aspect] FUN_08a31148 overridden: the 3D view takes the picture's shape\n" +
                  report(0, 0, 0, 0, "1.77778"));
    const ambrel::Runtime::FunctionEntry* entry =
        ambrel::RuntimeInternals::lookup_entry(r(), kViewSetup);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "vesk::perspective");
    EXPECT_EQ(entry->function, &vesk::perspective);

    struct Call {
        uint32_t ra;
        float f13;
        float seen;
    };
    // Runs each call through the runtime's entry, so it passes the override first. The count must
    // rise by exactly one per call, and f13 shows what the override handed on. The ASSERT leaves
    // only this lambda.
    auto run_calls = [&](std::initializer_list<Call> calls) {
        for (const Call& call : calls) {
            ctx().gpr[kRa] = call.ra;
            ctx().fpr[13] = call.f13;
            const int before = g_view.game;
            ASSERT_TRUE(r().invoke_isolated_aot(kViewSetup, ctx()));
            EXPECT_EQ(g_view.game, before + 1);
            EXPECT_EQ(g_view.f13, call.seen) << ambrel::hex32(call.ra) << " " << call.f13;
        }
    };
    // Calls are sorted by return address into race camera and other. Within each pair only the
    // aspect that matches the PSP's is replaced: 1.76476 lies close enough and becomes 1.77778,
    // while 1.0 and 1.33 pass unchanged. That makes 2 calls and 1 widened on each side.
    run_calls({
        {kRaceCamera, kPsp, kWide},
        {kRaceCamera, 1.0f, 1.0f},
        {0x08800000, kPsp + 0.00005f, kWide},
        {0x08800000, 1.33f, 1.33f},
    });
    EXPECT_EQ(g_view.decoys, 0) << "the first registration of the address is the game's";

    EXPECT_EQ(frame(kWide), "") << "at most one report a second";
    // One full second is enough for the next report.
    g_now_ns += 1'000'000'000;
    EXPECT_EQ(frame(kWide), report(2, 1, 2, 1, "1.77778"));

    g_now_ns += 1'000'000'000;
    // Counts are running totals and are not cleared by a report: with no calls in between, the
    // same numbers return and only the aspect changes.
    EXPECT_EQ(frame(kPsp), report(2, 1, 2, 1, "1.76471"));
    // With the picture back at the PSP's shape the override stays in place and still counts calls,
    // but has nothing to widen: the totals go to 3 while the widened counts stay at 1.
    run_calls({{kRaceCamera, kPsp, kPsp}, {0x08800000, kPsp, kPsp}});
    g_now_ns += 1'000'000'000;
    EXPECT_EQ(frame(kPsp), report(3, 1, 3, 1, "1.76471"));
}

TEST_F(GameLayer, ViewWidthFollowsThePictureAndIsRestoredOnce) {
    kelvane::reset_game_layer_for_tests(registration_with_view, fake_now);
    r().register_function(kViewSetup, original_view, "original");
    constexpr float kSentinel = 9.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Step {
        float aspect;
        float base;
        bool sentinel;  // the width holds kSentinel before the frame
        float width;
    };
    // The steps share one layer state. A wide picture writes aspect × base every frame; the first
    // PSP-shaped frame after such a write puts back base × 480/272, and later ones leave the width
    // alone. A base that is zero, negative, NaN or infinite causes no write, so the PSP frame
    // after those steps has nothing to restore and the sentinel stays.
    const Step steps[] = {
        {kWide, 2.0f, false, kWide * 2.0f},
        {2.0f, 2.0f, false, 4.0f},
        {kPsp, 2.0f, false, 2.0f * kPsp},
        {kPsp, 2.0f, true, kSentinel},
        {kWide, 0.0f, true, kSentinel},
        {kWide, -1.0f, true, kSentinel},
        {kWide, nan, true, kSentinel},
        {kWide, inf, true, kSentinel},
        {kPsp, 2.0f, true, kSentinel},
        {kWide, 3.0f, true, kWide * 3.0f},
        {kPsp + 0.00005f, 3.0f, true, 3.0f * kPsp},
    };
    // Differs from every expected width, so the first step passes only if the layer writes.
    store_float(kViewWidth, 1.0f);
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.aspect) + " " + std::to_string(step.base));
        store_float(kViewBase, step.base);
        if (step.sentinel) {
            // Overwrites what the layer stored, so a frame that should not write can be told from
            // one that writes the same value again.
            store_float(kViewWidth, kSentinel);
        }
        frame(step.aspect);
        // The tolerance is a few units in the last place, tight enough for the final step: the
        // exact PSP width for base 3 is 5.29412, whereas using the frame's own aspect would give
        // about 5.29427.
        EXPECT_FLOAT_EQ(load_float(kViewWidth), step.width);
    }
}

}  // namespace
