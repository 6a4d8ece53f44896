// The GPU-decode path of submit: the switches that ask for it, the checks a
// raw draw's bytes pass before they are copied, the Raw block cache, and raw
// draws made by the interpreter drawn next to the same draws decoded on the
// processor.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/ge_state.h"
#include "gpu/ge/vertex_decoder.h"
#include "gpu/perf/perf.h"
#include "gpu/vulkan/draw_raw.h"
#include "platform/clock.h"
#include "tests/common/scoped_process_state.h"
#include "tests/gpu/vulkan/fake_frame.h"
#include "tests/gpu/vulkan/scene_fixture.h"

namespace {

using namespace kelvane::gpu;

// The guest addresses these tests share. Vertices and indices lie 1 MiB apart in RAM, so no vertex
// array built here reaches the indices, and the command list sits below both. A test copies its
// bytes in before it calls interpret(), which names these addresses.
constexpr uint32_t kVertexBytes = 0x08100000;
constexpr uint32_t kIndexBytes = 0x08200000;
constexpr uint32_t kList = 0x08010000;
constexpr uint32_t kTexels = 0x04100000;

// A raw draw as the interpreter makes one, over float positions in RAM.
DrawCall raw_call(const ambrel::GuestMemory& memory, uint32_t address, uint32_t count) {
    DrawCall call;
    call.prim = PrimitiveType::triangles;
    // A 3 in bits 7 and 8 of the vertex type means 32-bit float positions, so one vertex is three
    // floats, the 12 bytes of the stride.
    call.vertex_type = 3u << 7;
    call.raw_vertex_stride = 12;
    call.raw_vertex_count = count;
    // The pointer is asked for with the length of one vertex, not of all of them. A call whose
    // count runs past the end of RAM can therefore still be built, and it is left to the check
    // under test to find that out.
    call.raw_vertices = memory.raw_pointer(address, 12);
    return call;
}

TEST(RawDrawChecks, OnlyBytesInsideGuestMemoryOfAReadableLayoutAreCopied) {
    ambrel::GuestMemory memory{0x2000000};
    const uint32_t ram_end = ambrel::kRamBase + memory.size();
    // Readable bytes of the process, but not of the guest. 64 are more than the 36 that three
    // vertices take, so only the place they lie in can get them refused.
    const std::vector<uint8_t> host(64);
    // Static, so that the captureless lambdas below can name it. It has room for eight matrices of
    // twelve floats.
    static const float bones[96] = {};
    struct Case {
        const char* name;
        DrawCall call;
        const char* reason;
    };
    // Each changed case starts from a draw that passes and alters only what it is about, so a
    // reason can be laid to that alteration. The call is returned by value, so one case does not
    // leak into the next.
    auto with = [&](auto change) {
        DrawCall call = raw_call(memory, kVertexBytes, 3);
        change(call);
        return call;
    };
    // The limits are met from both sides. Three vertices of 12 bytes from 36 bytes before the end
    // of RAM finish exactly on it, while a fourth needs 48. A count of 65536 has 65535 as its
    // highest index, the last one 16 bits can hold, and 65537 goes one beyond.
    const Case cases[] = {
        {"three float positions", with([](DrawCall&) {}), nullptr},
        {"the last bytes of RAM", raw_call(memory, ram_end - 36, 3), nullptr},
        {"VRAM", raw_call(memory, ambrel::kVramBase, 3), nullptr},
        {"65536 vertices", with([](DrawCall& c) { c.raw_vertex_count = 65536; }), nullptr},
        {"a longer stride", with([](DrawCall& c) { c.raw_vertex_stride = 16; }), nullptr},
        {"skinned with bones",
         with([](DrawCall& c) {
             // Sets 16-bit weights. The 2 bytes of weight are padded to 4 before the float
             // position, so the stride has to grow from 12 to 16 or the draw would be refused for
             // its stride instead.
             c.vertex_type |= 2u << 9;
             c.raw_vertex_stride = 16;
             c.bones = bones;
         }),
         nullptr},
        {"no vertices", with([](DrawCall& c) { c.raw_vertex_count = 0; }), "no vertices"},
        {"65537 vertices", with([](DrawCall& c) { c.raw_vertex_count = 65537; }),
         "more vertices than 16-bit indices reach"},
        {"count past the end of RAM", raw_call(memory, ram_end - 36, 4), "vertices outside guest memory"},
        {"a huge stride", with([](DrawCall& c) { c.raw_vertex_stride = 0xFFFFFFFF; }),
         "vertices outside guest memory"},
        {"bytes of the host", with([&](DrawCall& c) { c.raw_vertices = host.data(); }),
         "vertices outside guest memory"},
        {"a short stride", with([](DrawCall& c) { c.raw_vertex_stride = 8; }),
         "a stride shorter than its vertex type"},
        {"no position", with([](DrawCall& c) { c.vertex_type = 7u << 2; }),
         "a vertex type the raw vertex shaders cannot read"},
        {"morphing", with([](DrawCall& c) { c.vertex_type |= 1u << 18; }),
         "a vertex type the raw vertex shaders cannot read"},
        {"skinned without bones",
         with([](DrawCall& c) {
             // The stride grows along with the weight here too, which leaves the missing bones as
             // the only thing to object to.
             c.vertex_type |= 2u << 9;
             c.raw_vertex_stride = 16;
         }),
         "skinned vertices without bone matrices"},
    };
    for (const Case& c : cases) {
        const char* reason = raw_draw_unusable(c.call, memory);
        // EXPECT_STREQ takes two null pointers as equal, so a null reason is how a usable draw is
        // expected. Otherwise it compares the text, not the addresses.
        EXPECT_STREQ(reason, c.reason) << c.name;
    }
}

TEST(RawBlockCache, AnIdenticalBlockIsWrittenOncePerFrameUnlessDecodingIsChecked) {
    test_support::FrameMemory frame(64 * 1024, 1024);
    // Block offsets round up to this, so a block of 32 bytes and one of 96 both push the next
    // block on by 256. The offsets expected below therefore count how many blocks have been
    // written.
    frame.region.uniform_alignment = 256;
    UniformCache cache;
    Raw block;
    // The stride and, in the next word, the vertex type of plain float positions.
    block.format[0] = 12;
    block.format[1] = 3u << 7;
    // An assertion, since each later offset is measured from where this first block landed.
    ASSERT_TRUE(write_raw(cache, frame.region, block, 32, false));
    const uint32_t first = cache.raw_offset;
    EXPECT_TRUE(write_raw(cache, frame.region, block, 32, false));
    EXPECT_EQ(cache.raw_offset, first);
    // The cursor still stands right behind the first 32 bytes, which shows that the second call
    // reused the block. Another write would have left it at first + 256 + 32.
    EXPECT_EQ(frame.vertex_cursor, first + 32u);

    Raw other = block;
    // One changed word is enough to make another block. The cursor at first + 32 is rounded up to
    // first + 256 for it.
    other.extra[0] = 0xFF00FF00;
    EXPECT_TRUE(write_raw(cache, frame.region, other, 32, false));
    EXPECT_EQ(cache.raw_offset, first + 256u);
    EXPECT_EQ(std::memcmp(frame.vertices.data() + first + 256, &other, 32), 0);
    // The same bytes under another length are another block.
    EXPECT_TRUE(write_raw(cache, frame.region, other, 96, false));
    EXPECT_EQ(cache.raw_offset, first + 512u);
    // Checked draws write theirs anew each time.
    EXPECT_TRUE(write_raw(cache, frame.region, other, 96, true));
    EXPECT_EQ(cache.raw_offset, first + 768u);
    // A new frame may not rely on what an earlier one wrote, so the same 96 bytes go out once
    // more. The test leaves the vertex cursor where it was, which is why the offsets go on
    // counting.
    cache.begin_frame();
    EXPECT_FALSE(cache.raw_valid);
    EXPECT_TRUE(write_raw(cache, frame.region, other, 96, false));
    EXPECT_EQ(cache.raw_offset, first + 1024u);

    // No room: the draw is dropped, the cache keeps the last block written.
    frame.region.vertex_limit = frame.vertex_cursor + 16;
    // The cursor is at first + 1120, behind the 96 bytes at first + 1024. The next aligned block
    // would begin at first + 1280, already beyond the limit of first + 1136.
    EXPECT_FALSE(write_raw(cache, frame.region, block, 32, false));
    // Offset and length must go on describing bytes that were really written, because the next
    // call compares its block with them.
    EXPECT_EQ(cache.raw_offset, first + 1024u);
    EXPECT_EQ(cache.raw_length, 96u);
}

// Raw draws made by the interpreter from guest bytes, next to the same
// draws decoded on the processor, on the software driver.
class RawDraws : public test_support::SceneTest {
protected:
    // Raw draws point into this memory instead of owning their vertices, so it has to outlive the
    // calls a test keeps. As a member it lasts for the whole test.
    ambrel::GuestMemory memory_{0x2000000};
    GeState ge_;
    std::vector<DrawCall> drawn_;

