/*
 * Runs small display lists through GeState::execute and checks the registers, control flow, sinks
 * and diagnostics that result. A test writes command words at the fixture's cursor, runs them from
 * kList, and then reads the state, the address where the run stopped and whether it finished. The
 * first group covers how arguments are decoded into fields; the second covers jumps, calls,
 * signals, stall addresses and the limits that end a run. The record of ignored commands, the
 * trace switches and the list of VRAM copies belong to the process and not to a GeState, so the
 * tests that touch them use keys of their own, a fresh process or addresses chosen to follow one
 * another.
 */
#include "gpu/ge/ge_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "core/error.h"
#include "gpu/ge/ge_trace.h"
#include "tests/common/scoped_process_state.h"
#include "tests/gpu/ge_list.h"

namespace kelvane::gpu::test {
namespace {

using GeRegisters = GeList;

constexpr float kHalf = 0.5f;
// The low 8 bits of 0.5f are zero, so it survives the 24-bit argument and can be compared for
// exact equality.
const uint32_t kHalfArg = ge_float_argument(kHalf);  // 0x3F0000

// One command word and what it must leave behind. The check sees a state that has executed this
// command and an end command, nothing else.
struct RegisterCase {
    uint32_t command;
    uint32_t argument;
    std::function<void(const GeState&)> check;
};

// Every register command of the table, each with an argument whose bits land
// in a field that a misplaced mask or shift would get wrong.
std::vector<RegisterCase> register_cases() {
    // Many arguments set the bits around a field to show that they are masked off: 0xFFFF85 for
    // command 0x2A must give 0x05, the low 7 bits, and 0xABCDEF for 0x10 keeps just bits 16 to 19,
    // which become 0x0B000000. Address registers run with no base loaded, so they hold the bare
    // argument here.
    std::vector<RegisterCase> cases = {
        {0x01, 0x123457, [](const GeState& g) { EXPECT_EQ(g.vertex_address, 0x00123457u); }},
        {0x02, 0x654321, [](const GeState& g) { EXPECT_EQ(g.index_address, 0x00654321u); }},
        {0x10, 0xABCDEF, [](const GeState& g) { EXPECT_EQ(g.base, 0x0B000000u); }},
        {0x12, 0x8011FF, [](const GeState& g) { EXPECT_EQ(g.vertex_type, 0x8011FFu); }},
        {0x13, 0x012345, [](const GeState& g) { EXPECT_EQ(g.offset, 0x01234500u); }},
        {0x17, 0x000003, [](const GeState& g) { EXPECT_TRUE(g.lighting_enabled); }},
        {0x1C, 1, [](const GeState& g) { EXPECT_TRUE(g.depth_clamp); }},
        {0x1D, 1, [](const GeState& g) { EXPECT_TRUE(g.cull_enabled); }},
        {0x1E, 1, [](const GeState& g) { EXPECT_TRUE(g.texture.enabled); }},
        {0x1F, 1, [](const GeState& g) { EXPECT_TRUE(g.fog.enabled); }},
        {0x20, 1, [](const GeState& g) { EXPECT_TRUE(g.dither.enabled); }},
        {0x21, 1, [](const GeState& g) { EXPECT_TRUE(g.blend.enabled); }},
        {0x22, 1, [](const GeState& g) { EXPECT_TRUE(g.alpha_test.enabled); }},
        {0x23, 1, [](const GeState& g) { EXPECT_TRUE(g.depth.test); }},
        {0x24, 1, [](const GeState& g) { EXPECT_TRUE(g.stencil.enabled); }},
        {0x27, 1, [](const GeState& g) { EXPECT_TRUE(g.color_test.enabled); }},
        {0x2A, 0xFFFF85, [](const GeState& g) { EXPECT_EQ(g.bone_index, 0x05u); }},
        {0x3A, 0xFFFFF7, [](const GeState& g) { EXPECT_EQ(g.world_index, 7u); }},
        {0x3C, 0xFFFFF3,
         [](const GeState& g) {
             // Low four bits of 0xF3.
             EXPECT_EQ(g.view_index, 3u);
             // The address recorded is that of the selecting command itself, and run_one puts that
             // command at kList.
             EXPECT_EQ(g.view_select_address, kList);
         }},
        {0x3E, 0xFFFFF9, [](const GeState& g) { EXPECT_EQ(g.projection_index, 9u); }},
        {0x40, 0xFFFFF2, [](const GeState& g) { EXPECT_EQ(g.texture_index, 2u); }},
        {0x3F, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.projection[0], kHalf); }},
        {0x2B, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.bones[0], kHalf); }},
        {0x42, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.viewport.scale_x, kHalf); }},
        {0x43, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.viewport.scale_y, kHalf); }},
        {0x44, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.viewport.scale_z, kHalf); }},
        {0x45, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.viewport.center_x, kHalf); }},
        {0x46, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.viewport.center_y, kHalf); }},
        {0x47, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.viewport.center_z, kHalf); }},
        {0x48, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.texture.scale_u, kHalf); }},
        {0x49, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.texture.scale_v, kHalf); }},
        {0x4A, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.texture.offset_u, kHalf); }},
        {0x4B, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.texture.offset_v, kHalf); }},
        {0x4C, 0xFF1008, [](const GeState& g) { EXPECT_EQ(g.viewport.offset_x, 256.5f); }},
        {0x4D, 0x000018, [](const GeState& g) { EXPECT_EQ(g.viewport.offset_y, 1.5f); }},
        {0x51, 1,
         [](const GeState& g) {
             EXPECT_TRUE(g.lighting.reverse_normals);
             // Starting from a fresh state, one write must bring the generation to exactly 2. A
             // register that stops counting as a material change, or counts twice, fails here.
             EXPECT_EQ(g.material_generation, 2u);
         }},
        {0x53, 0xFFFFFD,
         [](const GeState& g) {
             // 0xFD keeps its low three bits: 5.
             EXPECT_EQ(g.lighting.material_update, 5u);
             EXPECT_EQ(g.material_generation, 2u);
         }},
        {0x54, 0x123456, [](const GeState& g) { EXPECT_EQ(g.lighting.emissive, 0x123456u); }},
        {0x55, 0x123456,
         [](const GeState& g) {
             // The colour command fills the lower three bytes and leaves the alpha of the fresh
             // state, 0xFF. Command 0x58 does the reverse and replaces the top byte alone.
             EXPECT_EQ(g.material_ambient, 0xFF123456u);
             EXPECT_EQ(g.material_generation, 2u);
         }},
        {0x56, 0x123456, [](const GeState& g) { EXPECT_EQ(g.lighting.diffuse, 0x123456u); }},
        {0x57, 0x123456, [](const GeState& g) { EXPECT_EQ(g.lighting.specular, 0x123456u); }},
        {0x58, 0xFFFF80, [](const GeState& g) { EXPECT_EQ(g.material_ambient, 0x80FFFFFFu); }},
        {0x5B, kHalfArg,
         [](const GeState& g) {
             EXPECT_EQ(g.lighting.specular_power, kHalf);
             EXPECT_EQ(g.material_generation, 2u);
         }},
        {0x5C, 0x654321,
         [](const GeState& g) {
             EXPECT_EQ(g.lighting.ambient, 0x654321u);
             // Ambient light counts as a change of the lights, not of the material, so it is the
             // other generation that moves.
             EXPECT_EQ(g.light_generation, 2u);
         }},
        {0x5D, 0xFFFF40,
         [](const GeState& g) {
             EXPECT_EQ(g.lighting.ambient_alpha, 0x40u);
             EXPECT_EQ(g.light_generation, 2u);
         }},
        {0x5E, 0xFFFFFF,
         [](const GeState& g) {
             // Bit 0 alone is kept out of an argument with all bits set.
             EXPECT_EQ(g.lighting.mode, 1u);
             EXPECT_EQ(g.material_generation, 2u);
         }},
        {0x9B, 1, [](const GeState& g) { EXPECT_TRUE(g.front_face); }},
        {0x9C, 0x123450, [](const GeState& g) { EXPECT_EQ(g.framebuffer_address, 0x04123450u); }},
        {0x9D, 0x090200,
         [](const GeState& g) {
             // The low half is the width, 0x0200 = 512, and the byte above it supplies the top
             // byte of the address, 0x09. Where that byte has not been set, as in the case before,
             // the address falls in VRAM at 0x04000000.
             EXPECT_EQ(g.framebuffer_width, 512u);
             EXPECT_EQ(g.framebuffer_address, 0x09000000u);
         }},
        {0x9E, 0x123450, [](const GeState& g) { EXPECT_EQ(g.depth_address, 0x04123450u); }},
        {0x9F, 0x080100,
         [](const GeState& g) {
             EXPECT_EQ(g.depth_width, 256u);
             EXPECT_EQ(g.depth_address, 0x08000000u);
         }},
        {0xA0, 0x000100, [](const GeState& g) { EXPECT_EQ(g.texture.address, 0x04000100u); }},
        {0xA8, 0x0A0040,
         [](const GeState& g) {
             // The same split as for the framebuffer: 0x0040 = 64 for the width, 0x0A for the top
             // address byte.
             EXPECT_EQ(g.texture.buffer_width, 64u);
             EXPECT_EQ(g.texture.address, 0x0A000000u);
         }},
        {0xB0, 0x001230, [](const GeState& g) { EXPECT_EQ(g.texture.clut_address, 0x04001230u); }},
        {0xB1, 0x09FFFF, [](const GeState& g) { EXPECT_EQ(g.texture.clut_address, 0x09000000u); }},
        {0xB8, 0xFFF9F8,
         [](const GeState& g) {
             // Sizes are powers of two taken from the low four bits of each byte: 0xF8 gives 2^8 =
             // 256 and 0xF9 gives 2^9 = 512.
             EXPECT_EQ(g.texture.width, 256u);
             EXPECT_EQ(g.texture.height, 512u);
         }},
        {0xC0, 0xFFFEFD,
         [](const GeState& g) {
             // Two bits from each of the lower two bytes: 0xFD gives 1 and 0xFE gives 2.
             EXPECT_EQ(g.texture_map_mode, 1u);
             EXPECT_EQ(g.texture_projection_mode, 2u);
         }},
        {0xC1, 0xFFFDFE,
         [](const GeState& g) {
             EXPECT_EQ(g.shade_light_u, 2u);
             EXPECT_EQ(g.shade_light_v, 1u);
         }},
        {0xC2, 0x050001,
         [](const GeState& g) {
             // Bit 0 is the swizzle flag. The top byte holds the number of levels less one, so 5
             // means 6 levels.
             EXPECT_TRUE(g.texture.swizzled);
             EXPECT_EQ(g.texture.levels, 6u);
         }},
        {0xC3, 0xFFFFF9, [](const GeState& g) { EXPECT_EQ(g.texture.format, TextureFormat::dxt3); }},
        {0xC4, 0x000040,
         [](const GeState& g) {
             // The argument counts blocks of 32 bytes: 0x40 * 32 = 2048. The cases below give 3 *
             // 32 = 96, and 0 for an empty load.
             EXPECT_EQ(g.texture.clut_loaded_bytes, 2048u);
             EXPECT_EQ(g.texture.clut_max_loaded_bytes, 2048u);
         }},
        {0xC4, 0x000003, [](const GeState& g) { EXPECT_EQ(g.texture.clut_loaded_bytes, 96u); }},
        {0xC4, 0x000000, [](const GeState& g) { EXPECT_EQ(g.texture.clut_loaded_bytes, 0u); }},
        {0xC5, 0xF3AB7E,
         [](const GeState& g) {
             // The whole word is kept, command byte included. Its low byte 0x7E splits into format
             // 2 (bits 0-1) and shift 0x1F (bits 2-6); the next byte is the mask, and 0xF3 cut to
             // five bits is the start, 0x13.
             EXPECT_EQ(g.texture.clut_mode, 0xC5F3AB7Eu);
             EXPECT_EQ(g.texture.clut_format, 2u);
             EXPECT_EQ(g.texture.clut_shift, 0x1Fu);
             EXPECT_EQ(g.texture.clut_mask, 0xABu);
             EXPECT_EQ(g.texture.clut_start, 0x13u);
         }},
        {0xC6, 0xFFFFFD,
         [](const GeState& g) {
             // 0xFD cut to three bits is 5, while the next byte keeps a single bit.
             EXPECT_EQ(g.texture.min_filter, 5u);
             EXPECT_EQ(g.texture.mag_filter, 1u);
         }},
        {0xC7, 0x000100,
         [](const GeState& g) {
             EXPECT_EQ(g.texture.clamp_u, 0u);
             EXPECT_EQ(g.texture.clamp_v, 1u);
         }},
        {0xC8, 0xF00002,
         [](const GeState& g) {
             EXPECT_EQ(g.texture.level_mode, 2u);
             // The bias is a signed byte: 0xF0 is -16, not 240.
             EXPECT_EQ(g.texture.level_bias, -16);
         }},
        {0xC9, 0xFFF1FA,
         [](const GeState& g) {
             // 0xFA cut to three bits is 2, and bit 8 is the alpha flag.
             EXPECT_EQ(g.texture.function, 2u);
             EXPECT_TRUE(g.texture.alpha);
         }},
        {0xCD, kHalfArg,
         [](const GeState& g) {
             EXPECT_EQ(g.fog.end, kHalf);
             // The end of the fog range moves the light generation, as the fog colour does below.
             EXPECT_EQ(g.light_generation, 2u);
         }},
        {0xCE, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.fog.slope, kHalf); }},
        {0xCF, 0xABCDEF,
         [](const GeState& g) {
             EXPECT_EQ(g.fog.color, 0xABCDEFu);
             EXPECT_EQ(g.light_generation, 2u);
         }},
        {0xD0, kHalfArg, [](const GeState& g) { EXPECT_EQ(g.texture.level_slope, kHalf); }},
        {0xD2, 0xFFFFFE, [](const GeState& g) { EXPECT_EQ(g.framebuffer_format, 2u); }},
        {0xD3, 0xFFFE01,
         [](const GeState& g) {
             EXPECT_TRUE(g.clear_mode);
             // The flags come from the second byte, 0xFE, cut to three bits. Bit 0 of the word is
             // the clear switch and is not among them.
             EXPECT_EQ(g.clear_flags, 6u);
         }},
        {0xD4, (17u << 10) | 33u,
         [](const GeState& g) {
             // Both corners pack x into bits 0-9 and y into bits 10-19. The x2, y2 case sets the
             // bits above as well, to show that they are dropped.
             EXPECT_EQ(g.viewport.scissor_x1, 33u);
             EXPECT_EQ(g.viewport.scissor_y1, 17u);
         }},
        {0xD5, (271u << 10) | 479u | 0xF00000,
         [](const GeState& g) {
             EXPECT_EQ(g.viewport.scissor_x2, 479u);
             EXPECT_EQ(g.viewport.scissor_y2, 271u);
         }},
        {0xD6, 0xFF1234, [](const GeState& g) { EXPECT_EQ(g.depth.min_z, 0x1234u); }},
        {0xD7, 0xFF4321, [](const GeState& g) { EXPECT_EQ(g.depth.max_z, 0x4321u); }},
        {0xD8, 0xFFFFFE, [](const GeState& g) { EXPECT_EQ(g.color_test.function, 2u); }},
        {0xD9, 0xABCDEF, [](const GeState& g) { EXPECT_EQ(g.color_test.reference, 0xABCDEFu); }},
        {0xDA, 0x00FF00, [](const GeState& g) { EXPECT_EQ(g.color_test.mask, 0x00FF00u); }},
        {0xDB, 0x7F80FE,
         [](const GeState& g) {
             // Function, reference and mask take one byte each from the bottom up, and the
             // function keeps three bits: 0xFE gives 6.
             EXPECT_EQ(g.alpha_test.function, 6u);
             EXPECT_EQ(g.alpha_test.reference, 0x80u);
             EXPECT_EQ(g.alpha_test.mask, 0x7Fu);
         }},
        {0xDC, 0x0F40FB,
         [](const GeState& g) {
             EXPECT_EQ(g.stencil.function, 3u);
             EXPECT_EQ(g.stencil.reference, 0x40u);
             EXPECT_EQ(g.stencil.mask, 0x0Fu);
         }},
        {0xDD, 0xFDFEFB,
         [](const GeState& g) {
             // Three operations of three bits, one in each byte: 0xFB gives 3, 0xFE gives 6 and
             // 0xFD gives 5.
             EXPECT_EQ(g.stencil.fail_op, 3u);
             EXPECT_EQ(g.stencil.depth_fail_op, 6u);
             EXPECT_EQ(g.stencil.pass_op, 5u);
         }},
        {0xDE, 0xFFFFFE, [](const GeState& g) { EXPECT_EQ(g.depth.function, 6u); }},
        {0xDF, 0xFFF5A3,
         [](const GeState& g) {
             // Source and destination share the low byte, 0xA3: 3 in the lower half and 0xA in the
             // upper. The equation comes from the next byte, 0xF5, as 5.
             EXPECT_EQ(g.blend.src, 3u);
             EXPECT_EQ(g.blend.dst, 0xAu);
             EXPECT_EQ(g.blend.equation, 5u);
         }},
        {0xE0, 0x123456, [](const GeState& g) { EXPECT_EQ(g.blend.fixed_src, 0x123456u); }},
        {0xE1, 0x654321, [](const GeState& g) { EXPECT_EQ(g.blend.fixed_dst, 0x654321u); }},
        {0xE7, 0x000001, [](const GeState& g) { EXPECT_FALSE(g.depth.write); }},
        {0xE7, 0x000000, [](const GeState& g) { EXPECT_TRUE(g.depth.write); }},
        {0xE8, 0xABCDEF, [](const GeState& g) { EXPECT_EQ(g.color_mask, 0xABCDEFu); }},
        {0xE9, 0xFFFF3C, [](const GeState& g) { EXPECT_EQ(g.alpha_mask, 0x3Cu); }},
    };
    // Commands that come in blocks of four, one for each light or dither row; the index captured
    // by value ties a check to its own register.
    for (uint32_t i = 0; i < 4; ++i) {
        cases.push_back({0x18 + i, 1, [i](const GeState& g) {
                             EXPECT_TRUE(g.lighting.lights[i].enabled);
                             EXPECT_EQ(g.light_generation, 2u);
                         }});
        cases.push_back({0x5F + i, 0xFFFEFD, [i](const GeState& g) {
                             EXPECT_EQ(g.lighting.lights[i].computation, 1u);
                             EXPECT_EQ(g.lighting.lights[i].type, 2u);
                             EXPECT_EQ(g.light_generation, 2u);
                         }});
        cases.push_back({0x87 + i, kHalfArg,
                         [i](const GeState& g) { EXPECT_EQ(g.lighting.lights[i].spot_exponent, kHalf); }});
        cases.push_back({0x8B + i, kHalfArg,
                         [i](const GeState& g) { EXPECT_EQ(g.lighting.lights[i].spot_cutoff, kHalf); }});
        cases.push_back(
            {0xE2 + i, 0xFF1234, [i](const GeState& g) { EXPECT_EQ(g.dither.rows[i], 0x1234u); }});
    }
    // Blocks of twelve: four lights with three values each, light by light. For n = 7 the light is
    // 2 and the part is 1, so command 0x6A sets position[1] of light 2.
    for (uint32_t n = 0; n < 12; ++n) {
        const uint32_t light = n / 3;
        const uint32_t part = n % 3;
        cases.push_back({0x63 + n, kHalfArg, [=](const GeState& g) {
                             EXPECT_EQ(g.lighting.lights[light].position[part], kHalf);
                             EXPECT_EQ(g.light_generation, 2u);
                         }});
        cases.push_back({0x6F + n, kHalfArg, [=](const GeState& g) {
                             EXPECT_EQ(g.lighting.lights[light].direction[part], kHalf);
                         }});
        cases.push_back({0x7B + n, kHalfArg, [=](const GeState& g) {
                             EXPECT_EQ(g.lighting.lights[light].attenuation[part], kHalf);
                         }});
        cases.push_back({0x8F + n, 0x00ABCD, [=](const GeState& g) {
                             const LightState& l = g.lighting.lights[light];
                             // The three colours of a light follow one another as ambient,
                             // diffuse, specular, in the order of their commands.
                             const uint32_t colours[] = {l.ambient, l.diffuse, l.specular};
                             EXPECT_EQ(colours[part], 0x00ABCDu);
                             EXPECT_EQ(g.light_generation, 2u);
                         }});
    }
    // Level 0 lives in the texture itself, checked above, and levels 1 to 7 in the array, so
    // command 0xA0 + i belongs to level[i - 1].
    for (uint32_t i = 1; i < 8; ++i) {
        cases.push_back({0xA0 + i, 0x000200,
                         [i](const GeState& g) { EXPECT_EQ(g.texture.level[i - 1].address, 0x04000200u); }});
        cases.push_back({0xA8 + i, 0x090080, [i](const GeState& g) {
                             EXPECT_EQ(g.texture.level[i - 1].buffer_width, 128u);
                             EXPECT_EQ(g.texture.level[i - 1].address, 0x09000000u);
                         }});
        cases.push_back({0xB8 + i, 0x000302, [i](const GeState& g) {
                             // 0x02 and 0x03 are exponents again: 2^2 = 4 wide and 2^3 = 8 high.
                             EXPECT_EQ(g.texture.level[i - 1].width, 4u);
                             EXPECT_EQ(g.texture.level[i - 1].height, 8u);
                         }});
    }
    for (uint32_t command : {0x3Bu, 0x3Du, 0x41u}) {
        cases.push_back(
            {command, kHalfArg, [command](const GeState& g) {
                 const float* m = command == 0x3B ? g.world : command == 0x3D ? g.view : g.texture_matrix;
                 EXPECT_EQ(m[0], kHalf);
                 // A single load replaces element 0. Element 15 is 1 because the first run has
                 // turned the zero matrices into identities.
                 EXPECT_EQ(m[15], 1.0f);
             }});
    }
    return cases;
}

