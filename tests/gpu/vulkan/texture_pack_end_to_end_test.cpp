// A texture pack end to end: the renderer dumps a CLUT texture it draws
// (VESK_TEXTURE_DUMP), the dumped folder, recoloured, is opened as the pack
// by the default opener, and the next draws show the recoloured image.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/guest_memory.h"
#include "gpu/texture_pack/texture_pack.h"
#include "gpu/vulkan/renderer_impl.h"
#include "tests/gpu/vulkan/ge_draws.h"
#include "tests/gpu/vulkan/scene_fixture.h"

namespace {

using namespace kelvane::gpu;
namespace fs = std::filesystem;

constexpr uint32_t kTexels = 0x04100000;
constexpr uint32_t kPalette = 0x04120000;
constexpr uint32_t kGuestColour = 0xFF2040C0u;
constexpr uint32_t kPackColour = 0xFF10E030u;

class TexturePackEndToEnd : public test_support::SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        environment_.set("VESK_TEXTURE_PACK", std::nullopt);
        environment_.set("VESK_TEXTURE_DUMP", dump_.string());
        set_texture_pack_opener({});
    }

    // An 8x8 CLUT8 texture whose every index names the guest colour, drawn
    // 1:2 as the 16x16 sprite at (100, 50).
    DrawCall sprite() {
        for (uint32_t i = 0; i < 64; ++i) {
            memory_.store8(kTexels + i, static_cast<uint8_t>(i % 4));
        }
        for (uint32_t i = 0; i < 256; ++i) {
            memory_.store32(kPalette + i * 4, kGuestColour);
        }
        DrawCall call = test_support::sprite_draw(kAddress, 3, 0xFFFFFFFF, 100, 50, 116, 66, 0, kBufferWidth);
        call.texture.enabled = true;
        call.texture.address = kTexels;
        call.texture.format = TextureFormat::clut8;
        call.texture.width = 8;
        call.texture.height = 8;
        call.texture.buffer_width = 16;
        call.texture.alpha = true;
        call.texture.clut_address = kPalette;
        call.texture.clut_format = 3;
        call.texture.clut_mask = 0xFF;
        call.texture.clut_loaded_bytes = 1024;
        call.texture.clut_max_loaded_bytes = 1024;
        call.vertices[1].u = 8;
        call.vertices[1].v = 8;
        return call;
    }
    // The texture is made ahead of the scene, so that the draw finds it in
    // the cache and no upload lands inside the scene's commands.
    void draw(const DrawCall& call) {
        impl().texture_for(memory_, call, 1);
        scene([&] {
            impl().frame_open = true;
            renderer().submit(call, memory_);
            impl().frame_open = false;
        });
    }
    static std::array<int, 4> rgba(uint32_t colour) {
        return {int(colour & 0xFF), int((colour >> 8) & 0xFF), int((colour >> 16) & 0xFF), int(colour >> 24)};
    }
    // The dumped image, once the writer has renamed it into place.
    fs::path dumped_image() {
        for (int i = 0; i < 400; ++i) {
            std::error_code failed;
            for (const auto& entry : fs::directory_iterator(dump_, failed)) {
                if (entry.path().extension() == ".png") {
                    return entry.path();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    fs::path dump_ = folder_.path() / "dump";
    ambrel::GuestMemory memory_{0x2000000};
};

void append(void* context, void* data, int size) {
    auto& out = *static_cast<std::vector<uint8_t>*>(context);
    out.insert(out.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

TEST_F(TexturePackEndToEnd, ADumpedTextureRecolouredAsAPackReplacesTheGuestTexture) {
    testing::internal::CaptureStdout();
    const bool started = start_scene();
    const std::string said = testing::internal::GetCapturedStdout();
    if (!started) {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        return;
    }
    EXPECT_NE(said.find("[texpack] writing new textures to " + dump_.string() + "\n"), std::string::npos) << said;
    const DrawCall call = sprite();
    draw(call);
    EXPECT_EQ(pixel(100, 50), rgba(kGuestColour));

    const fs::path image = dumped_image();
    ASSERT_FALSE(image.empty()) << "nothing was dumped";
    EXPECT_EQ(image.filename().string().size(), 28u);
    // Recolour the dumped image where it lies.
    std::vector<uint8_t> bytes = read_binary_file(image);
    int w = 0;
    int h = 0;
    int channels = 0;
    stbi_uc* decoded = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(w, 8);
    ASSERT_EQ(h, 8);
    EXPECT_EQ(decoded[0], kGuestColour & 0xFF);
    stbi_image_free(decoded);
    const std::vector<uint32_t> recoloured(64, kPackColour);
    std::vector<uint8_t> png;
    ASSERT_NE(stbi_write_png_to_func(append, &png, 8, 8, 4, recoloured.data(), 32), 0);
    std::ofstream(image, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

    // The same folder as the pack, through the default opener.
    environment_.set("VESK_TEXTURE_PACK", dump_.string());
    renderer().reload_texture_pack();
    ASSERT_TRUE(renderer().present(0, std::nullopt));
    ASSERT_NE(impl().texture_pack, nullptr) << renderer().texture_pack_status();
    EXPECT_EQ(renderer().texture_pack_status().rfind("1 textures", 0), 0u) << renderer().texture_pack_status();
    for (int i = 0; i < 200 && pixel(100, 50) != rgba(kPackColour); ++i) {
        draw(call);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(pixel(100, 50), rgba(kPackColour));
    EXPECT_EQ(pixel(115, 65), rgba(kPackColour));
    EXPECT_EQ(pixel(99, 50), rgba(0xFF000000u));
}

}  // namespace
