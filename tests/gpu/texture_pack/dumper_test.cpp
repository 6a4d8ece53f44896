// The dumper: its header, one image per key, the queue bound, nothing
// overwritten, and the queue written out before the destructor returns.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/guest_memory.h"
#include "gpu/ge/draw_records.h"
#include "gpu/texture_pack/dumper.h"
#include "gpu/texture_pack/texture_pack.h"
#include "tests/common/temp_folder.h"
#include "tests/gpu/texture_pack/pack_files.h"

namespace kelvane::gpu {
namespace {

namespace fs = std::filesystem;

// Start of the 0x100000 bytes that SetUp fills. The textures that are meant to be written begin
// inside that range.
constexpr uint32_t kTexels = 0x08A00000;

using pack_test::texture;

std::string read_text(const fs::path& path) {
    const std::vector<uint8_t> bytes = read_binary_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The order of a directory iteration is unspecified, so callers rely on the count, or take the
// first entry only when there is exactly one.
std::vector<fs::path> pngs(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".png") {
            found.push_back(entry.path());
        }
    }
    return found;
}

class Dumper : public testing::Test {
protected:
    // The keys leave the address out, so textures at different places get separate images only if
    // their texels differ; the guest fill provides that. Pixel i holds i in its low bits under an
    // alpha of 255, so a decoded pixel tells where it came from: pixel 53 has 53 in its first
    // byte.
    void SetUp() override {
        pack_test::fill_guest(memory_, kTexels, 0x100000, 40503u);
        for (uint32_t i = 0; i < pixels_.size(); ++i) {
            pixels_[i] = 0xFF000000u | i;
        }
    }
    // Computes the name a texture is expected to get, with the same state, options and zero
    // argument that the tests hand to dump. The width and height are required outputs that are not
    // used here.
    std::string key_text(const TextureState& state, const TexturePackOptions& options) {
        TexturePackKey key;
        uint32_t w = 0;
        uint32_t h = 0;
        EXPECT_TRUE(compute_texture_pack_key(memory_, state, 0, options, key, w, h));
        return format_texture_pack_key(key);
    }

    test_support::TempFolder temp_{"texdump"};
    fs::path folder_ = temp_ / "deep" / "dump";
    ambrel::GuestMemory memory_{0x2000000};
    // Braces around 512 * 512 would make a vector of one element, and a member initializer cannot
    // use parentheses, hence the spelled-out form. The size fits the largest texture any test
    // dumps.
    std::vector<uint32_t> pixels_ = std::vector<uint32_t>(512 * 512);
};

TEST_F(Dumper, WritesTheHeaderAndOneReadableImagePerKeyAsAPackOfItsOwn) {
    const TextureState first = texture(kTexels, 16, 8);
    const TextureState second = texture(kTexels + 0x1000, 4, 4);
    const TexturePackOptions options = dump_options();
    {
        // The dumper lives in a block of its own because the files are complete only once its
        // destructor has returned; the checks have to come after the brace.
        TextureDumper dumper(folder_);
        dumper.dump(memory_, first, 0, options, pixels_.data());
        dumper.dump(memory_, first, 0, options, pixels_.data());
        dumper.dump(memory_, second, 0, options, pixels_.data());
        // Neither this address nor the zero width in the next call may produce an image. Five
        // offers, one of them a repeat, thus leave two files.
        dumper.dump(memory_, texture(0x0C000000, 4, 4), 0, options, pixels_.data());
        dumper.dump(memory_, texture(kTexels, 0, 4), 0, options, pixels_.data());
    }
    EXPECT_EQ(read_text(folder_ / "textures.ini"),
              "[options]\nversion = 1\nhash = xxh64\nignoreAddress = true\n\n[hashes]\n");
    const std::vector<fs::path> written = pngs(folder_);
    ASSERT_EQ(written.size(), 2u);
    const std::string name = key_text(first, options) + ".png";
    // 24 hex digits and the four characters of .png. The next check finds the first character that
    // is not a lowercase hex digit at index 24, which is the dot.
    ASSERT_EQ(name.size(), 28u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 24u);
    int w = 0;
    int h = 0;
    int channels = 0;
    const std::vector<uint8_t> bytes = read_binary_file(folder_ / name);
    // The final 4 makes the decoder return four channels whatever the file has, while channels
    // reports what is stored. The check for 4 below therefore shows that alpha was written.
    stbi_uc* image = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
    EXPECT_EQ(channels, 4);
    // Row 3 of the image is row 3 of a texture 16 pixels wide.
    EXPECT_EQ(image[(3 * 16 + 5) * 4], static_cast<uint8_t>(3 * 16 + 5));
    stbi_image_free(image);

    // The folder reads as a pack whose keys are those names.
    TexturePackInfo info;
    std::string error;
    ASSERT_TRUE(TexturePack::inspect(folder_, "QRZX31740", info, error)) << error;
    EXPECT_EQ(info.key_count, 2u);
    EXPECT_TRUE(info.options.ignore_address);
}

TEST_F(Dumper, KeepsAnExistingHeaderAndImageAndLeavesNoTemporaryFile) {
    const TextureState state = texture(kTexels, 8, 8);
    const TexturePackOptions options = dump_options();
    // The hash named here differs from the xxh64 that the dumper writes in a header of its own, so
    // an overwritten file would show.
    pack_test::write_file(folder_ / "textures.ini", std::string("[options]\nhash = xxh32\n"));
    pack_test::write_file(folder_ / (key_text(state, options) + ".png"), std::string("from an earlier run"));
    {
        TextureDumper dumper(folder_);
        dumper.dump(memory_, state, 0, options, pixels_.data());
        dumper.dump(memory_, texture(kTexels + 0x100, 8, 8), 0, options, pixels_.data());
    }
    EXPECT_EQ(read_text(folder_ / "textures.ini"), "[options]\nhash = xxh32\n");
    EXPECT_EQ(read_text(folder_ / (key_text(state, options) + ".png")), "from an earlier run");
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(folder_)) {
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
        ++entries;
    }
    // The old header, the old image and one new image for the second texture: existing files do
    // not stop the dump of others.
    EXPECT_EQ(entries, 3u);
}

