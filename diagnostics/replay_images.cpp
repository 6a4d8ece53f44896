/*
 * Turns BMP files into RGB pixels and measures how far two pictures differ. A file is read whole,
 * its header and pixel extent are checked, and only then are its rows copied out, top row first.
 * The comparison counts the pixels that differ by more than a tolerance, after sampling both
 * pictures onto one grid when their sizes differ. Temporary picture paths share one folder, made
 * at the first request.
 */
#include "diagnostics/replay_images.h"
#include "platform/file.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace vesk::replay {

namespace {

constexpr uint32_t kCompareWidth = 480;
constexpr uint32_t kCompareHeight = 272;
constexpr size_t kInfoHeaderEnd = 54;
constexpr size_t kMasksEnd = 66;

// Reads four bytes, lowest first, so 28 00 00 00 gives 40. Each byte is widened before its shift,
// which keeps a high top byte out of an int's sign bit. The caller must have checked that offset +
// 3 is inside the data.
uint32_t u32_at(const uint8_t* data, size_t offset) {
    return uint32_t{data[offset]} | uint32_t{data[offset + 1]} << 8 | uint32_t{data[offset + 2]} << 16 |
           uint32_t{data[offset + 3]} << 24;
}

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

// The byte of a 32-bit pixel that a mask selects, or -1 for a mask that
// does not cover exactly one byte.
int mask_byte(uint32_t mask) {
    // 0x00FF0000 equals 0xFF shifted by 16, so it gives byte 2; 0x0000F800 matches no shift and
    // gives -1.
    for (int byte = 0; byte < 4; ++byte) {
        if (mask == 0xFFu << (8 * byte)) {
            return byte;
        }
    }
    return -1;
}

// The private folder of this run's temporary pictures, removed with them at
// exit.
class TempFolder {
public:
    const std::filesystem::path& path() {
        // The folder is made once, at the first call. path_ is set only after mkdtemp succeeds, so
        // a failed call leaves nothing to remove and the next call tries again.
        if (path_.empty()) {
            const std::filesystem::path base = std::filesystem::temp_directory_path();
            std::string pattern = (base / ("ge_replay_" + std::to_string(::getpid()) + "_XXXXXX")).string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw std::runtime_error("cannot make a folder for temporary pictures in " + base.string() + ": " +
                                         std::strerror(errno));
            }
            path_ = pattern;
        }
        return path_;
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }

private:
    std::filesystem::path path_;
};

// Nearest samples of the picture on the comparison grid.
RgbImage resampled(const RgbImage& source) {
    RgbImage out;
    out.width = kCompareWidth;
    out.height = kCompareHeight;
    out.pixels.assign(size_t{kCompareWidth} * kCompareHeight * 3, 0);
    // A picture without pixels, or with fewer bytes than its size calls for, becomes an all-black
    // grid instead of a read past its end.
    if (source.width == 0 || source.height == 0 || source.pixels.size() < size_t{source.width} * source.height * 3) {
        return out;
    }
    for (uint32_t y = 0; y < kCompareHeight; ++y) {
        // Integer division rounds down and y stays below the grid height, so sy cannot reach
        // source.height. For a source 544 rows high, grid rows 0, 1 and 271 take source rows 0, 2
        // and 542.
        const uint64_t sy = uint64_t{y} * source.height / kCompareHeight;
        for (uint32_t x = 0; x < kCompareWidth; ++x) {
            const uint64_t sx = uint64_t{x} * source.width / kCompareWidth;
            std::memcpy(&out.pixels[(size_t{y} * kCompareWidth + x) * 3], &source.pixels[(sy * source.width + sx) * 3],
                        3);
        }
    }
    return out;
}

uint64_t count_differing(const RgbImage& a, const RgbImage& b, int tolerance) {
    const size_t total = std::min(a.pixels.size(), b.pixels.size()) / 3;
    uint64_t differing = 0;
    for (size_t i = 0; i < total; ++i) {
        const uint8_t* p = &a.pixels[i * 3];
        const uint8_t* q = &b.pixels[i * 3];
        // One channel beyond the tolerance is enough, and a pixel counts once. With tolerance 2, a
        // change from 10 to 12 passes and one from 10 to 13 counts.
        if (std::abs(p[0] - q[0]) > tolerance || std::abs(p[1] - q[1]) > tolerance ||
            std::abs(p[2] - q[2]) > tolerance) {
            ++differing;
        }
    }
    return differing;
}

}  // namespace

std::string temp_image_path(const std::string& suffix) {
    static TempFolder folder;
    return (folder.path() / ("ge_replay_" + std::to_string(::getpid()) + "_" + suffix + ".bmp")).string();
}

