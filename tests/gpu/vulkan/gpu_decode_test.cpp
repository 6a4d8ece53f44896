// The raw vertex shader with check against the processor's vertex decoder:
// the same guest bytes decoded both ways, vertex by vertex.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/guest_memory.h"
#include "gpu/ge/vertex_decoder.h"
#include "tests/gpu/vulkan/scene_fixture.h"

namespace {

using kelvane::gpu::PipelineKey;
using kelvane::gpu::Push;

// Checks that the vertex shader and the processor decode the same guest bytes to the same
// vertices. For each vertex type, random bytes go through decode_vertices for the expected values
// and into the vertex buffer for a draw with raw_vertices set. The results are read back from the
// mapped check buffer as twelve floats per vertex and compared lane by lane.
class GpuDecode : public test_support::SceneTest {};

// Fills a vertex of `type` with random values of each element's kind; floats
// stay small so that skinning sums compare with a relative tolerance.
void random_vertex(uint32_t type, const kelvane::gpu::VertexFormat& format, std::mt19937& random, uint8_t* out) {
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::uniform_real_distribution<float> small(-2.0f, 2.0f);
    // Random bytes suit the integer elements and also fill any padding, but four of them read as a
    // float could be a NaN or a huge value. The float elements are therefore overwritten
    // afterwards.
    for (uint32_t i = 0; i < format.stride; ++i) {
        out[i] = static_cast<uint8_t>(any_byte(random));
    }
    auto floats = [&](int32_t offset, int count) {
        for (int i = 0; i < count; ++i) {
            const float value = small(random);
            std::memcpy(out + offset + 4 * i, &value, 4);
        }
    };
    if ((type & 3) == 3) floats(format.texcoord_offset, 2);
    if (((type >> 5) & 3) == 3) floats(format.normal_offset, 3);
    if (((type >> 7) & 3) == 3) floats(format.position_offset, 3);
    // The count field holds one less than the number of weights: 0 gives one float, 1 gives two, 7
    // gives eight.
    if (((type >> 9) & 3) == 3) floats(format.weight_offset, int(((type >> 14) & 7) + 1));
}

TEST_F(GpuDecode, CheckModeAgreesWithTheProcessorDecoder) {
    // Must be set before the scene starts; the condition below then tells whether the mode came
    // on.
    environment_.set("VESK_CHECK_GPU_DECODE", "1");
    START_SCENE_OR_SKIP();
    if (!impl().check_gpu_decode_on || impl().check_buffer.mapping == nullptr) {
        GTEST_SKIP() << "no vertex-stage stores on this device";
    }
    // The fixed seed makes a failure repeatable. All types draw from this one generator, so adding
    // or reordering types changes the bytes of those after it.
    std::mt19937 random(22);
    ambrel::GuestMemory memory{0x2000000};
    float bones[96];
    std::uniform_real_distribution<float> small(-1.0f, 1.0f);
    for (float& b : bones) {
        b = small(random);
    }
    const uint32_t types[] = {
        (3u << 7),                                      // float position only
        (1u << 7) | (2u) | (7u << 2),                   // 8-bit position, 16-bit uv, 8888
        (2u << 7) | (1u) | (4u << 2) | (1u << 5),       // 16-bit position, 8-bit uv, 565, 8-bit normal
        (3u << 7) | (3u) | (5u << 2) | (2u << 5),       // floats, 5551, 16-bit normal
        (3u << 7) | (6u << 2) | (3u << 5),              // 4444, float normal
        (3u << 7) | (1u << 9) | (7u << 14) | (3u << 5), // eight 8-bit weights (count field 7)
        (2u << 7) | (2u << 9) | (2u << 14) | (1u << 5), // three 16-bit weights
        (3u << 7) | (3u << 9) | (1u << 14) | (7u << 2), // two float weights
    };
    constexpr uint32_t kVertices = 3;
    for (uint32_t type : types) {
        const kelvane::gpu::VertexFormat format = kelvane::gpu::vertex_format(type);
        std::vector<uint8_t> bytes(format.stride * kVertices);
        for (uint32_t v = 0; v < kVertices; ++v) {
            random_vertex(type, format, random, bytes.data() + v * format.stride);
        }
        memory.copy_in(ambrel::kRamBase, bytes);
        std::vector<kelvane::gpu::Vertex> expected;
        kelvane::gpu::decode_vertices(memory, ambrel::kRamBase, type, kVertices, expected, bones);
        // Stops here on a short result, since the comparison indexes expected up to kVertices.
        ASSERT_EQ(expected.size(), kVertices);

        kelvane::gpu::DrawCall call;
        call.vertex_type = type;
        call.raw_vertex_stride = format.stride;
        call.bones = bones;
        kelvane::gpu::fill_raw_block(call, std::nullopt, 0, raw);
        PipelineKey key;
        key.raw_vertices = true;
        // Clears 3 vectors x 16 bytes x 3 vertices = 144 bytes, so results left by the previous
        // type cannot pass for this one's.
        std::memset(impl().check_buffer.mapping, 0, 3 * 16 * kVertices);
        scene([&] {
            Push push;
            const Impl::DrawState state = state_for(key, push);
            // Rounds up to a multiple of 16: a cursor of 20 gives 32, and 32 stays 32.
            const uint64_t offset = (impl().vertex_cursor + 15) & ~uint64_t{15};
            std::memcpy(static_cast<uint8_t*>(impl().vertex_buffer.mapping) + offset, bytes.data(), bytes.size());
            impl().vertex_cursor = offset + bytes.size();
            impl().record_state(impl().current_cmd, state);
            // The byte offset goes in as firstInstance, while firstVertex stays 0 so vertex
            // indices run from 0 to 2.
            vkCmdDraw(impl().current_cmd, kVertices, 1, 0, static_cast<uint32_t>(offset));
        });
        const float* out = static_cast<const float*>(impl().check_buffer.mapping);
        for (uint32_t v = 0; v < kVertices; ++v) {
            const kelvane::gpu::Vertex& e = expected[v];
            const float* got = out + 12 * v;
            // The texture coordinates are split: u fills the fourth lane after the position, v the
            // fourth after the normal.
            const float want[8] = {e.x, e.y, e.z, e.u, e.nx, e.ny, e.nz, e.v};
            // The tolerance is 1e-5 near zero and grows with the value: 3e-5 for an expected 2.
            for (int i = 0; i < 8; ++i) {
                // Skinned sums may round differently on the GPU.
                EXPECT_NEAR(got[i], want[i], 1e-5f * (1.0f + std::fabs(want[i])))
                    << "type 0x" << std::hex << type << std::dec << " vertex " << v << " lane " << i;
            }
            for (int c = 0; c < 4; ++c) {
                // Colour must match exactly once scaled back to bytes, lowest byte first: 0x80
                // arrives as about 0.50196 and rounds to 128.
                EXPECT_EQ(std::lround(got[8 + c] * 255.0f), long((e.color >> (8 * c)) & 0xFF))
                    << "type 0x" << std::hex << type << std::dec << " vertex " << v << " colour " << c;
            }
        }
    }
}

}  // namespace
