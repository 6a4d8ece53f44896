/*
 * Turns draws, block transfers and graphics state into the flat little-endian bytes of a record
 * payload. Each put method walks its struct field by field and ends in the small scalar appends,
 * so all output grows one byte vector in call order. Nothing but that order identifies a field:
 * there are no tags, and only parts of varying length, such as vertices and text, carry a length
 * in front. A field added, dropped or moved here therefore needs the same change wherever the
 * payload is read.
 */
#include "diagnostics/gerec_writer.h"

#include <bit>
#include <cstring>

#include "diagnostics/gerec_format.h"

namespace vesk::gerec {

using namespace kelvane::gpu;

namespace {

// Appends the value's bytes, least significant first.
template <typename T>
void append(std::vector<uint8_t>& bytes, T value) {
    static_assert(std::endian::native == std::endian::little, "values are copied as they lie in memory");
    // The old size is where the value goes, so it is taken before the resize. The copy goes
    // through memcpy because that offset need not suit the type: after one flag byte a u32 starts
    // at offset 1.
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

}  // namespace

void Writer::u16(uint16_t value) {
    append(bytes, value);
}

void Writer::u32(uint32_t value) {
    append(bytes, value);
}

void Writer::u64(uint64_t value) {
    append(bytes, value);
}

void Writer::f32(float value) {
    u32(std::bit_cast<uint32_t>(value));
}

void Writer::run(const uint8_t* data, size_t length) {
    // A draw without raw vertices arrives here as a null pointer and length 0, and adds nothing.
    if (length != 0) {
        bytes.insert(bytes.end(), data, data + length);
    }
}

void Writer::text(std::string_view value) {
    u32(static_cast<uint32_t>(value.size()));
    run(reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

// Nine floats and a colour word make 40 bytes, the figure that the reservation for a draw counts
// per vertex.
void Writer::put(const Vertex& v) {
    f32(v.x);
    f32(v.y);
    f32(v.z);
    f32(v.w);
    f32(v.nx);
    f32(v.ny);
    f32(v.nz);
    f32(v.u);
    f32(v.v);
    u32(v.color);
}

// Takes 84 bytes, for a disabled texture too. The mip levels are left out here and come from
// put_levels, near the end of the draw.
void Writer::put(const TextureState& t) {
    flag(t.enabled);
    u32(t.address);
    u32(t.buffer_width);
    u16(t.width);
    u16(t.height);
    u8(static_cast<uint8_t>(t.format));
    flag(t.swizzled);
    u32(t.clut_address);
    u32(t.clut_format);
    u32(t.clut_shift);
    u32(t.clut_mask);
    u32(t.clut_start);
    u32(t.clut_mode);
    u32(t.clut_loaded_bytes);
    u32(t.clut_max_loaded_bytes);
    u32(t.function);
    flag(t.alpha);
    u32(t.min_filter);
    u32(t.mag_filter);
    u32(t.clamp_u);
    u32(t.clamp_v);
    f32(t.scale_u);
    f32(t.scale_v);
    f32(t.offset_u);
    f32(t.offset_v);
}

void Writer::put(const BlendState& b) {
    flag(b.enabled);
    u32(b.src);
    u32(b.dst);
    u32(b.equation);
    u32(b.fixed_src);
    u32(b.fixed_dst);
}

void Writer::put(const DepthState& d) {
    flag(d.test);
    flag(d.write);
    u32(d.function);
    u16(d.min_z);
    u16(d.max_z);
}

void Writer::put_test(bool enabled, uint32_t function, uint32_t reference, uint32_t mask) {
    flag(enabled);
    u32(function);
    u32(reference);
    u32(mask);
}

void Writer::put(const AlphaTestState& a) {
    put_test(a.enabled, a.function, a.reference, a.mask);
}

void Writer::put(const ColorTestState& c) {
    put_test(c.enabled, c.function, c.reference, c.mask);
}

void Writer::put(const ViewportState& v) {
    f32(v.scale_x);
    f32(v.scale_y);
    f32(v.scale_z);
    f32(v.center_x);
    f32(v.center_y);
    f32(v.center_z);
    u32(v.scissor_x1);
    u32(v.scissor_y1);
    u32(v.scissor_x2);
    u32(v.scissor_y2);
    f32(v.offset_x);
    f32(v.offset_y);
}

void Writer::put(const LightState& l) {
    flag(l.enabled);
    u32(l.type);
    u32(l.computation);
    floats(l.position);
    floats(l.direction);
    floats(l.attenuation);
    f32(l.spot_exponent);
    f32(l.spot_cutoff);
    u32(l.ambient);
    u32(l.diffuse);
    u32(l.specular);
}

void Writer::put(const LightingState& l) {
    u32(l.material_update);
    u32(l.emissive);
    u32(l.diffuse);
    u32(l.specular);
    f32(l.specular_power);
    u32(l.ambient);
    u32(l.ambient_alpha);
    u32(l.mode);
    flag(l.reverse_normals);
    // No count is written and disabled lights are included, so the length of this part rests on
    // the size of the lights array alone.
    for (const LightState& light : l.lights) {
        put(light);
    }
}

void Writer::put(const FogState& f) {
    flag(f.enabled);
    f32(f.end);
    f32(f.slope);
    u32(f.color);
}

void Writer::put(const StencilState& s) {
    flag(s.enabled);
    u32(s.function);
    u32(s.reference);
    u32(s.mask);
    u32(s.fail_op);
    u32(s.depth_fail_op);
    u32(s.pass_op);
}

void Writer::put(const DitherState& d) {
    flag(d.enabled);
    for (uint32_t row : d.rows) {
        u32(row);
    }
}

void Writer::put_levels(const TextureState& t) {
    u32(t.levels);
    // Writes the whole level array, whatever t.levels says, which keeps this part at a fixed size;
    // t.levels is only a value for the reader to restore.
    for (const TextureLevel& level : t.level) {
        u32(level.address);
        u32(level.buffer_width);
        u16(level.width);
        u16(level.height);
    }
    u32(t.level_mode);
    i32(t.level_bias);
    f32(t.level_slope);
}

void Writer::put(const BlockTransfer& t) {
    // Eleven words, 44 bytes. The order in this list is the order in the payload.
    for (uint32_t word : {t.src_address, t.src_stride, t.src_x, t.src_y, t.dst_address, t.dst_stride, t.dst_x, t.dst_y,
                          t.width, t.height, t.bytes_per_pixel}) {
        u32(word);
    }
}

void Writer::put(const DrawCall& d) {
    // The fixed part of a draw is a little over a kilobyte; one allocation
    // for it and the vertices.
    bytes.reserve(bytes.size() + 1100 + 40 * d.vertices.size() + 2 * d.indices.size());
    u8(static_cast<uint8_t>(d.prim));
    // The count goes ahead of the vertices, since it is the only sign of where they end; the
    // indices below follow the same rule.
    u32(static_cast<uint32_t>(d.vertices.size()));
    for (const Vertex& vertex : d.vertices) {
        put(vertex);
    }
    u32(static_cast<uint32_t>(d.indices.size()));
    for (uint16_t index : d.indices) {
        u16(index);
    }
    flag(d.through);
    put(d.texture);
    u32(d.framebuffer_address);
    u32(d.framebuffer_width);
    u32(d.framebuffer_format);
    u32(d.depth_address);
    u32(d.depth_width);
    put(d.blend);
    put(d.depth);
    put(d.alpha_test);
    put(d.viewport);
    flag(d.cull_enabled);
    flag(d.front_face);
    flag(d.clear_mode);
    u32(d.clear_flags);
    u32(d.vertex_type);
    u32(d.vertex_address);
    u32(d.index_address);
    u32(d.vertex_count);
    u32(d.material_ambient);
    flag(d.lighting_enabled);
    flag(d.vertex_colors);
    put(d.lighting);
    put(d.fog);
    u64(d.light_generation);
    u64(d.material_generation);
    floats(d.world);
    floats(d.view);
    floats(d.projection);
    floats(d.texture_matrix);
    // Without raw vertices the length is 0, but count and stride are still written as they stand.
    // Reading back must go by the length written after them, not by their product. The product is
    // taken in 64 bits because two 32-bit factors can exceed 32.
    const uint64_t raw_bytes = d.raw_vertices != nullptr ? uint64_t{d.raw_vertex_count} * d.raw_vertex_stride : 0;
    u32(d.raw_vertex_count);
    u32(d.raw_vertex_stride);
    u32(static_cast<uint32_t>(raw_bytes));
    run(d.raw_vertices, static_cast<size_t>(raw_bytes));
    // The flag says whether kBoneFloats floats follow. When the pointer is set it must refer to at
    // least that many, as no count comes with it.
    flag(d.bones != nullptr);
    if (d.bones != nullptr) {
        for (uint32_t i = 0; i < kBoneFloats; ++i) {
            f32(d.bones[i]);
        }
    }
    put(d.stencil);
    u32(d.color_mask);
    u32(d.alpha_mask);
    u32(d.texture_map_mode);
    u32(d.texture_projection_mode);
    u32(d.shade_light_u);
    u32(d.shade_light_v);
    // The second part of the texture, apart from the one written after the through flag; both are
    // needed to rebuild d.texture.
    put_levels(d.texture);
    put(d.color_test);
    put(d.dither);
    flag(d.depth_clamp);
}

}  // namespace vesk::gerec
