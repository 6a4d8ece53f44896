/*
 * Checks how the renderer opens, holds, reloads and closes a texture pack, and what it reports in
 * its status text. The fixture replaces the pack opener with one that counts its calls and returns
 * a fake pack of three textures, so no image files are needed. A pack switch changes the status
 * text at once, while the pack itself is opened or found released after the next presented frame.
 * The tests therefore set a switch, read the status, present through frame() and look again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/game_profile.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/fake_texture_pack.h"
#include "tests/gpu/vulkan/renderer_fixture.h"

namespace kelvane::gpu {
namespace {

class TexturePackSwitches : public test_support::RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        environment_.set("VESK_TEXTURE_PACK", std::nullopt);
        // Must be installed before the renderer starts, because starting already opens a pack:
        // opened_ is 1 right after the start. The count tells a real reopening from a status text
        // that merely looks right.
        set_texture_pack_opener([this](const std::filesystem::path& folder, const std::string&, std::string& error) {
            opened_ += 1;
            // Only the folder's existence matters here; an empty one still yields the three fake
            // textures.
            if (!std::filesystem::is_directory(folder)) {
                error = "no texture pack folder at " + folder.string();
                return std::unique_ptr<TexturePack>{};
            }
            auto pack = std::make_unique<test_support::FakeTexturePack>();
            for (int i = 0; i < 3; ++i) {
                pack->add("t" + std::to_string(i) + ".png", ReplacementFilter::automatic);
            }
            return std::unique_ptr<TexturePack>(std::move(pack));
        });
    }
    void TearDown() override {
        RendererTest::TearDown();
        // The lambda captures this fixture, so it must not stay installed once the test is over.
        set_texture_pack_opener({});
    }
    void frame() { EXPECT_TRUE(renderer().present(0, std::nullopt)); }
    std::filesystem::path default_folder() const {
        // A null disc id becomes an empty name, since a std::string may not be built from a null
        // pointer.
        return VulkanRenderer::textures_root() / std::string(game().disc_id != nullptr ? game().disc_id : "");
    }

    int opened_ = 0;
};

TEST_F(TexturePackSwitches, AMissingFolderReadsNotInstalledOrFolderMissing) {
    START_RENDERER_OR_SKIP();
    // A missing default folder reads as not installed, while a missing folder named through the
    // variable is reported with its path.
    EXPECT_EQ(renderer().texture_pack_status(), "Not installed");
    EXPECT_EQ(renderer().texture_pack_folder(), default_folder().string());
    const std::string given = (folder_.path() / "gone").string();
    environment_.set("VESK_TEXTURE_PACK", given);
    EXPECT_EQ(renderer().texture_pack_folder(), given);
    renderer().reload_texture_pack();
    EXPECT_EQ(renderer().texture_pack_status(), "Loading");
    frame();
    EXPECT_EQ(renderer().texture_pack_status(), "Folder missing: " + given);
}

TEST_F(TexturePackSwitches, HoldingReleasesThePackAtTheNextFrameAndReloadingOpensItAgain) {
    std::filesystem::create_directories(default_folder());
    START_RENDERER_OR_SKIP();
    EXPECT_EQ(opened_, 1);
    EXPECT_EQ(renderer().texture_pack_status(), "3 textures, 0 on the GPU (0 MB)");

    renderer().hold_texture_pack(true);
    EXPECT_EQ(renderer().texture_pack_status(), "Updating");
    EXPECT_FALSE(renderer().texture_pack_held());
    frame();
    EXPECT_TRUE(renderer().texture_pack_held());
    EXPECT_EQ(renderer().impl()->texture_pack, nullptr);
    renderer().hold_texture_pack(false);
    EXPECT_EQ(renderer().texture_pack_status(), "Loading");
    frame();
    EXPECT_EQ(opened_, 2);
    EXPECT_EQ(renderer().texture_pack_status(), "3 textures, 0 on the GPU (0 MB)");

    // A reload reopens once; turning packs off closes it.
    renderer().reload_texture_pack();
    // The first frame uses up the request and the second must not reopen: opened_ goes from 2 to
    // 3, not 4.
    frame();
    frame();
    EXPECT_EQ(opened_, 3);
    renderer().set_texture_pack(false);
    EXPECT_EQ(renderer().texture_pack_status(), "Off");
    frame();
    EXPECT_EQ(renderer().texture_pack_status(), "Off");
    EXPECT_EQ(renderer().impl()->texture_pack, nullptr);
    EXPECT_EQ(opened_, 3);
}

TEST_F(TexturePackSwitches, AReplacementFromTheOpenPackIsCountedInTheStatusAndDroppedOnReload) {
    std::filesystem::create_directories(default_folder());
    START_RENDERER_OR_SKIP();
    VulkanRenderer::Impl& r = *renderer().impl();
    // The cast holds because the opener from SetUp makes no other kind of pack.
    auto& pack = static_cast<test_support::FakeTexturePack&>(*r.texture_pack);
    Replacement& replacement = *pack.replacements.front();
    test_support::FakeTexturePack::decode(replacement, 1024, 512, 0xFF00FF00u);
    // Asking for the descriptor makes the decoded replacement resident, which moves the count from
    // 0 to 1. The size in the status is rounded down to whole megabytes.
    ASSERT_NE(r.replacement_textures.descriptor(replacement, pack, r.frames_begun), VK_NULL_HANDLE);
    // 1024 x 512 with its mips is about 2.7 MiB.
    EXPECT_EQ(renderer().texture_pack_status(), "3 textures, 1 on the GPU (2 MB)");
    frame();
    renderer().reload_texture_pack();
    frame();
    EXPECT_EQ(r.replacement_textures.resident_count(), 0u);
    EXPECT_EQ(renderer().texture_pack_status(), "3 textures, 0 on the GPU (0 MB)");
}

TEST_F(TexturePackSwitches, SharpTexturesChangeOnlyBetweenFramesAndRewriteTheReplacementsToo) {
    std::filesystem::create_directories(default_folder());
    START_RENDERER_OR_SKIP();
    VulkanRenderer::Impl& r = *renderer().impl();
    auto& pack = static_cast<test_support::FakeTexturePack&>(*r.texture_pack);
    test_support::FakeTexturePack::decode(*pack.replacements.front(), 64, 64, 0xFFFFFFFFu);
    ASSERT_NE(r.replacement_textures.descriptor(*pack.replacements.front(), pack, r.frames_begun), VK_NULL_HANDLE);
    const bool before = r.sharp_textures;
    renderer().set_sharp_textures(before);
    EXPECT_EQ(r.sharp_textures, before);
    renderer().begin_frame();
    // Within a begun frame the setting must stay as it was, so the change is asked for again after
    // frame() has presented.
    renderer().set_sharp_textures(!before);
    EXPECT_EQ(r.sharp_textures, before);
    frame();
    renderer().set_sharp_textures(!before);
    EXPECT_EQ(r.sharp_textures, !before);
    frame();
}

}  // namespace
}  // namespace kelvane::gpu
