// Packs written by the tests: files in a temporary folder, and PNGs made
// at test time in every colour type and depth the reader must take.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/draw_records.h"

namespace pack_test {

// The disc identifier the tests' packs are read for.
inline constexpr const char* kGame = "QRZX31740";

// Guest bytes that differ word by word, for textures to hash.
inline void fill_guest(ambrel::GuestMemory& memory, uint32_t from, uint32_t bytes, uint32_t seed) {
    for (uint32_t a = from; a < from + bytes; a += 4) {
        memory.store32(a, a * seed);
    }
}

// Level 0 of a guest texture; the buffer as wide as the texture unless given.
inline kelvane::gpu::TextureState texture(uint32_t address, uint16_t width, uint16_t height,
                                          kelvane::gpu::TextureFormat format = kelvane::gpu::TextureFormat::rgba8888,
                                          uint32_t buffer_width = UINT32_MAX) {
    kelvane::gpu::TextureState state;
    state.address = address;
    state.width = width;
    state.height = height;
    state.format = format;
    state.buffer_width = buffer_width == UINT32_MAX ? width : buffer_width;
    return state;
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

inline void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

inline void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG of packed rows (each `row_bytes` long, without the filter byte),
// with a palette and a transparency chunk when given, deflated at `level`
// (0 stores the rows as they are). Interlaced, the rows are laid out in
// Adam7's seven passes; that takes whole bytes per pixel.
inline std::vector<uint8_t> png(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type,
                                const std::vector<uint8_t>& rows, size_t row_bytes,
                                const std::vector<uint8_t>& palette = {},
                                const std::vector<uint8_t>& transparency = {}, bool interlaced = false,
                                int level = Z_DEFAULT_COMPRESSION) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {depth, colour_type, 0, 0, static_cast<uint8_t>(interlaced ? 1 : 0)});
    chunk(out, "IHDR", header);
    if (!palette.empty()) {
        chunk(out, "PLTE", palette);
    }
    if (!transparency.empty()) {
        chunk(out, "tRNS", transparency);
    }
    std::vector<uint8_t> raw;
    if (!interlaced) {
        for (uint32_t y = 0; y < height; ++y) {
            raw.push_back(0);
            raw.insert(raw.end(), rows.begin() + static_cast<std::ptrdiff_t>(y * row_bytes),
                       rows.begin() + static_cast<std::ptrdiff_t>((y + 1) * row_bytes));
        }
    } else {
        const size_t pixel = row_bytes / width;
        struct Pass {
            uint32_t x0, y0, dx, dy;
        };
        const Pass passes[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const Pass& p : passes) {
            if (p.x0 >= width || p.y0 >= height) {
                continue;
            }
            for (uint32_t y = p.y0; y < height; y += p.dy) {
                raw.push_back(0);
                for (uint32_t x = p.x0; x < width; x += p.dx) {
                    const auto at = rows.begin() + static_cast<std::ptrdiff_t>(y * row_bytes + x * pixel);
                    raw.insert(raw.end(), at, at + static_cast<std::ptrdiff_t>(pixel));
                }
            }
        }
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packed_size);
    compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), level);
    packed.resize(packed_size);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

// An RGBA header for an image of this size over an IDAT of `data`, then
// IEND unless the file is to stop inside the image: a header that may
// promise far more than its data holds.
inline std::vector<uint8_t> promising_png(uint32_t width, uint32_t height, uint8_t depth,
                                          const std::vector<uint8_t>& data, bool end = true) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {depth, 6, 0, 0, 0});
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", data);
    if (end) {
        chunk(out, "IEND", {});
    }
    return out;
}

// 8-bit RGBA, each pixel's colour from `colour` as 0xAABBGGRR.
inline std::vector<uint8_t> rgba_png(uint32_t width, uint32_t height,
                                     const std::function<uint32_t(uint32_t, uint32_t)>& colour) {
    std::vector<uint8_t> rows;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t c = colour(x, y);
            rows.insert(rows.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                                     static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 24)});
        }
    }
    return png(width, height, 8, 6, rows, size_t{width} * 4);
}

inline std::vector<uint8_t> solid_png(uint32_t width, uint32_t height, uint32_t colour) {
    return rgba_png(width, height, [colour](uint32_t, uint32_t) { return colour; });
}

}  // namespace pack_test
