// sceUtilityMsgDialog and sceUtilityGamedataInstall: dialogs that show
// nothing on the host. The message dialog logs the game's message and
// answers with the first button at once; the game-data install copies
// nothing and reports success. Each walks the dialog states as the game
// polls them, with a status word of its own. The utility registration
// (kelvane::register_utility) lives beside them.
#pragma once

#include <cstdint>

namespace kelvane {

// Each a dialog status, as system/utility_dialog.h numbers them.
struct UtilityDialogStatus {
    uint32_t msg_dialog = 0;
    uint32_t gamedata_install = 0;
};

// The status words the handlers hold, for tests.
UtilityDialogStatus& utility_dialog_status();

}  // namespace kelvane
