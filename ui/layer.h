// The UI layer drawn over the game, attached to the host shell: the Dear
// ImGui context, the interface fonts and theme, the split of the window's
// events between the game and the interface, the menu requests and the
// modal loop of the screens. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/shell.h"
#include "ui/text_entry.h"

union SDL_Event;
struct ImGuiContext;
struct ImVec2;

namespace kelvane::ui {

// The interface's colours, packed as Dear ImGui packs them (alpha in the
// top byte, then blue, green, red).
namespace colour {
inline constexpr uint32_t text = 0xFFAEDCF6;
inline constexpr uint32_t title = 0xFFA6E6FB;
inline constexpr uint32_t muted = 0xFF7C9AB3;
inline constexpr uint32_t disabled = 0xFF566778;
inline constexpr uint32_t gold = 0xFF4BA6D9;
inline constexpr uint32_t border = 0xFF245D8F;
inline constexpr uint32_t ink = 0xF60F151E;
inline constexpr uint32_t focus_fill = 0x404BA6D9;
inline constexpr uint32_t hover_fill = 0x1C7AC7E9;
inline constexpr uint32_t track = 0x24D2F0FF;
// The mark of a current choice (tab, folder, a key that is on), never gold,
// which marks the focus.
inline constexpr uint32_t current = text;
}  // namespace colour

// An Esc acts this late, and not at all with a gamepad button this close.
inline constexpr int64_t kEscapeDelayNs = 100'000'000;
// The modal loop's least frame time: at most 120 frames a second.
inline constexpr int64_t kModalFrameNs = 8'333'000;
// No autorepeat of a held key starts sooner than this after its press,
// whatever the desktop's settings (their least is a tenth of a second).
inline constexpr uint32_t kSoonestAutoRepeatMs = 100;
// The interface font never gets smaller than this, however low the window.
inline constexpr float kLeastFontPx = 16.0f;

class Layer {
public:
    // The process-wide layer, created on first use.
    static Layer& get();
    ~Layer();

    // Absent before the display module creates the shell, and in runs
    // without one.
    host::Shell* shell = nullptr;
    bool interactive = false;
    bool quit = false;
    // 1 when the last input came from a gamepad; the kit's hints follow it.
    int using_gamepad = 0;
    // The interface font size in pixels; 0 before the first frame.
    float font_px = 0;
    std::string footer_text;
    // The Esc press that resolves next; later presses wait behind it, each
    // acting on its own.
    int64_t escape_time = 0;
    bool escape_pending = false;
    int64_t gamepad_time = INT64_MIN / 2;
    bool nav_armed = false;
    bool menu_toggle = false;
    bool back = false;
    bool capturing = false;
    std::optional<uint16_t> captured;
    // A modifier pressed during a capture: the key that follows it is the
    // binding (a capital letter comes as Shift, then the letter), and the
    // modifier itself only when it is let go first.
    uint16_t capture_modifier = 0;
    std::optional<std::filesystem::path> dropped_file;

    // False when the shell has no window or cannot draw the interface.
    bool attach(host::Shell& shell);
    // Stops the interface of the shell and forgets it; for the teardown of
    // the display module and tests.
    void detach();
    bool attached() const { return context_ != nullptr; }

    void set_interactive(bool on);
    static bool confirm_south();
    void begin_binding_capture();
    std::optional<uint16_t> take_captured_binding();
    // The shell's event hook: true when the event belongs to the interface.
    bool handle_event(const SDL_Event& event);
    void resolve_escape();
    bool take_menu_toggle();
    bool take_back();
    std::optional<std::filesystem::path> take_dropped_file();
    // The text entry's input of this frame, read from Dear ImGui's typed
    // characters and keys and from the gamepad navigation; it also swallows
    // a pending menu toggle so the menu stays as it is while typing.
    EntryInput entry_input();

    // Notes the characters of a text the interface shows: those the atlas
    // lacks are baked in before the next frame, from the CJK face, up to
    // kMaxShownGlyphs of them (the first frame shows them as "?").
    void note_text(const char* begin, const char* end = nullptr);
    static constexpr size_t kMaxShownGlyphs = 1024;

    // The interface font size for a display of this height.
    static float font_size_for(float display_height);
    // The theme for the current display height (see ui/theme.h).
    void apply_theme();
    void begin_frame();
    void end_frame();
    // The interface's part of a guest frame, from the display flip when the
    // menu has installed no steps of its own: the input script's tick, then
    // the status overlay's frame when it is shown.
    void overlay_frame();
    // The modal loop: false when the window was asked to close, true when
    // `frame` returned false.
    bool run(const std::function<bool()>& frame, bool over_game);

