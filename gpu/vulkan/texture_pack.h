// What the renderer uses of a texture pack: the replacement images its
// loader thread decodes, and the calls that ask for one and hand it back.
// Reading packs from disk lives with the pack itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ambrel {
class GuestMemory;
}

namespace kelvane::gpu {

struct TextureState;

enum class ReplacementFilter : uint8_t { automatic, nearest, linear };

struct Replacement {
    // 0 not requested, 1 requested, 2 decoded, 3 consumed, 4 failed. The
    // loader stores 2 or 4 with release ordering after filling the pixels;
    // the renderer loads it with acquire ordering, without a lock.
    enum : int { not_requested = 0, requested = 1, decoded = 2, consumed = 3, failed = 4 };
    std::string file;
    ReplacementFilter filter = ReplacementFilter::automatic;
    std::atomic<int> state{not_requested};
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;  // RGBA8
    void* resident = nullptr;      // the renderer's own slot
};

class TexturePack {
public:
    virtual ~TexturePack() = default;
    // The replacement for a texture, or empty. `used_height` is the number
    // of texel rows to hash for a 512-high texture (0 when none is known).
    virtual std::shared_ptr<Replacement> find(const ambrel::GuestMemory& memory, const TextureState& texture,
                                              uint16_t used_height) = 0;
    // Queues a replacement not yet requested for the loader.
    virtual void request(Replacement& replacement) = 0;
    // Releases the decoded pixels and marks the replacement consumed.
    virtual void consumed(Replacement& replacement) = 0;
    virtual size_t texture_count() const = 0;
};

// Where the pack lives and who chose it: 0 the default under the textures
// root, 1 the setting, 2 the environment.
struct TexturePackLocation {
    std::filesystem::path folder;
    int source = 0;
};
// The environment's folder unless it holds an on/off word (those switch
// packs instead), else the setting's when not empty, else root / disc_id.
TexturePackLocation texture_pack_location(const std::filesystem::path& root, const std::string& disc_id,
                                          const std::string& setting);

// Opens the pack in `folder`, or null with `error` a sentence for the user.
using TexturePackOpener = std::function<std::unique_ptr<TexturePack>(const std::filesystem::path& folder,
                                                                     const std::string& disc_id, std::string& error)>;
std::unique_ptr<TexturePack> open_texture_pack(const std::filesystem::path& folder, const std::string& disc_id,
                                               std::string& error);
// Whether VESK_TRACE_TEXTURE_PACK asks for the pack's trace; read once.
bool texture_pack_trace();
// Replaces the opener (an empty one restores the default, which reads no
// pack format yet and so opens none).
void set_texture_pack_opener(TexturePackOpener opener);

}  // namespace kelvane::gpu
