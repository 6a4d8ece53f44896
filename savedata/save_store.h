// The save store: the game's saves as PSP savedata folders under the
// memory-stick folder's PSP/SAVEDATA. It loads a save with its checks
// (PARAM.SFO's hashes, the data file's listed hash, decryption by mode),
// writes one (encrypted, hashed and signed as the keys allow, the whole
// folder replaced as one unit), deletes and measures one, and keeps the two pieces
// of state the savedata requests and the saves screen share: the
// memory-stick folder and the game's last key. Failures are reported as
// data, never thrown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/game_profile.h"
#include "savedata/aes.h"
#include "savedata/crypto_keys.h"
#include "savedata/param_sfo.h"

namespace kelvane::savedata {

// Where a save lives and how it is to be protected.
struct SaveFiles {
    std::string game_name;
    std::string save_name;
    // The data file inside the save folder.
    std::string file_name;
    std::optional<Key16> key;
    // Protect in mode 1 when there is no key.
    bool protect = false;
};

struct SaveContents {
    std::vector<uint8_t> data;
    std::string title;
    std::string savedata_title;
    std::string detail;
    uint32_t parental_level = 0;
    std::vector<uint8_t> icon0;  // ICON0.PNG
    std::vector<uint8_t> icon1;  // ICON1.PMF
    std::vector<uint8_t> pic1;   // PIC1.PNG
    std::vector<uint8_t> snd0;   // SND0.AT3
};

enum class LoadStatus : uint8_t {
    ok = 0,
    no_save = 1,
    broken = 2,
};

struct LoadResult {
    LoadStatus status = LoadStatus::no_save;
    // When ok: the data and the PARAM.SFO texts; the four files stay empty.
    SaveContents contents;
    // Why the save is broken.
    std::string message;
    // SAVEDATA_PARAMS's first byte; 0 when it is missing or empty.
    uint8_t flags = 0;
    // The data file was listed in SAVEDATA_FILE_LIST and matched its hash.
    bool hash_verified = false;
};

std::filesystem::path savedata_root(const std::filesystem::path& memory_stick);
// The save root / game name + save name.
std::filesystem::path save_folder(const std::filesystem::path& memory_stick, const SaveFiles& files);

// Whether a name from outside (a request, a PARAM.SFO of unknown origin)
// is one entry of its folder, never a path that could leave it.
bool is_safe_name(std::string_view name);

// A folder name (game name + save name) or data file name that is empty,
// "." or "..", or holds "/", "\", ":" or a zero byte could reach outside
// the save root: the operations below treat such a save, and any save
// before the memory-stick folder is set, as one that does not exist.
//
// No operation follows a link: the save root is reached by handle
// (savedata/save_root.h), a save folder that is a link, or a PSP or
// SAVEDATA that is one, is refused (a load is broken with the reason, a
// write fails with it, a delete or size finds nothing), and only regular
// files inside the folder are read. Each operation holds the memory
// stick's lock, so a second instance of the program waits for it (a
// little, then the operation is refused with the reason: a load is broken,
// a write fails; savedata/save_root.h), and first finishes a replacement
// of its folder that a kill cut short (savedata/save_swap.h).
bool save_exists(const std::filesystem::path& memory_stick, const SaveFiles& files);
// Finishes every replacement of a save folder that a kill cut short, before
// the save root is listed.
void recover_interrupted_saves(const std::filesystem::path& memory_stick);
// Why the save folder is refused; empty when it is usable or not there.
std::string save_folder_refusal(const std::filesystem::path& memory_stick, const SaveFiles& files);
LoadResult load_save(const std::filesystem::path& memory_stick, const SaveFiles& files);
// Builds the new save beside the old one and swaps it in as one unit, every
// file on the disk before the swap, so that a failed write, or a kill at
// any moment, leaves the whole old save or the whole new one. A data file
// named like PARAM.SFO or an icon of the save is refused before anything
// is written, and so is one whose name ends in ".tmp" (what the carry-over
// of the next save leaves behind). On failure false with `message` set
// (with the system's reason where it gave one); on success `message` is
// left as it was. A save in place whose save root could not be flushed to
// the disk afterwards is reported written, with a warning in the log. While
// an earlier copy beside the save cannot be removed, the write fails with
// that reason and the old save stays (savedata/save_swap.h).
bool write_save(const std::filesystem::path& memory_stick, const SaveFiles& files, const SaveContents& contents,
                std::string& message);
// The SAVEDATA_PARAMS flags write_save records for these files.
uint8_t write_flags(const SaveFiles& files);
// The copies beside the save go first, so that none is moved in in its
// place; when one cannot be removed the save stays and the answer is false.
bool delete_save(const std::filesystem::path& memory_stick, const SaveFiles& files);
// The regular files directly in the save folder; 0 when it is not a folder.
uint64_t save_size(const std::filesystem::path& memory_stick, const SaveFiles& files);

// One folder of the save root.
struct SaveRootEntry {
    std::string name;
    // The folder's own last change.
    std::optional<std::filesystem::file_time_type> written;
};
// The folders of the save root in name order, after every interrupted
// replacement is finished; the swap's own names, links and files are left
// out. Nothing for a save root that is missing or refused.
std::vector<SaveRootEntry> list_save_folders(const std::filesystem::path& memory_stick);
// A regular file of the save folder, read whole by handle (at most `cap`
// bytes); nothing when it is not there, is a link or is larger.
std::optional<std::vector<uint8_t>> read_save_file(const std::filesystem::path& memory_stick, const SaveFiles& files,
                                                   const std::string& name, uint64_t cap);
// When that file was last written; nothing as above.
std::optional<std::filesystem::file_time_type> save_file_time(const std::filesystem::path& memory_stick,
                                                              const SaveFiles& files, const std::string& name);
// One regular file of a save folder.
struct SaveFileEntry {
    std::string name;
    uint64_t size = 0;
    std::filesystem::file_time_type written{};
};
// The regular files directly in the save folder `folder` (a whole folder
// name), by handle and in name order; links and anything else are left
// out. Nothing when the folder is not there or is refused, or cannot be
// listed to its end.
std::optional<std::vector<SaveFileEntry>> list_save_files(const std::filesystem::path& memory_stick,
                                                          const std::string& folder);
// The save folder `folder` (a whole folder name) holds a regular PARAM.SFO.
bool save_has_param_sfo(const std::filesystem::path& memory_stick, const std::string& folder);
// The same for several folders, with one opening of the save root.
std::vector<bool> saves_have_param_sfo(const std::filesystem::path& memory_stick, std::span<const std::string> folders);
// Copies the regular files of the save folder `folder` into `destination`
// (made with its parents when missing), each with the time it was written,
// a piece at a time (savedata/save_copy.h); links and anything else are
// left behind. False with `error` set.
bool copy_save_out(const std::filesystem::path& memory_stick, const std::string& folder,
                   const std::filesystem::path& destination, std::string& error);

// The profile's save-folder table, by exact folder name.
const SaveFolder* find_save_folder(std::string_view folder);
bool is_game_save_name(std::string_view folder);
// The row's label, else the name itself.
std::string save_label(std::string_view folder);
// The profile's save prefix, which begins the game's own save folders.
std::string game_name();

// Kept only for the game's own saves and a key that is not all zeros.
void remember_game_key(const std::string& game_name, const Key16& key);
std::optional<Key16> game_key();
// Tests that remember a key forget it again, so the next finds none.
void forget_game_key_for_tests();
void set_memory_stick(const std::filesystem::path& path);
std::filesystem::path memory_stick();

// Shared with the save checks and the export.
std::optional<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path);
// The largest PARAM.SFO read, here and by the save checks; a real one is
// under 5 KiB.
inline constexpr uintmax_t kMaxParamSfoSize = 64 * 1024;
// "add them to the keys file " and its path, for messages about missing keys.
std::string keys_file_hint();

// A protected save that fails its check while the keys file had problems
// may fail for that reason rather than be damaged: " (the keys file … has
// problems, which may be why; …)" then, else empty.
std::string keys_file_suspicion();

// One row of SAVEDATA_FILE_LIST.
struct ListedFile {
    std::string name;
    Block hash{};
};
// The rows with a name, in row order; a trailing partial row is ignored.
std::vector<ListedFile> listed_files(const ParamSfo& sfo);
// The hash in the first SAVEDATA_FILE_LIST row of this file. A name longer
// than a row holds is matched on the 12 bytes a write stores.
std::optional<Block> listed_file_hash(const ParamSfo& sfo, const std::string& file_name);

}  // namespace kelvane::savedata
