// YCbCr to RGB in the fixed-point arithmetic of the PSP's movie libraries,
// and the four frame-buffer pixel formats the games ask for. sceMpeg and the
// PSMF player write pictures into guest frame buffers through these.
#pragma once

#include <cstdint>

#include "movie/decoders.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::movie {

// 16.16 fixed-point factors. The chroma factors serve both ranges; only the
// video-range luma is stretched by 1.164 after its offset of 16 is removed.
constexpr int32_t kLumaScale = 76309;
constexpr int32_t kLumaOffset = 1220944;  // 16 x kLumaScale
constexpr int32_t kCrToRed = 91881;
constexpr int32_t kCbToGreen = 22554;
constexpr int32_t kCrToGreen = 46802;
constexpr int32_t kCbToBlue = 116130;

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

// One sample triple; Cb and Cr as stored (128 is neutral). Arithmetic
// shifts, no rounding offset, each channel clamped to 0..255.
Rgb ycbcr_to_rgb(uint8_t y, uint8_t cb, uint8_t cr, bool full_range);

// Pixel formats: 0 BGR565, 1 ABGR1555, 2 ABGR4444 (every value but 0, 1 and
// 3 packs as 2), 3 RGBA8888.
constexpr uint32_t bytes_per_pixel(uint32_t mode) { return mode == 3 ? 4 : 2; }
uint16_t pack_pixel16(Rgb pixel, uint32_t mode);

// Columns [first, first + count) of row `row` of the picture, converted into
// `out` (count x bytes_per_pixel(mode) bytes). The caller keeps the columns
// and the row inside the picture.
// Eight pixels at a time in the host's vector instructions where it has them.
void convert_row(const Picture& picture, uint32_t row, uint32_t first, uint32_t count, uint32_t mode,
                 uint8_t* out);
// The same, one pixel at a time: the definition the vector code is held to.
void convert_row_scalar(const Picture& picture, uint32_t row, uint32_t first, uint32_t count, uint32_t mode,
                        uint8_t* out);

// A rectangle of the picture written into a guest frame buffer.
struct PictureRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct PictureWrite {
    uint32_t rows = 0;     // rows written
    bool clipped = false;  // a row did not lie in guest memory; writing stopped there
};

// Converts the rectangle (clipped to the picture and to the stride) into the
// frame buffer at `destination`, pixel (x, y) of the picture at pixel (x, y)
// of the buffer, rows `stride` pixels apart. A row that does not lie wholly
// inside one region of guest memory ends the write: the frame buffer the game
// named is smaller than the picture, and nothing past it is touched.
PictureWrite write_picture_rect(ambrel::GuestMemory& memory, uint32_t destination, uint32_t stride,
                                uint32_t mode, const Picture& picture, PictureRect rect);

// The whole picture (as far as the stride allows).
PictureWrite write_picture(ambrel::GuestMemory& memory, uint32_t destination, uint32_t stride,
                           uint32_t mode, const Picture& picture);

}  // namespace kelvane::movie
