// The opener through which the renderer reads a texture pack, which tests replace.
#include "gpu/vulkan/texture_pack.h"

namespace kelvane::gpu {

namespace {

TexturePackOpener& opener() {
    static TexturePackOpener current;
    return current;
}

}  // namespace

std::unique_ptr<TexturePack> open_texture_pack(const std::filesystem::path& folder, const std::string& disc_id,
                                               std::string& error) {
    if (opener()) {
        return opener()(folder, disc_id, error);
    }
    return TexturePack::open(folder, disc_id, error);
}

void set_texture_pack_opener(TexturePackOpener replacement) { opener() = std::move(replacement); }

}  // namespace kelvane::gpu