TEST_F(GeRegisters, EveryRegisterCommandLandsInItsField) {
    for (const RegisterCase& c : register_cases()) {
        SCOPED_TRACE(testing::Message()
                     << "command 0x" << std::hex << c.command << " argument 0x" << c.argument);
        // A fresh state for each case: fields, matrix indices and generations left by the case
        // before would otherwise hide a command that does nothing, or upset the expected counts.
        ge = GeState();
        run_one(c.command, c.argument);
        // The argument is stored unmasked, even where the decoded field drops some of its bits.
        EXPECT_EQ(ge.raw[c.command], c.argument);
        EXPECT_EQ(ge.ignored, 0u);
        c.check(ge);
    }
}

TEST_F(GeRegisters, IgnoredCommandsKeepTheirArgumentAndAreCounted) {
    const std::vector<uint32_t> ignored = {0x03, 0x07, 0x0D, 0x11, 0x15, 0x16, 0x25, 0x26, 0x28, 0x29,
                                           0x2C, 0x36, 0x39, 0x4E, 0x4F, 0x50, 0x52, 0x59, 0x5A, 0xB6,
                                           0xB7, 0xCA, 0xCC, 0xD1, 0xE6, 0xED, 0xEF, 0xFF};
    for (uint32_t command : ignored) {
        SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << command);
        ge = GeState();
        // The reference for the generations. An ignored command must not look like a change of
        // lights or material.
        const GeState before;
        run_one(command, 0x00ABCD);
        EXPECT_EQ(ge.raw[command], 0x00ABCDu);
        EXPECT_EQ(ge.ignored, 1u);
        EXPECT_EQ(ge.light_generation, before.light_generation);
        EXPECT_EQ(ge.material_generation, before.material_generation);
    }
    // Registers read only by other commands are stored and not counted.
    for (uint32_t command : {0x00u, 0xB2u, 0xB3u, 0xB4u, 0xB5u, 0xCBu, 0xEBu, 0xECu, 0xEEu}) {
        // Such commands are the opposite case to the loop above: the argument is kept in the same
        // way, but the count stays at 0.
        ge = GeState();
        run_one(command, 0x00ABCD);
        EXPECT_EQ(ge.raw[command], 0x00ABCDu);
        EXPECT_EQ(ge.ignored, 0u);
    }
}