TEST_F(Dumper, AHashRangesImageIsTheTopLeftOfTheTexture) {
    TexturePackOptions options = dump_options();
    // The map key packs the address into the upper 32 bits, the width into the next 16 and the
    // height into the lowest 16, here 0x08A0000000400020. The value is the width and height of the
    // part to use.
    options.hash_ranges[(uint64_t{kTexels} << 32) | (64 << 16) | 32] = {48, 20};
    const TextureState state = texture(kTexels, 64, 32);
    {
        TextureDumper dumper(folder_);
        dumper.dump(memory_, state, 0, options, pixels_.data());
    }
    const std::vector<fs::path> written = pngs(folder_);
    ASSERT_EQ(written.size(), 1u);
    const std::vector<uint8_t> bytes = read_binary_file(written[0]);
    int w = 0;
    int h = 0;
    int channels = 0;
    stbi_uc* image = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(w, 48);
    EXPECT_EQ(h, 20);
    // Pixel (1, 2) of the image is texel 2 x 64 + 1.
    EXPECT_EQ(image[(2 * 48 + 1) * 4], static_cast<uint8_t>(2 * 64 + 1));
    stbi_image_free(image);
}

TEST_F(Dumper, AFullQueueDropsATextureForTheRestOfTheRun) {
    // A 512 x 512 image first keeps the writer encoding while 400 small
    // textures are offered at once: at most 257 jobs are ever pending.
    const TexturePackOptions options = dump_options();
    std::vector<TextureState> states;
    for (uint32_t i = 0; i < 400; ++i) {
        // The last texture starts at offset 0x98F00, still inside the filled range, and the
        // spacing of 0x100 gives each one texels of its own.
        states.push_back(texture(kTexels + 0x80000 + i * 0x100, 8, 8));
    }
    {
        TextureDumper dumper(folder_);
        dumper.dump(memory_, texture(kTexels, 512, 512), 0, options, pixels_.data());
        for (const TextureState& state : states) {
            dumper.dump(memory_, state, 0, options, pixels_.data());
        }
        // Offered again once the queue drained: still not written.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Textures already written are repeats by now, and those that were dropped must be
        // remembered as such, so this round may not add a file.
        for (const TextureState& state : states) {
            dumper.dump(memory_, state, 0, options, pixels_.data());
        }
    }
    const size_t written = pngs(folder_).size();
    // The writer may finish a job while textures are still being offered, which lets one more in,
    // so 258 is accepted too. Of the 401 textures at least 143 are dropped.
    EXPECT_GE(written, 257u);
    EXPECT_LE(written, 258u);
}

TEST_F(Dumper, AFolderThatCannotBeMadeIsPassedOverSilently) {
    pack_test::write_file(temp_ / "file", std::string("x"));
    // Capturing spans the whole life of the dumper, so anything printed during construction,
    // writing or destruction would be caught.
    testing::internal::CaptureStderr();
    {
        TextureDumper dumper(temp_ / "file" / "dump");
        dumper.dump(memory_, texture(kTexels, 8, 8), 0, dump_options(), pixels_.data());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kelvane::gpu
