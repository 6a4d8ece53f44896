// Draws, payloads and recordings built byte by byte for the tests of the
// .gerec format, the record backend and the replay.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/gerec_format.h"
#include "diagnostics/gerec_writer.h"
#include "gpu/ge/draw_records.h"

namespace gerec_test {

using kelvane::gpu::DrawCall;

// A draw whose every field holds a value of its own, so that a field read
// into the wrong place shows; the floats include a NaN with a payload and
// negative zero, which only a bit-exact copy keeps.
inline DrawCall distinct_draw() {
    // Both lambdas draw on this one counter, so an integer and a float never share a number: the
    // first vertex gets 1.25 to 9.25 and colour 10, the second starts at 11.25. The quarter is
    // exact in a float and shows when a float is read as an integer or the reverse. Flags, enums
    // and a few fixed numbers stand outside the count.
    uint32_t next = 1;
    const auto n = [&next] { return next++; };
    const auto f = [&next] { return static_cast<float>(next++) + 0.25f; };
    DrawCall d;
    d.prim = kelvane::gpu::PrimitiveType::trifan;
    for (int i = 0; i < 3; ++i) {
        kelvane::gpu::Vertex v;
        v.x = f(), v.y = f(), v.z = f(), v.w = f(), v.nx = f(), v.ny = f(), v.nz = f(), v.u = f(), v.v = f();
        v.color = n();
        d.vertices.push_back(v);
    }
    // These replace counted values after the loop, which would otherwise overwrite them.
    d.vertices[0].x = std::bit_cast<float>(0x7FC12345u);
    d.vertices[1].y = -0.0f;
    d.indices = {2, 0, 1, 1};
    d.through = true;
    auto& t = d.texture;
    t.enabled = true, t.address = n(), t.buffer_width = n(), t.width = 17, t.height = 33;
    t.format = kelvane::gpu::TextureFormat::clut8, t.swizzled = true;
    t.clut_address = n(), t.clut_format = n(), t.clut_shift = n(), t.clut_mask = n(), t.clut_start = n();
    t.clut_mode = n(), t.clut_loaded_bytes = n(), t.clut_max_loaded_bytes = n(), t.function = n(), t.alpha = true;
    t.min_filter = n(), t.mag_filter = n(), t.clamp_u = n(), t.clamp_v = n();
    t.scale_u = f(), t.scale_v = f(), t.offset_u = -0.0f, t.offset_v = f();
    // Neither this nor the bias of -7 below is the default of a payload without group B, so a
    // group wrongly skipped shows; the negative bias also tests the sign.
    t.levels = 5;
    for (auto& level : t.level) {
        level.address = n(), level.buffer_width = n(), level.width = 3, level.height = 4;
    }
    t.level_mode = n(), t.level_bias = -7, t.level_slope = f();
    d.framebuffer_address = n(), d.framebuffer_width = n(), d.framebuffer_format = n();
    d.depth_address = n(), d.depth_width = n();
    d.blend = {true, n(), n(), n(), n(), n()};
    // One flag is set and the other clear, and the two limits differ, so a swap within either pair
    // is seen.
    d.depth = {true, false, n(), 1234, 4321};
    d.alpha_test = {true, n(), n(), n()};
    d.viewport = {f(), f(), f(), f(), f(), f(), n(), n(), n(), n(), f(), f()};
    d.cull_enabled = true, d.front_face = true, d.clear_mode = true;
    d.clear_flags = n(), d.vertex_type = n(), d.vertex_address = n(), d.index_address = n();
    d.vertex_count = n(), d.material_ambient = n();
    d.lighting_enabled = true, d.vertex_colors = true;
    auto& l = d.lighting;
    l.material_update = n(), l.emissive = n(), l.diffuse = n(), l.specular = n(), l.specular_power = f();
    l.ambient = n(), l.ambient_alpha = n(), l.mode = n(), l.reverse_normals = true;
    for (auto& light : l.lights) {
        light.enabled = true, light.computation = n(), light.type = n();
        for (float& p : light.position) p = f();
        for (float& p : light.direction) p = f();
        for (float& p : light.attenuation) p = f();
        light.spot_exponent = f(), light.spot_cutoff = f(), light.ambient = n(), light.diffuse = n();
        light.specular = n();
    }
    d.fog = {true, f(), f(), n()};
    // No byte repeats within either value, so a 64-bit field cut to 32 bits or read with its
    // halves exchanged does not compare equal.
    d.light_generation = 0x1122334455667788ull, d.material_generation = 0x8877665544332211ull;
    for (float* m : {d.world, d.view, d.projection, d.texture_matrix}) {
        for (int i = 0; i < 16; ++i) m[i] = f();
    }
    d.stencil = {true, n(), n(), n(), n(), n(), n()};
    d.color_mask = n(), d.alpha_mask = n();
    d.texture_map_mode = n(), d.texture_projection_mode = n(), d.shade_light_u = n(), d.shade_light_v = n();
    d.color_test = {true, n(), n(), n()};
    d.dither.enabled = true;
    for (uint32_t& row : d.dither.rows) row = n();
    d.depth_clamp = true;
    // The raw vertices and bones are left unset because the draw does not own them; a test that
    // needs them points the draw at buffers of its own.
    return d;
}

// Gives the bare payload without kind or length, so offsets in it count from the prim byte.
// FileBuilder::record adds the framing.
inline std::vector<uint8_t> draw_payload(const DrawCall& draw) {
    vesk::gerec::Writer writer;
    writer.put(draw);
    return writer.bytes;
}

// Bytes of the three optional groups at the end of a draw payload.
inline constexpr size_t kGroupA = 16, kGroupB = 100, kGroupC = 31;

// A .gerec file made record by record.
class FileBuilder {
public:
    // Open to the tests, which can cut or alter the finished file.
    std::vector<uint8_t> bytes;

