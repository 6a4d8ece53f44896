// The one text format of settings.ini, shared by the settings store and the
// installer: lines of a key, "=" and a value, with "#" comment lines.
//
// Values are written byte for byte, except that a control character (0x00
// to 0x1F and 0x7F) is written as "\x" and two hexadecimal digits, so that no
// value can end its line early and add or change another key. A backslash is
// itself written as "\x5C" only where it would otherwise be read as such an
// escape; every other text, Windows paths included, reads as it is written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::install {

// Keys in plain byte order, as the file lists them.
using SettingsMap = std::map<std::string, std::string>;

// A line that is neither blank, a comment nor a key with "=": kept by every
// rewrite so that a mistyped setting is never lost, and reported by the
// settings store.
struct UnreadableLine {
    size_t number = 0;  // counted from 1
    std::string text;   // without the blanks at its ends
};

struct SettingsFile {
    SettingsMap values;
    std::vector<UnreadableLine> unreadable;
    // Not empty when the file is there but could not be read; a rewrite
    // would then lose what it holds, so the writers refuse.
    std::string failure;
};

// <dir>/settings.ini with everything a rewrite must keep. An absent file,
// or an empty `dir`, is an empty file.
SettingsFile read_settings_file_for_rewrite(const std::filesystem::path& dir);
// The values alone; an absent or unreadable file is an empty map.
SettingsMap read_settings_file(const std::filesystem::path& dir);

// Replaces <dir>/settings.ini whole (creating `dir`): the header lines, the
// entries in key order, then the kept lines. Writes settings.ini.part and
// renames it over the old file, which stays untouched on any failure.
// Throws std::filesystem::filesystem_error naming "create_directories" or
// "rename", or ambrel::Error "Cannot write " and the reason.
void write_settings_file(const std::filesystem::path& dir, const SettingsMap& map,
                         std::span<const UnreadableLine> kept = {});

std::string encode_settings_value(std::string_view value);
std::string decode_settings_value(std::string_view text);

}  // namespace kelvane::install
