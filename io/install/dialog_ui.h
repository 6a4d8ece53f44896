// The installer on the system's message boxes and its open-file dialog, for
// a start without the game window's setup screens.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/sdl_adapter.h"
#include "io/install/installer_flow.h"

namespace kelvane::install {

// One modal box or dialog per operation; no state of its own. It holds the
// video subsystem from make_dialog_ui until it goes.
class DialogUi : public InstallerUi {
public:
    DialogUi() = default;
    ~DialogUi() override;
    DialogUi(const DialogUi&) = delete;
    DialogUi& operator=(const DialogUi&) = delete;

    bool introduce(const std::filesystem::path& game_dir) override;
    std::optional<std::filesystem::path> choose_image() override;
    std::optional<ImageStorage> choose_storage(const std::filesystem::path& image, const ImageInfo& info,
                                               const std::filesystem::path& game_dir) override;
    // Never cancels.
    void progress(const std::string& step, uint64_t done, uint64_t total) override;
    bool offer_retry(const std::string& message) override;
    void finished(const std::filesystem::path& game_dir) override;
};

// Empty when VESK_NO_RENDER is on or SDL's video subsystem cannot start.
std::unique_ptr<InstallerUi> make_dialog_ui();

// The message-box form of report_problem; false without a box when
// VESK_NO_RENDER is on. Needs no video subsystem of its own.
bool report_problem_in_dialog(const std::string& title, const std::string& text, bool offer_setup);

// The id of the pressed button; -1 when the box cannot be shown, which the
// callers take as Quit, Cancel or "no".
int show_message_box(host::sdl::MessageBoxKind kind, const std::string& title, const std::string& text,
                     const std::vector<host::sdl::MessageBoxButton>& buttons);

// What the open-file dialog answered. Its callback may come after
// choose_image has returned (on a quit request), so the callback holds a
// reference of its own.
struct FileDialogState {
    std::mutex mutex;
    std::atomic<bool> done{false};
    std::optional<std::filesystem::path> path;  // under `mutex`
    std::string error;                          // under `mutex`; empty when none
};

// The user data to hand to the dialog with file_dialog_done: a reference to
// the state that file_dialog_done takes over and drops.
void* file_dialog_user_data(const std::shared_ptr<FileDialogState>& state);

// The dialog's callback; `userdata` comes from file_dialog_user_data.
void file_dialog_done(void* userdata, const char* const* filelist, int filter);

// VESK_NO_RENDER counts only when its value starts with neither "0" nor the
// end of the text.
bool dialogs_silenced();

// The texts of the boxes.
const std::string& dialog_title();
std::string introduce_text(const std::filesystem::path& game_dir);
std::string storage_text(const std::filesystem::path& image, const ImageInfo& info,
                         const std::filesystem::path& game_dir);
std::string file_dialog_failure_text(const std::string& reason);
// Decimal gigabytes with one decimal, rounded to the nearest tenth.
std::string image_size_text(uint64_t bytes);

// Lets tests stand in for the system's message box (same contract as
// host::sdl::message_box); null restores it.
using MessageBoxFunction = bool (*)(host::sdl::MessageBoxKind kind, const std::string& title,
                                    const std::string& text,
                                    const std::vector<host::sdl::MessageBoxButton>& buttons, int& pressed);
void set_message_box_for_tests(MessageBoxFunction function);

}  // namespace kelvane::install
