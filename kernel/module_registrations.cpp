// The modules of the layers above the kernel that bind nothing yet. Every
// import they would serve is bound to a logging stub by the installation.
#include "kernel/module_registrations.h"

#include "audio/sas_handlers.h"
#include "audio/sce_audio.h"
#include "audio/sink.h"

namespace kelvane {

// The sound part of the media module: the sink opens before the sceAudio
// and sceSasCore handlers are bound.
void register_media(HleRegistrar& registrar) {
    audio::AudioSink::instance().initialize();
    audio::register_sce_audio(registrar);
    audio::register_sas_core(registrar);
}
void register_mpeg(HleRegistrar&) {}
void register_psmfplayer(HleRegistrar&) {}
void register_psmf(HleRegistrar&) {}
void register_net_offline(HleRegistrar&) {}
void register_utility(HleRegistrar&, const std::filesystem::path&) {}
void register_adhoc(HleRegistrar&) {}

}  // namespace kelvane
