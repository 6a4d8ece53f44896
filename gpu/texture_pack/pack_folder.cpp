// Reading a pack folder: textures.ini with its game files, and the images
// named by their key.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "gpu/texture_pack/pack_text.h"
#include "gpu/texture_pack/texture_pack.h"
#include "platform/file.h"
#include "platform/file_stream.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace fs = std::filesystem;

namespace {

// Accepts both cases, although format_texture_pack_key writes lower-case digits.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A name that would leave the pack folder: any "..", a root or a drive.
bool leaves_folder(const std::string& name) {
    const fs::path path(name);
    // Drive letters are tested by hand because std::filesystem recognises them on Windows alone;
    // elsewhere "C:/x.png" would pass as a relative name. The ".." test looks at the plain text,
    // so a name such as "a..b.png" is refused too.
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
    return name.find("..") != std::string::npos || path.has_root_directory() || path.has_root_name() || drive;
}

void warn(const std::string& line) { platform::write_line(std::cerr, "[texpack] " + line); }

// Splits a trimmed, non-comment line into key and value; false without "=".
bool key_value(const std::string& line, std::string& key, std::string& value) {
    // The first "=" splits the line, so a value may contain more of them: "key = a=b.png" gives
    // the value "a=b.png".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    key = trim_view(std::string_view(line).substr(0, equals));
    value = trim_view(std::string_view(line).substr(equals + 1));
    return true;
}

// Blank lines count as comments, so a line that gets past this test has at least one character and
// callers may read line[0].
bool is_comment(const std::string& line) { return line.empty() || line[0] == '#' || line[0] == ';'; }

// The [games] lines of an ini file in order: a header switches the section
// on only when the whole line is "[games]". `each` gets the key and value
// and returns false to stop.
template <typename Each>
void read_games(std::istream& file, Each&& each) {
    std::string raw;
    std::string key;
    std::string value;
    bool in_games = false;
    while (std::getline(file, raw)) {
        const std::string line = trim_view(raw);
        if (is_comment(line)) {
            continue;
        }
        if (line[0] == '[') {
            // Any other header switches the section off again, and a later [games] header switches
            // it back on, so the entries of repeated sections are all read.
            in_games = lowercase(line) == "[games]";
            continue;
        }
        // The order of the tests matters: lines outside the section are not split, and a line
        // without "=" is passed over without calling `each`.
        if (in_games && key_value(line, key, value) && !each(key, value)) {
            return;
        }
    }
}

}  // namespace

// Both sides are resolved through their links before they are compared, so a link inside the
// folder is judged by where it leads. A path that cannot be resolved, such as one that does not
// exist, counts as outside.
bool TexturePack::stays_inside(const fs::path& path) const {
    std::error_code failed;
    // A pack made without parse (the renderer's stand-ins) resolves its
    // folder here.
    const fs::path inside = inside_.empty() ? fs::canonical(folder, failed) : inside_;
    const fs::path target = fs::canonical(path, failed);
    return !failed && !inside.empty() && platform::lies_within(target, inside);
}

