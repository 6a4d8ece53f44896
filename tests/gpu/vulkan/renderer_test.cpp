/*
 * Checks the window renderer from its start through uploads, draws, resizes and presents to its
 * shutdown, and then the backend object that passes work on to it. Most cases start a real Vulkan
 * device through the fixture and read the result back either as a BMP of the window or from the
 * renderer's internal state. Settings and environment switches are put in place before the start,
 * which is when they are read. The device loss cases need no device: they fill a bare Impl by hand
 * and run it in a child process, because the code under test ends the process.
 */
#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/backend.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/renderer_fixture.h"

namespace {

using kelvane::gpu::VulkanRenderer;
using test_support::Captured;

// Adds window capture, test pictures and resizing to the shared fixture. Each case gets its own
// instance, so settings of the renderer made in one case don't reach the next.
class Renderer : public test_support::RendererTest {
protected:
    // The window's picture at the next present, read back from its BMP.
    using Picture = test_support::BmpPicture;

    // The capture is only a request; the following present writes the file, so the order of the
    // two calls matters. The old file is removed first, or a present that wrote nothing would hand
    // back the picture of an earlier call.
    Picture present_and_capture(uint32_t frame_buffer) {
        const std::string path = (folder_ / "window.bmp").string();
        std::filesystem::remove(path);
        renderer().capture_window(path);
        EXPECT_TRUE(renderer().present(frame_buffer, std::nullopt));
        return test_support::read_bmp(path);
    }

    // Returns tightly packed rows of 4 bytes a pixel, in the order red, green, blue, alpha. A
    // 480x272 picture takes 522240 bytes.
    static std::vector<uint8_t> solid(uint32_t width, uint32_t height, std::array<uint8_t, 4> rgba) {
        // Widening the first factor makes the whole product a size_t, so it cannot wrap at 32
        // bits.
        std::vector<uint8_t> pixels(size_t{width} * height * 4);
        for (size_t i = 0; i < pixels.size(); i += 4) {
            std::memcpy(&pixels[i], rgba.data(), 4);
        }
        return pixels;
    }

    // A window system may apply a new size later than the call that asks for it, so events are
    // pumped until SDL reports it. It gives up quietly after 50 rounds of 10 ms, about half a
    // second, which leaves it to the caller's checks to notice a size that never came.
    void pump_until_resized(int width, int height) {
        SDL_SetWindowSize(renderer().window(), width, height);
        for (int i = 0; i < 50; ++i) {
            renderer().pump_events();
            int w = 0;
            int h = 0;
            SDL_GetWindowSize(renderer().window(), &w, &h);
            if (w == width && h == height) {
                return;
            }
            SDL_Delay(10);
        }
    }
};

// One step of difference a channel is allowed, because colours pass through floating point and are
// rounded on the way to the window. Alpha is not compared.
void expect_near(std::array<int, 3> got, std::array<int, 3> want) {
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], want[i], 1) << "channel " << i;
    }
}

// Two frame buffers back to back: the second starts 0x88000 bytes later, which is 512 x 272 pixels
// of 4 bytes.
constexpr uint32_t kFrame = 0x04000000;
constexpr uint32_t kOtherFrame = 0x04088000;

TEST_F(Renderer, InitialisesAndPrintsTheBanner) {
    // The capture has to begin before the start, since the lines checked below are printed while
    // the renderer starts.
    Captured out(std::cout);
    START_RENDERER_OR_SKIP();
    EXPECT_TRUE(renderer().available());
    EXPECT_NE(renderer().window(), nullptr);
    const std::string text = out.str();
    EXPECT_NE(text.find("Renderer: Vulkan on " + renderer().device_name() + ", target 960x544\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[render] 2 frames in flight\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[render] swapchain 960x544, "), std::string::npos) << text;
    const VulkanRenderer::Impl& impl = *renderer().impl();
    // The samplers, the descriptor set and the mapped buffers are made once at the start, so they
    // must exist before the first draw.
    for (VkSampler sampler : impl.samplers) {
        EXPECT_NE(sampler, VK_NULL_HANDLE);
    }
    EXPECT_NE(impl.draw_set, VK_NULL_HANDLE);
    EXPECT_NE(impl.vertex_buffer.mapping, nullptr);
    EXPECT_NE(impl.index_buffer.mapping, nullptr);
    // Four presents go through both slots twice, so the third one comes back to a slot that has
    // been used. Address 0 names no game picture, yet such a present still counts as a frame.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(renderer().present(0, std::nullopt));
    }
    EXPECT_EQ(renderer().frames_presented(), 4u);
    // The slots were reused: their timestamps were read.
    if (impl.timestamp_pool != VK_NULL_HANDLE) {
        // Not every device offers timestamps, so the count is only checked where the pool was
        // made.
        EXPECT_GT(impl.gpu_time_samples, 0u);
    }
}

