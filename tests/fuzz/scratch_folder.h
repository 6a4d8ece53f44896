// A folder of the fuzz target's own, in memory-backed storage where the
// system has it, for the files a target writes its input to; made on first
// use and removed with everything in it when the process ends.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace vesk_fuzz {

class ScratchFolder {
public:
    explicit ScratchFolder(const char* target) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                              "/" + target + ".XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "%s: mkdtemp failed\n", target);
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline const std::filesystem::path& scratch_folder(const char* target) {
    static const ScratchFolder folder(target);
    return folder.path();
}

}  // namespace vesk_fuzz