// Adds one ini file to the pack. parse calls it for textures.ini and then for the game's own file
// with `game_file` set, so a later option or key replaces an earlier one. On false, `error` is set
// and the pack may be half filled, which is why parse discards it.
bool TexturePack::load_ini(const fs::path& path, bool game_file, std::string& error) {
    platform::InputFileStream file(path);
    std::error_code failed;
    // Opening a folder as a file succeeds on some systems, so folders are refused explicitly.
    if (!file.is_open() || fs::is_directory(path, failed)) {
        // A FIFO, a device or a socket is named as such; a missing file or
        // a folder needs no more words than the path.
        const fs::file_status status = fs::status(path, failed);
        const bool odd = !file.is_open() && fs::exists(status) && !fs::is_regular_file(status) &&
                         !fs::is_directory(status);
        error = "cannot read " + path.string() + (odd ? ": " + file.error() : std::string());
        return false;
    }
    if (!stays_inside(path)) {
        error = "cannot read " + path.string() + ": it leads out of the pack folder";
        return false;
    }
    const std::string file_name = path.filename().string();
    std::string raw;
    std::string section;
    std::string key;
    std::string value;
    bool hash_set = false;
    // Counts each line read, including blank lines and comments, so the number in a warning
    // matches what a text editor shows.
    for (uint64_t number = 1; std::getline(file, raw); ++number) {
        const std::string line = trim_view(raw);
        if (is_comment(line)) {
            continue;
        }
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // The name ends at the first "]" and text after it is ignored: in "[Options] x" the
            // bracket is at 8, so 7 characters are taken, giving "options". Without a closing
            // bracket the rest of the line is the name.
            section = lowercase(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            continue;
        }
        // Entries before the first header belong to no section and are ignored.
        if (section.empty() || !key_value(line, key, value)) {
            continue;
        }
        if (section == "options") {
            const std::string option = lowercase(key);
            if (option == "hash") {
                const std::string word = lowercase(value);
                if (word == "xxh64" || word == "xxh32") {
                    options.hash = word == "xxh64" ? TexturePackHash::xxh64 : TexturePackHash::xxh32;
                    hash_set = true;
                } else if (!(game_file && value.empty())) {
                    error = "textures.ini: hash = " + value + " is not supported (xxh64 and xxh32 are)";
                    return false;
                }
            } else if (option == "reducehash") {
                options.reduce_hash = parse_bool(value);
            } else if (option == "ignoremipmap") {
                options.ignore_mipmap = parse_bool(value);
            } else if (option == "ignoreaddress") {
                options.ignore_address = parse_bool(value);
            } else if (option == "skiplastdxt1blocks128x64") {
                parse_unsigned(value, options.skip_dxt1_blocks_128x64, 10);
            } else if (option == "skiplastdxt1blocks128x128") {
                parse_unsigned(value, options.skip_dxt1_blocks_128x128, 10);
            }
        } else if (section == "hashes") {
            TexturePackKey parsed;
            int32_t level = 0;
            // A bad key costs only its own line: it is reported with file and line number, and the
            // rest of the file is still read.
            if (!parse_texture_pack_key(key, parsed, level)) {
                warn(file_name + ":" + std::to_string(number) + ": not a texture key: " + key);
                continue;
            }
            // Replacements are kept for the base level; entries for other mip levels are dropped
            // without a warning.
            if (level != 0) {
                continue;
            }
            std::string name = value;
            // Separators are unified before the check below, so a name starting with "\" is seen
            // as rooted on systems where the backslash is an ordinary character.
            std::replace(name.begin(), name.end(), '\\', '/');
            if (leaves_folder(name)) {
                warn("ignoring a path outside the pack: " + value);
                continue;
            }
            // Assignment lets the last entry for a key win, so a game file overrides textures.ini.
            // An empty name is stored as well and keeps scan_hash_named_files from filling that
            // key with an image.
            hashes[parsed] = std::move(name);
        } else if (section == "filtering") {
            TexturePackKey parsed;
            int32_t level = 0;
            if (!parse_texture_pack_key(key, parsed, level)) {
                continue;
            }
            // An unknown word leaves the key as it was, including a filter set by an earlier line
            // or file.
            const std::string word = lowercase(value);
            if (word == "nearest") {
                filters[parsed] = ReplacementFilter::nearest;
            } else if (word == "linear") {
                filters[parsed] = ReplacementFilter::linear;
            } else if (word == "auto") {
                filters[parsed] = ReplacementFilter::automatic;
            }
        } else if (section == "hashranges") {
            // The line has the form "address,width,height = new width,new height", with a
            // hexadecimal address whose "0x" is optional and decimal sizes.
            std::vector<std::string> from = split_commas(key);
            const std::vector<std::string> to = split_commas(value);
            if (!from.empty() && (from[0].starts_with("0x") || from[0].starts_with("0X"))) {
                from[0].erase(0, 2);
            }
            uint32_t address = 0;
            uint32_t width = 0;
            uint32_t height = 0;
            uint32_t new_width = 0;
            uint32_t new_height = 0;
            // A range may shrink the hashed area but not enlarge it, so hashing stays within the
            // texture's stated size. For a 512 by 512 texture, "480,272" is accepted, while
            // "1024,512" or a zero side is reported and ignored.
            if (from.size() == 3 && to.size() == 2 && parse_unsigned(from[0], address, 16) &&
                parse_unsigned(from[1], width, 10) && parse_unsigned(from[2], height, 10) &&
                parse_unsigned(to[0], new_width, 10) && parse_unsigned(to[1], new_height, 10) && new_width != 0 &&
                new_height != 0 && new_width <= width && new_height <= height) {
                // Address 0x08800000 with 512 by 512 gives the map key 0x0880000002000200, the
                // layout described at hash_ranges.
                options.hash_ranges[(uint64_t{address} << 32) | (uint64_t{width} << 16) | height] = {new_width,
                                                                                                    new_height};
            } else {
                warn("ignoring hash range " + key + " = " + value);
            }
        } else if (section == "reducehashranges") {
            const std::vector<std::string> size = split_commas(key);
            uint32_t width = 0;
            uint32_t height = 0;
            // strtof returns 0 for text that is not a number, so the test for zero below drops
            // unreadable values together with a literal 0.
            const float fraction = std::strtof(value.c_str(), nullptr);
            if (size.size() == 2 && parse_unsigned(size[0], width, 10) && parse_unsigned(size[1], height, 10) &&
                fraction != 0.0f) {
                // A 512 by 256 texture gets the map key 0x02000100: the width 0x200 in the high
                // half, the height 0x100 in the low half.
                options.reduce_hash_ranges[(width << 16) | height] = fraction;
            }
        }
    }
    // textures.ini must name its hash, because the default in the options would be a guess. A game
    // file is loaded after it and may stay silent.
    if (!game_file && !hash_set) {
        error = "textures.ini: [options] does not say which hash the pack uses";
        return false;
    }
    return true;
}