// Proves that the validation layer's complaints arrive in messages_. Without that, an empty list
// after any other case would say nothing.
TEST_F(Renderer, ValidationReportsMisuse) {
    START_RENDERER_OR_SKIP();
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 0;  // not allowed
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDevice device = renderer().impl()->device;
    // A driver may accept the bad size all the same, and the buffer must then be destroyed or it
    // would count as a leak.
    if (vkCreateBuffer(device, &info, nullptr, &buffer) == VK_SUCCESS) {
        vkDestroyBuffer(device, buffer, nullptr);
    }
    EXPECT_FALSE(messages_.empty());
    // The complaint was provoked on purpose, so it is dropped and only later messages remain in
    // the list.
    messages_.clear();
}

TEST_F(Renderer, OneFrameInFlightOnRequest) {
    // Set ahead of the start, which fixes the number of slots and prints it.
    environment_.set("VESK_FRAMES_IN_FLIGHT", "1");
    Captured out(std::cout);
    START_RENDERER_OR_SKIP();
    EXPECT_NE(out.str().find("[render] 1 frame in flight\n"), std::string::npos);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(renderer().present(0, std::nullopt));
    }
    // With a single slot the index has nowhere else to go, so every present waits for and reuses
    // slot 0.
    EXPECT_EQ(renderer().impl()->slot, 0u);
}

TEST_F(Renderer, ClearedFrameShowsTheBackgroundColour) {
    START_RENDERER_OR_SKIP();
    // Nothing was uploaded and address 0 names no picture, so the window shows only its clear
    // colour.
    const Picture picture = present_and_capture(0);
    ASSERT_EQ(picture.width, 960u);
    ASSERT_EQ(picture.height, 544u);
    // (0.075, 0.055, 0.045) of 255, in a UNORM window image.
    expect_near(picture.at(0, 0), {19, 14, 11});
    // The last pixel of a 960x544 picture, to show that the clear reaches the far corner too.
    expect_near(picture.at(959, 543), {19, 14, 11});
}

TEST_F(Renderer, UploadedPictureFillsTheWindowAndAHeldFrameStays) {
    START_RENDERER_OR_SKIP();
    const std::vector<uint8_t> red = solid(480, 272, {255, 0, 0, 255});
    const std::vector<uint8_t> blue = solid(480, 272, {0, 0, 255, 255});
    renderer().upload_frame(kFrame, red.data(), 480, 272, 480);
    Picture picture = present_and_capture(kFrame);
    // 960x544 is exactly twice the PSP screen: the picture covers it all.
    expect_near(picture.at(0, 0), {255, 0, 0});
    expect_near(picture.at(480, 272), {255, 0, 0});

    // Holding freezes the picture that was last shown. The upload and the present that follow both
    // name the other buffer, and the window must still show red.
    renderer().hold_frame(true);
    ASSERT_TRUE(renderer().impl()->frame_held);
    renderer().hold_frame(true);  // already held: nothing more
    renderer().upload_frame(kOtherFrame, blue.data(), 480, 272, 480);
    picture = present_and_capture(kOtherFrame);
    expect_near(picture.at(480, 272), {255, 0, 0});

    // Releasing twice is as harmless as holding twice: the calls set a state and are not counted.
    // The blue picture uploaded during the hold appears now without a second upload.
    renderer().hold_frame(false);
    renderer().hold_frame(false);
    picture = present_and_capture(kOtherFrame);
    expect_near(picture.at(480, 272), {0, 0, 255});
}

