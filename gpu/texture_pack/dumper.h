// Writes every distinct texture the game draws into a folder as a PNG named
// by its pack key, so that the folder is itself a pack to start from. The
// renderer's thread only copies pixels; a writer thread encodes and writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gpu/texture_pack/key.h"

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu {

struct TextureState;

// Jobs are taken only while at most this many wait.
inline constexpr size_t kDumpQueueLimit = 256;
// The header of a new dump folder's textures.ini.
inline constexpr const char* kDumpIniHeader =
    "[options]\nversion = 1\nhash = xxh64\nignoreAddress = true\n\n[hashes]\n";

class TextureDumper {
public:
    struct Job {
        std::filesystem::path path;
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<uint32_t> pixels;  // RGBA8 in memory order
    };

    explicit TextureDumper(std::filesystem::path folder);
    ~TextureDumper();
    TextureDumper(const TextureDumper&) = delete;
    TextureDumper& operator=(const TextureDumper&) = delete;

    // `pixels` are the decoded texture, rows the state's width apart.
    void dump(const ambrel::GuestMemory& memory, const TextureState& state, uint16_t max_v,
              const TexturePackOptions& options, const uint32_t* pixels);

private:
    void writer_main();

    std::filesystem::path folder;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::unordered_map<std::string, bool> seen;
    bool stop = false;
    std::thread writer;
};

// The options a dump is keyed with when no pack is open: the 64-bit hash,
// the address left out, as the header says.
TexturePackOptions dump_options();

}  // namespace kelvane::gpu
