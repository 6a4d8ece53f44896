// Which server the guest's ad hoc play uses, and whether this program hosts
// it. Hosting from the menu is not part of this build yet, so the server is
// always the one the settings name.
#pragma once

#include <string>

namespace kelvane {

// True while this program runs the built-in server.
bool adhoc_hosting();
// The server address the ad hoc client is to use: the local server while it
// is hosted, else the setting network.server; empty when none is set up.
std::string adhoc_server_address();

}  // namespace kelvane
