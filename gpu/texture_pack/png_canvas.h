// A replacement image decoded from its open file straight into the canvas it
// lands in: the file's bytes pass through one small buffer and rows go from
// them into the canvas one at a time, so an 8192 x 8192 image costs its
// canvas and a few rows, never the file's size or a second full-size copy.
// The canvas is allocated only once the first row has decoded, so a header
// that promises a large image over a few bytes of data costs nothing; one
// whose first row decodes and whose later rows are missing costs its canvas
// (at most max_side x max_side x 4 bytes) until its failure frees it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace kelvane::gpu {

struct PngCanvas {
    // R, G, B, A per pixel, rows top to bottom, `width` x `height`; the image
    // in the top-left corner and transparent black elsewhere.
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The canvas size for an image of the given size; never smaller than the
// image in either direction.
using CanvasSize = std::function<void(uint32_t image_width, uint32_t image_height, uint32_t& width, uint32_t& height)>;

// The bytes one decode holds besides the canvas, and the canvas if it came
// to be: for the tests and the benchmark, which cannot see inside libpng.
struct PngDecodeFigures {
    uint64_t buffer_bytes = 0;        // the read buffer over the file
    uint64_t first_row_bytes = 0;     // the row decoded before the canvas exists
    uint64_t decoder_peak_bytes = 0;  // libpng's own allocations at their peak
    uint64_t canvas_bytes = 0;        // 0 when the canvas was never allocated
};

// The file is read through a buffer of this many bytes.
inline constexpr size_t kPngReadBuffer = 64 * 1024;

// Decodes the PNG in the open `file`, from its start up to the size it has
// now, into a canvas sized by `canvas_size`: any colour type becomes 8-bit
// R, G, B, A, 16-bit samples keep their high byte, palettes and transparency
// chunks turn into alpha. False with the reason: "missing or unreadable"
// when the file gives no byte (empty, or a folder), "unknown image type" for
// bytes without the PNG signature, "too large" for an image wider or taller
// than `max_side` (or empty), "outofmem" when the canvas cannot be had, "the
// file ends inside the image" for one cut short, else libpng's own words.
bool decode_png(const platform::ReadOnlyFile& file, uint32_t max_side, const CanvasSize& canvas_size,
                PngCanvas& canvas, std::string& reason, PngDecodeFigures* figures = nullptr);

}  // namespace kelvane::gpu
