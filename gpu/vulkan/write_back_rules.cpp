/*
 * Turns rendered colour and depth into the bytes a guest program would find in its own memory.
 * Colour goes through resample_picture, which narrows the rows to guest width, and then through
 * one of the two picture stores, which pack each pixel and step from row to row by the guest
 * buffer's width. Depth takes a single pass in store_guest_depth, which samples, converts and
 * stores each value. Both paths choose source pixels with sample_index, and the address helpers
 * decide whether and where a target lies in guest memory. Nothing is kept between calls, and
 * destination sizes are not checked, so callers must provide the room.
 */
#include "gpu/vulkan/write_back_rules.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "gpu/vulkan/frame_rules.h"

namespace kelvane::gpu {

uint32_t guest_bytes_per_pixel(uint32_t format) {
    return format == static_cast<uint32_t>(GuestPixelFormat::rgba8888) ? 4 : 2;
}

// Red lands in the lowest bits and alpha, where the format has it, in the highest. Opaque red,
// 0xFF0000FF, becomes 0x001F in 565, 0x801F in 5551 and 0xF00F in 4444.
uint16_t pack_guest_pixel(uint32_t rgba, uint32_t format) {
    const uint32_t r = rgba & 0xFF;
    const uint32_t g = (rgba >> 8) & 0xFF;
    const uint32_t b = (rgba >> 16) & 0xFF;
    const uint32_t a = rgba >> 24;
    switch (static_cast<GuestPixelFormat>(format)) {
    case GuestPixelFormat::rgb565:
        return static_cast<uint16_t>((r >> 3) | ((g >> 2) << 5) | ((b >> 3) << 11));
    case GuestPixelFormat::rgba5551:
        return static_cast<uint16_t>((r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10) | ((a >> 7) << 15));
    case GuestPixelFormat::rgba4444:
        return static_cast<uint16_t>((r >> 4) | ((g >> 4) << 4) | ((b >> 4) << 8) | ((a >> 4) << 12));
    case GuestPixelFormat::rgba8888:
        break;
    }
    // Format 3 and values past 3 both arrive here, because the switch has no default.
    return static_cast<uint16_t>(rgba);
}

void store_guest_row(const uint32_t* pixels, size_t count, uint32_t format, uint8_t* dest) {
    if (guest_bytes_per_pixel(format) == 4) {
        for (size_t i = 0; i < count; ++i) {
            const uint32_t p = pixels[i];
            dest[i * 4] = static_cast<uint8_t>(p);
            dest[i * 4 + 1] = static_cast<uint8_t>(p >> 8);
            dest[i * 4 + 2] = static_cast<uint8_t>(p >> 16);
            dest[i * 4 + 3] = static_cast<uint8_t>(p >> 24);
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint16_t v = pack_guest_pixel(pixels[i], format);
        // Storing byte by byte fixes the order whatever the host's endianness, and dest needs no
        // alignment.
        dest[i * 2] = static_cast<uint8_t>(v);
        dest[i * 2 + 1] = static_cast<uint8_t>(v >> 8);
    }
}

uint32_t sample_index(uint32_t i, uint32_t guest_size, uint32_t source_size) {
    if (source_size == 0 || guest_size == 0) {
        return 0;
    }
    // Adding 0.5 samples at the pixel's centre: from 960 to 480, index 0 gives 0.5 x 960 / 480 = 1
    // and index 479 gives 959. The cap on the next line keeps a result rounded up to source_size
    // inside the picture.
    const float at = (static_cast<float>(i) + 0.5f) * static_cast<float>(source_size) / static_cast<float>(guest_size);
    return std::min(source_size - 1, static_cast<uint32_t>(at));
}

void resample_picture(const uint32_t* rows, uint32_t width, uint32_t* picture) {
    // At equal widths sample_index returns x itself, so a plain copy gives the same picture.
    if (width == kPspWidth) {
        std::memcpy(picture, rows, size_t{kPspWidth} * kPspHeight * 4);
        return;
    }
    // The column choice is the same for each row, so it is worked out once. Rows are not resampled
    // here: the source must already have kPspHeight of them.
    uint32_t columns[kPspWidth];
    for (uint32_t x = 0; x < kPspWidth; ++x) {
        columns[x] = sample_index(x, kPspWidth, width);
    }
    for (uint32_t y = 0; y < kPspHeight; ++y) {
        const uint32_t* row = rows + size_t{y} * width;
        uint32_t* out = picture + size_t{y} * kPspWidth;
        for (uint32_t x = 0; x < kPspWidth; ++x) {
            out[x] = row[columns[x]];
        }
    }
}

void store_guest_picture(const uint32_t* picture, uint32_t format, uint8_t* dest, uint32_t buffer_width) {
    // The step comes from the buffer's width, not the picture's. With 512 pixels at 2 bytes, rows
    // start 1024 bytes apart, 960 are written and 64 stay untouched.
    const size_t row_bytes = size_t{buffer_width} * guest_bytes_per_pixel(format);
    for (uint32_t y = 0; y < kPspHeight; ++y) {
        store_guest_row(picture + size_t{y} * kPspWidth, kPspWidth, format, dest + y * row_bytes);
    }
}

namespace {

// One row of 480 pixels in a 16-bit guest format, eight at a time, so the
// compiler can keep the channels in vector registers.
template <uint32_t Format>
void pack_row(const uint32_t* in, uint16_t* out) {
    // Steps of eight fit only because kPspWidth is a multiple of 8; otherwise the last step would
    // run past both rows.
    for (uint32_t x = 0; x < kPspWidth; x += 8) {
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t p = in[x + i];
            const uint32_t r = p & 0xFF;
            const uint32_t g = (p >> 8) & 0xFF;
            const uint32_t b = (p >> 16) & 0xFF;
            const uint32_t a = p >> 24;
            uint32_t v;
            // These shifts must stay equal to those in pack_guest_pixel, or the fast and the plain
            // store would give different pixels.
            if constexpr (Format == 0) {
                v = (r >> 3) | ((g >> 2) << 5) | ((b >> 3) << 11);
            } else if constexpr (Format == 1) {
                v = (r >> 3) | ((g >> 3) << 5) | ((b >> 3) << 10) | ((a >> 7) << 15);
            } else {
                v = (r >> 4) | ((g >> 4) << 4) | ((b >> 4) << 8) | ((a >> 4) << 12);
            }
            out[x + i] = static_cast<uint16_t>(v);
        }
    }
}

template <uint32_t Format>
void store_rows16(const uint32_t* picture, uint8_t* dest, size_t row_bytes) {
    uint16_t row[kPspWidth];
    for (uint32_t y = 0; y < kPspHeight; ++y) {
        pack_row<Format>(picture + size_t{y} * kPspWidth, row);
        // The copy moves the 16-bit values in host byte order, which is right only on a
        // little-endian host; store_guest_picture_fast sends other hosts elsewhere.
        std::memcpy(dest + y * row_bytes, row, sizeof(row));
    }
}

}  // namespace

void store_guest_picture_fast(const uint32_t* picture, uint32_t format, uint8_t* dest, uint32_t buffer_width) {
    if constexpr (std::endian::native != std::endian::little) {
        store_guest_picture(picture, format, dest, buffer_width);
        return;
    }
    const size_t row_bytes = size_t{buffer_width} * guest_bytes_per_pixel(format);
    switch (format) {
    case 0: store_rows16<0>(picture, dest, row_bytes); return;
    case 1: store_rows16<1>(picture, dest, row_bytes); return;
    case 2: store_rows16<2>(picture, dest, row_bytes); return;
    case 3:
        for (uint32_t y = 0; y < kPspHeight; ++y) {
            std::memcpy(dest + y * row_bytes, picture + size_t{y} * kPspWidth, size_t{kPspWidth} * 4);
        }
        return;
    // Formats past 3 have no packed row version, so they take the plain path, which stores the low
    // 16 bits of each pixel.
    default: store_guest_picture(picture, format, dest, buffer_width); return;
    }
}

uint64_t guest_frame_bytes(uint32_t buffer_width, uint32_t format) {
    // Widening the first factor makes the whole product 64-bit, so a huge guest width cannot wrap
    // it. A 512-wide 8888 buffer takes 512 x 272 x 4 = 557056 bytes.
    return uint64_t{buffer_width} * kPspHeight * guest_bytes_per_pixel(format);
}

bool guest_buffer_contains(uint32_t target_address, uint32_t buffer_width, uint32_t format, uint32_t address) {
    // Dropping the top three bits makes 0x44000000 and 0x04000000 the same place. The end is
    // exclusive, and the 64-bit sum cannot wrap.
    const uint64_t start = target_address & 0x1FFFFFFF;
    const uint64_t at = address & 0x1FFFFFFF;
    return at >= start && at < start + guest_frame_bytes(buffer_width, format);
}

bool writes_back(uint32_t target_address, uint32_t buffer_width) {
    // The mask ignores the top three address bits, so 0x44088000 passes as 0x04088000 does.
    // Narrower rows are refused because the stores write kPspWidth pixels a row and would run into
    // the next one.
    return ((target_address >> 24) & 0x1F) == 4 && buffer_width >= kPspWidth;
}

uint32_t guest_depth_address(uint32_t depth_address) {
    // Keeps the offset within 2 MiB, rounded down to 16 bytes, and places it in the region
    // writes_back accepts: 0x00110008 becomes 0x04110000.
    return (depth_address & 0x1FFFF0) | 0x04000000;
}

uint32_t depth_bytes_per_texel(uint32_t depth_format) {
    switch (depth_format) {
    case kFormatD16Unorm:
        return 2;
    case kFormatX8D24UnormPack32:
    case kFormatD32Sfloat:
    case kFormatD24UnormS8Uint:
    case kFormatD32SfloatS8Uint:
        return 4;
    default:
        return 0;
    }
}

uint16_t guest_depth_value(const uint8_t* texel, uint32_t depth_format) {
    if (depth_format == kFormatD16Unorm) {
        return static_cast<uint16_t>(texel[0] | (texel[1] << 8));
    }
    uint32_t word = 0;
    std::memcpy(&word, texel, 4);
    if (depth_format == kFormatD32Sfloat || depth_format == kFormatD32SfloatS8Uint) {
        float depth = 0;
        std::memcpy(&depth, &word, 4);
        if (depth > 1.0f) {
            return 65535;
        }
        // NaN compares false both ways and so lands at 0 here.
        const float clamped = depth > 0.0f ? depth : 0.0f;
        // Adding 0.5 before truncation rounds to nearest: 0.5 gives 32768, and 1.0 gives 65535
        // without overflowing.
        return static_cast<uint16_t>(static_cast<int>(clamped * 65535.0f + 0.5f));
    }
    const uint64_t d24 = word & 0xFFFFFF;
    // Adding half the divisor rounds to nearest, so 0x800000 gives 32768 and 0xFFFFFF gives 65535.
    // The product needs up to 40 bits, hence the 64-bit d24.
    return static_cast<uint16_t>((d24 * 65535 + 0x7FFFFF) / 0xFFFFFF);
}

void store_guest_depth(const uint8_t* texels, uint32_t width, uint32_t height, uint32_t depth_format, uint8_t* dest,
                       uint32_t stride, uint16_t& minimum, uint16_t& maximum) {
    const uint32_t bytes = depth_bytes_per_texel(depth_format);
    // Leaves dest, minimum and maximum untouched when there is nothing to sample.
    if (bytes == 0 || width == 0 || height == 0) {
        return;
    }
    uint32_t columns[kPspWidth];
    for (uint32_t x = 0; x < kPspWidth; ++x) {
        columns[x] = sample_index(x, kPspWidth, width);
    }
    for (uint32_t y = 0; y < kPspHeight; ++y) {
        // Unlike resample_picture, this samples rows as well as columns, so any non-zero source
        // height works.
        const uint8_t* row = texels + size_t{sample_index(y, kPspHeight, height)} * width * bytes;
        uint8_t* out = dest + size_t{y} * stride * 2;
        for (uint32_t x = 0; x < kPspWidth; ++x) {
            const uint16_t value = guest_depth_value(row + size_t{columns[x]} * bytes, depth_format);
            // The range widens from what the caller passed in, so start with 65535 and 0 to get
            // the range of this picture alone.
            minimum = std::min(minimum, value);
            maximum = std::max(maximum, value);
            out[x * 2] = static_cast<uint8_t>(value);
            out[x * 2 + 1] = static_cast<uint8_t>(value >> 8);
        }
    }
}

}  // namespace kelvane::gpu
