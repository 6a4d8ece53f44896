// The named host shells and the switches that choose them: VESK_SHELL names
// the shell and VESK_WINDOW_SIZE the first window size.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/shell.h"

namespace kelvane::host {

using ShellFactory = std::function<std::unique_ptr<Shell>()>;

// A name registered again keeps its place and takes the new factory and
// description.
void register_shell(std::string name, ShellFactory factory, std::string description);

// A static object of this type registers a shell before main.
struct ShellRegistration {
    // A null description counts as "".
    ShellRegistration(const char* name, const char* description, ShellFactory factory);
};

// A new, not yet initialized shell of exactly that name (case counts); null
// for a name that is not registered or has no factory.
std::unique_ptr<Shell> make_shell(std::string_view name);
// In registration order.
std::vector<std::string> shell_names();
// "" for a name that is not registered.
std::string shell_description(std::string_view name);
// VESK_SHELL when set and not empty, else "vulkan"; not checked against the
// registry.
std::string selected_shell();

// VESK_WINDOW_SIZE as "<width>x<height>" and nothing after, each 1 to 16384:
// stores both and answers true; otherwise false with both untouched.
bool window_size_switch(int& width, int& height);

}  // namespace kelvane::host
