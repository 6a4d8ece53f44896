#include "savedata/save_checks.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>

#include "config/game_profile.h"
#include "config/user_data_folder.h"
#include "platform/clock.h"
#include "platform/unused_path.h"
#include "savedata/param_sfo.h"
#include "savedata/protection.h"
#include "savedata/save_store.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;

namespace {

constexpr const char* kParamSfo = "PARAM.SFO";
constexpr size_t kProtectionBlockSize = 128;

// The last component, also of a path given with a trailing separator.
fs::path last_component(const fs::path& folder) {
    return folder.has_filename() ? folder.filename() : folder.parent_path().filename();
}

bool printable_ascii(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7E;
    });
}

bool is_plain_name(std::string_view name) {
    return name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

// The listed data files: each must be a regular file that is not a link,
// no larger than guest RAM, match its listed hash and decrypt. Empty when
// all pass.
std::string check_listed_files(const fs::path& folder, const std::vector<ListedFile>& listed, CryptMode mode,
                               const std::optional<Key16>& game_key) {
    const uint8_t* key = game_key.has_value() ? game_key->data() : nullptr;
    for (const ListedFile& file : listed) {
        if (!is_plain_name(file.name)) {
            return "PARAM.SFO is damaged.";
        }
        const fs::path path = folder / file.name;
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(path, error)) || error) {
            return file.name + " is missing.";
        }
        const uintmax_t size = fs::file_size(path, error);
        if (error) {
            return file.name + " is missing.";
        }
        if (size > game().ram_size) {
            return file.name + " is too large to be a save's data file (" + std::to_string(size) + " bytes).";
        }
        const std::optional<std::vector<uint8_t>> bytes = read_whole_file(path);
        if (!bytes.has_value()) {
            return file.name + " is missing.";
        }
        if (key == nullptr && mode != CryptMode::mode1) {
            return "The save cannot be checked yet: the game has not read its own save. Try again at the title screen.";
        }
        if (data_file_hash(*bytes, mode, key) != file.hash) {
            return file.name + " is damaged or does not belong to this game: it does not match its hash" +
                   keys_file_suspicion() + ".";
        }
        if (!decrypt_data(*bytes, mode, key).has_value()) {
            return file.name + " is damaged: it is too short.";
        }
    }
    return {};
}

// Candidate save folders directly in one place, in listing order; an error
// partway ends the listing with what was found.
std::vector<fs::path> candidates_in(const fs::path& place) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator it(place, error);
    if (error) {
        return found;
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        const std::string name = install::path_to_utf8(it->path().filename());
        std::error_code entry_error;
        if (name.empty() || name.front() == '.' || !fs::is_directory(it->path(), entry_error)) {
            continue;
        }
        if (has_param_sfo(it->path())) {
            found.push_back(it->path());
        }
    }
    return found;
}

platform::LocalTime local_time_of(SystemTime time) {
    const int64_t seconds = time.time_since_epoch().count() / 10'000'000;
    // A moment the host cannot convert reads as all zeros.
    return platform::local_time(seconds).value_or(platform::LocalTime{});
}

}  // namespace

bool has_param_sfo(const fs::path& folder) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder / kParamSfo, error);
    return !error && fs::is_regular_file(status);
}

