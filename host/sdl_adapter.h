// The one place the program calls SDL for services that have no window:
// the rest of the program sees our own types, and which SDL release is
// underneath stays inside sdl_adapter.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::host::sdl {

// SDL's per-user preference folder for (organisation, application), as
// UTF-8 text ending in the path separator; SDL creates it when it is
// missing. Nothing, with SDL's reason in `error`, when SDL cannot give one.
std::optional<std::string> pref_path(const char* organization, const char* application, std::string& error);

// SDL's reason for the last failure on the calling thread; "no reason given"
// when it left none.
std::string error_text();

void set_hint(const char* name, const char* value);
void reset_hint(const char* name);
// The hint's current value; nothing when it has none.
std::optional<std::string> hint(const char* name);

// Text input of the focused window (SDL2 keeps one for the whole program).
bool screen_keyboard_supported();
bool text_input_active();
void start_text_input();
void stop_text_input();

// The video subsystem (with its events); false, with error_text() telling
// why, when it cannot start. Every successful start needs one stop.
bool start_video();
void stop_video();

enum class MessageBoxKind : uint32_t {
    error = 0x10,
    information = 0x40,
};

inline constexpr uint32_t kReturnKeyDefault = 1;
inline constexpr uint32_t kEscapeKeyDefault = 2;

struct MessageBoxButton {
    int id = 0;
    std::string label;
    uint32_t flags = 0;  // kReturnKeyDefault, kEscapeKeyDefault or both
};

// One modal box without a parent window, its buttons laid out left to right
// in the order given. `pressed` gets the id of the pressed button (-1 when
// the box was closed without one); false when the box could not be shown
// (error_text() tells why), so that a failure is never taken for an answer.
bool message_box(MessageBoxKind kind, const std::string& title, const std::string& text,
                 const std::vector<MessageBoxButton>& buttons, int& pressed);

enum class EventWait {
    timeout,
    event,
    quit,  // the event was the request to quit the program
};

// Waits up to `timeout_ms` for one event and takes it from the queue.
EventWait wait_event(int timeout_ms);
void pump_events();

// A filter of the open-file dialog: its name and the extensions it shows,
// separated by ";", or "*" for every file.
struct FileFilter {
    std::string name;
    std::string pattern;
};

// Called once when the dialog ends, possibly on a thread of its own: with a
// list of UTF-8 paths ended by a null entry (empty when the player
// cancelled), or with a null list when the dialog failed (error_text() on
// that thread tells why); `filter` is the chosen filter's index, or -1.
using FileDialogCallback = void (*)(void* userdata, const char* const* filelist, int filter);

// Opens the desktop's chooser for one existing file (or, with `folder`, one
// existing folder, the filters unused), starting in `start` when it is not
// empty, with no parent window, and returns at once.
void show_open_file_dialog(FileDialogCallback callback, void* userdata, const std::vector<FileFilter>& filters,
                           const std::string& title, bool folder = false, const std::string& start = {});

// --- Audio playback device -------------------------------------------------

// Called on SDL's audio thread whenever the device wants `length` more bytes
// of signed 16-bit little-endian interleaved samples at `out`; it must fill
// all of them.
using AudioPull = void (*)(void* userdata, uint8_t* out, int length);

// The audio subsystem; false, with error_text() telling why, when it cannot
// start. Every successful start needs one stop.
bool start_audio();
void stop_audio();

// Opens the default playback device for signed 16-bit stereo at `rate` Hz,
// SDL converting whatever the hardware wants, paused. 0 (error_text() tells
// why) when no device opens; else the device's id for the calls below.
uint32_t open_audio_device(int rate, uint16_t frames_per_pull, AudioPull pull, void* userdata);
// Stops the pulls: none runs once this returns.
void close_audio_device(uint32_t device);
void pause_audio_device(uint32_t device, bool paused);

// Frees what SDL keeps for the calling thread (its error text); a thread of
// our own that called SDL calls this last.
void release_thread_state();

}  // namespace kelvane::host::sdl
