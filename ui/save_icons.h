// The save list's icons: each distinct ICON0.PNG decoded once per process
// into a texture of the interface's own, found again by the hash of its
// bytes. Main thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kelvane::ui {

struct IconTexture {
    // Dear ImGui's id of the texture; null after a failed decode.
    void* texture = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

inline constexpr size_t kMaxIconTextures = 32;
// Icons come with imported saves: larger ones are not decoded at all.
inline constexpr uint32_t kMaxIconSide = 512;
inline constexpr size_t kMaxIconBytes = 1 << 20;

// 64-bit FNV-1a.
uint64_t icon_hash(std::span<const uint8_t> bytes);

// The cached texture of these PNG bytes, decoding them on the first call
// while the cache has room; null without bytes, with the cache full, or
// when the interface cannot make textures (drawn as the placeholder). A
// failed decode is remembered with a null texture.
const IconTexture* save_icon(std::span<const uint8_t> png);

// How many icons the cache holds, failed decodes included.
size_t save_icon_count();

// The pixels of a PNG of at most kMaxIconSide on each side and
// kMaxIconBytes, as 8-bit RGBA; false for anything else.
bool decode_icon(std::span<const uint8_t> png, std::vector<uint8_t>& rgba, uint32_t& width, uint32_t& height);

// Makes an RGBA texture for the interface from its pixels; null when it
// cannot. Replaceable by tests; the default asks the window's renderer.
using IconTextureMaker = void* (*)(const uint8_t* rgba, uint32_t width, uint32_t height);
void set_icon_texture_maker(IconTextureMaker maker);
// For tests: forgets the cached icons (their textures stay with the
// renderer).
void reset_save_icons_for_tests();

}  // namespace kelvane::ui