SaveCheck check_save_folder(const fs::path& folder, const std::optional<Key16>& game_key) {
    SaveCheck check;
    check.folder = folder;
    check.name = install::path_to_utf8(last_component(folder));
    const auto fail = [&check](std::string message) {
        check.message = std::move(message);
        return check;
    };

    if (!has_param_sfo(folder)) {
        return fail("This folder is not a save: it has no PARAM.SFO.");
    }
    const fs::path sfo_path = folder / kParamSfo;
    std::error_code error;
    const uintmax_t sfo_size = fs::file_size(sfo_path, error);
    if (error || sfo_size > kMaxParamSfoSize) {
        return fail("PARAM.SFO is damaged.");
    }
    const std::optional<std::vector<uint8_t>> sfo_bytes = read_whole_file(sfo_path);
    // The file may have grown since its size was read.
    if (!sfo_bytes.has_value() || sfo_bytes->size() > kMaxParamSfoSize) {
        return fail("PARAM.SFO is damaged.");
    }
    const std::optional<ParamSfo> sfo = ParamSfo::parse(*sfo_bytes);
    if (!sfo.has_value()) {
        return fail("PARAM.SFO is damaged.");
    }

    const std::optional<std::string> directory = sfo->string("SAVEDATA_DIRECTORY");
    if (!directory.has_value() || directory->empty()) {
        return fail("PARAM.SFO does not name the save.");
    }
    check.name = *directory;
    const SaveFolder* row = find_save_folder(check.name);
    if (row == nullptr) {
        check.other_game = true;
        return fail("This save belongs to another game (" + check.name + ").");
    }

    const std::vector<uint8_t>* params = sfo->binary("SAVEDATA_PARAMS");
    if (params == nullptr || params->size() < kProtectionBlockSize) {
        return fail("PARAM.SFO is damaged: its protection is missing.");
    }
    const uint8_t flags = (*params)[0];
    if (flags == 0) {
        return check;
    }
    const std::optional<CryptMode> mode = mode_from_flags(flags);
    if (!mode.has_value()) {
        return fail(std::string("The save is protected in a way ") + game().long_title + " does not know.");
    }
    if (!savedata_keys_available()) {
        return fail("The save is encrypted, as a PSP writes it. Importing it needs the console's keys: " +
                    keys_file_hint() + ".");
    }
    const std::optional<size_t> offset = sfo->data_offset("SAVEDATA_PARAMS");
    if (!offset.has_value() || !verify_param_sfo(*sfo_bytes, *offset)) {
        return fail("PARAM.SFO is damaged: its hashes do not match.");
    }

    std::vector<ListedFile> listed = listed_files(*sfo);
    if (row->content_pack) {
        std::erase_if(listed, [](const ListedFile& file) { return !printable_ascii(file.name); });
    }
    // The player's saves must hold their progress; a download pack may list
    // nothing.
    if (listed.empty() && row->player_save) {
        return fail("PARAM.SFO lists no data file.");
    }
    return fail(check_listed_files(folder, listed, *mode, game_key));
}

std::vector<SaveCheck> find_saves(const fs::path& chosen, const std::optional<Key16>& game_key) {
    if (has_param_sfo(chosen)) {
        return {check_save_folder(chosen, game_key)};
    }
    std::vector<SaveCheck> checks;
    for (const fs::path& place : {chosen, chosen / "SAVEDATA", chosen / "PSP" / "SAVEDATA"}) {
        std::vector<fs::path> found = candidates_in(place);
        if (found.empty()) {
            continue;
        }
        std::sort(found.begin(), found.end());
        for (const fs::path& folder : found) {
            checks.push_back(check_save_folder(folder, game_key));
        }
        break;
    }
    return checks;
}

FolderSummary summarize_folder(const fs::path& path) {
    FolderSummary summary;
    std::error_code error;
    if (!fs::is_directory(path, error)) {
        return summary;
    }
    summary.exists = true;
    fs::directory_iterator it(path, error);
    if (error) {
        return summary;
    }
    std::optional<fs::file_time_type> newest;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        std::error_code entry_error;
        if (!it->is_regular_file(entry_error)) {
            continue;
        }
        const uintmax_t size = it->file_size(entry_error);
        if (!entry_error) {
            summary.bytes += size;
        }
        const fs::file_time_type written = it->last_write_time(entry_error);
        if (!entry_error && (!newest.has_value() || written > *newest)) {
            newest = written;
        }
    }
    if (newest.has_value()) {
        summary.newest = std::chrono::time_point_cast<SystemTime::duration>(fs::file_time_type::clock::to_sys(*newest));
    }
    return summary;
}

FolderSummary summarize_save(const fs::path& memory_stick, const std::string& folder) {
    FolderSummary summary;
    const std::optional<std::vector<SaveFileEntry>> files = list_save_files(memory_stick, folder);
    if (!files.has_value()) {
        return summary;
    }
    summary.exists = true;
    std::optional<fs::file_time_type> newest;
    for (const SaveFileEntry& file : *files) {
        summary.bytes += file.size;
        if (!newest.has_value() || file.written > *newest) {
            newest = file.written;
        }
    }
    if (newest.has_value()) {
        summary.newest = std::chrono::time_point_cast<SystemTime::duration>(fs::file_time_type::clock::to_sys(*newest));
    }
    return summary;
}

std::string timestamp_for_path(SystemTime time) {
    const platform::LocalTime t = local_time_of(time);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return text;
}

std::string timestamp_for_display(SystemTime time) {
    const platform::LocalTime t = local_time_of(time);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
    return text;
}

fs::path backup_directory(const fs::path& root, SystemTime time) {
    return platform::unused_path_with_number(root / ".backup", timestamp_for_path(time));
}

}  // namespace kelvane::savedata