    void SetUp() override {
        SceneTest::SetUp();
        // The sink stores a copy of the call, which stays usable after execute() has returned. Its
        // raw_vertices still points at guest memory, though, and sees whatever is written there
        // later.
        ge_.draw_sink = [this](const DrawCall& call) { drawn_.push_back(call); };
        test_support::screen_state(ge_, kAddress, kBufferWidth);
    }

    void emit(uint32_t& at, uint32_t command, uint32_t argument) {
        // A command word has the command in its top byte and a 24-bit argument below. Command 0x04
        // with primitive 3 and count 6 is stored as 0x04030006. The mask stops a wide argument
        // from spilling into the command.
        memory_.store32(at, command << 24 | (argument & 0xFFFFFF));
        at += 4;
    }

    // Runs one primitive command through the interpreter; the draw it made.
    DrawCall interpret(uint32_t vertex_type, PrimitiveType prim, uint32_t count, bool gpu_decode) {
        // Set on each call, because ge_ keeps its state from one interpret() to the next.
        ge_.gpu_decode = gpu_decode;
        drawn_.clear();
        uint32_t at = kList;
        emit(at, 0x12, vertex_type);
        // An address argument has only 24 bits, so the top ones come from this command: 0x08100000
        // gives 0x080000 here and 0x100000 in the next word. It goes before the two addresses it
        // completes, and one is enough because vertices and indices both lie in 0x08000000 and up.
        emit(at, 0x10, (kVertexBytes >> 8) & 0x0F0000);
        emit(at, 0x01, kVertexBytes & 0xFFFFFF);
        emit(at, 0x02, kIndexBytes & 0xFFFFFF);
        // The primitive goes above bit 16 and the count below it. This is the command that draws,
        // so the vertex type and both addresses must already have been given.
        emit(at, 0x04, static_cast<uint32_t>(prim) << 16 | count);
        // Ends the list, so that execution does not run on into whatever follows these six words.
        emit(at, 0x0C, 0);
        bool finished = false;
        ge_.execute(memory_, kList, 0, finished);
        // An expectation rather than an assertion, because gtest's fatal assertions cannot be used
        // in a function that returns a value. When nothing was drawn, the empty call handed back
        // is caught by the callers' own assertions on its vertices.
        EXPECT_EQ(drawn_.size(), 1u);
        return drawn_.empty() ? DrawCall{} : drawn_.front();
    }

