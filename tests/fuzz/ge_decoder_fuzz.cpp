// Runs the vertex and texture decoders on guest data taken from the input:
// the first bytes choose a vertex type, a texture state and where in guest
// memory they lie (inside areas, across their ends, nowhere), the rest is
// written there. The decoders must never read outside guest memory: only
// ambrel::Error, for a vertex element outside it, may leave them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/guest_memory.h"
#include "gpu/ge/texture_decoder.h"
#include "gpu/ge/vertex_decoder.h"

// The decoders' switches stay off: the profile layer that reads them is not
// part of this target.
namespace kelvane {
const char* env(const char*) { return nullptr; }
}  // namespace kelvane

namespace {

using namespace kelvane::gpu;

constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kHeader = 40;

class Input {
public:
    Input(const uint8_t* data, size_t size) : data(data), size(size) {}
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= uint32_t{next()} << (8 * i);
        }
        return v;
    }
    uint16_t u16() { return static_cast<uint16_t>(next() | (next() << 8)); }
    uint8_t next() { return at < size ? data[at++] : 0; }

private:
    const uint8_t* data;
    size_t size;
    size_t at = 0;
};

// Places near the ends of the guest areas, where spans cross out of them.
uint32_t place(uint8_t choice, uint16_t offset) {
    static const uint32_t bases[] = {
        ambrel::kRamBase, ambrel::kRamBase + kRamSize - 0x1000, 0x04000000, 0x041FF000,
        0x047FF000,       ambrel::kScratchpadBase + ambrel::kScratchpadSize - 0x1000, 0x00000000,
        0x0A000000,
    };
    return bases[choice % 8] + (offset & 0x1FFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ambrel::GuestMemory memory(kRamSize);
    static std::vector<Vertex> vertices;
    static std::vector<uint32_t> texels;
    static TextureSnapshot snapshot;
    static std::vector<float> bones(96, 0.5f);

    Input in(data, size);
    const uint32_t vertex_type = in.u32();
    const uint32_t vertex_address = place(in.next(), in.u16());
    // The draw commands carry 16-bit counts.
    const uint32_t count = in.u16();

    TextureState state;
    const uint8_t shape = in.next();
    state.width = static_cast<uint16_t>(shape & 0x80 ? in.u16() : 1u << (shape & 0xF));
    state.height = static_cast<uint16_t>(1u << (in.next() & 0xF));
    state.buffer_width = in.u16();
    state.format = static_cast<TextureFormat>(in.next() % 12);
    state.swizzled = (in.next() & 1) != 0;
    state.address = place(in.next(), in.u16());
    state.clut_address = place(in.next(), in.u16());
    const uint32_t mode = in.u32();
    state.clut_format = mode & 3;
    state.clut_shift = (mode >> 2) & 0x1F;
    state.clut_mask = (mode >> 8) & 0xFF;
    state.clut_start = (mode >> 16) & 0x1F;
    state.levels = 2;
    state.min_filter = 4;
    state.level[0] = {place(in.next(), in.u16()), in.u16(), static_cast<uint16_t>(state.width / 2),
                      static_cast<uint16_t>(state.height / 2)};

    if (size > kHeader) {
        const std::vector<uint8_t> payload(data + kHeader, data + size);
        for (uint32_t address : {vertex_address, state.address, state.clut_address}) {
            const uint32_t room = memory.contains(address, payload.size()) ? payload.size() : 0;
            if (room != 0) {
                memory.copy_in(address, payload);
            }
        }
    }

    try {
        decode_vertices(memory, vertex_address, vertex_type, count, vertices, bones.data());
    } catch (const ambrel::Error&) {
    }
    decode_texture(memory, state, texels);
    decode_texture(memory, texture_level(state, 1), texels);
    if (snapshot_texture(memory, state, snapshot)) {
        decode_snapshot(snapshot, texels);
    }
    texture_key(memory, state);
    mip_level_problem(memory, state, 1);
    return 0;
}
