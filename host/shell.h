// The interface between the emulated system and the host window.
#pragma once

namespace kelvane::host {

class Shell {
public:
    virtual ~Shell() = default;

    // The refresh rate in Hz of the display the window is on; 0 or below
    // when the system reports none.
    virtual float display_refresh() = 0;
};

}  // namespace kelvane::host
