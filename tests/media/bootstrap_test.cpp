// The renderer bootstrap: which shell and backend each environment makes,
// the messages it prints on the way, and that it runs once per process.
#include <gtest/gtest.h>

#include "gpu/pacing/pacing.h"
#include "media_fixture.h"

namespace media_test {
namespace {

using test_support::Captured;

// What one bootstrap printed, kept apart by stream because notices and complaints are checked
// separately.
struct Output {
    std::string out;
    std::string err;
};

class Bootstrap : public MediaTest {
protected:
    // Sets or clears each switch on every call, so neither the surrounding environment nor an
    // earlier call decides the outcome.
    Output bootstrap(const std::optional<std::string>& backend, const std::optional<std::string>& shell,
                     bool no_render) {
        env.set("VESK_GE_BACKEND", backend);
        env.set("VESK_SHELL", shell);
        // False removes the variable instead of setting it to 0.
        env.set("VESK_NO_RENDER", no_render ? std::optional<std::string>("1") : std::nullopt);
        env.set("VESK_INPUT_SCRIPT", std::nullopt);
        env.set("VESK_INPUT_LIVE", std::nullopt);
        Captured out(std::cout);
        Captured err(std::cerr);
        kelvane::gpu::ensure_shell_and_backend();
        // The texts are copied into the result before the two captures are destroyed at the end of
        // the scope.
        return {out.str(), err.str()};
    }

    // No window can be made, wherever the tests run.
    void without_display() {
        env.set("DISPLAY", std::nullopt);
        env.set("WAYLAND_DISPLAY", std::nullopt);
    }

