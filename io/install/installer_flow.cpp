/*
 * Drives the set-up conversation: introduction, image, storage choice and installation, with the
 * player's answers and the running task's exceptions deciding which step comes next. Around it sit
 * small services for start-up: picking the graphical screens or the message boxes, reporting a
 * problem, printing progress and replacing the process. The screens arrive as hooks, and when they
 * cannot show anything the dialogs take over. The exit requests are plain flags that start nothing
 * by themselves.
 */
#include "io/install/installer_flow.h"

#include <cstdio>
#include <iostream>
#include <vector>

#include "config/env.h"
#include "io/install/dialog_ui.h"
#include "io/install/image_checks.h"
#include "platform/line_writer.h"
#include "platform/process.h"

namespace kelvane::install {

namespace fs = std::filesystem;

namespace {

bool restart_on_exit = false;
bool setup_on_exit = false;

SetupScreenHooks& setup_screens() {
    static SetupScreenHooks hooks;
    return hooks;
}

// What the new process must find of this one's output.
void flush_streams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

}  // namespace

// Backing out goes one step up: no image returns to the introduction, no storage choice asks for
// the image again. A cancelled task also leads back to the image choice, without an error screen.
// Exceptions of other types leave this function.
bool run_installer(InstallerUi& ui, const fs::path& game_dir) {
    for (;;) {
        if (!ui.introduce(game_dir)) {
            return false;
        }
        for (;;) {
            const std::optional<fs::path> image = ui.choose_image();
            if (!image) {
                break;
            }
            try {
                // Both tasks capture locals of this round by reference, which holds because
                // run_task returns only after the task has ended.
                ImageInfo info;
                // The installation checks the image again and tells of an
                // edition this build does not know; the check stays quiet.
                ui.run_task("Checking the disc image",
                            [&] { info = check_image(*image, UnknownEdition::quiet); });
                const std::optional<ImageStorage> storage = ui.choose_storage(*image, info, game_dir);
                if (!storage) {
                    continue;
                }
                ui.run_task("Setting up", [&] {
                    install(*image, *storage, game_dir,
                            [&ui](const std::string& step, uint64_t done, uint64_t total) {
                                ui.progress(step, done, total);
                            });
                });
                ui.finished(game_dir);
                return true;
            } catch (const InstallCancelled&) {
                platform::write_line(std::cerr, "Setup: cancelled");
            } catch (const InstallError& error) {
                const std::string message = error.what();
                platform::print_line(std::cerr, "Setup: ", message);
                if (!ui.offer_retry(message)) {
                    return false;
                }
            }
        }
    }
}

void use_setup_screens(SetupScreenHooks hooks) {
    setup_screens() = std::move(hooks);
}

std::unique_ptr<InstallerUi> make_installer_ui() {
    if (const auto& make = setup_screens().make_setup_screens) {
        // A hook may be set and still return null; the message boxes serve then too.
        if (std::unique_ptr<InstallerUi> screens = make()) {
            return screens;
        }
    }
    return make_dialog_ui();
}

bool report_problem(const std::string& title, const std::string& text, bool offer_setup) {
    platform::print_line(std::cerr, title, ": ", text);
    if (const auto& show = setup_screens().show_problem) {
        switch (show(title, text, offer_setup)) {
        case 1:
            return false;
        case 2:
            // An answer of 2 counts only if the set-up was really offered.
            return offer_setup;
        default:
            break;
        }
    }
    return report_problem_in_dialog(title, text, offer_setup);
}

void print_progress(const std::string& step, uint64_t done, uint64_t total) {
    static std::string last_step;
    static uint64_t last_band = 0;
    // A band is the percentage divided by five: after 12 of 100 (band 2), 14 of 100 prints nothing
    // and 15 opens band 3. A total of zero counts as finished, which also avoids dividing by zero.
    const uint64_t percent = total == 0 ? 100 : done * 100 / total;
    if (step == last_step && percent / 5 == last_band) {
        return;
    }
    last_step = step;
    last_band = percent / 5;
    std::string line = step + ": " + std::to_string(percent) + '%';
    if (total > 1048576) {
        line += " (" + megabytes_text(done) + " of " + megabytes_text(total) + ')';
    }
    platform::write_line(std::cout, line);
}

void request_restart_on_exit() { restart_on_exit = true; }
bool restart_requested_on_exit() { return restart_on_exit; }
void request_setup_on_exit() { setup_on_exit = true; }
bool setup_requested_on_exit() { return setup_on_exit; }
void reset_exit_requests_for_tests() {
    restart_on_exit = false;
    setup_on_exit = false;
}

int restart(char** argv) {
    // Replacing the process discards what is still buffered, so the flush comes first.
    flush_streams();
    fs::path program = executable_path();
    if (program.empty() && argv != nullptr && argv[0] != nullptr) {
        program = argv[0];
    }
    // Without an argument vector the program still gets its own name.
    std::string name = program.string();
    char* const bare[] = {name.data(), nullptr};
    platform::replace_process(program, argv != nullptr && argv[0] != nullptr ? argv : bare);
    platform::print_line(std::cerr, "Cannot restart ", program.string(), "; start it again to load the imported save");
    return 1;
}

int restart_for_setup(const std::string& program) {
    flush_streams();
    // Must precede the replacement, since the new program inherits the environment. The variable
    // stays unset here if the replacement fails.
    platform::unset_environment(env_name("GAME_DIR"));
    // Named copies, because the argument vector needs writable characters that live through the
    // call.
    std::string path = program;
    std::string install_flag = "--install";
    char* const argv[] = {path.data(), install_flag.data(), nullptr};
    platform::replace_process(program, argv);
    platform::print_line(std::cerr, "Cannot restart ", program, " for the setup; start it with --install");
    return 1;
}

}  // namespace kelvane::install
