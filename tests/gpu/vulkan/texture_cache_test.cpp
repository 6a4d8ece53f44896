/*
 * Runs the Vulkan renderer's texture cache against guest memory that the tests fill themselves,
 * and compares the texels that reach the GPU with a reference decoded on the CPU. The usual path
 * is to write texels to memory_, describe them in a TextureState, pass that to texture_for, and
 * copy the resulting image back for comparison. Inside a frame, decoding and uploading may be put
 * off until present, so tests using that path read the image back only after it. The cache's
 * switches and counters are shared beyond a single test: the fixture saves and restores the
 * switches, and counters are compared with a value taken earlier in the same test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/texture_decoder.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/ge_draws.h"
#include "tests/gpu/vulkan/renderer_fixture.h"

namespace kelvane::gpu {
namespace {

constexpr uint32_t kTexels = 0x04000000;
constexpr uint32_t kClut = 0x04100000;

// Describes a texture without writing any texels. The buffer width equals the width, so rows
// follow each other without gaps; CLUT, filter and mip fields keep their defaults until a test
// sets them.
TextureState texture_at(uint32_t address, TextureFormat format, uint16_t width, uint16_t height) {
    TextureState state;
    state.enabled = true;
    state.address = address;
    state.format = format;
    state.width = width;
    state.height = height;
    state.buffer_width = width;
    return state;
}

// texture_cache_switches() hands out a reference to shared state, so a change made by one test
// would leak into the next. The copy is taken once the base fixture is set up and put back before
// the base fixture is torn down, even when a test stops at a failed ASSERT.
class TextureCache : public test_support::RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        saved_ = texture_cache_switches();
    }
    void TearDown() override {
        texture_cache_switches() = saved_;
        RendererTest::TearDown();
    }

    VulkanRenderer::Impl& impl() { return *renderer().impl(); }

    // An 8888 texture whose texels are their index plus `seed`.
    TextureState direct(uint32_t address, uint16_t width, uint16_t height, uint32_t seed) {
        // The index plus seed stays within the low 24 bits for the sizes and seeds used here, so
        // the OR only sets alpha: with seed 100, texel 5 is 0xFF000069. Different seeds give
        // textures of the same size different contents, and so separate cache entries.
        for (uint32_t i = 0; i < uint32_t{width} * height; ++i) {
            memory_.store32(address + i * 4, (i + seed) | 0xFF000000u);
        }
        return texture_at(address, TextureFormat::rgba8888, width, height);
    }

    DrawCall draw_of(const TextureState& state) {
        DrawCall draw;
        draw.texture = state;
        return draw;
    }

    // One level of a texture's image, copied into a buffer once the queue
    // has finished everything before.
    std::vector<uint32_t> read_back(VkImage image, uint32_t width, uint32_t height, uint32_t level = 0) {
        // width and height are those of the level, not of the whole image, and texels are taken to
        // be four bytes each. Failures are reported with EXPECT because gtest's ASSERT macros
        // cannot be used in a function that returns a value.
        VulkanRenderer::Impl& r = impl();
        VulkanRenderer::Impl::MappedBuffer buffer;
        std::string error;
        const VkDeviceSize bytes = VkDeviceSize{width} * height * 4;
        EXPECT_TRUE(r.create_mapped_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                           buffer, error))
            << error;
        EXPECT_TRUE(r.run_commands([&](VkCommandBuffer cmd) {
            // The level has to be in the shader-read layout on entry. It is put back there after
            // the copy, so the cached image can still be sampled or read back again.
            level_barrier(cmd, image, level, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            // The zeroed row length and image height mean tightly packed rows, which is what makes
            // width x height x 4 bytes the right buffer size.
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
            copy.imageExtent = {width, height, 1};
            vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
            level_barrier(cmd, image, level, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        }));
        std::vector<uint32_t> texels(size_t{width} * height);
        // The memory is host-coherent, so no invalidate is needed before reading the mapping, but
        // the copy commands must have finished by now.
        std::memcpy(texels.data(), buffer.mapping, bytes);
        r.destroy_mapped_buffer(buffer);
        return texels;
    }

    // The reference comes from guest memory as it is at the time of the call, so take it before a
    // test overwrites the texels.
    std::vector<uint32_t> decoded(const TextureState& state) {
        std::vector<uint32_t> texels;
        EXPECT_TRUE(decode_texture(memory_, state, texels));
        return texels;
    }

    ambrel::GuestMemory memory_{0x2000000};
    TextureCacheSwitches saved_;
};

TEST_F(TextureCache, AClutTextureUploadedOutsideAFrameReadsBackAsDecodedAndIsThenAHit) {
    START_RENDERER_OR_SKIP();
    TextureState state = texture_at(kTexels, TextureFormat::clut4, 16, 8);
    state.clut_address = kClut;
    state.clut_format = 3;  // 8888 entries
    state.clut_mask = 0xFF;
    for (uint32_t i = 0; i < 16; ++i) {
        // Multiplication binds before the OR, so entry i is an opaque grey with both digits of
        // each channel equal to i: entry 3 is 0xFF333333.
        memory_.store32(kClut + i * 4, 0xFF000000u | i * 0x00111111u);
    }
    // 16x8 texels at four bits each fill 64 bytes. The cast wraps the product to a byte: i = 37
    // gives 259, stored as 3.
    for (uint32_t i = 0; i < 64; ++i) {
        memory_.store8(kTexels + i, static_cast<uint8_t>(i * 7));
    }
    const std::vector<uint32_t> expected = decoded(state);
    const uint64_t hits = texture_cache_counters().hits;
    VulkanRenderer::Impl::Texture& made = impl().texture_for(memory_, draw_of(state), 1);
    ASSERT_NE(made.descriptor, VK_NULL_HANDLE);
    // The white texture is what a failed lookup returns, so it is ruled out before the contents
    // are compared.
    ASSERT_NE(&made, &impl().white_texture);
    EXPECT_EQ(read_back(made.image, 16, 8), expected);
    // The same address means the same cache entry, and the counter confirms it was counted as a
    // hit. The white texture lives outside texture_cache, so the size below is 1.
    EXPECT_EQ(&impl().texture_for(memory_, draw_of(state), 1), &made);
    EXPECT_EQ(texture_cache_counters().hits, hits + 1);
    EXPECT_EQ(impl().texture_cache.size(), 1u);
}

TEST_F(TextureCache, TexturesOfAFrameDecodeInTheBackgroundAndUploadThroughStagingAheadOfItsDraws) {
    START_RENDERER_OR_SKIP();
    texture_cache_switches().sync_decode = false;
    texture_cache_switches().sync_uploads = false;
    renderer().begin_frame();
    std::vector<TextureState> states;
    std::vector<VkImage> images;
    for (uint32_t n = 0; n < 6; ++n) {
        // Heights alternate between 16 and 24. The largest texture takes 32 x 24 x 4 = 3072 bytes,
        // well below the 0x10000 between addresses, so none overwrites another.
        states.push_back(direct(kTexels + n * 0x10000, 32, 16 + 8 * (n % 2), n * 100));
        images.push_back(impl().texture_for(memory_, draw_of(states.back()), 1).image);
    }
    // All six are still queued here, as nothing is uploaded until present; they also outnumber the
    // workers, which are three at most.
    EXPECT_EQ(impl().pending_textures.size(), 6u);
    ASSERT_NE(impl().decode_pool, nullptr);
    EXPECT_LE(impl().decode_pool->worker_count(), 3u);
    // The guest changes the texels after the draws: the frame keeps the
    // bytes it saw.
    std::vector<std::vector<uint32_t>> expected;
    for (const TextureState& state : states) {
        // The reference must be decoded before the store below. A background decode reading live
        // guest memory would find 0 in the first texel and fail the comparison.
        expected.push_back(decoded(state));
        memory_.store32(state.address, 0);
    }
    ASSERT_TRUE(renderer().present(0, std::nullopt));
    EXPECT_TRUE(impl().pending_textures.empty());
    for (size_t n = 0; n < states.size(); ++n) {
        EXPECT_EQ(read_back(images[n], states[n].width, states[n].height), expected[n]) << "texture " << n;
    }
}

TEST_F(TextureCache, MipLevelsAreUploadedEachFromItsOwnGuestBytes) {
    START_RENDERER_OR_SKIP();
    for (bool background : {false, true}) {
        // The first pass decodes at once with no frame open; the second leaves decoding to the
        // background, which needs the frame opened below and the present that completes it.
        texture_cache_switches().sync_decode = !background;
        TextureState state = direct(kTexels, 16, 16, background ? 1000 : 0);
        uint32_t address = kTexels + 0x10000;
        state.levels = 3;
        for (uint32_t i = 1; i < 3; ++i) {
            const uint16_t size = static_cast<uint16_t>(16 >> i);
            direct(address, size, size, 10000 * i);
            // Level 0 is described by the state itself, so level i sits at index i - 1. For i = 1
            // that is an 8x8 level at kTexels + 0x10000 whose texels count up from 10000, which
            // tells it apart from the other levels.
            state.level[i - 1] = {address, size, size, size};
            address += 0x10000;
        }
        if (background) {
            renderer().begin_frame();
        }
        VulkanRenderer::Impl::Texture& made = impl().texture_for(memory_, draw_of(state), 3);
        ASSERT_EQ(made.levels, 3u);
        const VkImage image = made.image;
        if (background) {
            ASSERT_TRUE(renderer().present(0, std::nullopt));
        }
        for (uint32_t i = 0; i < 3; ++i) {
            const uint32_t size = 16 >> i;
            EXPECT_EQ(read_back(image, size, size, i), decoded(texture_level(state, i)))
                << "level " << i << (background ? " in the background" : " at once");
        }
        // Empties the cache so that the second pass has to build its image anew. The white texture
        // is created again afterwards because lookups fall back on it.
        impl().release_textures();
        std::string error;
        ASSERT_TRUE(impl().create_white_texture(error));
    }
}

TEST_F(TextureCache, SynchronousUploadsInAFrameKeepTheirStagingOnlyWhenReusing) {
    START_RENDERER_OR_SKIP();
    texture_cache_switches().sync_uploads = true;
    for (bool reuse : {false, true}) {
        texture_cache_switches().no_buffer_reuse = !reuse;
        impl().release_textures();
        std::string error;
        ASSERT_TRUE(impl().create_white_texture(error));
        renderer().begin_frame();
        const TextureState state = direct(kTexels, 32, 32, reuse ? 7 : 3);
        const VkImage image = impl().texture_for(memory_, draw_of(state), 1).image;
        // Checked while the frame is still open: a synchronous upload leaves nothing pending and
        // no open batch, which is also why the image can be read back before present.
        EXPECT_TRUE(impl().pending_textures.empty());
        EXPECT_FALSE(impl().upload_batch_open);
        // The texture needs only 32 x 32 x 4 = 4096 bytes, but the staging buffer that is kept has
        // a capacity of 1 MiB. Without reuse no capacity is retained.
        EXPECT_EQ(impl().sync_staging_capacity, reuse ? VkDeviceSize{1} << 20 : 0) << reuse;
        EXPECT_EQ(read_back(image, 32, 32), decoded(state)) << reuse;
        ASSERT_TRUE(renderer().present(0, std::nullopt));
    }
}

TEST_F(TextureCache, MipmappedDrawsSampleEveryUsableLevelAndReportABadOneOnce) {
    START_RENDERER_OR_SKIP();
    TextureState state = texture_at(kTexels, TextureFormat::rgba8888, 16, 16);
    state.min_filter = 4;  // nearest, mipmapped
    state.levels = 3;
    // The levels are packed behind one another: level 0 takes 16 x 16 x 4 = 0x400 bytes and level
    // 1 takes 8 x 8 x 4 = 0x100, so level 2 starts at 0x500.
    state.level[0] = {kTexels + 0x400, 8, 8, 8};
    state.level[1] = {kTexels + 0x500, 4, 4, 4};
    EXPECT_EQ(impl().mip_levels(memory_, state), 3u);
    // Levels past 1x1 are allowed by the GE; the image keeps what it can.
    TextureState small = texture_at(kTexels, TextureFormat::rgba8888, 2, 2);
    small.min_filter = 4;
    small.levels = 4;
    for (uint32_t i = 0; i < 3; ++i) {
        small.level[i] = {kTexels + 0x100 * (i + 1), 1, 1, 1};
    }
    EXPECT_EQ(impl().mip_levels(memory_, small), 4u);
    // A 2x2 image has just two levels, 2x2 and 1x1, so the image holds fewer than the four that
    // mip_levels accepts.
    EXPECT_EQ(impl().texture_for(memory_, draw_of(small), 4).levels, 2u);
    texture_cache_switches().no_mipmaps = true;
    EXPECT_EQ(impl().mip_levels(memory_, state), 1u);
    texture_cache_switches().no_mipmaps = false;
    // With a filter that does not use mipmaps the count drops to 1, although the state still lists
    // three levels.
    state.min_filter = 0;
    EXPECT_EQ(impl().mip_levels(memory_, state), 1u);
    state.min_filter = 4;
    // Level 2 should be 4x4 after an 8x8 level 1. One bad level drops the whole chain to level 0,
    // including the good level 1, and the second identical call must not print the message again.
    state.level[1] = {kTexels + 0x500, 8, 8, 8};
    testing::internal::CaptureStdout();
    EXPECT_EQ(impl().mip_levels(memory_, state), 1u);
    EXPECT_EQ(impl().mip_levels(memory_, state), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[render] texture 0x4000000 16x16: mip level 2 (0x4000500 8x8) is not half the level before it; "
              "drawn at level 0 alone\n");
}

TEST_F(TextureCache, ATextureEvictedWhileItsDecodeIsPendingStillReceivesItsTexels) {
    START_RENDERER_OR_SKIP();
    texture_cache_switches().limit = 1;
    renderer().begin_frame();
    const TextureState first = direct(kTexels, 16, 16, 1);
    const TextureState second = direct(kTexels + 0x1000, 16, 16, 2);
    // The handle is copied because the next lookup evicts this entry, after which a reference to
    // it could no longer be relied on.
    const VkImage image = impl().texture_for(memory_, draw_of(first), 1).image;
    impl().texture_for(memory_, draw_of(second), 1);
    ASSERT_EQ(impl().texture_cache.size(), 1u);
    // The limit of 1 pushes the first texture out while its upload is still pending, so it moves
    // to the slot's retired list instead of being destroyed on the spot.
    ASSERT_EQ(impl().texture_slots[impl().slot].retired_textures.size(), 1u);
    EXPECT_EQ(impl().texture_slots[impl().slot].retired_textures[0].image, image);
    const std::vector<uint32_t> expected = decoded(first);
    ASSERT_TRUE(renderer().present(0, std::nullopt));
    // This has to come before the loop below, which brings the slot round again and releases the
    // image.
    EXPECT_EQ(read_back(image, 16, 16), expected);
    // Destroyed once the slot comes round again.
    const uint32_t retired_slot = impl().slot;
    for (int frame = 0; frame < 2; ++frame) {
        renderer().begin_frame();
        ASSERT_TRUE(renderer().present(0, std::nullopt));
    }
    EXPECT_TRUE(impl().texture_slots[retired_slot].retired_textures.empty());
}

TEST_F(TextureCache, EvictsTheLeastRecentlyUsedTextureAtTheLimit) {
    START_RENDERER_OR_SKIP();
    texture_cache_switches().limit = 3;
    std::vector<TextureState> states;
    for (uint32_t n = 0; n < 5; ++n) {
        states.push_back(direct(kTexels + n * 0x1000, 8, 8, n));
    }
    const auto keys_of = [&](std::initializer_list<size_t> indices) {
        std::vector<uint64_t> keys;
        for (size_t i : indices) {
            // The level count is part of the key's input and must match the 1 passed to
            // texture_for, and the texels must not change between the two.
            keys.push_back(texture_content_key(memory_, states[i], 1));
        }
        // cached() lists keys in texture_cache's own iteration order, which has to be ascending
        // for these comparisons to hold.
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    const auto cached = [&] {
        std::vector<uint64_t> keys;
        for (const auto& [key, texture] : impl().texture_cache) {
            keys.push_back(key);
        }
        return keys;
    };
    for (size_t n = 0; n < 3; ++n) {
        impl().texture_for(memory_, draw_of(states[n]), 1);
    }
    // Texture 0 was used last; of those never used again, 1 is the oldest.
    impl().texture_for(memory_, draw_of(states[0]), 1);
    const uint64_t generation = impl().cache_generation;
    impl().texture_for(memory_, draw_of(states[3]), 1);
    EXPECT_EQ(cached(), keys_of({0, 2, 3}));
    EXPECT_GT(impl().cache_generation, generation);
    // Oldest use first, the order is now 2, 0, 3, so adding 4 evicts 2. That leaves 0, 3, 4, and
    // asking for 1 again evicts 0.
    impl().texture_for(memory_, draw_of(states[4]), 1);
    EXPECT_EQ(cached(), keys_of({0, 3, 4}));
    // A memoised lookup of an evicted texture makes it again rather than
    // trusting the stale pointer.
    impl().texture_for(memory_, draw_of(states[1]), 1);
    EXPECT_EQ(cached(), keys_of({1, 3, 4}));
    EXPECT_GT(impl().evicted_stamp, 0u);
}

TEST_F(TextureCache, StagingOverflowGoesToAOneOffBufferAndLaterUploadsStayAligned) {
    START_RENDERER_OR_SKIP();
    renderer().begin_frame();
    VulkanRenderer::Impl& r = impl();
    // Four bytes more than 8 MiB, which is too much for the slot's staging buffer.
    std::vector<uint8_t> big((8u << 20) + 4, 0xAB);
    VkBuffer buffer = VK_NULL_HANDLE;
    // A value the call cannot return for a fresh buffer, so the 0 expected below shows that offset
    // was really written.
    VkDeviceSize offset = 99;
    ASSERT_TRUE(r.stage_upload(big.data(), big.size(), buffer, offset));
    EXPECT_EQ(offset, 0u);
    const VulkanRenderer::Impl::TextureSlot& frame = r.texture_slots[r.slot];
    ASSERT_EQ(frame.one_off_buffers.size(), 1u);
    EXPECT_EQ(buffer, frame.one_off_buffers[0].buffer);
    const uint8_t small[100] = {};
    ASSERT_TRUE(r.stage_upload(small, 100, buffer, offset));
    EXPECT_EQ(buffer, frame.staging_buffer.buffer);
    // The oversized upload took no room in the staging buffer, so the first small one starts at 0.
    EXPECT_EQ(offset, 0u);
    ASSERT_TRUE(r.stage_upload(small, 8, buffer, offset));
    // The previous upload ended at byte 100, and the next multiple of 16 is 112.
    EXPECT_EQ(offset, 112u);
    ASSERT_TRUE(renderer().present(0, std::nullopt));
    // The slot's leftovers go when it is reused.
    renderer().begin_frame();
    ASSERT_TRUE(renderer().present(0, std::nullopt));
    renderer().begin_frame();
    EXPECT_TRUE(r.texture_slots[r.slot].one_off_buffers.empty());
    ASSERT_TRUE(r.stage_upload(small, 8, buffer, offset));
    // Offsets start from 0 again in a reused slot instead of carrying on from byte 120, where the
    // first frame's uploads ended.
    EXPECT_EQ(offset, 0u);
    ASSERT_TRUE(renderer().present(0, std::nullopt));
}

TEST_F(TextureCache, ADisplayListKeepsTheContentItFirstSawUntilTheNextList) {
    START_RENDERER_OR_SKIP();
    const TextureState state = direct(kTexels, 8, 8, 1);
    VulkanRenderer::Impl::Texture* first = &impl().texture_for(memory_, draw_of(state), 1);
    memory_.store32(kTexels, 0xFF00FF00u);
    // The changed texel goes unnoticed because, within one display list, the lookup returns the
    // texture it found before without looking at the contents again.
    EXPECT_EQ(&impl().texture_for(memory_, draw_of(state), 1), first);
    renderer().begin_display_list();
    VulkanRenderer::Impl::Texture& second = impl().texture_for(memory_, draw_of(state), 1);
    EXPECT_NE(&second, first);
    EXPECT_EQ(read_back(second.image, 8, 8)[0], 0xFF00FF00u);
    // The new contents have a key of their own, so the older texture stays cached beside the new
    // one and both pointers refer to live entries.
    EXPECT_EQ(impl().texture_cache.size(), 2u);
}

TEST_F(TextureCache, ARenderTargetIsSampledThroughACopyMadeOncePerDrawStamp) {
    // Set before the renderer starts. At scale 1 the target and its copy are 480x272, the size
    // read back and compared below.
    kelvane::settings::current().internal_scale = 1;
    START_RENDERER_OR_SKIP();
    constexpr uint32_t kFrame = 0x04000000;
    std::vector<uint32_t> pixels(480 * 272);
    for (uint32_t i = 0; i < pixels.size(); ++i) {
        // Pixel 1 is 0x80010203. For large i the product wraps past 32 bits, which is well defined
        // for unsigned values, so alpha varies as well and the copy has to preserve it.
        pixels[i] = 0x80000000u | i * 0x010203u;
    }
    renderer().upload_frame(kFrame, reinterpret_cast<const uint8_t*>(pixels.data()), 480, 272, 480);
    ASSERT_TRUE(renderer().present(0, std::nullopt));
    VulkanRenderer::Impl& r = impl();
    const VulkanRenderer::Impl::Target& target = r.targets.at(kFrame);
    // Outside a frame there is nothing to record the copy into.
    EXPECT_EQ(r.framebuffer_descriptor(kFrame, target, 1, false), VK_NULL_HANDLE);
    renderer().begin_frame();
    const uint64_t copies = texture_cache_counters().target_copies;
    const VkDescriptorSet normal = r.framebuffer_descriptor(kFrame, target, 1, false);
    // Both descriptors are asked for with stamp 1 and share one copy of the target, so the counter
    // rises by one, not two.
    const VkDescriptorSet opaque = r.framebuffer_descriptor(kFrame, target, 1, true);
    ASSERT_NE(normal, VK_NULL_HANDLE);
    ASSERT_NE(opaque, VK_NULL_HANDLE);
    EXPECT_NE(normal, opaque);
    EXPECT_EQ(texture_cache_counters().target_copies, copies + 1);
    // A newer stamp makes the copy stale: it is made again, but into the same image, so the
    // descriptor does not change.
    EXPECT_EQ(r.framebuffer_descriptor(kFrame, target, 2, false), normal);
    EXPECT_EQ(texture_cache_counters().target_copies, copies + 2);
    ASSERT_TRUE(renderer().present(0, std::nullopt));
    // The copy is recorded into the frame's commands, so its contents are there only after
    // present.
    EXPECT_EQ(read_back(r.framebuffer_copies.at(kFrame).image, 480, 272), pixels);
}

// A target sampled in the frame before is copied as its pass ends, with the
// stamp of its last draw, so the draw sampling it finds the copy current;
// one not sampled lately is not copied until a draw samples it.
TEST_F(TextureCache, ARenderTargetSampledLatelyIsCopiedAsItsPassEnds) {
    kelvane::settings::current().internal_scale = 1;
    START_RENDERER_OR_SKIP();
    constexpr uint32_t kFrame = 0x04000000;
    std::vector<uint32_t> pixels(480 * 272, 0xFF000000u);
    renderer().upload_frame(kFrame, reinterpret_cast<const uint8_t*>(pixels.data()), 480, 272, 480);
    ASSERT_TRUE(renderer().present(0, std::nullopt));
    VulkanRenderer::Impl& r = impl();
    VulkanRenderer::Impl::Target& target = r.targets.at(kFrame);
    renderer().begin_frame();
    // This first sampling creates the entry that framebuffer_copies.at relies on inside the loop.
    ASSERT_NE(r.framebuffer_descriptor(kFrame, target, target.draw_stamp, false), VK_NULL_HANDLE);
    ASSERT_TRUE(renderer().present(0, std::nullopt));
    struct Case {
        bool sampled_lately;
        uint32_t colour;
    };
    // Each case clears to its own colour, so a copy left over from the case before would show up
    // in the final comparison.
    for (const Case c : {Case{true, 0xFF3060C0u}, Case{false, 0xFF102040u}, Case{true, 0xFFFFFFFFu}}) {
        renderer().begin_frame();
        target.texture_frame = c.sampled_lately ? r.frame_number : 0;
        const uint64_t copies = texture_cache_counters().target_copies;
        renderer().submit(test_support::clear_draw(kFrame, 3, c.colour, 0, 512), memory_);
        // Ends the pass by hand, so that a copy made at its end can be seen before anything
        // samples the target.
        r.end_pass();
        const VulkanRenderer::Impl::FramebufferCopy& copy = r.framebuffer_copies.at(kFrame);
        EXPECT_EQ(texture_cache_counters().target_copies, copies + (c.sampled_lately ? 1 : 0));
        EXPECT_EQ(copy.stamp == target.draw_stamp, c.sampled_lately);
        // When the copy is already current this adds nothing; otherwise the copy is made here.
        // Either way the total since the clear is one.
        ASSERT_NE(r.framebuffer_descriptor(kFrame, target, target.draw_stamp, false), VK_NULL_HANDLE);
        EXPECT_EQ(texture_cache_counters().target_copies, copies + 1) << "one copy either way";
        ASSERT_TRUE(renderer().present(0, std::nullopt));
        const std::vector<uint32_t> sampled = read_back(copy.image, 480, 272);
        EXPECT_EQ(sampled, std::vector<uint32_t>(480 * 272, c.colour)) << std::hex << c.colour;
    }
}

// textures_root is static and only builds a path, so this test starts no renderer and does not
// depend on a Vulkan device.
TEST_F(TextureCache, TexturePacksLiveInTheUserDataFolder) {
    EXPECT_EQ(VulkanRenderer::textures_root(), folder_.path() / "textures");
}

TEST_F(TextureCache, BadTexturesAndClutsEndInADefinedPicture) {
    START_RENDERER_OR_SKIP();
    texture_cache_switches().trace_white = true;
    // Level 0 outside guest memory: white, nothing cached, traced once.
    const TextureState outside = texture_at(0x0A000000, TextureFormat::rgba8888, 8, 8);
    std::ostringstream trace;
    // std::cerr must get its own buffer back before the test ends, as trace is a local that is
    // destroyed with it.
    std::streambuf* saved = std::cerr.rdbuf(trace.rdbuf());
    VulkanRenderer::Impl::Texture* first = &impl().texture_for(memory_, draw_of(outside), 1);
    VulkanRenderer::Impl::Texture* second = &impl().texture_for(memory_, draw_of(outside), 1);
    std::cerr.rdbuf(saved);
    EXPECT_EQ(first, &impl().white_texture);
    EXPECT_EQ(second, &impl().white_texture);
    EXPECT_TRUE(impl().texture_cache.empty());
    EXPECT_EQ(trace.str(),
              "[white-texture] addr=0xa000000 buffer_width=8 size=8x8 format=3 swizzled=0 clut=0x0 clut_format=0 "
              "in_memory=0\n");
    // A size the GE cannot have: white as well, in a frame too.
    renderer().begin_frame();
    // The width of 0 is the impossible size; the descriptor handed back is the white texture's
    // own.
    uint32_t levels = 1;
    EXPECT_EQ(impl().texture_descriptor(memory_, draw_of(texture_at(kTexels, TextureFormat::clut8, 0, 4)), levels,
                                        false),
              impl().white_texture.descriptor);
    // A CLUT outside guest memory: the texels read as opaque black.
    TextureState clut = texture_at(kTexels, TextureFormat::clut8, 8, 8);
    // Unlike unreadable texels, an unreadable CLUT still yields a texture of its own. The indices
    // at kTexels are not written here because each one looks up the same opaque black.
    clut.clut_address = 0x0BFFFF00;
    clut.clut_format = 3;
    clut.clut_mask = 0xFF;
    const VkImage image = impl().texture_for(memory_, draw_of(clut), 1).image;
    ASSERT_TRUE(renderer().present(0, std::nullopt));
    EXPECT_EQ(read_back(image, 8, 8), std::vector<uint32_t>(64, 0xFF000000u));
}

}  // namespace
}  // namespace kelvane::gpu
