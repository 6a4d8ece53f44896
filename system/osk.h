// sceUtilityOsk: the game's on-screen keyboard, answered through the host
// text entry or at once from the settings, with the text written back into
// the game's record as UTF-16 when the game polls the dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvane {

class HleRegistrar;

struct OskDialog {
    uint32_t params = 0;  // guest address of the current record, 0 when none
    uint32_t status = 0;  // as system/utility_dialog.h numbers them
    bool cancelled = false;
    std::optional<std::string> answer;  // UTF-8, waiting to be written back
};

// The dialog the handlers hold, for tests.
OskDialog& osk_dialog();

// Binds the four sceUtilityOsk functions; the utility registration calls it
// first.
void register_osk(HleRegistrar& registrar);

}  // namespace kelvane
