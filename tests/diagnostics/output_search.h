// Looking for lines in what a run or an instrument printed.
#pragma once

#include <cstddef>
#include <string>

namespace diagnostics_test {

inline size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace diagnostics_test
