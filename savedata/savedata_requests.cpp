/*
 * Carries out savedata requests against a record in guest memory: loading, saving, deleting, and
 * answering size and list questions. A handler collects the names and key it needs into a
 * SaveFiles, calls the save store with the memory stick path from the shared RequestState, and
 * returns a result code that its caller writes into the record. Guest ranges given by the game are
 * checked before bulk copies. After the file work met_another_copy tells a held save root from a
 * missing or broken save, so it has to be asked before the outcome is taken as final.
 */
#include "savedata/savedata_requests.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <iostream>
#include <span>
#include <system_error>
#include <utility>

#include "config/env.h"
#include "core/error.h"
#include "kernel/registrar.h"
#include "savedata/protection.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;
using ambrel::GuestMemory;

namespace {

constexpr const char* kTag = "[savedata] ";

// Indexed by mode number, so the order matters: entry 8 is "SIZES" and entry 22 is "GETSIZE".
constexpr std::array<const char*, 23> kModeNames = {
    "AUTOLOAD", "AUTOSAVE",        "LOAD",      "SAVE",           "LISTLOAD",        "LISTSAVE",
    "LISTDELETE", "DELETE",        "SIZES",     "AUTODELETE",     "SINGLEDELETE",    "LIST",
    "FILES",    "MAKEDATASECURE",  "MAKEDATA",  "READDATASECURE", "READDATA",        "WRITEDATASECURE",
    "WRITEDATA", "ERASESECURE",    "ERASE",     "DELETEDATA",     "GETSIZE",
};

// Four words: the buffer address, two lengths at +4 and +8, and a last word that is not read here.
constexpr uint32_t kFileRecordBytes = 16;
// The last field written is the 8-byte text at 0x0C, which ends at 0x14. The next two sizes come
// out the same way: 0x38 + 8 = 0x40 and 0x14 + 8 = 0x1C.
constexpr uint32_t kFreeRecordBytes = 0x14;
constexpr uint32_t kUsedRecordBytes = 0x40;
constexpr uint32_t kNeededRecordBytes = 0x1C;
constexpr uint32_t kListHeaderBytes = 12;
constexpr uint32_t kListEntryBytes = 72;
constexpr uint32_t kListEntryMode = 0x11FF;
// Room for seven characters and the terminator, as in "1023 KB".
constexpr uint32_t kSizeTextBytes = 8;
constexpr uint32_t kClusterBytes = 32768;
// A fixed answer of 1 GB free; the host's disk is not asked.
constexpr uint32_t kFreeKb = 1048576;
constexpr uint32_t kDumpLimit = 2048;
// Bounds the walk over a name list that has no empty slot to end it.
constexpr uint32_t kSaveNameListSlots = 64;

std::string folder_text(const fs::path& memory_stick, const SaveFiles& files) {
    return save_folder(memory_stick, files).string();
}

// Checks a range named by the game and logs the refusal under the given name, so callers need only
// return their own error code.
bool range_fits(const GuestMemory& memory, uint32_t address, uint64_t size, const char* name) {
    if (memory.contains(address, size)) {
        return true;
    }
    log_line(std::string(kTag) + name + " " + ambrel::hex32(address) + " (" + std::to_string(size) +
             " bytes) lies outside guest memory; the request is refused");
    return false;
}

// Writes 16 bytes: six 16-bit values from year to second, then a zero word. Without a time, or
// when it can't be converted, the values are all zero. The caller must have checked the range.
void write_date(GuestMemory& memory, uint32_t address, std::optional<fs::file_time_type> time) {
    std::array<uint16_t, 6> parts{};
    if (time.has_value()) {
        if (const std::optional<std::tm> calendar = local_calendar(*time)) {
            // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2 and
            // is written as 2024 and 3.
            parts = {static_cast<uint16_t>(calendar->tm_year + 1900), static_cast<uint16_t>(calendar->tm_mon + 1),
                     static_cast<uint16_t>(calendar->tm_mday), static_cast<uint16_t>(calendar->tm_hour),
                     static_cast<uint16_t>(calendar->tm_min), static_cast<uint16_t>(calendar->tm_sec)};
        }
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        memory.store16(address + 2 * static_cast<uint32_t>(i), parts[i]);
    }
    memory.store32(address + 12, 0);
}

// A '?' stands for exactly one character and the lengths must agree: "SLOT?" takes "SLOT1" but not
// "SLOT" or "SLOT10". An empty pattern takes only an empty name.
bool matches_pattern(std::string_view name, std::string_view pattern) {
    if (name.size() != pattern.size()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (pattern[i] != '?' && pattern[i] != name[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// One state for the whole process, made on first use; the reference stays good, so callers may
// hold on to it.
RequestState& request_state() {
    static RequestState state;
    return state;
}

// Asked once a request, so read each time: a test of the process that sets
// the variable after another has run sees it.
bool trace_savedata() {
    return env_set("TRACE_SAVEDATA");
}

// The newline is joined to the text first, so both go to the stream in one insertion.
void log_line(const std::string& text) {
    std::cerr << (text + '\n') << std::flush;
}

// Safe for modes beyond the table: 23 and up give "UNKNOWN".
const char* mode_name(uint32_t mode) { return mode < kModeNames.size() ? kModeNames[mode] : "UNKNOWN"; }

// Does no range check of its own; InitStart has checked the record before a handler reads its
// fields.
uint32_t request_word(const GuestMemory& memory, uint32_t request, uint32_t offset) {
    return memory.load32(request + offset);
}

std::string request_text(const GuestMemory& memory, uint32_t request, uint32_t offset, uint32_t bytes) {
    return read_cstring(memory, request + offset, bytes);
}

// The game writes "<>" for no save name, and the callers get it as an empty string.
std::string read_save_name(const GuestMemory& memory, uint32_t address) {
    std::string name = read_cstring(memory, address, kSaveNameBytes);
    return name == "<>" ? std::string() : name;
}

// Reads names until an empty slot, the end of guest memory or the 64th slot. A null address gives
// an empty list.
std::vector<std::string> read_save_name_list(const GuestMemory& memory, uint32_t address) {
    std::vector<std::string> names;
    if (address == 0) {
        return names;
    }
    for (uint32_t slot = 0; slot < kSaveNameListSlots; ++slot) {
        const uint32_t at = address + slot * kSaveNameBytes;
        if (!memory.contains(at, kSaveNameBytes) || memory.load8(at) == 0) {
            break;
        }
        // A "<>" slot does not end the list, since its first byte isn't zero; it is added as an
        // empty name.
        std::string name = read_save_name(memory, at);
        // A name that would lead out of the save folder is never offered.
        if (name.find_first_of(std::string_view("/\\:", 3)) != std::string::npos || name == "." || name == "..") {
            // Skips this slot alone, so the names after it are still offered.
            continue;
        }
        names.push_back(std::move(name));
    }
    return names;
}

// Gathers the names and decides how the save is protected. A game key goes into files.key if the
// savedata keys are available; without a game key, protect is set on the same condition. The save
// name is passed in because it may differ from the one in the record.
SaveFiles request_save_files(const GuestMemory& memory, uint32_t request, const std::string& save_name) {
    SaveFiles files;
    files.game_name = request_text(memory, request, field::game_name, kGameNameBytes);
    files.save_name = save_name;
    files.file_name = request_text(memory, request, field::file_name, kFileNameBytes);
    Key16 key{};
    // A shorter record ends before the key, so the bytes there are not read as one.
    const bool carries_key = request_word(memory, request, field::size) >= kSizeWithKey;
    if (carries_key) {
        memory.copy_out(request + field::key, key);
    }
    if (carries_key && !is_zero(key)) {
        if (savedata_keys_available()) {
            files.key = key;
        }
        // Remembered even when the savedata keys are missing and files.key stays unset.
        remember_game_key(files.game_name, key);
    } else {
        files.protect = savedata_keys_available();
    }
    return files;
}

// No value means the record or its buffer lies outside guest memory and the caller should refuse
// the request; an empty vector means the game gave no such file.
std::optional<std::vector<uint8_t>> read_file_record(const GuestMemory& memory, uint32_t address, const char* name) {
    std::vector<uint8_t> bytes;
    if (!range_fits(memory, address, kFileRecordBytes, name)) {
        return std::nullopt;
    }
    const uint32_t buffer = memory.load32(address);
    // The smaller length wins: with 0x1000 at +4 and 0x800 at +8, 0x800 bytes are read. A zero in
    // either means no file.
    const uint32_t count = std::min(memory.load32(address + 4), memory.load32(address + 8));
    if (buffer == 0 || count == 0) {
        return bytes;
    }
    if (!range_fits(memory, buffer, count, name)) {
        return std::nullopt;
    }
    bytes.resize(count);
    memory.copy_out(buffer, bytes);
    return bytes;
}

// Division rounds down: 1023 gives "1023 KB", 1536 gives "1 MB" and 1048576 gives "1 GB".
void write_size_text(GuestMemory& memory, uint32_t address, uint64_t kb) {
    std::string text;
    if (kb < 1024) {
        text = std::to_string(kb) + " KB";
    } else if (kb < 1048576) {
        text = std::to_string(kb / 1024) + " MB";
    } else {
        text = std::to_string(kb / 1048576) + " GB";
    }
    write_cstring(memory, address, text, kSizeTextBytes);
}

// Loads a save and copies its data and texts into the request. Guest memory is not written until
// the load has succeeded, so a failed load leaves the game's buffer alone.
uint32_t load_into_request(GuestMemory& memory, uint32_t request, const std::string& save_name) {
    const SaveFiles files = request_save_files(memory, request, save_name);
    const uint32_t buf = request_word(memory, request, field::buf);
    const uint32_t buf_size = request_word(memory, request, field::buf_size);
    if (files.game_name.empty() || buf == 0 || files.file_name.empty()) {
        return kErrorLoadParam;
    }
    // The whole buffer must fit, even if the save turns out smaller.
    if (!range_fits(memory, buf, buf_size, "buf")) {
        return kErrorLoadParam;
    }
    const RequestState& state = request_state();
    const LoadResult loaded = load_save(state.memory_stick, files);
    // Asked before the status, because a load held back by another copy says nothing about the
    // save; "no save data" would be a wrong answer.
    if (met_another_copy()) {
        return kErrorLoadAccess;
    }
    if (loaded.status == LoadStatus::no_save) {
        log_line(std::string(kTag) + "no save data in " + folder_text(state.memory_stick, files));
        return kErrorLoadNoData;
    }
    if (loaded.status == LoadStatus::broken) {
        log_line(std::string(kTag) + "broken save in " + folder_text(state.memory_stick, files) + ": " +
                 loaded.message);
        return kErrorLoadBroken;
    }
    const std::vector<uint8_t>& data = loaded.contents.data;
    // The minimum is taken in 64 bits and can't exceed buf_size, so the narrowing loses nothing.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(data.size(), buf_size));
    memory.copy_in(buf, std::span<const uint8_t>(data.data(), n));
    // The game gets the number of bytes copied, not the file's size: 5000 bytes loaded into a
    // 4096-byte buffer give 4096.
    memory.store32(request + field::data_size, n);
    write_cstring(memory, request + field::title, loaded.contents.title, kTitleBytes);
    write_cstring(memory, request + field::savedata_title, loaded.contents.savedata_title, kTitleBytes);
    write_cstring(memory, request + field::detail, loaded.contents.detail, kDetailBytes);
    log_line(std::string(kTag) + "loaded " + std::to_string(n) + " bytes from " +
             folder_text(state.memory_stick, files) + (files.key.has_value() ? " (decrypted)" : ""));
    if (loaded.flags == flags_for_mode(CryptMode::mode1)) {
        log_line(std::string(kTag) + files.file_name + ": mode 1 (no game key), PARAM.SFO's hash verified, " +
                 (loaded.hash_verified ? "the file's hash in SAVEDATA_FILE_LIST verified" : "no hash listed for the file") +
                 ", decrypted");
    } else if (loaded.flags == 0 && trace_savedata()) {
        log_line(std::string(kTag) + files.file_name + ": plain (SAVEDATA_PARAMS flag 0)");
    }
    if (data.size() > buf_size) {
        // Up to 15 zero bytes past the buffer are left unreported: 112 bytes for a 100-byte buffer
        // stay quiet if the last 12 are zero. The outer check keeps the subtraction from wrapping.
        const bool zero_tail = data.size() - buf_size <= 15 &&
                               std::all_of(data.begin() + buf_size, data.end(), [](uint8_t b) { return b == 0; });
        if (!zero_tail) {
            log_line(std::string(kTag) + files.file_name + " holds " + std::to_string(data.size()) +
                     " bytes; the buffer takes " + std::to_string(buf_size));
        }
    }
    return kResultDone;
}

// Copies everything out of guest memory before write_save is called, so a request with a bad
// pointer is refused before anything on the memory stick is touched.
uint32_t save_from_request(GuestMemory& memory, uint32_t request, const std::string& save_name) {
    const SaveFiles files = request_save_files(memory, request, save_name);
    const uint32_t buf = request_word(memory, request, field::buf);
    const uint32_t data_size = request_word(memory, request, field::data_size);
    if (files.game_name.empty() || buf == 0 || files.file_name.empty()) {
        return kErrorSaveParam;
    }
    // Checked before anything is allocated: a size near 4 GiB is the game's
    // mistake, not a request for that much host memory.
    if (!range_fits(memory, buf, data_size, "buf")) {
        return kErrorSaveParam;
    }
    SaveContents contents;
    const std::pair<uint32_t, std::vector<uint8_t>*> records[] = {
        {field::icon0, &contents.icon0}, {field::icon1, &contents.icon1},
        {field::pic1, &contents.pic1}, {field::snd0, &contents.snd0}};
    // Same order as records above; the loop uses one index for both.
    const char* record_names[] = {"icon0", "icon1", "pic1", "snd0"};
    for (size_t i = 0; i < std::size(records); ++i) {
        std::optional<std::vector<uint8_t>> bytes = read_file_record(memory, request + records[i].first, record_names[i]);
        if (!bytes.has_value()) {
            return kErrorSaveParam;
        }
        *records[i].second = std::move(*bytes);
    }
    contents.data.resize(data_size);
    memory.copy_out(buf, contents.data);
    contents.title = request_text(memory, request, field::title, kTitleBytes);
    contents.savedata_title = request_text(memory, request, field::savedata_title, kTitleBytes);
    contents.detail = request_text(memory, request, field::detail, kDetailBytes);
    contents.parental_level = memory.load8(request + field::parental_level);

    const RequestState& state = request_state();
    std::string message;
    if (!write_save(state.memory_stick, files, contents, message)) {
        // Returns without the log line, because the waiting code reports the held save root
        // itself.
        if (met_another_copy()) {
            return kErrorSaveFailed;
        }
        log_line(std::string(kTag) + "save failed: " + message);
        return kErrorSaveFailed;
    }
    log_line(std::string(kTag) + "saved " + std::to_string(data_size) + " bytes to " +
             folder_text(state.memory_stick, files) + (files.key.has_value() ? " (encrypted)" : ""));
    if (files.protect && !files.key.has_value()) {
        log_line(std::string(kTag) + files.file_name + ": mode 1 (no game key), " +
                 std::to_string(uint64_t{data_size} + 16) + " bytes, its hash in SAVEDATA_FILE_LIST, PARAM.SFO signed");
    }
    return kResultDone;
}

uint32_t delete_save_folder(GuestMemory& memory, uint32_t request, const std::string& save_name) {
    const SaveFiles files = request_save_files(memory, request, save_name);
    const RequestState& state = request_state();
    if (delete_save(state.memory_stick, files)) {
        log_line(std::string(kTag) + "deleted " + folder_text(state.memory_stick, files));
        return kResultDone;
    }
    // Comes before the refusal text, since a held save root is a reason to wait and not a missing
    // save.
    if (met_another_copy()) {
        return kErrorDeleteAccess;
    }
    // The reason goes to the log alone; the game gets kErrorDeleteNoData with or without one.
    if (const std::string refusal = save_folder_refusal(state.memory_stick, files); !refusal.empty()) {
        log_line(std::string(kTag) + "nothing deleted: " + refusal);
    }
    return kErrorDeleteNoData;
}

// Fills up to three records that the game may ask for: free space, the size of an existing save,
// and the space a new one needs. A null pointer skips its record, and all three ranges are checked
// before the first write.
uint32_t answer_sizes(GuestMemory& memory, uint32_t request) {
    const uint32_t ms_free = request_word(memory, request, field::ms_free);
    const uint32_t ms_data = request_word(memory, request, field::ms_data);
    const uint32_t utility_data = request_word(memory, request, field::utility_data);
    if ((ms_free != 0 && !range_fits(memory, ms_free, kFreeRecordBytes, "msFree")) ||
        (ms_data != 0 && !range_fits(memory, ms_data, kUsedRecordBytes, "msData")) ||
        (utility_data != 0 && !range_fits(memory, utility_data, kNeededRecordBytes, "utilityData"))) {
        return kErrorLoadParam;
    }
    // The file records' sizes are read before anything is written.
    uint64_t needed = uint64_t{request_word(memory, request, field::data_size)} + 16;
    // The sum is 64-bit, so five sizes of up to 4 GiB each can't overflow it.
    for (const uint32_t record : {field::icon0, field::icon1, field::pic1, field::snd0}) {
        needed += request_word(memory, request, record + 8);
    }
    if (ms_free != 0) {
        memory.store32(ms_free, kClusterBytes);
        // The same constant serves as the count of free clusters: 32768 clusters of 32 KB make the
        // 1048576 KB written next. A change to kFreeKb has to change this count too.
        memory.store32(ms_free + 4, kClusterBytes);
        memory.store32(ms_free + 8, kFreeKb);
        write_size_text(memory, ms_free + 0x0C, kFreeKb);
    }
    uint32_t result = kResultDone;
    if (ms_data != 0) {
        SaveFiles files;
        // The save is named by the msData record, not by the request's own name fields.
        files.game_name = read_cstring(memory, ms_data, kGameNameBytes);
        files.save_name = read_save_name(memory, ms_data + 0x10);
        const uint64_t bytes = save_size(request_state().memory_stick, files);
        // The free space record may already be written by now; a retry writes the same values
        // again.
        if (met_another_copy()) {
            return kErrorSizesAccess;
        }
        // Both sizes round up: 40000 bytes are 40 KB and 2 clusters, and a single byte is 1 KB and
        // 1 cluster.
        const uint64_t kb = (bytes + 1023) / 1024;
        memory.store32(ms_data + 0x24, static_cast<uint32_t>((bytes + kClusterBytes - 1) / kClusterBytes));
        memory.store32(ms_data + 0x28, static_cast<uint32_t>(kb));
        write_size_text(memory, ms_data + 0x2C, kb);
        memory.store32(ms_data + 0x34, static_cast<uint32_t>(kb));
        write_size_text(memory, ms_data + 0x38, kb);
        // The zero sizes are still written for a missing save, and the utilityData answer below is
        // still given.
        result = bytes == 0 ? kErrorSizesNoData : kResultDone;
    }
    if (utility_data != 0) {
        // Adds 8192 bytes and rounds up to whole clusters. With 100000 bytes of data and no other
        // files, needed is 100016, which gives 4 clusters and 128 KB.
        const uint64_t clusters = (needed + 8192 + kClusterBytes - 1) / kClusterBytes;
        const uint64_t kb = clusters * 32;
        memory.store32(utility_data, static_cast<uint32_t>(clusters));
        memory.store32(utility_data + 4, static_cast<uint32_t>(kb));
        write_size_text(memory, utility_data + 8, kb);
        memory.store32(utility_data + 0x10, static_cast<uint32_t>(kb));
        write_size_text(memory, utility_data + 0x14, kb);
    }
    return result;
}

// Lists the saves of one game. The header holds the most entries the game takes, then the count
// written back at +4, then the address of the entries.
uint32_t answer_list(GuestMemory& memory, uint32_t request) {
    const uint32_t header = request_word(memory, request, field::id_list);
    if (header == 0 || !memory.contains(header, kListHeaderBytes)) {
        return kErrorLoadParam;
    }
    const uint32_t max_count = memory.load32(header);
    const uint32_t entries = memory.load32(header + 8);
    const std::string game_name = request_text(memory, request, field::game_name, kGameNameBytes);
    const std::string pattern = read_save_name(memory, request + field::save_name);

    std::vector<std::pair<std::string, std::optional<fs::file_time_type>>> candidates;
    for (const SaveRootEntry& entry : list_save_folders(request_state().memory_stick)) {
        const std::string& name = entry.name;
        if (name.size() < game_name.size() || name.compare(0, game_name.size(), game_name) != 0) {
            continue;
        }
        // The part after the game name is what is matched and returned: for game "ABCD00001", the
        // folder "ABCD00001SLOT1" is tested as "SLOT1".
        const std::string rest = name.substr(game_name.size());
        if (!matches_pattern(rest, pattern)) {
            continue;
        }
        candidates.emplace_back(rest, entry.written);
    }
    // Asked before anything is written, so a held save root isn't reported as an empty list.
    if (met_another_copy()) {
        return kErrorLoadAccess;
    }
    // Pairs compare by name first, so the order doesn't depend on how the host lists its folders.
    std::sort(candidates.begin(), candidates.end());

    uint32_t written = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const uint32_t at = entries + kListEntryBytes * static_cast<uint32_t>(i);
        // Stops at the game's limit, at a null entry address or at the end of guest memory; the
        // entries written so far remain valid.
        if (entries == 0 || i >= max_count || !memory.contains(at, kListEntryBytes)) {
            break;
        }
        memory.store32(at, kListEntryMode);
        // The host gives one time for a save, so all three dates get the same one.
        for (const uint32_t date : {0x04u, 0x14u, 0x24u}) {
            write_date(memory, at + date, candidates[i].second);
        }
        write_cstring(memory, at + 0x34, candidates[i].first, kSaveNameBytes);
        ++written;
    }
    // The count of entries really filled in, which may be less than the number of matches: 10
    // matches with room for 4 give 4.
    memory.store32(header + 4, written);
    if (trace_savedata()) {
        log_line(std::string(kTag) + "LIST " + game_name + pattern + ": " + std::to_string(written) + " of " +
                 std::to_string(candidates.size()) + " matching saves");
    }
    return kResultDone;
}

// Logs the mode and gives the game a parameter error. With tracing on it also dumps the record's
// nonzero words.
uint32_t answer_not_implemented(const GuestMemory& memory, uint32_t request, uint32_t mode) {
    log_line(std::string(kTag) + "mode " + std::to_string(mode) + " (" + mode_name(mode) + ") is not implemented");
    if (trace_savedata()) {
        // The size word comes from the game, so the dump stops at 2048 bytes however large it
        // claims to be.
        const uint32_t end = std::min(request_word(memory, request, field::size), kDumpLimit);
        for (uint32_t o = field::parental_level; o + 4 <= end; o += 4) {
            // Leaves the game key's 16 bytes out of the log.
            if (o >= field::key && o < field::key + 16) {
                continue;
            }
            if (!memory.contains(request + o, 4)) {
                break;
            }
            const uint32_t w = memory.load32(request + o);
            if (w == 0) {
                continue;
            }
            std::string line = std::string(kTag) + "  +" + ambrel::hex32(o) + " = " + ambrel::hex32(w);
            // A word that could be a guest address is followed for four words, which shows the
            // structures the record points to.
            if (memory.contains(w, 16)) {
                line += " ->";
                for (uint32_t i = 0; i < 4; ++i) {
                    line += " " + ambrel::hex32(memory.load32(w + 4 * i));
                }
            }
            log_line(line);
        }
    }
    return kErrorLoadParam;
}

// Turns a file time into local calendar time, or no value if the system can't convert it.
std::optional<std::tm> local_calendar(fs::file_time_type time) {
    const auto system = std::chrono::file_clock::to_sys(time);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
    std::tm calendar{};
    // localtime_r fills the caller's own buffer, so a call on another thread can't overwrite it.
    if (localtime_r(&seconds, &calendar) == nullptr) {
        return std::nullopt;
    }
    return calendar;
}

}  // namespace kelvane::savedata
