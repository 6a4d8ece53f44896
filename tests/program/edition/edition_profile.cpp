// Gives the profile, before main runs, an edition whose prepared executable
// is the build's game. The profile is built on first use, so this may run
// before anything else reads it.
#include <span>

#include "config/game_profile.h"
#include "edition_digest.h"

namespace {

const kelvane::ProfileVariant kEditions[] = {
    {"test-edition", "Test Edition", nullptr, kEditionSha256, nullptr, nullptr, {}},
};

const bool kAdded = [] {
    kelvane::mutable_game_for_tests().variants = kEditions;
    return true;
}();

}  // namespace
