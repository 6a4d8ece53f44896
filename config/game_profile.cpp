/*
 * Holds the one record of game constants and answers lookups on it: editions by digest, trigger
 * rows by number, and the hooks or slots in force. The record is built on the first call to
 * profile(), and its option and save-folder spans view constant tables that live as long as the
 * program. The chosen edition is kept apart in a global pointer, which the active_ functions
 * consult before falling back to the record. Their answers therefore change when
 * set_active_variant or attach_game_layer runs, so both belong before the first use of a hook.
 */
#include "config/game_profile.h"

namespace kelvane {

namespace {

// An option's value is an index into its label array, so 0 means Original in each of these.
// Reordering the labels would change the meaning of values already stored.
constexpr const char* kOriginalOr60[] = {"Original", "60 fps"};
constexpr const char* kOriginalOrSmooth[] = {"Original", "Smooth"};
constexpr const char* kOriginalOrUpscaled[] = {"Original", "Upscaled"};
constexpr const char* kOriginalOrEnhanced[] = {"Original", "Enhanced"};
constexpr const char* kOriginalOrDisplay[] = {"Original", "Display"};

// The last number in each row is the default index: 1 picks the second label, such as "60 fps",
// and 0 keeps Original. No row gives a menu page, so all of them take the field's initial 0, the
// Video tab.
constexpr GameOption kGameOptions[] = {
    {"sixty_fps", "30 fps modes", kOriginalOr60,
     "Three of the race modes run at 30 fps on the PSP. 60 fps runs them at the display's rate "
     "like the other two modes. The game's speed is unchanged, because the game measures time.",
     1},
    {"smooth_flashes", "Flashes", kOriginalOrSmooth,
     "The PSP halves the frame rate while a full-screen flash plays: the fade at the start of a "
     "race, a weapon going off near the player, the ship put back on the track. Smooth keeps the "
     "race's frame rate through them. The game's speed is unchanged. The 30 fps modes stay at "
     "30 fps unless 30 fps modes is set to 60 fps.",
     1},
    {"sprite_upscale", "Text and sprites", kOriginalOrUpscaled,
     "The menus' text and art and the race HUD are small bitmaps on the PSP. Upscaled redraws "
     "them four times finer with smooth edges, which reads soft beside the sharp 3D picture. "
     "Metal only: the Vulkan renderer draws the originals, or the same upscaled art from the "
     "texture pack tools/sprite_pack builds (the Texture pack row).",
     0},
    {"texture_detail", "Texture detail", kOriginalOrEnhanced,
     "The PSP picks each texture's level of detail for its own 480x272 pixels, so above 1x the "
     "track ahead and angled walls stay as soft as on the PSP. Enhanced picks the level for the "
     "pixels drawn and samples angled surfaces anisotropically. Shows above 1x. Both renderers.",
     1},
    {"display_rate", "Display rate", kOriginalOrDisplay,
     "The game draws a frame every one or two refreshes of the PSP's 60 Hz display. Display runs "
     "that refresh at the display's rate during a race when the display is above 60 Hz: on a "
     "120 Hz display the full-rate modes draw 120 frames a second, and the 30 fps modes 120 with "
     "30 fps modes at 60 fps or 60 at Original. It runs a fraction under the display's rate so "
     "the sound stays continuous. Menus keep the PSP's pace, and the race's speed is unchanged.",
     1},
};

// Folder names are the save prefix followed by the save's own part; the
// literal is spelled once so the folders cannot drift from `save_prefix`.
#define VESK_SAVE_PREFIX "QRZX31740"

// Adjacent literals join at compile time, so the first folder is QRZX31740P0000. The two flags are
// player save, then content pack, and each row sets exactly one of them.
constexpr SaveFolder kSaveFolders[] = {
    {VESK_SAVE_PREFIX "P0000", "Profile 1", true, false},
    {VESK_SAVE_PREFIX "P0001", "Profile 2", true, false},
    {VESK_SAVE_PREFIX "P0002", "Profile 3", true, false},
    {VESK_SAVE_PREFIX "P0003", "Profile 4", true, false},
    {VESK_SAVE_PREFIX "P0004", "Profile 5", true, false},
    {VESK_SAVE_PREFIX "DSHIPS01", "Ship Pack 1", false, true},
    {VESK_SAVE_PREFIX "DSHIPS02", "Ship Pack 2", false, true},
    {VESK_SAVE_PREFIX "DTRACKS01", "Track Pack: Coastline", false, true},
    {VESK_SAVE_PREFIX "DTRACKS02", "Track Pack: Highlands", false, true},
    {VESK_SAVE_PREFIX "DTRACKS03", "Track Pack: Night City", false, true},
    {VESK_SAVE_PREFIX "DLIVERY01", "Livery Set 1", false, true},
    {VESK_SAVE_PREFIX "DLIVERY02", "Livery Set 2", false, true},
    {VESK_SAVE_PREFIX "DMUSIC01", "Soundtrack Pack", false, true},
    {VESK_SAVE_PREFIX "DCHALLENGE1", "Challenge Series 1", false, true},
    {VESK_SAVE_PREFIX "DCHALLENGE2", "Challenge Series 2", false, true},
    {VESK_SAVE_PREFIX "DTIMETRIAL01", "Time Trial Ghosts", false, true},
    {VESK_SAVE_PREFIX "DBONUSPACK1", "Bonus Pack", false, true},
};

// Stands outside the profile's trigger table, so number 0 has a mapping even when that table is
// empty.
constexpr TriggerProfile kStandardTriggers{"standard", "Standard (L / R)", 0x100, 0x200};

// Built once; kept out of profile(), which every caller reaches, some on
// every pass of interpreted code.
[[gnu::cold, gnu::noinline]] GameProfile make_profile() {
    // Fields not assigned below keep the initial values from the header: null pointers, false
    // flags and empty spans. As built, the record thus has no editions, overlay slots or extra
    // trigger profiles.
    GameProfile p;
    p.program_name = "VeskNative";
    p.long_title = "Vellor Vesk Native";
    p.env_prefix = "VESK";
    p.data_organization = "tolvary";
    p.data_application = "VeskNative";
    p.disc_id = "QRZX31740";
    p.disc_id_dashed = "QRZX-31740";
    p.title = "Vellor Vesk";
    p.disc_executable_path = "PSP_GAME/SYSDIR/BOOT.BIN";
    p.disc_param_path = "PSP_GAME/PARAM.SFO";
    p.release_description = "the original UMD release";
    // The supported release's digests are recorded once its executable has
    // been measured; until then no executable is known and every one runs
    // under the interpreter.
    p.disc_executable_sha256 = "";
    p.executable_sha256 = "";
    p.allow_unrecognised_executable = true;
    p.load_address = 0x08804000;
    p.ram_size = 0x02000000;
    p.boot_path = "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN";
    p.save_prefix = VESK_SAVE_PREFIX;
    p.save_folders = kSaveFolders;
    p.content_pack_heading = "Download packs";
    p.player_name_label = "Pilot name";
    p.default_player_name = "Pilot";
    p.adhoc_product_code = "QRZX31740";
    // The game layer's hooks (extra HLE registration and the per-frame aspect
    // hook) live in a layer above this one: attach_game_layer sets them.
    p.default_internal_scale = 0;
    // The scale's chosen value, 0, is also the field's initial value, so only this flag tells a
    // deliberate 0 from no default at all.
    p.has_default_internal_scale = true;
    p.frame_vblanks = 1;
    p.system_language = 1;
    p.button_preference = 1;
    p.adhoc_menu = false;
    p.right_stick_camera = false;
    p.game_options = kGameOptions;
    // Must equal the name of a row in kGameOptions; a mismatch would still compile.
    p.texture_detail_option = "texture_detail";
    return p;
}

#undef VESK_SAVE_PREFIX

// A function-local static is initialised once even when threads race to the first call, and it is
// ready for callers that run during static initialisation. That guarantee covers construction
// only, not later writes to the record.
inline GameProfile& profile() {
    static GameProfile instance = make_profile();
    return instance;
}

// Not owned and not synchronised: the edition must outlive its use here, and it should be set
// before other threads read it.
const ProfileVariant* g_active_variant = nullptr;

// The null test has to come before the first character is read. Refusing an empty wanted digest
// keeps an unrecorded one from matching an empty input. The comparison is case-sensitive.
bool digest_matches(const char* wanted, std::string_view digest) {
    return wanted != nullptr && wanted[0] != '\0' && digest == wanted;
}

}  // namespace

const GameProfile& game() {
    return profile();
}

GameProfile& mutable_game_for_tests() {
    return profile();
}

namespace enhancements {
// Views the constant table directly, so a test that replaces game_options in the writable record
// does not change this result.
std::span<const GameOption> options() {
    return kGameOptions;
}
}  // namespace enhancements

const TriggerProfile& standard_trigger_profile() {
    return kStandardTriggers;
}

const TriggerProfile& trigger_profile(uint32_t number) {
    const auto& table = game().trigger_profiles;
    // Zero must be caught before the subtraction below, where it would wrap to a huge index. With
    // three rows, numbers 1 to 3 read indices 0 to 2, and 4 gives the standard profile.
    if (number == 0 || number > table.size()) {
        return kStandardTriggers;
    }
    return table[number - 1];
}

// The first matching row wins if two editions share a digest. The result points into the profile's
// own table, and finding an edition does not make it active.
const ProfileVariant* find_variant(std::string_view executable_sha256) {
    for (const ProfileVariant& variant : game().variants) {
        if (digest_matches(variant.executable_sha256, executable_sha256)) {
            return &variant;
        }
    }
    return nullptr;
}

const ProfileVariant* find_variant_by_disc_digest(std::string_view disc_executable_sha256) {
    for (const ProfileVariant& variant : game().variants) {
        if (digest_matches(variant.disc_executable_sha256, disc_executable_sha256)) {
            return &variant;
        }
    }
    return nullptr;
}

// True for the profile's own executable as well as for an edition, so a true result does not imply
// that find_variant returns a row.
bool is_known_executable(std::string_view executable_sha256) {
    return digest_matches(game().executable_sha256, executable_sha256) ||
           find_variant(executable_sha256) != nullptr;
}

void set_active_variant(const ProfileVariant* variant) {
    g_active_variant = variant;
}

const ProfileVariant* active_variant() {
    return g_active_variant;
}

// Overwrites both hooks, so passing null clears one that was set before. The writes are
// unsynchronised and must finish before other threads read the profile.
void attach_game_layer(RegisterExtraHleFunction register_extra_hle, FrameHookFunction frame_hook) {
    GameProfile& p = profile();
    p.register_extra_hle = register_extra_hle;
    p.frame_hook = frame_hook;
}

// The fallback is decided for each field on its own: an edition that brings only overlay slots
// still gets the profile's registration. The result is null when neither has one, so check it
// before calling.
RegisterExtraHleFunction active_register_extra_hle() {
    if (g_active_variant != nullptr && g_active_variant->register_extra_hle != nullptr) {
        return g_active_variant->register_extra_hle;
    }
    return game().register_extra_hle;
}

PatchLoadedImageFunction active_patch_loaded_image() {
    if (g_active_variant != nullptr && g_active_variant->patch_loaded_image != nullptr) {
        return g_active_variant->patch_loaded_image;
    }
    return game().patch_loaded_image;
}

// An empty table means the edition has no slots of its own to offer, so an edition cannot use it
// to switch off slots that the profile lists.
std::span<const uint32_t> active_overlay_slots() {
    if (g_active_variant != nullptr && !g_active_variant->overlay_slots.empty()) {
        return g_active_variant->overlay_slots;
    }
    return game().overlay_slots;
}

}  // namespace kelvane
