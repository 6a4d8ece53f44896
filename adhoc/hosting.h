// The session this program hosts from the menu, and joining another one:
// the hosted server's life and the settings that point the client at a
// server. Main thread only.
#pragma once

#include <string>

#include "adhoc/server.h"

namespace kelvane {

// True while this program hosts the server or the client is in, joining or
// rejoining a group (the guest side, adhoc/guest_state.cpp).
bool adhoc_session_active();
// Restarts the client from the settings once the game has started its ad
// hoc networking; until then it does nothing (adhoc/guest_state.cpp).
void adhoc_apply_settings(bool force);

bool adhoc_hosting();
// The server address the ad hoc client is to use: the local server while
// this program hosts it, else the setting network.server; empty when none
// is set up.
std::string adhoc_server_address();
// True at once while hosting; false, keeping the server's reason for
// adhoc_host_error(), when the server cannot start.
bool adhoc_host_start();
void adhoc_host_stop();
std::string adhoc_host_error();
adhoc::ServerStatus adhoc_host_status();
// Points ad hoc play at `address` (nothing for an empty one), remembers it
// among the recent addresses, saves and reconnects.
void adhoc_join(const std::string& address);

}  // namespace kelvane
