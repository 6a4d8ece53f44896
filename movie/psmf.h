// The game's scePsmf library: the header of a PSMF movie (version, sizes,
// presentation times, the stream table) kept on the host by the address of
// the game's PSMF record, and the stream the game chose. kelvane::register_psmf
// binds the handlers.
#pragma once

#include <cstddef>

namespace kelvane::movie {

// The PSMF records remembered: a game describes one or two movies at a time,
// so the record set longest ago is forgotten past this.
constexpr size_t kRememberedPsmfRecords = 32;

}  // namespace kelvane::movie
