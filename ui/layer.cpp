#include "ui/layer.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_internal.h>

#include <stb/stb_truetype.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iostream>
#include <system_error>
#include <type_traits>
#include <thread>

#include "config/env.h"
#include "config/store.h"
#include "host/bindings.h"
#include "host/pointer.h"
#include "platform/line_writer.h"
#include "ui/kit.h"
#include "ui/save_list.h"
#include "ui/script.h"
#include "ui/text_entry.h"
#include "ui/theme.h"
#include "platform/file_stream.h"

namespace kelvane::ui {

namespace {

bool regular_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Dear ImGui stops the process on a font it cannot read: its first face is
// checked before the atlas sees the file.
bool readable_font(const std::filesystem::path& path) {
    platform::InputFileStream file(path);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), {}};
    if (bytes.size() < 12) {
        return false;
    }
    const int offset = stbtt_GetFontOffsetForIndex(bytes.data(), 0);
    stbtt_fontinfo info;
    return offset >= 0 && static_cast<size_t>(offset) < bytes.size() && stbtt_InitFont(&info, bytes.data(), offset) != 0;
}

std::filesystem::path first_existing(std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        if (regular_file(path)) {
            return path;
        }
    }
    return {};
}

std::filesystem::path primary_font() {
    if (const char* chosen = env("UI_FONT"); chosen != nullptr) {
        if (regular_file(chosen)) {
            return chosen;
        }
        platform::print_line(std::cout, "[ui] ", env_name("UI_FONT"), " ", chosen, " not found");
    }
    return first_existing({"/System/Library/Fonts/SFNS.ttf", "/System/Library/Fonts/Helvetica.ttc",
                           "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
                           "/usr/share/fonts/noto/NotoSans-Regular.ttf",
                           "/usr/share/fonts/google-noto/NotoSans-Regular.ttf",
                           "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/TTF/DejaVuSans.ttf",
                           "/usr/share/fonts/dejavu/DejaVuSans.ttf",
                           "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                           "C:/Windows/Fonts/segoeui.ttf", "C:/Windows/Fonts/arial.ttf"});
}

std::filesystem::path cjk_font() {
    std::filesystem::path found = first_existing(
        {"/System/Library/Fonts/\xE3\x83\x92\xE3\x83\xA9\xE3\x82\xAE\xE3\x83\x8E\xE8\xA7\x92\xE3\x82\xB4\xE3\x82\xB7"
         "\xE3\x83\x83\xE3\x82\xAF W4.ttc",
         "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
         "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf", "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
         "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc", "/run/host/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
         "/run/host/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
         "/run/host/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc", "C:/Windows/Fonts/meiryo.ttc",
         "C:/Windows/Fonts/msgothic.ttc"});
    if (found.empty()) {
        for (const std::filesystem::path& bundled : bundled_fonts()) {
            if (regular_file(bundled)) {
                return bundled;
            }
        }
    }
    return found;
}

// This Dear ImGui bakes every glyph of its ranges into the atlas at the
// interface size, so the merged font brings the kana, the CJK punctuation
// and the full-width forms, and of the rest only what the interface shows
// (Layer::note_text): the whole ideograph set at 72 pixels would take
// seconds and a huge texture at every size change.
const ImWchar kCjkRanges[] = {0x3000, 0x30FF, 0x31F0, 0x31FF, 0xFF00, 0xFFEF, 0};
// Latin-1 and the ellipsis that ends the labels of buttons opening more.
const ImWchar kPrimaryRanges[] = {0x0020, 0x00FF, 0x2026, 0x2026, 0};
static_assert(std::is_same_v<ImWchar, unsigned short>, "the layer keeps its glyph ranges as 16-bit values");

int64_t escape_window_start(int64_t time) {
    return time - (kEscapeDelayNs - 1);
}

bool (*overlay_visible)() = nullptr;
void (*overlay_draw)() = nullptr;

}  // namespace

Layer& Layer::get() {
    static Layer layer;
    return layer;
}

// The shell may already be gone at exit: the context is left to the end of
// the process unless the layer was detached.
Layer::~Layer() = default;

int64_t Layer::steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

float Layer::font_size_for(float display_height) {
    return std::clamp(std::round(display_height * 0.034f), kLeastFontPx, 72.0f);
}

void Layer::load_fonts(float px) {
    ImFontAtlas* fonts = ImGui::GetIO().Fonts;
    fonts->Clear();
    ImFont* primary = nullptr;
    if (!font_path_.empty()) {
        primary = fonts->AddFontFromFileTTF(font_path_.string().c_str(), px, nullptr, kPrimaryRanges);
    }
    if (primary != nullptr && !cjk_path_.empty()) {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(kCjkRanges);
        for (const uint32_t c : shown_glyphs_) {
            builder.AddChar(static_cast<ImWchar>(c));
        }
        ImVector<ImWchar> ranges;
        builder.BuildRanges(&ranges);
        cjk_ranges_.assign(ranges.begin(), ranges.end());
        ImFontConfig merge;
        merge.MergeMode = true;
        fonts->AddFontFromFileTTF(cjk_path_.string().c_str(), px, &merge, cjk_ranges_.data());
    }
    glyphs_pending_ = false;
    // A file stb_truetype cannot read fails the build, not the load.
    if (primary != nullptr && !fonts->Build()) {
        fonts->Clear();
        primary = nullptr;
    }
    if (primary == nullptr) {
        if (!font_path_.empty()) {
            platform::print_line(std::cout, "[ui] cannot read ", font_path_.string());
        }
        if (!warned_default_font_) {
            platform::write_line(std::cout, "[ui] no system font found; using Dear ImGui's own");
            warned_default_font_ = true;
        }
        font_path_.clear();
        cjk_path_.clear();
        ImFontConfig config;
        config.SizePixels = px;
        fonts->AddFontDefault(&config);
    }
    fonts->Build();
    // A cleared texture id tells the renderer to upload the new atlas.
    fonts->SetTexID(nullptr);
    baked_px_ = px;
}

bool Layer::attach(host::Shell& target) {
    if (context_ != nullptr) {
        return true;
    }
    if (!target.has_window()) {
        return false;
    }
    IMGUI_CHECKVERSION();
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;

    font_path_ = primary_font();
    if (!font_path_.empty() && !readable_font(font_path_)) {
        platform::print_line(std::cout, "[ui] cannot read ", font_path_.string());
        font_path_.clear();
    }
    cjk_path_ = font_path_.empty() ? std::filesystem::path() : cjk_font();
    if (!cjk_path_.empty() && !readable_font(cjk_path_)) {
        platform::print_line(std::cout, "[ui] cannot read ", cjk_path_.string());
        cjk_path_.clear();
    }
    int height = 0;
    SDL_GetWindowSize(target.window(), nullptr, &height);
    load_fonts(font_size_for(static_cast<float>(height)));

    std::string error;
    if (!target.initialize_ui(error)) {
        platform::print_line(std::cout, "[ui] cannot draw the interface (", error, "); no menu");
        ImGui::DestroyContext(context_);
        context_ = nullptr;
        return false;
    }
    target.set_event_hook([this](const SDL_Event& event) { return handle_event(event); });
    shell = &target;
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
    interactive = false;
    using_gamepad = target.gamepad() != nullptr ? 1 : 0;
    script::attach();
    set_text_input_source([this] { return entry_input(); });
    return true;
}

void Layer::detach() {
    set_text_input_source({});
    if (context_ != nullptr) {
        if (shell != nullptr) {
            shell->set_event_hook({});
            shell->shutdown_ui();
        }
        ImGui::DestroyContext(context_);
        context_ = nullptr;
    }
    shell = nullptr;
    interactive = false;
    quit = false;
    using_gamepad = 0;
    font_px = 0;
    baked_px_ = 0;
    shown_glyphs_.clear();
    cjk_ranges_.clear();
    glyphs_pending_ = false;
    warned_glyph_budget_ = false;
    footer_text.clear();
    escape_pending = false;
    escapes_.clear();
    clear_input();
    gamepad_time = INT64_MIN / 2;
    nav_armed = menu_toggle = back = capturing = false;
    touch_pointer_ = false;
    pointer_on_screen_ = {INT32_MIN, INT32_MIN};
    pad_down_ = pad_pressed_ = 0;
    pad_presses_.fill(0);
    captured.reset();
    dropped_file.reset();
}

void Layer::set_interactive(bool on) {
    if (on == interactive) {
        return;
    }
    interactive = on;
    if (context_ != nullptr) {
        ImGuiIO& io = ImGui::GetIO();
        io.ClearInputCharacters();
        io.ClearInputKeys();
        if (on) {
            io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
        } else {
            io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
        }
    }
    if (shell != nullptr) {
        shell->set_pointer_free(on);
    }
    captured.reset();
    // The requests already made belong to the mode that ends, and so do the
    // keys the interface has not yet read. An Esc still waiting was pressed
    // after the one that changed the mode and asks what it asked then: a
    // quick second Esc closes the menu the first one opened.
    nav_armed = menu_toggle = back = capturing = false;
    clear_input();
    pad_presses_.fill(0);
}

bool Layer::back_button_pressed() const {
    return pad_pressed(confirm_south() ? SDL_CONTROLLER_BUTTON_B : SDL_CONTROLLER_BUTTON_A);
}

bool Layer::confirm_south() {
    return settings::current().confirm == 1;
}

void Layer::begin_binding_capture() {
    capturing = true;
    captured.reset();
    capture_modifier = 0;
    escapes_.clear();
    escape_pending = false;
}

std::optional<uint16_t> Layer::take_captured_binding() {
    std::optional<uint16_t> code = captured;
    captured.reset();
    return code;
}

void Layer::mark() {
    static const bool tracing = env_set("TRACE_AUDIO") || env_set("PERF");
    static uint64_t count = 0;
    if (tracing) {
        platform::print_line(std::cout, "[mark] ", ++count);
    }
}

bool Layer::handle_event(const SDL_Event& e) {
    const int64_t t = clock();
    if (capturing && interactive) {
        std::optional<uint16_t> code;
        if (e.type == SDL_CONTROLLERBUTTONDOWN) {
            using_gamepad = 1;
            gamepad_time = t;
            code = 0;
        } else if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button >= 1 && e.button.button <= 5) {
            code = static_cast<uint16_t>(input::kMouseBase + e.button.button);
        } else if (e.type == SDL_KEYDOWN) {
            if (e.key.repeat != 0) {
                return true;
            }
            const SDL_Scancode key = e.key.keysym.scancode;
            if (key >= SDL_SCANCODE_LCTRL && key <= SDL_SCANCODE_RGUI && capture_modifier == 0) {
                capture_modifier = static_cast<uint16_t>(key);
                return true;
            }
            code = e.key.keysym.sym == SDLK_ESCAPE ? 0 : static_cast<uint16_t>(key);
        } else if (e.type == SDL_KEYUP && capture_modifier != 0 && e.key.keysym.scancode == capture_modifier) {
            code = capture_modifier;
        }
        if (code.has_value()) {
            capturing = false;
            captured = code;
            capture_modifier = 0;
            return true;
        }
    }

    if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) {
        touch_pointer_ = e.button.which == SDL_TOUCH_MOUSEID;
    } else if (e.type == SDL_MOUSEMOTION) {
        touch_pointer_ = e.motion.which == SDL_TOUCH_MOUSEID;
    }
    switch (e.type) {
        case SDL_QUIT:
            quit = true;
            break;
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
                quit = true;
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            if (e.key.keysym.sym == SDLK_ESCAPE) {
                if (e.type == SDL_KEYDOWN && e.key.repeat == 0) {
                    press_escape(t);
                }
                return true;
            }
            if (e.type == SDL_KEYDOWN) {
                if (e.key.keysym.sym == SDLK_F8 && e.key.repeat == 0) {
                    mark();
                }
                using_gamepad = 0;
            }
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEWHEEL:
            using_gamepad = 0;
            break;
        case SDL_CONTROLLERAXISMOTION:
            if (std::abs(static_cast<int>(e.caxis.value)) > 16000) {
                using_gamepad = 1;
            }
            break;
        case SDL_CONTROLLERBUTTONDOWN: {
            using_gamepad = 1;
            gamepad_time = t;
            drop_escapes_near(t);
            const uint8_t button = e.cbutton.button;
            SDL_GameController* own = shell != nullptr ? shell->gamepad() : nullptr;
            if (own != nullptr && button < pad_presses_.size() &&
                SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(own)) == e.cbutton.which &&
                pad_presses_[button] < UINT8_MAX) {
                ++pad_presses_[button];
            }
            if (button == SDL_CONTROLLER_BUTTON_LEFTSTICK || button == SDL_CONTROLLER_BUTTON_RIGHTSTICK) {
                const SDL_GameControllerButton other = button == SDL_CONTROLLER_BUTTON_LEFTSTICK
                                                           ? SDL_CONTROLLER_BUTTON_RIGHTSTICK
                                                           : SDL_CONTROLLER_BUTTON_LEFTSTICK;
                SDL_GameController* pad = SDL_GameControllerFromInstanceID(e.cbutton.which);
                if (pad != nullptr && SDL_GameControllerGetButton(pad, other) != 0) {
                    menu_toggle = true;
                } else {
                    mark();
                }
            }
            break;
        }
        case SDL_CONTROLLERDEVICEADDED:
        case SDL_CONTROLLERDEVICEREMOVED:
            if (context_ != nullptr) {
                ImGui_ImplSDL2_ProcessEvent(&e);
            }
            return false;
        case SDL_DROPFILE:
            if (e.drop.file != nullptr) {
                dropped_file = std::filesystem::u8path(e.drop.file);
                // The receiver of a drop event owns its text.
                SDL_free(e.drop.file);
            }
            return true;
        default:
            break;
    }
    if (interactive && context_ != nullptr) {
        if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP || e.type == SDL_TEXTINPUT) {
            queue_input(e);
        } else {
            ImGui_ImplSDL2_ProcessEvent(&e);
        }
        return true;
    }
    return false;
}

