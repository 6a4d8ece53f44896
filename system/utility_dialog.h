// What the sceUtility dialogs share: the module they are bound in, the
// result word at the head of every dialog's parameter record, and the
// answer to a call the dialog's status does not allow. Each dialog keeps a
// status of its own and walks it as the game polls: 0 none, 1 starting,
// 2 visible, 3 finished, 4 shut down.
#pragma once

#include <cstdint>

namespace kelvane {

inline constexpr const char* kUtility = "sceUtility";

// The utility dialogs' answer to a call the dialog's state does not allow.
inline constexpr uint32_t kErrorDialogBusy = 0x80110001;

// The dialog result word, at the same offset in every parameter record.
inline constexpr uint32_t kDialogResultOffset = 28;

// One status step of a dialog that shows nothing: 1 to 2, 2 to 3, 4 to 0;
// gives the status as it was before the step.
inline uint32_t advance_dialog(uint32_t& status) {
    const uint32_t before = status;
    if (status == 1 || status == 2) {
        ++status;
    } else if (status == 4) {
        status = 0;
    }
    return before;
}

}  // namespace kelvane
