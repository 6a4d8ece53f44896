/*
 * Checks how GE backends are registered, looked up and selected, how pictures are written as BMP
 * files, and what the null backend counts, prints and shows. The null backend tests share a
 * fixture that makes a new backend for each test; the test itself calls initialize, after
 * redirecting std::cout, because the printed lines are part of what is checked. Draws and
 * presented frames then feed the counters that the progress and shutdown lines report.
 */
#include "gpu/ge/backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/bmp.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

namespace kelvane::gpu {
namespace {

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, not an error,
// which is why the golden file's size is asserted before it is compared.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BackendRegistry, ARepeatedNameKeepsItsPlaceAndTakesTheNewDescription) {
    Registry<GeBackend> registry;
    registry.add("null", nullptr, "first");
    registry.add("other", nullptr, "another");
    // The second add replaces the factory as well as the description: the first one was null, yet
    // make("null") must give a backend below.
    registry.add(
        "null", [] { return make_backend("null"); }, "second");
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"null", "other"}));
    EXPECT_EQ(registry.description("null"), "second");
    // Names are matched with their case, and an unknown name gives an empty description.
    EXPECT_EQ(registry.description("Null"), "");
    EXPECT_NE(registry.make("null"), nullptr);
    EXPECT_EQ(registry.make("other"), nullptr);  // no factory
    EXPECT_EQ(registry.make("missing"), nullptr);
}

TEST(BackendRegistry, TheNullBackendIsRegisteredBeforeMain) {
    const auto names = backend_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "null"), names.end());
    EXPECT_EQ(backend_description("null"), "draws nothing, presents black, counts draws");
    EXPECT_EQ(backend_description("no such backend"), "");
    EXPECT_NE(make_backend("null"), nullptr);
    EXPECT_EQ(make_backend("no such backend"), nullptr);
}

TEST(BackendRegistry, SelectedBackendComesFromTheEnvironment) {
    test_support::ScopedEnv env;
    // An unset variable and an empty one must both fall back to the default.
    env.set("VESK_GE_BACKEND", std::nullopt);
    EXPECT_EQ(selected_backend(), "vulkan");
    env.set("VESK_GE_BACKEND", "");
    EXPECT_EQ(selected_backend(), "vulkan");
    env.set("VESK_GE_BACKEND", "null");
    EXPECT_EQ(selected_backend(), "null");
}

TEST(Bmp, SmallPictureMatchesTheGoldenFile) {
    // RGBA rows, top first; the alpha bytes differ to show they are dropped.
    const uint8_t rgba[] = {10,  20,  30,  255, 40,  50,  60,  255, 70,  80,  90,  255,
                            100, 110, 120, 0,   130, 140, 150, 0,   160, 170, 180, 0};
    test_support::TempFolder folder("vesk-bmp");
    const auto path = folder / "picture.bmp";
    ASSERT_TRUE(write_bmp(path.string(), rgba, 3, 2, false));
    const std::vector<uint8_t> golden =
        read_file(std::filesystem::path(VESK_GPU_TEST_DATA) / "picture_3x2.bmp");
    // A 54-byte header and two rows: 3 pixels of 3 bytes make 9, padded to 12, so 54 + 2 * 12 =
    // 78.
    ASSERT_EQ(golden.size(), 78u);
    EXPECT_EQ(read_file(path), golden);

    // The same picture given as BGRA yields the same file.
    uint8_t bgra[sizeof rgba];
    // Swaps red and blue and leaves green and alpha in place.
    for (size_t i = 0; i < sizeof rgba; i += 4) {
        bgra[i] = rgba[i + 2];
        bgra[i + 1] = rgba[i + 1];
        bgra[i + 2] = rgba[i];
        bgra[i + 3] = rgba[i + 3];
    }
    ASSERT_TRUE(write_bmp(path.string(), bgra, 3, 2, true));
    EXPECT_EQ(read_file(path), golden);
    // No temporary file may stay beside the finished picture.
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".part"));
}

TEST(Bmp, UnwritablePathFailsWithoutThrowing) {
    const uint8_t pixel[4] = {1, 2, 3, 4};
    test_support::TempFolder folder("vesk-bmp");
    // The folder "missing" is never created, so the file cannot be opened.
    EXPECT_FALSE(write_bmp((folder / "missing" / "picture.bmp").string(), pixel, 1, 1, false));
}

