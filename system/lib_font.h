// sceLibFont: the module registration is declared with the others in
// kernel/module_registrations.h; this is what else the font library offers.
#pragma once

namespace kelvane {

// The reload hook the font library installs in the font engine: makes the
// game redraw its cached text where the game profile says how.
void on_fonts_reloaded();

// For tests only: forgets the remembered guest memory and glyph cache.
void reset_font_library_for_tests();

}  // namespace kelvane
