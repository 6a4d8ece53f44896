#include "movie/colour_conversion.h"

#include <algorithm>

#include "core/guest_memory.h"

namespace kelvane::movie {

namespace {

uint8_t clamp_channel(int32_t value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

Rgb ycbcr_to_rgb(uint8_t y, uint8_t cb, uint8_t cr, bool full_range) {
    const int32_t luma = full_range ? int32_t{y} << 16 : int32_t{y} * kLumaScale - kLumaOffset;
    const int32_t u = int32_t{cb} - 128;
    const int32_t v = int32_t{cr} - 128;
    return {clamp_channel((luma + kCrToRed * v) >> 16),
            clamp_channel((luma - kCbToGreen * u - kCrToGreen * v) >> 16),
            clamp_channel((luma + kCbToBlue * u) >> 16)};
}

uint16_t pack_pixel16(Rgb p, uint32_t mode) {
    switch (mode) {
    case 0:
        return static_cast<uint16_t>((p.r >> 3) | ((p.g >> 2) << 5) | ((p.b >> 3) << 11));
    case 1:
        return static_cast<uint16_t>((p.r >> 3) | ((p.g >> 3) << 5) | ((p.b >> 3) << 10) | 0x8000);
    default:
        return static_cast<uint16_t>((p.r >> 4) | ((p.g >> 4) << 4) | ((p.b >> 4) << 8) | 0xF000);
    }
}

namespace {

// The pixel stored for one converted sample, in the mode's byte layout.
template <uint32_t Mode>
inline uint8_t* store_pixel(uint8_t* out, int32_t luma, int32_t red, int32_t green, int32_t blue) {
    const Rgb p{clamp_channel((luma + red) >> 16), clamp_channel((luma - green) >> 16),
                clamp_channel((luma + blue) >> 16)};
    if constexpr (Mode == 3) {
        out[0] = p.r;
        out[1] = p.g;
        out[2] = p.b;
        out[3] = 255;
        return out + 4;
    } else {
        const uint16_t packed = pack_pixel16(p, Mode);
        out[0] = static_cast<uint8_t>(packed);
        out[1] = static_cast<uint8_t>(packed >> 8);
        return out + 2;
    }
}

// The chroma terms are worked out once per pair of columns that share them.
template <uint32_t Mode>
void convert_row_in(const Picture& picture, uint32_t row, uint32_t first, uint32_t count, uint8_t* out) {
    const uint8_t* luma = picture.y.data() + static_cast<size_t>(row) * picture.width;
    const size_t chroma_row = static_cast<size_t>((picture.width + 1) >> 1) * (row >> 1);
    const uint8_t* cb = picture.u.data() + chroma_row;
    const uint8_t* cr = picture.v.data() + chroma_row;
    const bool full = picture.full_range;
    const uint32_t end = first + count;
    uint32_t c = first;
    while (c < end) {
        const int32_t u = int32_t{cb[c >> 1]} - 128;
        const int32_t v = int32_t{cr[c >> 1]} - 128;
        const int32_t red = kCrToRed * v;
        const int32_t green = kCbToGreen * u + kCrToGreen * v;
        const int32_t blue = kCbToBlue * u;
        const uint32_t pair_end = std::min(end, (c | 1) + 1);
        for (; c < pair_end; ++c) {
            const int32_t y = full ? int32_t{luma[c]} << 16 : int32_t{luma[c]} * kLumaScale - kLumaOffset;
            out = store_pixel<Mode>(out, y, red, green, blue);
        }
    }
}

}  // namespace

void convert_row(const Picture& picture, uint32_t row, uint32_t first, uint32_t count, uint32_t mode,
                 uint8_t* out) {
    switch (mode) {
    case 3:
        return convert_row_in<3>(picture, row, first, count, out);
    case 0:
        return convert_row_in<0>(picture, row, first, count, out);
    case 1:
        return convert_row_in<1>(picture, row, first, count, out);
    default:
        return convert_row_in<2>(picture, row, first, count, out);
    }
}

PictureWrite write_picture_rect(ambrel::GuestMemory& memory, uint32_t destination, uint32_t stride,
                                uint32_t mode, const Picture& picture, PictureRect rect) {
    PictureWrite result;
    // A picture whose planes do not hold what its size says converts as
    // nothing rather than reading past them.
    const size_t chroma = static_cast<size_t>((picture.width + 1) / 2) * ((picture.height + 1) / 2);
    if (picture.y.size() < static_cast<size_t>(picture.width) * picture.height ||
        picture.u.size() < chroma || picture.v.size() < chroma) {
        return result;
    }
    const uint32_t right = static_cast<uint32_t>(
        std::min<uint64_t>({picture.width, stride, uint64_t{rect.x} + rect.width}));
    const uint32_t bottom =
        static_cast<uint32_t>(std::min<uint64_t>(picture.height, uint64_t{rect.y} + rect.height));
    if (rect.x >= right || rect.y >= bottom) return result;
    const uint32_t count = right - rect.x;
    const uint32_t bpp = bytes_per_pixel(mode);
    for (uint32_t r = rect.y; r < bottom; ++r) {
        const uint32_t address = destination + (stride * r + rect.x) * bpp;
        uint8_t* out = memory.raw_pointer(address, uint64_t{count} * bpp);
        if (out == nullptr) {
            result.clipped = true;
            break;
        }
        convert_row(picture, r, rect.x, count, mode, out);
        ++result.rows;
    }
    return result;
}

PictureWrite write_picture(ambrel::GuestMemory& memory, uint32_t destination, uint32_t stride,
                           uint32_t mode, const Picture& picture) {
    return write_picture_rect(memory, destination, stride, mode, picture,
                              {0, 0, picture.width, picture.height});
}

}  // namespace kelvane::movie