// Looks at the top level of the folder alone and takes .png files whose stem is a key, so a pack
// can work without a textures.ini. It has to run after the ini files are loaded, because their
// entries take precedence.
void TexturePack::scan_hash_named_files() {
    std::error_code failed;
    fs::directory_iterator entries(folder, failed);
    for (const fs::directory_iterator end; !failed && entries != end; entries.increment(failed)) {
        std::error_code status_failed;
        if (!entries->is_regular_file(status_failed)) {
            continue;
        }
        const fs::path& path = entries->path();
        if (lowercase(path.extension().string()) != ".png") {
            continue;
        }
        if (std::error_code link_failed; entries->is_symlink(link_failed) && !stays_inside(path)) {
            continue;
        }
        const std::string stem = path.stem().string();
        // 24 digits are a bare key, 16 for the cache key and 8 for the data hash. With "_" and one
        // or two level digits the stem is 26 or 27 characters long.
        const bool plain = stem.size() == 24;
        const bool levelled = (stem.size() == 26 || stem.size() == 27) && stem[24] == '_';
        if ((!plain && !levelled) || !std::all_of(stem.begin(), stem.begin() + 24, is_hex)) {
            continue;
        }
        TexturePackKey key;
        int32_t level = 0;
        // A name ending in "_0" is the base level and is accepted; higher levels are skipped, as
        // in [hashes].
        if (!parse_texture_pack_key(stem, key, level) || level != 0) {
            continue;
        }
        // try_emplace leaves an existing entry alone, so a name given in an ini file beats a file
        // found by its name.
        hashes.try_emplace(key, path.filename().string());
    }
}

