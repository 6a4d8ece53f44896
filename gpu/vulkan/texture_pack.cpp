#include "gpu/vulkan/texture_pack.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <system_error>

#include "config/env.h"
#include "config/user_data_folder.h"

namespace kelvane::gpu {

namespace {

bool switch_word(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::array<const char*, 8> words = {"0", "1", "on", "off", "yes", "no", "true", "false"};
    return std::find(words.begin(), words.end(), text) != words.end();
}

TexturePackOpener& opener() {
    static TexturePackOpener current;
    return current;
}

}  // namespace

TexturePackLocation texture_pack_location(const std::filesystem::path& root, const std::string& disc_id,
                                          const std::string& setting) {
    const char* variable = env("TEXTURE_PACK");
    if (variable != nullptr && *variable != '\0' && !switch_word(variable)) {
        return {std::filesystem::path(variable), 2};
    }
    if (!setting.empty()) {
        return {std::filesystem::path(setting), 1};
    }
    return {root / disc_id, 0};
}

std::unique_ptr<TexturePack> open_texture_pack(const std::filesystem::path& folder, const std::string& disc_id,
                                               std::string& error) {
    if (opener()) {
        return opener()(folder, disc_id, error);
    }
    std::error_code failed;
    if (!std::filesystem::is_directory(folder, failed)) {
        error = "no texture pack folder at " + install::path_to_utf8(folder);
    } else {
        error = "texture packs cannot be read by this build";
    }
    return nullptr;
}

bool texture_pack_trace() {
    static const bool on = [] {
        const char* value = env("TRACE_TEXTURE_PACK");
        return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    }();
    return on;
}

void set_texture_pack_opener(TexturePackOpener replacement) { opener() = std::move(replacement); }

}  // namespace kelvane::gpu
