// A renderer on the software driver in an X server of the test's own, with
// the validation layer on: every warning or error it reports fails the test.
// Without a display or a Vulkan device the test is skipped with the reason.
#pragma once

#include <gtest/gtest.h>

#include <array>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "config/store.h"
#include "gpu/perf/perf.h"
#include "gpu/vulkan/draw_translation.h"
#include "gpu/vulkan/vertex_paths.h"
#include "gpu/vulkan/renderer.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/validation.h"
#include "platform/line_writer.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"
#include "tests/common/xvfb_display.h"

namespace test_support {

class RendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Lines printed once a process are looked for by the test that
        // causes them.
        platform::forget_first_times_for_tests();
        environment_.set("VESK_DATA_DIR", folder_.path().string());
        kelvane::settings::reset_store_for_tests();
        display_ = std::make_unique<XvfbDisplay>();
        kelvane::gpu::set_validation_sink([this](const std::string& message) { messages_.push_back(message); });
    }

    void TearDown() override {
        renderer_.reset();
        kelvane::gpu::set_validation_sink({});
        display_.reset();
        for (const std::string& message : messages_) {
            ADD_FAILURE() << "validation: " << message;
        }
        kelvane::settings::reset_store_for_tests();
        reread_switches();
    }

    // The switches a test set are read afresh, whichever test of the
    // process read them first.
    static void reread_switches() {
        kelvane::gpu::reread_draw_switches_for_tests();
        kelvane::gpu::reread_vertex_path_switches_for_tests();
        kelvane::gpu::reread_present_switches_for_tests();
        kelvane::perf::reset_perf_for_tests();
    }

    // Makes and initialises the renderer; false (with the test skipped)
    // when this machine has no display or no Vulkan device.
    bool start() {
        if (!display_->error().empty()) {
            skip_reason_ = display_->error();
            return false;
        }
        reread_switches();
        renderer_ = std::make_unique<kelvane::gpu::VulkanRenderer>();
        std::string error;
        if (!renderer_->initialize({}, error)) {
            if (error.find("no Vulkan device") != std::string::npos || error.find("SDL_") == 0 ||
                error.find("vkCreateInstance failed with VkResult -9") == 0) {
                skip_reason_ = error;
                return false;
            }
            ADD_FAILURE() << "initialize: " << error;
            return false;
        }
        return true;
    }

    kelvane::gpu::VulkanRenderer& renderer() { return *renderer_; }

    TempFolder folder_{"vesk-vulkan"};
    ScopedEnv environment_;
    std::unique_ptr<XvfbDisplay> display_;
    std::vector<std::string> messages_;
    std::unique_ptr<kelvane::gpu::VulkanRenderer> renderer_;
    std::string skip_reason_;
};

// Starts the fixture's renderer or skips the test with the reason.
#define START_RENDERER_OR_SKIP()                                         \
    do {                                                                 \
        if (!start()) {                                                  \
            if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;     \
            return;                                                      \
        }                                                                \
    } while (false)

// A 24-bit BMP file read back as RGB of pixel (x, y).
struct BmpPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bytes;
    std::array<int, 3> at(uint32_t x, uint32_t y) const {
        const size_t row = (3 * size_t{width} + 3) & ~size_t{3};
        const uint8_t* p = bytes.data() + 54 + (height - 1 - y) * row + x * 3;
        return {p[2], p[1], p[0]};
    }
};

inline BmpPicture read_bmp(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    BmpPicture picture;
    picture.bytes.assign(std::istreambuf_iterator<char>(file), {});
    if (picture.bytes.size() < 54) {
        ADD_FAILURE() << "no BMP at " << path;
        picture.bytes.clear();
        return picture;
    }
    std::memcpy(&picture.width, picture.bytes.data() + 18, 4);
    std::memcpy(&picture.height, picture.bytes.data() + 22, 4);
    const size_t row = (3 * size_t{picture.width} + 3) & ~size_t{3};
    if (picture.bytes.size() < 54 + row * picture.height) {
        ADD_FAILURE() << "short BMP at " << path;
        picture.width = picture.height = 0;
    }
    return picture;
}

}  // namespace test_support
