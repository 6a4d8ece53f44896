#include "savedata/save_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <random>
#include <span>
#include <system_error>

#include "config/user_data_folder.h"
#include "platform/file.h"
#include "savedata/declared_keys.h"
#include "savedata/protection.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;

namespace {

constexpr const char* kParamSfo = "PARAM.SFO";
constexpr const char* kTemporarySuffix = ".tmp";
constexpr size_t kFileListSize = 3168;
constexpr size_t kRowSize = 32;
constexpr size_t kRowCount = kFileListSize / kRowSize;
constexpr size_t kRowNameField = 13;
constexpr size_t kRowNameWritten = 12;
constexpr size_t kRowHashOffset = 13;
constexpr size_t kProtectionBlockSize = 128;

struct StoreState {
    std::mutex mutex;
    fs::path memory_stick;
    std::optional<Key16> game_key;
};

StoreState& store() {
    static StoreState state;
    return state;
}

bool is_safe_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The save folder, unless the names or a missing memory-stick folder would
// take the path anywhere but into the save root.
std::optional<fs::path> checked_folder(const fs::path& memory_stick, const SaveFiles& files) {
    if (memory_stick.empty() || !is_safe_name(files.game_name + files.save_name)) {
        return std::nullopt;
    }
    return save_folder(memory_stick, files);
}

// A row's name: up to its first zero byte, at most 13 bytes.
std::string_view row_name(std::span<const uint8_t> row) {
    const size_t field = std::min(row.size(), kRowNameField);
    const auto end = std::find(row.begin(), row.begin() + static_cast<ptrdiff_t>(field), uint8_t{0});
    return std::string_view(reinterpret_cast<const char*>(row.data()), static_cast<size_t>(end - row.begin()));
}

// A write stores at most 12 bytes of the name, so a longer name is known by
// those.
bool row_names_file(std::string_view row, const std::string& file_name) {
    return row == file_name || (file_name.size() > kRowNameWritten && row == std::string_view(file_name).substr(0, kRowNameWritten));
}

std::optional<std::vector<uint8_t>> read_param_sfo(const fs::path& path, bool& too_large) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    too_large = !error && size > kMaxParamSfoSize;
    if (too_large) {
        return std::nullopt;
    }
    return read_whole_file(path);
}

Block random_seed() {
    std::random_device device;
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    std::mt19937_64 generator(now ^ static_cast<uint64_t>(device()));
    Block seed;
    for (uint8_t& byte : seed) {
        byte = static_cast<uint8_t>(generator());
    }
    return seed;
}

fs::path temporary_path(const fs::path& path) {
    fs::path temporary = path;
    temporary += kTemporarySuffix;
    return temporary;
}

// False when the file cannot be made or written; `created` tells whether
// there is now a file of ours to remove.
bool write_temporary(const fs::path& temporary, std::span<const uint8_t> bytes, bool& created) {
    created = false;
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    created = true;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

struct PendingFile {
    std::string name;
    std::span<const uint8_t> bytes;
    std::string failure;
    bool created = false;
};

void remove_temporaries(const fs::path& folder, const std::vector<PendingFile>& files) {
    for (const PendingFile& file : files) {
        if (file.created) {
            std::error_code ignored;
            fs::remove(temporary_path(folder / file.name), ignored);
        }
    }
}

// Every temporary first, then the renames in order; on a failure the
// temporaries still waiting are removed.
bool write_all(const fs::path& folder, std::vector<PendingFile>& files, std::string& message) {
    for (PendingFile& file : files) {
        if (!write_temporary(temporary_path(folder / file.name), file.bytes, file.created)) {
            message = file.failure;
            remove_temporaries(folder, files);
            return false;
        }
    }
    for (PendingFile& file : files) {
        std::error_code error;
        fs::rename(temporary_path(folder / file.name), folder / file.name, error);
        if (error) {
            message = file.failure;
            remove_temporaries(folder, files);
            return false;
        }
        file.created = false;
    }
    return true;
}

}  // namespace

fs::path savedata_root(const fs::path& memory_stick) { return memory_stick / "PSP" / "SAVEDATA"; }

fs::path save_folder(const fs::path& memory_stick, const SaveFiles& files) {
    return savedata_root(memory_stick) / (files.game_name + files.save_name);
}