// Reads the ini files first and the hash-named images last, and returns null with `error` set on
// the first failure. The caller owns the returned pack.
std::unique_ptr<TexturePack> TexturePack::parse(const fs::path& folder, const std::string& game_id,
                                                std::string& error) {
    std::unique_ptr<TexturePack> pack(new TexturePack());
    pack->folder = folder;
    std::error_code failed;
    if (!fs::is_directory(folder, failed)) {
        error = "no texture pack folder at " + folder.string();
        return nullptr;
    }
    // Must be set before load_ini and the scan, which both check links against it through
    // stays_inside.
    pack->inside_ = fs::canonical(folder, failed);
    const fs::path ini = folder / "textures.ini";
    const bool has_ini = fs::exists(ini, failed);
    // An archive is refused only when there is no textures.ini beside it; with both present, the
    // unpacked files are used.
    if (!has_ini && fs::exists(folder / "textures.zip", failed)) {
        error = "zipped packs (textures.zip) are not supported; unpack it into " + folder.string();
        return nullptr;
    }
    if (has_ini) {
        if (!pack->load_ini(ini, false, error)) {
            return nullptr;
        }
        // load_ini has read its own stream to the end, so the file is opened again for [games].
        // Doing this in a second pass lets the game file override everything in textures.ini,
        // wherever the [games] section stands.
        platform::InputFileStream file(ini);
        if (!file) {
            error = "cannot read " + ini.string();
            return nullptr;
        }
        bool loaded = true;
        read_games(file, [&](const std::string& key, const std::string& value) {
            // Each listed game is recorded before the comparison, so `games` also holds the ones
            // this pack is not being loaded for.
            pack->games.push_back(key);
            // These values say that the game is supported without a file of its own. Loading
            // "textures.ini" again would add nothing.
            if (key != game_id || value.empty() || value == "true" || value == "textures.ini") {
                return true;
            }
            if (leaves_folder(value)) {
                error = "textures.ini: [games] names a file outside the pack: " + value;
                loaded = false;
            } else {
                loaded = pack->load_ini(folder / value, true, error);
            }
            return loaded;
        });
        if (!loaded) {
            return nullptr;
        }
    }
    pack->scan_hash_named_files();
    // A pack without a single key has nothing to replace, so it is refused even if its options
    // were read correctly.
    if (pack->hashes.empty()) {
        error = "no textures.ini and no hash-named images in " + folder.string();
        return nullptr;
    }
    return pack;
}

// Parses the whole pack and keeps a summary of it; the pack itself is freed on return. `info` is
// reset first, so after a failure it holds defaults rather than the results of an earlier call.
bool TexturePack::inspect(const fs::path& folder, const std::string& game_id, TexturePackInfo& info,
                          std::string& error) {
    info = TexturePackInfo{};
    std::unique_ptr<TexturePack> pack = parse(folder, game_id, error);
    if (!pack) {
        return false;
    }
    info.options = pack->options;
    info.key_count = pack->hashes.size();
    info.games = pack->games;
    for (const auto& [key, name] : pack->hashes) {
        // An empty name is counted in `key_count` but refers to no file, so it must not show up as
        // a missing image.
        if (!name.empty()) {
            info.images.push_back(name);
        }
    }
    // std::unique removes neighbouring duplicates only, hence the sort. Two keys that share
    // "a.png" leave one entry.
    std::sort(info.images.begin(), info.images.end());
    info.images.erase(std::unique(info.images.begin(), info.images.end()), info.images.end());
    return true;
}

// Reads the [games] keys without parsing the rest, so check_texture_pack can ask a folder which
// games it lists even if its options would be refused. A file that cannot be opened gives an empty
// list, the same as one without the section.
std::vector<std::string> texture_pack_games(const fs::path& ini) {
    std::vector<std::string> games;
    platform::InputFileStream file(ini);
    read_games(file, [&](const std::string& key, const std::string&) {
        games.push_back(key);
        return true;
    });
    return games;
}

}  // namespace kelvane::gpu
