// The input script of a windowed run: its steps become SDL events pushed
// into the window's queue and the buttons and axes of a virtual gamepad, so
// that they take the road a person's input takes. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::ui::script {

// SDL's text event holds this many bytes of text at most.
inline constexpr size_t kTextEventBytes = 31;

// Once per process, when the UI layer starts for a window.
void attach();
// Once per interface frame.
void tick();
// Whether steps or holds of the script are still to come.
bool driving();
// The driver's counter: the frames it has counted while driving.
uint64_t frame();
// Pieces of at most `limit` bytes, cut only between UTF-8 code points.
std::vector<std::string> split_text(std::string_view text, size_t limit = kTextEventBytes);
// For tests: forgets the steps, the holds and the virtual gamepad.
void reset_for_tests();

}  // namespace kelvane::ui::script