class NullBackendTest : public ::testing::Test {
protected:
    std::unique_ptr<GeBackend> backend = make_backend("null");
    ambrel::GuestMemory memory{0x2000000};
};

TEST_F(NullBackendTest, CountsWhatItIsGivenAndPresentsBlack) {
    ASSERT_NE(backend, nullptr);
    EXPECT_FALSE(backend->needs_window());
    EXPECT_FALSE(backend->gpu_decode());
    EXPECT_FALSE(backend->check_gpu_decode());
    EXPECT_FALSE(backend->supports_internal_scale());
    EXPECT_EQ(backend->target_size(), (std::array<uint32_t, 2>{480, 272}));
    std::string error;
    // The redirection has to be in place before initialize, whose line is compared in full.
    test_support::Captured out(std::cout);
    ASSERT_TRUE(backend->initialize(BackendContext{}, error));
    EXPECT_EQ(out.str(), "[render] GE backend null: draws nothing, presents black\n");

    DrawCall draw;
    backend->begin_display_list();
    backend->submit(draw, memory);
    backend->submit(draw, memory);
    backend->block_transfer(BlockTransfer{}, memory);
    backend->upload_frame(0x04000000, nullptr, 480, 272, 512);
    EXPECT_FALSE(backend->write_back_depth(0, 0, 512, memory, "test"));
    const PresentedImage image = backend->display_image(0x04000000);
    EXPECT_EQ(image.kind, PresentedImageKind::pixels);
    ASSERT_EQ(image.width, 480u);
    ASSERT_EQ(image.height, 272u);
    // Black with full alpha. The assertions are fatal, so a wrong picture reports its first bad
    // pixel and not up to 130,560 of them.
    for (uint32_t i = 0; i < 480 * 272; ++i) {
        ASSERT_EQ(image.pixels[4 * i] | image.pixels[4 * i + 1] | image.pixels[4 * i + 2], 0) << i;
        ASSERT_EQ(image.pixels[4 * i + 3], 255) << i;
    }
    EXPECT_EQ(backend->draws_submitted(), 2u);
    EXPECT_EQ(backend->frames_presented(), 1u);

    backend->shutdown();
    const std::string summary = out.str();
    // The text is matched up to "in " because the time that follows differs from run to run.
    EXPECT_NE(
        summary.find("[render] null backend: 1 frames, 2 draws submitted, 1 block transfers, 1 uploads in "),
        std::string::npos)
        << summary;
    // Shutting down again, or destroying it, prints nothing more.
    backend->shutdown();
    backend.reset();
    EXPECT_EQ(out.str(), summary);
}

TEST_F(NullBackendTest, CapturesOnlyAfterAPresentedFrame) {
    std::string error;
    test_support::Captured out(std::cout);
    ASSERT_TRUE(backend->initialize(BackendContext{}, error));
    test_support::TempFolder folder("vesk-capture");
    const auto path = folder / "frame.bmp";
    // With no frame presented yet, the capture must fail and leave no file behind.
    EXPECT_FALSE(backend->capture_frame(path.string()));
    EXPECT_FALSE(std::filesystem::exists(path));
    backend->display_image(0x04000000);
    ASSERT_TRUE(backend->capture_frame(path.string()));
    // A row takes 480 * 3 = 1440 bytes, already a multiple of 4, so no padding enters the size.
    EXPECT_EQ(std::filesystem::file_size(path), 54u + 480 * 3 * 272);
}

TEST_F(NullBackendTest, ReportsProgressEverySixHundredFrames) {
    std::string error;
    test_support::Captured out(std::cout);
    ASSERT_TRUE(backend->initialize(BackendContext{}, error));
    DrawCall draw;
    for (int frame = 1; frame <= 1200; ++frame) {
        backend->submit(draw, memory);
        // Two draws a frame for the first 600 frames and one after that: the totals are 1200 and
        // 1800, and the second report must count just the 600 draws since the first.
        if (frame <= 600) {
            backend->submit(draw, memory);
        }
        backend->display_image(0x04000000);
    }
    const std::string text = out.str();
    EXPECT_NE(
        text.find("[render] null backend: frame 600, 1200 draws submitted (1200 in the last 600 frames, "),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find("[render] null backend: frame 1200, 1800 draws submitted (600 in the last 600 frames, "),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("frame 599"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::gpu
