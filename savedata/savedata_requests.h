// The savedata utility's request record as the handlers read and write it,
// the module state the four handlers share with the save list, and the
// operations the direct modes and the list flow (save_list_flow.h) both
// run. The record and everything it points to are the game's: every range is
// checked before it is read, written or sized, and one outside guest memory
// is answered with the mode's parameter error.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "savedata/save_store.h"

namespace kelvane::savedata {

// Offsets into the request record.
namespace field {
inline constexpr uint32_t size = 0x00;
inline constexpr uint32_t button_swap = 0x08;
inline constexpr uint32_t result = 0x1C;
inline constexpr uint32_t mode = 0x30;
inline constexpr uint32_t overwrite = 0x38;
inline constexpr uint32_t game_name = 0x3C;
inline constexpr uint32_t save_name = 0x4C;
inline constexpr uint32_t save_name_list = 0x60;
inline constexpr uint32_t file_name = 0x64;
inline constexpr uint32_t buf = 0x74;
inline constexpr uint32_t buf_size = 0x78;
inline constexpr uint32_t data_size = 0x7C;
inline constexpr uint32_t title = 0x80;
inline constexpr uint32_t savedata_title = 0x100;
inline constexpr uint32_t detail = 0x180;
inline constexpr uint32_t parental_level = 0x580;
inline constexpr uint32_t icon0 = 0x584;
inline constexpr uint32_t icon1 = 0x594;
inline constexpr uint32_t pic1 = 0x5A4;
inline constexpr uint32_t snd0 = 0x5B4;
inline constexpr uint32_t new_data = 0x5C4;
inline constexpr uint32_t focus = 0x5C8;
inline constexpr uint32_t ms_free = 0x5D0;
inline constexpr uint32_t ms_data = 0x5D4;
inline constexpr uint32_t utility_data = 0x5D8;
inline constexpr uint32_t key = 0x5DC;
inline constexpr uint32_t secure_version = 0x5EC;
inline constexpr uint32_t id_list = 0x5F4;
// The fixed part the handlers read: up to the end of idList.
inline constexpr uint32_t record_bytes = 0x5F8;
}  // namespace field

inline constexpr uint32_t kGameNameBytes = 13;
inline constexpr uint32_t kSaveNameBytes = 20;
inline constexpr uint32_t kFileNameBytes = 13;
inline constexpr uint32_t kTitleBytes = 128;
inline constexpr uint32_t kDetailBytes = 1024;
// A record at least this long carries the game key.
inline constexpr uint32_t kSizeWithKey = 1517;

inline constexpr uint32_t kResultDone = 0;
inline constexpr uint32_t kResultCancelled = 1;
inline constexpr uint32_t kErrorDialogBusy = 0x80110001;
// The memory stick could not be reached: load (and LIST), delete and size
// requests; a save answers kErrorSaveFailed.
inline constexpr uint32_t kErrorLoadAccess = 0x80110305;
inline constexpr uint32_t kErrorDeleteAccess = 0x80110345;
inline constexpr uint32_t kErrorSizesAccess = 0x801103C5;
inline constexpr uint32_t kErrorLoadBroken = 0x80110306;
inline constexpr uint32_t kErrorLoadNoData = 0x80110307;
inline constexpr uint32_t kErrorLoadParam = 0x80110308;
inline constexpr uint32_t kErrorDeleteNoData = 0x80110347;
inline constexpr uint32_t kErrorSaveFailed = 0x80110385;
inline constexpr uint32_t kErrorSaveParam = 0x80110388;
inline constexpr uint32_t kErrorSizesNoData = 0x801103C7;

// A request that met another copy's hold of the save root: it is tried
// again at the game's status polls while the dialog stays visible, and
// fails once kLockWaitBound (savedata/save_root.h) has passed. Times are
// the kernel's host clock.
struct WaitingRequest {
    bool active = false;
    uint32_t request = 0;
    uint32_t mode = 0;
    int64_t since_ns = 0;
    int64_t tried_ns = 0;
    std::string reason;
    // The holder's process id once known, and whether the wait was said.
    int holder = 0;
    bool said = false;
};

struct RequestState {
    std::filesystem::path memory_stick;
    // 0 none, 1 initialising, 2 visible, 3 finished, 4 shut down.
    uint32_t status = 0;
    bool list_open = false;
    uint32_t list_request = 0;
    uint32_t last_pick_result = kResultCancelled;
    uint32_t list_result = kResultCancelled;
    bool list_closed = false;
    WaitingRequest waiting;
    // What the player is shown about the memory stick, and until when
    // once no request waits.
    std::string notice;
    int64_t notice_until_ns = 0;
};

RequestState& request_state();
bool trace_savedata();
// One write per line, so lines of two threads never tear.
void log_line(const std::string& text);
// "UNKNOWN" above 22.
const char* mode_name(uint32_t mode);

// The record's words and texts; the caller has checked that the fixed part
// lies in guest memory.
uint32_t request_word(const ambrel::GuestMemory& memory, uint32_t request, uint32_t offset);
std::string request_text(const ambrel::GuestMemory& memory, uint32_t request, uint32_t offset, uint32_t bytes);
std::string read_save_name(const ambrel::GuestMemory& memory, uint32_t address);
// Names the store would refuse are left out.
std::vector<std::string> read_save_name_list(const ambrel::GuestMemory& memory, uint32_t address);
SaveFiles request_save_files(const ambrel::GuestMemory& memory, uint32_t request, const std::string& save_name);
// Nothing, with a "[savedata] " line naming the record, when its buffer
// does not lie in guest memory.
std::optional<std::vector<uint8_t>> read_file_record(const ambrel::GuestMemory& memory, uint32_t address,
                                                     const char* name);
void write_size_text(ambrel::GuestMemory& memory, uint32_t address, uint64_t kb);

uint32_t load_into_request(ambrel::GuestMemory& memory, uint32_t request, const std::string& save_name);
uint32_t save_from_request(ambrel::GuestMemory& memory, uint32_t request, const std::string& save_name);
uint32_t delete_save_folder(ambrel::GuestMemory& memory, uint32_t request, const std::string& save_name);
uint32_t answer_sizes(ambrel::GuestMemory& memory, uint32_t request);
uint32_t answer_list(ambrel::GuestMemory& memory, uint32_t request);
uint32_t answer_not_implemented(const ambrel::GuestMemory& memory, uint32_t request, uint32_t mode);

// What the mode answers when the memory stick cannot be reached.
uint32_t access_error(uint32_t mode);
// Whether an open of the save root met another copy's hold since the
// request began: its answer is then no answer, and it is tried again.
bool met_another_copy();
// Tries the waiting request again (at most once a slice) and fails it at
// the bound; true once it is no longer waiting.
bool retry_waiting_request(ambrel::GuestMemory& memory);
// The line shown over the game while a request waits for another copy of
// the program and for a while after one failed for it; empty otherwise.
std::string memory_stick_notice();

// The local time of a file time as a calendar.
std::optional<std::tm> local_calendar(std::filesystem::file_time_type time);

}  // namespace kelvane::savedata