    void submit(const DrawCall& call) {
        // The frame is the one that scene() is drawing at the time. It is marked as open just for
        // the length of the submit, and the mark is gone before control returns to scene().
        impl().frame_open = true;
        renderer().submit(call, memory_);
        impl().frame_open = false;
    }

    std::vector<uint8_t> picture() const {
        const auto* p = static_cast<const uint8_t*>(readback_.mapping);
        // Copied out of the mapped readback, because the next scene() replaces what is there. The
        // size is 480 x 272 pixels of four bytes.
        return {p, p + 480 * 272 * 4};
    }
};

// One vertex of a test shape: a model position in [-1, 1], texture
// coordinates in [0, 1] and an RGBA8 colour.
struct ShapeVertex {
    float x, y, z;
    float u, v;
    uint32_t color;
};

// The vertex's bytes in the layout of `type`.
void encode(uint32_t type, const ShapeVertex& s, uint8_t* out) {
    // Offsets come from the decoder's own description of the layout, so padding and order are not
    // restated here. Padding bytes are not written and keep the zeros of the caller's buffer.
    const VertexFormat format = vertex_format(type);
    // Positions, texture coordinates and weights share one code for their width: 1 is 8-bit fixed
    // point, 2 is 16-bit, and 3 is a float stored as it is.
    auto put = [&](int32_t offset, uint32_t kind, float value, bool is_signed) {
        uint8_t* at = out + offset;
        if (kind == 1) {
            // In 8 bits 1.0 is 128, so 0.5 becomes 64. A signed 1.0 would not fit and would wrap
            // to -1, which is why shapes in the signed fixed-point layouts keep their positions
            // below 1. Unsigned texture coordinates may reach 1.0.
            const long q = std::lround(value * 128.0f);
            *at = static_cast<uint8_t>(is_signed ? static_cast<int8_t>(q) : static_cast<uint8_t>(q));
        } else if (kind == 2) {
            const long q = std::lround(value * 32768.0f);
            const uint16_t h = is_signed ? static_cast<uint16_t>(static_cast<int16_t>(q)) : static_cast<uint16_t>(q);
            std::memcpy(at, &h, 2);
        } else {
            std::memcpy(at, &value, 4);
        }
    };
    // The fields of the vertex type: texture coordinates in bits 0 and 1, colour in 2 to 4,
    // position in 7 and 8, weight in 9 and 10. A zero field means that the vertex has no such
    // part.
    const uint32_t uv = type & 3, colour = (type >> 2) & 7, position = (type >> 7) & 3, weight = (type >> 9) & 3;
    // Codes 1 and 2 are also their sizes in bytes. Only the float code 3 differs, with 4.
    const uint32_t size = position == 3 ? 4 : position;
    put(format.position_offset, position, s.x, true);
    put(format.position_offset + static_cast<int32_t>(size), position, s.y, true);
    put(format.position_offset + static_cast<int32_t>(2 * size), position, s.z, true);
    if (uv != 0) {
        const uint32_t uv_size = uv == 3 ? 4 : uv;
        put(format.texcoord_offset, uv, s.u, false);
        put(format.texcoord_offset + static_cast<int32_t>(uv_size), uv, s.v, false);
    }
    if (weight != 0) {
        // A single full weight, so that bone 0 alone places the vertex.
        put(format.weight_offset, weight, 1.0f, false);
    }
    // Red is the lowest byte, so 0xFF0000FF is opaque red.
    const uint32_t r = s.color & 0xFF, g = (s.color >> 8) & 0xFF, b = (s.color >> 16) & 0xFF, a = s.color >> 24;
    uint16_t packed = 0;
    switch (colour) {
    // The 16-bit formats keep the top bits of each channel with red lowest. For 0xFF20C0F0 the 565
    // value is 30 | 48 << 5 | 4 << 11, which is 0x261E, and alpha is dropped.
    case 4: packed = static_cast<uint16_t>(r >> 3 | (g >> 2) << 5 | (b >> 3) << 11); break;
    // Alpha has one bit here, its topmost: 0x80 and above count as opaque.
    case 5: packed = static_cast<uint16_t>(r >> 3 | (g >> 3) << 5 | (b >> 3) << 10 | (a >> 7) << 15); break;
    case 6: packed = static_cast<uint16_t>(r >> 4 | (g >> 4) << 4 | (b >> 4) << 8 | (a >> 4) << 12); break;
    case 7: std::memcpy(out + format.color_offset, &s.color, 4); break;
    default: break;
    }
    // Codes 4 to 6 are the two-byte colours packed above. Code 7 has already been written in full,
    // and without a colour there is no field to write to.
    if (colour >= 4 && colour <= 6) {
        std::memcpy(out + format.color_offset, &packed, 2);
    }
}

TEST_F(RawDraws, RenderTheSamePixelsAsTheProcessorsVerticesForEachVertexFormat) {
    START_SCENE_OR_SKIP();
    // A 4 x 4 texture of distinct opaque texels, sampled nearest.
    for (uint32_t i = 0; i < 16; ++i) {
        // Red rises in steps of 16 and tells the sixteen texels apart, so a sample taken from the
        // wrong one shows. No channel leaves its byte: the last texel has red 240, green 15 and
        // blue 115.
        memory_.store32(kTexels + 4 * i, 0xFF000000u | (i * 16) | ((255 - i * 16) << 8) | ((i * 5 + 40) << 16));
    }
    // Bone 0 halves the model and moves it right and up.
    static constexpr float kBone[12] = {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 0.25f, 0.125f, 0};
    // The nine numbers of the 3 x 3 part come first and the translation last. In the weighted case
    // x = -0.75 ends up at -0.75 * 0.5 + 0.25 = -0.125.
    std::memcpy(ge_.bones, kBone, sizeof kBone);
    const std::vector<ShapeVertex> shape = {
        {-0.75f, -0.5f, 0, 0.0f, 0.0f, 0xFF0000FF},  {0.5f, -0.625f, 0, 1.0f, 0.0f, 0xFF00FF00},
        {-0.5f, 0.625f, 0, 0.0f, 0.96875f, 0xFFFF0000}, {0.625f, 0.5f, 0, 0.96875f, 0.96875f, 0xFFFFFFFF},
        {0.0f, 0.875f, 0, 0.5f, 0.5f, 0xF0808080},     {-0.875f, 0.25f, 0, 0.25f, 0.75f, 0xFF20C0F0},
    };
    constexpr uint32_t kIndex8 = 1u << 11, kIndex16 = 2u << 11;
    struct Case {
        const char* name;
        uint32_t type;
        PrimitiveType prim;
        std::vector<uint16_t> indices;  // empty: the first vertices in order
        uint32_t count;
        bool textured;
    };
    // The cases mix their fields so that each position width, each colour format, both fixed-point
    // texture coordinate widths and both index widths turn up at least once, without running all
    // combinations.
    const Case cases[] = {
        {"float positions, 8888 colours", 3u << 7 | 7u << 2, PrimitiveType::triangles, {}, 3, false},
        {"8-bit positions, 565 colours, 16-bit indices", 1u << 7 | 4u << 2 | kIndex16, PrimitiveType::tristrip,
         {1, 0, 3, 2}, 4, false},
        {"16-bit positions, 4444 colours, 8-bit indices", 2u << 7 | 6u << 2 | kIndex8, PrimitiveType::trifan,
         {4, 2, 0, 1, 3}, 5, false},
        {"float positions, 16-bit uvs, 5551 colours", 3u << 7 | 2u | 5u << 2, PrimitiveType::triangles, {}, 6,
         true},
        {"16-bit positions, 8-bit uvs, the material colour", 2u << 7 | 1u | kIndex16, PrimitiveType::triangles,
         {5, 3, 4, 0, 1, 2}, 6, true},
        {"a 16-bit weight over float positions", 3u << 7 | 2u << 9 | 7u << 2, PrimitiveType::triangles, {}, 3,
         false},
    };
    // Vertices without a colour field take this one, as in the case of the material colour.
    ge_.material_ambient = 0xFF4080C0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VertexFormat format = vertex_format(c.type);
        std::vector<uint8_t> bytes(format.stride * shape.size());
        for (size_t i = 0; i < shape.size(); ++i) {
            encode(c.type, shape[i], bytes.data() + i * format.stride);
        }
        // The bytes must be in place before interpret() runs, because the processor's path decodes
        // them right then.
        memory_.copy_in(kVertexBytes, bytes);
        for (size_t i = 0; i < c.indices.size(); ++i) {
            // Bits 11 and 12 give the index width, 1 for bytes and 2 for 16-bit words. A case
            // without indices skips this loop and has both bits clear.
            if ((c.type >> 11 & 3) == 1) {
                memory_.store8(kIndexBytes + static_cast<uint32_t>(i), static_cast<uint8_t>(c.indices[i]));
            } else {
                memory_.store16(kIndexBytes + static_cast<uint32_t>(2 * i), c.indices[i]);
            }
        }
        // The interpreter keeps its texture between cases, so an untextured case would otherwise
        // inherit the one before it.
        ge_.texture = TextureState{};
        if (c.textured) {
            test_support::use_texture(ge_.texture, kTexels, TextureFormat::rgba8888, 4, 4);
        }

        const DrawCall cpu = interpret(c.type, c.prim, c.count, false);
        const DrawCall raw = interpret(c.type, c.prim, c.count, true);
        // These four make sure that the two calls really took different paths. If both had been
        // decoded in the same place, the pictures would agree and prove nothing.
        ASSERT_EQ(cpu.raw_vertices, nullptr);
        ASSERT_FALSE(cpu.vertices.empty());
        ASSERT_NE(raw.raw_vertices, nullptr);
        ASSERT_TRUE(raw.vertices.empty());
        if (c.textured) {
            impl().texture_for(memory_, cpu, 1);
        }

        const uint64_t before = renderer().draws_submitted();
        scene([&] { submit(cpu); });
        const std::vector<uint8_t> expected = picture();
        scene([&] { submit(raw); });
        const std::vector<uint8_t> got = picture();
        // A skipped raw draw does not raise this count, so both calls were recorded.
        EXPECT_EQ(renderer().draws_submitted(), before + 2);

        size_t covered = 0;
        size_t differing = 0;
        // Both paths start from the same encoded bytes, so rounding in encode() cannot tell them
        // apart and the pixels are held to exact equality. Covered pixels are those that differ
        // from opaque black.
        for (size_t p = 0; p < expected.size(); p += 4) {
            covered += std::memcmp(&expected[p], "\0\0\0\xFF", 4) != 0 ? 1 : 0;
            differing += std::memcmp(&expected[p], &got[p], 4) != 0 ? 1 : 0;
        }
        // Two empty pictures would be equal as well. Requiring 2000 of the 130560 pixels rules
        // that out.
        EXPECT_GT(covered, 2000u) << "the shape was not drawn";
        EXPECT_EQ(differing, 0u);
    }
}