void Layer::press_escape(int64_t time) {
    const uint64_t id = ++escapes_pressed_;
    escapes_.push_back({time, id, interactive});
    if (!escape_pending) {
        escape_pending = true;
        escape_time = time;
    }
    if (interactive && context_ != nullptr) {
        Input input;
        input.kind = Input::Kind::escape;
        input.escape = id;
        input_.push_back(input);
    }
}

// A gamepad button this soon after an Esc came with it (gamepads and
// launchers that send both): those presses are dropped.
void Layer::drop_escapes_near(int64_t time) {
    while (!escapes_.empty() && time - escapes_.back().time <= kEscapeDelayNs - 1) {
        escapes_.pop_back();
    }
    escape_pending = !escapes_.empty();
    escape_time = escape_pending ? escapes_.front().time : 0;
}

void Layer::queue_input(const SDL_Event& e) {
    Input input;
    if (e.type == SDL_TEXTINPUT) {
        static_assert(sizeof input.text == sizeof e.text.text, "a queued text holds one text event");
        input.kind = Input::Kind::text;
        std::memcpy(input.text, e.text.text, sizeof input.text);
        input.text[sizeof input.text - 1] = '\0';
    } else {
        const int scancode = e.key.keysym.scancode;
        if (scancode <= SDL_SCANCODE_UNKNOWN || scancode >= SDL_NUM_SCANCODES) {
            return;
        }
        input.kind = Input::Kind::key;
        input.down = e.type == SDL_KEYDOWN;
        input.mods = e.key.keysym.mod;
        input.scancode = scancode;
        const size_t key = static_cast<size_t>(scancode);
        if (input.down) {
            const bool held = key_down_after_queue(scancode);
            // Dear ImGui repeats held keys itself. But SDL takes a release
            // and a press of a key that the window system gives within a
            // couple of milliseconds for its autorepeat, drops the release
            // and calls the press a repeat: one that comes sooner after its
            // key went down than any autorepeat starts is a press of its own.
            if (e.key.repeat != 0 && (!held || e.key.timestamp - key_pressed_at_[key] >= kSoonestAutoRepeatMs)) {
                return;
            }
            key_pressed_at_[key] = e.key.timestamp;
            // A second press of a held key (a release dropped, two sources
            // of the same key) is a release and a press, each in a frame.
            if (held) {
                Input release = input;
                release.down = false;
                push_input(release);
            }
        }
    }
    push_input(input);
}

