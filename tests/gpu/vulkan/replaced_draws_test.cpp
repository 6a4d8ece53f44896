// Draws of textures that the open pack replaces, read back from the render
// target: the guest texture while the replacement loads or after it failed,
// the replacement's own pixels once it is on the GPU.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "config/game_profile.h"
#include "core/guest_memory.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/fake_texture_pack.h"
#include "tests/gpu/vulkan/scene_fixture.h"

namespace {

using namespace kelvane::gpu;
using test_support::FakeTexturePack;

// The two textures lie 0x10000 bytes apart. The largest one drawn here, 8 x 512 texels of 4 bytes,
// takes 0x4000, so they never overlap.
constexpr uint32_t kTexels = 0x04100000;
constexpr uint32_t kSmoothTexels = 0x04110000;
// Red is in the lowest byte: red 192, green 64, blue 32, fully opaque.
constexpr uint32_t kGuestColour = 0xFF2040C0u;

// Runs the renderer against a fake texture pack, with the test playing the loader's part. A draw
// asks for a replacement, the test fills in its size and pixels and marks it ready, and a later
// draw uploads and samples it.
class ReplacedDraws : public test_support::SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        // Keeps a pack folder named in the shell's environment out of the test.
        environment_.set("VESK_TEXTURE_PACK", std::nullopt);
        // The game's folder has to exist before a pack is looked for. The null check matters
        // because a std::string must not be built from a null pointer.
        std::filesystem::create_directories(VulkanRenderer::textures_root() /
                                            std::string(kelvane::game().disc_id != nullptr ? kelvane::game().disc_id : ""));
        // Must be in place before the renderer starts and opens its pack. The path and id are
        // ignored, so the fake is what opens whatever the folder holds.
        set_texture_pack_opener([this](const std::filesystem::path&, const std::string&, std::string&) {
            auto pack = std::make_unique<FakeTexturePack>();
            // The plain pointer is taken before the move, which leaves the unique_ptr empty. The
            // caller of the opener owns the pack from then on.
            pack_ = pack.get();
            pack_->add_for(kTexels, "sprite.png", ReplacementFilter::nearest);
            pack_->add_for(kSmoothTexels, "smooth.png", ReplacementFilter::linear);
            return std::unique_ptr<TexturePack>(std::move(pack));
        });
    }
    void TearDown() override {
        SceneTest::TearDown();
        // The opener captured this fixture, so it must not stay installed after the fixture is
        // gone.
        set_texture_pack_opener({});
    }

    // Throws if the pack has no entry for the address, so a wrong setup fails at once.
    Replacement& replacement() { return *pack_->by_address.at(kTexels); }

    // An 8x8 texture of one colour drawn 1:2 as the 16x16 sprite at (100, 50).
    DrawCall sprite(uint16_t height = 8, uint32_t texels = kTexels, float x = 100) {
        for (uint32_t i = 0; i < 8u * height; ++i) {
            memory_.store32(texels + i * 4, kGuestColour);
        }
        DrawCall call;
        call.prim = PrimitiveType::sprites;
        // In through mode positions are screen pixels and u, v are texels, with no transform in
        // between, so the pixels to expect can be counted by hand.
        call.through = true;
        call.framebuffer_address = kAddress;
        call.framebuffer_width = kBufferWidth;
        call.framebuffer_format = 3;
        call.vertex_colors = true;
        call.texture.enabled = true;
        call.texture.address = texels;
        call.texture.format = TextureFormat::rgba8888;
        call.texture.width = 8;
        call.texture.height = height;
        call.texture.buffer_width = 8;
        call.texture.alpha = true;
        Vertex a;
        a.x = x;
        a.y = 50;
        // White leaves the texture's colours unchanged when the two are multiplied.
        a.color = 0xFFFFFFFF;
        Vertex b = a;
        // The far edge is exclusive: x from 100 to 116 fills the columns 100 to 115.
        b.x = x + 16;
        b.y = 66;
        b.u = 8;
        b.v = 8;
        call.vertices = {a, b};
        return call;
    }
    // Submits one or two draws within a single scene. The frame is marked open by hand round the
    // submits, and the mark is taken back before the scene ends so that a later present doesn't
    // find it.
    void draw_in_scene(const DrawCall& call, const DrawCall* other = nullptr) {
        scene([&] {
            impl().frame_open = true;
            renderer().submit(call, memory_);
            if (other != nullptr) {
                renderer().submit(*other, memory_);
            }
            impl().frame_open = false;
        });
    }
    // Splits a colour into red, green, blue and alpha from the lowest byte up, the order in which
    // pixel() returns them: 0xFF2040C0 becomes 192, 64, 32, 255.
    static std::array<int, 4> rgba(uint32_t colour) {
        return {int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF), int(colour >> 24)};
    }
    // Tests the first and last pixel of the 16x16 sprite, and the one just left of it, which must
    // keep the opaque black background.
    void expect_guest_sprite() {
        EXPECT_EQ(pixel(100, 50), rgba(kGuestColour));
        EXPECT_EQ(pixel(115, 65), rgba(kGuestColour));
        EXPECT_EQ(pixel(99, 50), rgba(0xFF000000u));
    }

    ambrel::GuestMemory memory_{0x2000000};
    // Borrowed from the renderer's open pack, so it must not be followed once that pack may have
    // been closed.
    FakeTexturePack* pack_ = nullptr;
};

