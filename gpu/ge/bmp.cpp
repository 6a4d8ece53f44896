/*
 * Turns an in-memory picture of 4-byte pixels into a 24-bit BMP by building the header and the
 * padded rows, last picture row first, in one byte buffer and then handing that buffer to
 * platform::replace_file in a single call.
 */
#include "gpu/ge/bmp.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/atomic_file.h"

namespace kelvane::gpu {

namespace {

void put16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

}  // namespace

bool write_bmp(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height, bool bgra) {
    constexpr uint32_t kHeaderSize = 54;
    // BMP rows are padded to a multiple of four bytes: a width of 5 gives 15 colour bytes, (15 +
    // 3) & ~3 = 16, so one zero byte is added.
    const uint64_t row_size = (3 * uint64_t{width} + 3) & ~uint64_t{3};
    const uint64_t image_size = row_size * height;
    if (kHeaderSize + image_size > 0xFFFFFFFFull) {
        return false;  // the header's sizes are 32-bit
    }

    std::vector<uint8_t> file;
    file.reserve(kHeaderSize + image_size);
    file.push_back('B');
    file.push_back('M');
    put32(file, static_cast<uint32_t>(kHeaderSize + image_size));
    put16(file, 0);
    put16(file, 0);
    put32(file, kHeaderSize);
    put32(file, 40);
    put32(file, width);
    put32(file, height);  // positive: rows stored bottom-up
    put16(file, 1);
    put16(file, 24);
    put32(file, 0);
    put32(file, static_cast<uint32_t>(image_size));
    for (int i = 0; i < 4; ++i) {
        put32(file, 0);
    }

    // BMP stores blue, green, red. Green is byte 1 in both layouts, so just the blue and red
    // offsets swap.
    const int blue = bgra ? 0 : 2;
    const int red = bgra ? 2 : 0;
    for (uint32_t stored = 0; stored < height; ++stored) {
        // The first row stored is picture row height - 1.
        const uint8_t* row = pixels + (uint64_t{height} - 1 - stored) * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* pixel = row + uint64_t{x} * 4;
            file.push_back(pixel[blue]);
            file.push_back(pixel[1]);
            file.push_back(pixel[red]);
        }
        file.resize(file.size() + (row_size - 3 * uint64_t{width}), 0);
    }

    // Written whole under a temporary name, so that an earlier capture at
    // the path is replaced only by a complete file.
    return static_cast<bool>(platform::replace_file(path, file));
}

}  // namespace kelvane::gpu
