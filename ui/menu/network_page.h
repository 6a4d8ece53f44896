// The Network tab of the in-game menu, offered only by a game profile that
// offers ad hoc play: hosting and joining sessions, the network settings,
// what the ad hoc services are doing and the troubleshooting rows.
#pragma once

namespace kelvane::ui {

void network_page();
// For tests: forgets the saved log's row.
void reset_network_page_for_tests();

}  // namespace kelvane::ui
