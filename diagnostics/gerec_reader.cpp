/*
 * Decodes little-endian record payloads into the renderer's state structures. The small readers
 * check the bytes left, and on a shortage set `failed` and return zero, so the nested get
 * functions read straight through and the caller must check `failed` before using the result.
 * Fields are read in file order, which makes the order of statements part of the format. A draw
 * ends in optional groups recognised by the bytes left. RecordedDraw owns the raw vertices and
 * bones that its DrawCall points to, so copying and moving must redirect those pointers.
 */
#include "diagnostics/gerec_reader.h"

#include <bit>
#include <cstring>

namespace vesk::gerec {

using namespace kelvane::gpu;

namespace {

// Bytes of the optional groups at the end of a draw.
constexpr size_t kMappingBytes = 16;
// Levels, mode, bias and slope take 16 of these bytes, leaving 84 for the 12-byte level entries.
constexpr size_t kLevelBytes = 100;
constexpr size_t kTestBytes = 31;
// Nine floats and one color word; 64 bits wide so that multiplying by a 32-bit count cannot
// overflow.
constexpr uint64_t kVertexBytes = 40;

}  // namespace

// Copying `draw` also copies pointers into the other object's storage; repoint aims them at this
// object's own copies.
RecordedDraw::RecordedDraw(const RecordedDraw& other) : draw(other.draw), raw(other.raw), bones(other.bones) {
    repoint(other.draw.raw_vertices != nullptr, other.draw.bones != nullptr);
}

// Bones are stored inside the object, so even a move gives them a new address and the pointer must
// be renewed.
RecordedDraw::RecordedDraw(RecordedDraw&& other) noexcept
    : draw(std::move(other.draw)), raw(std::move(other.raw)), bones(other.bones) {
    repoint(draw.raw_vertices != nullptr, draw.bones != nullptr);
}

RecordedDraw& RecordedDraw::operator=(const RecordedDraw& other) {
    if (this != &other) {
        draw = other.draw;
        raw = other.raw;
        bones = other.bones;
        repoint(other.draw.raw_vertices != nullptr, other.draw.bones != nullptr);
    }
    return *this;
}

RecordedDraw& RecordedDraw::operator=(RecordedDraw&& other) noexcept {
    if (this != &other) {
        // Noted before the move, so the answer does not depend on what the move leaves in `other`.
        const bool had_raw = other.draw.raw_vertices != nullptr;
        const bool had_bones = other.draw.bones != nullptr;
        draw = std::move(other.draw);
        raw = std::move(other.raw);
        bones = other.bones;
        repoint(had_raw, had_bones);
    }
    return *this;
}

// Keeps null pointers null, since null tells a draw without bones or raw vertices from one that
// has them. Call it after `raw` and `bones` have their final contents.
void RecordedDraw::repoint(bool had_raw, bool had_bones) {
    draw.raw_vertices = had_raw && !raw.empty() ? raw.data() : nullptr;
    draw.bones = had_bones ? bones.data() : nullptr;
}

// Checks without advancing; nothing in these readers clears `failed` again.
bool Reader::fits(size_t width) {
    if (remaining() < width) {
        failed = true;
        return false;
    }
    return true;
}

uint8_t Reader::u8() {
    if (!fits(1)) {
        return 0;
    }
    return data[position++];
}

uint16_t Reader::u16() {
    if (!fits(2)) {
        return 0;
    }
    // Low byte first: 0x34 0x12 gives 0x1234.
    const uint16_t value = static_cast<uint16_t>(data[position] | data[position + 1] << 8);
    position += 2;
    return value;
}

uint32_t Reader::u32() {
    if (!fits(4)) {
        return 0;
    }
    uint32_t value = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one.
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | data[position + static_cast<size_t>(i)];
    }
    position += 4;
    return value;
}

uint64_t Reader::u64() {
    // Checks all eight bytes at once, so a short payload does not lose its low half to the first
    // u32.
    if (!fits(8)) {
        return 0;
    }
    // A statement of its own, because the operands of | have no fixed evaluation order and the low
    // word must be read first.
    const uint64_t low = u32();
    return low | uint64_t{u32()} << 32;
}

float Reader::f32() {
    return std::bit_cast<float>(u32());
}

