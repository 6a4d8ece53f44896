// The media module's registration: the bootstrap first, so the window exists
// before any guest code runs, then the display, controller, GE and audio
// functions, in the order their names are bound.
#include "audio/sas_handlers.h"
#include "audio/sce_audio.h"
#include "audio/sink.h"
#include "media/bootstrap.h"
#include "media/handlers.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "movie/mpeg.h"

namespace kelvane {

namespace {

using namespace gpu::media;

// Library names the functions are bound under. They are shared constants because sceDisplay is
// needed by two of the helpers below.
constexpr const char* kDisplay = "sceDisplay";
constexpr const char* kCtrl = "sceCtrl";
constexpr const char* kGe = "sceGe_user";

void register_display_ctrl(HleRegistrar& registrar) {
    registrar.add(kDisplay, "sceDisplaySetMode", display_set_mode);
    registrar.add(kDisplay, "sceDisplaySetFrameBuf", display_set_frame_buf);

    // Bound to the shared stub: the threshold argument is never read and the game is told 0.
    registrar.add(kCtrl, "sceCtrlSetIdleCancelThreshold", return_zero);
    registrar.add(kCtrl, "sceCtrlSetSamplingCycle", ctrl_set_sampling_cycle);
    registrar.add(kCtrl, "sceCtrlSetSamplingMode", ctrl_set_sampling_mode);
    registrar.add(kCtrl, "sceCtrlReadBufferPositive", ctrl_read_buffer_positive);
    registrar.add(kCtrl, "sceCtrlPeekBufferPositive", ctrl_peek_buffer_positive);
    registrar.add(kCtrl, "sceCtrlPeekLatch", ctrl_peek_latch);
    registrar.add(kCtrl, "sceCtrlReadLatch", ctrl_read_latch);
}

// The rest of sceDisplay is kept apart from its first two functions so that the sceCtrl names are
// bound between them; merging the two helpers would change the binding order.
void register_vblank_waits(HleRegistrar& registrar) {
    registrar.add(kDisplay, "sceDisplayWaitVblankStart", display_wait_vblank_start);
    // Both names get the same handler, so a wait ends in the same way under either.
    registrar.add(kDisplay, "sceDisplayWaitVblankStartCB", display_wait_vblank_start);
    registrar.add(kDisplay, "sceDisplayWaitVblankStartMultiCB", display_wait_vblank_start_multi);
    registrar.add(kDisplay, "sceDisplayWaitVblank", display_wait_vblank);
    registrar.add(kDisplay, "sceDisplayGetFramePerSec", display_get_frame_per_sec);
    registrar.add(kDisplay, "sceDisplayGetFrameBuf", display_get_frame_buf);
    registrar.add(kDisplay, "sceDisplayGetCurrentHcount", display_get_current_hcount);
    registrar.add(kDisplay, "sceDisplayIsVblank", display_is_vblank);
    registrar.add(kDisplay, "sceDisplayGetVcount", display_get_vcount);
}

void register_ge(HleRegistrar& registrar) {
    registrar.add(kGe, "sceGeEdramGetAddr", ge_edram_get_addr);
    registrar.add(kGe, "sceGeEdramGetSize", ge_edram_get_size);
    // The requested translation is dropped, and the address and size calls above go on answering
    // with their fixed constants.
    registrar.add(kGe, "sceGeEdramSetAddrTranslation", return_zero);
    registrar.add(kGe, "sceGeSetCallback", ge_set_callback);
    registrar.add(kGe, "sceGeUnsetCallback", ge_unset_callback);
    registrar.add(kGe, "sceGeListEnQueue", ge_list_enqueue);
    // Head and tail share one handler: a list runs inside its enqueue call, so its place in a
    // queue would not change when it starts.
    registrar.add(kGe, "sceGeListEnQueueHead", ge_list_enqueue);
    registrar.add(kGe, "sceGeListUpdateStallAddr", ge_list_update_stall_addr);
    registrar.add(kGe, "sceGeListSync", ge_list_sync);
    registrar.add(kGe, "sceGeDrawSync", ge_draw_sync);
    // Break and continue only report 0. Lists run to their end or their stall address within the
    // enqueue and stall-update calls, so none is in the middle of running when the game calls
    // these.
    registrar.add(kGe, "sceGeBreak", return_zero);
    registrar.add(kGe, "sceGeContinue", return_zero);
}

// The audio sink opens before the sceAudio and sceSasCore handlers, which
// live in audio/, are bound.
void register_audio(HleRegistrar& registrar) {
    audio::AudioSink::instance().initialize();
    audio::register_sce_audio(registrar);
    audio::register_sas_core(registrar);
}

}  // namespace

// The calls below set the binding order across the helpers, so a new group of functions belongs at
// the place where its names should be bound.
void register_media(HleRegistrar& registrar) {
    gpu::ensure_shell_and_backend();
    register_display_ctrl(registrar);
    register_vblank_waits(registrar);
    register_ge(registrar);
    register_audio(registrar);
    // The movie decoder shows its pictures through the display module.
    movie::set_show_picture_hook(show_cpu_picture_in_vram);
}

}  // namespace kelvane
