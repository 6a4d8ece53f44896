// The handlers of the media module, for its registration and its tests.
// Each takes its arguments from the guest's argument registers and ends the
// call through the kernel.
#pragma once

#include <cstdint>
#include <string_view>

namespace ambrel {
class Runtime;
struct AllegrexContext;
}  // namespace ambrel

namespace kelvane::gpu {
class GeBackend;
}

namespace kelvane::gpu::media {

using ambrel::AllegrexContext;
using ambrel::Runtime;

// The guest's argument registers.
inline constexpr int kA0 = 4;
inline constexpr int kA1 = 5;
inline constexpr int kA2 = 6;

inline constexpr uint32_t kVramBase = 0x04000000;
// The 32-bit 8888 pixel format of frame buffers and pictures.
inline constexpr uint32_t kPixel8888 = 3;

inline bool in_vram(uint32_t address) { return (address & 0x1F000000) == kVramBase; }

// Hands the backend a 32-bit picture the processor wrote at `address`, rows
// `buffer_width` pixels apart; nothing when the rows do not lie whole in
// guest memory.
void upload_picture(Runtime& runtime, GeBackend& backend, uint32_t address, uint32_t width, uint32_t height,
                    uint32_t buffer_width);

// Shared by the functions that accept anything and do nothing.
void return_zero(Runtime& runtime, AllegrexContext& context);

// sceGe_user (ge_hle.cpp).
void ge_edram_get_addr(Runtime& runtime, AllegrexContext& context);
void ge_edram_get_size(Runtime& runtime, AllegrexContext& context);
void ge_set_callback(Runtime& runtime, AllegrexContext& context);
void ge_unset_callback(Runtime& runtime, AllegrexContext& context);
void ge_list_enqueue(Runtime& runtime, AllegrexContext& context);
void ge_list_update_stall_addr(Runtime& runtime, AllegrexContext& context);
void ge_list_sync(Runtime& runtime, AllegrexContext& context);
void ge_draw_sync(Runtime& runtime, AllegrexContext& context);

// sceDisplay (display.cpp).
void display_set_mode(Runtime& runtime, AllegrexContext& context);
void display_set_frame_buf(Runtime& runtime, AllegrexContext& context);
void display_get_frame_buf(Runtime& runtime, AllegrexContext& context);
void display_wait_vblank_start(Runtime& runtime, AllegrexContext& context);
void display_wait_vblank_start_multi(Runtime& runtime, AllegrexContext& context);
void display_wait_vblank(Runtime& runtime, AllegrexContext& context);
void display_get_frame_per_sec(Runtime& runtime, AllegrexContext& context);
void display_get_current_hcount(Runtime& runtime, AllegrexContext& context);
void display_is_vblank(Runtime& runtime, AllegrexContext& context);
void display_get_vcount(Runtime& runtime, AllegrexContext& context);

// sceCtrl (ctrl.cpp).
void ctrl_set_sampling_cycle(Runtime& runtime, AllegrexContext& context);
void ctrl_set_sampling_mode(Runtime& runtime, AllegrexContext& context);
void ctrl_peek_buffer_positive(Runtime& runtime, AllegrexContext& context);
void ctrl_read_buffer_positive(Runtime& runtime, AllegrexContext& context);
void ctrl_peek_latch(Runtime& runtime, AllegrexContext& context);
void ctrl_read_latch(Runtime& runtime, AllegrexContext& context);

// One line of the pacing trace (VESK_TRACE_PACING); a negative value is left
// out of the line.
void trace_pacing(std::string_view name, long long value);

// Parks the calling thread until the vblank that brings the count down to
// one (0 and 1 wait for the next); it resumes with `result`.
void wait_vblanks(AllegrexContext& context, int32_t count, uint32_t result);

// The process-wide values of each handler family back to their start.
void reset_ge_for_tests();
void reset_display_for_tests();
void reset_ctrl_for_tests();

}  // namespace kelvane::gpu::media