// Returns a pointer into the payload, not a copy, so it lasts only as long as `data`. The 64-bit
// length is compared before it is narrowed to size_t.
const uint8_t* Reader::bytes(uint64_t length) {
    if (length > remaining()) {
        failed = true;
        return nullptr;
    }
    const uint8_t* first = data + position;
    position += static_cast<size_t>(length);
    return first;
}

std::string Reader::text() {
    const uint32_t length = u32();
    const uint8_t* first = bytes(length);
    // A failed read and a zero length both give an empty string; only `failed` tells them apart.
    return first != nullptr ? std::string(reinterpret_cast<const char*>(first), length) : std::string();
}

void Reader::get(Vertex& v) {
    v.x = f32();
    v.y = f32();
    v.z = f32();
    v.w = f32();
    v.nx = f32();
    v.ny = f32();
    v.nz = f32();
    v.u = f32();
    v.v = f32();
    v.color = u32();
}

void Reader::get(TextureState& t) {
    t.enabled = flag();
    t.address = u32();
    t.buffer_width = u32();
    t.width = u16();
    t.height = u16();
    t.format = static_cast<TextureFormat>(u8());
    t.swizzled = flag();
    t.clut_address = u32();
    t.clut_format = u32();
    t.clut_shift = u32();
    t.clut_mask = u32();
    t.clut_start = u32();
    t.clut_mode = u32();
    t.clut_loaded_bytes = u32();
    t.clut_max_loaded_bytes = u32();
    t.function = u32();
    t.alpha = flag();
    t.min_filter = u32();
    t.mag_filter = u32();
    t.clamp_u = u32();
    t.clamp_v = u32();
    t.scale_u = f32();
    t.scale_v = f32();
    t.offset_u = f32();
    t.offset_v = f32();
}

void Reader::get(BlendState& b) {
    b.enabled = flag();
    b.src = u32();
    b.dst = u32();
    b.equation = u32();
    b.fixed_src = u32();
    b.fixed_dst = u32();
}

void Reader::get(ViewportState& v) {
    v.scale_x = f32();
    v.scale_y = f32();
    v.scale_z = f32();
    v.center_x = f32();
    v.center_y = f32();
    v.center_z = f32();
    v.scissor_x1 = u32();
    v.scissor_y1 = u32();
    v.scissor_x2 = u32();
    v.scissor_y2 = u32();
    v.offset_x = f32();
    v.offset_y = f32();
}

void Reader::get(LightState& l) {
    l.enabled = flag();
    l.type = u32();
    l.computation = u32();
    floats(l.position);
    floats(l.direction);
    floats(l.attenuation);
    l.spot_exponent = f32();
    l.spot_cutoff = f32();
    l.ambient = u32();
    l.diffuse = u32();
    l.specular = u32();
}

void Reader::get(LightingState& l) {
    l.material_update = u32();
    l.emissive = u32();
    l.diffuse = u32();
    l.specular = u32();
    l.specular_power = f32();
    l.ambient = u32();
    l.ambient_alpha = u32();
    l.mode = u32();
    l.reverse_normals = flag();
    for (LightState& light : l.lights) {
        get(light);
    }
}

void Reader::get(StencilState& s) {
    s.enabled = flag();
    s.function = u32();
    s.reference = u32();
    s.mask = u32();
    s.fail_op = u32();
    s.depth_fail_op = u32();
    s.pass_op = u32();
}

// Kept apart from the main texture fields because this group comes at the end of a draw and may be
// absent.
void Reader::get_levels(TextureState& t) {
    t.levels = u32();
    // Every entry is read whatever `levels` says, as the group has a fixed size.
    for (TextureLevel& level : t.level) {
        level.address = u32();
        level.buffer_width = u32();
        level.width = u16();
        level.height = u16();
    }
    t.level_mode = u32();
    t.level_bias = i32();
    t.level_slope = f32();
}

void Reader::get(BlockTransfer& t) {
    // The list order is the file order of the words.
    for (uint32_t* word : {&t.src_address, &t.src_stride, &t.src_x, &t.src_y, &t.dst_address, &t.dst_stride, &t.dst_x,
                           &t.dst_y, &t.width, &t.height, &t.bytes_per_pixel}) {
        *word = u32();
    }
}

