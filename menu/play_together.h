// The rows at the top of the Network tab with which players meet: hosting a
// session inside this program, and joining one heard on the local network,
// typed by its address or joined before.
#pragma once

#include <string>

namespace kelvane::ui {

void play_together_rows();

// The characters a host's address may be typed with.
bool address_char(char32_t c);
// A text from the network shown as a row label: "##" would hide the rest of
// it from the row, or give the row another's identity, so every "#" that
// follows another is spaced off from it.
std::string escape_label(const std::string& text);

}  // namespace kelvane::ui
