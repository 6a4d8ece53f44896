// The widget kit every interface screen is built from: a centred panel with
// a title, a scrolling content region and a footer, tab bars, settings rows,
// buttons and control hints, drawn with Dear ImGui's draw lists over
// invisible items that carry focus, navigation and clicks. Every size is in
// twentieths of the layer's font size. Between Layer::begin_frame and
// end_frame only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

struct ImDrawList;
struct ImVec2;

namespace kelvane::ui {

struct RowOptions {
    bool disabled = false;
    // Why a disabled row is disabled, beside its value.
    std::string note;
    // Shown in the footer while the row has the focus.
    std::string help;
};

enum class ListIcon : uint8_t { none = 0, folder = 1, parent = 2, file = 3, disc_image = 4, bar = 5 };

struct Hint {
    uint32_t kind = 0;
    const char* label = "";
};

// n twentieths of the font size, to the nearest whole pixel.
float u(float n);
// The font size itself.
float px();
// The current font's extent of the text at `size` pixels, wrapped at `wrap`
// when it is not 0, and the text drawn so into the list.
ImVec2 text_size(float size, const char* begin, const char* end = nullptr, float wrap = 0);
void text_at(ImDrawList* list, float size, ImVec2 at, uint32_t colour, const char* begin, const char* end = nullptr,
             float wrap = 0);
// A held navigation input (an ImGuiNavInput) on its first frame and then
// at the key repeat's pace.
bool nav_repeat(int input);
// The item just drawn has the focus and Enter (or the keypad's) was pressed
// this frame.
bool enter_activates_item();

// A display too low for the panel's full layout (the game's own 480x272,
// say): the panel fills it, with a smaller title, lower tab bar and rows,
// and a tighter footer, so that rows stay in view and the footer whole.
bool compact_layout();
// The height of a settings row, rounded.
float row_height();

void begin_panel(const char* id, const char* title, const std::string& subtitle, bool dim);
// With `actions`, the region leaves a line of big buttons room under it
// for begin_actions from the first frame; without, from the frame after
// one that called it.
void begin_content(bool actions = false);
// The buttons or rows that end a screen stay in view at its foot: the
// content region ends here and they are drawn under it, whatever its
// scroll, so a long text opens at its top with them. Directly in the
// content region.
void begin_actions();
void begin_footer();
void end_panel();
// A touch drag over the current window scrolls it instead of pressing rows.
void touch_scroll();
// Scrolls the current window only as far as shows the lines from `top` to
// `bottom` (screen positions) whole, or their top when they are taller.
void scroll_into_view(float top, float bottom);

bool tab_bar(const char* const* labels, int count, int& current);
void focus_next_row();
// The row of this Dear ImGui id takes the focus when it is next drawn, as
// with focus_next_row; 0 forgets it. The id of the item drawn last is the
// one to hand back here when a screen opened from a row closes.
void focus_row(uint32_t id);
uint32_t last_row_id();

int choice_row(const char* label, const std::string& value, const RowOptions& options = {});
bool toggle_row(const char* label, bool value, const RowOptions& options = {});
bool slider_row(const char* label, int& value, int min, int max, int step, const char* format,
                const RowOptions& options = {});
bool button_row(const char* label, const RowOptions& options, uint32_t label_colour);
bool value_row(const char* label, const std::string& value, const RowOptions& options = {});
bool list_row(const char* id, const std::string& text, const std::string& detail, ListIcon icon, bool selected);
// A read-only row: it takes no focus.
void info_row(const char* label, const std::string& text);
// A read-only row of a path on one line: one too long for it is cut in its
// middle, where an ellipsis shows that more follows, keeping its head and
// its last names. `before` leads the path on the line.
void path_row(const char* label, const std::string& path, const std::string& before = {});
// `text` at `size` pixels cut in its middle to fit `width`, an ellipsis in
// the cut, whole code points kept; as it is when it fits.
std::string cut_in_middle(const std::string& text, float size, float width);

void section(const char* title);
void heading(const std::string& text);
void paragraph(const std::string& text, uint32_t colour);
void progress_bar(float fraction, const std::string& text);
// A box of wrapped text near the top of the screen, over whatever is drawn
// there, taking no input: a notice of the system to the player.
void notice_box(const std::string& text);
bool big_button(const char* label, float width, bool primary, bool disabled);
void hints(std::initializer_list<Hint> list);
void hints(const Hint* begin, const Hint* end);
// The width a line of hints takes at the layer's font size, drawing nothing.
float hints_width(const Hint* begin, const Hint* end);

// The row with the focus in this frame, drawn so far, is one that Left and
// Right change (a choice, a switch, a slider).
bool focused_row_takes_arrows();

// For tests: forgets the focus-next flag and the dragged slider.
void reset_kit_for_tests();

// What the kit showed in the frame drawn last, for tests of a screen's
// layout: each text with the part of its box that shows (cut to the region
// that clips it), whether all of it shows, and the same of the focused row
// or button.
struct ShownBox {
    float x0 = 0;
    float y0 = 0;
    float x1 = 0;
    float y1 = 0;
};
struct Shown {
    std::string text;
    ShownBox box;
    bool whole = false;
    // The font size it was drawn at.
    float size = 0;
};
struct ShownFrame {
    int frame = -1;
    std::vector<Shown> texts;
    std::optional<Shown> focused;
};
// Null stops the record.
void record_shown_for_tests(ShownFrame* record);

}  // namespace kelvane::ui
