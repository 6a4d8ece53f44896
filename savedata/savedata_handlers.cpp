// sceUtilitySavedata: the four functions of the savedata utility. The
// direct modes do their file work inside InitStart; the status functions
// beside the list flow (save_list_flow.cpp) walk the dialog through its states.
#include <chrono>
#include <iostream>
#include <string>

#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "platform/stop_signals.h"
#include "savedata/protection.h"
#include "savedata/save_list_flow.h"
#include "savedata/save_root.h"
#include "savedata/savedata_requests.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;
using namespace savedata;

constexpr const char* kTag = "[savedata] ";

// The size sits in the third word of a file record, so record + 8 reaches it; read_file_record
// takes the same word as one of its two limits.
std::string file_record_size(const GuestMemory& memory, uint32_t request, uint32_t record) {
    return std::to_string(request_word(memory, request, record + 8));
}

// Builds the log line for a request. The mode and the three names are put in for each request; the
// sizes, pointers, key state and name list follow when tracing is on.
std::string request_line(const GuestMemory& memory, uint32_t request, uint32_t mode) {
    std::string line = std::string(kTag) + mode_name(mode) + " (" + std::to_string(mode) + ")";
    line += " game=\"" + request_text(memory, request, field::game_name, kGameNameBytes) + "\"";
    line += " save=\"" + request_text(memory, request, field::save_name, kSaveNameBytes) + "\"";
    line += " file=\"" + request_text(memory, request, field::file_name, kFileNameBytes) + "\"";
    if (!trace_savedata()) {
        return line;
    }
    const auto word = [&](uint32_t offset) { return request_word(memory, request, offset); };
    line += " size=" + ambrel::hex32(word(field::size)) + " buf=" + ambrel::hex32(word(field::buf)) +
            " bufSize=" + ambrel::hex32(word(field::buf_size)) + " dataSize=" + ambrel::hex32(word(field::data_size));
    line += " buttonSwap=" + std::to_string(word(field::button_swap)) +
            " overwrite=" + std::to_string(word(field::overwrite)) + " focus=" + std::to_string(word(field::focus));
    line += " icon0=" + file_record_size(memory, request, field::icon0) +
            " icon1=" + file_record_size(memory, request, field::icon1) +
            " pic1=" + file_record_size(memory, request, field::pic1) +
            " snd0=" + file_record_size(memory, request, field::snd0);
    const uint32_t new_data = word(field::new_data);
    // newData is a pointer given by the game, so its 16 bytes are checked before its size word is
    // followed; a null or stray pointer just leaves the entry out.
    if (new_data != 0 && memory.contains(new_data, 16)) {
        line += " newData=" + std::to_string(memory.load32(new_data + 8));
    }
    // The key and secureVersion are read when the record's own size word says it is long enough to
    // hold them.
    if (word(field::size) >= kSizeWithKey) {
        Key16 key{};
        memory.copy_out(request + field::key, key);
        // Only whether there is a key: its bytes never reach the log.
        line += std::string(" key=") + (is_zero(key) ? "none" : "given");
        line += " secureVersion=" + std::to_string(word(field::secure_version));
    }
    const std::vector<std::string> names = read_save_name_list(memory, word(field::save_name_list));
    if (!names.empty()) {
        line += " list=[";
        for (size_t i = 0; i < names.size(); ++i) {
            line += (i == 0 ? "\"" : ",\"") + names[i] + "\"";
        }
        line += "]";
    }
    return line;
}

// Sends a request to its handler by mode number and hands back the result code, or no value when
// there is nothing to write yet. Modes 4 to 6 go to the list flow before the save name is read.
// Mode 7 depends on that name: "<>" is read as empty and opens the list flow, while "SLOT1" is
// deleted directly.
std::optional<uint32_t> dispatch(GuestMemory& memory, uint32_t request, uint32_t mode) {
    if (mode >= 4 && mode <= 6) {
        return run_list_flow(memory, request, mode);
    }
    const std::string name = read_save_name(memory, request + field::save_name);
    switch (mode) {
        case 0:
        case 2:
            return load_into_request(memory, request, name);
        case 1:
        case 3:
            return save_from_request(memory, request, name);
        case 7:
            if (name.empty()) {
                return run_list_flow(memory, request, mode);
            }
            return delete_save_folder(memory, request, name);
        case 9:
        case 10:
            return delete_save_folder(memory, request, name);
        case 8:
        case 22:
            return answer_sizes(memory, request);
        case 11:
            return answer_list(memory, request);
        default:
            return answer_not_implemented(memory, request, mode);
    }
}

