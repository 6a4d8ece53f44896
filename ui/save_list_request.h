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

// A 32-bit value: a mode outside the three has no name and acts as Load.
enum class SaveListMode : int32_t {
    Load = 0,
    Save = 1,
    Delete = 2,
};

// "Load", "Save" or "Delete"; empty for any other value.
inline const char* save_list_mode_label(SaveListMode mode) {
    switch (mode) {
        case SaveListMode::Load:
            return "Load";
        case SaveListMode::Save:
            return "Save";
        case SaveListMode::Delete:
            return "Delete";
    }
    return "";
}

struct SaveListEntry {
    std::string name;
    // False for a free slot, which the dialog shows as new data.
    bool exists = false;
    std::string title;
    std::string save_title;
    std::string detail;
    // "YYYY/MM/DD   HH:MM", host local time.
    std::string date;
    uint64_t size_kb = 0;
    // PNG bytes; may be empty.
    std::vector<uint8_t> icon_png;
};

struct SaveListOutcome {
    bool ok = false;
    // Shown as it is; may hold line breaks.
    std::string message;
    // After a successful save: the picked row rebuilt from the new save.
    std::optional<SaveListEntry> updated;
};

struct SaveListRequest {
    SaveListMode mode = SaveListMode::Load;
    std::vector<SaveListEntry> entries;
    uint64_t focus = 0;
    // The game asked for cross as its confirm button; false: circle.
    bool cross_confirms = true;
    // Called with a row index when the player commits to that row, after the
    // dialog's own question before overwriting or deleting a stored save.
    std::function<SaveListOutcome(uint64_t)> act;
};

// Called once when the dialog closes: with the row acted on, or without one
// when the player backed out or the dialog was cancelled.
using SaveListClosed = std::function<void(std::optional<uint64_t>)>;

}  // namespace kelvane::ui
