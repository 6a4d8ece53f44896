// Environment variables and standard streams replaced for one test and put
// back after it.
#pragma once

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Each set() records the variable's previous value, or its absence, before changing it, and the
// destructor undoes those changes. Captured does the same for a stream by swapping its buffer.
// Both alter state shared by the whole process, so overlapping objects must end in the reverse
// order of their creation.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv() {
        // Newest first, so a variable set twice returns to its oldest value: A set to B, then C,
        // saves A and B, and undoing applies B, then A.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            apply(it->first, it->second);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Nothing removes the variable.
    ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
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

// What a stream received while the object lived.
class Captured {
public:
    // text_ is declared before old_, so its buffer exists when rdbuf() installs it and returns the
    // previous one.
    explicit Captured(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(text_.rdbuf())) {}
    ~Captured() { stream_.rdbuf(old_); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;
    std::string str() const { return text_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream text_;
    std::streambuf* old_;
};

}  // namespace test_support
