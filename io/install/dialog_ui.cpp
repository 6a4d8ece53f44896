/*
 * Runs the setup's questions as SDL message boxes and one file dialog. make_dialog_ui starts SDL
 * video and hands out a DialogUi, whose destructor stops it again. Each question goes through
 * show_message_box and is answered by a button number, with -1 when no box could be shown. The
 * file dialog answers through a callback instead: choose_image waits on a FileDialogState that it
 * shares with file_dialog_done.
 */
#include "io/install/dialog_ui.h"

#include <iostream>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/user_data_folder.h"
#include "platform/line_writer.h"

namespace kelvane::install {

namespace fs = std::filesystem;
using host::sdl::kEscapeKeyDefault;
using host::sdl::kReturnKeyDefault;
using host::sdl::MessageBoxButton;
using host::sdl::MessageBoxKind;

namespace {

// Keeps SDL from turning SIGINT and SIGTERM into quit events, so Ctrl+C in the terminal still ends
// a long setup step. It has to be set before video starts.
constexpr const char* kSignalHandlersHint = "SDL_NO_SIGNAL_HANDLERS";

// Null means the real SDL box; show_message_box looks at it on each call.
MessageBoxFunction message_box_function = nullptr;

}  // namespace

bool dialogs_silenced() {
    return env_on("NO_RENDER");
}

// Built on the first call and kept, so the game profile must be settled by then.
const std::string& dialog_title() {
    static const std::string title = std::string(game().long_title) + " setup";
    return title;
}

std::string introduce_text(const fs::path& game_dir) {
    const GameProfile& g = game();
    return std::string(g.long_title) + " needs your own copy of " + g.title + " (" + g.disc_id_dashed +
           ") as a disc image (.iso).\n\nChoose the image next. " + g.long_title +
           " checks it, prepares the game's executable from it and copies it into its data folder, so the "
           "game keeps working if you move or delete the original. You can also choose to use the image "
           "where it is.\n\nData folder:\n" +
           path_to_utf8(game_dir);
}

// Decimal gigabytes, rounded to the nearest tenth by adding half a tenth first: 1,750,000,000
// becomes 1,800,000,000 and prints "1.8 GB". The carry reaches the whole part, so 1,960,000,000
// prints "2.0 GB".
std::string image_size_text(uint64_t bytes) {
    const uint64_t s = bytes + 50000000;
    return std::to_string(s / 1000000000) + "." + std::to_string(s / 100000000 % 10) + " GB";
}

std::string storage_text(const fs::path& image, const ImageInfo& info, const fs::path& game_dir) {
    const GameProfile& g = game();
    return std::string("The image is ") + g.title + " (" + g.disc_id_dashed +
           ") and passed its checks.\n\nCopy it into " + g.long_title + "'s data folder (recommended, " +
           image_size_text(info.image_size) + "), so the game keeps working if the original is moved or deleted?\n\nOr use it where it is, to save "
           "space. The image must then stay at:\n" +
           path_to_utf8(image) + "\n\nData folder:\n" + path_to_utf8(game_dir);
}

std::string file_dialog_failure_text(const std::string& reason) {
    return "The file dialog could not be opened (" + reason + ").\n\nRun the setup from a terminal instead:\n  " +
           game().program_name + " --install /path/to/image.iso";
}

// Passing null brings the real box back.
void set_message_box_for_tests(MessageBoxFunction function) {
    message_box_function = function;
}

int show_message_box(MessageBoxKind kind, const std::string& title, const std::string& text,
                     const std::vector<MessageBoxButton>& buttons) {
    // -1 matches no button number used here. Callers test for the positive numbers, so a failed
    // box counts as Quit or Cancel.
    int pressed = -1;
    const bool shown = message_box_function != nullptr
                           ? message_box_function(kind, title, text, buttons, pressed)
                           : host::sdl::message_box(kind, title, text, buttons, pressed);
    if (!shown) {
        // Without a box the setup ends as if the player had quit; the
        // command line still sets the game up, with no display at all.
        platform::print_line(std::cerr, "Setup: cannot show a dialog (", host::sdl::error_text(),
                             "); without a display, set the game up with ", game().program_name,
                             " --install /path/to/image.iso");
        return -1;
    }
    return pressed;
}

// Puts a second reference on the heap for the callback. The state then outlives choose_image when
// that returns early on a quit event. file_dialog_done frees the reference, so each pointer made
// here must reach it exactly once.
void* file_dialog_user_data(const std::shared_ptr<FileDialogState>& state) {
    return new std::shared_ptr<FileDialogState>(state);
}

// SDL may call this from another thread, hence the lock and the separate done flag. A null list
// means an error, a list whose first entry is null means the player cancelled; a cancel leaves
// both path and error empty.
void file_dialog_done(void* userdata, const char* const* filelist, [[maybe_unused]] int filter) {
    using Reference = std::shared_ptr<FileDialogState>;
    const std::unique_ptr<Reference> owner(static_cast<Reference*>(userdata));
    FileDialogState& state = **owner;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (filelist == nullptr) {
            state.error = host::sdl::error_text();
        } else if (filelist[0] != nullptr) {
            // An exception must not travel out through SDL's C code, and it would also skip
            // setting `done` and leave choose_image waiting. It becomes error text instead.
            try {
                state.path = path_from_utf8(filelist[0]);
            } catch (const std::exception& error) {
                state.error = std::string("the chosen file's name cannot be read: ") + error.what();
            }
        }
    }
    // Set last, so a waiter that sees true finds the result complete. `owner` drops the callback's
    // reference only after this.
    state.done = true;
}