void Reader::get(RecordedDraw& recorded) {
    DrawCall& d = recorded.draw;
    d.prim = static_cast<PrimitiveType>(u8());
    const uint32_t vertex_count = u32();
    // Tested before the resize, so a damaged count cannot demand a huge allocation: 1000 vertices
    // need 40000 bytes left. Past this test the loop cannot run out of data.
    if (kVertexBytes * vertex_count > remaining()) {
        failed = true;
        return;
    }
    d.vertices.resize(vertex_count);
    for (Vertex& vertex : d.vertices) {
        get(vertex);
    }
    const uint32_t index_count = u32();
    // The same guard for indices of two bytes each.
    if (uint64_t{2} * index_count > remaining()) {
        failed = true;
        return;
    }
    d.indices.resize(index_count);
    for (uint16_t& index : d.indices) {
        index = u16();
    }
    d.through = flag();
    get(d.texture);
    d.framebuffer_address = u32();
    d.framebuffer_width = u32();
    d.framebuffer_format = u32();
    d.depth_address = u32();
    d.depth_width = u32();
    get(d.blend);
    d.depth.test = flag();
    d.depth.write = flag();
    d.depth.function = u32();
    d.depth.min_z = u16();
    d.depth.max_z = u16();
    d.alpha_test.enabled = flag();
    d.alpha_test.function = u32();
    d.alpha_test.reference = u32();
    d.alpha_test.mask = u32();
    get(d.viewport);
    d.cull_enabled = flag();
    d.front_face = flag();
    d.clear_mode = flag();
    d.clear_flags = u32();
    d.vertex_type = u32();
    d.vertex_address = u32();
    d.index_address = u32();
    // Stored separately from the decoded list, whose length came from the count at the start.
    d.vertex_count = u32();
    d.material_ambient = u32();
    d.lighting_enabled = flag();
    d.vertex_colors = flag();
    get(d.lighting);
    d.fog.enabled = flag();
    d.fog.end = f32();
    d.fog.slope = f32();
    d.fog.color = u32();
    d.light_generation = u64();
    d.material_generation = u64();
    floats(d.world);
    floats(d.view);
    floats(d.projection);
    floats(d.texture_matrix);

    d.raw_vertex_count = u32();
    d.raw_vertex_stride = u32();
    const uint32_t raw_bytes = u32();
    const uint8_t* raw = bytes(raw_bytes);
    // Null here means too few bytes; zero raw bytes give a valid pointer and decoding goes on.
    if (raw == nullptr) {
        return;
    }
    recorded.raw.assign(raw, raw + raw_bytes);
    // Taken after the assign, which may move the vector's storage.
    d.raw_vertices = raw_bytes != 0 ? recorded.raw.data() : nullptr;
    // Cleared first, so a reused object does not keep bones from an earlier draw.
    d.bones = nullptr;
    if (flag()) {
        for (float& bone : recorded.bones) {
            bone = f32();
        }
        d.bones = recorded.bones.data();
    }
    get(d.stencil);
    d.color_mask = u32();
    d.alpha_mask = u32();

    // Defaults for a draw that ends before this group, set explicitly because the object may be
    // reused.
    d.texture_map_mode = 0;
    d.texture_projection_mode = 0;
    d.shade_light_u = 0;
    d.shade_light_v = 0;
    // The groups have a fixed order and no tags, so a later one needs those before it: 16 bytes
    // left give mapping only, 116 add the levels, 147 add the tests.
    if (remaining() >= kMappingBytes) {
        d.texture_map_mode = u32();
        d.texture_projection_mode = u32();
        d.shade_light_u = u32();
        d.shade_light_v = u32();
    }
    // Without the group the texture has one level and cleared level entries.
    d.texture.levels = 1;
    for (TextureLevel& level : d.texture.level) {
        level = TextureLevel{};
    }
    d.texture.level_mode = 0;
    d.texture.level_bias = 0;
    d.texture.level_slope = 0.0f;
    if (remaining() >= kLevelBytes) {
        get_levels(d.texture);
    }
    // The defaults leave color test, dither and depth clamp off, with a color mask covering all 24
    // bits.
    d.color_test = ColorTestState{false, 0, 0, 0xFFFFFF};
    d.dither = DitherState{};
    d.depth_clamp = false;
    if (remaining() >= kTestBytes) {
        d.color_test.enabled = flag();
        d.color_test.function = u32();
        d.color_test.reference = u32();
        d.color_test.mask = u32();
        d.dither.enabled = flag();
        for (uint32_t& row : d.dither.rows) {
            row = u32();
        }
        d.depth_clamp = flag();
    }
}

}  // namespace vesk::gerec