bool save_exists(const fs::path& memory_stick, const SaveFiles& files) {
    const std::optional<fs::path> folder = checked_folder(memory_stick, files);
    if (!folder.has_value()) {
        return false;
    }
    std::error_code error;
    return fs::is_directory(*folder, error) && fs::is_regular_file(*folder / kParamSfo, error);
}

LoadResult load_save(const fs::path& memory_stick, const SaveFiles& files) {
    LoadResult result;
    result.status = LoadStatus::no_save;
    if (!save_exists(memory_stick, files) || !is_safe_name(files.file_name)) {
        return result;
    }
    const fs::path folder = save_folder(memory_stick, files);
    bool sfo_too_large = false;
    const std::optional<std::vector<uint8_t>> sfo_bytes = read_param_sfo(folder / kParamSfo, sfo_too_large);
    const std::optional<ParamSfo> sfo =
        sfo_bytes.has_value() ? ParamSfo::parse(*sfo_bytes) : std::optional<ParamSfo>();

    const fs::path data_path = folder / files.file_name;
    std::error_code error;
    const uintmax_t data_size = fs::file_size(data_path, error);
    if (error) {
        return result;
    }
    if (data_size > game().ram_size) {
        result.status = LoadStatus::broken;
        result.message = files.file_name + " is larger than guest RAM (" + std::to_string(data_size) + " bytes)";
        return result;
    }
    std::optional<std::vector<uint8_t>> data = read_whole_file(data_path);
    if (!data.has_value()) {
        return result;
    }

    result.status = LoadStatus::broken;
    if (sfo_too_large) {
        result.message = "PARAM.SFO is larger than " + std::to_string(kMaxParamSfoSize) + " bytes";
        return result;
    }
    if (!sfo.has_value()) {
        result.message = "PARAM.SFO is unreadable";
        return result;
    }
    const std::vector<uint8_t>* params = sfo->binary("SAVEDATA_PARAMS");
    result.flags = params != nullptr && !params->empty() ? (*params)[0] : 0;
    if (result.flags == 0) {
        result.contents.data = std::move(*data);
    } else {
        const std::optional<CryptMode> mode = mode_from_flags(result.flags);
        if (!mode.has_value()) {
            result.message = "unknown SAVEDATA_PARAMS flags " + std::to_string(result.flags);
            return result;
        }
        if (!savedata_keys_available()) {
            result.message = "the save is encrypted, and reading it needs the console's keys (" + keys_file_hint() + ")";
            return result;
        }
        const uint8_t* key = files.key.has_value() ? files.key->data() : nullptr;
        if (key == nullptr && *mode != CryptMode::mode1) {
            result.message = "the save is encrypted with a game key but the game passed none";
            return result;
        }
        const std::optional<size_t> offset = sfo->data_offset("SAVEDATA_PARAMS");
        if (!offset.has_value() || !verify_param_sfo(*sfo_bytes, *offset)) {
            result.message = "PARAM.SFO does not match its hashes in SAVEDATA_PARAMS";
            return result;
        }
        if (const std::optional<Block> listed = listed_file_hash(*sfo, files.file_name)) {
            if (data_file_hash(*data, *mode, key) != *listed) {
                result.message = files.file_name + " does not match its hash in PARAM.SFO";
                return result;
            }
            result.hash_verified = true;
        }
        std::optional<std::vector<uint8_t>> plain = decrypt_data(*data, *mode, key);
        if (!plain.has_value()) {
            result.message = files.file_name + " is too short to be encrypted";
            return result;
        }
        result.contents.data = std::move(*plain);
    }
    result.contents.title = sfo->string("TITLE").value_or("");
    result.contents.savedata_title = sfo->string("SAVEDATA_TITLE").value_or("");
    result.contents.detail = sfo->string("SAVEDATA_DETAIL").value_or("");
    result.contents.parental_level = sfo->integer("PARENTAL_LEVEL").value_or(0);
    result.status = LoadStatus::ok;
    return result;
}

uint8_t write_flags(const SaveFiles& files) {
    if (files.key.has_value()) {
        return flags_for_mode(CryptMode::mode5);
    }
    return files.protect ? flags_for_mode(CryptMode::mode1) : 0;
}

