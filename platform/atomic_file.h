// Files that replace others: written whole under a temporary name in the same
// folder and renamed over the old file, so that a reader, or a run that is
// cut short, finds the old file or the complete new one, never a part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace platform {

// The step of replace_file that failed.
enum class ReplaceFailure : uint8_t { none, write, rename };

struct FileReplacement {
    ReplaceFailure failure = ReplaceFailure::none;
    // The temporary file: `path` followed by the suffix.
    std::filesystem::path temporary;
    // The system's error of the step that failed.
    std::error_code error;

    explicit operator bool() const { return failure == ReplaceFailure::none; }
};

// Writes `bytes` to `path` followed by `temporary_suffix` and renames that
// over `path`. The temporary is made anew, never opened through a link or a
// FIFO left under its name. When a step fails the temporary file is removed
// and `path` is left as it was.
FileReplacement replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                             std::string_view temporary_suffix = ".part");

}  // namespace platform
