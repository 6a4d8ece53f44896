// The emulated GE: its register file and the interpreter that walks a guest
// display list one command word at a time. Registers persist from one list to
// the next, as on the hardware; draws, block transfers and signals leave
// through the sinks the GE HLE layer installs for each run.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "gpu/ge/draw_records.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu {

class GeState {
public:
    // Runs commands from pc until the end command, the stall address (0 for
    // none), an address outside guest memory, the command cap or the vertex
    // cap; returns the
    // address at which it stopped. finished is set only by the end command.
    // Guest-memory errors of the checked loads pass to the caller.
    uint32_t execute(const ambrel::GuestMemory& memory, uint32_t pc, uint32_t stall, bool& finished);

    // "GE commands ignored: <N> distinct" and one line per command key, on
    // the standard output; nothing when no command was ignored.
    static void report_ignored_commands();

    // Commands one run executes at most, so that a list that loops forever
    // hands control back.
    static constexpr uint32_t kMaxCommandsPerRun = 2'000'000;
    // Vertices one run reads or makes at most (draws count what they ask
    // for, patches their control points and samples). The command cap alone
    // lets a short loop of the largest draws run for minutes; this is several
    // frames of the hardware's best rate, far above what a real list draws in
    // one run. The run stops after the draw that reaches it, as at the
    // command cap, and says so once.
    static constexpr uint64_t kMaxVerticesPerRun = 2'000'000;
    // Nested calls a list may hold; real lists stay far below it. A list that
    // goes deeper is stopped, so a list that calls itself cannot grow the
    // stack without end.
    static constexpr uint32_t kMaxCallDepth = 64;

    uint32_t raw[256] = {};

    uint32_t framebuffer_address = 0;
    uint32_t framebuffer_width = 512;
    uint32_t framebuffer_format = 0;
    uint32_t depth_address = 0;
    uint32_t depth_width = 512;

    TextureState texture;
    BlendState blend;
    DepthState depth;
    AlphaTestState alpha_test;
    StencilState stencil;
    uint32_t color_mask = 0;
    uint32_t alpha_mask = 0;
    uint32_t texture_map_mode = 0;
    uint32_t texture_projection_mode = 0;
    uint32_t shade_light_u = 0;
    uint32_t shade_light_v = 0;
    ColorTestState color_test;
    DitherState dither;
    bool depth_clamp = false;
    ViewportState viewport;
    bool cull_enabled = false;
    bool front_face = false;
    bool clear_mode = false;
    uint32_t clear_flags = 0;
    uint32_t material_ambient = 0xFFFFFFFF;
    bool lighting_enabled = false;
    LightingState lighting;
    FogState fog;
    uint64_t light_generation = 1;
    uint64_t material_generation = 1;

    uint32_t vertex_type = 0;
    uint32_t vertex_address = 0;
    uint32_t index_address = 0;
    uint32_t base = 0;
    uint32_t offset = 0;

    float world[16] = {};
    float view[16] = {};
    float projection[16] = {};
    float texture_matrix[16] = {};
    float bones[96] = {};  // eight 4x3 matrices of 12 floats, in upload order

    uint32_t world_index = 0;
    uint32_t view_index = 0;
    uint32_t view_select_address = 0;  // address of the latest 0x3C command
    uint32_t projection_index = 0;
    uint32_t texture_index = 0;
    uint32_t bone_index = 0;

    std::vector<uint32_t> call_stack;

    // Vertex work of the current run, against kMaxVerticesPerRun.
    uint64_t run_vertices = 0;

    DrawCall draw;

    std::function<void(const DrawCall&)> draw_sink;
    std::function<void(uint32_t code, uint32_t pc)> signal_sink;
    std::function<void(const BlockTransfer&)> transfer_sink;

    uint64_t draws = 0;
    uint64_t vertices = 0;
    uint64_t ignored = 0;

    bool gpu_decode = false;
    bool check_gpu_decode = false;

private:
    void handle_command(const ambrel::GuestMemory& memory, uint32_t command, uint32_t argument);
    void trace_unhandled(uint32_t key, uint32_t argument);
    void block_transfer(uint32_t argument);
    // Pushes a return address; false when the list is already as deep as
    // it may go.
    bool push_call(uint32_t return_address, uint32_t at);

    void draw_primitive(const ambrel::GuestMemory& memory, uint32_t argument);
    void draw_patch(const ambrel::GuestMemory& memory, uint32_t command, uint32_t argument);
    void fill_draw_state(DrawCall& call) const;

    // One sample of a patch in one direction: the first of the four control
    // points that shape it and their weights.
    struct PatchSample {
        uint32_t first = 0;
        float weight[4] = {};
    };

    // Scratch of the patch evaluation, kept for its capacity.
    std::vector<uint32_t> control_point_list;
    std::vector<Vertex> control_points;
    std::vector<PatchSample> u_samples;
    std::vector<PatchSample> v_samples;
};

// The recent DMA copies out of VRAM, newest last, for the frame-buffer
// texture trace. Addresses are kept masked to the guest address space.
void note_vram_copy(uint32_t destination, uint32_t source, uint32_t size);
bool find_vram_copy(uint32_t address, uint32_t& source, uint32_t& destination);

}  // namespace kelvane::gpu
