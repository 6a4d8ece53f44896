// The arithmetic of putting drawn frames and depth back into guest memory,
// kept apart from the Vulkan objects so that it can be checked without a GPU:
// the guest pixel formats a drawn RGBA8 picture is stored in, the sampling of
// a larger target down to the guest's 480 x 272 at pixel centres, and the
// 16-bit guest depth made from the target's depth texels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvane::gpu {

// The GE's frame-buffer pixel formats.
enum class GuestPixelFormat : uint32_t { rgb565 = 0, rgba5551 = 1, rgba4444 = 2, rgba8888 = 3 };

// Bytes of one guest pixel: 4 for 8888, else 2 (formats past 3 count as 16-bit).
uint32_t guest_bytes_per_pixel(uint32_t format);

// One RGBA8 pixel (red in the low byte) in a 16-bit guest format, each
// channel truncated. Format 3 has no 16-bit form: the low half is returned.
uint16_t pack_guest_pixel(uint32_t rgba, uint32_t format);

// `count` RGBA8 pixels stored at `dest` in the guest format, little-endian as
// guest memory holds them (count x guest_bytes_per_pixel bytes).
void store_guest_row(const uint32_t* pixels, size_t count, uint32_t format, uint8_t* dest);

// A 480 x 272 guest picture (row-major) from 272 copied rows of `width`
// RGBA8 pixels, each guest column taken from the target column under its
// centre (sample_index). `width` is not 0.
void resample_picture(const uint32_t* rows, uint32_t width, uint32_t* picture);

// A 480 x 272 picture stored into a guest frame buffer of `buffer_width`
// pixels a row (at least 480) in `format`; pixels past 480 in a row are left
// as they are.
void store_guest_picture(const uint32_t* picture, uint32_t format, uint8_t* dest, uint32_t buffer_width);

// The same stores, whole rows at a time: each 16-bit row converted eight
// pixels at a time into a buffer and copied, 8888 rows copied as they are.
void store_guest_picture_fast(const uint32_t* picture, uint32_t format, uint8_t* dest, uint32_t buffer_width);

// The source row or column for guest row or column `i` of `guest_size` when
// the picture is `source_size` wide or high: the one under the guest pixel's
// centre, in single precision as the GPU side computes it.
uint32_t sample_index(uint32_t i, uint32_t guest_size, uint32_t source_size);

// Bytes of a guest frame buffer of `buffer_width` pixels per row, 272 rows;
// 64-bit because the width comes from the guest.
uint64_t guest_frame_bytes(uint32_t buffer_width, uint32_t format);

// Whether a drawn frame buffer at `target_address`, `buffer_width` pixels a
// row in `format`, holds guest `address` (both taken without their cache and
// mirror bits), as a block transfer's source must for a read-back.
bool guest_buffer_contains(uint32_t target_address, uint32_t buffer_width, uint32_t format, uint32_t address);

// Whether a target can be written back at all: it lies in video memory and
// its rows hold at least a whole 480-pixel line.
bool writes_back(uint32_t target_address, uint32_t buffer_width);

// The guest depth buffer's address for a depth address the GE names.
uint32_t guest_depth_address(uint32_t depth_address);

// Vulkan's numbers for the depth formats a target may have.
inline constexpr uint32_t kFormatD16Unorm = 124;
inline constexpr uint32_t kFormatX8D24UnormPack32 = 125;
inline constexpr uint32_t kFormatD32Sfloat = 126;
inline constexpr uint32_t kFormatD24UnormS8Uint = 129;
inline constexpr uint32_t kFormatD32SfloatS8Uint = 130;

// Bytes of one copied depth texel of a depth format; 0 for formats that
// cannot be written back.
uint32_t depth_bytes_per_texel(uint32_t depth_format);

// The 16-bit guest depth of one copied texel (depth_bytes_per_texel bytes,
// little-endian) of a depth format.
uint16_t guest_depth_value(const uint8_t* texel, uint32_t depth_format);

// A target's copied depth (`width` x `height` texels, tightly packed, of
// `depth_format`) sampled down to 480 x 272 guest values, row y stored at
// dest + y x stride x 2. `minimum` and `maximum` take in every stored value.
// `depth_format` must have a texel size (depth_bytes_per_texel).
void store_guest_depth(const uint8_t* texels, uint32_t width, uint32_t height, uint32_t depth_format, uint8_t* dest,
                       uint32_t stride, uint16_t& minimum, uint16_t& maximum);

}  // namespace kelvane::gpu