TEST_F(GeRegisters, AddressesTakeBaseAndOffset) {
    emit(0x10, 0x080000);  // base 0x08000000
    emit(0x13, 0x000010);  // offset 0x1000
    emit(0x01, 0x001234);
    emit(0x02, 0x002000);
    emit(0x0C);
    run();
    // 0x08000000 + 0x1000 + 0x1234. Both address registers go through the same sum.
    EXPECT_EQ(ge.vertex_address, 0x08002234u);
    EXPECT_EQ(ge.index_address, 0x08003000u);
}

TEST_F(GeRegisters, MatrixLoadsPastTheEndAreDropped) {
    emit(0x3A, 0);
    // Thirteen values for a matrix that takes twelve: the last has nowhere to go.
    for (uint32_t k = 0; k < 13; ++k) {
        emit(0x3B, ge_float_argument(static_cast<float>(k + 1)));
    }
    emit(0x3E, 0);
    for (uint32_t k = 0; k < 17; ++k) {
        emit(0x3F, ge_float_argument(static_cast<float>(k + 1)));
    }
    // Starts two short of the 96 bone values, so that the third load falls past the end.
    emit(0x2A, 94);
    for (uint32_t k = 0; k < 3; ++k) {
        emit(0x2B, ge_float_argument(static_cast<float>(k + 1)));
    }
    emit(0x0C);
    run();
    // A world load fills three elements and skips the fourth, which keeps its identity value: 0 in
    // the first three groups and 1 in the last. A 13 in any place would mean that the surplus
    // value was stored.
    const float world[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 1};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(ge.world[i], world[i]) << i;
        EXPECT_EQ(ge.projection[i], static_cast<float>(i + 1)) << i;
    }
    // The index goes on counting past the end, even though the values are dropped.
    EXPECT_EQ(ge.world_index, 13u);
    EXPECT_EQ(ge.projection_index, 17u);
    EXPECT_EQ(ge.bones[94], 1.0f);
    EXPECT_EQ(ge.bones[95], 2.0f);
    EXPECT_EQ(ge.bone_index, 97u);
}

