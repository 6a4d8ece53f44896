// Builds the payload of one .gerec record in memory, so that the record can
// be written in three pieces (kind, length, payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "gpu/ge/draw_records.h"

namespace vesk::gerec {

class Writer {
public:
    std::vector<uint8_t> bytes;

    size_t size() const { return bytes.size(); }

    void u8(uint8_t value) { bytes.push_back(value); }
    void flag(bool value) { bytes.push_back(value ? 1 : 0); }
    void u16(uint16_t value);
    void u32(uint32_t value);
    void i32(int32_t value) { u32(static_cast<uint32_t>(value)); }
    void u64(uint64_t value);
    // The bit pattern, so NaNs and negative zero come back as they were.
    void f32(float value);
    void run(const uint8_t* data, size_t length);
    // A u32 length and the bytes, no terminating zero.
    void text(std::string_view value);
    template <size_t N>
    void floats(const float (&values)[N]) {
        for (float value : values) {
            f32(value);
        }
    }

    void put(const kelvane::gpu::DrawCall& draw);
    void put(const kelvane::gpu::BlockTransfer& transfer);
    void put(const kelvane::gpu::Vertex& vertex);
    void put(const kelvane::gpu::TextureState& texture);
    void put(const kelvane::gpu::BlendState& blend);
    void put(const kelvane::gpu::DepthState& depth);
    void put(const kelvane::gpu::AlphaTestState& test);
    void put(const kelvane::gpu::ColorTestState& test);
    void put(const kelvane::gpu::ViewportState& viewport);
    void put(const kelvane::gpu::LightingState& lighting);
    void put(const kelvane::gpu::LightState& light);
    void put(const kelvane::gpu::FogState& fog);
    void put(const kelvane::gpu::StencilState& stencil);
    void put(const kelvane::gpu::DitherState& dither);
    // The mip levels beyond level 0 (group B of a draw).
    void put_levels(const kelvane::gpu::TextureState& texture);

private:
    // The alpha and colour tests share one encoding.
    void put_test(bool enabled, uint32_t function, uint32_t reference, uint32_t mask);
};

}  // namespace vesk::gerec
