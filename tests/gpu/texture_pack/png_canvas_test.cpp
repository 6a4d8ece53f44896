// Decoding a replacement from its open file: what the decode holds besides
// the canvas stays small whatever the file's size, a header that promises
// more than its data holds fails before the canvas exists, and a large
// image lands whole and right.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/texture_pack/png_canvas.h"
#include "platform/file.h"
#include "tests/common/temp_folder.h"
#include "tests/gpu/texture_pack/pack_files.h"

namespace kelvane::gpu {
namespace {

namespace fs = std::filesystem;

// libpng's row buffers for the widest image are a few rows of 64 KiB; a
// decode that held the file, or the image twice, would be far above this.
constexpr uint64_t kDecoderBound = 1u << 20;

// The image as its own canvas.
const CanvasSize kSameSize = [](uint32_t w, uint32_t h, uint32_t& out_w, uint32_t& out_h) {
    out_w = w;
    out_h = h;
};

struct Decoded {
    bool ok = false;
    std::string reason;
    PngCanvas canvas;
    PngDecodeFigures figures;
};

Decoded decode_file(const fs::path& path) {
    Decoded out;
    platform::ReadOnlyFile file;
    std::string error;
    EXPECT_TRUE(file.open(path, error)) << error;
    out.ok = decode_png(file, 8192, kSameSize, out.canvas, out.reason, &out.figures);
    return out;
}

// A zlib stream that starts to store raw rows and stops after `bytes`.
std::vector<uint8_t> stored_start(size_t bytes) {
    std::vector<uint8_t> data = {0x78, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    for (size_t i = data.size(); i < bytes; ++i) {
        data.push_back(i % 5 == 0 ? 0 : static_cast<uint8_t>(i));
    }
    return data;
}

std::vector<uint8_t> noise(size_t bytes) {
    std::mt19937 random(5);
    std::vector<uint8_t> data(bytes);
    for (uint8_t& b : data) {
        b = static_cast<uint8_t>(random());
    }
    return data;
}

TEST(PngCanvas, AHeaderThatPromisesMoreThanItsDataFailsBeforeTheCanvas) {
    const test_support::TempFolder folder("png-canvas");
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"8192 x 8192 over 100 bytes, then IEND", pack_test::promising_png(8192, 8192, 8, stored_start(100)),
         "Not enough image data"},
        {"8192 x 8192 over 100 bytes, then the file ends", pack_test::promising_png(8192, 8192, 8, stored_start(100), false),
         "the file ends inside the image"},
        {"8192 x 8192, 16-bit, over 300 KB of noise", pack_test::promising_png(8192, 8192, 16, noise(300'000)),
         "IDAT: incorrect header check"},
    };
    for (const Case& c : cases) {
        const fs::path path = folder / "false.png";
        pack_test::write_file(path, c.file);
        const Decoded decoded = decode_file(path);
        EXPECT_FALSE(decoded.ok) << c.what;
        EXPECT_EQ(decoded.reason, c.reason) << c.what;
        EXPECT_EQ(decoded.figures.canvas_bytes, 0u) << c.what;
        EXPECT_TRUE(decoded.canvas.pixels.empty()) << c.what;
        EXPECT_EQ(decoded.figures.buffer_bytes, kPngReadBuffer) << c.what;
        EXPECT_LT(decoded.figures.decoder_peak_bytes, kDecoderBound) << c.what;
        EXPECT_GT(decoded.figures.decoder_peak_bytes, 0u) << c.what;
    }
}

// 16-bit samples stored without compression make the file eight times the
// pixels' size, far beyond the buffer; each pixel is checked, since a row
// placed wrong or a pass dropped shows only in the pixels.
TEST(PngCanvas, ALargeImageDecodesRightThroughTheBuffer) {
    const test_support::TempFolder folder("png-canvas");
    struct Case {
        const char* what;
        uint32_t side;
        bool interlaced;
        int level;
    };
    const std::vector<Case> cases = {
        {"stored, 16-bit", 2048, false, 0},
        {"interlaced, deflated, 16-bit", 1024, true, Z_BEST_SPEED},
    };
    for (const Case& c : cases) {
        const uint32_t side = c.side;
        // Each sample's high byte differs from its low one, so a decoder that
        // kept the wrong byte is seen.
        std::vector<uint8_t> rows;
        rows.reserve(size_t{side} * side * 8);
        for (uint32_t y = 0; y < side; ++y) {
            for (uint32_t x = 0; x < side; ++x) {
                const uint8_t high[4] = {static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                         static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(0x80 | (x + y))};
                for (const uint8_t h : high) {
                    rows.insert(rows.end(), {h, static_cast<uint8_t>(~h)});
                }
            }
        }
        const std::vector<uint8_t> bytes =
            pack_test::png(side, side, 16, 6, rows, size_t{side} * 8, {}, {}, c.interlaced, c.level);
        std::vector<uint8_t>().swap(rows);
        const fs::path path = folder / "large.png";
        pack_test::write_file(path, bytes);
        const Decoded decoded = decode_file(path);
        ASSERT_TRUE(decoded.ok) << c.what << ": " << decoded.reason;
        ASSERT_EQ(decoded.canvas.width, side);
        ASSERT_EQ(decoded.canvas.height, side);
        ASSERT_EQ(decoded.canvas.pixels.size(), size_t{side} * side * 4);
        size_t wrong = 0;
        for (uint32_t y = 0; y < side; ++y) {
            for (uint32_t x = 0; x < side; ++x) {
                const uint8_t* p = decoded.canvas.pixels.data() + (size_t{y} * side + x) * 4;
                const uint8_t want[4] = {static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                                         static_cast<uint8_t>(x ^ y), static_cast<uint8_t>(0x80 | (x + y))};
                if (std::memcmp(p, want, 4) != 0 && ++wrong <= 3) {
                    ADD_FAILURE() << c.what << ": pixel " << x << "," << y;
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << c.what;
        EXPECT_EQ(decoded.figures.canvas_bytes, size_t{side} * side * 4) << c.what;
        EXPECT_EQ(decoded.figures.first_row_bytes, size_t{side} * 4) << c.what;
        EXPECT_EQ(decoded.figures.buffer_bytes, kPngReadBuffer) << c.what;
        EXPECT_LT(decoded.figures.decoder_peak_bytes, kDecoderBound) << c.what;
    }
}

// Text and profile chunks the canvas never uses are read through, not kept:
// megabytes of them cost the decode nothing.
TEST(PngCanvas, MetadataChunksAreReadThroughNotKept) {
    const test_support::TempFolder folder("png-canvas");
    std::vector<uint8_t> bytes = pack_test::solid_png(4, 4, 0xFF336699u);
    // After the signature and IHDR (8 + 25 bytes).
    std::vector<uint8_t> metadata;
    // A keyword and its NUL, then the text; zTXt puts its method (0,
    // deflate) between.
    const std::string keyword("Comment");
    std::vector<uint8_t> text(keyword.begin(), keyword.end());
    text.resize(3u << 20, 'x');
    text[keyword.size()] = 0;
    pack_test::chunk(metadata, "tEXt", text);
    std::vector<uint8_t> ztext(keyword.begin(), keyword.end());
    ztext.insert(ztext.end(), {0, 0});
    const std::vector<uint8_t> plain(6u << 20, 'y');
    uLongf packed_size = compressBound(static_cast<uLong>(plain.size()));
    std::vector<uint8_t> packed(packed_size);
    compress(packed.data(), &packed_size, plain.data(), static_cast<uLong>(plain.size()));
    ztext.insert(ztext.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed_size));
    for (int i = 0; i < 20; ++i) {
        pack_test::chunk(metadata, "zTXt", ztext);
    }
    bytes.insert(bytes.begin() + 33, metadata.begin(), metadata.end());
    pack_test::write_file(folder / "noted.png", bytes);
    const Decoded decoded = decode_file(folder / "noted.png");
    ASSERT_TRUE(decoded.ok) << decoded.reason;
    ASSERT_EQ(decoded.canvas.pixels.size(), 4u * 4 * 4);
    uint32_t first = 0;
    std::memcpy(&first, decoded.canvas.pixels.data(), 4);
    EXPECT_EQ(first, 0xFF336699u);
    EXPECT_LT(decoded.figures.decoder_peak_bytes, kDecoderBound);
}

}  // namespace
}  // namespace kelvane::gpu