bool write_save(const fs::path& memory_stick, const SaveFiles& files, const SaveContents& contents,
                std::string& message) {
    if (memory_stick.empty()) {
        message = "no memory-stick folder is set";
        return false;
    }
    const std::optional<fs::path> checked = checked_folder(memory_stick, files);
    if (!checked.has_value()) {
        message = "cannot use \"" + files.game_name + files.save_name + "\" as a save folder's name";
        return false;
    }
    if (!is_safe_name(files.file_name)) {
        message = "cannot use \"" + files.file_name + "\" as a save file's name";
        return false;
    }
    const fs::path& folder = *checked;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        message = "cannot create " + install::path_to_utf8(folder) + ": " + error.message();
        return false;
    }

    std::vector<uint8_t> file_list(kFileListSize, 0);
    bool old_too_large = false;
    if (const std::optional<std::vector<uint8_t>> old_bytes = read_param_sfo(folder / kParamSfo, old_too_large)) {
        if (const std::optional<ParamSfo> old = ParamSfo::parse(*old_bytes)) {
            if (const std::vector<uint8_t>* list = old->binary("SAVEDATA_FILE_LIST")) {
                std::copy_n(list->begin(), std::min(list->size(), kFileListSize), file_list.begin());
            }
        }
    }

    std::optional<CryptMode> mode;
    if (files.key.has_value()) {
        mode = CryptMode::mode5;
    } else if (files.protect) {
        mode = CryptMode::mode1;
    }
    std::vector<uint8_t> protected_data;
    std::span<const uint8_t> data_file = contents.data;
    if (mode.has_value()) {
        const uint8_t* key = files.key.has_value() ? files.key->data() : nullptr;
        protected_data = encrypt_data(contents.data, *mode, key, random_seed());
        if (*mode == CryptMode::mode1) {
            protected_data.resize(contents.data.size() + 16);
        }
        data_file = protected_data;
        const Block hash = data_file_hash(protected_data, *mode, key);

        std::optional<size_t> chosen;
        for (size_t row = 0; row < kRowCount && !chosen.has_value(); ++row) {
            if (row_names_file(row_name(std::span(file_list).subspan(row * kRowSize, kRowSize)), files.file_name)) {
                chosen = row;
            }
        }
        for (size_t row = 0; row < kRowCount && !chosen.has_value(); ++row) {
            if (file_list[row * kRowSize] == 0) {
                chosen = row;
            }
        }
        if (!chosen.has_value()) {
            message = "SAVEDATA_FILE_LIST is full";
            return false;
        }
        uint8_t* row = file_list.data() + *chosen * kRowSize;
        std::fill_n(row, kRowSize, uint8_t{0});
        std::copy_n(files.file_name.begin(), std::min(files.file_name.size(), kRowNameWritten), row);
        std::copy(hash.begin(), hash.end(), row + kRowHashOffset);
    }

    ParamSfo sfo;
    sfo.set_string("CATEGORY", "MS", 4);
    sfo.set_integer("PARENTAL_LEVEL", contents.parental_level);
    sfo.set_string("SAVEDATA_DETAIL", contents.detail, 1024);
    sfo.set_string("SAVEDATA_DIRECTORY", files.game_name + files.save_name, 64);
    sfo.set_binary("SAVEDATA_FILE_LIST", std::move(file_list), kFileListSize);
    sfo.set_binary("SAVEDATA_PARAMS", std::vector<uint8_t>(kProtectionBlockSize, 0), kProtectionBlockSize);
    sfo.set_string("SAVEDATA_TITLE", contents.savedata_title, 128);
    sfo.set_string("TITLE", contents.title, 128);
    std::vector<uint8_t> sfo_bytes = sfo.serialize();
    if (mode.has_value()) {
        sign_param_sfo(sfo_bytes, *sfo.data_offset("SAVEDATA_PARAMS"), *mode);
    }

    std::vector<PendingFile> pending;
    const std::pair<const char*, const std::vector<uint8_t>*> extras[] = {
        {"ICON0.PNG", &contents.icon0}, {"ICON1.PMF", &contents.icon1}, {"PIC1.PNG", &contents.pic1}, {"SND0.AT3", &contents.snd0}};
    for (const auto& [name, bytes] : extras) {
        if (!bytes->empty()) {
            pending.push_back({name, *bytes, std::string("cannot write ") + name});
        }
    }
    pending.push_back({files.file_name, data_file, "cannot write " + files.file_name});
    pending.push_back({kParamSfo, sfo_bytes, "cannot write PARAM.SFO"});
    return write_all(folder, pending, message);
}

