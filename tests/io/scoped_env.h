// Environment variables set or removed for one test and put back after it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::test {

// Each set pushes the old value before it changes the variable, and the destructor undoes them.
// Copying is deleted because a copy would restore the same values a second time.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv() {
        // Newest first, for names set twice: from a to b to c, the undo gives b, then a. Oldest
        // first would leave b.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first, it->second);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Nothing removes the variable.
    ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        // Copied before apply, as setenv may invalidate getenv's pointer.
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
        return *this;
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kelvane::test
