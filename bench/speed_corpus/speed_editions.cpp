// Gives the profile, before main runs, an edition for each speed program, so
// that the program loads the program's corpus library from corpora/ beside
// itself, as it loads a game edition's.
#include <span>

#include "config/game_profile.h"
#include "speed_hle_digest.h"
#include "speed_hle_none_digest.h"

namespace {

const kelvane::ProfileVariant kEditions[] = {
    {"speed-hle", "Speed HLE calls", nullptr, kSpeedHleSha256, nullptr, nullptr, {}},
    {"speed-hle-none", "Speed HLE calls (none)", nullptr, kSpeedHleNoneSha256, nullptr, nullptr, {}},
};

const bool kAdded = [] {
    kelvane::mutable_game_for_tests().variants = kEditions;
    return true;
}();

}  // namespace