TEST_F(ReplacedDraws, TheGuestTextureShowsUntilTheReplacementIsLoadedThenItsOwnTexels) {
    START_SCENE_OR_SKIP();
    // Null here would mean that the opener never ran and no pack was open.
    ASSERT_NE(pack_, nullptr);
    const DrawCall call = sprite();
    // Made ahead of the scene, so that the draw finds it in the cache.
    impl().texture_for(memory_, call, 1);
    // The pack is searched when the texture is made, not when it is drawn. The second number is
    // the count of rows asked about, and it stays 0 for a texture this short.
    ASSERT_EQ(pack_->finds, (std::vector<FakeTexturePack::Find>{{kTexels, 0}}));

    draw_in_scene(call);
    expect_guest_sprite();
    // Finding the entry alone loads nothing; the first draw that uses the texture is what queues
    // the load.
    EXPECT_EQ(pack_->requests, 1u);
    EXPECT_EQ(replacement().status.load(), ReplacementStatus::queued);

    // Still loading: asked once only, the guest texture again.
    draw_in_scene(call);
    expect_guest_sprite();
    EXPECT_EQ(pack_->requests, 1u);

    // The loader's picture: 16x16, every texel its own colour, drawn 1:1.
    auto texel = [](uint32_t x, uint32_t y) { return 0xFF000000u | (x * 16) | ((y * 16) << 8) | ((x ^ y) << 20); };
    Replacement& loaded = replacement();
    loaded.width = 16;
    loaded.height = 16;
    std::vector<uint32_t> texels(256);
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            // Red carries x and green carries y, so no two texels are alike and a shifted or
            // flipped picture would show. Texel (3, 2) has red 48, green 32 and blue 16.
            texels[y * 16 + x] = texel(x, y);
        }
    }
    test_support::FakeTexturePack::set_pixels(loaded, texels);
    // Stored last and with release order, so that a reader who sees ready also sees the size and
    // pixels written before it.
    loaded.status.store(ReplacementStatus::ready, std::memory_order_release);
    const uint64_t replaced = impl().replaced_draws;
    draw_in_scene(call);
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            // Nearest sampling at 1:1 must give each texel back exactly. The ASSERT stops at the
            // first wrong pixel instead of reporting up to 256.
            ASSERT_EQ(pixel(100 + x, 50 + y), rgba(texel(x, y))) << x << "," << y;
        }
    }
    EXPECT_EQ(pixel(99, 50), rgba(0xFF000000u));
    EXPECT_EQ(pack_->consumptions, 1u);
    EXPECT_TRUE(loaded.pixels.empty()) << "the decoded pixels are handed back";
    EXPECT_EQ(impl().replaced_draws, replaced + 1);
    EXPECT_EQ(impl().replacement_textures.resident_count(), 1u);

    // Packs off: the next frame drops the replacement with the cache.
    renderer().set_texture_pack(false);
    // The switch is only noted when it is set; this present applies it and empties the texture
    // cache.
    ASSERT_TRUE(renderer().present(0, std::nullopt));
    // The cached guest texture went with the rest, so it is made again ahead of the scene, as at
    // the start.
    impl().texture_for(memory_, call, 1);
    draw_in_scene(call);
    expect_guest_sprite();
    EXPECT_EQ(impl().replacement_textures.resident_count(), 0u);
}

