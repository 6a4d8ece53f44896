// A replacement image decoded straight into the canvas it lands in: rows go
// from the PNG's compressed bytes into the canvas one at a time, so an
// 8192 x 8192 image costs its canvas and a few rows, not a second full-size
// copy.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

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

// Decodes `bytes` as a PNG of any colour type into a canvas sized by
// `canvas_size`: 8-bit R, G, B, A, 16-bit samples keeping their high byte,
// palettes and transparency chunks turned into alpha. False with the reason:
// "unknown image type" for bytes without the PNG signature, "too large" for
// an image wider or taller than `max_side` (or empty), "outofmem" when the
// canvas cannot be had, else the decoder's own words for the fault.
bool decode_png(std::span<const uint8_t> bytes, uint32_t max_side, const CanvasSize& canvas_size, PngCanvas& canvas,
                std::string& reason);

}  // namespace kelvane::gpu