bool delete_save(const fs::path& memory_stick, const SaveFiles& files) {
    const std::optional<fs::path> folder = checked_folder(memory_stick, files);
    if (!folder.has_value()) {
        return false;
    }
    std::error_code error;
    const uintmax_t removed = fs::remove_all(*folder, error);
    return !error && removed != static_cast<uintmax_t>(-1) && removed > 0;
}

uint64_t save_size(const fs::path& memory_stick, const SaveFiles& files) {
    const std::optional<fs::path> folder = checked_folder(memory_stick, files);
    std::error_code error;
    if (!folder.has_value() || !fs::is_directory(*folder, error)) {
        return 0;
    }
    fs::directory_iterator it(*folder, error);
    if (error) {
        return 0;
    }
    uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        std::error_code entry_error;
        if (it->is_regular_file(entry_error)) {
            const uintmax_t size = it->file_size(entry_error);
            if (!entry_error) {
                total += size;
            }
        }
    }
    return total;
}

const SaveFolder* find_save_folder(std::string_view folder) {
    for (const SaveFolder& row : game().save_folders) {
        if (row.folder != nullptr && folder == row.folder) {
            return &row;
        }
    }
    return nullptr;
}

bool is_game_save_name(std::string_view folder) { return find_save_folder(folder) != nullptr; }

std::string save_label(std::string_view folder) {
    const SaveFolder* row = find_save_folder(folder);
    return row != nullptr && row->label != nullptr ? std::string(row->label) : std::string(folder);
}

std::string game_name() { return game().save_prefix != nullptr ? game().save_prefix : ""; }

void remember_game_key(const std::string& game_name, const Key16& key) {
    if (game_name != savedata::game_name() || is_zero(key)) {
        return;
    }
    StoreState& state = store();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.game_key = key;
}

std::optional<Key16> game_key() {
    StoreState& state = store();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.game_key;
}

void forget_game_key_for_tests() {
    StoreState& state = store();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.game_key.reset();
}

void set_memory_stick(const fs::path& path) {
    StoreState& state = store();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.memory_stick = path;
}

fs::path memory_stick() {
    StoreState& state = store();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.memory_stick;
}

std::optional<std::vector<uint8_t>> read_whole_file(const fs::path& path) {
    // A FIFO or a device in the save folder is refused rather than waited on.
    platform::ReadOnlyFile file;
    std::string error;
    if (!file.open(path, error)) {
        return std::nullopt;
    }
    // In large pieces to the end, whatever size the file claims.
    std::vector<uint8_t> bytes;
    constexpr size_t kPiece = 256 * 1024;
    for (;;) {
        const size_t had = bytes.size();
        bytes.resize(had + kPiece);
        const uint64_t got = file.read_at(had, std::span<uint8_t>(bytes.data() + had, kPiece));
        bytes.resize(had + static_cast<size_t>(got));
        if (got < kPiece) {
            break;
        }
    }
    // A read that stopped short of the length the file has failed.
    if (bytes.size() < file.size()) {
        return std::nullopt;
    }
    return bytes;
}

bool write_file_replacing(const fs::path& path, std::span<const uint8_t> bytes) {
    const fs::path temporary = temporary_path(path);
    bool created = false;
    if (!write_temporary(temporary, bytes, created)) {
        return false;
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    return !error;
}

std::string keys_file_hint() {
    try {
        return "add them to the keys file " + install::path_to_utf8(keys_file_path());
    } catch (const std::exception&) {
        return "add them to a keys file";
    }
}

std::vector<ListedFile> listed_files(const ParamSfo& sfo) {
    std::vector<ListedFile> files;
    const std::vector<uint8_t>* list = sfo.binary("SAVEDATA_FILE_LIST");
    if (list == nullptr) {
        return files;
    }
    for (size_t at = 0; at + kRowSize <= list->size(); at += kRowSize) {
        const std::span<const uint8_t> row = std::span(*list).subspan(at, kRowSize);
        const std::string_view name = row_name(row);
        if (name.empty()) {
            continue;
        }
        ListedFile file;
        file.name = std::string(name);
        std::copy_n(row.begin() + kRowHashOffset, file.hash.size(), file.hash.begin());
        files.push_back(std::move(file));
    }
    return files;
}

std::optional<Block> listed_file_hash(const ParamSfo& sfo, const std::string& file_name) {
    for (const ListedFile& file : listed_files(sfo)) {
        if (row_names_file(file.name, file_name)) {
            return file.hash;
        }
    }
    return std::nullopt;
}

}  // namespace kelvane::savedata
