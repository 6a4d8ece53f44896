// Texture packs on the host file system: where the active pack lives, what
// a folder the player picked holds, what the installed pack holds, and how
// much room there is for a copy. Refusals are sentences for the player in
// the records; nothing here throws on a file-system error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gpu/texture_pack/key.h"

namespace kelvane::gpu {

enum class TexturePackSource : uint8_t { installed = 0, setting = 1, environment = 2 };

struct TexturePackLocation {
    std::filesystem::path folder;
    TexturePackSource source = TexturePackSource::installed;
};

struct TexturePackCheck {
    std::filesystem::path folder;
    std::filesystem::path pack;
    std::string found;
    std::string pack_game;
    std::string problem;
    TexturePackHash hash = TexturePackHash::xxh64;
    bool ignore_address = false;
    uint64_t key_count = 0;
    uint64_t image_files = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t missing = 0;
    std::vector<std::string> missing_examples;
};

struct InstalledTexturePack {
    bool present = false;
    uint64_t key_count = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::string error;
};

struct PackFile {
    std::filesystem::path path;
    std::string relative;  // UTF-8, "/" between folders
    uint64_t size = 0;
};

// VESK_TEXTURE_PACK unless empty or an on/off word, else the folder
// setting, else root / game id. Reads the environment on every call.
TexturePackLocation texture_pack_location(const std::filesystem::path& textures_root, const std::string& game_id,
                                          const std::string& folder_setting);
TexturePackCheck check_texture_pack(const std::filesystem::path& folder, const std::string& game_id);
InstalledTexturePack summarize_texture_pack(const std::filesystem::path& folder, const std::string& game_id);
// Bytes available to this process on the volume of `where` or of its
// nearest existing ancestor.
std::optional<uint64_t> texture_pack_free_space(const std::filesystem::path& where);
// Every pack file under `folder`, sorted by `relative`; names starting with
// a dot and the shells' desktop.ini and thumbs.db are left out. A folder
// that cannot be opened is skipped; any other failure stops the listing
// with `message` set, keeping what was listed.
std::vector<PackFile> list_pack_files(const std::filesystem::path& folder, std::string& message);

std::string path_to_utf8(const std::filesystem::path& path);
bool holds_pack_file(const std::filesystem::path& folder);
std::filesystem::path find_child_folder(const std::filesystem::path& parent, const std::string& name);
bool looks_like_game_id(const std::string& text);
bool list_contains_ignoring_case(const std::vector<std::string>& list, const std::string& text);

}  // namespace kelvane::gpu