void Layer::push_input(const Input& input) {
    // Input no frame has read for this long is stale: it goes, with every
    // key it held, rather than growing without end.
    if (input_.size() - input_head_ >= kMaxQueuedInput) {
        clear_input();
        ImGui::GetIO().ClearInputKeys();
    }
    input_.push_back(input);
}

static_assert(SDL_NUM_SCANCODES <= 512, "a press time for every scancode");

bool Layer::key_down_after_queue(int scancode) const {
    for (size_t i = input_.size(); i > input_head_; --i) {
        const Input& queued = input_[i - 1];
        if (queued.kind == Input::Kind::key && queued.scancode == scancode) {
            return queued.down;
        }
    }
    return ImGui::GetIO().KeysDown[scancode];
}

void Layer::clear_input() {
    input_.clear();
    input_head_ = 0;
}

void Layer::feed_input() {
    ImGuiIO& io = ImGui::GetIO();
    static_assert(SDL_NUM_SCANCODES <= IM_ARRAYSIZE(ImGuiIO{}.KeysDown), "every scancode has a key of Dear ImGui");
    std::array<bool, SDL_NUM_SCANCODES> changed{};
    bool any_changed = false;
    while (input_head_ < input_.size()) {
        const Input& input = input_[input_head_];
        if (input.kind == Input::Kind::key) {
            bool& down = io.KeysDown[input.scancode];
            if (down != input.down) {
                if (changed[static_cast<size_t>(input.scancode)]) {
                    break;
                }
                down = input.down;
                changed[static_cast<size_t>(input.scancode)] = true;
                any_changed = true;
            }
            io.KeyShift = (input.mods & KMOD_SHIFT) != 0;
            io.KeyCtrl = (input.mods & KMOD_CTRL) != 0;
            io.KeyAlt = (input.mods & KMOD_ALT) != 0;
            io.KeySuper = (input.mods & KMOD_GUI) != 0;
        } else if (input.kind == Input::Kind::text) {
            if (any_changed) {
                break;
            }
            io.AddInputCharactersUTF8(input.text);
        } else {
            // The keys after an Esc wait for its delay, not for a screen to
            // take its request: one that never does keeps only the press.
            resolve_escape();
            const uint64_t id = input.escape;
            const auto press =
                std::find_if(escapes_.begin(), escapes_.end(), [id](const Escape& e) { return e.id == id; });
            if (press != escapes_.end() && clock() - press->time < kEscapeDelayNs) {
                break;
            }
            // What the Esc asked for is read in this frame; what came after
            // it is given from the next.
            ++input_head_;
            break;
        }
        ++input_head_;
    }
    if (input_head_ == input_.size()) {
        clear_input();
    }
}

