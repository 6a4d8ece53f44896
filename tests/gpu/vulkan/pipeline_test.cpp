/*
 * Pins how a PipelineKey turns into a Vulkan pipeline. The plain tests start no renderer: they
 * cover the order and equality of keys, the shader constants a key yields, the tables from codes
 * to Vulkan enums, and the SPIR-V modules, which two small helpers walk instruction by
 * instruction. The fixture's tests start a renderer first, then build keys directly through
 * build_pipeline or look them up through find_pipeline, which keeps what it has made. Two of them
 * change the renderer's own fields, so the order of their calls matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "gpu/vulkan/pipelines.h"
#include "gpu/vulkan/renderer_impl.h"
#include "gpu/vulkan/shader_interface.h"
#include "gpu/vulkan/shader_modules.h"
#include "tests/gpu/vulkan/renderer_fixture.h"

namespace {

using kelvane::gpu::PipelineKey;
using Impl = kelvane::gpu::VulkanRenderer::Impl;

// Each case moves one field of a default key; every one must order the key
// after the default, and the earlier field must outrank the later one.
TEST(PipelineKey, ComparesFieldByFieldInDeclarationOrder) {
    using Change = void (*)(PipelineKey&);
    // The position in this list is what gets tested: an entry must outrank its successor, so a new
    // field goes in at its place in the key's order. Its value must compare greater than the
    // field's default, or the base < changed check fails.
    const std::vector<Change> changes = {
        [](PipelineKey& k) { k.blend = true; },
        [](PipelineKey& k) { k.source_factor = 1; },
        [](PipelineKey& k) { k.destination_factor = 1; },
        [](PipelineKey& k) { k.equation = 1; },
        [](PipelineKey& k) { k.depth_test = true; },
        [](PipelineKey& k) { k.depth_write = true; },
        [](PipelineKey& k) { k.depth_function = 1; },
        [](PipelineKey& k) { k.cull = true; },
        [](PipelineKey& k) { k.clockwise = true; },
        [](PipelineKey& k) { k.write_mask = 0x10; },
        [](PipelineKey& k) { k.alpha_test = true; },
        [](PipelineKey& k) { k.raw_vertices = true; },
        [](PipelineKey& k) { k.alpha_mode = 1; },
        [](PipelineKey& k) { k.stencil = 1; },
        [](PipelineKey& k) { k.stencil_values = 1; },
        [](PipelineKey& k) { k.color_test = 1; },
        [](PipelineKey& k) { k.color_reference = 1; },
        [](PipelineKey& k) { k.color_mask = 0x1000000; },
        [](PipelineKey& k) { k.depth_clamp = true; },
        [](PipelineKey& k) { k.sixteen = 1; },
        [](PipelineKey& k) { k.dither = true; },
        [](PipelineKey& k) { k.dither_rows01 = 1; },
        [](PipelineKey& k) { k.dither_rows23 = 1; },
        [](PipelineKey& k) { k.fix_source = 1; },
        [](PipelineKey& k) { k.fix_destination = 1; },
        [](PipelineKey& k) { k.pixel_scale_x = 2.0f; },
        [](PipelineKey& k) { k.pixel_scale_y = 2.0f; },
        [](PipelineKey& k) { k.untextured = true; },
    };
    // The loop adapts to any length, so this number is what catches an entry dropped by accident;
    // change it together with the list.
    ASSERT_EQ(changes.size(), 28u);
    const PipelineKey base;
    for (size_t i = 0; i < changes.size(); ++i) {
        PipelineKey changed;
        changes[i](changed);
        EXPECT_TRUE(base < changed) << "field " << i;
        EXPECT_FALSE(base == changed) << "field " << i;
        if (i + 1 < changes.size()) {
            // For i = 0, changed has blend set and later has source_factor 1. Comparing blend
            // first makes later the smaller key, although its source_factor is the greater.
            // Testing neighbours is enough, because a transitive order carries the result to pairs
            // further apart.
            PipelineKey later;
            changes[i + 1](later);
            EXPECT_TRUE(later < changed) << "field " << i << " must outrank field " << i + 1;
        }
    }
    // The floats compare by bit pattern: -0 is not +0, and a NaN equals itself.
    PipelineKey negative_zero;
    // The two zeros differ in the sign bit alone, 0x80000000 against 0, which a float comparison
    // would treat as equal.
    negative_zero.pixel_scale_x = -0.0f;
    PipelineKey positive_zero;
    positive_zero.pixel_scale_x = 0.0f;
    EXPECT_FALSE(negative_zero == positive_zero);
    PipelineKey nan;
    nan.pixel_scale_y = std::numeric_limits<float>::quiet_NaN();
    // With float equality a key holding a NaN would never match itself, so looking it up again
    // could not find it.
    EXPECT_TRUE(nan == nan);
}

TEST(PipelineKey, FillsTheFragmentSpecialisation) {
    PipelineKey key;
    key.alpha_test = true;
    // Packs two things: bit 0 switches the test on and the bits above hold the function. The value
    // 7 must therefore come out as the two constants 1 and 3.
    key.color_test = 1 | (3 << 1);
    key.color_reference = 0x123456;
    key.color_mask = 0xF0F0F0;
    key.sixteen = 2;
    key.blend = true;
    key.dither = true;
    key.dither_rows01 = 0x11;
    key.dither_rows23 = 0x22;
    key.source_factor = 6;
    key.destination_factor = 10;
    key.equation = 5;
    key.fix_source = 0xAABBCC;
    key.fix_destination = 0x010203;
    key.pixel_scale_x = 2.0f;
    key.pixel_scale_y = 4.0f;
    const kelvane::gpu::FragmentSpecialisation s = kelvane::gpu::fragment_specialisation(key);
    uint32_t words[kelvane::gpu::kFragmentConstants];
    // Reading the struct as plain words checks its layout too: the word at position n has to be
    // the constant with id n, so reordering members fails here even if their values are right.
    std::memcpy(words, &s, sizeof(words));
    // The bit patterns of 2.0f and 4.0f, since the two pixel scales are compared as raw words like
    // the rest.
    const uint32_t two = 0x40000000;
    const uint32_t four = 0x40800000;
    // Indexed by constant id. Entry 9 is the shader_blend flag, 1 here because sixteen is set and
    // blending is on; entry 17 is texturing, on because untextured was left at its default. A new
    // constant needs an entry here, as the loop below runs to kFragmentConstants.
    const uint32_t expected[] = {1, 1, 3, 0x123456, 0xF0F0F0, 2, 1, 0x11, 0x22, 1, 6, 10, 5, 0xAABBCC, 0x010203,
                                 two, four, 1};
    for (uint32_t id = 0; id < kelvane::gpu::kFragmentConstants; ++id) {
        EXPECT_EQ(words[id], expected[id]) << "constant " << id;
    }
    // On a 32-bit target the shader blends only for two different fixed
    // colours, which one blend constant cannot hold.
    key.sixteen = 0;
    // Source factor 6 and destination factor 10 use one fixed colour between them, which fits the
    // single blend constant. Setting the source to 10 as well brings in 0xAABBCC beside 0x010203
    // and moves the blend to the shader, until the two colours are made equal.
    EXPECT_EQ(kelvane::gpu::fragment_specialisation(key).shader_blend, 0u);
    key.source_factor = 10;
    EXPECT_EQ(kelvane::gpu::fragment_specialisation(key).shader_blend, 1u);
    key.fix_destination = key.fix_source;
    EXPECT_EQ(kelvane::gpu::fragment_specialisation(key).shader_blend, 0u);
    // Texturing is built in unless the key says the draw never samples.
    key.untextured = true;
    EXPECT_EQ(kelvane::gpu::fragment_specialisation(key).texturing, 0u);
}

TEST(PipelineTables, CompareStencilAndBlendCodes) {
    using namespace kelvane::gpu;
    // The array index is the code handed to compare_op, so the order of the entries is the table
    // under test.
    const VkCompareOp compares[] = {VK_COMPARE_OP_NEVER, VK_COMPARE_OP_ALWAYS,        VK_COMPARE_OP_EQUAL,
                                    VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_LESS,      VK_COMPARE_OP_LESS_OR_EQUAL,
                                    VK_COMPARE_OP_GREATER, VK_COMPARE_OP_GREATER_OR_EQUAL};
    for (uint32_t ge = 0; ge < 8; ++ge) {
        EXPECT_EQ(compare_op(ge), compares[ge]) << ge;
    }
    // A code past the table takes the last entry. Masking it to three bits would give 9 & 7 = 1
    // instead, which means always.
    EXPECT_EQ(compare_op(9), VK_COMPARE_OP_GREATER_OR_EQUAL);
    // Codes 6 and 7 name no operation and must leave the stencil value as it is.
    const VkStencilOp stencils[] = {VK_STENCIL_OP_KEEP,   VK_STENCIL_OP_ZERO,
                                    VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_INVERT,
                                    VK_STENCIL_OP_INCREMENT_AND_CLAMP, VK_STENCIL_OP_DECREMENT_AND_CLAMP,
                                    VK_STENCIL_OP_KEEP,   VK_STENCIL_OP_KEEP};
    for (uint32_t ge = 0; ge < 8; ++ge) {
        EXPECT_EQ(stencil_op(ge), stencils[ge]) << ge;
    }
    // One value is looked up twice, since the same number can mean different factors on the two
    // sides: 0 is the destination's colour when used for the source and the source's colour when
    // used for the destination.
    struct Case {
        uint32_t value;
        VkBlendFactor source;
        VkBlendFactor destination;
    };
    // The values 11 and 19 lie just outside the special ones and show the fallback: ONE for the
    // source and ZERO for the destination, which under an additive blend writes the source
    // unchanged.
    const Case cases[] = {
        {0, VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_SRC_COLOR},
        {1, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR},
        {2, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_SRC_ALPHA},
        {6, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_SRC_ALPHA},  // doubling exists only in the shader
        {7, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
        {8, VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_DST_ALPHA},
        {9, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
        {10, VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_CONSTANT_COLOR},
        {11, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO},
        {16, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE},
        {17, VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO},
        {18, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR},
        {19, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blend_factor(c.value, true), c.source) << c.value;
        EXPECT_EQ(blend_factor(c.value, false), c.destination) << c.value;
    }
}

// Decorations (opcode 71) as (target, decoration, value) of a module; of the
// Index decorations only those of value 1.
std::vector<std::array<uint32_t, 3>> decorations(const std::vector<uint32_t>& words, uint32_t decoration) {
    std::vector<std::array<uint32_t, 3>> found;
    // A SPIR-V module starts with five header words. After that, the first word of an instruction
    // holds its length in the upper 16 bits and its opcode in the lower 16. A length of zero ends
    // the walk, which would otherwise stay on the same word for ever.
    for (size_t at = 5; at < words.size() && (words[at] >> 16) != 0; at += words[at] >> 16) {
        // A length of 4 means opcode, target, decoration and exactly one value; decorations
        // without a value are shorter and are passed over. For Index (32) the value 0 is skipped,
        // so what remains marks a second blend source.
        if ((words[at] & 0xFFFF) == 71 && (words[at] >> 16) == 4 && words[at + 2] == decoration &&
            (decoration != 32 || words[at + 3] == 1)) {
            found.push_back({words[at + 1], words[at + 2], words[at + 3]});
        }
    }
    return found;
}

bool passes_spirv_val(const std::vector<uint32_t>& words, const std::string& path) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the validator opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), words.size() * 4);
    const std::string command = "spirv-val --target-env vulkan1.1 " + path;
    // A machine without spirv-val also gives a non-zero status here, so the tool has to be on the
    // path for the test to pass.
    return std::system(command.c_str()) == 0;
}

TEST(SingleOutputShader, MovesTheSecondOutputOfTheRealModuleAndStaysValid) {
    const std::span<const uint32_t> fragment = kelvane::gpu::fragment_shader();
    const std::vector<uint32_t> original(fragment.begin(), fragment.end());
    const auto indices = decorations(original, 32);
    ASSERT_EQ(indices.size(), 1u) << "the fragment program has one output of index 1";
    EXPECT_EQ(indices[0][2], 1u);

    const kelvane::gpu::SingleOutputShader single = kelvane::gpu::single_output_fragment_shader(fragment);
    EXPECT_EQ(single.patched_id, indices[0][0]);
    EXPECT_TRUE(decorations(single.words, 32).empty());
    bool moved = false;
    // Decoration 30 is Location. The output that had index 1 must now sit at location 1, so it is
    // found by its id and not by its place in the module.
    for (const auto& location : decorations(single.words, 30)) {
        if (location[0] == single.patched_id) {
            moved = location[2] == 1;
        }
    }
    EXPECT_TRUE(moved);
    test_support::TempFolder folder{"vesk-spirv"};
    EXPECT_TRUE(passes_spirv_val(single.words, (folder.path() / "single.spv").string()));
    // Validating the untouched module as well tells a fault brought in by the patch from one that
    // was there before.
    EXPECT_TRUE(passes_spirv_val(original, (folder.path() / "dual.spv").string()));
}

TEST(SingleOutputShader, LeavesModulesWithoutASecondOutputAlone) {
    const std::span<const uint32_t> vertex = kelvane::gpu::cpu_vertex_shader();
    const kelvane::gpu::SingleOutputShader single = kelvane::gpu::single_output_fragment_shader(vertex);
    // Zero is never a valid SPIR-V id, so it can stand for "nothing patched".
    EXPECT_EQ(single.patched_id, 0u);
    EXPECT_TRUE(std::equal(vertex.begin(), vertex.end(), single.words.begin(), single.words.end()));
    // A truncated module stops the walk without reading past its end.
    std::vector<uint32_t> cut(kelvane::gpu::fragment_shader().begin(), kelvane::gpu::fragment_shader().begin() + 7);
    // Seven words are the header and the first OpCapability, which is two words long, so the walk
    // lands on this one. It claims opcode 71 (0x47) and a length of 0xFFFF words, but is the last
    // word there is.
    cut.push_back(0xFFFF0047);
    EXPECT_EQ(kelvane::gpu::single_output_fragment_shader(cut).patched_id, 0u);
}

// OpCapability ClipDistance (opcode 17, capability 32) in a module.
bool uses_clip_distance(std::span<const uint32_t> words) {
    for (size_t at = 5; at < words.size() && (words[at] >> 16) != 0; at += words[at] >> 16) {
        // Comparing the whole first word checks length and opcode at once: OpCapability is always
        // two words long.
        if (words[at] == ((2u << 16) | 17u) && words[at + 1] == 32) {
            return true;
        }
    }
    return false;
}

TEST(ShaderModules, UnclippedVertexProgramsNeedNoClipDistances) {
    using namespace kelvane::gpu;
    EXPECT_TRUE(uses_clip_distance(cpu_vertex_shader()));
    EXPECT_TRUE(uses_clip_distance(raw_vertex_shader()));
    EXPECT_TRUE(uses_clip_distance(raw_vertex_check_shader()));
    // Vulkan accepts a module that declares ClipDistance only where the device has that feature
    // enabled, so the variants chosen with false must not carry the capability at all.
    EXPECT_FALSE(uses_clip_distance(cpu_vertex_shader(false)));
    EXPECT_FALSE(uses_clip_distance(raw_vertex_shader(false)));
    EXPECT_FALSE(uses_clip_distance(raw_vertex_check_shader(false)));
}

class Pipelines : public test_support::RendererTest {
protected:
    // Goes through the renderer that start() creates, so call it only after START_RENDERER_OR_SKIP
    // has let the test continue.
    Impl& impl() { return *renderer().impl(); }
};

// One key of each class the draw path asks for, built with validation on.
TEST_F(Pipelines, BuildsEveryKeyClass) {
    START_RENDERER_OR_SKIP();
    struct Case {
        const char* name;
        void (*fill)(PipelineKey&);
        bool needs_stencil = false;
        bool needs_dual_source = false;
        bool needs_depth_clamp = false;
    };
    const Case cases[] = {
        {"plain", [](PipelineKey&) {}},
        {"raw vertices", [](PipelineKey& k) { k.raw_vertices = true; }},
        {"blended", [](PipelineKey& k) { k.blend = true; k.source_factor = 2; k.destination_factor = 3; }},
        {"fixed colours", [](PipelineKey& k) { k.blend = true; k.source_factor = 10; k.destination_factor = 18; }},
        {"min and max", [](PipelineKey& k) { k.blend = true; k.equation = 4; }},
        {"depth", [](PipelineKey& k) { k.depth_test = true; k.depth_write = true; k.depth_function = 5; }},
        {"culled", [](PipelineKey& k) { k.cull = true; k.clockwise = true; }},
        {"tests", [](PipelineKey& k) { k.alpha_test = true; k.color_test = 5; k.color_mask = 0xFF; }},
        {"sixteen-bit shader blend", [](PipelineKey& k) {
             // A non-zero sixteen together with blending selects the shader's own blend, the same
             // rule that the specialisation test checks on the constants.
             k.sixteen = 1; k.blend = true; k.source_factor = 6; k.dither = true; k.dither_rows01 = 0x1234;
         }},
        {"4444 target", [](PipelineKey& k) { k.sixteen = 3; k.pixel_scale_x = 2; k.pixel_scale_y = 2; }},
        {"alpha only", [](PipelineKey& k) { k.write_mask = 8; k.alpha_mode = 4; }},
        {"stencil", [](PipelineKey& k) { k.stencil = 1 | (2 << 1) | (2 << 10); k.stencil_values = 0xFFFF01; },
         true},
        {"dual source", [](PipelineKey& k) { k.blend = true; k.source_factor = 2; k.alpha_mode = 3; }, false, true},
        {"depth clamp", [](PipelineKey& k) { k.depth_clamp = true; }, false, false, true},
    };
    for (const Case& c : cases) {
        PipelineKey key;
        c.fill(key);
        // A need counts as met when the case does not have it or the device offers it. The check
        // below works both ways: a supported key must build, and an unsupported one must give a
        // null handle instead of a validation error.
        const bool supported = (!c.needs_stencil || impl().depth_has_stencil) &&
                               (!c.needs_dual_source || impl().dual_source) &&
                               (!c.needs_depth_clamp || impl().depth_clamp);
        const VkPipeline pipeline = impl().build_pipeline(key);
        EXPECT_EQ(pipeline != VK_NULL_HANDLE, supported) << c.name;
        if (pipeline != VK_NULL_HANDLE) {
            // build_pipeline leaves the handle to its caller. One left alive when the device is
            // destroyed would be reported by the validation layer, and the fixture turns such a
            // message into a failure.
            vkDestroyPipeline(impl().device, pipeline, nullptr);
        }
    }
}

TEST_F(Pipelines, UnsupportedKeysGiveNoPipeline) {
    START_RENDERER_OR_SKIP();
    PipelineKey dual;
    dual.alpha_mode = 3;
    const VkShaderModule kept = impl().dual_source_module;
    // Taking the module away imitates a device without dual-source blending. The check that
    // follows is an EXPECT, which lets the test run on to put the handle back even when it fails.
    impl().dual_source_module = VK_NULL_HANDLE;
    EXPECT_EQ(impl().build_pipeline(dual), VK_NULL_HANDLE);
    impl().dual_source_module = kept;

    PipelineKey stencil_word;
    stencil_word.stencil = 2;  // no test bit, still a stencil key
    const bool had_stencil = impl().depth_has_stencil;
    impl().depth_has_stencil = false;
    EXPECT_EQ(impl().build_pipeline(stencil_word), VK_NULL_HANDLE);
    impl().depth_has_stencil = had_stencil;
}

TEST_F(Pipelines, FindCachesAndTakesOverPrewarmedPipelines) {
    START_RENDERER_OR_SKIP();
    PipelineKey key;
    key.blend = true;
    const VkPipeline first = impl().find_pipeline(key);
    ASSERT_NE(first, VK_NULL_HANDLE);
    EXPECT_EQ(impl().find_pipeline(key), first);
    PipelineKey other;
    // Asking for another key in between means the next lookup of the first one cannot be answered
    // by merely remembering the latest key.
    EXPECT_NE(impl().find_pipeline(other), first);
    EXPECT_EQ(impl().find_pipeline(key), first);  // from the map this time
    // Two distinct keys were built; the repeated lookups add nothing.
    EXPECT_EQ(impl().pipeline_stats.made_total, 2u);
    EXPECT_TRUE(impl().pipeline_stats.keys_changed);

    PipelineKey warmed;
    warmed.cull = true;
    const VkPipeline built = impl().build_pipeline(warmed);
    ASSERT_NE(built, VK_NULL_HANDLE);
    impl().prewarm->started = true;
    // Plays the prewarm's part by hand. From here the pipeline belongs to the renderer, so the
    // test does not destroy it.
    impl().prewarm->pipelines.emplace(warmed, built);
    EXPECT_EQ(impl().find_pipeline(warmed), built);
    // The entry must leave the prewarm's map when it is taken over, so that the handle has one
    // owner.
    EXPECT_TRUE(impl().prewarm->pipelines.empty());
    EXPECT_EQ(impl().pipeline_stats.from_prewarm, 1u);
    EXPECT_EQ(impl().find_pipeline(other), impl().find_pipeline(other));
    // The prewarm's map is empty by now, so this answer comes from the renderer's own cache, and
    // from_prewarm stays at 1. A pipeline taken over is not counted in made_total either.
    EXPECT_EQ(impl().find_pipeline(warmed), built);
    EXPECT_EQ(impl().pipeline_stats.from_prewarm, 1u);
    EXPECT_EQ(impl().pipeline_stats.made_total, 2u);
}

TEST(DrawState, SameStateComparesBlendConstantsAsNumbers) {
    Impl::DrawState a;
    Impl::DrawState b;
    EXPECT_TRUE(Impl::same_state(a, b));
    // The opposite of PipelineKey, which tells the two zeros apart by their bits: here they are
    // the same blend constant.
    b.blend_constants[0] = -0.0f;
    EXPECT_TRUE(Impl::same_state(a, b));
    // Both sides hold the same NaN, yet NaN never equals itself as a number, so the states count
    // as different.
    a.blend_constants[1] = b.blend_constants[1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(Impl::same_state(a, b));
    Impl::DrawState c;
    c.push.view_z[3] = 1.0f;
    EXPECT_FALSE(Impl::same_state(Impl::DrawState{}, c));
    // Clears the push value set above, so that the uniform offset is the one difference left.
    c = {};
    c.uniform_offsets[2] = 256;
    EXPECT_FALSE(Impl::same_state(Impl::DrawState{}, c));
}

}  // namespace
