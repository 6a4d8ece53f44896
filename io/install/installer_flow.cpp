#include "io/install/installer_flow.h"

#include <iostream>

namespace kelvane::install {

namespace {

bool restart_on_exit = false;
bool setup_on_exit = false;

}  // namespace

// Neither the setup screens nor the message boxes are part of this build
// yet, so there is never an interface to run the flow on.
bool run_installer(InstallerUi&, const std::filesystem::path&) {
    std::cerr << "Setup: setting up on screen is not available yet\n";
    return false;
}

std::unique_ptr<InstallerUi> make_installer_ui() {
    return nullptr;
}

bool report_problem(const std::string& title, const std::string& text, bool) {
    std::cerr << title << ": " << text << '\n';
    return false;
}

void print_progress(const std::string& step, uint64_t done, uint64_t total) {
    static std::string last_step;
    static uint64_t last_band = 0;
    const uint64_t percent = total == 0 ? 100 : done * 100 / total;
    if (step == last_step && percent / 5 == last_band) {
        return;
    }
    last_step = step;
    last_band = percent / 5;
    std::cout << step << ": " << percent << '%';
    if (total > 1048576) {
        std::cout << " (" << megabytes_text(done) << " of " << megabytes_text(total) << ')';
    }
    std::cout << std::endl;
}

void request_restart_on_exit() { restart_on_exit = true; }
bool restart_requested_on_exit() { return restart_on_exit; }
void request_setup_on_exit() { setup_on_exit = true; }
bool setup_requested_on_exit() { return setup_on_exit; }

// Starting the program again is not part of this build yet: both take the
// path of a failed restart, whose message tells the player what to do.
int restart(char** argv) {
    std::cout.flush();
    std::cerr << "Cannot restart " << (argv != nullptr && argv[0] != nullptr ? argv[0] : "")
              << "; start it again to load the imported save\n";
    return 1;
}

int restart_for_setup(const std::string& program) {
    std::cout.flush();
    std::cerr << "Cannot restart " << program << " for the setup; start it with --install\n";
    return 1;
}

}  // namespace kelvane::install