TEST_F(Renderer, NothingIsHeldBeforeAPictureWasShown) {
    START_RENDERER_OR_SKIP();
    // This present shows no game picture, so the hold that follows has nothing to keep and must
    // leave the flag down. Otherwise the window would be stuck on an empty frame.
    renderer().present(0, std::nullopt);
    renderer().hold_frame(true);
    EXPECT_FALSE(renderer().impl()->frame_held);
}

TEST_F(Renderer, OriginalAspectLeavesBlackBarsInAWideWindow) {
    START_RENDERER_OR_SKIP();
    // Wider than the PSP's 480:272 shape but of the same height, so the spare room lies at the
    // sides alone.
    pump_until_resized(1280, 544);
    const std::vector<uint8_t> green = solid(480, 272, {0, 255, 0, 255});
    renderer().upload_frame(kFrame, green.data(), 480, 272, 480);
    const Picture picture = present_and_capture(kFrame);
    ASSERT_EQ(picture.width, 1280u);
    // s = min(1280 / 480, 544 / 272) = 2: 960 wide, centred at x = 160.
    expect_near(picture.at(10, 272), {0, 0, 0});
    // The picture covers x from 160 to 1119, which puts 10 and 1270 in the two bars and 640 in the
    // middle of the picture.
    expect_near(picture.at(1270, 272), {0, 0, 0});
    expect_near(picture.at(640, 272), {0, 255, 0});
}

TEST_F(Renderer, WindowSizeMustSettleBeforeTheTargetsFollow) {
    // Scale 0 ties the render target to the window's size instead of a fixed multiple. A 960x544
    // window gives twice 480x272.
    kelvane::settings::current().internal_scale = 0;
    START_RENDERER_OR_SKIP();
    ASSERT_EQ(renderer().target_size(), (std::array<uint32_t, 2>{960, 544}));
    pump_until_resized(1280, 720);
    Captured out(std::cout);
    // The first present rebuilds the swap chain; each present is one check.
    for (int i = 0; i < 11; ++i) {
        renderer().present(0, std::nullopt);
    }
    // Eleven presents at the new size are not enough to move the targets. The delay spares a
    // rebuild of the targets at every step while a window is being dragged.
    EXPECT_EQ(renderer().target_size(), (std::array<uint32_t, 2>{960, 544}));
    renderer().present(0, std::nullopt);
    // The twelfth present makes the change. 1280 / 480 is about 2.67 and 720 / 272 about 2.65, and
    // the target goes to the whole scale 3: 1440x816.
    EXPECT_EQ(renderer().target_size(), (std::array<uint32_t, 2>{1440, 816}));
    EXPECT_NE(out.str().find("[render] internal resolution 1440x816\n"), std::string::npos) << out.str();
}

TEST_F(Renderer, ASettingChangeResizesAtOnce) {
    START_RENDERER_OR_SKIP();
    // No present lies between the call and the check: an explicit scale skips the settling that a
    // window resize goes through. Three times 480x272 is 1440x816.
    renderer().set_internal_scale(3);
    EXPECT_EQ(renderer().target_size(), (std::array<uint32_t, 2>{1440, 816}));
}

TEST_F(Renderer, ShutdownTwiceThenInitialiseAgain) {
    START_RENDERER_OR_SKIP();
    renderer().present(0, std::nullopt);
    renderer().shutdown();
    // The second call finds everything already released and must do nothing. The Impl itself
    // outlives the shutdown, with its handles back at null, which is why it can still be inspected
    // below.
    renderer().shutdown();
    EXPECT_FALSE(renderer().available());
    EXPECT_EQ(renderer().frames_presented(), 0u);
    EXPECT_EQ(renderer().draws_submitted(), 0u);
    EXPECT_EQ(renderer().window(), nullptr);
    EXPECT_EQ(renderer().impl()->instance, VK_NULL_HANDLE);
    std::string error;
    ASSERT_TRUE(renderer().initialize({}, error)) << error;
    EXPECT_TRUE(renderer().present(0, std::nullopt));
    // The count starts again from zero with the new start and does not carry on from the first
    // run.
    EXPECT_EQ(renderer().frames_presented(), 1u);
}

