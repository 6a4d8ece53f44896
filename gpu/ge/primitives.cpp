// The primitive command: one DrawCall from the current vertex and index
// addresses, with the index buffer rebased to the vertices it reaches.
#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/ge_state.h"
#include "gpu/ge/ge_trace.h"
#include "gpu/ge/vertex_decoder.h"
#include "gpu/perf/render_split.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace {

// Bytes per index, by the two-bit format in bits 11 and 12 of the vertex type; the 0 belongs to a
// draw without indices.
constexpr uint32_t kIndexSizes[4] = {0, 1, 2, 4};

// 16-bit indices reach at most this many vertices from the smallest one.
constexpr uint64_t kMaxIndexedVertices = 65536;

// Looks only at the primitive type. draw_primitive adds the conditions on the vertex format, and a
// type refused here is decoded on the CPU.
bool gpu_decodable(PrimitiveType prim) {
    return prim == PrimitiveType::triangles || prim == PrimitiveType::tristrip ||
           prim == PrimitiveType::trifan;
}

// The key is a member so that its storage is reused from draw to draw; seen counts the draws made
// under each key.
struct LitDrawTrace {
    bool enabled = ge_switch("TRACE_LIGHTING");
    std::map<std::vector<uint32_t>, uint64_t> seen;
    std::vector<uint32_t> key;
};

// Built on first use, so the switch is read once and a later change to it has no effect.
LitDrawTrace& lit_draw_trace() {
    static LitDrawTrace trace;
    return trace;
}

// Stores count indices of one size as 16 bits and finds the smallest and
// largest full value: through one host pointer when the range has one, else
// with checked loads.
template <typename T>
void read_indices(const ambrel::GuestMemory& memory, uint32_t address, uint32_t count, uint16_t* out,
                  uint32_t& lowest, uint32_t& highest) {
    // The start values lose to any real index. With count 0 they would come back with low above
    // high, which draw_primitive rules out by returning early.
    uint32_t low = 0xFFFFFFFF;
    uint32_t high = 0;
    if (const uint8_t* bytes = memory.raw_pointer(address, uint64_t{count} * sizeof(T))) {
        for (uint32_t i = 0; i < count; ++i) {
            T value;
            std::memcpy(&value, bytes + uint64_t{i} * sizeof(T), sizeof(T));  // little-endian host
            out[i] = static_cast<uint16_t>(value);
            low = std::min<uint32_t>(low, value);
            high = std::max<uint32_t>(high, value);
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t at = address + i * static_cast<uint32_t>(sizeof(T));
            const uint32_t value = sizeof(T) == 1   ? memory.load8(at)
                                   : sizeof(T) == 2 ? memory.load16(at)
                                                    : memory.load32(at);
            out[i] = static_cast<uint16_t>(value);
            low = std::min(low, value);
            high = std::max(high, value);
        }
    }
    lowest = low;
    highest = high;
}

}  // namespace

// Copies the current state into the call. It has to run before draw_primitive advances
// vertex_address, so that the call keeps the address this draw started from.
void GeState::fill_draw_state(DrawCall& call) const {
    call.through = ((vertex_type >> 23) & 1) != 0;
    call.texture = texture;
    call.framebuffer_address = framebuffer_address;
    call.framebuffer_width = framebuffer_width;
    call.framebuffer_format = framebuffer_format;
    call.depth_address = depth_address;
    call.depth_width = depth_width;
    call.blend = blend;
    call.depth = depth;
    call.alpha_test = alpha_test;
    call.stencil = stencil;
    call.color_mask = color_mask;
    call.alpha_mask = alpha_mask;
    call.viewport = viewport;
    call.cull_enabled = cull_enabled;
    call.front_face = front_face;
    call.clear_mode = clear_mode;
    call.clear_flags = clear_flags;
    call.vertex_type = vertex_type;
    call.vertex_address = vertex_address;
    call.material_ambient = material_ambient;
    call.lighting_enabled = lighting_enabled;
    call.vertex_colors = ((vertex_type >> 2) & 7) != 0;
    call.lighting = lighting;
    call.fog = fog;
    call.light_generation = light_generation;
    call.material_generation = material_generation;
    std::memcpy(call.world, world, sizeof world);
    std::memcpy(call.view, view, sizeof view);
    std::memcpy(call.projection, projection, sizeof projection);
    std::memcpy(call.texture_matrix, texture_matrix, sizeof texture_matrix);
    call.texture_map_mode = texture_map_mode;
    call.texture_projection_mode = texture_projection_mode;
    call.shade_light_u = shade_light_u;
    call.shade_light_v = shade_light_v;
    call.color_test = color_test;
    call.dither = dither;
    call.depth_clamp = depth_clamp;
}

