#include "savedata/save_export.h"

#include <array>
#include <algorithm>
#include <optional>
#include <system_error>

#include "config/game_profile.h"
#include "config/user_data_folder.h"
#include "platform/unused_path.h"
#include "savedata/param_sfo.h"
#include "savedata/protection.h"
#include "savedata/save_backups.h"
#include "savedata/save_import.h"
#include "savedata/save_store.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;

namespace {

// The files of a save folder that are not its data.
constexpr std::array<std::string_view, 5> kSaveExtras = {"PARAM.SFO", "ICON0.PNG", "ICON1.PMF", "PIC1.PNG", "SND0.AT3"};

// The one data file of a copy; nothing for none, for two, or when the
// folder cannot be listed.
std::optional<std::string> only_data_file(const fs::path& copy) {
    std::optional<std::string> found;
    std::error_code error;
    fs::directory_iterator it(copy, error);
    if (error) {
        return std::nullopt;
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            return std::nullopt;
        }
        std::error_code entry_error;
        const bool regular = fs::is_regular_file(it->symlink_status(entry_error));
        if (entry_error) {
            return std::nullopt;
        }
        const std::string name = install::path_to_utf8(it->path().filename());
        if (!regular || std::find(kSaveExtras.begin(), kSaveExtras.end(), name) != kSaveExtras.end()) {
            continue;
        }
        if (found.has_value()) {
            return std::nullopt;
        }
        found = name;
    }
    return found;
}

// Re-writes the plain save `name` of the export in mode 5; false when it was
// not re-written. Every test that fails leaves the copy exactly as copied.
bool rewrite_in_mode5(const fs::path& export_folder, const std::string& name, std::string& message) {
    const std::optional<Key16> key = game_key();
    if (!savedata_keys_available() || !key.has_value()) {
        return false;
    }
    const std::string game = game_name();
    if (game.empty() || !name.starts_with(game)) {
        return false;
    }
    const fs::path copy = savedata_root(export_folder) / name;
    std::error_code error;
    const uintmax_t sfo_size = fs::file_size(copy / "PARAM.SFO", error);
    if (error || sfo_size > kMaxParamSfoSize) {
        return false;
    }
    const std::optional<std::vector<uint8_t>> sfo_bytes = read_whole_file(copy / "PARAM.SFO");
    if (!sfo_bytes.has_value()) {
        return false;
    }
    const std::optional<ParamSfo> sfo = ParamSfo::parse(*sfo_bytes);
    const std::vector<uint8_t>* params = sfo.has_value() ? sfo->binary("SAVEDATA_PARAMS") : nullptr;
    if (params == nullptr || params->empty() || (*params)[0] != 0) {
        return false;
    }
    // A ".tmp" file is what an interrupted write left; the store's own
    // temporaries would also collide with it ("PARAM.SFO.tmp" is the one of
    // PARAM.SFO) and mix the data into the new PARAM.SFO.
    const std::optional<std::string> data_file = only_data_file(copy);
    if (!data_file.has_value() || data_file->ends_with(".tmp")) {
        return false;
    }
    SaveFiles files;
    files.game_name = game;
    files.save_name = name.substr(game.size());
    files.file_name = *data_file;
    const LoadResult loaded = load_save(export_folder, files);
    if (loaded.status != LoadStatus::ok) {
        return false;
    }
    files.key = key;
    std::string failure;
    if (!write_save(export_folder, files, loaded.contents, failure)) {
        if (!failure.empty()) {
            message = failure;
        }
        return false;
    }
    return true;
}

}  // namespace

ExportResult export_saves(const fs::path& memory_stick, const fs::path& destination, SystemTime time) {
    ExportResult result;
    recover_interrupted_saves(memory_stick);
    std::vector<std::string> names;
    for (const SaveFolder& row : game().save_folders) {
        if (row.folder != nullptr && !row.content_pack && row.player_save && save_has_param_sfo(memory_stick, row.folder)) {
            names.emplace_back(row.folder);
        }
    }
    if (names.empty()) {
        result.message = save_root_refusal(memory_stick);
        if (result.message.empty()) {
            result.message = "There is no save to export yet.";
        }
        return result;
    }
    std::error_code error;
    if (!fs::is_directory(fs::status(destination, error)) || error) {
        result.message = "The folder " + install::path_to_utf8(destination) + " does not exist.";
        return result;
    }
    result.folder = platform::unused_path_with_number(
        destination, std::string(game().long_title) + " saves " + timestamp_for_path(time));

    for (const std::string& name : names) {
        std::string copy_error;
        if (!copy_save_out(memory_stick, name, savedata_root(result.folder) / name, copy_error)) {
            result.message = copy_error;
            return result;
        }
        result.exported.push_back(name);
        if (rewrite_in_mode5(result.folder, name, result.message)) {
            result.encrypted.push_back(name);
        }
    }
    result.ok = true;
    return result;
}

}  // namespace kelvane::savedata
