// A FIFO in a test's folder, for checking that the program refuses one
// rather than waiting on it: opening a FIFO for reading blocks until
// something opens it for writing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>

namespace test_support {

class Fifo {
public:
    explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot make the FIFO " + path_.string());
        }
    }

    const std::filesystem::path& path() const { return path_; }

    // Runs the call on a thread of its own; true when it returned within the
    // time. A call still waiting on the FIFO then is let go by a writer (for
    // a reader waiting) and a reader (for a writer waiting), so the test ends
    // either way.
    bool returns_promptly(const std::function<void()>& call,
                          std::chrono::milliseconds within = std::chrono::seconds(5)) const {
        std::future<void> done = std::async(std::launch::async, call);
        if (done.wait_for(within) == std::future_status::ready) {
            done.get();
            return true;
        }
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                ::close(writer);
            }
            const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (reader >= 0) {
                ::close(reader);
            }
        }
        done.get();
        return false;
    }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
