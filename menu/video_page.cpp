/*
 * Draws the rows of the Video tab and applies a change in the same call that draws the row. A row
 * shows the value from the live settings; when it reports a step, the code writes the new value
 * there, hands it to whichever of shell, backend or renderer uses it, and saves. Rows for
 * abilities the running backend, renderer or shell lacks are left out. The backend, renderer and
 * game rate are reached through replaceable function pointers, asked again on each draw. The
 * stepping and labelling helpers outside the anonymous namespace depend only on their arguments.
 */
#include "menu/video_page.h"

#include <imgui.h>

#include <cmath>
#include <string>
#include <vector>

#include "config/game_profile.h"
#include "config/store.h"
#include "config/user_data_folder.h"
#include "gpu/ge/backend.h"
#include "media/bootstrap.h"
#include "gpu/pacing/pacing.h"
#include "gpu/perf/perf.h"
#include "gpu/vulkan/renderer.h"
#include "ui/kit.h"
#include "ui/layer.h"
#include "menu/font_rows.h"
#include "menu/texture_pack_screen.h"

namespace kelvane::ui {

namespace {

// Spelled as bytes so that the text does not depend on the encoding the source is compiled with.
constexpr const char* kTimes = "\xC3\x97";

// The one shared instance, filled with the running program's sources on first use. It is returned
// by reference so that set_video_sources can replace it.
VideoSources& sources() {
    static VideoSources s = default_video_sources();
    return s;
}

// Rounds to the nearest whole number, so 59.94 is shown as "60".
std::string rounded(double value) {
    return std::to_string(std::lround(value));
}

std::string size_text(uint32_t width, uint32_t height) {
    return std::to_string(width) + kTimes + std::to_string(height);
}

const char* on_off(bool on) {
    return on ? "On" : "Off";
}

const char* sharp_smooth(bool sharp) {
    return sharp ? "Sharp" : "Smooth";
}

// Reports the row to dump_row under the same label before drawing it. The result is the step the
// player asked for, and 0 means no change.
int choice(const char* label, const std::string& value, const RowOptions& options) {
    dump_row(label);
    return choice_row(label, value, options);
}

// 1..4 give 45, 60, 90, 120; the rest have no fixed rate.
double fixed_rate(uint32_t value) {
    // The zeros at 0 and 5 stand for the game's own rate and the display's, which callers must
    // handle themselves. The range test keeps a larger stored number from reading past the table.
    static constexpr double kRates[] = {0, 45, 60, 90, 120, 0};
    return value < 6 ? kRates[value] : 0;
}

struct AspectChoice {
    settings::Aspect aspect;
    const char* label;
};

// Original is put in first without a condition, so the list is not empty and index 0 is a valid
// fallback. Stretch can only be at index 1 and Fill only at the back, which the help text in
// picture_rows relies on.
std::vector<AspectChoice> offered_aspects(host::Shell& shell) {
    std::vector<AspectChoice> offered{{settings::Aspect::original, "Original"}};
    if (shell.supports_aspect(settings::Aspect::stretch)) {
        offered.push_back({settings::Aspect::stretch, "Stretch"});
    }
    if (gpu::VulkanRenderer::supports_fill() && shell.supports_aspect(settings::Aspect::fill)) {
        offered.push_back({settings::Aspect::fill, "Fill"});
    }
    return offered;
}

void picture_rows(host::Shell& shell, settings::Settings& s) {
    gpu::GeBackend* backend = sources().backend();
    if (backend != nullptr && backend->supports_internal_scale()) {
        const auto target = backend->target_size();
        // The size after the scale is what the backend draws at now, so Auto also shows real
        // numbers.
        const std::string value = (s.internal_scale == 0 ? std::string("Auto") : kTimes + std::to_string(s.internal_scale)) +
                                  "   " + size_text(target[0], target[1]);
        // The help text breaks its literals after the escaped bytes because a hex escape takes in
        // as many hex digits as follow; a "1" directly behind it would become part of the escape.
        const int d = choice("Resolution", value,
                             settings_row_options("video.internal_scale",
                                                  "Auto draws the game at the window's own size and follows it (at "
                                                  "most 1632 lines). \xC3\x97" "1 to \xC3\x97" "6 draw 272 lines per step, "
                                                  "480\xC3\x97" "272 times the step unless the aspect ratio is Fill. "
                                                  "Higher is sharper and needs more from the GPU."));
        if (d != 0) {
            s.internal_scale = internal_scale_step(s.internal_scale, d);
            backend->set_internal_scale(s.internal_scale);
            settings::save();
        }
    }

    // With two states the direction does not matter, so a step either way flips the value. The
    // other two-state rows work the same.
    if (choice("Display", s.fullscreen ? "Fullscreen" : "Window",
               settings_row_options("video.fullscreen", "Fill the screen, or play in a window you can resize.")) != 0) {
        s.fullscreen = !s.fullscreen;
        shell.set_fullscreen(s.fullscreen);
        settings::save();
    }

    RowOptions window = settings_row_options("video.window_scale", "The window's size, in multiples of the PSP's screen.");
    if (s.fullscreen) {
        window.disabled = true;
        window.note = "Fullscreen";
    }
    const int d = choice("Window size",
                         kTimes + std::to_string(s.window_scale) + "   " +
                             size_text(480 * s.window_scale, 272 * s.window_scale),
                         window);
    if (d != 0) {
        // Wraps within 1 to 4 through the low two bits. From 4 a step of +1 gives (3 + 1) & 3 = 0,
        // so 1; from 1 a step of -1 wraps the unsigned value, whose low bits are 3, so 4.
        s.window_scale = ((s.window_scale - 1 + static_cast<uint32_t>(d)) & 3u) + 1;
        shell.set_window_scale(s.window_scale);
        settings::save();
    }

    const std::vector<AspectChoice> offered = offered_aspects(shell);
    // The help describes only the aspects on offer, so it is built from the list.
    std::string help = "Original keeps the PSP's shape with black bars at the sides or top.";
    if (offered.size() > 1 && offered[1].aspect == settings::Aspect::stretch) {
        help += " Stretch fills the window by stretching the picture.";
    }
    if (offered.back().aspect == settings::Aspect::fill) {
        help += " Fill widens (or narrows) the game's view to the window's shape, keeping its height, and keeps the "
                "interface in the PSP's proportions.";
    }
    int position = 0;
    // The stored aspect may not be usable here. The row then shows the one usable_aspect gives, or
    // Original when the list lacks that too; the stored setting stays as it is until the player
    // steps.
    const settings::Aspect usable = gpu::VulkanRenderer::usable_aspect(s.aspect);
    for (size_t i = 0; i < offered.size(); ++i) {
        if (offered[i].aspect == usable) {
            position = static_cast<int>(i);
        }
    }
    const int step = choice("Aspect ratio", offered[static_cast<size_t>(position)].label,
                            settings_row_options("video.aspect", std::move(help)));
    dump_choices(offered);
    if (step != 0) {
        // The step counts from the aspect shown, not from the stored one.
        s.aspect = offered[static_cast<size_t>(wrap_index(position, step, static_cast<int>(offered.size())))].aspect;
        shell.set_aspect(s.aspect);
        settings::save();
    }

    if (choice("Scaling filter", sharp_smooth(s.sharp_screen),
               settings_row_options("video.sharp_screen", "How the finished picture is scaled to the window: smooth "
                                                          "(bilinear) or sharp (nearest pixel).")) != 0) {
        s.sharp_screen = !s.sharp_screen;
        shell.set_sharp_screen(s.sharp_screen);
        settings::save();
    }

    if (gpu::VulkanRenderer* renderer = sources().renderer()) {
        if (choice("Texture filter", sharp_smooth(s.sharp_textures),
                   settings_row_options("video.sharp_textures", "How the game's textures are sampled: smooth "
                                                                "(bilinear) or sharp (nearest texel).")) != 0) {
            s.sharp_textures = !s.sharp_textures;
            renderer->set_sharp_textures(s.sharp_textures);
            settings::save();
        }
    }
    if (gpu::VulkanRenderer* renderer = sources().renderer()) {
        RowOptions pack = settings_row_options(
            "video.texture_pack", std::string("Draws an HD texture pack (textures.ini and its images) from textures/") +
                                      game().disc_id + " in the data folder instead of the game's textures.");
        // A note already set by settings_row_options is kept, and the pack's status only fills an
        // empty one.
        if (pack.note.empty()) {
            pack.note = texture_pack_note(renderer->texture_pack_status(), renderer->texture_pack_folder());
        }
        if (choice("Texture pack", on_off(s.texture_pack), pack) != 0) {
            s.texture_pack = !s.texture_pack;
            renderer->set_texture_pack(s.texture_pack);
            settings::save();
        }
    }
    if (sources().renderer() != nullptr) {
        dump_row("[texture pack rows]");
        texture_pack_rows();
    }
}

// The two frame-rate rows, called only when the shell can interpolate frames. The numeric value of
// the setting is the index used by frame_rate_label, frame_rate_step and fixed_rate.
void frame_rate_rows(host::Shell& shell, settings::Settings& s) {
    const double rate = sources().game_rate();
    auto value = static_cast<uint32_t>(s.frame_rate);
    RowOptions options =
        settings_row_options("video.frame_rate", "Frames between the game's " + rounded(rate) +
                                                     " a second, blending its movement. Steps down by itself rather "
                                                     "than slow the game.");
    // A row that is already disabled keeps its own note instead of getting this one.
    if (s.unthrottled && !options.disabled) {
        options.disabled = true;
        options.note = "Game speed is Unlimited";
    }
    const float refresh = shell.display_refresh();
    std::string text = frame_rate_label(value, rate);
    // A refresh of 0 or less counts as unknown, and the label then stays without a number.
    if (value == 5 && refresh > 0) {
        text += "  " + rounded(refresh) + " Hz";
    }
    if (value != 0 && !options.disabled) {
        const double now = shell.frame_rate_now();
        const double chosen = value == 5 ? refresh : fixed_rate(value);
        // Half a frame of tolerance keeps small differences quiet: 59.94 against a chosen 60 shows
        // nothing, while 45 adds "(running at 45)". With Match display and an unknown refresh,
        // chosen is not positive and nothing is added for a running game either.
        if (now + 0.5 < chosen) {
            text += " (running at " + rounded(now) + ")";
            // Tells the two causes apart. With Vsync on, a choice of 120 and a 60 Hz display,
            // running at 60 means the display is the limit. On a 144 Hz display, running at 60
            // means the rate was lowered.
            options.help = s.present_mode == settings::PresentMode::vsync && refresh > 0 && refresh <= now + 0.5
                               ? "With Vsync on, no faster than the display refreshes."
                               : "Lowered to keep the game at full speed; it tries the chosen rate again later.";
        }
    }
    const int d = choice("Frame rate", text, options);
    if (d != 0) {
        s.frame_rate = static_cast<settings::FrameRate>(frame_rate_step(value, d, rate));
        shell.set_frame_rate(s.frame_rate);
        settings::save();
    }

    RowOptions behind = settings_row_options(
        "video.frame_rate_auto", "On lowers the frame rate by itself when presenting that often would slow the game. "
                                 "Off keeps the chosen rate, and the game may then run below full speed.");
    // Reads the setting after the row above may have changed it, so this row follows within the
    // same draw.
    if (s.unthrottled || s.frame_rate == settings::FrameRate::fps30) {
        behind.disabled = true;
    }
    if (choice("Lower when behind", on_off(s.frame_rate_auto), behind) != 0) {
        s.frame_rate_auto = !s.frame_rate_auto;
        shell.set_frame_rate_auto(s.frame_rate_auto);
        settings::save();
    }
}

void timing_rows(host::Shell& shell, settings::Settings& s) {
    struct Mode {
        settings::PresentMode mode;
        const char* label;
    };
    // Vsync is listed without asking the shell, so index 0 exists and is shown when the stored
    // mode is not supported.
    std::vector<Mode> modes{{settings::PresentMode::vsync, "On"}};
    if (shell.supports_present_mode(settings::PresentMode::mailbox)) {
        modes.push_back({settings::PresentMode::mailbox, "Off (mailbox)"});
    }
    if (shell.supports_present_mode(settings::PresentMode::immediate)) {
        modes.push_back({settings::PresentMode::immediate, "Off (immediate)"});
    }
    int position = 0;
    for (size_t i = 0; i < modes.size(); ++i) {
        if (modes[i].mode == s.present_mode) {
            position = static_cast<int>(i);
        }
    }
    const int d = choice("Vsync", modes[static_cast<size_t>(position)].label,
                         settings_row_options("video.present_mode", "On waits for the display's refresh and never "
                                                                    "tears. Off shows each frame at once; the game's "
                                                                    "speed is the same either way."));
    if (d != 0) {
        s.present_mode = modes[static_cast<size_t>(wrap_index(position, d, static_cast<int>(modes.size())))].mode;
        shell.set_present_mode(s.present_mode);
        settings::save();
    }

    if (shell.supports_frame_interpolation()) {
        frame_rate_rows(shell, s);
    }

    if (choice("Game speed", s.unthrottled ? "Unlimited" : "Normal",
               settings_row_options("video.unthrottled", "Normal holds the game to real time. Unlimited lets it run "
                                                         "as fast as frames can be drawn, which also speeds up the "
                                                         "game.")) != 0) {
        // Storing the value is the whole change here: no setter is called, and
        // restore_video_defaults calls none for it either.
        s.unthrottled = !s.unthrottled;
        settings::save();
    }

    RowOptions fast = settings_row_options(
        "video.fast_loading", "Lets the game run ahead of real time while it loads and is silent, so loads take as "
                              "long as the computer needs. Never during play, sound, movies or ad hoc play.");
    if (s.unthrottled && !fast.disabled) {
        fast.disabled = true;
        fast.note = "Game speed is Unlimited";
    }
    // This row uses toggle_row, which bypasses choice, so it has to report itself to dump_row.
    dump_row("Fast loading");
    if (toggle_row("Fast loading", s.fast_loading, fast)) {
        s.fast_loading = !s.fast_loading;
        settings::save();
    }

    if (shell.supports_perf_overlay()) {
        static constexpr const char* kLabels[] = {"Off", "Overlay", "Overlay and log", "Log only"};
        // The mask keeps a larger stored number inside the four labels. The step below wraps the
        // same way: 0 with -1 gives 3, "Log only".
        const int step = choice("Performance", kLabels[s.performance & 3u],
                                settings_row_options("video.performance",
                                                     "Frame times and speed in the top-left corner, and a [perf] "
                                                     "line per second on the console. F3 shows or hides the "
                                                     "overlay."));
        if (step != 0) {
            s.performance = (s.performance + static_cast<uint32_t>(step)) & 3u;
            shell.set_perf_overlay(perf::options_for(s.performance).overlay);
            settings::save();
        }
    }
}

// Works in two passes: first the defaults are copied into the settings, then the resulting values
// are applied. The second pass reads the settings rather than the defaults, so a value that was
// not copied is applied as it stands.
void restore_video_defaults(host::Shell& shell, settings::Settings& s) {
    const settings::Settings& d = settings::defaults();
    gpu::GeBackend* backend = sources().backend();
    gpu::VulkanRenderer* renderer = sources().renderer();
    const bool scale = backend != nullptr && backend->supports_internal_scale();
    const bool interpolation = shell.supports_frame_interpolation();
    const bool perf_overlay = shell.supports_perf_overlay();
    // A setting that something overrides keeps its value. The key must be the one its row uses.
    const auto copy = [](const char* key, auto& to, const auto& from) {
        if (settings::overridden_by(key).empty()) {
            to = from;
        }
    };
    // Settings whose rows are not shown on this machine are left alone, so the button changes
    // nothing the player cannot see on the page.
    if (scale) copy("video.internal_scale", s.internal_scale, d.internal_scale);
    copy("video.fullscreen", s.fullscreen, d.fullscreen);
    copy("video.window_scale", s.window_scale, d.window_scale);
    copy("video.aspect", s.aspect, d.aspect);
    copy("video.sharp_screen", s.sharp_screen, d.sharp_screen);
    if (renderer != nullptr) {
        copy("video.sharp_textures", s.sharp_textures, d.sharp_textures);
        copy("video.texture_pack", s.texture_pack, d.texture_pack);
    }
    copy("video.present_mode", s.present_mode, d.present_mode);
    if (interpolation) {
        copy("video.frame_rate", s.frame_rate, d.frame_rate);
        copy("video.frame_rate_auto", s.frame_rate_auto, d.frame_rate_auto);
    }
    copy("video.unthrottled", s.unthrottled, d.unthrottled);
    copy("video.fast_loading", s.fast_loading, d.fast_loading);
    if (perf_overlay) copy("video.performance", s.performance, d.performance);

    if (scale) {
        backend->set_internal_scale(s.internal_scale);
    }
    shell.set_fullscreen(s.fullscreen);
    shell.set_window_scale(s.window_scale);
    shell.set_aspect(s.aspect);
    shell.set_sharp_screen(s.sharp_screen);
    if (renderer != nullptr) {
        renderer->set_sharp_textures(s.sharp_textures);
        renderer->set_texture_pack(s.texture_pack);
    }
    shell.set_present_mode(s.present_mode);
    shell.set_frame_rate(s.frame_rate);
    shell.set_frame_rate_auto(s.frame_rate_auto);
    shell.set_perf_overlay(perf::options_for(s.performance).overlay);
    // The game's own options on this tab are reset as well, and one save at the end covers the
    // settings changed above.
    reset_game_options(kVideoTab);
    settings::save();
}

}  // namespace

std::string frame_rate_label(uint32_t value, double game_rate) {
    static constexpr const char* kLabels[] = {"", "45", "60", "90", "120", "Match display"};
    // 0 is answered before the table is used, so its first entry is only a filler. Values of 6 and
    // above give an empty label.
    return value == 0 ? rounded(game_rate) : value < 6 ? kLabels[value] : "";
}

// With a game at 59.94, a step of +1 from 0 passes 45 and 60, neither being above 60.44, and stops
// at 3, which is 90. At 30 the same step stops at 1.
uint32_t frame_rate_step(uint32_t value, int d, double game_rate) {
    const uint32_t start = value;
    do {
        // The remainder of a negative number is negative in C++, so 6 is added before the second
        // one: from 0 a step of -1 gives 5.
        value = static_cast<uint32_t>(((static_cast<int>(value) + d) % 6 + 6) % 6);
    } while (value != 0 && value != 5 && value != start && fixed_rate(value) <= game_rate + 0.5);
    return value;
}

uint32_t internal_scale_step(uint32_t value, int d) {
    // The cycle has a place for 0 (Auto) and reaches at least 6, or the stored value when that is
    // larger. From 6, +1 gives 7 % 7 = 0. From 8, -1 gives 7, and from there +1 goes to 0, so a
    // larger value cannot be stepped back to. The 64-bit type keeps the added 1 from overflowing.
    const int64_t n = std::max<int64_t>(6, value) + 1;
    return static_cast<uint32_t>(((static_cast<int64_t>(value) + d) % n + n) % n);
}

std::string texture_pack_note(const std::string& status, const std::string& folder) {
    static constexpr std::string_view kMissing = "Folder missing: ";
    if (status == "Not installed") {
        return "No pack in " + folder;
    }
    // Only the folder's last name is kept from the full path: a status of "Folder missing:
    // /data/packs/hd" becomes "Pack folder missing: hd". The conversions treat the path as UTF-8
    // both ways. Other statuses pass through unchanged.
    if (status.starts_with(kMissing)) {
        const std::filesystem::path path = install::path_from_utf8(status.substr(kMissing.size()));
        return "Pack folder missing: " + install::path_to_utf8(path.filename());
    }
    return status;
}

void set_video_sources(const VideoSources& s) {
    sources() = s;
}

VideoSources default_video_sources() {
    // Positional: the order must follow the fields backend, renderer and game_rate.
    return {gpu::running_backend, active_renderer, gpu::pacing::game_rate};
}

gpu::VulkanRenderer* video_renderer() {
    // Sources without a renderer function count as having no renderer.
    return sources().renderer != nullptr ? sources().renderer() : nullptr;
}

void video_page(MenuState& state) {
    // Either screen replaces the whole page while it reports true. The font list is asked first,
    // and the pack screen is not called while the list is up.
    if (font_list(state.back_requested) || texture_pack_screen(state.back_requested)) {
        return;
    }
    host::Shell* shell = Layer::get().shell;
    if (shell == nullptr) {
        return;
    }
    // A reference to the live settings, so the rows below edit them in place.
    settings::Settings& s = settings::current();
    section("Picture");
    picture_rows(*shell, s);
    section("Timing");
    timing_rows(*shell, s);
    dump_row("[font rows]");
    font_rows();
    ImGui::Dummy(ImVec2(0, px() / 2));
    RowOptions restore;
    restore.help = std::string("Every setting on this page back to how ") + game().long_title + " ships.";
    dump_row("Restore video defaults");
    if (button_row("Restore video defaults", restore, kLabelColour)) {
        restore_video_defaults(*shell, s);
    }
    // Drawn after the button, so options that were just reset are read with their new values.
    game_option_rows(kVideoTab);
}

}  // namespace kelvane::ui