    // A button of the shell's gamepad (an SDL_GameControllerButton) went
    // down in this frame, without repeat; never before the navigation is
    // armed. Keys never count, unlike the navigation inputs this Dear ImGui
    // also feeds from the keyboard (Enter, Space, Esc).
    bool pad_pressed(int button) const { return button >= 0 && button < 32 && (pad_pressed_ >> button & 1u) != 0; }
    // The back face button: east when south confirms, else south.
    bool back_button_pressed() const;

    // The last pointer event came from a touch screen.
    bool touch_pointer() const { return touch_pointer_; }

    // The clock of the Esc rule, replaceable by tests.
    int64_t (*clock)() = steady_now;

    // Called by end_frame when the frame drew outside every window (see
    // drew_outside_windows); tests fail on it, so that no widget drawn
    // outside a window goes unseen.
    std::function<void()> on_drawing_outside_windows;
    static int64_t steady_now();

private:
    // The interface's size: the window's size as its surface has it, in
    // the window's points, else as SDL has it. With a shell only.
    ImVec2 display_size() const;
    void load_fonts(float px);
    void set_size(float px);
    void update_navigation();
    void mark();
    void press_escape(int64_t time);
    void drop_escapes_near(int64_t time);
    void queue_input(const SDL_Event& e);
    void feed_input();
    void clear_input();

    // An Esc press waiting for its delay, and the mode it was pressed in,
    // which says what it asks for; `id` ties it to its place in the
    // interface's input.
    struct Escape {
        int64_t time = 0;
        uint64_t id = 0;
        bool interactive = false;
    };
    // The interface's keys and typed text in the order they came, given to
    // Dear ImGui a frame at a time: this Dear ImGui samples held keys once a
    // frame, so a key goes down or up at most once in a frame, text typed
    // after a key waits for the next frame, and nothing after an Esc moves
    // before that Esc has acted.
    struct Input {
        enum class Kind : uint8_t { key, text, escape } kind = Kind::key;
        bool down = false;
        uint16_t mods = 0;
        int scancode = 0;
        uint64_t escape = 0;
        char text[32] = {};
    };

    void push_input(const Input& input);
    // Down once every key event queued so far has been given.
    bool key_down_after_queue(int scancode) const;

    ImGuiContext* context_ = nullptr;
    std::filesystem::path font_path_;
    std::filesystem::path cjk_path_;
    float baked_px_ = 0;
    // The characters shown beyond the fixed ranges, in ascending order, and
    // the merged face's ranges built from both, which the atlas reads for
    // as long as it lives.
    std::vector<uint32_t> shown_glyphs_;
    std::vector<unsigned short> cjk_ranges_;
    bool glyphs_pending_ = false;
    bool warned_glyph_budget_ = false;
    bool warned_default_font_ = false;
    bool touch_pointer_ = false;
    // Where the pointer stood on the desktop at the last frame.
    std::array<int, 2> pointer_on_screen_{INT32_MIN, INT32_MIN};
    // The shell's gamepad buttons as this frame shows them, and those of
    // them that went down in it (Back and Start have no navigation input of
    // their own).
    uint32_t pad_down_ = 0;
    uint32_t pad_pressed_ = 0;
    // Presses of the shell's gamepad buttons from its events, not yet shown
    // as a frame with the button down: a press and release between two
    // frames still counts, and two presses in a row are two.
    std::array<uint8_t, 32> pad_presses_{};
    std::vector<Escape> escapes_;
    uint64_t escapes_pressed_ = 0;
    static constexpr size_t kMaxQueuedInput = 1024;
    std::vector<Input> input_;
    size_t input_head_ = 0;
    // When each key last went down, by its events' times (milliseconds).
    std::array<uint32_t, 512> key_pressed_at_{};
};

bool attach(host::Shell& shell);

// Whether the current frame wrote into Dear ImGui's implicit window: the
// one a widget lands in when it is drawn outside every window of ours,
// shown over the game as an empty "Debug" window. Dear ImGui begins that
// window every frame; what tells is whether anything drew into it.
bool drew_outside_windows();

// Consulted by the overlay drawing every frame; nothing sets them yet.
void set_status_overlay(bool (*visible)(), void (*draw)());
bool (*status_overlay_visible())();
void (*status_overlay_draw())();

}  // namespace kelvane::ui