    // An empty name stands for having no shell, so callers can compare without a null check.
    static std::string shell_name() {
        const auto& shell = kelvane::gpu::media_state().shell;
        return shell != nullptr ? shell->name() : "";
    }
};

TEST_F(Bootstrap, TheNullBackendRunsWithTheHeadlessShellWhateverTheShellSwitchSays) {
    // The recording shell and VESK_NO_RENDER are both asked for here, and the null backend
    // overrides both.
    const Output output = bootstrap("null", "recording", true);
    EXPECT_NE(output.out.find("[shell] headless (" + kelvane::host::shell_description("headless") + ")\n"),
              std::string::npos)
        << output.out;
    EXPECT_NE(output.out.find("[render] GE backend null (" + kelvane::gpu::backend_description("null") +
                              "), without a window\n"),
              std::string::npos)
        << output.out;
    EXPECT_EQ(shell_name(), "headless");
    EXPECT_NE(kelvane::gpu::running_backend(), nullptr);
    // Without a window: no pacing to real time and no kernel hooks.
    EXPECT_EQ(k().pacing, std::optional<bool>(false));
    // The hooks are callable objects; the cast asks whether one is installed without calling it.
    EXPECT_FALSE(static_cast<bool>(k().idle_hook));
    EXPECT_FALSE(static_cast<bool>(k().poll_hook));

    // A second bootstrap makes nothing new.
    kelvane::gpu::GeBackend* backend = kelvane::gpu::running_backend();
    // Different switches are passed on purpose: the unchanged backend pointer and the empty output
    // show that they are no longer acted on.
    const Output again = bootstrap("recording", "recording", false);
    EXPECT_TRUE(again.out.empty() && again.err.empty());
    EXPECT_EQ(kelvane::gpu::running_backend(), backend);
    EXPECT_EQ(kelvane::ensure_renderer(), nullptr);
}

// These run without a display, so the window shell cannot start.
// The pacing reads the kernel's vblank period as it is at each call, so a
// game that retunes its display retunes the presents too.
TEST_F(Bootstrap, PacingFollowsTheKernelsVblankPeriod) {
    namespace pacing = kelvane::gpu::pacing;
    // The frame length is set explicitly before the rates are checked, and put back to 1 below
    // once the two-vblank case is done.
    pacing::set_game_frame_vblanks(1);
    bootstrap("null", std::nullopt, true);
    EXPECT_EQ(pacing::vblank_period_us(), 16683);
    EXPECT_DOUBLE_EQ(pacing::game_rate(), 60);
    // Only the kernel's field changes; no pacing call passes the new value on.
    k().vblank_period_us = 20000;
    EXPECT_EQ(pacing::game_frame_us(), 20000);
    // The rate is 1000980 divided by the frame length in microseconds: 16683 gives 60, 20000 about
    // 50.05, and two vblanks of 20000 about 25.02.
    EXPECT_DOUBLE_EQ(pacing::game_rate(), 1000980.0 / 20000);
    pacing::set_game_frame_vblanks(2);
    EXPECT_DOUBLE_EQ(pacing::game_rate(), 1000980.0 / 40000);
    pacing::set_game_frame_vblanks(1);
    // A period the pacing cannot use reads as the default.
    k().vblank_period_us = 0;
    // A period of 0 must not reach the division.
    EXPECT_DOUBLE_EQ(pacing::game_rate(), 60);
    k().vblank_period_us = 16683;
    // After the reset the pacing no longer reads this kernel, so the 20000 set next goes unnoticed
    // and the default is returned.
    kelvane::reset_media_for_tests();
    k().vblank_period_us = 20000;
    EXPECT_EQ(pacing::vblank_period_us(), 16683) << "the source goes with the media state";
}

TEST_F(Bootstrap, TheWindowBackendWithoutAWindowInstallsNothing) {
    struct Case {
        std::optional<std::string> backend;
        bool no_render;
        const char* line;
    };
    // An unset backend behaves like vulkan. Only the start of the "unavailable" message is
    // compared, because the reason in the brackets is left open.
    for (const Case& c : {Case{std::nullopt, true, "Renderer: disabled by VESK_NO_RENDER\n"},
                          Case{std::nullopt, false, "Renderer: unavailable ("},
                          Case{"vulkan", false, "Renderer: unavailable ("}}) {
        // Bootstrapping happens once, so without a reset the second and third cases would only see
        // the result of the first.
        kelvane::reset_media_for_tests();
        without_display();
        const Output output = bootstrap(c.backend, std::nullopt, c.no_render);
        // The streams are joined so that the check does not depend on which one carries the
        // message.
        EXPECT_NE((output.out + output.err).find(c.line), std::string::npos) << output.out << output.err;
        EXPECT_EQ(kelvane::gpu::media_state().shell, nullptr);
        EXPECT_EQ(kelvane::gpu::running_backend(), nullptr);
        EXPECT_EQ(kelvane::active_shell(), nullptr);
        EXPECT_EQ(kelvane::active_renderer(), nullptr);
    }
}

TEST_F(Bootstrap, AnUnknownBackendListsTheRegisteredOnesAndFallsBackToTheWindowBackend) {
    without_display();
    const Output output = bootstrap("nonesuch", "headless", false);
    std::string names;
    // The expected list is built from the registry, with a space before each name, so a newly
    // registered backend does not break the test.
    for (const std::string& name : kelvane::gpu::backend_names()) {
        names += " " + name;
    }
    // Position 0 means that the complaint is the first thing written to the error stream.
    EXPECT_EQ(output.err.find("[render] VESK_GE_BACKEND=nonesuch: there is no such GE backend (there are:" + names +
                              "); drawing with vulkan\n"),
              0u)
        << output.err;
    // The window backend needs the window's renderer, which the headless
    // shell has not.
    EXPECT_NE(output.out.find("Renderer: the vulkan GE backend draws with the Vulkan shell's renderer, and the "
                              "headless shell has none; nothing is drawn\n"),
              std::string::npos)
        << output.out;
    EXPECT_EQ(kelvane::gpu::running_backend(), nullptr);
}

TEST_F(Bootstrap, AnUnknownShellFallsBackToTheWindowShellAndThenToTheHeadlessOne) {
    without_display();
    const Output output = bootstrap("recording", "nonesuch", false);
    std::string names;
    for (const std::string& name : kelvane::host::shell_names()) {
        names += " " + name;
    }
    EXPECT_NE(output.err.find("[shell] VESK_SHELL=nonesuch: there is no such shell (there are:" + names +
                              "); using vulkan\n"),
              std::string::npos)
        << output.err;
    EXPECT_NE(output.err.find("Renderer: unavailable ("), std::string::npos) << output.err;
    // Without a display the vulkan shell cannot start. The recording backend was asked for, so the
    // headless shell takes its place instead of the run having none.
    EXPECT_EQ(shell_name(), "headless");
}

TEST_F(Bootstrap, AShellWithAWindowGetsTheKernelHooksAndRealTimePacing) {
    // Set before the bootstrap, which decides on hooks and pacing by whether the shell has a
    // window.
    record().window = true;
    bootstrap("recording", "recording", false);
    EXPECT_EQ(k().pacing, std::optional<bool>(true));
    EXPECT_TRUE(static_cast<bool>(k().idle_hook));
    EXPECT_TRUE(static_cast<bool>(k().poll_hook));
    // The backend's frame is ended once when it starts.
    EXPECT_EQ(record().calls, (std::vector<std::string>{"end_frame"}));
}

TEST_F(Bootstrap, APictureInVramIsShownOnlyWhenItHas32BitPixels) {
    bootstrap("recording", "recording", false);
    start_loader();
    // Discards the end_frame that the backend's start recorded.
    record().calls.clear();
    // The pixel format is the accepted one, but the address lies in main memory, so nothing is
    // shown.
    kelvane::show_cpu_picture_in_vram(r(), 0x08800000, 480, 272, 512, 3);
    EXPECT_TRUE(record().calls.empty());
    Captured err(std::cerr);
    // Formats 1 and 2 are refused at a video memory address; only format 3 below goes through.
    kelvane::show_cpu_picture_in_vram(r(), 0x04000000, 480, 272, 512, 1);
    kelvane::show_cpu_picture_in_vram(r(), 0x04000000, 480, 272, 512, 2);
    EXPECT_TRUE(record().calls.empty());
    kelvane::show_cpu_picture_in_vram(r(), 0x04000000, 480, 272, 512, 3);
    // The recorder writes addresses in decimal, hence to_string instead of the hexadecimal form.
    EXPECT_EQ(record().calls, (std::vector<std::string>{"upload_frame " + std::to_string(0x04000000) + " 480x272 512"}));
}

}  // namespace
}  // namespace media_test
