// The set-up flow through an installer user interface, and what the start-up
// uses around it: choosing the interface, reporting a broken installation,
// the console progress line and starting the program again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "io/install/installation.h"

namespace kelvane::install {

class InstallerUi {
public:
    virtual ~InstallerUi() = default;
    // False when the player quits.
    virtual bool introduce(const std::filesystem::path& game_dir) = 0;
    // Nothing when the player backs out.
    virtual std::optional<std::filesystem::path> choose_image() = 0;
    virtual std::optional<ImageStorage> choose_storage(const std::filesystem::path& image,
                                                       const ImageInfo& info,
                                                       const std::filesystem::path& game_dir) = 0;
    // Returns when the task has ended; the task's exception leaves here.
    virtual void run_task([[maybe_unused]] const std::string& title,
                          const std::function<void()>& task) {
        task();
    }
    // Runs on the task's thread; may throw InstallCancelled.
    virtual void progress(const std::string& step, uint64_t done, uint64_t total) = 0;
    // True to choose another image.
    virtual bool offer_retry(const std::string& message) = 0;
    virtual void finished(const std::filesystem::path& game_dir) = 0;
};

// True when the game directory was set up, false when the player quit.
bool run_installer(InstallerUi& ui, const std::filesystem::path& game_dir);

// The setup screens of the game window. They belong to a UI layer above
// this one, which hands them in from the start-up so io never links up.
struct SetupScreenHooks {
    // Empty when there is no window to draw in.
    std::function<std::unique_ptr<InstallerUi>()> make_setup_screens;
    // (title, text, offer_setup): 0 when nothing could be shown, 1 Quit,
    // 2 Set up again.
    std::function<int(const std::string&, const std::string&, bool)> show_problem;
};
void use_setup_screens(SetupScreenHooks hooks);

// The setup screens, else the message boxes; empty when no set-up
// interface can be shown.
std::unique_ptr<InstallerUi> make_installer_ui();

// Always leaves "title: text" on the standard error stream; true when the
// player chose to set up again (only possible with offer_setup).
bool report_problem(const std::string& title, const std::string& text, bool offer_setup);

// One line per step and per five-percent band, on the standard output.
void print_progress(const std::string& step, uint64_t done, uint64_t total);

void request_restart_on_exit();
bool restart_requested_on_exit();
void request_setup_on_exit();
bool setup_requested_on_exit();
// For tests: neither a restart nor a setup is asked for.
void reset_exit_requests_for_tests();

// Both replace the running process and return only when the program could
// not be started again: 1. restart keeps the argument vector; the setup run
// gets only "--install" and does not inherit VESK_GAME_DIR.
int restart(char** argv);
int restart_for_setup(const std::string& program);

}  // namespace kelvane::install