TEST_F(ReplacedDraws, AFailedReplacementKeepsTheGuestTextureForGood) {
    START_SCENE_OR_SKIP();
    const DrawCall call = sprite();
    impl().texture_for(memory_, call, 1);
    // This draw queues the replacement, which is then answered with a damaged one.
    draw_in_scene(call);
    // The loader's file holds fewer pixels than its size says: the upload
    // refuses it.
    Replacement& broken = replacement();
    broken.width = 16;
    broken.height = 16;
    // 40 bytes are 10 pixels, where 16x16 needs 256 pixels or 1024 bytes. An upload that trusted
    // the size would read far past the end.
    broken.pixels.assign(10 * 4, 0xFF);
    broken.status.store(ReplacementStatus::ready, std::memory_order_release);
    // The message is written during the draw that tries the upload, so the capture has to begin
    // before it.
    testing::internal::CaptureStderr();
    draw_in_scene(call);
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("[texpack] sprite.png holds 10 pixels, not 16x16"), std::string::npos) << message;
    // The draw that met the bad file falls back to the guest texture itself, so no frame shows a
    // gap.
    expect_guest_sprite();
    EXPECT_EQ(broken.status.load(), ReplacementStatus::failed);
    EXPECT_EQ(pack_->consumptions, 1u);
    draw_in_scene(call);
    expect_guest_sprite();
    EXPECT_EQ(pack_->requests, 1u) << "a failed replacement is never asked for again";
    EXPECT_EQ(impl().replacement_textures.resident_count(), 0u);
}

TEST_F(ReplacedDraws, EachReplacementIsSampledWithItsOwnFilter) {
    START_SCENE_OR_SKIP();
    // Two 2x2 replacements, black on the left and white on the right, drawn
    // 8:1: nearest keeps whole blocks, linear blends across the middle.
    const DrawCall sharp = sprite(8, kTexels, 100);
    const DrawCall smooth = sprite(8, kSmoothTexels, 200);
    impl().texture_for(memory_, sharp, 1);
    impl().texture_for(memory_, smooth, 1);
    // Both sprites go into one scene, so the filter has to change between two draws of the same
    // pass. This first round only queues the two loads.
    draw_in_scene(sharp, &smooth);
    for (uint32_t address : {kTexels, kSmoothTexels}) {
        Replacement& loaded = *pack_->by_address.at(address);
        loaded.width = 2;
        loaded.height = 2;
        test_support::FakeTexturePack::set_pixels(loaded, {0xFF000000u, 0xFFFFFFFFu, 0xFF000000u, 0xFFFFFFFFu});
        loaded.status.store(ReplacementStatus::ready, std::memory_order_release);
    }
    draw_in_scene(sharp, &smooth);
    // Each texel covers 8 pixels, so the black half ends at 107 and the white one begins at 108,
    // with nothing in between.
    EXPECT_EQ(pixel(107, 58), rgba(0xFF000000u));
    EXPECT_EQ(pixel(108, 58), rgba(0xFFFFFFFFu));
    // The centre of pixel 207 lies 7.5 / 8 = 0.94 texels in, which is 0.44 of the way from the
    // black texel's centre to the white one's. That gives about 112, and the wide bounds leave
    // room for the driver's precision.
    const int blended = pixel(207, 58)[0];
    EXPECT_GT(blended, 60);
    EXPECT_LT(blended, 200);
}

TEST_F(ReplacedDraws, ATallTextureAsksThePackAgainWhenADrawShowsMoreRows) {
    START_SCENE_OR_SKIP();
    DrawCall call = sprite(512);
    // The draw shows 200 of the 512 rows, and the pack is asked about the first 272.
    call.vertices[1].v = 200;
    impl().texture_for(memory_, call, 1);
    call.vertices[1].v = 250;  // within the 272 rows asked about
    impl().texture_for(memory_, call, 1);
    // Row 400 lies beyond those 272, so the pack is asked again, now about the full 512 rows.
    call.vertices[1].v = 400;
    impl().texture_for(memory_, call, 1);
    // Without through mode v no longer counts texels, but all 512 rows have been asked about
    // already, so no third search follows.
    call.through = false;
    impl().texture_for(memory_, call, 1);
    EXPECT_EQ(pack_->finds, (std::vector<FakeTexturePack::Find>{{kTexels, 272}, {kTexels, 512}}));
    // Asking again updates the same cache entry and doesn't add a second one for the address.
    EXPECT_EQ(impl().texture_cache.size(), 1u);
}

}  // namespace
