// The audio-capture switch (VESK_AUDIO_WAV): wraps the audio output functions
// to write what the game plays into WAV files aligned to the guest clock,
// the mix of all channels and one file per channel.
#pragma once

namespace kelvane {

class HleRegistrar;

// Does nothing while VESK_AUDIO_WAV is unset or empty; every wrapper calls
// the handler it replaced, so the sound output itself is unchanged.
void register_audio_capture(HleRegistrar& registrar);

}  // namespace kelvane
