#include "savedata/save_list_dialog.h"

#include <utility>

namespace kelvane::ui {

const char* save_list_mode_label(SaveListMode mode) {
    switch (mode) {
        case SaveListMode::Save:
            return "Save";
        case SaveListMode::Delete:
            return "Delete";
        case SaveListMode::Load:
            break;
    }
    return "Load";
}

}  // namespace kelvane::ui

namespace kelvane::savedata {

namespace {

SaveListHooks& installed_hooks() {
    static SaveListHooks hooks;
    return hooks;
}

}  // namespace

void set_save_list_hooks(SaveListHooks hooks) { installed_hooks() = std::move(hooks); }

const SaveListHooks& save_list_hooks() { return installed_hooks(); }

}  // namespace kelvane::savedata
