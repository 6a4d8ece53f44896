/*
 * Draws the Audio tab and turns the volume and mute settings into the one gain the sink plays at.
 * A changed row updates the current settings, hands the sink a gain recomputed from both values,
 * and then saves.
 */
#include "menu/audio_page.h"

#include <imgui.h>

#include <algorithm>

#include "audio/sink.h"
#include "config/store.h"
#include "ui/kit.h"

namespace kelvane::ui {

// Mute wins over volume but leaves the stored number alone, so unmuting brings the old loudness
// back. Volumes above 100 count as 100: 45 gives 0.45, 150 gives 1.0.
float audio_gain(uint32_t volume, bool mute) {
    return mute ? 0.0f : static_cast<float>(std::min<uint32_t>(volume, 100)) / 100.0f;
}

void apply_audio_gain() {
    const settings::Settings& s = settings::current();
    audio::AudioSink::instance().set_volume(audio_gain(s.volume, s.mute));
}

void audio_page(MenuState& state) {
    settings::Settings& s = settings::current();
    const bool device = audio::AudioSink::instance().has_device();

    section("Output");
    // The slider works on a clamped copy. A stored 150 shows as 100 and is rewritten only once the
    // slider moves.
    int volume = static_cast<int>(std::min<uint32_t>(s.volume, 100));
    dump_row("Volume");
    if (slider_row("Volume", volume, 0, 100, 5, "%d%%",
                   audio_row_options(device, "audio.volume", "Loudness of everything the game plays."))) {
        s.volume = static_cast<uint32_t>(volume);
        apply_audio_gain();
        settings::save();
    }
    dump_row("Mute");
    if (toggle_row("Mute", s.mute,
                   audio_row_options(device, "audio.mute", "Silence the game without losing the volume setting."))) {
        s.mute = !s.mute;
        apply_audio_gain();
        settings::save();
    }
    dump_row("Device");
    info_row("Device", !device         ? "None"
                       : state.paused ? "44100 Hz stereo, paused while this menu is open"
                                      : "44100 Hz stereo");
    ImGui::Dummy(ImVec2(0, px() / 2));
    RowOptions restore;
    restore.help = "Full volume, not muted.";
    restore.disabled = !device;
    dump_row("Restore audio defaults");
    if (button_row("Restore audio defaults", restore, kLabelColour)) {
        // Both keys even where a variable set them: the button promises
        // full volume, not muted.
        s.volume = settings::defaults().volume;
        // The game's own options on this tab are reset before the save, so one save covers
        // everything.
        s.mute = settings::defaults().mute;
        apply_audio_gain();
        reset_game_options(kAudioTab);
        settings::save();
    }
    game_option_rows(kAudioTab);
}

}  // namespace kelvane::ui