TEST_F(Renderer, FailedInitialiseReleasesEverything) {
    START_RENDERER_OR_SKIP();
    renderer().shutdown();
    {
        // No display: SDL cannot start its video.
        test_support::ScopedEnv no_display;
        // Unset only inside this block. The old value returns when no_display goes out of scope,
        // and the starts further down need it.
        no_display.set("DISPLAY", std::nullopt);
        std::string error;
        EXPECT_FALSE(renderer().initialize({}, error));
        // Searching backwards from position 0 can only match at the beginning, so this tests that
        // the message starts with the name of an SDL call.
        EXPECT_EQ(error.rfind("SDL_", 0), 0u) << error;
        // Shutdown must also cope with a renderer whose start failed, where some objects were
        // never made.
        renderer().shutdown();
        EXPECT_EQ(renderer().window(), nullptr);
    }
    // A start that ends after the window, instance and surface were made: the
    // validation layer reports any of them left behind when the instance goes.
    std::string error;
    // Calls one stage of the start directly, so the shutdown below runs on a renderer that got
    // only part of the way.
    ASSERT_TRUE(renderer().impl()->open_window(error)) << error;
    ASSERT_NE(renderer().impl()->surface, VK_NULL_HANDLE);
    renderer().shutdown();
    EXPECT_EQ(renderer().impl()->surface, VK_NULL_HANDLE);
    EXPECT_EQ(renderer().impl()->instance, VK_NULL_HANDLE);
    EXPECT_EQ(renderer().window(), nullptr);

    // The same object must start normally after both failures, which shows that no half-made state
    // was left in it.
    ASSERT_TRUE(renderer().initialize({}, error)) << error;
    EXPECT_TRUE(renderer().present(0, std::nullopt));
}

TEST_F(Renderer, WindowSizeFromTheScaleOrTheSwitch) {
    // A null size_switch leaves the variable unset, and a null line means that no output is
    // checked.
    struct Case {
        uint32_t scale;
        const char* size_switch;
        int want_width;
        int want_height;
        const char* line;
    };
    // Scales outside the range are pulled into it: 0 gives 1 x 480x272, and 7 gives 4 x 480x272 =
    // 1920x1088. In the last row the switch wins over scale 2, which would have given 960x544.
    const Case cases[] = {
        {0, nullptr, 480, 272, nullptr},
        {7, nullptr, 1920, 1088, nullptr},
        {2, "1280x720", 1280, 720, "[render] window 1280x720 (WINDOW_SIZE)\n"},
    };
    for (const Case& c : cases) {
        test_support::ScopedEnv size;
        // Unsetting the variable explicitly keeps a value from the shell out of the rows that test
        // the scale.
        size.set("VESK_WINDOW_SIZE", c.size_switch != nullptr ? std::optional<std::string>(c.size_switch)
                                                              : std::nullopt);
        kelvane::settings::current().window_scale = c.scale;
        // The window's size is chosen at the start, so each row needs a fresh renderer made after
        // its settings are in place.
        renderer_ = std::make_unique<VulkanRenderer>();
        Captured out(std::cout);
        START_RENDERER_OR_SKIP();
        int w = 0;
        int h = 0;
        SDL_GetWindowSize(renderer().window(), &w, &h);
        EXPECT_EQ(w, c.want_width) << c.scale;
        EXPECT_EQ(h, c.want_height) << c.scale;
        if (c.line != nullptr) {
            EXPECT_NE(out.str().find(c.line), std::string::npos) << out.str();
        }
        // Closes this row's window before the next row opens its own, and while the row's
        // environment is still set.
        renderer_.reset();
    }
}

