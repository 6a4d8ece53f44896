// The hooks through which the savedata utility's list requests reach the
// host's save list dialog and the input script's save answers. The system's
// assembly installs them with the shell; until then (or in a run without an
// interface) the requests see no dialog and no scripted answers. Main thread
// only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ui/save_list_request.h"

namespace kelvane::savedata {

struct SaveListHooks {
    // Shows the dialog; false when it cannot be shown.
    std::function<bool(ui::SaveListRequest, ui::SaveListClosed)> open;
    // Closes an open dialog through its close callback, without a row.
    std::function<void()> cancel;
    // Removes and returns the oldest queued scripted answer.
    std::function<std::optional<std::string>()> take_answer;
};

void set_save_list_hooks(SaveListHooks hooks);
const SaveListHooks& save_list_hooks();

}  // namespace kelvane::savedata