// A raw draw textured with a frame buffer the GPU drew earlier samples that
// buffer's render target, not the stale bytes in guest memory.
TEST_F(RawDraws, ARenderTargetDrawnEarlierIsSampledAsTheTexture) {
    START_SCENE_OR_SKIP();
    constexpr uint32_t kBufferA = 0x04088000;
    DrawCall into_a;
    into_a.prim = PrimitiveType::sprites;
    into_a.through = true;
    into_a.vertex_colors = true;
    into_a.framebuffer_address = kBufferA;
    into_a.framebuffer_width = kBufferWidth;
    into_a.framebuffer_format = 3;
    Vertex corner;
    corner.color = 0xFF0000FF;
    Vertex far_corner = corner;
    far_corner.x = 480.0f;
    far_corner.y = 272.0f;
    // Two corners make one sprite, in pixels because of through mode. It fills buffer A with red
    // over the whole 480 x 272.
    into_a.vertices = {corner, far_corner};

    constexpr uint32_t kType = 3u << 7 | 3u;
    const std::vector<ShapeVertex> shape = {{-0.5f, -0.5f, 0, 0.0f, 0.0f, 0},
                                            {0.5f, -0.5f, 0, 1.0f, 0.0f, 0},
                                            {0.0f, 0.5f, 0, 0.5f, 1.0f, 0}};
    const VertexFormat format = vertex_format(kType);
    std::vector<uint8_t> bytes(format.stride * shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        encode(kType, shape[i], bytes.data() + i * format.stride);
    }
    memory_.copy_in(kVertexBytes, bytes);
    // The vertex type has no colour, and white leaves the sampled texel as it is.
    ge_.material_ambient = 0xFFFFFFFF;
    ge_.texture.enabled = true;
    // The texture is tied to the target by its address alone. This test writes nothing to guest
    // memory there, so red can come only from what the GPU drew.
    ge_.texture.address = kBufferA;
    ge_.texture.format = TextureFormat::rgba8888;
    ge_.texture.width = 64;
    ge_.texture.height = 32;
    ge_.texture.buffer_width = kBufferWidth;
    ge_.texture.alpha = true;
    const DrawCall raw = interpret(kType, PrimitiveType::triangles, 3, true);
    ASSERT_NE(raw.raw_vertices, nullptr);

    // Buffer A has to be drawn before the draw that samples it, within the same scene.
    scene([&] {
        submit(into_a);
        submit(raw);
    });
    EXPECT_EQ(impl().framebuffer_copies.count(kBufferA), 1u);
    EXPECT_EQ(pixel(240, 136), (std::array<int, 4>{255, 0, 0, 255}));
    // Pixel 20 is at x = -0.92 in clip space, left of the triangle that begins at -0.5. It stays
    // black, so the red sprite went to A and not to the screen.
    EXPECT_EQ(pixel(20, 136), (std::array<int, 4>{0, 0, 0, 255}));
}