    // Eight magic bytes and a word of 1 make a 12-byte head, so the first record starts at offset
    // 12.
    FileBuilder() : bytes(vesk::gerec::kMagic, vesk::gerec::kMagic + 8) { put32(1); }

    // Frames a payload as a kind byte, its length in four bytes and then the payload itself. An
    // end record with its 12 payload bytes thus takes 17. Returning the builder lets calls be
    // chained in file order.
    FileBuilder& record(vesk::gerec::Kind kind, const std::vector<uint8_t>& payload) {
        bytes.push_back(static_cast<uint8_t>(kind));
        put32(static_cast<uint32_t>(payload.size()));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    FileBuilder& record(vesk::gerec::Kind kind, const vesk::gerec::Writer& payload) {
        return record(kind, payload.bytes);
    }
    FileBuilder& begin(const std::string& inner = "null") {
        vesk::gerec::Writer w;
        w.u32(1);
        w.u32(3);
        w.text(inner);
        w.text("VESK");
        w.u64(0);
        w.u64(0);
        return record(vesk::gerec::Kind::Begin, w);
    }
    // The counts are written as given, not tallied from the records added, so a test can state
    // wrong ones. The number serves twice, as a word and as a 64-bit value. Fixed fields take 45
    // bytes; an empty image adds only its zero length, and its size is not compared with width and
    // height.
    FileBuilder& frame_end(uint32_t number, uint32_t draws, uint32_t records,
                           const std::vector<uint8_t>& image = {}, uint32_t address = 0x04000000,
                           uint32_t width = 480, uint32_t height = 272) {
        vesk::gerec::Writer w;
        w.u32(number);
        w.u32(address);
        w.u64(number);
        w.u64(0);
        w.u32(draws);
        w.u32(records);
        w.u8(1);
        w.u32(width);
        w.u32(height);
        w.u32(static_cast<uint32_t>(image.size()));
        w.run(image.data(), image.size());
        return record(vesk::gerec::Kind::FrameEnd, w);
    }
    // Here the record count is 64 bits wide, while frame_end writes its own in 32; the caller
    // supplies both totals.
    FileBuilder& end(uint32_t frames, uint64_t records) {
        vesk::gerec::Writer w;
        w.u32(frames);
        w.u64(records);
        return record(vesk::gerec::Kind::End, w);
    }

private:
    // Shifting puts the low byte first whatever the host's byte order: 0x04000000 becomes 00 00 00
    // 04.
    void put32(uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
};

}  // namespace gerec_test
