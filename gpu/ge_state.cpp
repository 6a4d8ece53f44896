#include "gpu/ge_state.h"

namespace kelvane::gpu {

// No display list is interpreted in this build yet, so no command was ever
// ignored and the report is empty.
void GeState::report_ignored_commands() {}

}  // namespace kelvane::gpu