TEST_F(GeRegisters, FirstRunMakesZeroMatricesIdentityOnce) {
    emit(0x0C);
    run();
    for (int i = 0; i < 16; ++i) {
        // The diagonal of a 4x4 matrix lies at elements 0, 5, 10 and 15, the multiples of 5.
        const float identity = i % 5 == 0 ? 1.0f : 0.0f;
        EXPECT_EQ(ge.world[i], identity);
        EXPECT_EQ(ge.view[i], identity);
        EXPECT_EQ(ge.projection[i], identity);
        EXPECT_EQ(ge.texture_matrix[i], identity);
    }
    // A loaded view matrix survives later runs: world element 15 is no
    // longer 0.
    cursor = kList;
    emit(0x3C, 0);
    emit(0x3D, ge_float_argument(3.0f));
    emit(0x0C);
    run();
    run();
    // If the identity were put back at the start of a run, this would read 1 again.
    EXPECT_EQ(ge.view[0], 3.0f);
}

TEST_F(GeRegisters, BlockTransferIsBuiltFromTheTransferRegisters) {
    std::vector<BlockTransfer> transfers;
    ge.transfer_sink = [&](const BlockTransfer& t) { transfers.push_back(t); };
    // The registers may be filled in any spread over the list; it is 0xEA that reads them and
    // calls the sink. An address is split in two: the low 24 bits here, the top byte in the stride
    // word.
    emit(0xB2, 0x100000);
    emit(0xB3, 0x090200);         // source high byte 0x09, 512 pixels a row
    emit(0xEB, (7u << 10) | 5u);  // source (5, 7)
    emit(0xB4, 0x044000);         // destination in VRAM: no high byte
    emit(0xB5, 0x000040);
    emit(0xEC, (2u << 10) | 3u);
    emit(0xEE, (3u << 10) | 15u);  // 16 x 4
    // The argument selects the pixel size: 1 gives 4 bytes and 0 gives 2.
    emit(0xEA, 1);
    emit(0xEA, 0);
    emit(0x0C);
    run();
    // Nothing is reloaded between the two starts, so the second transfer has to be built from
    // registers that the first left in place.
    ASSERT_EQ(transfers.size(), 2u);
    const BlockTransfer& t = transfers[0];
    EXPECT_EQ(t.src_address, 0x09100000u);
    EXPECT_EQ(t.src_stride, 512u);
    EXPECT_EQ(t.src_x, 5u);
    EXPECT_EQ(t.src_y, 7u);
    EXPECT_EQ(t.dst_address, 0x04044000u);
    EXPECT_EQ(t.dst_stride, 64u);
    EXPECT_EQ(t.dst_x, 3u);
    EXPECT_EQ(t.dst_y, 2u);
    // The size register holds width and height less one: 15 gives 16 and 3 gives 4.
    EXPECT_EQ(t.width, 16u);
    EXPECT_EQ(t.height, 4u);
    EXPECT_EQ(t.bytes_per_pixel, 4u);
    EXPECT_EQ(transfers[1].bytes_per_pixel, 2u);
}

