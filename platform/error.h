// The exception of set-up failures, below every layer that throws it: the
// configuration throws it as the core and the kernel do.
#pragma once

#include <stdexcept>
#include <string>

namespace ambrel {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace ambrel