TEST_F(RawDraws, AnUnusableRawDrawIsSkippedWithATraceAndTheFrameGoesOn) {
    START_SCENE_OR_SKIP();
    // Float positions, 8888 colours: a red triangle in the left half.
    const std::vector<ShapeVertex> left = {
        {-1.0f, -1.0f, 0, 0, 0, 0xFF0000FF}, {-0.25f, -1.0f, 0, 0, 0, 0xFF0000FF}, {-1.0f, 1.0f, 0, 0, 0, 0xFF0000FF}};
    constexpr uint32_t kType = 3u << 7 | 7u << 2;
    // A vertex is 4 bytes of colour and 12 of position.
    std::vector<uint8_t> bytes(16 * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        encode(kType, left[i], bytes.data() + 16 * i);
    }
    memory_.copy_in(kVertexBytes, bytes);
    const DrawCall good = interpret(kType, PrimitiveType::triangles, 3, true);
    ASSERT_NE(good.raw_vertices, nullptr);
    // The same draw moved right, claiming more vertices than guest memory
    // holds after its first byte.
    DrawCall past_the_end = good;
    const uint32_t ram_end = ambrel::kRamBase + memory_.size();
    // Three vertices of 16 bytes end exactly at the end of RAM. The fourth that the count claims
    // would lie wholly beyond it.
    memory_.copy_in(ram_end - 48, bytes);
    past_the_end.raw_vertices = memory_.raw_pointer(ram_end - 48, 48);
    past_the_end.raw_vertex_count = 4;
    DrawCall short_stride = good;
    // 12 bytes would hold the position but not the colour that the vertex type also asks for.
    short_stride.raw_vertex_stride = 12;

    const uint64_t draws = renderer().draws_submitted();
    // The count of skips is shared by the whole process, so the test compares differences and not
    // totals.
    const uint64_t skips = raw_skips();
    test_support::Captured errors(std::cerr);
    // The good draw stands between two unusable ones, so it has to survive a skip before it and
    // another after it.
    scene([&] {
        submit(past_the_end);
        submit(good);
        submit(short_stride);
    });
    EXPECT_EQ(renderer().draws_submitted(), draws + 1);
    EXPECT_EQ(raw_skips(), skips + 2);
    // The expected text ends in a running count of 1, which holds only if no earlier test in this
    // process has had a draw skipped.
    if (skips == 0) {
        EXPECT_NE(errors.str().find("[render] raw draw skipped: vertices outside guest memory (1 so far)\n"),
                  std::string::npos)
            << errors.str();
    }
    EXPECT_EQ(pixel(10, 136), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(400, 136), (std::array<int, 4>{0, 0, 0, 255}));
}

