#include "host/shell_registry.h"

#include <cstdio>
#include <utility>

#include "config/env.h"
#include "platform/registry.h"

namespace kelvane::host {

// The shells register themselves with static objects in their own files,
// which nothing else refers to; calling the file's keep function makes the
// linker take the file along with the registry. The Vulkan shell, in the
// renderer's layer above, is kept by whatever links that layer.
void keep_headless_shell();

namespace {

Registry<Shell>& shells() {
    [[maybe_unused]] static const bool kept = (keep_headless_shell(), true);
    return Registry<Shell>::get();
}

constexpr int kLargestWindowSide = 16384;

}  // namespace

void register_shell(std::string name, ShellFactory factory, std::string description) {
    shells().add(std::move(name), std::move(factory), std::move(description));
}

ShellRegistration::ShellRegistration(const char* name, const char* description, ShellFactory factory) {
    register_shell(name, std::move(factory), description != nullptr ? description : "");
}

std::unique_ptr<Shell> make_shell(std::string_view name) {
    for (const auto& entry : shells().entries) {
        if (entry.name == name) {
            return entry.factory ? entry.factory() : nullptr;
        }
    }
    return nullptr;
}

std::vector<std::string> shell_names() {
    std::vector<std::string> names;
    for (const auto& entry : shells().entries) {
        names.push_back(entry.name);
    }
    return names;
}

std::string shell_description(std::string_view name) {
    return shells().description(name);
}

std::string selected_shell() {
    const char* value = env("SHELL");
    return value != nullptr && value[0] != '\0' ? value : "vulkan";
}

bool window_size_switch(int& width, int& height) {
    const char* value = env("WINDOW_SIZE");
    if (value == nullptr) {
        return false;
    }
    int w = 0;
    int h = 0;
    char extra = 0;
    if (std::sscanf(value, "%dx%d%c", &w, &h, &extra) != 2) {
        return false;
    }
    if (w < 1 || w > kLargestWindowSide || h < 1 || h > kLargestWindowSide) {
        return false;
    }
    width = w;
    height = h;
    return true;
}

}  // namespace kelvane::host
