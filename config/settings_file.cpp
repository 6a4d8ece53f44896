/*
 * Reads settings.ini into a map plus the lines it could not interpret, and writes both back as a
 * whole new file. A caller that rewrites reads first, stops if `failure` is set, changes the map
 * and passes the unreadable lines on as `kept`. The writer does not look at the old file, so
 * whatever is not handed to it is gone, comments included. Its checks on keys and kept lines
 * mirror the reader's parsing rules, and a change to one side needs the same change on the other.
 */
#include "config/settings_file.h"

#include <fstream>
#include <span>
#include <sstream>
#include <system_error>

#include "config/game_profile.h"
#include "config/user_data_folder.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/hex_digit.h"
#include "platform/file_stream.h"

namespace kelvane::install {

namespace fs = std::filesystem;

namespace {

// Far beyond any real settings file; a larger one is not read into memory.
constexpr std::uintmax_t kLargestFile = 16u << 20;

constexpr char kHex[] = "0123456789ABCDEF";

// Counting '\r' as blank makes files with Windows line ends read the same, since std::getline may
// leave it at the end of the line.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Whether `text` holds at `at` an escape the reader turns into one byte:
// "\x" and two hexadecimal digits naming a control character or the
// backslash.
bool escape_at(std::string_view text, size_t at, unsigned char& byte) {
    // The length test comes first because the later ones index up to at + 3; a text ending in
    // "\x0" is therefore no escape.
    if (at + 4 > text.size() || text[at] != '\\' || text[at + 1] != 'x') {
        return false;
    }
    const int high = platform::hex_digit(text[at + 2]);
    const int low = platform::hex_digit(text[at + 3]);
    if (high < 0 || low < 0) {
        return false;
    }
    const auto value = static_cast<unsigned char>(high * 16 + low);
    // "\x0A" gives byte 10, but "\x41" names a printable letter and stays four ordinary
    // characters. This keeps a path such as "C:\x41" intact.
    if (!is_control(value) && value != '\\') {
        return false;
    }
    byte = value;
    return true;
}

void append_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

// A key the reader would give back unchanged, on a line of its own.
bool writable_key(std::string_view key) {
    // Each refused form would come back differently: a leading '#' turns the entry into a comment,
    // and blanks at the ends are trimmed away.
    if (key.empty() || key.front() == '#' || trim(key).size() != key.size()) {
        return false;
    }
    for (const char c : key) {
        // The reader splits at the first '=', so a key "a=b" would come back as "a" with its value
        // starting at "b=".
        if (c == '=' || is_control(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// A line the reader gives back as unreadable, so that keeping it can
// neither add nor change a key.
bool keepable_line(std::string_view text) {
    if (text.empty() || text.front() == '#' || trim(text).size() != text.size() ||
        text.find('\n') != std::string_view::npos) {
        return false;
    }
    const size_t equals = text.find('=');
    // Text such as "= 5" may be kept, because the reader also files a line with nothing before '='
    // as unreadable.
    return equals == std::string_view::npos || trim(text.substr(0, equals)).empty();
}

}  // namespace

std::string encode_settings_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        unsigned char ignored = 0;
        // A backslash is escaped only if the reader would take it for the start of an escape. The
        // four characters "\x0A" are written as "\x5Cx0A", while "C:\games" is written unchanged.
        if (is_control(c) || (c == '\\' && escape_at(value, i, ignored))) {
            append_escape(out, c);
        } else {
            out += value[i];
        }
    }
    return out;
}

std::string decode_settings_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        unsigned char byte = 0;
        if (escape_at(text, i, byte)) {
            out += static_cast<char>(byte);
            // Steps over the whole escape, so a backslash it produced is not examined again:
            // "\x5Cx0A" ends as the text "\x0A" and not as a line feed.
            i += 4;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

SettingsFile read_settings_file_for_rewrite(const fs::path& dir) {
    SettingsFile result;
    if (dir.empty()) {
        return result;
    }
    const fs::path file = dir / "settings.ini";
    const std::string shown = path_to_utf8(file);
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    // Tested before `error`, because status() may set an error code for a missing file too, and
    // that case must count as an empty file.
    if (status.type() == fs::file_type::not_found) {
        return result;
    }
    if (error) {
        result.failure = "cannot look at " + shown + ": " + error.message();
        return result;
    }
    if (!fs::is_regular_file(status)) {
        result.failure = shown + " is not a file";
        return result;
    }
    const std::uintmax_t size = fs::file_size(file, error);
    // The size means nothing when file_size fails, so the limit is then passed over and opening
    // the file decides. Exactly 16 MiB is still accepted.
    if (!error && size > kLargestFile) {
        result.failure = shown + " is larger than 16 MiB";
        return result;
    }
    platform::InputFileStream in(file);
    if (!in) {
        result.failure = "cannot open " + shown;
        return result;
    }
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        // Counts blank and comment lines as well, so the number matches what a text editor shows.
        ++number;
        const std::string_view text = trim(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        const size_t equals = text.find('=');
        const std::string_view key = equals == std::string_view::npos ? std::string_view{}
                                                                      : trim(text.substr(0, equals));
        if (key.empty()) {
            result.unreadable.push_back({number, std::string(text)});
            continue;
        }
        // The first '=' ends the key, so "a=b=c" gives "a" the value "b=c". A repeated key keeps
        // its last value. Trimming happens before decoding, which lets a tab stored as "\x09"
        // survive at the end of a value.
        result.values[std::string(key)] = decode_settings_value(trim(text.substr(equals + 1)));
    }
    // The loop also ends at a normal end of file, so only bad() tells of a read error. The entries
    // gathered so far are dropped, because a rewrite from half a file would lose the rest.
    if (in.bad()) {
        result = SettingsFile{};
        result.failure = "cannot read " + shown;
    }
    return result;
}

SettingsMap read_settings_file(const fs::path& dir) {
    SettingsFile file = read_settings_file_for_rewrite(dir);
    if (!file.failure.empty()) {
        return {};
    }
    // The move is spelled out because returning a member of a local object would otherwise copy
    // the map.
    return std::move(file.values);
}

void write_settings_file(const fs::path& dir, const SettingsMap& map, std::span<const UnreadableLine> kept) {
    // An empty folder would put the file in whatever the working directory
    // happens to be.
    if (dir.empty()) {
        throw ambrel::Error("Cannot write settings.ini: no folder to write it in");
    }
    // Keys and kept lines are all checked before the disk is touched, so a refused entry leaves
    // neither a new folder nor a changed file.
    for (const auto& entry : map) {
        if (!writable_key(entry.first)) {
            throw ambrel::Error("Cannot write settings.ini: the key \"" + encode_settings_value(entry.first) +
                                "\" cannot be stored");
        }
    }
    for (const UnreadableLine& line : kept) {
        if (!keepable_line(line.text)) {
            throw ambrel::Error("Cannot write settings.ini: the line \"" + encode_settings_value(line.text) +
                                "\" cannot be kept");
        }
    }
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        throw fs::filesystem_error("create_directories", dir, error);
    }
    const fs::path file = dir / "settings.ini";
    std::ostringstream out;
    // Both header lines start with '#', so the next read skips them and they do not pile up over
    // repeated rewrites.
    out << "# Written by " << game().program_name
        << ": the installer and the in-game menu (Esc, or L3+R3 on a gamepad).\n";
    out << "# disc_image: the disc image to play from; a relative path is inside this directory.\n";
    for (const auto& [key, value] : map) {
        // Only the value is encoded; the key needs no escapes, since writable_key has already
        // refused control characters.
        out << key << '=' << encode_settings_value(value) << '\n';
    }
    for (const UnreadableLine& line : kept) {
        out << line.text << '\n';
    }
    const std::string text = out.str();
    const platform::FileReplacement replaced = platform::replace_file(
        file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (replaced.failure == platform::ReplaceFailure::write) {
        throw ambrel::Error("Cannot write " + path_to_utf8(replaced.temporary) + ": " + replaced.error.message());
    }
    if (replaced.failure == platform::ReplaceFailure::rename) {
        throw fs::filesystem_error("rename", replaced.temporary, file, replaced.error);
    }
}

}  // namespace kelvane::install
