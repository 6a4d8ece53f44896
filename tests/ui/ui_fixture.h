// The UI layer attached to the "vulkan" shell in an X server of the test's
// own, validation on; input arrives as SDL events pushed into the window's
// queue, by the test or by the input script.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/store.h"
#include "gpu/ge/draw_records.h"
#include "gpu/vulkan/validation.h"
#include "host/shell_registry.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "tests/common/xvfb_display.h"
#include "tests/gpu/vulkan/renderer_fixture.h"
#include "ui/layer.h"
#include "ui/script.h"

namespace ui_test {

class WindowedLayer : public ::testing::Test {
protected:
    // Set the script (and other switches) before calling start().
    void SetUp() override {
        environment_.set("VESK_DATA_DIR", folder_.path().string());
        environment_.set("VESK_INPUT_SCRIPT", std::nullopt);
        environment_.set("VESK_INPUT_LIVE", std::nullopt);
        kelvane::settings::reset_store_for_tests();
        kelvane::gpu::set_validation_sink([this](const std::string& message) { messages_.push_back(message); });
        // Every frame the test draws, whatever draws it (a page, the menu,
        // the overlay over the game, a setup screen): nothing may land in
        // Dear ImGui's implicit window, which shows over the game.
        kelvane::ui::Layer::get().on_drawing_outside_windows = [] {
            ADD_FAILURE() << "a widget was drawn outside every window, into Dear ImGui's implicit \"Debug\" window";
        };
    }
    void TearDown() override {
        kelvane::ui::Layer::get().on_drawing_outside_windows = nullptr;
        kelvane::ui::Layer::get().detach();
        kelvane::ui::script::reset_for_tests();
        shell_.reset();
        kelvane::gpu::set_validation_sink({});
        for (const std::string& message : messages_) {
            ADD_FAILURE() << "validation: " << message;
        }
        kelvane::settings::reset_store_for_tests();
    }

    // False, with the reason in skip_reason_, without a display or device;
    // START_RENDERER_OR_SKIP() calls it.
    bool start() {
        if (!display_.error().empty()) {
            skip_reason_ = display_.error();
            return false;
        }
        shell_ = kelvane::host::make_shell("vulkan");
        std::string error;
        if (!shell_->initialize({}, error)) {
            if (error.find("no Vulkan device") != std::string::npos || error.rfind("SDL_", 0) == 0) {
                skip_reason_ = error;
            } else {
                ADD_FAILURE() << error;
            }
            return false;
        }
        if (!kelvane::ui::attach(*shell_)) {
            ADD_FAILURE() << "the layer did not attach";
            return false;
        }
        return true;
    }

    kelvane::ui::Layer& layer() { return kelvane::ui::Layer::get(); }

    // The window's size once the X server has given it `height` lines, or as
    // it stands after half a second.
    std::pair<int, int> window_size_when(int height) {
        int width = 0;
        int now = 0;
        for (int i = 0; i < 50 && now != height; ++i) {
            shell_->pump_events();
            SDL_GetWindowSize(shell_->window(), &width, &now);
            SDL_Delay(10);
        }
        return {width, now};
    }

    // A red 480x272 game picture, presented through the shell.
    void present_red() {
        std::vector<uint8_t> red(480 * 272 * 4);
        for (size_t i = 0; i < red.size(); i += 4) {
            red[i] = 255;
            red[i + 3] = 255;
        }
        kelvane::gpu::PresentedImage image;
        image.kind = kelvane::gpu::PresentedImageKind::pixels;
        image.width = 480;
        image.height = 272;
        image.pixels = red.data();
        shell_->present(image, 0x04000000, std::nullopt);
    }

    // Runs `frames` frames of the modal loop (the script ticks in each).
    bool run_frames(int frames, const std::function<void()>& draw = {}) {
        int left = frames;
        return layer().run(
            [&] {
                if (draw) {
                    draw();
                }
                return --left > 0;
            },
            true);
    }

    test_support::TempFolder folder_{"vesk-ui"};
    test_support::ScopedEnv environment_;
    test_support::XvfbDisplay display_;
    std::vector<std::string> messages_;
    std::unique_ptr<kelvane::host::Shell> shell_;
    std::string skip_reason_;
};

}  // namespace ui_test
