// The ad hoc client's settings side: the player's nickname and the restart
// of the client with the current settings.
#pragma once

#include <string>

namespace kelvane {

// network.nickname, else input.name, else the game's long title; at most
// 127 bytes.
std::string adhoc_player_name();

// Restarts the ad hoc client with the current identity and server once the
// game uses ad hoc play; `force` restarts it even when it is already on its
// way to the same server.
void adhoc_apply_settings(bool force);

}  // namespace kelvane
