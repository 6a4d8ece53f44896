// What the renderer uses of a texture pack: the pack itself (its
// replacements, the calls that ask for one and hand it back, and where the
// active pack lives), reached through an opener the tests can replace.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "gpu/texture_pack/location.h"
#include "gpu/texture_pack/texture_pack.h"

namespace kelvane::gpu {

// Opens the pack in `folder`, or null with `error` a sentence for the user.
using TexturePackOpener = std::function<std::unique_ptr<TexturePack>(const std::filesystem::path& folder,
                                                                     const std::string& disc_id, std::string& error)>;
std::unique_ptr<TexturePack> open_texture_pack(const std::filesystem::path& folder, const std::string& disc_id,
                                               std::string& error);
// Replaces the opener (an empty one restores the default, which reads the
// pack with TexturePack::open).
void set_texture_pack_opener(TexturePackOpener opener);

}  // namespace kelvane::gpu