// Raw bytes need no alignment, the processor's float vertices do: a sprite
// expanded after a raw draw of 18 bytes (three 16-bit positions) still starts
// on a word, which the validation layer checks for every attribute.
TEST_F(RawDraws, ExpandedVerticesAfterRawBytesOfAnyLengthStartOnAWord) {
    START_SCENE_OR_SKIP();
    constexpr uint32_t kType = 2u << 7;
    // The third vertex stops at 0.99 because 1.0 would be 32768, which a signed 16-bit position
    // cannot hold.
    const std::vector<ShapeVertex> left = {
        {-1.0f, -1.0f, 0, 0, 0, 0}, {-0.25f, -1.0f, 0, 0, 0, 0}, {-1.0f, 0.99f, 0, 0, 0, 0}};
    const VertexFormat format = vertex_format(kType);
    // Three vertices of 6 bytes are 18, which is not a multiple of four. With another stride the
    // test could pass without needing any padding.
    ASSERT_EQ(format.stride, 6u);
    std::vector<uint8_t> bytes(format.stride * left.size());
    for (size_t i = 0; i < left.size(); ++i) {
        encode(kType, left[i], bytes.data() + format.stride * i);
    }
    memory_.copy_in(kVertexBytes, bytes);
    ge_.material_ambient = 0xFF0000FF;
    const DrawCall raw = interpret(kType, PrimitiveType::triangles, 3, true);
    ASSERT_NE(raw.raw_vertices, nullptr);
    DrawCall sprite = test_support::sprite_draw(kAddress, 3, 0xFF00FF00, 400, 10, 420, 30, 0, kBufferWidth);
    scene([&] {
        submit(raw);
        submit(sprite);
    });
    EXPECT_EQ(pixel(10, 200), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(410, 20), (std::array<int, 4>{0, 255, 0, 255}));
}

