/*
 * Reads, writes, lists, sizes, copies out and deletes the save folders under a memory stick's
 * PSP/SAVEDATA, and keeps the process-wide memory-stick path and game key behind one mutex. An
 * operation on one save checks the names, then fills an OpenedFolder: the save root is locked, an
 * interrupted swap is finished, and only then is the folder opened, so its files are reached by
 * handle while the lock lasts. A write builds its files in memory, with the data file's hash going
 * into the file list and PARAM.SFO signed after that, and hands them to one swap. A load goes the
 * other way: it checks PARAM.SFO, then the data file's hash, then decrypts.
 */
#include "savedata/save_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <random>
#include <span>
#include <system_error>

#include "config/user_data_folder.h"
#include "platform/atomic_file.h"
#include "platform/file.h"
#include "savedata/declared_keys.h"
#include "savedata/protection.h"
#include "savedata/save_copy.h"
#include "platform/folder_handles.h"
#include "platform/line_writer.h"
#include "savedata/save_root.h"
#include "savedata/save_swap.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;

namespace {

constexpr const char* kParamSfo = "PARAM.SFO";
constexpr const char* kTemporarySuffix = ".tmp";
constexpr size_t kFileListSize = 3168;
constexpr size_t kRowSize = 32;
// 3168 / 32 gives 99 rows, so a file list can hold the hashes of at most 99 files.
constexpr size_t kRowCount = kFileListSize / kRowSize;
constexpr size_t kRowNameField = 13;
// One byte less than the name field, so byte 12 of a written row stays zero and ends the name
// before the hash starts at byte 13.
constexpr size_t kRowNameWritten = 12;
constexpr size_t kRowHashOffset = 13;
constexpr size_t kProtectionBlockSize = 128;

struct StoreState {
    std::mutex mutex;
    fs::path memory_stick;
    std::optional<Key16> game_key;
};

// The state is built at the first call, which C++ makes safe between threads; each user still has
// to take the mutex before touching a field.
StoreState& store() {
    static StoreState state;
    return state;
}

// The save folder, unless the names or a missing memory-stick folder would
// take the path anywhere but into the save root.
std::optional<fs::path> checked_folder(const fs::path& memory_stick, const SaveFiles& files) {
    // The two names are checked joined, since together they form one folder name; either may be
    // empty as long as the other is not. An empty memory stick would give the relative path
    // PSP/SAVEDATA, under whatever the current folder is.
    if (memory_stick.empty() || !is_safe_name(files.game_name + files.save_name)) {
        return std::nullopt;
    }
    return save_folder(memory_stick, files);
}

// A row's name: up to its first zero byte, at most 13 bytes.
std::string_view row_name(std::span<const uint8_t> row) {
    // A name that fills all 13 bytes has no zero byte, so the search is bounded by the field and
    // never runs on into the hash. The view points into the row and is valid only while the row's
    // bytes are.
    const size_t field = std::min(row.size(), kRowNameField);
    const auto end = std::find(row.begin(), row.begin() + static_cast<ptrdiff_t>(field), uint8_t{0});
    return std::string_view(reinterpret_cast<const char*>(row.data()), static_cast<size_t>(end - row.begin()));
}

// A write stores at most 12 bytes of the name, so a longer name is known by
// those.
bool row_names_file(std::string_view row, const std::string& file_name) {
    // For "SAVEDATA_LONG.BIN" a written row holds "SAVEDATA_LON", which the second test matches. A
    // name of 12 bytes or fewer has to match whole.
    return row == file_name || (file_name.size() > kRowNameWritten && row == std::string_view(file_name).substr(0, kRowNameWritten));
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

using Handle = platform::UniqueHandle;

// The save folder's name in the open, locked save root, after any swap of
// it that a kill cut short is finished: missing (no folder handle), a
// folder (opened), something that is not a folder, or refused with the
// reason.
struct OpenedFolder {
    // Declared before the folder handle so that it is destroyed after it: the folder is closed
    // first, and the root's lock goes last.
    SaveRoot root;
    Handle folder;
    // A file or something else stands under the save folder's name.
    bool not_a_folder = false;
    // Empty while there is also no folder handle and not_a_folder is false means that there is
    // simply no such save.
    std::string refusal;
    // What the recovery could not remove beside the save.
    StuckCopies stuck;
};

// The caller must have checked the names, since the joined name goes to the system calls as it is.
// The root stays locked for as long as `opened` lives, so whatever the caller does with the
// handles is covered by the same lock.
void open_save_folder(const fs::path& memory_stick, const SaveFiles& files, OpenedFolder& opened, bool create = false) {
    const std::string name = files.game_name + files.save_name;
    if (!opened.root.open(memory_stick, create)) {
        // This is empty when the root does not exist yet, and the caller then sees a missing save
        // rather than a refusal.
        opened.refusal = opened.root.refusal();
        return;
    }
    const std::string root_shown = install::path_to_utf8(opened.root.path());
    // This has to come before the look at the name: a swap cut short can have left the save under
    // a copy's name, and looking first would report it missing.
    opened.stuck = recover_save_folder(opened.root.handle(), name, root_shown);
    struct stat info {};
    if (::fstatat(opened.root.handle(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (S_ISLNK(info.st_mode)) {
        opened.refusal = "the save folder " + root_shown + "/" + name + " is a link, which is not followed";
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        opened.not_a_folder = true;
        return;
    }
    int error = 0;
    // The folder is not created even when `create` is set, which reaches only as far as the root;
    // a new save's folder comes from the swap in write_save.
    opened.folder.reset(platform::open_or_make_folder_at(opened.root.handle(), name, false, error));
    if (opened.folder.get() < 0) {
        opened.refusal = "cannot open the save folder " + root_shown + "/" + name + ": " + std::strerror(error);
    }
}

// A value is always returned, which list_save_files relies on when it dereferences the result. The
// seconds and nanoseconds are added before the cast to the system clock's ticks, so 10 s and
// 500000000 ns become 10.5 s, and from_sys then moves that to the file clock's epoch.
std::optional<fs::file_time_type> file_time(const struct stat& info) {
    const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return std::chrono::file_clock::from_sys(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

// A console's memory stick is blind to case: a data file named like
// another file of the save is that file there.
bool same_name_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes its length from `a` alone and would
    // read past a shorter `b`. The casts matter for bytes above 127: std::tolower is undefined for
    // a negative value other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool is_safe_name(std::string_view name) {
    // The length 4 is given explicitly because the last of the refused characters is a zero byte,
    // which would otherwise end the string and drop out of the set.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

fs::path savedata_root(const fs::path& memory_stick) { return memory_stick / "PSP" / "SAVEDATA"; }

// Only joins the path and checks nothing. The operations here use it for messages and reach the
// files through handles instead.
fs::path save_folder(const fs::path& memory_stick, const SaveFiles& files) {
    return savedata_root(memory_stick) / (files.game_name + files.save_name);
}

// A save counts as existing only with a regular PARAM.SFO in its folder; a link of that name does
// not count. False is also the answer when the root or the folder is refused, and
// save_folder_refusal tells the two cases apart.
bool save_exists(const fs::path& memory_stick, const SaveFiles& files) {
    if (!checked_folder(memory_stick, files).has_value()) {
        return false;
    }
    OpenedFolder opened;
    open_save_folder(memory_stick, files, opened);
    struct stat info {};
    return opened.folder.get() >= 0 && ::fstatat(opened.folder.get(), kParamSfo, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode);
}

// The root is not created for this, as a missing one has nothing to recover. The lock is held
// until the recovery has returned.
void recover_interrupted_saves(const fs::path& memory_stick) {
    SaveRoot root;
    if (root.open(memory_stick, false)) {
        recover_save_root(root.handle(), install::path_to_utf8(root.path()));
    }
}

// An empty answer does not mean that the save exists: unusable names and a missing folder give it
// too.
std::string save_folder_refusal(const fs::path& memory_stick, const SaveFiles& files) {
    if (!checked_folder(memory_stick, files).has_value()) {
        return {};
    }
    OpenedFolder opened;
    open_save_folder(memory_stick, files, opened);
    return opened.refusal;
}

// no_save means that something needed is not there, and leaves the message alone; broken means
// that something is there but cannot be used, and comes with a message for it.
LoadResult load_save(const fs::path& memory_stick, const SaveFiles& files) {
    LoadResult result;
    result.status = LoadStatus::no_save;
    if (!checked_folder(memory_stick, files).has_value() || !is_safe_name(files.file_name)) {
        return result;
    }
    OpenedFolder opened;
    open_save_folder(memory_stick, files, opened);
    if (!opened.refusal.empty()) {
        // A root held by another copy of the program ends here too, so a busy memory stick is
        // reported with its reason and not as a missing save.
        result.status = LoadStatus::broken;
        result.message = opened.refusal;
        return result;
    }
    if (opened.folder.get() < 0) {
        return result;
    }
    // Only regular files of the folder itself are read: a link in a save
    // unpacked by hand is refused by name, a missing file is no save.
    struct stat sfo_info {};
    if (::fstatat(opened.folder.get(), kParamSfo, &sfo_info, AT_SYMLINK_NOFOLLOW) != 0) {
        return result;
    }
    if (S_ISLNK(sfo_info.st_mode)) {
        result.status = LoadStatus::broken;
        result.message = std::string(kParamSfo) + " is a link, which is not followed";
        return result;
    }
    if (!S_ISREG(sfo_info.st_mode)) {
        return result;
    }
    std::string error;
    uint64_t sfo_size = 0;
    int open_error = 0;
    // A failed read or parse is not reported yet. The data file is looked at first, so that a save
    // without its data file is no_save even if its PARAM.SFO is damaged.
    const std::optional<std::vector<uint8_t>> sfo_bytes =
        platform::read_regular_file_at(opened.folder.get(), kParamSfo, kMaxParamSfoSize, error, sfo_size, open_error);
    const bool sfo_too_large = sfo_size > kMaxParamSfoSize;
    const std::optional<ParamSfo> sfo =
        sfo_bytes.has_value() ? ParamSfo::parse(*sfo_bytes) : std::optional<ParamSfo>();

    uint64_t data_size = 0;
    std::optional<std::vector<uint8_t>> data = platform::read_regular_file_at(
        opened.folder.get(), files.file_name, game().ram_size, error, data_size, open_error);
    // ELOOP is what opening a symbolic link gives when links are not to be followed.
    if (open_error == ELOOP) {
        result.status = LoadStatus::broken;
        result.message = files.file_name + " is a link, which is not followed";
        return result;
    }
    // Tested before the check for missing data, so that a file over the cap is reported as broken
    // with its size even when the read returned no bytes.
    if (data_size > game().ram_size) {
        result.status = LoadStatus::broken;
        result.message = files.file_name + " is larger than guest RAM (" + std::to_string(data_size) + " bytes)";
        return result;
    }
    if (!data.has_value()) {
        return result;
    }

    // Both files are there from here on, so any early return below is a broken save and only has
    // to set the message.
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
    // A PARAM.SFO with no SAVEDATA_PARAMS, or an empty one, counts as flags 0, which is a plain
    // save. The flags are stored before the checks below, so the caller has them even when the
    // load fails.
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
        // Mode 1 works without a game key, and the null pointer is then passed on to the hash and
        // the decryption. Any other mode stops here without one.
        if (key == nullptr && *mode != CryptMode::mode1) {
            result.message = "the save is encrypted with a game key but the game passed none";
            return result;
        }
        const std::optional<size_t> offset = sfo->data_offset("SAVEDATA_PARAMS");
        // The check needs the bytes as they were read and the block's offset in them, not the
        // parsed values. It comes before the data file's hash is used, because that hash is itself
        // taken from PARAM.SFO.
        if (!offset.has_value() || !verify_param_sfo(*sfo_bytes, *offset)) {
            result.message = "PARAM.SFO does not match its hashes in SAVEDATA_PARAMS" + keys_file_suspicion();
            return result;
        }
        // A data file that has no row in the list is still decrypted, but hash_verified is not set
        // for it.
        if (const std::optional<Block> listed = listed_file_hash(*sfo, files.file_name)) {
            // The hash covers the encrypted bytes, as write_save computes it, so it has to be
            // compared before decryption.
            if (data_file_hash(*data, *mode, key) != *listed) {
                result.message = files.file_name + " does not match its hash in PARAM.SFO" + keys_file_suspicion();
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
    // Missing texts become empty and a missing level becomes 0; none of them makes the load fail.
    result.contents.title = sfo->string("TITLE").value_or("");
    result.contents.savedata_title = sfo->string("SAVEDATA_TITLE").value_or("");
    result.contents.detail = sfo->string("SAVEDATA_DETAIL").value_or("");
    result.contents.parental_level = sfo->integer("PARENTAL_LEVEL").value_or(0);
    result.status = LoadStatus::ok;
    return result;
}

// Makes the same choice as write_save does for its mode: a key wins over `protect`, and neither
// gives 0. The two must be changed together, or the flags told to a caller would differ from those
// of the save written.
uint8_t write_flags(const SaveFiles& files) {
    if (files.key.has_value()) {
        return flags_for_mode(CryptMode::mode5);
    }
    return files.protect ? flags_for_mode(CryptMode::mode1) : 0;
}

// All checks and all building of bytes come before the swap at the end, so a failure up to there
// has replaced none of the save's files. Each return of false before the swap sets `message`.
bool write_save(const fs::path& memory_stick, const SaveFiles& files, const SaveContents& contents,
                std::string& message) {
    // checked_folder refuses an empty memory stick as well, but the message would then blame the
    // folder's name.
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
    // The next save of the folder would not carry such a file over: it is
    // what an interrupted writer of old left behind.
    if (files.file_name.ends_with(kTemporarySuffix)) {
        message = "cannot use \"" + files.file_name + "\" as a save file's name: names ending in " +
                  kTemporarySuffix + " are not kept";
        return false;
    }
    // The pointers refer to the vectors in `contents`. An empty vector means that this write has
    // no such file, both in the name check below and when the files are collected.
    const std::pair<const char*, const std::vector<uint8_t>*> extras[] = {
        {"ICON0.PNG", &contents.icon0}, {"ICON1.PMF", &contents.icon1}, {"PIC1.PNG", &contents.pic1}, {"SND0.AT3", &contents.snd0}};
    // Two files of one name would leave one of them lost, or PARAM.SFO
    // holding the game's data.
    if (same_name_ignoring_case(files.file_name, kParamSfo)) {
        message = "cannot use \"" + files.file_name + "\" as a save file's name: the save's PARAM.SFO has it";
        return false;
    }
    for (const auto& [name, bytes] : extras) {
        // An extra that is not written leaves its name free: a game file "icon0.png" is refused
        // only when icon0 has bytes.
        if (!bytes->empty() && same_name_ignoring_case(files.file_name, name)) {
            message = "cannot use \"" + files.file_name + "\" as a save file's name: the save's " + name + " has it";
            return false;
        }
    }
    const fs::path& folder = *checked;
    const std::string shown = install::path_to_utf8(folder);
    OpenedFolder opened;
    open_save_folder(memory_stick, files, opened, true);
    // Refusals for a link or for another copy's hold carry error number 0, so they pass this test
    // and are reported with their own text just below.
    if (opened.root.handle() < 0 && opened.root.error() != 0) {
        message = "cannot create " + shown + ": " + std::strerror(opened.root.error());
        return false;
    }
    if (!opened.refusal.empty()) {
        message = opened.refusal;
        return false;
    }
    if (opened.not_a_folder) {
        message = "cannot create " + shown + ": " + std::strerror(EEXIST);
        return false;
    }

    // The list starts from the old PARAM.SFO, so that the hashes of the save's other files survive
    // a write of this one. A shorter old list is padded with zeros and a longer one is cut at 3168
    // bytes; without a readable one all rows are free.
    std::vector<uint8_t> file_list(kFileListSize, 0);
    std::string read_error;
    uint64_t old_size = 0;
    int open_error = 0;
    if (const std::optional<std::vector<uint8_t>> old_bytes =
            opened.folder.get() < 0 ? std::nullopt
                                    : platform::read_regular_file_at(opened.folder.get(), kParamSfo, kMaxParamSfoSize,
                                                                     read_error, old_size, open_error)) {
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
            // Sets the length of the stored file to the plain length plus 16, so 100 bytes of data
            // make a file of 116. It must happen before the hash is taken, which has to cover
            // exactly the bytes that are stored.
            protected_data.resize(contents.data.size() + 16);
        }
        // A view of protected_data, which therefore must not be resized or go away before the swap
        // has written it.
        data_file = protected_data;
        const Block hash = data_file_hash(protected_data, *mode, key);

        std::optional<size_t> chosen;
        // The file's own row is looked for through the whole list before a free one is considered.
        // Taking the first free row at once could give the file a second row while the old hash
        // stayed in the list.
        for (size_t row = 0; row < kRowCount && !chosen.has_value(); ++row) {
            if (row_names_file(row_name(std::span(file_list).subspan(row * kRowSize, kRowSize)), files.file_name)) {
                chosen = row;
            }
        }
        for (size_t row = 0; row < kRowCount && !chosen.has_value(); ++row) {
            // A row whose name starts with a zero byte is free, which is also how listed_files
            // skips it. Row 2, for example, is judged by byte 64.
            if (file_list[row * kRowSize] == 0) {
                chosen = row;
            }
        }
        if (!chosen.has_value()) {
            message = "SAVEDATA_FILE_LIST is full";
            return false;
        }
        uint8_t* row = file_list.data() + *chosen * kRowSize;
        // Clearing the whole row removes what is left of the old name and hash. The new row then
        // has the name in bytes 0 to 11, zero in byte 12 and the hash from byte 13.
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
    // The block is reserved as zeros so that it has a place in the serialized bytes. In a plain
    // save it stays that way, and load_save reads its first byte, 0, as not encrypted.
    sfo.set_binary("SAVEDATA_PARAMS", std::vector<uint8_t>(kProtectionBlockSize, 0), kProtectionBlockSize);
    sfo.set_string("SAVEDATA_TITLE", contents.savedata_title, 128);
    sfo.set_string("TITLE", contents.title, 128);
    std::vector<uint8_t> sfo_bytes = sfo.serialize();
    if (mode.has_value()) {
        // Signing works on the serialized bytes and has to be the last change to them, after the
        // data file's hash is in the list; a later edit would make verify_param_sfo fail at the
        // next load. The offset exists because SAVEDATA_PARAMS was set above.
        sign_param_sfo(sfo_bytes, *sfo.data_offset("SAVEDATA_PARAMS"), *mode);
    }

    std::vector<NewSaveFile> pending;
    for (const auto& [name, bytes] : extras) {
        if (!bytes->empty()) {
            pending.push_back({name, *bytes});
        }
    }
    pending.push_back({files.file_name, data_file});
    pending.push_back({kParamSfo, sfo_bytes});
    // For a new save the folder handle is -1. `opened` lives until the swap has returned, so the
    // root is locked from the reading of the old list to the end of the write, and no other copy's
    // write can fall between the two.
    return swap_in_save_folder(opened.root.handle(), opened.folder.get(), files.game_name + files.save_name, pending,
                               opened.stuck, shown, message);
}

// False covers a missing save, a refused root or folder, and a removal that failed; only a
// leftover copy that cannot be removed is logged here.
bool delete_save(const fs::path& memory_stick, const SaveFiles& files) {
    if (!checked_folder(memory_stick, files).has_value()) {
        return false;
    }
    OpenedFolder opened;
    open_save_folder(memory_stick, files, opened);
    if (opened.folder.get() < 0) {
        return false;
    }
    // Only the folder's own handle is closed. The root stays open and locked for the removals
    // below, which go by name.
    opened.folder.reset(-1);
    // The copies first: one left would be moved in as the save once it is gone.
    const std::string name = files.game_name + files.save_name;
    int error = 0;
    if (!remove_save_copies(opened.root.handle(), name, error)) {
        platform::write_line(std::cerr, "[savedata] cannot delete " + install::path_to_utf8(save_folder(memory_stick, files)) +
                                            ": a copy beside it cannot be removed: " + std::strerror(error));
        return false;
    }
    return platform::remove_tree_at(opened.root.handle(), name, error);
}

// Adds up the sizes of the regular files directly in the folder, so files of 1000 and 24 bytes
// give 1024; links and subfolders add nothing. A save that is missing or refused also gives 0.
uint64_t save_size(const fs::path& memory_stick, const SaveFiles& files) {
    if (!checked_folder(memory_stick, files).has_value()) {
        return 0;
    }
    OpenedFolder opened;
    open_save_folder(memory_stick, files, opened);
    if (opened.folder.get() < 0) {
        return 0;
    }
    std::vector<std::string> names;
    int error = 0;
    platform::list_folder_at(opened.folder.get(), names, error);
    uint64_t total = 0;
    for (const std::string& name : names) {
        struct stat info {};
        if (::fstatat(opened.folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            total += static_cast<uint64_t>(info.st_size);
        }
    }
    return total;
}

std::vector<SaveRootEntry> list_save_folders(const fs::path& memory_stick) {
    std::vector<SaveRootEntry> entries;
    SaveRoot root;
    if (!root.open(memory_stick, false)) {
        return entries;
    }
    // Recovery runs before the listing so that a save caught in an interrupted swap can appear
    // under its own name.
    recover_save_root(root.handle(), install::path_to_utf8(root.path()));
    std::vector<std::string> names;
    int error = 0;
    platform::list_folder_at(root.handle(), names, error);
    for (std::string& name : names) {
        struct stat info {};
        // Copies that belong to a swap are left out even after the recovery, since it may not have
        // been able to remove them.
        if (is_swap_folder_name(name) || ::fstatat(root.handle(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(info.st_mode)) {
            continue;
        }
        entries.push_back({std::move(name), file_time(info)});
    }
    // A folder is read in no particular order, so the sort is what gives callers a stable list.
    std::sort(entries.begin(), entries.end(), [](const SaveRootEntry& a, const SaveRootEntry& b) { return a.name < b.name; });
    return entries;
}

// Gives nothing for bad names, a missing or refused save and a failed read alike; the reason is
// dropped. `name` is checked on its own because it comes from the caller and not from `files`.
std::optional<std::vector<uint8_t>> read_save_file(const fs::path& memory_stick, const SaveFiles& files,
                                                   const std::string& name, uint64_t cap) {
    if (!checked_folder(memory_stick, files).has_value() || !is_safe_name(name)) {
        return std::nullopt;
    }
    OpenedFolder opened;
    open_save_folder(memory_stick, files, opened);
    if (opened.folder.get() < 0) {
        return std::nullopt;
    }
    std::string error;
    uint64_t size = 0;
    int open_error = 0;
    return platform::read_regular_file_at(opened.folder.get(), name, cap, error, size, open_error);
}

std::optional<fs::file_time_type> save_file_time(const fs::path& memory_stick, const SaveFiles& files,
                                                 const std::string& name) {
    if (!checked_folder(memory_stick, files).has_value() || !is_safe_name(name)) {
        return std::nullopt;
    }
    OpenedFolder opened;
    open_save_folder(memory_stick, files, opened);
    struct stat info {};
    // The handle is tested first, so fstatat is never called on a folder that did not open.
    if (opened.folder.get() < 0 || ::fstatat(opened.folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return file_time(info);
}

// No value means that the folder is missing, refused or could not be listed; an empty vector means
// that it holds no regular files.
std::optional<std::vector<SaveFileEntry>> list_save_files(const fs::path& memory_stick, const std::string& folder) {
    SaveFiles files;
    // `folder` is already the whole folder name, so it goes in as save_name and the game name is
    // left at its default.
    files.save_name = folder;
    if (!checked_folder(memory_stick, files).has_value()) {
        return std::nullopt;
    }
    OpenedFolder opened;
    open_save_folder(memory_stick, files, opened);
    std::vector<std::string> names;
    int error = 0;
    if (opened.folder.get() < 0 || !platform::list_folder_at(opened.folder.get(), names, error)) {
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    std::vector<SaveFileEntry> entries;
    for (std::string& name : names) {
        struct stat info {};
        if (::fstatat(opened.folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        entries.push_back({std::move(name), static_cast<uint64_t>(info.st_size), *file_time(info)});
    }
    return entries;
}

bool save_has_param_sfo(const fs::path& memory_stick, const std::string& folder) {
    SaveFiles files;
    files.save_name = folder;
    return save_exists(memory_stick, files);
}

// Gives the answers of save_has_param_sfo for many folders with one lock and one recovery of the
// root, instead of one of each per folder. found[i] belongs to folders[i], and a name that is
// unusable or does not open stays false.
std::vector<bool> saves_have_param_sfo(const fs::path& memory_stick, std::span<const std::string> folders) {
    std::vector<bool> found(folders.size(), false);
    SaveRoot root;
    if (memory_stick.empty() || !root.open(memory_stick, false)) {
        return found;
    }
    recover_save_root(root.handle(), install::path_to_utf8(root.path()));
    for (size_t i = 0; i < folders.size(); ++i) {
        if (!is_safe_name(folders[i])) {
            continue;
        }
        int error = 0;
        // The handle belongs to one turn of the loop, so a long list never holds more than one
        // save folder open.
        const Handle folder(platform::open_or_make_folder_at(root.handle(), folders[i], false, error));
        struct stat info {};
        found[i] = folder.get() >= 0 && ::fstatat(folder.get(), kParamSfo, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(info.st_mode);
    }
    return found;
}

// The save is opened before the destination is made, so a missing save leaves no new empty folder
// behind. The root stays locked during the copy, which keeps another copy of the program from
// changing the save halfway through.
bool copy_save_out(const fs::path& memory_stick, const std::string& folder, const fs::path& destination,
                   std::string& error) {
    SaveFiles files;
    files.save_name = folder;
    if (!checked_folder(memory_stick, files).has_value()) {
        error = "cannot use \"" + folder + "\" as a save folder's name";
        return false;
    }
    OpenedFolder opened;
    open_save_folder(memory_stick, files, opened);
    const std::string shown = install::path_to_utf8(save_folder(memory_stick, files));
    if (opened.folder.get() < 0) {
        error = "cannot read " + shown + ": " + (opened.refusal.empty() ? std::string(std::strerror(ENOENT)) : opened.refusal);
        return false;
    }
    std::error_code code;
    fs::create_directories(destination, code);
    // If the folders could not be created nothing is opened, and the message takes its text from
    // `code`; otherwise it comes from the errno of the failed open.
    const Handle target(code ? -1 : platform::open_folder(destination, true));
    if (target.get() < 0) {
        error = "cannot create " + install::path_to_utf8(destination) + ": " +
                (code ? code.message() : std::string(std::strerror(errno)));
        return false;
    }
    return copy_save_files(opened.folder.get(), shown, target.get(), "copy out ", error);
}

// The pointer leads into the game's own table, so callers must not free it. Rows without a folder
// name are skipped, as comparing with a null pointer would be undefined.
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
    // A folder that is not in the table, or whose row has no label, is shown under its folder
    // name.
    return row != nullptr && row->label != nullptr ? std::string(row->label) : std::string(folder);
}

std::string game_name() { return game().save_prefix != nullptr ? game().save_prefix : ""; }

void remember_game_key(const std::string& game_name, const Key16& key) {
    // Only a key that is not zero and comes with this game's own save prefix is kept, and a later
    // one replaces it. The namespace is spelled out because the parameter hides the function of
    // the same name.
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

// Returned by value, since a reference would be read after the mutex is released, while
// set_memory_stick may be changing the path.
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
        // A short piece marks the end. A file of 600 KiB is read as 256, 256 and 88 KiB; one of
        // exactly 512 KiB takes a third read that returns 0 bytes.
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

// The hint becomes part of a load's error message, so an exception while finding the path is
// turned into a vaguer hint and does not replace the error being reported.
std::string keys_file_hint() {
    try {
        return "add them to the keys file " + install::path_to_utf8(keys_file_path());
    } catch (const std::exception&) {
        return "add them to a keys file";
    }
}

// Appended straight to a message about a failed hash, hence the leading space, and empty when the
// keys file had no problems.
std::string keys_file_suspicion() {
    const KeysFileReport& report = program_keys_file_report();
    if (report.problems.empty()) {
        return {};
    }
    return " (the keys file " + install::path_to_utf8(report.path) +
           " has problems, which may be why; they are in the log)";
}

std::vector<ListedFile> listed_files(const ParamSfo& sfo) {
    std::vector<ListedFile> files;
    const std::vector<uint8_t>* list = sfo.binary("SAVEDATA_FILE_LIST");
    if (list == nullptr) {
        return files;
    }
    // Only whole rows are read: a list of 100 bytes gives the rows at 0, 32 and 64, and its last 4
    // bytes are ignored. An empty row is skipped and does not end the list, because used rows may
    // follow it.
    for (size_t at = 0; at + kRowSize <= list->size(); at += kRowSize) {
        const std::span<const uint8_t> row = std::span(*list).subspan(at, kRowSize);
        const std::string_view name = row_name(row);
        if (name.empty()) {
            continue;
        }
        ListedFile file;
        file.name = std::string(name);
        // The hash is read from byte 13 on, where write_save puts it; a row has 19 bytes left from
        // there, which bounds the size a hash may have.
        std::copy_n(row.begin() + kRowHashOffset, file.hash.size(), file.hash.begin());
        files.push_back(std::move(file));
    }
    return files;
}

// The first matching row wins, the same one write_save would reuse for the file. No value means
// that the file is not listed, and load_save then skips the comparison.
std::optional<Block> listed_file_hash(const ParamSfo& sfo, const std::string& file_name) {
    for (const ListedFile& file : listed_files(sfo)) {
        if (row_names_file(file.name, file_name)) {
            return file.hash;
        }
    }
    return std::nullopt;
}

}  // namespace kelvane::savedata