using GeFlow = GeList;

TEST_F(GeFlow, StallAddressStopsBeforeTheWordAndZeroNeverStops) {
    emit(0x00);
    const uint32_t second = emit(0x00);
    const uint32_t end = emit(0x0C);
    // A stall address equal to the start runs nothing at all, and neither this run nor the next
    // counts as finished.
    EXPECT_EQ(run(kList, kList), kList);
    EXPECT_FALSE(last_finished);
    EXPECT_EQ(run(kList, second), second);
    EXPECT_FALSE(last_finished);
    // After an end command the address returned is that of the word following it, not of the end
    // itself.
    EXPECT_EQ(run(second, 0), end + 4);
    EXPECT_TRUE(last_finished);
}

TEST_F(GeFlow, JumpAddsBaseAndOffsetAndClearsTheLowBits) {
    emit(0x10, 0x080000);
    emit(0x13, 0x000001);  // offset 0x100
    emit(0x08, 0x001003);
    // 0x08000000 + 0x100 + 0x1003 = 0x08001103, which becomes 0x08001100 once the low two bits are
    // cleared.
    memory.store32(0x08001100, word(0x0C));
    EXPECT_EQ(run(), 0x08001104u);
    EXPECT_TRUE(last_finished);
}

TEST_F(GeFlow, CallReturnsAfterTheCallAndAnEmptyReturnIsIgnored) {
    emit(0x10, 0x080000);
    emit(0x0A, 0x020000);  // call 0x08020000
    emit(0x12, 0x000042);  // runs after the return
    emit(0x0C);
    uint32_t sub = 0x08020000;
    // The subroutine sets the offset and the caller sets the vertex type after it, so the two
    // values together show that the call was made and that it came back.
    memory.store32(sub, word(0x13, 0x000002));
    memory.store32(sub + 4, word(0x0B));
    run();
    EXPECT_TRUE(last_finished);
    EXPECT_EQ(ge.offset, 0x200u);
    EXPECT_EQ(ge.vertex_type, 0x42u);
    EXPECT_TRUE(ge.call_stack.empty());

    // The second list starts with a return while the stack is empty. It must carry on to the end
    // command and not stop or jump.
    cursor = kList;
    emit(0x0B);
    emit(0x0C);
    run();
    EXPECT_TRUE(last_finished);
}