// Two triangles of one state from two places in guest memory: merged, the
// second's bytes follow the first's and its indices are rebased onto them;
// unmerged, each is an indexed draw of its own. Both give the same picture.
class RawDrawPairs : public RawDraws {
protected:
    void draw_pair() {
        constexpr uint32_t kType = 3u << 7 | 7u << 2;
        const std::vector<ShapeVertex> left = {{-1.0f, -1.0f, 0, 0, 0, 0xFF0000FF},
                                               {-0.25f, -1.0f, 0, 0, 0, 0xFF0000FF},
                                               {-1.0f, 1.0f, 0, 0, 0, 0xFF0000FF}};
        const std::vector<ShapeVertex> right = {{1.0f, 1.0f, 0, 0, 0, 0xFF00FF00},
                                                {0.25f, 1.0f, 0, 0, 0, 0xFF00FF00},
                                                {1.0f, -1.0f, 0, 0, 0, 0xFF00FF00}};
        std::vector<DrawCall> calls;
        for (const auto* shape : {&left, &right}) {
            std::vector<uint8_t> bytes(16 * shape->size());
            for (size_t i = 0; i < shape->size(); ++i) {
                encode(kType, (*shape)[i], bytes.data() + 16 * i);
            }
            memory_.copy_in(kVertexBytes, bytes);
            calls.push_back(interpret(kType, PrimitiveType::triangles, 3, true));
            // The interpreter points at guest memory, which the next shape
            // overwrites: keep a copy elsewhere in RAM.
            const uint32_t copy = kVertexBytes + 0x1000 * static_cast<uint32_t>(calls.size());
            // The first copy goes to kVertexBytes + 0x1000 and the second to + 0x2000. Each is 48
            // bytes, so they are not adjacent in guest memory and the draws cannot be joined by
            // simply reading on.
            memory_.copy_in(copy, bytes);
            calls.back().raw_vertices = memory_.raw_pointer(copy, bytes.size());
        }
        const uint64_t before = renderer().draws_submitted();
        scene([&] {
            submit(calls[0]);
            submit(calls[1]);
            // Read while the scene is still open, because the group is issued when the pass ends
            // and would no longer be there afterwards.
            merged_ = impl().group.open ? impl().group.draws : 0;
        });
        EXPECT_EQ(renderer().draws_submitted(), before + 2);
        const std::array<int, 4> black{0, 0, 0, 255}, red{255, 0, 0, 255}, green{0, 255, 0, 255};
        EXPECT_EQ(pixel(10, 136), red);
        // If the second draw's indices were not moved on by three vertices when merged, the first
        // triangle would be drawn twice and no green would appear.
        EXPECT_EQ(pixel(469, 136), green);
        EXPECT_EQ(pixel(240, 136), black);
        EXPECT_EQ(pixel(10, 200), red);
        EXPECT_EQ(pixel(469, 70), green);
    }
    // How many draws the open group held after the second submit, or 0 if no group was open. The
    // tests read it after draw_pair().
    uint32_t merged_ = 0;
};

TEST_F(RawDrawPairs, MergedTheSecondDrawJoinsTheFirstsGroup) {
    START_SCENE_OR_SKIP();
    draw_pair();
    EXPECT_EQ(merged_, 2u);
}

TEST_F(RawDrawPairs, UnmergedEachDrawsAlone) {
    environment_.set("VESK_NO_DRAW_MERGE", "1");
    START_SCENE_OR_SKIP();
    draw_pair();
    EXPECT_EQ(merged_, 0u);
}

// The performance layer's "merge" alternate, in a window that switches the
// named paths off, records each raw draw on its own like VESK_NO_DRAW_MERGE.
TEST_F(RawDrawPairs, TheMergeAlternateSwitchedOffDrawsEachAlone) {
    environment_.set("VESK_PERF_ALTERNATE", "merge");
    START_SCENE_OR_SKIP();
    kelvane::perf::set_alternates_off(true);
    draw_pair();
    // This switch belongs to the process and not to the renderer, so it is put back for the tests
    // that follow. draw_pair() has no fatal assertions that could leave this line unreached
    // through the call.
    kelvane::perf::set_alternates_off(false);
    EXPECT_EQ(merged_, 0u);
}

