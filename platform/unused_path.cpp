#include "platform/unused_path.h"

#include <cstdint>
#include <system_error>

namespace platform {

namespace {

namespace fs = std::filesystem;

// The entry itself, not what a link points at: a link left dangling still
// keeps a folder from being made under its name.
bool taken(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    return !error && fs::exists(status);
}

}  // namespace

fs::path unused_path_with_number(const fs::path& folder, const std::string& name) {
    fs::path candidate = folder / name;
    for (uint64_t number = 2; taken(candidate); ++number) {
        candidate = folder / (name + "-" + std::to_string(number));
    }
    return candidate;
}

}  // namespace platform
