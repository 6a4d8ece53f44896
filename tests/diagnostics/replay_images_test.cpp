// Pictures read back from BMP files of the kinds backends and other tools
// write, and compared with the replay's tolerance.
#include "diagnostics/replay_images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gpu/ge/bmp.h"
#include "tests/common/temp_folder.h"

namespace {

using vesk::replay::compare_images;
using vesk::replay::describe_diff;
using vesk::replay::read_bmp;
using vesk::replay::RgbImage;

// Appends the low 16 bits of value, low byte first, and drops the rest, so put32 can build a whole
// word from two calls.
void put16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
// The low half goes first, which gives little-endian words. A negative size passed through a cast
// keeps its two's complement form: height -2 is stored as FE FF FF FF.
void put32(std::vector<uint8_t>& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

// A BMP of `width` x |height| pixels: pixel (x, y) of the picture (top row
// first) has red x * 40, green y * 50, blue 7. Bit fields put the channels
// at the bytes the masks name.
struct BmpSpec {
    // Signed so that cases can ask for 0 or -3. The value goes into the header unchanged, but a
    // width of 0 or less produces no pixel bytes.
    int32_t width = 3;
    int32_t height = 2;  // negative: rows stored top-down
    // Pixels are painted from 24 bits up; at 8 or 16 bits the rows have their proper length but
    // stay zero.
    uint16_t bits = 24;
    // The value 3 selects bit fields and makes bmp() write the masks; other values are just copied
    // into the header.
    uint32_t compression = 0;
    uint32_t info_size = 40;
    // In the order red, green, blue. The defaults name the same bytes that plain pixels use: blue
    // in byte 0, green in byte 1, red in byte 2.
    uint32_t masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
};

// Builds the file front to back: headers, optional masks, then the rows in stored order. It
// accepts specs that a reader must refuse, so that good and bad files come from one place.
std::vector<uint8_t> bmp(const BmpSpec& s) {
    const bool fields = s.compression == 3;
    // Masks follow a 40-byte header and lie inside a longer one, at 54
    // either way.
    const bool masks_after = fields && s.info_size == 40;
    // The file header takes 14 bytes. A plain 40-byte header puts the pixels at 54, one followed
    // by masks at 66, and a 108-byte header at 122.
    const uint32_t offset = 14 + s.info_size + (masks_after ? 12 : 0);
    const uint32_t rows = static_cast<uint32_t>(s.height < 0 ? -s.height : s.height);
    // Without this a width of -3 would become about four billion columns. With 0 columns the
    // stride is 0 too, and the file ends after its headers.
    const uint32_t columns = s.width > 0 ? static_cast<uint32_t>(s.width) : 0;
    // Rows are rounded up to whole 4-byte words. Three 24-bit pixels are 72 bits: (72 + 31) / 32 =
    // 3 words, so 12 bytes, of which 9 are pixels and 3 are fill.
    const uint32_t stride = ((columns * s.bits + 31) / 32) * 4;
    std::vector<uint8_t> out{'B', 'M'};
    put32(out, offset + stride * rows);
    put32(out, 0);
    put32(out, offset);
    put32(out, s.info_size);
    // Width lands at byte 18 and height at byte 22. Two cases below overwrite these bytes
    // directly, so the order of the fields up to here must stay as it is.
    put32(out, static_cast<uint32_t>(s.width));
    put32(out, static_cast<uint32_t>(s.height));
    put16(out, 1);
    put16(out, s.bits);
    put32(out, s.compression);
    // The fields written so far end at byte 34; the remaining 20 bytes of a 40-byte header are
    // left zero.
    out.resize(54, 0);
    if (fields) {
        for (uint32_t mask : s.masks) put32(out, mask);
    }
    // Fills a longer header up to the pixel offset, 66 to 122 for a 108-byte one. For a 12-byte
    // header the offset is 26, so this cuts the 54 bytes back instead.
    out.resize(offset, 0);
    for (uint32_t stored = 0; stored < rows; ++stored) {
        // With 2 rows and a positive height, stored row 0 is picture row 1, the bottom one.
        const uint32_t y = s.height < 0 ? stored : rows - 1 - stored;
        std::vector<uint8_t> row(stride, 0);
        for (uint32_t x = 0; x < columns && s.bits >= 24; ++x) {
            const uint8_t rgb[3] = {static_cast<uint8_t>(x * 40), static_cast<uint8_t>(y * 50), 7};
            uint8_t* pixel = &row[x * (s.bits / 8)];
            if (fields) {
                for (int c = 0; c < 3; ++c) {
                    for (int b = 0; b < 4; ++b) {
                        // Only a mask that covers exactly one whole byte matches. 0xFF000000 puts
                        // its channel in byte 3; a mask such as 0x0000FFF0 matches nothing and
                        // leaves the channel zero.
                        if (s.masks[c] == 0xFFu << (8 * b)) pixel[b] = rgb[c];
                    }
                }
            } else {
                // Plain pixels are stored blue, green, red. At 32 bits the fourth byte keeps its
                // zero.
                pixel[0] = rgb[2], pixel[1] = rgb[1], pixel[2] = rgb[0];
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// Success comes back as an empty string, so accepted and refused files can be checked with the
// same comparison.
std::string decode_error(const std::vector<uint8_t>& bytes) {
    RgbImage image;
    std::string error;
    return read_bmp(bytes.data(), bytes.size(), image, error) ? "" : error;
}

// Checks a decoded picture against the 3 x 2 pattern bmp() paints. The assertions on success and
// size come first because the loop indexes pixels by those numbers; a failure there leaves this
// helper but not the calling test.
void expect_pattern(const std::vector<uint8_t>& bytes, const char* what) {
    RgbImage image;
    std::string error;
    ASSERT_TRUE(read_bmp(bytes.data(), bytes.size(), image, error)) << what << ": " << error;
    ASSERT_EQ(image.width, 3u) << what;
    ASSERT_EQ(image.height, 2u) << what;
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 3; ++x) {
            // Pixels are packed as three bytes with the top row first: pixel (1, 1) starts at (1 *
            // 3 + 1) * 3 = 12.
            const uint8_t* p = &image.pixels[(y * 3 + x) * 3];
            EXPECT_EQ(p[0], x * 40) << what << " red at " << x << "," << y;
            EXPECT_EQ(p[1], y * 50) << what << " green at " << x << "," << y;
            EXPECT_EQ(p[2], 7) << what << " blue at " << x << "," << y;
        }
    }
}

TEST(ReplayImages, TheBmpKindsBackendsWriteDecodeToTheSamePicture) {
    expect_pattern(bmp({}), "24-bit bottom-up");
    expect_pattern(bmp({.height = -2}), "24-bit top-down");
    expect_pattern(bmp({.bits = 32}), "32-bit");
    // Red is in byte 0, green in byte 3 and blue in byte 1, unlike the plain order, so a reader
    // that ignored the masks would fail here.
    expect_pattern(bmp({.bits = 32, .compression = 3, .masks = {0x000000FF, 0xFF000000, 0x0000FF00}}),
                   "32-bit bit fields");
    expect_pattern(bmp({.height = -2, .bits = 32, .compression = 3, .info_size = 108}), "a version 4 header");
    // The project's own writer.
    test_support::TempFolder folder;
    std::vector<uint8_t> rgba;
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 3; ++x) rgba.insert(rgba.end(), {uint8_t(x * 40), uint8_t(y * 50), 7, 255});
    }
    const std::string path = (folder / "w.bmp").string();
    ASSERT_TRUE(kelvane::gpu::write_bmp(path, rgba.data(), 3, 2, false));
    RgbImage image;
    std::string error;
    // The file is read twice: by path here, for success alone, and then as raw bytes below, where
    // the pixels are compared.
    ASSERT_TRUE(vesk::replay::read_bmp_file(path, image, error)) << error;
    std::ifstream in(path, std::ios::binary);
    expect_pattern({std::istreambuf_iterator<char>(in), {}}, "write_bmp");
}

TEST(ReplayImages, BmpFilesThatCannotBeReadAreNamed) {
    std::vector<uint8_t> short_file = bmp({});
    // One byte less than the 54 that the two headers take together.
    short_file.resize(53);
    std::vector<uint8_t> truncated = bmp({});
    truncated.resize(truncated.size() - 3);  // the last row needs 9 bytes of its 12
    std::vector<uint8_t> just_enough = truncated;
    just_enough.resize(just_enough.size() + 0);
    std::vector<uint8_t> not_bm = bmp({});
    not_bm[0] = 'X';
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    // The core header case is 8 pixels wide to make the file long enough: 26 + 2 * 24 = 74 bytes.
    // At the default width it would have 50, fewer than the 53 that are already refused as no BMP
    // file.
    const Case cases[] = {
        {"53 bytes", short_file, "not a BMP file"},
        {"another signature", not_bm, "not a BMP file"},
        {"a core header", bmp({.width = 8, .info_size = 12}), "BMP core header not supported"},
        {"16 bits", bmp({.bits = 16}), "unsupported BMP (bits 16, compression 0)"},
        {"8 bits", bmp({.bits = 8}), "unsupported BMP (bits 8, compression 0)"},
        {"24-bit bit fields", bmp({.bits = 24, .compression = 3}), "unsupported BMP (bits 24, compression 3)"},
        {"a mask over two bytes", bmp({.bits = 32, .compression = 3, .masks = {0x0000FFF0, 0xFF00, 0xFF}}),
         "BMP channel mask 0x0000FFF0 is not byte-aligned"},
        {"a blue mask of two bits", bmp({.bits = 32, .compression = 3, .masks = {0xFF, 0xFF00, 0x3}}),
         "BMP channel mask 0x00000003 is not byte-aligned"},
        {"width 0", bmp({.width = 0}), "BMP without pixels"},
        {"height 0", bmp({.height = 0}), "BMP without pixels"},
        {"negative width", bmp({.width = -3}), "BMP without pixels"},
        {"the last row a byte short", std::vector<uint8_t>(truncated.begin(), truncated.end() - 1),
         "BMP pixel data is truncated"},
        {"a height of two billion rows",
         [] {
             auto b = bmp({});
             // The height becomes 0x7F000000, still positive, while the file holds 24 bytes of
             // pixels.
             b[22] = 0, b[23] = 0, b[24] = 0, b[25] = 0x7F;
             return b;
         }(),
         "BMP pixel data is truncated"},
        {"a width and height whose product wraps 64 bits",
         [] {
             auto b = bmp({.bits = 32});
             // Width 2^31 - 1 at 4 bytes a pixel gives rows of 2^33 - 4 bytes. The height is the
             // lowest 32-bit value, so 2^31 rows stored top-down, whose positive count does not
             // fit a signed 32-bit integer. The product is 2^64 - 2^33 bytes, beyond a signed
             // 64-bit integer.
             b[18] = 0xFF, b[19] = 0xFF, b[20] = 0xFF, b[21] = 0x7F;
             b[22] = 0x00, b[23] = 0x00, b[24] = 0x00, b[25] = 0x80;
             return b;
         }(),
         "BMP pixel data is truncated"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_error(c.bytes), c.error) << c.what;
    }
    // The last row without its fill to 4 bytes is enough.
    EXPECT_EQ(decode_error(truncated), "");
    RgbImage image;
    std::string error;
    EXPECT_FALSE(vesk::replay::read_bmp_file("/nonexistent/x.bmp", image, error));
    EXPECT_EQ(error, "cannot read /nonexistent/x.bmp");
    test_support::TempFolder folder;
    const std::string path = (folder / "bad.bmp").string();
    // The signature is right but the file has 4 bytes. The temporary stream closes at the end of
    // this statement, so the text is on disk before it is read.
    std::ofstream(path, std::ios::binary) << "BMxx";
    EXPECT_FALSE(vesk::replay::read_bmp_file(path, image, error));
    EXPECT_EQ(error, path + ": not a BMP file");
}

RgbImage flat(uint32_t width, uint32_t height, uint8_t value) {
    RgbImage image;
    image.width = width;
    image.height = height;
    // Widening width first makes the whole product a size_t calculation.
    image.pixels.assign(size_t{width} * height * 3, value);
    return image;
}

TEST(ReplayImages, ComparisonCountsPixelsWithAChannelBeyondTheTolerance) {
    RgbImage a = flat(4, 2, 100);
    RgbImage b = a;
    b.pixels[0] = 103;       // pixel 0, red by 3
    b.pixels[3 * 5 + 2] = 90;  // pixel 5, blue by 10
    struct Case {
        int tolerance;
        uint64_t differing;
    };
    // A pixel counts when its difference is greater than the tolerance, not equal to it: at 3 the
    // red change of 3 drops out, and at 10 the blue change does too.
    for (const Case& c : {Case{0, 2}, Case{2, 2}, Case{3, 1}, Case{9, 1}, Case{10, 0}, Case{255, 0}}) {
        const auto diff = compare_images(a, b, c.tolerance);
        EXPECT_EQ(diff.differing, c.differing) << c.tolerance;
        EXPECT_EQ(diff.total, 8u);
        EXPECT_DOUBLE_EQ(diff.fraction, static_cast<double>(c.differing) / 8);
        EXPECT_FALSE(diff.resampled);
    }
    EXPECT_EQ(compare_images(flat(1, 1, 0), flat(1, 1, 255), 255).differing, 0u);
}

TEST(ReplayImages, PicturesOfDifferentSizesAreComparedOnThePspGrid) {
    RgbImage big = flat(960, 544, 10);
    RgbImage small = flat(480, 272, 10);
    // Only the odd columns of the big picture differ: nearest samples take
    // the even ones.
    for (uint32_t y = 0; y < 544; ++y) {
        // Red alone is raised from 10 to 200, in 480 of the 960 columns.
        for (uint32_t x = 1; x < 960; x += 2) big.pixels[(size_t{y} * 960 + x) * 3] = 200;
    }
    auto diff = compare_images(big, small, 0);
    EXPECT_TRUE(diff.resampled);
    EXPECT_EQ(diff.width, 480u);
    EXPECT_EQ(diff.height, 272u);
    EXPECT_EQ(diff.differing, 0u);
    // Equal sizes are compared directly, without the grid, so the odd columns now count: 480 * 544
    // = 261120 pixels, half of the picture.
    diff = compare_images(big, flat(960, 544, 10), 0);
    EXPECT_FALSE(diff.resampled);
    EXPECT_EQ(diff.width, 960u);
    EXPECT_EQ(diff.differing, 960u / 2 * 544);
    EXPECT_EQ(describe_diff(diff, 0, false), "diff 0.500000 (tol 0, 261120/522240 px at 960x544) FAIL");
    EXPECT_EQ(describe_diff(compare_images(small, small, 4), 4, true), "diff 0.000000 (tol 4, 0/130560 px at 480x272) PASS");
}

TEST(ReplayImages, TemporaryPicturesLieInAFolderOfTheRunsOwn) {
    const std::filesystem::path first = vesk::replay::temp_image_path("0");
    const std::filesystem::path second = vesk::replay::temp_image_path("prefix_b");
    EXPECT_EQ(first.parent_path(), second.parent_path());
    EXPECT_EQ(first.filename(), "ge_replay_" + std::to_string(::getpid()) + "_0.bmp");
    EXPECT_NE(first.parent_path(), std::filesystem::temp_directory_path());
    const auto status = std::filesystem::status(first.parent_path());
    EXPECT_EQ(status.type(), std::filesystem::file_type::directory);
    // The mask drops special bits such as set-group-ID, which a folder may inherit, and leaves the
    // nine access bits: the owner has full access, group and others none.
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

}  // namespace
