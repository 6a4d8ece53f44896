// Importing a reviewed pack into the data folder: a copy on a thread of its
// own into a ".incomplete-" staging folder, then an install that moves the
// old pack aside into ".backup" and the staged copy into its place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "gpu/texture_pack/location.h"

namespace kelvane::gpu {

class TexturePackCopy {
public:
    enum class State : uint32_t { idle = 0, copying = 1, done = 2, failed = 3, cancelled = 4 };
    struct Progress {
        uint64_t bytes_copied = 0;
        uint64_t bytes_total = 0;
        uint64_t files_copied = 0;
        uint64_t files_total = 0;
        std::string current;
    };

    TexturePackCopy() = default;
    ~TexturePackCopy();
    TexturePackCopy(const TexturePackCopy&) = delete;
    TexturePackCopy& operator=(const TexturePackCopy&) = delete;

    // Main thread. Waits for an earlier copy, removes leftovers of crashed
    // runs and starts copying `review.pack`.
    void start(const TexturePackCheck& review, const std::filesystem::path& textures_root);
    Progress progress() const;
    std::string error() const;
    void join();

    std::atomic<State> state{State::idle};
    std::atomic<bool> cancel{false};
    std::filesystem::path staging;

private:
    void run(std::filesystem::path pack);

    std::thread worker_;
    mutable std::mutex lock_;
    Progress progress_;
    std::string error_;
};

std::filesystem::path texture_pack_backup_directory(const std::filesystem::path& textures_root,
                                                    std::chrono::system_clock::time_point time);
bool install_staged_texture_pack(const std::filesystem::path& staged, const std::filesystem::path& textures_root,
                                 const std::string& game_id, const std::filesystem::path& backup_folder,
                                 std::filesystem::path& replaced, std::string& error);
// Removes a folder only when its name begins with ".incomplete-".
void discard_staged_texture_pack(const std::filesystem::path& staged);
// Local time as "%Y-%m-%d_%H-%M-%S".
std::string timestamp_text(std::chrono::system_clock::time_point time);

}  // namespace kelvane::gpu