// How often a waiting request is tried again, and how long the player sees
// why one failed.
constexpr int64_t kRetrySliceNs = 10'000'000;
// Six seconds, added to the time of the failure in retry_waiting_request and compared in
// memory_stick_notice.
constexpr int64_t kFailureNoticeNs = 6'000'000'000;

int64_t now_ns() { return kernel().host_time.now_ns(); }

// These words go into messages, but access_error also compares them to choose an error code, so a
// changed word must be changed there too.
const char* request_kind(uint32_t mode) {
    switch (mode) {
        case 1:
        case 3:
        case 5:
            return "save";
        case 6:
        case 7:
        case 9:
        case 10:
            return "delete";
        case 8:
        case 22:
            return "size question";
        default:
            return "load";
    }
}

std::string capitalised(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

// Runs the request and writes its result; false, with nothing written,
// when another copy's hold of the save root held it back.
bool attempt(GuestMemory& memory, uint32_t request, uint32_t mode) {
    // Drops a refusal left by earlier work, so that the one taken after dispatch belongs to this
    // run.
    take_lock_refusal();
    const std::optional<uint32_t> result = dispatch(memory, request, mode);
    // A refusal outweighs whatever dispatch returned. The handlers give back an access error when
    // the save root is held, and that code is discarded here so the request can wait instead of
    // failing.
    if (const std::optional<LockRefusal> refusal = take_lock_refusal()) {
        // The first refusal's reason names the holder; a retry's may not.
        WaitingRequest& waiting = request_state().waiting;
        if (waiting.reason.empty()) {
            waiting.reason = refusal->reason;
            waiting.holder = refusal->holder;
        }
        return false;
    }
    // Without a value the result word in guest memory stays as it is.
    if (result.has_value()) {
        memory.store32(request + field::result, *result);
        if (*result != 0 || trace_savedata()) {
            log_line(std::string(kTag) + "result " + ambrel::hex32(*result));
        }
    }
    return true;
}

// Builds the player's notice from the waiting request, so reason and mode must be set first; it is
// called again when the reason has been replaced.
void show_waiting() {
    RequestState& state = request_state();
    const WaitingRequest& waiting = state.waiting;
    state.notice = capitalised(waiting.reason) + ". The game's " + request_kind(waiting.mode) + " waits for it.";
}

// The wait is said once the holder is known: at once where the lock file
// named it, else after the one look at the system's list of locks, at the
// first poll (a frame of its own).
void say_waiting() {
    RequestState& state = request_state();
    WaitingRequest& waiting = state.waiting;
    // Holder 0 means not known yet. If the look finds nobody either, the reason from the refusal
    // stands.
    if (waiting.holder == 0) {
        if (const int holder = save_root_holder(state.memory_stick); holder > 0) {
            waiting.holder = holder;
            waiting.reason = another_copy_text(holder, state.memory_stick);
        }
    }
    // Set whether or not a holder was found, so the look is made at most once in a wait.
    waiting.said = true;
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(kLockWaitBound).count();
    log_line(std::string(kTag) + waiting.reason + "; the " + mode_name(waiting.mode) + " request waits for it (at most " +
             std::to_string(bound) + " s)");
    show_waiting();
}

// Called after attempt has returned false, which has already filled in the reason and perhaps the
// holder; this adds the rest and leaves those two alone.
void start_waiting(uint32_t request, uint32_t mode) {
    WaitingRequest& waiting = request_state().waiting;
    waiting.active = true;
    waiting.request = request;
    waiting.mode = mode;
    waiting.since_ns = now_ns();
    // Counting InitStart's own try as the last one keeps the first retry at least 10 ms away from
    // it.
    waiting.tried_ns = waiting.since_ns;
    if (waiting.holder != 0) {
        say_waiting();
    } else {
        // The notice shows at once, but said stays false, so the next poll goes through
        // say_waiting first.
        show_waiting();
    }
}

// InitStart: takes the request's address from the first argument register, runs the request or
// sets it waiting, then starts the dialog. The call itself returns 0 in each case; a failure
// reaches the game through the record's result word.
void run_savedata_request(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    RequestState& state = request_state();
    const uint32_t request = ctx.gpr[kA0];
    if (state.status != 0) {
        log_line(std::string(kTag) + "InitStart while a dialog is active (status " + std::to_string(state.status) +
                 ")");
    }
    cancel_open_list();
    if (state.waiting.active) {
        log_line(std::string(kTag) + "the " + mode_name(state.waiting.mode) +
                 " request waiting for the memory stick is dropped for the new one");
        // The whole record is cleared because attempt fills in a reason only when it is empty; an
        // old one would be shown for the new request.
        state.waiting = {};
        state.notice.clear();
    }
    if (!memory.contains(request, field::record_bytes)) {
        // No field of the record can be trusted, the result word included.
        log_line(std::string(kTag) + "the request record " + ambrel::hex32(request) +
                 " lies outside guest memory; nothing is done");
    } else {
        const uint32_t mode = request_word(memory, request, field::mode);
        log_line(request_line(memory, request, mode));
        // Held in a variable so that it lasts through the attempt below; the retries pass true
        // instead.
        const QuickRefusal quick(false);
        if (!attempt(memory, request, mode)) {
            start_waiting(request, mode);
        }
    }
    // Status becomes 1 even for a refused record or a waiting request, so the game can go on
    // polling the dialog to its end.
    state.status = 1;
    kernel().finish(ctx, 0);
}

}  // namespace

