// A texture pack: a folder of PNG images and its textures.ini, read once
// when the pack opens, and at run time the replacements the renderer asks
// for, decoded by one or two loader threads within a pixel budget.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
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

enum class ReplacementFilter : uint8_t { automatic = 0, nearest = 1, linear = 2 };

enum class ReplacementStatus : uint8_t { unrequested = 0, queued = 1, ready = 2, released = 3, failed = 4 };

// One image of a pack, shared by every key that names it. The loader
// stores `ready` or `failed` with release ordering after filling the
// pixels; the render thread loads `status` with acquire ordering first.
struct Replacement {
    std::filesystem::path path;
    std::string name;
    ReplacementFilter filter = ReplacementFilter::automatic;
    uint32_t texture_width = 0;
    uint32_t texture_height = 0;
    uint32_t hashed_width = 0;
    uint32_t hashed_height = 0;
    std::atomic<ReplacementStatus> status{ReplacementStatus::unrequested};
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // width x height RGBA8, top row first
    void* resident = nullptr;     // the renderer's own record
};

// What the pack review needs to know of a pack.
struct TexturePackInfo {
    TexturePackOptions options;
    uint64_t key_count = 0;
    std::vector<std::string> images;  // distinct, sorted by bytes
    std::vector<std::string> games;
};

// Decoded pixels waiting for the renderer hold back new decodes past this.
inline constexpr uint64_t kReplacementPendingLimit = 0x10000000;
inline constexpr uint32_t kReplacementMaxSide = 8192;

class TexturePack {
public:
    struct KeyHash {
        size_t operator()(const TexturePackKey& key) const {
            return static_cast<size_t>((key.cache_key * 0x0E3779B97F4A7C15ull) ^ key.data_hash);
        }
    };

    // Parses the folder and starts the loader threads; null with `error`
    // set when the folder is no usable pack.
    static std::unique_ptr<TexturePack> open(const std::filesystem::path& folder, const std::string& game_id,
                                             std::string& error);
    // Parses without starting threads and summarises; false with `error`.
    static bool inspect(const std::filesystem::path& folder, const std::string& game_id, TexturePackInfo& info,
                        std::string& error);

    virtual ~TexturePack();
    TexturePack(const TexturePack&) = delete;
    TexturePack& operator=(const TexturePack&) = delete;

    // Render thread. The replacement for a texture, or empty.
    virtual std::shared_ptr<Replacement> find(const ambrel::GuestMemory& memory, const TextureState& state,
                                              uint16_t max_v);
    // Render thread. Queues an unrequested replacement for the loaders.
    virtual void request(Replacement& replacement);
    // Render thread. Frees the pixels, marks the replacement released and
    // returns its bytes to the budget.
    virtual void consumed(Replacement& replacement);
    virtual size_t texture_count() const { return hashes.size(); }

    // Loader threads to start on a machine with this many hardware threads
    // (0 when the system cannot tell).
    static unsigned loader_count(unsigned hardware_threads);
    unsigned loaders() const { return static_cast<unsigned>(loader_threads_.size()); }
    uint64_t pending_bytes() const;

    std::filesystem::path folder;
    TexturePackOptions options;
    std::vector<std::string> games;
    std::unordered_map<TexturePackKey, std::string, KeyHash> hashes;
    std::unordered_map<TexturePackKey, ReplacementFilter, KeyHash> filters;

protected:
    // An empty pack with no loader; the renderer's tests stand in their own.
    TexturePack() = default;
    // Starts `count` loader threads.
    void start_loaders(unsigned count);
    // Test hook: decoded bytes counted as waiting, as if decoded earlier.
    void add_pending_bytes(uint64_t bytes);

private:
    friend struct TexturePackTestAccess;

    static std::unique_ptr<TexturePack> parse(const std::filesystem::path& folder, const std::string& game_id,
                                              std::string& error);
    bool load_ini(const std::filesystem::path& path, bool game_file, std::string& error);
    // Whether the file, links and all, lies inside the pack folder: a link is
    // followed only that far, as the pack listing follows it.
    bool stays_inside(const std::filesystem::path& path) const;
    void scan_hash_named_files();
    template <typename Map>
    typename Map::const_iterator lookup(const Map& map, const TexturePackKey& key) const;
    std::filesystem::path resolve(const std::string& name);
    void loader_main();
    void decode(Replacement& replacement);

    // The pack folder with its links resolved, for stays_inside.
    std::filesystem::path inside_;
    std::unordered_map<std::string, std::shared_ptr<Replacement>> replacements_;
    std::unordered_map<std::string, std::filesystem::path> files_;
    bool index_built_ = false;
    std::mutex index_mutex_;
    mutable std::mutex queue_mutex_;
    std::condition_variable work_;
    std::condition_variable space_;
    std::deque<Replacement*> queue_;
    std::vector<std::thread> loader_threads_;
    bool stop_ = false;
    uint64_t pending_bytes_ = 0;
};

// The trimmed keys of the [games] section of an ini file, in file order;
// empty when it cannot be read.
std::vector<std::string> texture_pack_games(const std::filesystem::path& ini);
// The whole file; empty when it cannot be opened.
std::vector<uint8_t> read_binary_file(const std::filesystem::path& path);
// Whether VESK_TRACE_TEXTURE_PACK asks for the texture-pack trace; read once.
bool texture_pack_trace();
// Reads the switch again, for a test that sets it after another read it.
void reread_texture_pack_trace_for_tests();
// The switch's reading of a value: set, not empty and not exactly "0".
bool texture_pack_trace_switch(const char* value);

}  // namespace kelvane::gpu