TEST_F(GeFlow, OriginSetsTheOffsetToItsOwnAddress) {
    emit(0x00);
    const uint32_t origin = emit(0x14, 0x123456);
    emit(0x0C);
    run();
    EXPECT_EQ(ge.offset, origin);
    // The argument is not kept: the raw register still reads 0 although 0x123456 was sent.
    EXPECT_EQ(ge.raw[0x14], 0u);
}

TEST_F(GeFlow, SignalsBelowTheJumpBehavioursReachTheSink) {
    std::vector<std::pair<uint32_t, uint32_t>> signals;
    ge.signal_sink = [&](uint32_t code, uint32_t pc) { signals.emplace_back(code, pc); };
    // The top byte of the argument, 0x01, is the behaviour and the low half, 0xABCD, the code.
    const uint32_t signal = emit(0x0E, 0x01ABCD);
    const uint32_t finish = emit(0x0F, 0xFF1234);
    const uint32_t end = emit(0x0C);
    EXPECT_EQ(run(), end + 4);
    EXPECT_TRUE(last_finished);
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0], std::make_pair(0xABCDu, signal + 4));
    // A finish command shares the sink and is told apart by bit 16: its low half 0x1234 arrives as
    // 0x11234, and the byte 0xFF is dropped. As with the signal, the address passed is that of the
    // next command.
    EXPECT_EQ(signals[1], std::make_pair(0x11234u, finish + 4));
}

TEST_F(GeFlow, JumpCallAndReturnSignalsTakeTheirTargetFromTheEndWord) {
    // Target bits 16-27 from the signal, bits 2-15 from the end word.
    const uint32_t target = 0x08030100;
    emit(0x0E, 0x110803);  // call, target bits 16-27 = 0x803
    emit(0x0C, 0x000102);  // low bits 0x0100 (0x0102 & 0xFFFC)
    emit(0x12, 0x000077);  // after the return
    emit(0x0C);
    memory.store32(target, word(0x13, 0x000005));
    // A return signal also needs an end word behind it. The list then goes on after the end word
    // that belonged to the call, which is why the 0x12 command there is reached.
    memory.store32(target + 4, word(0x0E, 0x120000));
    memory.store32(target + 8, word(0x0C, 0));
    run();
    EXPECT_TRUE(last_finished);
    EXPECT_EQ(ge.offset, 0x500u);
    EXPECT_EQ(ge.vertex_type, 0x77u);

    // Signal jump ignores base and offset.
    ge = GeState();
    cursor = kList;
    // The base is set on purpose: if it were added, the run would go to 0x0A030200 and miss the
    // end command stored at 0x08030200.
    emit(0x10, 0x020000);
    emit(0x0E, 0x100803);
    emit(0x0C, 0x000200);
    memory.store32(0x08030200, word(0x0C));
    EXPECT_EQ(run(), 0x08030204u);
}