namespace savedata {

// Picks the error for a request whose wait has run out. Mode 5 is a "save" and gives
// kErrorSaveFailed; mode 11 has no case of its own, counts as a "load" and gives kErrorLoadAccess,
// the same code answer_list uses.
uint32_t access_error(uint32_t mode) {
    const std::string kind = request_kind(mode);
    return kind == "save" ? kErrorSaveFailed
           : kind == "delete" ? kErrorDeleteAccess
           : kind == "size question" ? kErrorSizesAccess
                                     : kErrorLoadAccess;
}

// Looks at the refusal without taking it, so attempt still finds it after a handler has asked.
bool met_another_copy() { return last_lock_refusal().has_value(); }

// Called on each poll while a request may be waiting. False means the wait goes on; true means
// nothing waits any more, because there was no wait, the request ran, or it failed and its error
// was written.
bool retry_waiting_request(GuestMemory& memory) {
    RequestState& state = request_state();
    WaitingRequest& waiting = state.waiting;
    if (!waiting.active) {
        return true;
    }
    const int64_t now = now_ns();
    if (!waiting.said) {
        say_waiting();
        return false;
    }
    // With the last try at 100 ms, a poll at 105 ms skips this and one at 110 ms tries again.
    if (now - waiting.tried_ns >= kRetrySliceNs) {
        waiting.tried_ns = now;
        const QuickRefusal at_once(true);
        if (attempt(memory, waiting.request, waiting.mode)) {
            log_line(std::string(kTag) + "the memory stick is free again; the " + mode_name(waiting.mode) +
                     " request went on after " + std::to_string((now - waiting.since_ns) / 1'000'000) + " ms");
            // waiting refers to the shared state, so this ends the wait; the log line above needs
            // its mode and start time and must come first.
            waiting = {};
            state.notice.clear();
            return true;
        }
    }
    const int64_t bound_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kLockWaitBound).count();
    // A stop signal ends the wait before its bound, and the request then fails as if the time had
    // run out.
    if (now - waiting.since_ns < bound_ns && platform::stop_signal() == 0) {
        return false;
    }
    const uint32_t result = access_error(waiting.mode);
    // The address was checked by InitStart before the request could start waiting.
    memory.store32(waiting.request + field::result, result);
    log_line(std::string(kTag) + "the " + mode_name(waiting.mode) + " request failed: " + waiting.reason +
             "; nothing on the memory stick was changed (result " + ambrel::hex32(result) + ")");
    state.notice = "The game's " + std::string(request_kind(waiting.mode)) + " failed: " + waiting.reason + ".";
    state.notice_until_ns = now + kFailureNoticeNs;
    waiting = {};
    return true;
}

// A waiting request's notice has no time limit; a failure's notice is hidden once its six seconds
// are over. The text stays in the state until it is replaced or cleared.
std::string memory_stick_notice() {
    const RequestState& state = request_state();
    if (state.notice.empty() || (!state.waiting.active && now_ns() >= state.notice_until_ns)) {
        return {};
    }
    return state.notice;
}

}  // namespace savedata

// The memory stick path goes to two places, the request state used by the handlers and the
// savedata code's own setting, and both are set before the functions are registered.
void register_savedata(HleRegistrar& registrar, const std::filesystem::path& memory_stick) {
    RequestState& state = request_state();
    state.memory_stick = memory_stick;
    savedata::set_memory_stick(memory_stick);
    constexpr const char* kModule = "sceUtility";
    registrar.add(kModule, "sceUtilitySavedataInitStart", run_savedata_request);
    registrar.add(kModule, "sceUtilitySavedataUpdate", sceUtilitySavedataUpdate);
    registrar.add(kModule, "sceUtilitySavedataGetStatus", sceUtilitySavedataGetStatus);
    registrar.add(kModule, "sceUtilitySavedataShutdownStart", sceUtilitySavedataShutdownStart);
}

}  // namespace kelvane