// Every submitted draw counts as a draw of the frame; the merged pair is one
// recorded draw, counted when its group is issued at the end of the pass.
TEST_F(RawDrawPairs, TheFramesReportCountsDrawsAndRecordedGroups) {
    START_SCENE_OR_SKIP();
    // Drops what earlier tests have counted, so that the report covers this one frame. The start
    // time is taken right after it.
    kelvane::perf::restart_measurement();
    const int64_t started = platform::monotonic_ns();
    draw_pair();
    ASSERT_EQ(merged_, 2u);
    // The report is made once a second of real time has passed.
    std::this_thread::sleep_for(std::chrono::nanoseconds(started + 1'001'000'000 - platform::monotonic_ns()));
    // At least 1.001 seconds have passed since the restart, so ending this frame produces the
    // report. With a single frame in it, the figures per frame are the plain counts.
    kelvane::perf::end_frame(0, false);
    const kelvane::perf::Summary& report = kelvane::perf::last_second();
    ASSERT_TRUE(report.valid);
    EXPECT_EQ(report.draws_per_frame, 2.0);
    EXPECT_EQ(report.recorded_per_frame, 1.0);
}

// An interpolated frame keeps the merged raw pair as one raw replay group
// with a summary per draw.
TEST_F(RawDrawPairs, AnInterpolatedFrameKeepsTheMergedPairForReplay) {
    START_SCENE_OR_SKIP();
    // The test sets up the record of the frame by hand. The flag comes after clear(), which resets
    // it.
    impl().recording = true;
    impl().current.clear();
    impl().current.recorded = true;
    draw_pair();
    impl().recording = false;
    ASSERT_EQ(impl().current.draws.size(), 1u);
    const Impl::ReplayDraw& draw = impl().current.draws[0];
    EXPECT_TRUE(draw.direct);
    EXPECT_EQ(draw.summary_count, 2u);
    // Two triangles of three indices each.
    EXPECT_EQ(draw.element_count, 6u);
    EXPECT_EQ(draw.cpu_vertex_count, 0u);  // the shader decodes them
    EXPECT_EQ(draw.index_buffer, impl().index_buffer.buffer);
    EXPECT_EQ(draw.bone_block, Impl::kNoIndex);  // no weights: no block to keep
    EXPECT_EQ(impl().current.summaries.size(), 2u);
}

TEST_F(RawDraws, GpuDecodingIsOfferedWhenAskedForAndTheDeviceReachesTheWholeVertexBuffer) {
    environment_.set("VESK_GPU_DECODE", "1");
    START_SCENE_OR_SKIP();
    // The software driver's storage buffers reach the whole vertex buffer.
    EXPECT_TRUE(impl().storage_covers_vertex_buffer);
    EXPECT_TRUE(renderer().gpu_decode());
    EXPECT_FALSE(renderer().check_gpu_decode());
    // Each condition is taken away by itself and then put back, so every refusal has one cause.
    impl().storage_covers_vertex_buffer = false;
    EXPECT_FALSE(renderer().gpu_decode());
    impl().storage_covers_vertex_buffer = true;
    impl().available = false;
    EXPECT_FALSE(renderer().gpu_decode());
    impl().available = true;
}

// Under the check every raw draw also carries the processor's vertices; the
// frame slot's comparison runs when the slot comes round again.
TEST_F(RawDraws, TheDecodeCheckComparesEachFramesRawDrawsWithTheProcessorsVertices) {
    environment_.set("VESK_CHECK_GPU_DECODE", "1");
    START_SCENE_OR_SKIP();
    if (!renderer().check_gpu_decode() || impl().check_buffer.mapping == nullptr) {
        GTEST_SKIP() << "no vertex-stage stores on this device";
    }
    // The interpreter now decodes the vertices as well and hands them over beside the raw pointer,
    // so that there is something to compare with.
    ge_.check_gpu_decode = true;
    const std::vector<ShapeVertex> shape = {{-0.5f, -0.5f, 0, 0.25f, 0, 0xFF0000FF},
                                            {0.5f, -0.5f, 0, 0.75f, 0.5f, 0xFF00FF00},
                                            {0.0f, 0.5f, 0, 0.5f, 1.0f, 0x80FF0000},
                                            {0.9f, 0.9f, 0, 0, 0, 0xFFFFFFFF},
                                            {0.75f, 0.25f, 0, 1.0f, 0.25f, 0xFF808080}};
    constexpr uint32_t kType = 2u << 7 | 2u | 4u << 2 | 2u << 11;  // 16-bit positions and uvs, 565, 16-bit indices
    std::vector<uint8_t> bytes(vertex_format(kType).stride * shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
        encode(kType, shape[i], bytes.data() + i * vertex_format(kType).stride);
    }
    memory_.copy_in(kVertexBytes, bytes);
    // Vertex 3 lies between used ones but no index names it.
    const uint16_t indices[] = {0, 1, 2, 2, 1, 4};
    for (uint32_t i = 0; i < 6; ++i) {
        memory_.store16(kIndexBytes + 2 * i, indices[i]);
    }
    const DrawCall call = interpret(kType, PrimitiveType::triangles, 6, true);
    ASSERT_NE(call.raw_vertices, nullptr);
    // The highest index is 4, so five vertices are decoded, including the one that no index names.
    ASSERT_EQ(call.vertices.size(), 5u);

    test_support::Captured out(std::cout);
    for (int frame = 0; frame < 4; ++frame) {
        // These go straight to the renderer and not through the fixture's submit(), because the
        // comparison needs real frames that are presented and move the frame slots on.
        renderer().submit(call, memory_);
        renderer().submit(call, memory_);
        ASSERT_TRUE(renderer().present(kAddress, std::nullopt));
    }
    const DecodeCheckCounters& counters = impl().gpu_decode_check_counters;
    // Frames 1 and 2 came round again when frames 3 and 4 began.
    EXPECT_GE(counters.draws, 4u);
    // The indices name four different vertices, 0, 1, 2 and 4. The unused fifth is not compared.
    EXPECT_EQ(counters.vertices, counters.draws * 4);
    EXPECT_EQ(counters.differed, 0u) << out.str();
    // Each compared vertex is either exact or within the tolerance, with none left over.
    EXPECT_EQ(counters.exact + counters.within, counters.vertices);
    EXPECT_EQ(out.str().find("differs by"), std::string::npos);
}

}  // namespace
