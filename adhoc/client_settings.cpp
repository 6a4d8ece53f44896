#include "adhoc/client_settings.h"

#include "config/game_profile.h"
#include "config/store.h"

namespace kelvane {

std::string adhoc_player_name() {
    const settings::Settings& s = settings::current();
    std::string name = !s.nickname.empty() ? s.nickname : !s.name.empty() ? s.name : std::string(game().long_title);
    if (name.size() > 127) {
        name.resize(127);
    }
    return name;
}

// A stand-in until the guest's ad hoc control lands: the client is restarted
// only once the game has initialised ad hoc control, which nothing in this
// build does yet.
void adhoc_apply_settings(bool) {}

}  // namespace kelvane
