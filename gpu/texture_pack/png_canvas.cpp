#include "gpu/texture_pack/png_canvas.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace kelvane::gpu {

namespace {

constexpr size_t kSignatureBytes = 8;

// Metadata the canvas never uses; libpng would otherwise keep every text
// chunk, inflated, until the decode ends. Skipped chunks are read through
// and dropped.
constexpr png_byte kSkippedChunks[] = "iCCP\0iTXt\0sPLT\0tEXt\0zTXt\0eXIf";
constexpr int kSkippedChunkCount = 6;

// Everything the decode keeps outside read_png's own frame: libpng leaves
// that frame by a jump, after which only objects that live elsewhere have
// the values last written to them.
struct Source {
    const platform::ReadOnlyFile* file = nullptr;
    // The file's size when the decode began; a file that grows meanwhile is
    // read no further.
    uint64_t size = 0;
    uint64_t next = 0;  // file offset of the byte after the buffered ones
    std::unique_ptr<uint8_t[]> buffer;
    size_t filled = 0;
    size_t at = 0;
    std::vector<uint8_t> first_row;
    uint64_t first_row_bytes = 0;
    uint64_t decoder_bytes = 0;
    uint64_t decoder_peak = 0;
    char message[160] = {};
};

// Fills the buffer with the file's next bytes; false at the end.
bool refill(Source& source) {
    const uint64_t left = source.size - std::min(source.size, source.next);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kPngReadBuffer));
    source.at = 0;
    source.filled = want == 0 ? 0
                              : static_cast<size_t>(source.file->read_at(source.next,
                                                                          std::span(source.buffer.get(), want)));
    source.next += source.filled;
    return source.filled > 0;
}

void read_bytes(png_structp png, png_bytep out, size_t count) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    while (count > 0) {
        if (source->at == source->filled && !refill(*source)) {
            png_error(png, "the file ends inside the image");
        }
        const size_t step = std::min(count, source->filled - source->at);
        std::memcpy(out, source->buffer.get() + source->at, step);
        source->at += step;
        out += step;
        count -= step;
    }
}

void fail(png_structp png, png_const_charp message) {
    auto* source = static_cast<Source*>(png_get_error_ptr(png));
    std::snprintf(source->message, sizeof source->message, "%s", message != nullptr ? message : "cannot be decoded");
    png_longjmp(png, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

// libpng's allocations, counted: each block carries its size in front.
constexpr size_t kBlockHeader = alignof(std::max_align_t);

png_voidp counted_malloc(png_structp png, png_alloc_size_t size) {
    auto* source = static_cast<Source*>(png_get_mem_ptr(png));
    if (size > SIZE_MAX - kBlockHeader) {
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(size + kBlockHeader));
    if (block == nullptr) {
        return nullptr;
    }
    const size_t bytes = size;
    std::memcpy(block, &bytes, sizeof bytes);
    source->decoder_bytes += bytes;
    source->decoder_peak = std::max(source->decoder_peak, source->decoder_bytes);
    return block + kBlockHeader;
}

void counted_free(png_structp png, png_voidp pointer) {
    if (pointer == nullptr) {
        return;
    }
    auto* source = static_cast<Source*>(png_get_mem_ptr(png));
    uint8_t* block = static_cast<uint8_t*>(pointer) - kBlockHeader;
    size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    source->decoder_bytes -= std::min<uint64_t>(source->decoder_bytes, bytes);
    std::free(block);
}

enum class Outcome : uint8_t { decoded, too_large, no_memory, failed };

// libpng reports a fault by jumping back here, over its own frames only:
// nothing between the jump and this frame owns anything, and what this frame
// reads after the jump lives in `canvas` and the source. A canvas that
// cannot be allocated leaves as bad_alloc.
Outcome read_png(png_structp png, png_infop info, uint32_t max_side, const CanvasSize& canvas_size,
                 PngCanvas& canvas, Source& source) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return Outcome::failed;
    }
    // Any size gets past the header, so that this check names an oversized
    // image as too large.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, kSkippedChunkCount);
    png_set_sig_bytes(png, static_cast<int>(kSignatureBytes));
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
    const size_t row_bytes = size_t{w} * 4;
    if (png_get_rowbytes(png, info) != row_bytes) {
        png_error(png, "unexpected row layout");
    }
    uint32_t out_w = w;
    uint32_t out_h = h;
    canvas_size(w, h, out_w, out_h);
    out_w = std::max(out_w, w);
    out_h = std::max(out_h, h);
    // Row 0 lies in the first pass of every image, interlaced or not, so it
    // is the first row libpng decodes: it goes to a row of its own, and the
    // canvas follows only once it decoded.
    source.first_row.assign(row_bytes, 0);
    source.first_row_bytes = row_bytes;
    png_read_row(png, source.first_row.data(), nullptr);
    canvas.pixels.assign(size_t{out_w} * out_h * 4, 0);
    canvas.width = out_w;
    canvas.height = out_h;
    std::memcpy(canvas.pixels.data(), source.first_row.data(), row_bytes);
    std::vector<uint8_t>().swap(source.first_row);
    // An interlaced image passes over the same rows several times; each
    // pass adds its pixels to what the canvas row already holds.
    for (int pass = 0; pass < passes; ++pass) {
        for (uint32_t y = pass == 0 ? 1 : 0; y < h; ++y) {
            png_read_row(png, canvas.pixels.data() + size_t{y} * out_w * 4, nullptr);
        }
    }
    return Outcome::decoded;
}

}  // namespace

bool decode_png(const platform::ReadOnlyFile& file, uint32_t max_side, const CanvasSize& canvas_size,
                PngCanvas& canvas, std::string& reason, PngDecodeFigures* figures) {
    canvas = PngCanvas{};
    if (figures != nullptr) {
        *figures = PngDecodeFigures{};
    }
    Source source;
    source.file = &file;
    source.size = file.size();
    source.buffer = std::make_unique<uint8_t[]>(kPngReadBuffer);
    if (figures != nullptr) {
        figures->buffer_bytes = kPngReadBuffer;
    }
    if (!refill(source)) {
        reason = "missing or unreadable";
        return false;
    }
    if (source.filled < kSignatureBytes || png_sig_cmp(source.buffer.get(), 0, kSignatureBytes) != 0) {
        reason = "unknown image type";
        return false;
    }
    source.at = kSignatureBytes;
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &source, fail, ignore_warning, &source,
                                               counted_malloc, counted_free);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        reason = "outofmem";
        return false;
    }
    png_set_read_fn(png, &source, read_bytes);
    Outcome outcome = Outcome::failed;
    try {
        outcome = read_png(png, info, max_side, canvas_size, canvas, source);
    } catch (const std::bad_alloc&) {
        outcome = Outcome::no_memory;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (figures != nullptr) {
        figures->first_row_bytes = source.first_row_bytes;
        figures->decoder_peak_bytes = source.decoder_peak;
        figures->canvas_bytes = canvas.pixels.size();
    }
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
