// The Audio tab of the in-game menu: the volume, the mute switch and the
// output device, applied to the audio sink as they change.
#pragma once

#include "menu/menu_state.h"

namespace kelvane::ui {

void audio_page(MenuState& state);

// The sink's gain for these settings: nothing while muted.
float audio_gain(uint32_t volume, bool mute);
// Hands the current settings' gain to the audio sink.
void apply_audio_gain();

}  // namespace kelvane::ui
