// The running process as the host system sees it.
#pragma once

#include <filesystem>

namespace platform {

// The full path of the running program's file; empty when the system cannot
// tell.
std::filesystem::path executable_path();

}  // namespace platform
