#include "gpu/texture_pack/png_canvas.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

namespace kelvane::gpu {

namespace {

struct Source {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    char message[160] = {};
};

void read_bytes(png_structp png, png_bytep out, size_t count) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (count > source->size - source->at) {
        png_error(png, "the file ends inside the image");
    }
    std::memcpy(out, source->data + source->at, count);
    source->at += count;
}

void fail(png_structp png, png_const_charp message) {
    auto* source = static_cast<Source*>(png_get_error_ptr(png));
    std::snprintf(source->message, sizeof source->message, "%s", message != nullptr ? message : "cannot be decoded");
    png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

enum class Outcome : uint8_t { decoded, too_large, no_memory, failed };

// libpng reports a fault by jumping back here, over its own frames only:
// nothing between the jump and this frame owns anything, and what this frame
// reads after the jump lives in `canvas` and the source. A canvas that
// cannot be allocated leaves as bad_alloc.
Outcome read_png(png_structp png, png_infop info, uint32_t max_side, const CanvasSize& canvas_size,
                 PngCanvas& canvas) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return Outcome::failed;
    }
    // Any size gets past the header, so that this check names an oversized
    // image as too large.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    const uint32_t w = png_get_image_width(png, info);
    const uint32_t h = png_get_image_height(png, info);
    if (w < 1 || h < 1 || w > max_side || h > max_side) {
        return Outcome::too_large;
    }
    const int colour = png_get_color_type(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(png);
    }
    if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && png_get_valid(png, info, PNG_INFO_tRNS) == 0) {
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    }
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t{w} * 4) {
        png_error(png, "unexpected row layout");
    }
    uint32_t out_w = w;
    uint32_t out_h = h;
    canvas_size(w, h, out_w, out_h);
    out_w = std::max(out_w, w);
    out_h = std::max(out_h, h);
    canvas.pixels.assign(size_t{out_w} * out_h * 4, 0);
    canvas.width = out_w;
    canvas.height = out_h;
    // An interlaced image passes over the same rows several times; each
    // pass adds its pixels to what the canvas row already holds.
    for (int pass = 0; pass < passes; ++pass) {
        for (uint32_t y = 0; y < h; ++y) {
            png_read_row(png, canvas.pixels.data() + size_t{y} * out_w * 4, nullptr);
        }
    }
    return Outcome::decoded;
}

}  // namespace

bool decode_png(std::span<const uint8_t> bytes, uint32_t max_side, const CanvasSize& canvas_size, PngCanvas& canvas,
                std::string& reason) {
    canvas = PngCanvas{};
    if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        reason = "unknown image type";
        return false;
    }
    Source source;
    source.data = bytes.data();
    source.size = bytes.size();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, fail, ignore_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        reason = "outofmem";
        return false;
    }
    png_set_read_fn(png, &source, read_bytes);
    Outcome outcome = Outcome::failed;
    try {
        outcome = read_png(png, info, max_side, canvas_size, canvas);
    } catch (const std::bad_alloc&) {
        outcome = Outcome::no_memory;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    switch (outcome) {
    case Outcome::decoded: return true;
    case Outcome::too_large: reason = "too large"; break;
    case Outcome::no_memory: reason = "outofmem"; break;
    case Outcome::failed: reason = source.message[0] != '\0' ? source.message : "cannot be decoded"; break;
    }
    canvas = PngCanvas{};
    return false;
}

}  // namespace kelvane::gpu