TEST_F(GeFlow, SignalsThatCannotBeCarriedOutAreRecordedAsIgnored) {
    // The word after a jump or call signal is needed to complete its target. Without an end word
    // there, the signal is skipped and no return address is pushed.
    emit(0x0E, 0x110000);  // call signal not followed by an end word
    emit(0x00);
    emit(0x0E, 0x130000);  // no such behaviour
    emit(0x0C);
    run();
    EXPECT_TRUE(last_finished);
    EXPECT_TRUE(ge.call_stack.empty());
    test_support::Captured out(std::cout);
    GeState::report_ignored_commands();
    // Signals are recorded under 0xe00 plus the behaviour byte, which keeps them apart from plain
    // commands. The count of 1 holds as long as nothing else in the process records this key.
    EXPECT_NE(out.str().find("  0xe11 x1 first=0x110000\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("  0xe13 x1 first=0x130000\n"), std::string::npos) << out.str();
}

TEST_F(GeFlow, SummaryListsIgnoredCommandsInAscendingOrder) {
    // Keys no other test of this program records: the record is process-wide.
    emit(0xF7, 0x000012);
    // The same command with another argument raises the count to 2, while the report keeps the
    // first argument, 0x12.
    emit(0xF7, 0x000034);
    // A jump signal with no end word behind it, so it is recorded as 0xe10.
    emit(0x0E, 0x100000);
    emit(0xF5, 0x000001);
    emit(0x0C);
    run();
    test_support::Captured out(std::cout);
    GeState::report_ignored_commands();
    const std::string text = out.str();
    // rfind from position 0 can match at the very start only, so this asks for a prefix.
    EXPECT_EQ(text.rfind("GE commands ignored: ", 0), 0u) << text;
    const size_t f5 = text.find("  0xf5 x1 first=0x1\n");
    const size_t f7 = text.find("  0xf7 x2 first=0x12\n");
    const size_t e10 = text.find("  0xe10 x1 first=0x100000\n");
    ASSERT_NE(f5, std::string::npos) << text;
    ASSERT_NE(f7, std::string::npos) << text;
    ASSERT_NE(e10, std::string::npos) << text;
    // The commands ran in the order f7, e10, f5. Sorted by number they are f5, f7, e10, since
    // 0xe10 is the largest.
    EXPECT_LT(f5, f7);
    EXPECT_LT(f7, e10);
}

TEST_F(GeFlow, ARunStopsAfterTwoMillionCommands) {
    // The base is needed for the jump: its argument holds just the low 24 bits of the address, and
    // without the base it would leave RAM.
    const uint32_t loop = emit(0x10, 0x080000);
    emit(0x08, loop & 0xFFFFFF);
    EXPECT_EQ(run(), loop);  // 2,000,000 is even: the count ends before the base command
    EXPECT_FALSE(last_finished);
}

// 2,048 pairs of (vertex address, 65,535 triangles) and a jump back: 16 KiB
// of list that, under the command cap alone, draws 268 million vertices a
// pass for 488 passes in one run.
TEST_F(GeFlow, ARunOfHugeDrawsStopsAtTheVertexCapAndSaysSo) {
    constexpr uint32_t kVertices = 0x08100000;
    // Set directly on the state, as the list never sends a vertex type of its own.
    ge.vertex_type = 3u << 7;  // float positions, 12 bytes a vertex
    emit(0x10, 0x080000);
    const uint32_t loop = cursor;
    for (int pair = 0; pair < 2048; ++pair) {
        emit(0x01, kVertices & 0xFFFFFF);
        emit(0x04, (3u << 16) | 0xFFFF);
    }
    emit(0x08, loop & 0xFFFFFF);
    // 2,048 pairs of two 4-byte words, and 4 bytes for the jump.
    EXPECT_EQ(cursor - loop, 16u * 1024 + 4);
    uint64_t drawn_vertices = 0;
    // The sink keeps a sum and not the calls: storing them, as capture_draws does, would hold some
    // two million vertices.
    ge.draw_sink = [&](const DrawCall& call) { drawn_vertices += call.vertices.size(); };

    testing::internal::CaptureStderr();
    const uint32_t stopped = run();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(last_finished);
    // The draw that reaches the cap is the last one; the run stops at the
    // vertex address command after it, where a later run would go on.
    EXPECT_GE(drawn_vertices, GeState::kMaxVerticesPerRun);
    // The cap is checked between commands and not inside a draw, so a run may go over it by less
    // than one draw.
    EXPECT_LT(drawn_vertices, GeState::kMaxVerticesPerRun + 0xFFFF);
    // Rounds up to the number of whole draws that reach the cap. With the 2,000,000 of the
    // message, 30 draws give 1,966,050 and 31 give 2,031,585, so 31 are made and the run stops 31
    // * 8 = 248 bytes into the loop.
    const uint64_t draws = (GeState::kMaxVerticesPerRun + 0xFFFE) / 0xFFFF;
    EXPECT_EQ(stopped, loop + 8 * draws);
    EXPECT_NE(report.find("[ge] display list stopped at " + hex_upper8(stopped) +
                          ": the run reached its limit of 2000000 vertices"),
              std::string::npos)
        << report;

    // The next run starts its own count and goes on from there.
    drawn_vertices = 0;
    // Goes on in the middle of the loop with the same state. Had the count been carried over, this
    // run would stop before drawing anything.
    run(stopped);
    EXPECT_FALSE(last_finished);
    EXPECT_GE(drawn_vertices, GeState::kMaxVerticesPerRun);
    EXPECT_LT(drawn_vertices, GeState::kMaxVerticesPerRun + 0xFFFF);
}

TEST_F(GeFlow, AProgramCounterOutsideGuestMemoryStopsTheRun) {
    emit(0x08, 0xFFFFF0);  // base 0: 0x00FFFFF0 is no guest memory
    EXPECT_EQ(run(), 0x00FFFFF0u);
    EXPECT_FALSE(last_finished);
    // The last word of RAM is still executed; the run stops at the address after it.
    EXPECT_EQ(run(kRamEnd - 4), kRamEnd);
    EXPECT_FALSE(last_finished);
}

TEST_F(GeFlow, AListThatCallsItselfIsStoppedAtTheDepthLimit) {
    emit(0x10, 0x080000);
    // The call leads back to the start of its own list, so each pass adds one return address and
    // never removes any.
    const uint32_t call = emit(0x0A, kList & 0xFFFFFF);
    testing::internal::CaptureStderr();
    // The run stops at the call that was refused, not behind it.
    EXPECT_EQ(run(), call);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(last_finished);
    // The return addresses are thrown away with the failed run, so a later list cannot return into
    // it. The count of 1 further down also relies on this.
    EXPECT_TRUE(ge.call_stack.empty());
    EXPECT_NE(trace.find("[ge] display list stopped at 0x08010004: calls nested deeper than 64"),
              std::string::npos)
        << trace;

    // A list that ends inside a call keeps its return address for the next.
    cursor = kList;
    emit(0x10, 0x080000);
    emit(0x0A, 0x020000);
    memory.store32(0x08020000, word(0x0C));
    run();
    // Ending is not a failure, so the pending return address stays for a later run to use.
    EXPECT_EQ(ge.call_stack.size(), 1u);
}

TEST_F(GeFlow, ListTraceNamesTheRunAndItsCommands) {
    // The switch and the run counter are process-wide and read once: the
    // runs happen in a fresh process of this program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child process starts this test again from the top, so the list
    // is written there too before the statement runs.
    emit(0x12, 0x000001);
    emit(0x0C);
    // Three runs and a pattern anchored at both ends: the first run must be traced with its two
    // commands, and the later two must print nothing. The pattern is matched against stderr.
    EXPECT_EXIT(
        {
            ::setenv("VESK_TRACE_GE_LIST", "1:0x1", 1);
            run();
            run();
            run();
            std::exit(0);
        },
        testing::ExitedWithCode(0),
        "^\\[ge-list\\] run 1 from 0x08010000\n"
        "\\[ge-list\\] 0x08010000 0x12000001\n"
        "\\[ge-list\\] 0x08010004 0x0C000000\n$");
}

TEST_F(GeFlow, TraceSwitchesPrintTheirLines) {
    // The switches are read once per process: the list runs in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t vertices = 0x08100000;
    emit(0x53, 0x000001);
    emit(0x53, 0x000001);  // an argument already seen prints nothing
    emit(0x5D, kHalfArg);
    emit(0xEA, 0);
    // Five unknown commands, of which the first four are reported. The fifth must stay silent, and
    // the child checks that below.
    for (int i = 1; i <= 5; ++i) {
        emit(0xF0, i);
    }
    // Float positions alone, the 0x180 shown in the patch and draw lines.
    emit(0x12, 3u << 7);
    emit_address(0x01, vertices);
    emit(0x05, 0x0404);
    // Lighting is switched on after the patch and before the triangle, so the triangle is the draw
    // that the lit-draw line describes.
    emit(0x17, 1);
    emit_address(0x01, vertices);
    emit(0x04, (3u << 16) | 3);
    emit(0x0C);
    auto child = [this] {
        // Must come before the first run in this process, because a switch once read keeps its
        // value.
        for (const char* name :
             {"VESK_TRACE_MATERIAL", "VESK_TRACE_LIGHTING", "VESK_TRACE_FB_TEXTURES", "VESK_TRACE_PATCHES"}) {
            ::setenv(name, "1", 1);
        }
        std::string text;
        {
            // The inner block ends the redirection, so std::cout is itself again before the text
            // is examined and passed on.
            test_support::Captured out(std::cout);
            run();
            text = out.str();
        }
        // The transfer line comes from a start with no transfer register loaded: addresses in
        // VRAM, size 0 + 1 by 0 + 1 and 2 bytes a pixel. The lit-draw line repeats the arguments
        // sent for 0x53 and 0x5D.
        const char* lines[] = {
            "[material] cmd=0x53 value=0x1\n",
            "[lighting] cmd=0x5d value=0x3f0000 float=0.5\n",
            "[fbtex] block transfer 0x4000000 (0,0 row 0) -> 0x4000000 (0,0 row 0) 1x1 x2 bytes\n",
            "[fbtex] unhandled GE command 0xf0 data=0x4\n",
            "[patch] bezier data=0x404 div=0x0 prim=0x0 facing=0x0 vtype=0x180 -> 2x2 samples\n",
            "[lit-draw] vtype=0x180 verts=3 n0=(0,0,0) c0=0xffffffff regs 18:0 19:0 1a:0 1b:0 1c:0 1d:0 "
            "1e:0 1f:0 53:1 5d:3f0000\n",
        };
        bool found = true;
        for (const char* line : lines) {
            found = found && text.find(line) != std::string::npos;
        }
        // The first and the last match are the same one, so the repeated argument has printed
        // nothing. A missing line would pass here but is caught by the loop above.
        const bool once = text.find("[material] cmd=0x53") == text.rfind("[material] cmd=0x53");
        const bool four = text.find("data=0x5\n") == std::string::npos;
        // The parent sees just the exit code and stderr. The text goes there so that a failure
        // shows what was printed.
        std::cerr << text;
        std::exit(found && once && four ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(VramCopies, NewestCoveringCopyWinsAndSameDestinationsAreReplaced) {
    // Arguments are destination, source and size. The destination is found again below as
    // 0x08100000, so bit 30 of the address does not count.
    note_vram_copy(0x48100000, 0x04000000, 0x1000);
    note_vram_copy(0x08100800, 0x04100000, 0x100);
    uint32_t source = 0;
    uint32_t destination = 0;
    // Both copies cover this address, the first from 0x08100000 and the second from 0x08100800.
    // The later one wins, and its start is reported, not the address asked for.
    ASSERT_TRUE(find_vram_copy(0x08100810, source, destination));
    EXPECT_EQ(source, 0x04100000u);
    EXPECT_EQ(destination, 0x08100800u);
    // The last byte of the first copy, past the end of the second. One byte further, at
    // 0x08101000, nothing matches, so the end is exclusive.
    ASSERT_TRUE(find_vram_copy(0x08100FFF, source, destination));
    EXPECT_EQ(source, 0x04000000u);
    EXPECT_FALSE(find_vram_copy(0x08101000, source, destination));
    // A second copy to a known destination takes the place of the first, even when it is shorter:
    // 0x10 bytes no longer reach 0x08100FFF.
    note_vram_copy(0x08100000, 0x04200000, 0x10);
    EXPECT_FALSE(find_vram_copy(0x08100FFF, source, destination));
    // The record is bounded. These 64 copies push out the older one at 0x08100000, while the first
    // of the 64 must still be found.
    for (uint32_t i = 0; i < 64; ++i) {
        note_vram_copy(0x09000000 + i * 16, 0x04000000, 16);
    }
    EXPECT_FALSE(find_vram_copy(0x08100000, source, destination));
    EXPECT_TRUE(find_vram_copy(0x09000000, source, destination));
}

}  // namespace
}  // namespace kelvane::gpu::test