// One press at a time: a request not yet taken keeps the next press
// waiting, so that two quick presses make two requests.
void Layer::resolve_escape() {
    if (escapes_.empty() || clock() - escapes_.front().time < kEscapeDelayNs) {
        return;
    }
    const Escape press = escapes_.front();
    bool& request = press.interactive ? back : menu_toggle;
    if (request) {
        return;
    }
    escapes_.erase(escapes_.begin());
    escape_pending = !escapes_.empty();
    escape_time = escape_pending ? escapes_.front().time : 0;
    if (gamepad_time >= escape_window_start(press.time) && gamepad_time <= press.time) {
        return;
    }
    request = true;
}

bool Layer::take_menu_toggle() {
    resolve_escape();
    const bool requested = menu_toggle;
    menu_toggle = false;
    return requested;
}

bool Layer::take_back() {
    resolve_escape();
    const bool requested = back;
    back = false;
    return requested;
}

EntryInput Layer::entry_input() {
    EntryInput input;
    take_menu_toggle();
    if (context_ == nullptr) {
        return input;
    }
    const ImGuiIO& io = ImGui::GetIO();
    for (const ImWchar unit : io.InputQueueCharacters) {
        input.typed.push_back(static_cast<char16_t>(unit));
    }
    const std::pair<SDL_Scancode, EntryKey> repeating[] = {
        {SDL_SCANCODE_BACKSPACE, EntryKey::backspace},
        {SDL_SCANCODE_DELETE, EntryKey::del},
        {SDL_SCANCODE_LEFT, EntryKey::left},
        {SDL_SCANCODE_RIGHT, EntryKey::right},
    };
    for (const auto& [scancode, key] : repeating) {
        if (ImGui::IsKeyPressed(scancode, true)) {
            input.keys.push_back(key);
        }
    }
    if (ImGui::IsKeyPressed(SDL_SCANCODE_HOME, false)) {
        input.keys.push_back(EntryKey::home);
    }
    if (ImGui::IsKeyPressed(SDL_SCANCODE_END, false)) {
        input.keys.push_back(EntryKey::end);
    }
    if (ImGui::IsKeyPressed(SDL_SCANCODE_RETURN, false) || ImGui::IsKeyPressed(SDL_SCANCODE_KP_ENTER, false)) {
        input.keys.push_back(EntryKey::enter);
    }
    input.back = take_back();
    input.nav_armed = nav_armed;
    input.confirm_south = confirm_south();
    if (!nav_armed) {
        return input;
    }
    const auto pressed = [&](ImGuiNavInput n) { return io.NavInputsDownDuration[n] == 0.0f; };
    const auto repeated = [](ImGuiNavInput n) { return nav_repeat(n); };
    const auto add = [&](bool on, EntryButton button) {
        if (on) {
            input.buttons.push_back(button);
        }
    };
    add(repeated(ImGuiNavInput_DpadLeft) || repeated(ImGuiNavInput_LStickLeft), EntryButton::left);
    add(repeated(ImGuiNavInput_DpadRight) || repeated(ImGuiNavInput_LStickRight), EntryButton::right);
    add(repeated(ImGuiNavInput_DpadUp) || repeated(ImGuiNavInput_LStickUp), EntryButton::up);
    add(repeated(ImGuiNavInput_DpadDown) || repeated(ImGuiNavInput_LStickDown), EntryButton::down);
    add(repeated(ImGuiNavInput_FocusPrev), EntryButton::shoulder_left);
    add(repeated(ImGuiNavInput_FocusNext), EntryButton::shoulder_right);
    // The layer feeds the confirm button as Activate; the other face button
    // deletes and repeats, the confirm button does not.
    const bool south = input.confirm_south;
    const ImGuiNavInput face_down = south ? ImGuiNavInput_Activate : ImGuiNavInput_Cancel;
    const ImGuiNavInput face_right = south ? ImGuiNavInput_Cancel : ImGuiNavInput_Activate;
    add(south ? pressed(face_down) : repeated(face_down), EntryButton::face_down);
    add(south ? repeated(face_right) : pressed(face_right), EntryButton::face_right);
    add(pressed(ImGuiNavInput_Menu), EntryButton::face_left);
    add(repeated(ImGuiNavInput_Input), EntryButton::face_up);
    add(pad_pressed(SDL_CONTROLLER_BUTTON_BACK), EntryButton::back);
    add(pad_pressed(SDL_CONTROLLER_BUTTON_START), EntryButton::start);
    return input;
}