TEST_F(Renderer, SwitchesReportWhatTheDeviceLacks) {
    // Both switches ask for something this run will not have. Each gets one line of explanation,
    // and the start still succeeds.
    environment_.set("VESK_GPU_BREADCRUMBS", "1");
    environment_.set("VESK_NO_GPU_TIMESTAMPS", "1");
    Captured out(std::cout);
    START_RENDERER_OR_SKIP();
    const std::string text = out.str();
    // The software driver has no buffer markers.
    EXPECT_NE(text.find("[render] VESK_GPU_BREADCRUMBS needs VK_AMD_buffer_marker, which this device lacks\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[perf] no GPU time: turned off (VESK_NO_GPU_TIMESTAMPS)\n"), std::string::npos) << text;
    EXPECT_EQ(renderer().impl()->timestamp_pool, VK_NULL_HANDLE);
    // With no timestamp pool, presenting has to skip the time queries instead of using a null
    // handle.
    EXPECT_TRUE(renderer().present(0, std::nullopt));
}

TEST_F(Renderer, InternalScaleSettingSetsTheFirstTarget) {
    // Above the largest scale, so it is cut to 8, and the first target is 8 x 480 by 8 x 272 =
    // 3840x2176.
    kelvane::settings::current().internal_scale = 12;
    START_RENDERER_OR_SKIP();
    EXPECT_EQ(renderer().impl()->internal_scale, 8u);
    EXPECT_EQ(renderer().target_size(), (std::array<uint32_t, 2>{3840, 2176}));
}

TEST_F(Renderer, PresentModeChangeRebuildsTheSwapchain) {
    START_RENDERER_OR_SKIP();
    // Vsync maps to FIFO, the one present mode that Vulkan requires of every surface, so it can be
    // expected without asking first.
    EXPECT_TRUE(renderer().supports_present_mode(kelvane::settings::PresentMode::vsync));
    const bool mailbox = renderer().supports_present_mode(kelvane::settings::PresentMode::mailbox);
    Captured out(std::cout);
    // Asking for mailbox on a device without it is no error: the swap chain falls back to FIFO.
    // The expected line therefore depends on the answer taken above.
    renderer().set_present_mode(kelvane::settings::PresentMode::mailbox);
    renderer().present(0, std::nullopt);
    EXPECT_NE(out.str().find(mailbox ? ", MAILBOX\n" : ", FIFO\n"), std::string::npos) << out.str();
    // The flag is down again once the present has rebuilt the swap chain; left up, it would cause
    // another rebuild at every frame.
    EXPECT_FALSE(renderer().impl()->swapchain_dirty);
}

TEST_F(Renderer, BufferFailuresNameTheCallAndLeakNothing) {
    START_RENDERER_OR_SKIP();
    VulkanRenderer::Impl& impl = *renderer().impl();
    // Shared by both failures below, so destroying it after a failed creation must leave it fit
    // for use again.
    VulkanRenderer::Impl::MappedBuffer buffer;
    std::string error;
    // No memory type of the software driver is protected.
    EXPECT_FALSE(impl.create_mapped_buffer(4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                           VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                           buffer, error));
    EXPECT_EQ(error, "no memory type with the wanted properties fits a buffer of 4096 bytes");
    impl.destroy_mapped_buffer(buffer);
    // Far more than any heap holds.
    EXPECT_FALSE(impl.create_mapped_buffer(VkDeviceSize{1} << 50, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, buffer, error));
    // 2^50 bytes is one pebibyte. Drivers differ in whether the buffer or its memory is refused,
    // so either call may be named; Vulkan's error codes are negative.
    EXPECT_THAT(error, ::testing::MatchesRegex("vk(CreateBuffer|AllocateMemory) failed with VkResult -[0-9]+"));
    impl.destroy_mapped_buffer(buffer);
    // The layer's complaint about the size is the point of this case; a
    // leak would be reported when the device goes, after this.
    messages_.clear();
}

