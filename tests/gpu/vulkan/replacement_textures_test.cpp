/*
 * Drives ReplacementTextures on a real Vulkan device with a fake pack in place of the loader, and
 * follows a replacement from its first request to upload, eviction or refusal. descriptor() is the
 * centre: the tests call it with a frame number, as a draw would, then read the returned set, the
 * replacement's status and the resident totals. pack_.decode() stands in for the loader finishing
 * its work, so it has to come before a descriptor() call that is meant to upload.
 */
#include "gpu/vulkan/replacement_textures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/fake_texture_pack.h"
#include "tests/gpu/vulkan/renderer_fixture.h"

namespace kelvane::gpu {
namespace {

class ReplacementUploads : public test_support::RendererTest {
protected:
    // Shuts the textures down before the base fixture's teardown, because their Vulkan objects
    // were made from the renderer's device and must be destroyed while it still exists.
    void TearDown() override {
        textures_.shutdown();
        RendererTest::TearDown();
    }

    // Returns false both when the renderer does not start and when initialize leaves an error
    // text; in the second case the expectation has already marked the test as failed.
    bool start_textures() {
        if (!start()) {
            return false;
        }
        VulkanRenderer::Impl& r = *renderer().impl();
        std::string error;
        EXPECT_TRUE(textures_.initialize({r.physical_device, r.device, r.queue, r.queue_family, r.texture_set_layout},
                                         error))
            << error;
        // The image size limit differs between devices, so it is read here and the oversize test
        // builds its width and message from it.
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(r.physical_device, &properties);
        max_dimension_ = properties.limits.maxImageDimension2D;
        return error.empty();
    }

    ReplacementTextures textures_;
    test_support::FakeTexturePack pack_;
    uint32_t max_dimension_ = 0;
};

// A macro and not a function, because both the skip and the plain return have to leave the test
// body itself. With no skip reason the test just ends, keeping the failures recorded so far.
#define START_TEXTURES_OR_SKIP()                                     \
    do {                                                             \
        if (!start_textures()) {                                     \
            if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_; \
            return;                                                  \
        }                                                            \
    } while (false)

TEST_F(ReplacementUploads, ADecodedReplacementBecomesResidentWithItsMipsAndGoesBackToThePackWhenCleared) {
    START_TEXTURES_OR_SKIP();
    Replacement& odd = pack_.add("odd.png", ReplacementFilter::automatic);
    // Not requested yet: the draw keeps the guest texture and the loader is asked.
    EXPECT_EQ(textures_.descriptor(odd, pack_, 1), VK_NULL_HANDLE);
    EXPECT_EQ(odd.status.load(), ReplacementStatus::queued);
    EXPECT_EQ(textures_.descriptor(odd, pack_, 1), VK_NULL_HANDLE);
    // Two draws of the same frame lead to one request: the queued status keeps the second from
    // asking again.
    EXPECT_EQ(pack_.requests, 1u);

    // 300 x 7 is neither square nor a power of two. Its base level takes 300 * 7 * 4 = 8400 bytes,
    // and the check further down is a lower bound because the mip levels come on top.
    pack_.decode(odd, 300, 7, 0xFF336699u);
    const VkDescriptorSet set = textures_.descriptor(odd, pack_, 1);
    ASSERT_NE(set, VK_NULL_HANDLE);
    // Once uploaded, the pixels on the CPU side are dropped, so from here the resident image is
    // the copy that draws use.
    EXPECT_EQ(odd.status.load(), ReplacementStatus::released);
    EXPECT_TRUE(odd.pixels.empty());
    EXPECT_EQ(textures_.resident_count(), 1u);
    EXPECT_GE(textures_.resident_bytes(), 300u * 7 * 4);
    EXPECT_EQ(textures_.descriptor(odd, pack_, 2), set);
    textures_.set_sharp(true);

    // Under budget nothing is evicted; clearing sends it back to the pack.
    textures_.begin_frame(200);
    EXPECT_EQ(textures_.resident_count(), 1u);
    textures_.clear();
    EXPECT_EQ(textures_.resident_count(), 0u);
    EXPECT_EQ(odd.resident, nullptr);
    EXPECT_EQ(odd.status.load(), ReplacementStatus::unrequested);
}

TEST_F(ReplacementUploads, ImagesLargerThanTheDeviceTakesAreRefusedWithAMessageAndFailForGood) {
    START_TEXTURES_OR_SKIP();
    Replacement& huge = pack_.add("huge.png", ReplacementFilter::linear);
    // The loader's size is what the file claims; the device decides.
    huge.width = max_dimension_ + 1;
    huge.height = 4;
    // Sixteen elements are enough, since the width is refused before the amount of pixel data
    // could matter; the message looked for below is the one about size.
    huge.pixels.assign(4 * 4, 0);
    huge.status.store(ReplacementStatus::ready);
    testing::internal::CaptureStderr();
    EXPECT_EQ(textures_.descriptor(huge, pack_, 1), VK_NULL_HANDLE);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("[texpack] huge.png is " + std::to_string(max_dimension_ + 1) + "x4, larger than the " +
                           std::to_string(max_dimension_) + " pixels this GPU takes"),
              std::string::npos)
        << message;
    EXPECT_EQ(huge.status.load(), ReplacementStatus::failed);
    EXPECT_TRUE(huge.pixels.empty());
    // A failed replacement stays failed: a later frame gets a null set again, and nothing becomes
    // resident.
    EXPECT_EQ(textures_.descriptor(huge, pack_, 2), VK_NULL_HANDLE);
    EXPECT_EQ(textures_.resident_count(), 0u);

