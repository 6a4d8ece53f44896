// A file manager of the test's own: SDL hands a folder's address to
// xdg-open, and this one, first on PATH, appends each address it gets as a
// line of a log file. It runs apart from the program, so readers wait for
// the lines they expect.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/scoped_process_state.h"

namespace test_support {

class FileManagerStub {
public:
    // Writes the script into `folder`/bin and puts that folder first on
    // PATH for as long as `env` lasts.
    FileManagerStub(const std::filesystem::path& folder, ScopedEnv& env)
        : log_(folder / "opened.txt"), ignored_(folder / "ignored.txt") {
        const std::filesystem::path bin = folder / "bin";
        std::filesystem::create_directories(bin);
        // The signals the started program ignores first, then the address:
        // a reader who has the address has both.
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status >> '"
                                        << ignored_.string() << "'\nprintf '%s\\n' \"$1\" >> '" << log_.string()
                                        << "'\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        env.set("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    }

    // The addresses handed over, once `count` have come, or all after five
    // seconds.
    std::vector<std::string> opened(size_t count) const {
        std::vector<std::string> lines;
        for (int i = 0; i < 250; ++i) {
            lines.clear();
            std::ifstream in(log_);
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
            if (lines.size() >= count) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return lines;
    }

    // The ignored signals (SigIgn, hexadecimal) of each start, in order,
    // for the starts whose addresses opened() has seen.
    std::vector<std::string> ignored_signals() const {
        std::vector<std::string> lines;
        std::ifstream in(ignored_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

private:
    std::filesystem::path log_;
    std::filesystem::path ignored_;
};

}  // namespace test_support
