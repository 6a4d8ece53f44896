#include "diagnostics/audio_capture.h"

#include "kernel/registrar.h"

namespace kelvane {

// Audio capture is not part of this build yet: no wrapper is installed.
void register_audio_capture(HleRegistrar&) {}

}  // namespace kelvane
