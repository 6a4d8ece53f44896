// The first run's setup on the game window: the installer's user interface
// drawn as full-window screens through the UI layer (welcome, disc image
// browser, storage choice, progress of a running step, unusable file,
// done), and the problem dialog of the start-up. The installer lives in
// this layer and the UI layer below it; the window itself is made above,
// so the start-up makes it before it asks for these (use_setup_screens).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "io/install/installer_flow.h"

namespace kelvane::ui {

enum class ProblemAnswer : uint8_t {
    unavailable = 0,
    quit = 1,
    set_up_again = 2,
};

// Empty when the UI layer has no window to draw in.
std::unique_ptr<install::InstallerUi> make_setup_screens();

// `unavailable`, showing nothing, without a window.
ProblemAnswer show_problem(const std::string& title, const std::string& text, bool offer_setup);

// The texts of the progress bar and of the time left, for a step that has
// run `elapsed_s` seconds; both empty when the bar pulses or nothing is
// estimated.
struct ProgressTexts {
    bool pulse = false;
    float fraction = 0;
    std::string bar;
    std::string time_left;
};
ProgressTexts progress_texts(uint64_t done, uint64_t total, double elapsed_s);

// The storage page's words under "Copy it into …": what the copy needs and
// what that figure counts (the image and the room kept spare beside it),
// against the free space when it is known.
std::string copy_space_text(uint64_t image_size, uint64_t needed, std::optional<uint64_t> free);

}  // namespace kelvane::ui
