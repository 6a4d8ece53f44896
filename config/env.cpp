/*
 * Turns short switch names into prefixed environment variables and finds resources beside the
 * program. env_set and env_on read through env, which gets the full name from env_name. The folder
 * functions start from the executable's path, and an empty path there is passed on as an empty
 * result.
 */
#include "config/env.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "config/game_profile.h"
#include "platform/process.h"

namespace kelvane {

std::string env_name(const char* name) {
    std::string full = game().env_prefix;
    full += '_';
    full += name != nullptr ? name : "";
    return full;
}

// The result points into the process environment, not into the temporary name, so copy it if the
// variable may be changed later.
const char* env(const char* name) {
    return std::getenv(env_name(name).c_str());
}

bool env_set(const char* name) {
    return env(name) != nullptr;
}

// Only the first character counts: "0.5" reads as off, while "false" reads as on.
bool env_on(const char* name) {
    const char* value = env(name);
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

std::filesystem::path executable_path() {
    return platform::executable_path();
}

std::filesystem::path executable_directory() {
    const std::filesystem::path program = executable_path();
    if (program.empty()) {
        return {};
    }
    return program.parent_path();
}

namespace {

// Without the early return, an unknown program folder would give a relative path, resolved against
// the working directory.
std::filesystem::path beside_program(const char* folder) {
    const std::filesystem::path directory = executable_directory();
    if (directory.empty()) {
        return {};
    }
    return directory / folder;
}

}  // namespace

std::filesystem::path bundled_overlay_directory() {
    return beside_program("overlays");
}

std::filesystem::path bundled_font_directory() {
    return beside_program("fonts");
}

std::vector<std::filesystem::path> bundled_fonts() {
    std::vector<std::filesystem::path> fonts;
    const std::filesystem::path directory = bundled_font_directory();
    if (directory.empty()) {
        return fonts;
    }
    // A missing or unreadable folder simply has no fonts: every step uses the
    // error_code overloads so nothing here throws.
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    const std::filesystem::directory_iterator end;
    for (; !error && it != end; it.increment(error)) {
        // Kept apart from the loop's error so that one entry whose status cannot be read does not
        // end the listing.
        std::error_code status_error;
        if (it->is_directory(status_error)) {
            continue;
        }
        const std::filesystem::path extension = it->path().extension();
        if (extension == ".otf" || extension == ".ttf" || extension == ".ttc") {
            fonts.push_back(it->path());
        }
    }
    // Directory iteration has no specified order.
    std::sort(fonts.begin(), fonts.end());
    return fonts;
}

std::filesystem::path variant_corpus_path(const ProfileVariant& variant) {
    const std::filesystem::path directory = beside_program("corpora");
    if (directory.empty()) {
        return {};
    }
    return directory / (std::string(variant.id != nullptr ? variant.id : "") + kDynamicLibrarySuffix);
}

}  // namespace kelvane