void remove_picture(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

bool read_bmp_file(const std::string& path, RgbImage& image, std::string& error) {
    std::string why;
    const std::optional<std::vector<uint8_t>> read =
        platform::read_regular_file(path, std::numeric_limits<uint64_t>::max(), why);
    if (!read) {
        error = "cannot read " + path;
        return false;
    }
    const std::vector<uint8_t>& bytes = *read;
    if (!read_bmp(bytes.data(), bytes.size(), image, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// The image is written only after all checks have passed, so a false return leaves it as it was.
bool read_bmp(const uint8_t* data, size_t size, RgbImage& image, std::string& error) {
    if (data == nullptr || size < kInfoHeaderEnd || data[0] != 'B' || data[1] != 'M') {
        error = "not a BMP file";
        return false;
    }
    if (u32_at(data, 14) < 40) {
        error = "BMP core header not supported";
        return false;
    }
    const uint64_t offset = u32_at(data, 10);
    const auto width = static_cast<int32_t>(u32_at(data, 18));
    const auto height = static_cast<int32_t>(u32_at(data, 22));
    const uint32_t bits = uint32_t{data[28]} | uint32_t{data[29]} << 8;
    const uint32_t compression = u32_at(data, 30);

    int red = 2, green = 1, blue = 0;
    if ((bits == 24 || bits == 32) && compression == 0) {
        // The default places.
    } else if (bits == 32 && (compression == 3 || compression == 6) && size >= kMasksEnd) {
        int* places[] = {&red, &green, &blue};
        for (int channel = 0; channel < 3; ++channel) {
            // Three masks of four bytes follow the header, at 54, 58 and 62, hence the size test
            // against 66.
            const uint32_t mask = u32_at(data, kInfoHeaderEnd + 4 * static_cast<size_t>(channel));
            *places[channel] = mask_byte(mask);
            if (*places[channel] < 0) {
                error = "BMP channel mask " + hex8(mask) + " is not byte-aligned";
                return false;
            }
        }
    } else {
        error = "unsupported BMP (bits " + std::to_string(bits) + ", compression " + std::to_string(compression) + ")";
        return false;
    }
    if (width <= 0 || height == 0) {
        error = "BMP without pixels";
        return false;
    }
    // A negative height marks rows stored top first. Widening before the negation keeps the lowest
    // int32_t value usable: it gives 2147483648 rows.
    const uint64_t rows = height < 0 ? uint64_t{0} - static_cast<uint64_t>(int64_t{height}) : uint64_t(height);
    // Rows are padded to a multiple of four bytes: 3 pixels of 24 bits fill 9 bytes, (72 + 31) / 8
    // is 12, and the stride is 12.
    const uint64_t stride = ((uint64_t(width) * bits + 31) / 8) & ~uint64_t{3};
    const uint64_t pixel_bytes = bits / 8;
    // Checked as divisions: a crafted width and height would overflow the
    // product of rows and stride even in 64 bits.
    const uint64_t last_row = uint64_t(width) * pixel_bytes;
    // The last row may lack its padding. For 3 x 2 pixels at 24 bits the stride is 12 and the last
    // row 9, so 21 bytes suffice and 20 fail, as (20 - 9) / 12 is 0. The tests run left to right
    // so that no subtraction wraps.
    if (offset > size || last_row > size - offset || (rows - 1) > (size - offset - last_row) / stride) {
        error = "BMP pixel data is truncated";
        return false;
    }
    image.width = static_cast<uint32_t>(width);
    image.height = static_cast<uint32_t>(rows);
    // The check above also bounds this allocation: a stored pixel takes at least three bytes, so
    // the result is no larger than the input.
    image.pixels.resize(static_cast<size_t>(uint64_t(width) * rows * 3));
    for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t file_row = height < 0 ? r : rows - 1 - r;
        const uint8_t* in = data + offset + file_row * stride;
        uint8_t* out = image.pixels.data() + r * uint64_t(width) * 3;
        for (uint64_t x = 0; x < uint64_t(width); ++x, in += pixel_bytes, out += 3) {
            out[0] = in[red];
            out[1] = in[green];
            out[2] = in[blue];
        }
    }
    return true;
}

DiffResult compare_images(const RgbImage& a, const RgbImage& b, int tolerance) {
    DiffResult result;
    if (a.width == b.width && a.height == b.height) {
        result.width = a.width;
        result.height = a.height;
        result.differing = count_differing(a, b, tolerance);
    } else {
        result.width = kCompareWidth;
        result.height = kCompareHeight;
        result.resampled = true;
        result.differing = count_differing(resampled(a), resampled(b), tolerance);
    }
    result.total = uint64_t{result.width} * result.height;
    // Two pictures of zero size count as equal instead of dividing by zero.
    result.fraction =
        result.total != 0 ? static_cast<double>(result.differing) / static_cast<double>(result.total) : 0.0;
    return result;
}

std::string describe_diff(const DiffResult& diff, int tolerance, bool pass) {
    char text[160];
    std::snprintf(text, sizeof(text), "diff %.6f (tol %d, %llu/%llu px at %ux%u) %s", diff.fraction, tolerance,
                  static_cast<unsigned long long>(diff.differing), static_cast<unsigned long long>(diff.total),
                  diff.width, diff.height, pass ? "PASS" : "FAIL");
    return text;
}

}  // namespace vesk::replay