std::optional<std::filesystem::path> Layer::take_dropped_file() {
    std::optional<std::filesystem::path> file = std::move(dropped_file);
    dropped_file.reset();
    return file;
}

void Layer::note_text(const char* begin, const char* end) {
    if (context_ == nullptr || begin == nullptr || cjk_path_.empty()) {
        return;
    }
    ImFontAtlas* fonts = ImGui::GetIO().Fonts;
    if (fonts->Fonts.empty()) {
        return;
    }
    const ImFont* font = fonts->Fonts[0];
    if (end == nullptr) {
        end = begin + std::strlen(begin);
    }
    for (const char* p = begin; p < end;) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        unsigned int c = 0;
        p += std::max(ImTextCharFromUtf8(&c, p, end), 1);
        // The atlas holds 16-bit characters only; an invalid sequence reads
        // as the replacement character, which is no glyph to ask for.
        if (c > 0xFFFF || c == IM_UNICODE_CODEPOINT_INVALID ||
            font->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr) {
            continue;
        }
        const auto at = std::lower_bound(shown_glyphs_.begin(), shown_glyphs_.end(), c);
        if (at != shown_glyphs_.end() && *at == c) {
            continue;  // asked for already; the face has no such glyph
        }
        if (shown_glyphs_.size() >= kMaxShownGlyphs) {
            if (!warned_glyph_budget_) {
                std::cout << ("[ui] more than " + std::to_string(kMaxShownGlyphs) +
                              " characters beyond the kana shown; the others show as ?\n")
                          << std::flush;
                warned_glyph_budget_ = true;
            }
            continue;
        }
        shown_glyphs_.insert(at, c);
        glyphs_pending_ = true;
    }
}

