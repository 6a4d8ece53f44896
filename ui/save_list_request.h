// What the savedata utility's list requests hand the host's save list
// dialog: the rows, the pick and the close callback. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::ui {

enum class SaveListMode : uint8_t {
    Load = 0,
    Save = 1,
    Delete = 2,
};

// "Load", "Save" or "Delete".
inline const char* save_list_mode_label(SaveListMode mode) {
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

struct SaveListEntry {
    std::string name;
    // False for a free slot, which the dialog shows as new data.
    bool exists = false;
    std::string title;
    std::string savedata_title;
    std::string detail;
    // "YYYY/MM/DD   HH:MM", host local time.
    std::string date;
    uint64_t size_kb = 0;
    std::vector<uint8_t> icon_png;
};

struct SaveListOutcome {
    bool ok = false;
    std::string message;
    // After a successful save: the picked row rebuilt from the new save.
    std::optional<SaveListEntry> entry;
};

struct SaveListRequest {
    SaveListMode mode = SaveListMode::Load;
    std::vector<SaveListEntry> entries;
    size_t focus = 0;
    bool button_swap = true;
    // Called with a row index when the player confirms that row, after the
    // dialog's own question before overwriting or deleting a stored save.
    std::function<SaveListOutcome(size_t)> pick;
};

// Called once when the dialog closes: with the row of the pick it closed
// on, or without one when the player backed out or the dialog was cancelled.
using SaveListClosed = std::function<void(std::optional<size_t>)>;

}  // namespace kelvane::ui