TEST(DeviceLoss, ReportEndsWithExitCode3) {
    // In this style the child process runs the test again from its beginning instead of forking in
    // the middle, which matters once a driver or SDL has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first word holds the last step reached and the second the last one finished, as the
    // report expected below shows.
    static uint32_t words[2] = {7, 5};
    EXPECT_EXIT(
        {
            VulkanRenderer::Impl impl;
            impl.breadcrumbs.words = words;
            impl.breadcrumbs.log.count = 7;
            for (uint32_t i = 1; i <= 7; ++i) {
                // Labels are stored under their step number, which starts at 1. Steps 1 to 5 count
                // as done, while 6 and 7 were recorded but not finished.
                impl.breadcrumbs.log.labels[i] = "step " + std::to_string(i) + " (frame 0)";
            }
            // The report goes to the standard output; here it is read on the
            // error stream.
            ::dup2(2, 1);
            impl.device_lost("a frame's submit");
        },
        ::testing::ExitedWithCode(3),
        "the GPU stopped responding \\(VK_ERROR_DEVICE_LOST\\) in a frame's submit\n"
        "\\[render\\] breadcrumbs: last finished 5 step 5 \\(frame 0\\); last reached 7 step 7 \\(frame 0\\); last "
        "recorded 7\n"
        "\\[render\\]   1 done step 1");
}

// A refused submit leaves its fence unsignalled; waiting on it would hang.
TEST(DeviceLoss, ARefusedSubmitEndsWithExitCode3InsteadOfAWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A lost device gets the report of its own; another error is named by its number, here -2 for
    // exhausted device memory.
    const struct {
        VkResult result;
        const char* report;
    } cases[] = {
        {VK_ERROR_OUT_OF_DEVICE_MEMORY,
         "\\[render\\] vkQueueSubmit failed with VkResult -2 in a texture upload; the renderer cannot go on\n"},
        {VK_ERROR_DEVICE_LOST, "the GPU stopped responding \\(VK_ERROR_DEVICE_LOST\\) in a texture upload\n"},
    };
    for (const auto& c : cases) {
        // The exit happens in a child process, so the loop lives on to run the next case.
        EXPECT_EXIT(
            {
                VulkanRenderer::Impl impl;
                ::dup2(2, 1);
                impl.submit_failed("a texture upload", c.result);
            },
            ::testing::ExitedWithCode(3), c.report);
    }
}

TEST(VulkanBackend, RegisteredWithItsDescription) {
    const std::vector<std::string> names = kelvane::gpu::backend_names();
    // The backend is looked up by name at run time, so a registration that was dropped by the
    // linker would show here.
    EXPECT_NE(std::find(names.begin(), names.end(), "vulkan"), names.end());
    EXPECT_EQ(kelvane::gpu::backend_description("vulkan"), "the Vulkan renderer's draw path (needs the window)");
    auto backend = kelvane::gpu::make_backend("vulkan");
    ASSERT_NE(backend, nullptr);
    EXPECT_TRUE(backend->needs_window());
    EXPECT_TRUE(backend->supports_internal_scale());
}

TEST(VulkanBackend, RefusesWithoutAWorkingRenderer) {
    VulkanRenderer not_started;
    // The cast gives both list elements the same type; a bare nullptr would keep the compiler from
    // deducing one. A missing renderer and one that was never started must be refused alike.
    for (VulkanRenderer* renderer : {static_cast<VulkanRenderer*>(nullptr), &not_started}) {
        auto backend = kelvane::gpu::make_backend("vulkan");
        std::string error;
        kelvane::gpu::BackendContext context;
        context.renderer = renderer;
        EXPECT_FALSE(backend->initialize(context, error));
        EXPECT_EQ(error, "the Vulkan backend draws with the window's renderer, and there is none");
        EXPECT_EQ(backend->draws_submitted(), 0u);
        EXPECT_EQ(backend->frames_presented(), 0u);
        // After the refusal the backend still answers: the counters read 0, and the scale is
        // ignored, so the size stays at the PSP's own 480x272.
        backend->set_internal_scale(4);
        EXPECT_EQ(backend->target_size(), (std::array<uint32_t, 2>{480, 272}));
    }
}

