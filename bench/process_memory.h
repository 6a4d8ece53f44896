// This process's resident memory from the kernel's own accounting, for the
// benchmarks that measure how much a step holds at its peak.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvane::bench {

// Resident memory of this process now ("VmRSS:") and at its peak since
// the last reset ("VmHWM:"), in bytes.
inline uint64_t status_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            std::istringstream words(line.substr(std::strlen(field)));
            uint64_t kib = 0;
            words >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

// Starts the peak over from what is resident now.
inline bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    return static_cast<bool>(clear);
}

}  // namespace kelvane::bench