    // Pixels that do not fill the stated size are refused too, not read past.
    Replacement& short_of = pack_.add("short.png", ReplacementFilter::nearest);
    pack_.decode(short_of, 8, 8, 0);
    // Ten texels of four bytes, where 8 x 8 needs 64 texels. The stated size stays within the
    // device's limit, so the refusal comes from the pixel count alone.
    short_of.pixels.resize(10 * 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(textures_.descriptor(short_of, pack_, 3), VK_NULL_HANDLE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("short.png"), std::string::npos);
    EXPECT_EQ(short_of.status.load(), ReplacementStatus::failed);
}

TEST_F(ReplacementUploads, TheSecondLargeUploadOfAFrameWaitsForTheNextFrame) {
    START_TEXTURES_OR_SKIP();
    Replacement& first = pack_.add("first.png", ReplacementFilter::automatic);
    Replacement& second = pack_.add("second.png", ReplacementFilter::automatic);
    // 2048 x 2048 is 16 MiB each; 16 + 16 + 4 passes 32.
    pack_.decode(first, 2048, 2048, 1);
    pack_.decode(second, 2048, 2048, 2);
    Replacement& third = pack_.add("third.png", ReplacementFilter::automatic);
    pack_.decode(third, 1024, 1024, 3);
    // The first two bring the frame to exactly 32 MiB, which is still accepted; the third would
    // make it 36.
    EXPECT_NE(textures_.descriptor(first, pack_, 5), VK_NULL_HANDLE);
    EXPECT_NE(textures_.descriptor(second, pack_, 5), VK_NULL_HANDLE);
    EXPECT_EQ(textures_.descriptor(third, pack_, 5), VK_NULL_HANDLE);
    // A postponed upload keeps the ready status and its pixels, so the next frame can upload it
    // without another request to the pack.
    EXPECT_EQ(third.status.load(), ReplacementStatus::ready);
    textures_.begin_frame(6);
    EXPECT_NE(textures_.descriptor(third, pack_, 6), VK_NULL_HANDLE);
    EXPECT_EQ(textures_.resident_count(), 3u);
}

TEST_F(ReplacementUploads, OverBudgetTheStaleAreEvictedOldestFirstAndTheRecentOnlyWarnedAboutOnce) {
    // Has to be set before the textures start, as the budget is checked right after; 64 stands for
    // MiB, hence the shift by 20.
    environment_.set("VESK_TEXTURE_PACK_MEMORY", "64");
    START_TEXTURES_OR_SKIP();
    ASSERT_EQ(textures_.budget(), 64ull << 20);
    std::vector<Replacement*> four;
    for (int i = 0; i < 4; ++i) {
        four.push_back(&pack_.add("big" + std::to_string(i) + ".png", ReplacementFilter::automatic));
        pack_.decode(*four.back(), 2048, 2048, static_cast<uint32_t>(i));
    }
    // Two of 16 MiB fit a frame's allowance together; about 21 MiB each with mips.
    for (int i = 0; i < 4; ++i) {
        // 1 + i / 2 gives frames 1, 1, 2, 2. begin_frame is not called in between, so the frame
        // number passed here is what opens a new upload allowance.
        ASSERT_NE(textures_.descriptor(*four[i], pack_, 1 + i / 2), VK_NULL_HANDLE) << i;
    }
    // Four images of about 21.3 MiB come to about 85 MiB, well over the 64 MiB budget.
    ASSERT_GT(textures_.resident_bytes(), 64ull << 20);
    testing::internal::CaptureStderr();
    // At frames 3 and 4 the images were last drawn at most three frames ago, which counts as
    // recent: they all stay although the budget is exceeded.
    textures_.begin_frame(3);
    textures_.begin_frame(4);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(textures_.resident_count(), 4u);
    EXPECT_NE(warning.find("[texpack] the replacements drawn right now need "), std::string::npos) << warning;
    EXPECT_NE(warning.find(" MB budget (VESK_TEXTURE_PACK_MEMORY)"), std::string::npos) << warning;
    // The first and the last match being at the same place means that two frames over budget
    // printed one warning.
    EXPECT_EQ(warning.find("[texpack]"), warning.rfind("[texpack]")) << warning;

    // The third one drawn again at frame 5; at frame 10 the two of frame 1 go.
    textures_.descriptor(*four[2], pack_, 5);
    // Vulkan forbids destroying an image that pending commands still use, so the queue is drained
    // before the frame that evicts.
    vkQueueWaitIdle(renderer().impl()->queue);
    textures_.begin_frame(10);
    EXPECT_EQ(textures_.resident_count(), 2u);
    // Eviction goes on down to seven eighths of the budget, 56 MiB. Dropping one image leaves
    // about 64 MiB, still too much; dropping two leaves about 43, so the fourth image survives
    // although it was last drawn at frame 2.
    EXPECT_LE(textures_.resident_bytes(), (64ull << 20) / 8 * 7);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(four[i]->resident, nullptr);
        EXPECT_EQ(four[i]->status.load(), ReplacementStatus::unrequested);
    }
    EXPECT_NE(four[2]->resident, nullptr);
    EXPECT_NE(four[3]->resident, nullptr);
}

}  // namespace
}  // namespace kelvane::gpu
