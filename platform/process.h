// The running process as the host system sees it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The full path of the running program's file; empty when the system cannot
// tell.
std::filesystem::path executable_path();

// Replaces the running process by `program` (a path, not looked up on PATH)
// with the argument vector `argv`, ended by a null pointer. Returns only when
// that failed, with the system's reason.
std::string replace_process(const std::filesystem::path& program, char* const argv[]);

// The memory of this process that is resident now, in bytes; nothing when
// the system cannot tell.
std::optional<uint64_t> resident_memory_bytes();

// The process's limit on open files after asking that its soft limit be at
// least `wanted` (never above the hard limit, never lowered).
struct FileLimit {
    uint64_t before = 0;
    uint64_t now = 0;
    uint64_t hard = 0;
};
FileLimit raise_open_file_limit(uint64_t wanted);

// The first executable regular file of that name in the folders of PATH;
// empty when there is none.
std::filesystem::path find_program(const std::string& name);

// Removes the variable from this process's environment, so that programs it
// starts do not see it at all. False when the name is not a valid one.
bool unset_environment(const std::string& name);

}  // namespace platform
