/*
 * Keeps one set of hooks for the whole program, empty until the first install; each install
 * replaces all three.
 */
#include "savedata/save_list_dialog.h"

#include <utility>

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
