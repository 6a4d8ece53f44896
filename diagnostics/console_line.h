// One line of an instrument's findings on the standard output, written whole
// with its line end so that no other thread's output tears it.
#pragma once

#include <iostream>
#include <string>

namespace kelvane {

inline void print_line(const std::string& line) {
    std::cout << line + "\n";
    std::cout.flush();
}

}  // namespace kelvane
