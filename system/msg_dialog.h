// sceUtilityMsgDialog and sceUtilityGamedataInstall: dialogs that show
// nothing on the host. The message dialog logs the game's message and
// answers with the first button at once; the game-data install copies
// nothing and reports success. Each walks the dialog states as the game
// polls them, with a status word of its own. The utility registration
// (kelvane::register_utility) lives beside them.
#pragma once

#include <cstdint>

namespace kelvane {

// 0 none, 1 starting, 2 visible, 3 finished, 4 shut down.
struct UtilityDialogStatus {
    uint32_t msg_dialog = 0;
    uint32_t gamedata_install = 0;
};

// The status words the handlers hold, for tests.
UtilityDialogStatus& utility_dialog_status();

}  // namespace kelvane
