// The UI layer drawn over the game, attached to the host shell.
#pragma once

#include "host/shell.h"

namespace kelvane::ui {

class Layer {
public:
    // The process-wide layer, created on first use.
    static Layer& get();

    // Absent before the display module creates the shell, and in runs
    // without one.
    host::Shell* shell = nullptr;
};

}  // namespace kelvane::ui