// The low 16 bits of the argument are the vertex count and bits 16 to 18 the type: 0x00040006 is 6
// vertices of type 4. A draw that returns early leaves both current addresses where they were;
// they move only once the vertices have been decoded or found readable in place.
void GeState::draw_primitive(const ambrel::GuestMemory& memory, uint32_t argument) {
    const uint32_t count = argument & 0xFFFF;
    if (count == 0 || vertex_address == 0) {
        return;
    }
    // Counted before any check: a draw that is refused late has still read
    // its indices.
    run_vertices += count;
    const auto prim = static_cast<PrimitiveType>((argument >> 16) & 7);
    if (prim > PrimitiveType::sprites) {
        ge_warn_once("ge-prim-7", "[ge] draw of the undefined primitive type 7 skipped");
        return;
    }

    // The draw member is reused for every primitive, so clearing the vectors keeps their storage,
    // but a field not set again would carry over from the previous draw.
    DrawCall& call = draw;
    call.vertices.clear();
    call.indices.clear();
    call.prim = prim;
    fill_draw_state(call);
    const uint32_t index_format = (vertex_type >> 11) & 3;
    call.index_address = index_format != 0 ? index_address : 0;
    call.vertex_count = count;

    const bool timed = perf::split_enabled();
    const uint64_t started = timed ? perf::split_ticks() : 0;

    // An index format with a zero index address is drawn as unindexed: the vertices are taken in
    // order and vertex_address is what advances.
    const bool indexed = index_format != 0 && index_address != 0;
    const uint32_t index_size = kIndexSizes[index_format];
    uint32_t smallest = 0;
    uint64_t used = count;  // vertices from the smallest index to the largest
    if (indexed) {
        // The whole index range is checked here, since read_indices has no way to report a
        // failure.
        if (!memory.contains(index_address, uint64_t{count} * index_size)) {
            return;
        }
        uint32_t lowest = 0;
        uint32_t highest = 0;
        call.indices.resize(count);
        uint16_t* out = call.indices.data();
        if (index_size == 1) {
            read_indices<uint8_t>(memory, index_address, count, out, lowest, highest);
        } else if (index_size == 2) {
            read_indices<uint16_t>(memory, index_address, count, out, lowest, highest);
        } else {
            read_indices<uint32_t>(memory, index_address, count, out, lowest, highest);
        }
        // Taken in 64 bits: indices 0 and 0xFFFFFFFF span 0x100000000 vertices, which would wrap
        // to 0 in 32 bits and pass the test below.
        used = uint64_t{highest} - lowest + 1;
        if (used > kMaxIndexedVertices) {
            // 16-bit indices cannot tell these vertices apart; drawing them
            // would connect the wrong ones.
            ge_warn_once("ge-index-span", "[ge] draw skipped: its 32-bit indices span " +
                                              std::to_string(used) + " vertices, more than 65536");
            call.indices.clear();
            return;
        }
        smallest = lowest;
        // Rebasing works modulo 65536, so the cut-down indices still come out right. Indices 70000
        // and 70002 were stored as 4464 and 4466; the smallest, 70000, is also cut to 4464, which
        // leaves 0 and 2.
        for (uint16_t& index : call.indices) {
            index = static_cast<uint16_t>(index - static_cast<uint16_t>(smallest));
        }
    }

    // Asks for no vertices, only for the stride, which is needed to find where the smallest index
    // lies.
    uint32_t stride = decode_vertices(memory, vertex_address, vertex_type, 0, call.vertices, nullptr);
    if (stride == 0) {
        return;
    }
    // With a vertex address of 0x08800000, a stride of 24 and indices from 10 to 12, first is
    // 0x088000F0 and bytes is 72. The 64-bit sums let the test below catch a range that runs past
    // the 32-bit address space.
    const uint64_t first = uint64_t{vertex_address} + uint64_t{smallest} * stride;
    const uint64_t bytes = used * stride;
    if (first + bytes > 0x100000000ull || !memory.contains(static_cast<uint32_t>(first), bytes)) {
        return;
    }
    const auto first_address = static_cast<uint32_t>(first);
    const auto vertex_count = static_cast<uint32_t>(used);

    // Reset because the reused draw may still hold the pointers of an earlier raw draw.
    call.raw_vertices = nullptr;
    call.raw_vertex_count = 0;
    call.raw_vertex_stride = 0;
    call.bones = nullptr;

    bool raw_path = false;
    // The raw path needs a host pointer to the whole range, bits 18 to 20 of the vertex type clear
    // and at least one of bits 7 and 8 set. It hands over a pointer into guest memory, not a copy.
    if (gpu_decode && gpu_decodable(prim) && !call.through && ((vertex_type >> 18) & 7) == 0 &&
        ((vertex_type >> 7) & 3) != 0) {
        if (const uint8_t* source = memory.raw_pointer(first_address, bytes)) {
            raw_path = true;
            call.raw_vertices = source;
            call.raw_vertex_count = vertex_count;
            call.raw_vertex_stride = stride;
            call.bones = bones;
        }
    }
    // With check_gpu_decode set, a raw draw carries the decoded vertices as well, so both forms
    // are present in the call.
    if (!raw_path || check_gpu_decode) {
        stride = decode_vertices(memory, first_address, vertex_type, vertex_count, call.vertices, bones);
    }

    if (timed) {
        perf::add_split(perf::Split::decode, perf::split_ticks() - started);
    }

    if (stride == 0 || (call.vertices.empty() && call.raw_vertices == nullptr)) {
        return;
    }
    // The next primitive continues where this one ended. An indexed draw moves only the index
    // address, so its successor keeps the same vertex base; an unindexed draw of 6 vertices with
    // stride 24 moves the vertex address by 144.
    if (indexed) {
        index_address += count * index_size;
    } else {
        vertex_address += count * stride;
    }

    LitDrawTrace& trace = lit_draw_trace();
    // The line prints the first decoded vertex, so a draw that took the raw path alone is not
    // traced.
    if (trace.enabled && lighting_enabled && !call.vertices.empty()) {
        trace.key.clear();
        trace.key.push_back(vertex_type);
        // The end pointers are exclusive: the key holds registers 0x18 to 0x1F and 0x50 to 0x5E
        // after the vertex type, 24 words in all.
        trace.key.insert(trace.key.end(), raw + 0x18, raw + 0x20);
        trace.key.insert(trace.key.end(), raw + 0x50, raw + 0x5F);
        auto [it, inserted] = trace.seen.try_emplace(trace.key, 0);
        ++it->second;
        // Printed once per key, for the first 256 keys; later keys are still counted in the map.
        if (inserted && trace.seen.size() <= 256) {
            const Vertex& v = call.vertices.front();
            std::ostringstream line;
            line << "[lit-draw] vtype=0x" << hex_lower(vertex_type) << " verts=" << call.vertices.size() << " n0=("
                 << v.nx << ',' << v.ny << ',' << v.nz << ") c0=0x" << hex_lower(v.color) << " regs";
            for (uint32_t n = 0x18; n <= 0x1F; ++n) {
                line << ' ' << hex_lower(n) << ':' << hex_lower(raw[n]);
            }
            for (uint32_t n = 0x50; n <= 0x9A; ++n) {
                if (raw[n] != 0) {
                    line << ' ' << hex_lower(n) << ':' << hex_lower(raw[n]);
                }
            }
            platform::write_line(std::cout, line.view());
        }
    }

    ++draws;
    // A raw draw that was also decoded for checking counts its vertices once.
    vertices += call.raw_vertices != nullptr ? call.raw_vertex_count : call.vertices.size();
    if (draw_sink) {
        // The sink receives the reused draw member, whose contents the next primitive overwrites.
        draw_sink(call);
    }
}

}  // namespace kelvane::gpu