TEST_F(Renderer, BackendForwardsToTheWindowsRenderer) {
    START_RENDERER_OR_SKIP();
    auto backend = kelvane::gpu::make_backend("vulkan");
    kelvane::gpu::BackendContext context;
    // The backend only borrows this renderer, which the fixture goes on owning.
    context.renderer = &renderer();
    std::string error;
    ASSERT_TRUE(backend->initialize(context, error)) << error;
    kelvane::gpu::DrawCall draw;
    ambrel::GuestMemory memory{0x2000000};
    backend->begin_display_list();
    backend->set_internal_scale(1);
    EXPECT_EQ(backend->target_size(), (std::array<uint32_t, 2>{480, 272}));
    backend->submit(draw, memory);  // no vertices: nothing recorded or counted
    EXPECT_EQ(backend->draws_submitted(), 0u);
    const std::vector<uint8_t> white = solid(480, 272, {255, 255, 255, 255});
    backend->upload_frame(kFrame, white.data(), 480, 272, 480);
    EXPECT_EQ(backend->display_image(kFrame).kind, kelvane::gpu::PresentedImageKind::target);
    // Nothing was drawn at the other address: the latest frame stands in.
    EXPECT_EQ(backend->display_image(kOtherFrame).kind, kelvane::gpu::PresentedImageKind::target);
    renderer().present(kFrame, std::nullopt);
    // The present went to the renderer directly, so the backend's count of 1 shows that it reads
    // the renderer's counter and keeps none itself.
    EXPECT_EQ(backend->frames_presented(), 1u);
    draw.prim = kelvane::gpu::PrimitiveType::triangles;
    draw.through = true;
    draw.framebuffer_address = kOtherFrame;
    // Three vertices make one triangle, and moving two of them apart gives it an area. Unlike the
    // empty draw above, this one is recorded and counted.
    draw.vertices.resize(3);
    draw.vertices[1].x = 100.0f;
    draw.vertices[2].y = 100.0f;
    backend->submit(draw, memory);
    EXPECT_EQ(backend->draws_submitted(), 1u);
    // Only lets go of the renderer: the backend's counter falls to 0 while the window's renderer
    // stays available.
    backend->shutdown();
    EXPECT_EQ(backend->frames_presented(), 0u);
    EXPECT_TRUE(renderer().available());
}

}  // namespace

namespace {

// A game's frame loop: draws open a pass into the frame buffer's target, the
// flip presents it, and the next frame draws again. The pass must be closed
// before the frame is shown, or the next frame's first draw ends a pass its
// command buffer never began.
TEST_F(Renderer, DrawsOfSuccessiveFramesAreShownInTheWindow) {
    START_RENDERER_OR_SKIP();
    ambrel::GuestMemory memory{0x2000000};
    kelvane::gpu::DrawCall draw;
    draw.prim = kelvane::gpu::PrimitiveType::sprites;
    draw.through = true;
    draw.vertex_colors = true;
    // Rows are 512 pixels apart although 480 are visible, which matches the distance between the
    // two frame buffer addresses.
    draw.framebuffer_width = 512;
    draw.framebuffer_format = 3;
    draw.vertices.resize(2);
    // Half of 480 and half of 272, so the sprite covers the top-left quarter of the picture.
    draw.vertices[1].x = 240.0f;
    draw.vertices[1].y = 136.0f;
    // Double buffered, as games draw: each frame into the other buffer.
    struct Frame {
        uint32_t address;
        uint32_t colour;
        std::array<int, 3> shown;
    };
    // Red lies in the lowest byte, so 0xFF0000FF is opaque red. The third frame returns to the
    // first buffer, where blue must replace the red drawn two frames earlier.
    for (const Frame& f : {Frame{kFrame, 0xFF0000FFu, {255, 0, 0}}, Frame{kOtherFrame, 0xFF00FF00u, {0, 255, 0}},
                           Frame{kFrame, 0xFFFF0000u, {0, 0, 255}}}) {
        draw.framebuffer_address = f.address;
        // Both corners get the colour, so the result doesn't depend on which vertex of a sprite
        // supplies it.
        draw.vertices[0].color = f.colour;
        draw.vertices[1].color = f.colour;
        renderer().submit(draw, memory);
        const Picture picture = present_and_capture(f.address);
        ASSERT_EQ(picture.width, 960u);
        // The top-left quarter of the game picture, at twice its size.
        expect_near(picture.at(100, 100), f.shown);
    }
}

}  // namespace