void Layer::set_size(float px) {
    if (px != baked_px_ || glyphs_pending_) {
        load_fonts(px);
    }
    if (px != font_px) {
        font_px = px;
        ImGui::GetStyle() = make_style(px / 20.0f, px);
    }
}

ImVec2 Layer::display_size() const {
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(shell->window(), &width, &height);
    const std::array<uint32_t, 2> drawn = shell->drawn_size();
    if (drawn[0] == 0 || drawn[1] == 0) {
        return ImVec2(static_cast<float>(width), static_cast<float>(height));
    }
    // The surface's pixels in the window's points, as the pointer counts.
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    return ImVec2(static_cast<float>(drawn[0]) / std::max(scale.x, 1e-3f),
                  static_cast<float>(drawn[1]) / std::max(scale.y, 1e-3f));
}

void Layer::apply_theme() {
    if (context_ == nullptr || shell == nullptr) {
        return;
    }
    set_size(font_size_for(display_size().y));
}

// Gamepad navigation is read from SDL's controller state of the shell's
// gamepad rather than by the SDL backend, which in this Dear ImGui opens
// the first joystick on every frame; the confirm button follows the game's.
void Layer::update_navigation() {
    ImGuiIO& io = ImGui::GetIO();
    SDL_GameController* pad = shell->gamepad();
    if (!nav_armed) {
        bool held = false;
        for (int i = 0; i < SDL_NumJoysticks() && !held; ++i) {
            if (!SDL_IsGameController(i)) {
                continue;
            }
            SDL_GameController* connected = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
            if (connected == nullptr) {
                continue;
            }
            for (SDL_GameControllerButton button : {SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_B,
                                                    SDL_CONTROLLER_BUTTON_X, SDL_CONTROLLER_BUTTON_Y,
                                                    SDL_CONTROLLER_BUTTON_START}) {
                held = held || SDL_GameControllerGetButton(connected, button) != 0;
            }
        }
        nav_armed = !held;
    }
    if (nav_armed) {
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    } else {
        io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
    }
    std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
    pad_pressed_ = 0;
    if (!nav_armed || pad == nullptr) {
        pad_down_ = 0;
        pad_presses_.fill(0);
        io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
        return;
    }
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    // A button counts as held in the frames its presses need: a press not
    // yet shown shows now, after a frame with the button up when it was
    // shown held in the last one.
    uint32_t down = 0;
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && b < 32; ++b) {
        const uint32_t bit = 1u << b;
        const size_t i = static_cast<size_t>(b);
        if (pad_presses_[i] > 0) {
            if ((pad_down_ & bit) == 0) {
                down |= bit;
                --pad_presses_[i];
            }
        } else if (SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(b)) != 0) {
            down |= bit;
        }
    }
    pad_pressed_ = down & ~pad_down_;
    pad_down_ = down;
    const bool east = !confirm_south();
    const auto button = [&](ImGuiNavInput input, SDL_GameControllerButton b) {
        io.NavInputs[input] = (down >> b & 1u) != 0 ? 1.0f : 0.0f;
    };
    button(ImGuiNavInput_Activate, east ? SDL_CONTROLLER_BUTTON_B : SDL_CONTROLLER_BUTTON_A);
    button(ImGuiNavInput_Cancel, east ? SDL_CONTROLLER_BUTTON_A : SDL_CONTROLLER_BUTTON_B);
    button(ImGuiNavInput_Menu, SDL_CONTROLLER_BUTTON_X);
    button(ImGuiNavInput_Input, SDL_CONTROLLER_BUTTON_Y);
    button(ImGuiNavInput_DpadLeft, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    button(ImGuiNavInput_DpadRight, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    button(ImGuiNavInput_DpadUp, SDL_CONTROLLER_BUTTON_DPAD_UP);
    button(ImGuiNavInput_DpadDown, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    button(ImGuiNavInput_FocusPrev, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    button(ImGuiNavInput_FocusNext, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    const auto stick = [&](ImGuiNavInput input, SDL_GameControllerAxis axis, int from, int to) {
        const float v = static_cast<float>(SDL_GameControllerGetAxis(pad, axis) - from) / static_cast<float>(to - from);
        io.NavInputs[input] = std::clamp(v, 0.0f, 1.0f);
    };
    constexpr int kDeadZone = 8000;
    stick(ImGuiNavInput_LStickLeft, SDL_CONTROLLER_AXIS_LEFTX, -kDeadZone, -32768);
    stick(ImGuiNavInput_LStickRight, SDL_CONTROLLER_AXIS_LEFTX, kDeadZone, 32767);
    stick(ImGuiNavInput_LStickUp, SDL_CONTROLLER_AXIS_LEFTY, -kDeadZone, -32768);
    stick(ImGuiNavInput_LStickDown, SDL_CONTROLLER_AXIS_LEFTY, kDeadZone, 32767);
}

void Layer::begin_frame() {
    if (context_ == nullptr || shell == nullptr) {
        return;
    }
    // The size comes first: a new size re-bakes the atlas, which the
    // shell's frame start then uploads. It is the window's size as its
    // surface has it, not what SDL last heard: a switch to full screen and
    // back that the desktop did not carry out leaves SDL with the full
    // screen's size.
    const ImVec2 size = display_size();
    set_size(font_size_for(size.y));
    shell->begin_ui_frame();
    ImGuiIO& io = ImGui::GetIO();
    // Keep the SDL backend off the joysticks; navigation is ours.
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
    ImGui_ImplSDL2_NewFrame();
    io.DisplaySize = size;
    // This Dear ImGui's SDL backend places the pointer at the desktop's
    // pointer less the window's place as SDL last heard it, which a switch
    // to full screen and back leaves at the desktop's origin: the hover
    // would mark a row away from the pointer. The window system says where
    // the pointer stands in the window. A pointer the player did not move
    // (the window moved or changed its size under it) is no move of the
    // mouse: the keys keep the lead, and the gold stays on the focus.
    // A touch screen's pointer is SDL's, made from the touches.
    const std::optional<host::PointerPlace> pointer = host::pointer_place(shell->window());
    if (io.MousePos.x != -FLT_MAX && touch_pointer_) {
        int x = 0;
        int y = 0;
        SDL_GetMouseState(&x, &y);
        io.MousePos = ImVec2(static_cast<float>(x), static_cast<float>(y));
    } else if (io.MousePos.x != -FLT_MAX && pointer.has_value()) {
        io.MousePos = ImVec2(static_cast<float>(pointer->in_window[0]), static_cast<float>(pointer->in_window[1]));
        if (pointer_on_screen_ == pointer->on_screen) {
            io.MousePosPrev = io.MousePos;
        }
    }
    pointer_on_screen_ = pointer.has_value() ? pointer->on_screen : std::array<int, 2>{INT32_MIN, INT32_MIN};
    // A script counts in frames: a frame that a loaded machine slows must
    // not turn a scripted key held for a frame into a repeat of it.
    if (script::driving()) {
        io.DeltaTime = 1.0f / 60.0f;
    }
    update_navigation();
    feed_input();
    ImGui::NewFrame();
    footer_text.clear();
}

void Layer::end_frame() {
    if (context_ == nullptr || shell == nullptr) {
        return;
    }
    if (on_drawing_outside_windows && drew_outside_windows()) {
        on_drawing_outside_windows();
    }
    ImGui::Render();
    shell->set_ui_draw_data(ImGui::GetDrawData());
}

void Layer::overlay_frame() {
    if (context_ == nullptr || shell == nullptr) {
        return;
    }
    script::tick();
    const bool status = overlay_visible != nullptr && overlay_visible();
    // The flip calls this only where the menu has installed no steps of its
    // own; the entry and the save list are drawn here then.
    if (status || text_input_open() || save_list_open()) {
        begin_frame();
        if (status && overlay_draw != nullptr) {
            overlay_draw();
        }
        save_list_frame();
        text_input_frame();
        end_frame();
    }
}

bool Layer::run(const std::function<bool()>& frame, bool over_game) {
    if (context_ == nullptr || shell == nullptr) {
        return false;
    }
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        script::tick();
        if (!shell->pump_events()) {
            quit = true;
        }
        if (quit) {
            return false;
        }
        begin_frame();
        const bool keep = frame();
        end_frame();
        shell->present_ui(over_game);
        if (!keep) {
            return true;
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent < std::chrono::nanoseconds(kModalFrameNs)) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(kModalFrameNs) - spent);
        }
    }
}

ImGuiStyle make_style(float scale, float font_px) {
    (void)font_px;
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = ImVec2(26, 20);
    style.WindowRounding = 12;
    style.WindowBorderSize = 1.5f;
    style.ChildRounding = 8;
    style.PopupRounding = 10;
    style.PopupBorderSize = 1.5f;
    style.FramePadding = ImVec2(12, 7);
    style.FrameRounding = 6;
    style.ItemSpacing = ImVec2(10, 4);
    style.ScrollbarSize = 10;
    style.ScrollbarRounding = 5;
    style.GrabRounding = 6;
    style.ScaleAllSizes(scale);
    const auto set = [&](ImGuiCol slot, ImU32 packed) { style.Colors[slot] = ImGui::ColorConvertU32ToFloat4(packed); };
    set(ImGuiCol_Text, colour::text);
    set(ImGuiCol_TextDisabled, colour::disabled);
    set(ImGuiCol_WindowBg, colour::ink);
    set(ImGuiCol_ChildBg, 0);
    set(ImGuiCol_PopupBg, 0xFC131B26);
    set(ImGuiCol_Border, colour::border);
    set(ImGuiCol_FrameBg, 0x14D2F0FF);
    set(ImGuiCol_FrameBgHovered, colour::hover_fill);
    set(ImGuiCol_FrameBgActive, colour::focus_fill);
    set(ImGuiCol_TextSelectedBg, 0x6E4BA6D9);
    set(ImGuiCol_ScrollbarBg, 0);
    set(ImGuiCol_ScrollbarGrab, 0xA0245D8F);
    set(ImGuiCol_ScrollbarGrabHovered, 0xC8367AB0);
    set(ImGuiCol_ScrollbarGrabActive, colour::gold);
    set(ImGuiCol_Separator, 0x78245D8F);
    set(ImGuiCol_NavHighlight, 0);
    set(ImGuiCol_ModalWindowDimBg, 0x96030508);
    return style;
}

bool attach(host::Shell& shell) {
    return Layer::get().attach(shell);
}

bool drew_outside_windows() {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (context == nullptr) {
        return false;
    }
    // Every widget marks the window it is drawn in as written; NewFrame's
    // own Begin of the implicit window clears the mark.
    for (const ImGuiWindow* window : context->Windows) {
        if (window->IsFallbackWindow) {
            return window->WriteAccessed;
        }
    }
    return false;
}

void set_status_overlay(bool (*visible)(), void (*draw)()) {
    overlay_visible = visible;
    overlay_draw = draw;
}

bool (*status_overlay_visible())() {
    return overlay_visible;
}

void (*status_overlay_draw())() {
    return overlay_draw;
}

}  // namespace kelvane::ui
