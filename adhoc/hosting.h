// Hosting an ad hoc session from inside the game (the server, its
// announcement and the own client pointed at it) and joining one at an
// address; the menu, the client and the start-up function call these, from
// any thread.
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

// Whether a server hosted here runs.
bool adhoc_hosting();
adhoc::ServerStatus adhoc_host_status();
// Why the last start failed; empty after a successful one.
std::string adhoc_host_error();
// The server address the ad hoc client is to use: the local server while
// this program hosts it, else the setting network.server; empty when none
// is set up.
std::string adhoc_server_address();
// True when a server runs afterwards.
bool adhoc_host_start();
void adhoc_host_stop();
// Ends hosting, stores the address as the server and the newest of the
// recent ones, and points the client at it. An empty address does nothing.
void adhoc_join(const std::string& address);
// Stops the hosted server, discovery and the ad hoc client; never throws.
void adhoc_shutdown();
// Stops hosting and forgets the last start's error: tests share one facade
// across a whole program.
void reset_hosting_for_tests();

}  // namespace kelvane
