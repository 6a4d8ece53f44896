// Reads one .gerec payload back, never outside it: a read that does not fit
// sets `failed` and yields zero, and the caller treats the record as damaged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/gerec_format.h"
#include "gpu/ge/draw_records.h"

namespace vesk::gerec {

// A draw read back: the DrawCall and the buffers its raw-vertex and bone
// pointers refer into, which a copy or move points at its own.
struct RecordedDraw {
    kelvane::gpu::DrawCall draw;
    std::vector<uint8_t> raw;
    std::array<float, kBoneFloats> bones{};

    RecordedDraw() = default;
    RecordedDraw(const RecordedDraw& other);
    RecordedDraw(RecordedDraw&& other) noexcept;
    RecordedDraw& operator=(const RecordedDraw& other);
    RecordedDraw& operator=(RecordedDraw&& other) noexcept;
    ~RecordedDraw() = default;

private:
    // Points the draw at this object's buffers where the source pointed at
    // its own.
    void repoint(bool had_raw, bool had_bones);
};

struct Reader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    bool failed = false;

    Reader(const uint8_t* payload, size_t length) : data(payload), size(length) {}

    size_t remaining() const { return size - position; }

    uint8_t u8();
    bool flag() { return u8() != 0; }
    uint16_t u16();
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64();
    float f32();
    // The next `length` bytes, or null (and failed) when they do not fit.
    const uint8_t* bytes(uint64_t length);
    // A u32 length and that many bytes; empty (and failed) when they do not
    // fit.
    std::string text();
    template <size_t N>
    void floats(float (&values)[N]) {
        for (float& value : values) {
            value = f32();
        }
    }

    void get(RecordedDraw& draw);
    void get(kelvane::gpu::BlockTransfer& transfer);
    void get(kelvane::gpu::Vertex& vertex);
    void get(kelvane::gpu::TextureState& texture);
    void get(kelvane::gpu::BlendState& blend);
    void get(kelvane::gpu::ViewportState& viewport);
    void get(kelvane::gpu::LightingState& lighting);
    void get(kelvane::gpu::LightState& light);
    void get(kelvane::gpu::StencilState& stencil);
    void get_levels(kelvane::gpu::TextureState& texture);

private:
    // True when `width` more bytes fit; otherwise marks the read failed.
    bool fits(size_t width);
};

}  // namespace vesk::gerec
