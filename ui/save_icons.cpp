/*
 * Turns the PNG bytes of a save's icon into a texture and keeps the result in a map keyed by a
 * hash of those bytes. A lookup hashes first, so decoding and texture making happen just on a
 * miss, and a failed decode takes up an entry too. The map and the replaceable texture maker share
 * one static record.
 */
#include "ui/save_icons.h"

#include <map>
#include <vector>

#include "gpu/vulkan/renderer.h"
#include "gpu/vulkan/vulkan_shell.h"
#include "ui/layer.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace kelvane::ui {

namespace {

void* renderer_texture(const uint8_t* rgba, uint32_t width, uint32_t height) {
    host::Shell* shell = Layer::get().shell;
    gpu::VulkanRenderer* renderer = shell != nullptr ? host::vulkan_renderer(shell) : nullptr;
    return renderer != nullptr ? renderer->create_ui_texture(width, height, rgba) : nullptr;
}

struct IconCache {
    std::map<uint64_t, IconTexture> icons;
    IconTextureMaker maker = renderer_texture;
};

IconCache& cache() {
    static IconCache state;
    return state;
}

}  // namespace

uint64_t icon_hash(std::span<const uint8_t> bytes) {
    // An empty span returns this starting value unchanged.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const uint8_t byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool decode_icon(std::span<const uint8_t> png, std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height) {
    if (png.empty() || png.size() > kMaxIconBytes) {
        return false;
    }
    // The size check above keeps this cast in range: at most 1 << 20.
    const int length = static_cast<int>(png.size());
    int w = 0;
    int h = 0;
    int channels = 0;
    // The header alone first: a small file may claim a huge picture.
    if (stbi_info_from_memory(png.data(), length, &w, &h, &channels) == 0 || w <= 0 || h <= 0 ||
        w > static_cast<int>(kMaxIconSide) || h > static_cast<int>(kMaxIconSide)) {
        return false;
    }
    // Asks for four channels whatever the file holds, so the buffer is width * height * 4 bytes; a
    // 144 x 80 icon gives 46,080.
    stbi_uc* pixels = stbi_load_from_memory(png.data(), length, &w, &h, &channels, 4);
    if (pixels == nullptr) {
        return false;
    }
    width = static_cast<uint32_t>(w);
    height = static_cast<uint32_t>(h);
    rgba.assign(pixels, pixels + size_t(width) * height * 4);
    stbi_image_free(pixels);
    return true;
}

const IconTexture* save_icon(std::span<const uint8_t> png) {
    if (png.empty()) {
        return nullptr;
    }
    IconCache& c = cache();
    const uint64_t hash = icon_hash(png);
    if (const auto found = c.icons.find(hash); found != c.icons.end()) {
        return &found->second;
    }
    // A full cache turns new icons away and evicts nothing, so pointers handed out earlier stay
    // good until the cache is cleared.
    if (c.icons.size() >= kMaxIconTextures) {
        return nullptr;
    }
    IconTexture icon;
    std::vector<uint8_t> rgba;
    if (decode_icon(png, rgba, icon.width, icon.height)) {
        icon.texture = c.maker != nullptr ? c.maker(rgba.data(), icon.width, icon.height) : nullptr;
    }
    // Inserting into a std::map does not move its other nodes, which keeps the returned pointer
    // valid as later icons arrive.
    return &c.icons.emplace(hash, icon).first->second;
}

size_t save_icon_count() { return cache().icons.size(); }

void set_icon_texture_maker(IconTextureMaker maker) { cache().maker = maker != nullptr ? maker : renderer_texture; }

void reset_save_icons_for_tests() { cache().icons.clear(); }

}  // namespace kelvane::ui
