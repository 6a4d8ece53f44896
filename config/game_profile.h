// Everything particular to the one supported game: a constant record read
// through kelvane::game(), and the editions (alternative executables of the
// same game) with the lookups that choose one by digest.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ambrel {
class Runtime;
class Elf32Image;
}  // namespace ambrel

namespace kelvane {

class HleRegistrar;

namespace gpu::interpolation {
struct CutThresholds;
}

using RegisterExtraHleFunction = void (*)(HleRegistrar&);
using PatchLoadedImageFunction = void (*)(ambrel::Runtime&, const ambrel::Elf32Image&);
using FrameHookFunction = void (*)(ambrel::Runtime&, float aspect);
using FastLoadingAllowedFunction = bool (*)();

// A release the image check recognises only to explain why it is refused.
struct OtherRelease {
    const char* disc_id = nullptr;
    const char* sentence = nullptr;
};

// One save folder under the memory stick's PSP/SAVEDATA.
struct SaveFolder {
    const char* folder = nullptr;
    const char* label = nullptr;
    bool player_save = false;   // the player's progress: exported and backed up
    bool content_pack = false;  // a download pack
};

// An extra mapping of the gamepad triggers; the settings store the row's
// number, 0 being the built-in "standard" profile.
struct TriggerProfile {
    const char* name = nullptr;
    const char* label = nullptr;
    uint32_t left_buttons = 0;
    uint32_t right_buttons = 0;
};

// How the host turns the game's camera; any function may be null.
struct CameraHooks {
    void (*per_frame)(ambrel::Runtime&) = nullptr;
    bool (*suppress_right_stick)() = nullptr;
    bool (*normalize_right_stick)() = nullptr;
    bool (*stick_direction)(float* x, float* y) = nullptr;
    int (*turn_direction)() = nullptr;
    float (*speed)() = nullptr;  // replaces the camera-speed setting
};

// Where the font library finds the game's glyph cache in guest memory, so it
// can make the game redraw its text when the font changes. The size value at
// `size_check_offset` must equal 256 / (cell_margin + 20) * rows * 12.
struct FontPatch {
    uint32_t return_address = 0;  // of the game's glyph-drawing call
    uint32_t cache_register = 0;  // guest register holding the cache's base there
    uint32_t cell_width_offset = 0;
    uint32_t cell_height_offset = 0;
    uint32_t size_check_offset = 0;
    uint32_t slots_offset = 0;  // the cache's 16-bit entries
    uint32_t slot_count = 0;
    uint32_t rows = 0;
    uint32_t cell_margin = 0;
};

// One of the game's own options. Its settings key is "game." + name and its
// environment variable VESK_ + the name in upper case; the value is an index
// into `values`.
struct GameOption {
    const char* name = nullptr;
    const char* label = nullptr;
    std::span<const char* const> values;
    const char* description = nullptr;
    uint32_t default_value = 0;  // "default" in the settings model; a C++ keyword
    // The menu tab the option is shown on: 0 Video, 1 Audio, 2 Controls,
    // 3 Network, 4 System.
    uint32_t menu_page = 0;
};

// What the Controls page says of a camera the right stick turns; the aim
// text is optional.
struct AnalogCameraText {
    const char* description = nullptr;
    const char* aim_description = nullptr;
};

// An edition: an alternative executable of the game with its own digests,
// corpus library (corpora/<id> next to the program) and hooks. A null hook
// or an empty slot table means the profile's applies.
struct ProfileVariant {
    const char* id = nullptr;
    const char* display_name = nullptr;
    const char* disc_executable_sha256 = nullptr;  // the file as stored in the image
    const char* executable_sha256 = nullptr;       // the prepared executable
    RegisterExtraHleFunction register_extra_hle = nullptr;
    PatchLoadedImageFunction patch_loaded_image = nullptr;
    std::span<const uint32_t> overlay_slots;
};

// Texts are constant NUL-terminated strings (null only where marked
// optional); digests are 64 lower-case hexadecimal digits, or empty while
// the supported release's digests are not recorded.
struct GameProfile {
    const char* program_name = nullptr;
    const char* long_title = nullptr;
    const char* env_prefix = nullptr;
    const char* data_organization = nullptr;
    const char* data_application = nullptr;
    const char* disc_id = nullptr;
    const char* disc_id_dashed = nullptr;
    const char* title = nullptr;
    const char* disc_executable_path = nullptr;
    const char* disc_param_path = nullptr;
    const char* release_description = nullptr;  // optional
    std::span<const OtherRelease> other_releases;
    const char* disc_executable_sha256 = nullptr;
    const char* executable_sha256 = nullptr;
    std::span<const ProfileVariant> variants;
    bool allow_unrecognised_executable = false;
    uint32_t load_address = 0;
    uint32_t ram_size = 0;
    const char* boot_path = nullptr;
    std::span<const uint32_t> overlay_slots;
    const char* overlay_export_prefix = nullptr;  // optional
    const char* save_prefix = nullptr;
    std::span<const SaveFolder> save_folders;
    const char* content_pack_heading = nullptr;
    const char* player_name_label = nullptr;
    const char* default_player_name = nullptr;
    const char* adhoc_product_code = nullptr;
    std::span<const TriggerProfile> trigger_profiles;  // numbered from 1
    const char* trigger_profile_note = nullptr;       // optional
    RegisterExtraHleFunction register_extra_hle = nullptr;
    PatchLoadedImageFunction patch_loaded_image = nullptr;
    const CameraHooks* camera_hooks = nullptr;  // optional
    FrameHookFunction frame_hook = nullptr;     // its presence allows the "fill" aspect
    uint32_t default_internal_scale = 0;
    bool has_default_internal_scale = false;
    const gpu::interpolation::CutThresholds* cut_thresholds = nullptr;  // optional
    uint32_t frame_vblanks = 1;  // 0 counts as 1
    FastLoadingAllowedFunction fast_loading_allowed = nullptr;  // optional
    uint32_t system_language = 0;
    uint32_t button_preference = 0;
    const FontPatch* glyph_cache = nullptr;  // optional
    bool adhoc_menu = false;
    bool right_stick_camera = false;
    const AnalogCameraText* analog_camera = nullptr;  // optional
    bool mouse_turning = false;
    std::span<const GameOption> game_options;
    const char* texture_detail_option = nullptr;  // optional
};

// The profile, built on first use; safe to call from any thread.
const GameProfile& game();

// For tests only: the same record, writable, so a test can give the profile
// digests or editions of its own and put the original back afterwards. The
// program itself never writes the profile.
GameProfile& mutable_game_for_tests();

namespace enhancements {
// The game's own options; the profile's `game_options` views the same rows.
std::span<const GameOption> options();
}  // namespace enhancements

// The built-in trigger mapping (L and R), number 0.
const TriggerProfile& standard_trigger_profile();
// Row `number` of the profile's trigger profiles counted from 1; 0 and
// numbers beyond the table give the standard profile.
const TriggerProfile& trigger_profile(uint32_t number);

// Digests are compared as exact text; an unset or empty digest matches
// nothing.
const ProfileVariant* find_variant(std::string_view executable_sha256);
const ProfileVariant* find_variant_by_disc_digest(std::string_view disc_executable_sha256);
bool is_known_executable(std::string_view executable_sha256);

// The edition start-up chose after hashing the executable; null for none.
void set_active_variant(const ProfileVariant* variant);
const ProfileVariant* active_variant();

// Gives the profile the game layer's extra HLE registration and per-frame
// hook. The layer sits above the kernel, which reads the profile, so the
// start-up hands them in before anything reads them; editions keep their
// own registration.
void attach_game_layer(RegisterExtraHleFunction register_extra_hle, FrameHookFunction frame_hook);

// The active edition's hook or slots where it has them, else the profile's.
RegisterExtraHleFunction active_register_extra_hle();
PatchLoadedImageFunction active_patch_loaded_image();
std::span<const uint32_t> active_overlay_slots();

}  // namespace kelvane
