// The audio-capture switch: wraps the audio output functions to record what
// the game plays.
#pragma once

namespace kelvane {

class HleRegistrar;

void register_audio_capture(HleRegistrar& registrar);

}  // namespace kelvane