std::unique_ptr<InstallerUi> make_dialog_ui() {
    if (dialogs_silenced()) {
        return nullptr;
    }
    host::sdl::set_hint(kSignalHandlersHint, "1");
    if (!host::sdl::start_video()) {
        // The text is copied before the hint is reset, since a further SDL call may replace it.
        // With no DialogUi made, no destructor will run, so the hint is put back here.
        const std::string reason = host::sdl::error_text();
        host::sdl::reset_hint(kSignalHandlersHint);
        platform::print_line(std::cerr, "Setup: no display for dialogs (", reason, ")");
        return nullptr;
    }
    return std::make_unique<DialogUi>();
}

// Undoes make_dialog_ui in reverse order.
DialogUi::~DialogUi() {
    host::sdl::stop_video();
    host::sdl::reset_hint(kSignalHandlersHint);
}

bool DialogUi::introduce(const fs::path& game_dir) {
    return show_message_box(MessageBoxKind::information, dialog_title(), introduce_text(game_dir),
                            {{1, "Choose image...", kReturnKeyDefault}, {0, "Quit", kEscapeKeyDefault}}) == 1;
}

std::optional<fs::path> DialogUi::choose_image() {
    const auto state = std::make_shared<FileDialogState>();
    // Returns before the player has chosen; the answer arrives through file_dialog_done.
    host::sdl::show_open_file_dialog(file_dialog_done, file_dialog_user_data(state),
                                     {{"Disc images (*.iso)", "iso"}, {"All files", "*"}}, dialog_title());
    // Waiting for events lets SDL serve the dialog, and the timeout makes the loop look at `done`
    // again even when no event comes. After a quit the callback can still arrive and writes to its
    // own reference.
    while (!state->done.load()) {
        if (host::sdl::wait_event(50) == host::sdl::EventWait::quit) {
            return std::nullopt;
        }
    }
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->path) {
            return state->path;
        }
        // Neither path nor error means the player cancelled, which needs no message.
        if (state->error.empty()) {
            return std::nullopt;
        }
        // Copied out so that the lock is released before the error box, which blocks until it is
        // answered.
        reason = state->error;
    }
    show_message_box(MessageBoxKind::error, dialog_title(), file_dialog_failure_text(reason),
                     {{0, "Quit", kReturnKeyDefault | kEscapeKeyDefault}});
    return std::nullopt;
}

std::optional<ImageStorage> DialogUi::choose_storage(const fs::path& image, const ImageInfo& info,
                                                     const fs::path& game_dir) {
    const int pressed = show_message_box(MessageBoxKind::information, dialog_title(),
                                         storage_text(image, info, game_dir),
                                         {{1, "Copy (recommended)", kReturnKeyDefault},
                                          {2, "Use it where it is", 0},
                                          {0, "Cancel", kEscapeKeyDefault}});
    // Only the two explicit choices give a storage. Cancel (0) and a failed box (-1) both end as
    // none, so nothing is copied without a yes.
    if (pressed == 1) {
        return ImageStorage::copy;
    }
    if (pressed == 2) {
        return ImageStorage::in_place;
    }
    return std::nullopt;
}

void DialogUi::progress(const std::string& step, uint64_t done, uint64_t total) {
    print_progress(step, done, total);
    // No event loop runs while the setup works, so each progress call lets SDL handle what the
    // window system has sent.
    host::sdl::pump_events();
}

bool DialogUi::offer_retry(const std::string& message) {
    return show_message_box(MessageBoxKind::error, dialog_title(), message,
                            {{1, "Choose another image...", kReturnKeyDefault}, {0, "Quit", kEscapeKeyDefault}}) == 1;
}

void DialogUi::finished([[maybe_unused]] const fs::path& game_dir) {
    // Return and Escape press the same button and the answer is not used: the setup is done either
    // way.
    show_message_box(MessageBoxKind::information, dialog_title(), "Setup is complete. The game starts now.",
                     {{0, "Play", kReturnKeyDefault | kEscapeKeyDefault}});
}

// True only when a setup was offered and the player pressed that button; silenced dialogs, Quit
// and a failed box all give false.
bool report_problem_in_dialog(const std::string& title, const std::string& text, bool offer_setup) {
    if (dialogs_silenced()) {
        return false;
    }
    if (offer_setup) {
        return show_message_box(MessageBoxKind::error, title, text,
                                {{1, "Set up again...", kReturnKeyDefault}, {0, "Quit", kEscapeKeyDefault}}) == 1;
    }
    show_message_box(MessageBoxKind::error, title, text, {{0, "Quit", kReturnKeyDefault | kEscapeKeyDefault}});
    return false;
}

}  // namespace kelvane::install
