// The list modes of the savedata utility: the candidates a request offers,
// the input script's answer or the save list dialog that picks among them,
// the default when neither does, and the dialog status and its handlers,
// which carry an open list's result back into the request when the list
// closes.
#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "savedata/param_sfo.h"
#include "savedata/save_list_dialog.h"
#include "savedata/save_list_flow.h"
#include "savedata/save_root.h"
#include "savedata/savedata_requests.h"

namespace kelvane::savedata {

namespace fs = std::filesystem;
using ambrel::GuestMemory;

namespace {

constexpr const char* kTag = "[savedata] ";

// What a list mode lets the player pick, used by the scripted answer, the dialog and the default
// alike.
struct ListFlags {
    ListKind kind = ListKind::load;
    bool existing_only = true;
    bool free_slots = false;
    // The dialog then needs two stored saves. With just one, a load takes it without asking.
    bool needs_two = false;
};

// Whatever is neither 4 nor 5 gets the delete flags, so a new list mode needs its own case here
// before it may reach run_list_flow.
ListFlags list_flags(uint32_t mode) {
    switch (mode) {
        case 4:
            return {ListKind::load, true, false, true};
        case 5:
            return {ListKind::save, false, true, false};
        default:
            return {ListKind::remove, true, false, false};
    }
}

struct ListEntry {
    std::string name;
    bool exists = false;
    // Stays at its default for a free slot, and for a save whose PARAM.SFO gives no time.
    fs::file_time_type written{};
};

// The game name is read from the request again at each call, while the save name comes from the
// caller, so one request can address all the entries of its list.
SaveFiles list_save_files(const GuestMemory& memory, uint32_t request, const std::string& name) {
    SaveFiles files;
    files.game_name = request_text(memory, request, field::game_name, kGameNameBytes);
    files.save_name = name;
    return files;
}

// Cuts the game name off the front of the folder names: with the game name "GAME1", the folder
// "GAME1SLOT2" gives "SLOT2". A folder called just "GAME1" has no save name left and is passed
// over.
std::vector<std::string> game_save_names(const std::string& game_name) {
    std::vector<std::string> names;
    for (const SaveRootEntry& entry : list_save_folders(request_state().memory_stick)) {
        if (entry.name.size() > game_name.size() && entry.name.compare(0, game_name.size(), game_name) == 0) {
            names.push_back(entry.name.substr(game_name.size()));
        }
    }
    return names;
}

// A name list in the request wins in all modes. Without one, mode 7 offers what the memory stick
// holds for the game, and the other modes offer the single name in the request.
std::vector<std::string> candidate_names(const GuestMemory& memory, uint32_t request, uint32_t mode) {
    const uint32_t list = request_word(memory, request, field::save_name_list);
    if (list != 0) {
        return read_save_name_list(memory, list);
    }
    if (mode == 7) {
        return game_save_names(request_text(memory, request, field::game_name, kGameNameBytes));
    }
    return {read_save_name(memory, request + field::save_name)};
}

// Entries keep the order and number of the names. The first free slot, the first of equal times
// and scripted row numbers all rest on that order.
std::vector<ListEntry> list_entries(const GuestMemory& memory, uint32_t request, const std::vector<std::string>& names) {
    std::vector<ListEntry> entries;
    for (const std::string& name : names) {
        ListEntry entry{name, save_exists(request_state().memory_stick, list_save_files(memory, request, name)), {}};
        if (entry.exists) {
            entry.written = save_file_time(request_state().memory_stick, list_save_files(memory, request, name), "PARAM.SFO")
                                .value_or(fs::file_time_type{});
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The existing entry written last; the first of equal times.
std::optional<size_t> newest(const std::vector<ListEntry>& entries) {
    std::optional<size_t> best;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].exists && (!best.has_value() || entries[i].written > entries[*best].written)) {
            best = i;
        }
    }
    return best;
}

// Gives an index into the entries, used both to place the dialog's focus and to answer without a
// dialog. A save never falls back to a slot in use, and a delete never guesses: without a free
// slot, or without a stored save of the name in the request, the result is empty and the caller
// cancels.
std::optional<size_t> default_list_choice(const GuestMemory& memory, uint32_t request, ListKind kind,
                                          const std::vector<ListEntry>& entries) {
    if (kind == ListKind::load) {
        return newest(entries);
    }
    if (kind == ListKind::save) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].exists) {
                return i;
            }
        }
        return std::nullopt;
    }
    // Being named in the request is not enough: the save must also be among the entries and exist.
    const std::string named = read_save_name(memory, request + field::save_name);
    if (named.empty()) {
        return std::nullopt;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].exists && entries[i].name == named) {
            return i;
        }
    }
    return std::nullopt;
}

// Default-made, it is a rejection, which is what the bare `return {}` in resolve_answer relies on.
struct ScriptChoice {
    enum class Kind : uint8_t { entry, cancel, rejected } kind = Kind::rejected;
    size_t index = 0;
};

// The words "cancel", "free" and "newest" are tried first, then entry names, then row numbers from
// 0. For the entries "1" and "A", the answer "1" takes the first by its name, not the second by
// its number; "0" also takes the first. Row numbers count all entries, including free slots that
// the dialog would leave out.
ScriptChoice resolve_answer(const std::string& answer, const ListFlags& flags, const std::vector<ListEntry>& entries) {
    using Kind = ScriptChoice::Kind;
    std::optional<size_t> index;
    if (answer == "cancel") {
        return {Kind::cancel, 0};
    }
    if (answer == "free") {
        if (flags.existing_only) {
            return {};
        }
        for (size_t i = 0; i < entries.size() && !index.has_value(); ++i) {
            if (!entries[i].exists) {
                index = i;
            }
        }
    } else if (answer == "newest") {
        index = newest(entries);
    } else {
        for (size_t i = 0; i < entries.size() && !index.has_value(); ++i) {
            if (entries[i].name == answer) {
                index = i;
            }
        }
        // std::stoul throws on an empty string and on a number too large for its type. Nine digits
        // reach 999999999 at most, which fits even 32 bits, so neither can happen here.
        const bool digits = !answer.empty() && answer.size() <= 9 &&
                            std::all_of(answer.begin(), answer.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!index.has_value() && digits && std::stoul(answer) < entries.size()) {
            index = std::stoul(answer);
        }
    }
    // Names and row numbers can land on a free slot, which only a save list may take; "newest"
    // finds nothing when no entry exists.
    if (!index.has_value() || (!entries[*index].exists && !flags.free_slots)) {
        return {};
    }
    return {Kind::entry, *index};
}

// The name is written into the request before the operation runs, so the game can read there which
// entry was taken, even when the operation then fails. Both the dialog's picks and the answers
// given without it come through here.
uint32_t run_operation(GuestMemory& memory, uint32_t request, ListKind kind, const std::string& name) {
    write_cstring(memory, request + field::save_name, name, kSaveNameBytes);
    switch (kind) {
        case ListKind::load:
            return load_into_request(memory, request, name);
        case ListKind::save:
            return save_from_request(memory, request, name);
        case ListKind::remove:
            break;
    }
    return delete_save_folder(memory, request, name);
}

// Builds the row from what is on the memory stick now. It marks the save as existing without
// looking, so call it only for an entry found to exist or just saved. What cannot be read leaves
// its part of the row empty, and the row is still shown.
ui::SaveListEntry save_list_entry(const GuestMemory& memory, uint32_t request, const std::string& name) {
    ui::SaveListEntry row;
    row.name = name;
    row.exists = true;
    const SaveFiles files = list_save_files(memory, request, name);
    const fs::path& stick = request_state().memory_stick;
    const std::vector<uint8_t> sfo_bytes = read_save_file(stick, files, "PARAM.SFO", kMaxParamSfoSize).value_or(std::vector<uint8_t>());
    if (const std::optional<ParamSfo> sfo = ParamSfo::parse(sfo_bytes)) {
        row.title = sfo->string("TITLE").value_or("");
        row.save_title = sfo->string("SAVEDATA_TITLE").value_or("");
        row.detail = sfo->string("SAVEDATA_DETAIL").value_or("");
    }
    if (const std::optional<fs::file_time_type> written = save_file_time(stick, files, "PARAM.SFO")) {
        if (const std::optional<std::tm> calendar = local_calendar(*written)) {
            // tm_year counts from 1900 and tm_mon from 0: 110, 0 and day 5 at 9:07 give
            // "2010-01-05   09:07", 18 characters, well inside the buffer.
            char date[48];
            // Dates read alike on every screen: year, month and day with
            // hyphens, as the saves screen writes them.
            std::snprintf(date, sizeof date, "%04d-%02d-%02d   %02d:%02d", calendar->tm_year + 1900,
                          calendar->tm_mon + 1, calendar->tm_mday, calendar->tm_hour, calendar->tm_min);
            row.date = date;
        }
    }
    // The division rounds down: 2047 becomes 1, and a save under 1024 shows as 0.
    row.size_kb = save_size(request_state().memory_stick, files) / 1024;
    // An icon is a small picture; one past this is no icon of a save.
    constexpr uint64_t kMostIconBytes = 16 * 1024 * 1024;
    row.icon_png = read_save_file(stick, files, "ICON0.PNG", kMostIconBytes).value_or(std::vector<uint8_t>());
    return row;
}

// Only the text shown in the dialog after a pick; the game gets the result code itself once the
// list closes.
const char* pick_message(uint32_t result, ListKind kind) {
    switch (result) {
        case kResultDone:
            return kind == ListKind::remove ? "Delete completed."
                   : kind == ListKind::save ? "Save completed."
                                            : "Load completed.";
        case kErrorLoadBroken:
            return "The save data is corrupted.";
        case kErrorLoadNoData:
        case kErrorDeleteNoData:
            return "There is no save data.";
        case kErrorSaveFailed:
        case kErrorSaveParam:
            return "The save data could not be written.";
        default:
            return "The save data could not be loaded.";
    }
}

// False means that no dialog is up and the caller must answer by the default. `rows` is set only
// when there is something to show, and counts the rows, not the entries.
bool open_list_screen(GuestMemory& memory, uint32_t request, const ListFlags& flags,
                      const std::vector<ListEntry>& entries, size_t& rows) {
    const SaveListHooks& installed = save_list_hooks();
    if (!installed.open) {
        return false;
    }
    ui::SaveListRequest list;
    list.mode = flags.kind == ListKind::load ? ui::SaveListMode::Load
                : flags.free_slots           ? ui::SaveListMode::Save
                                             : ui::SaveListMode::Delete;
    list.cross_confirms = request_word(memory, request, field::button_swap) == 1;
    std::vector<uint8_t> new_icon;
    const uint32_t new_data = request_word(memory, request, field::new_data);
    // The address comes from the game, so the 16 bytes of the record must lie in guest memory
    // before it is read. A missing or unreadable record just leaves the free rows without a
    // picture.
    if (new_data != 0 && memory.contains(new_data, 16)) {
        new_icon = read_file_record(memory, new_data, "newData").value_or(std::vector<uint8_t>());
    }
    const std::optional<size_t> chosen = default_list_choice(memory, request, flags.kind, entries);
    // Maps a dialog row back to its save name. Rows and names are added together, because skipped
    // free slots make row numbers differ from entry indexes.
    std::vector<std::string> names;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].exists && !flags.free_slots) {
            continue;
        }
        // The focus is the row about to be added, not the entry index. In a delete list of one
        // free slot and two saves with entry 2 chosen, the free slot is skipped and the focus
        // becomes 1. With nothing chosen this never matches and the focus keeps its default.
        if (chosen == i) {
            list.focus = list.entries.size();
        }
        if (entries[i].exists) {
            list.entries.push_back(save_list_entry(memory, request, entries[i].name));
        } else {
            ui::SaveListEntry free_row;
            free_row.name = entries[i].name;
            free_row.icon_png = new_icon;
            list.entries.push_back(std::move(free_row));
        }
        names.push_back(entries[i].name);
    }
    if (list.entries.empty()) {
        return false;
    }
    rows = list.entries.size();
    const ListKind kind = flags.kind;
    // Runs after this function has returned, so the kind and the names are copied in and the local
    // entries are not used. Only the guest memory is held by reference, and it must outlive the
    // dialog. The row must be one of those handed over in `list.entries`.
    list.act = [&memory, request, kind, names](size_t row) {
        // A refusal met before (by the menu, say) is not this pick's.
        take_lock_refusal();
        const uint32_t result = run_operation(memory, request, kind, names[row]);
        // Kept for the close callback; a later pick in the same dialog overwrites it, so the last
        // one counts.
        request_state().last_pick_result = result;
        ui::SaveListOutcome outcome;
        outcome.ok = result == kResultDone;
        outcome.message = pick_message(result, kind);
        // The row is read again from the memory stick, so that it shows the save just written
        // instead of the free slot or the older save.
        if (outcome.ok && kind == ListKind::save) {
            outcome.updated = save_list_entry(memory, request, names[row]);
        }
        return outcome;
    };
    // Only notes the outcome and leaves the request in guest memory alone; advance_status writes
    // the result there at the game's next status or update call. After cancel_open_list has
    // cleared `list_open`, the callback does nothing.
    const ui::SaveListClosed closed = [](std::optional<size_t> row) {
        RequestState& state = request_state();
        if (!state.list_open) {
            return;
        }
        // Closing without a row counts as cancelled, even if an earlier pick in this dialog has
        // run.
        state.list_result = row.has_value() ? state.last_pick_result : kResultCancelled;
        state.list_closed = true;
    };
    return installed.open(std::move(list), closed);
}

}  // namespace

// Tries the scripted answer, then the dialog, then the default. An empty return means the dialog
// is open and the result comes later through advance_status; otherwise the value is the request's
// result.
std::optional<uint32_t> run_list_flow(GuestMemory& memory, uint32_t request, uint32_t mode) {
    const ListFlags flags = list_flags(mode);
    const std::string m = mode_name(mode);
    const std::vector<ListEntry> entries = list_entries(memory, request, candidate_names(memory, request, mode));
    if (met_another_copy()) {
        // Which saves exist is not known: nothing is chosen or shown on it.
        return access_error(mode);
    }
    const size_t stored = static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const ListEntry& e) {
        return e.exists;
    }));
    if (trace_savedata()) {
        std::string line = std::string(kTag) + m + " list:";
        for (const ListEntry& entry : entries) {
            line += " " + entry.name + (entry.exists ? " (save)" : " (free)");
        }
        log_line(line);
    }

    if (save_list_hooks().take_answer) {
        // Taking an answer uses it up, also when it is rejected below; the next list then gets the
        // one queued after it.
        if (const std::optional<std::string> answer = save_list_hooks().take_answer()) {
            const ScriptChoice choice = resolve_answer(*answer, flags, entries);
            const std::string said = std::string(kTag) + m + ": the script's answer \"" + *answer + "\"";
            if (choice.kind == ScriptChoice::Kind::entry) {
                log_line(said + ": " + entries[choice.index].name);
                return run_operation(memory, request, flags.kind, entries[choice.index].name);
            }
            if (choice.kind == ScriptChoice::Kind::cancel) {
                log_line(said + ": cancel");
                return kResultCancelled;
            }
            log_line(said + " names no entry this list can take; answering as without one");
        }
    }

    // One stored save is enough to show a save or delete list, while a load list needs two. With
    // no stored save there is no dialog: a save goes straight to the first free slot.
    const bool show = stored >= (flags.needs_two ? 2u : 1u);
    if (show) {
        size_t rows = 0;
        if (open_list_screen(memory, request, flags, entries, rows)) {
            RequestState& state = request_state();
            // The close callback is ignored while `list_open` is false, so it has to come after
            // this point to count.
            state.list_open = true;
            state.list_request = request;
            // The starting value if the dialog reports a row before a pick has left a result.
            state.last_pick_result = kResultCancelled;
            state.list_closed = false;
            log_line(std::string(kTag) + m + ": the save list is open (" +
                     std::to_string(rows) + " entries)");
            return std::nullopt;
        }
    }

    // No stored save is an error for loading and deleting, but the normal first use for saving, so
    // mode 5 goes on.
    if (stored == 0 && mode == 4) {
        return kErrorLoadNoData;
    }
    if (stored == 0 && (mode == 6 || mode == 7)) {
        return kErrorDeleteNoData;
    }
    const std::optional<size_t> chosen = default_list_choice(memory, request, flags.kind, entries);
    // A load cannot end here: with a stored save there is always a newest one. That leaves saving
    // and deleting, the two cases the message tells apart.
    if (!chosen.has_value()) {
        log_line(std::string(kTag) + m + ": " +
                 (mode == 5 ? "no free slot in the list; cancelled, nothing overwritten"
                            : "no save named; cancelled, nothing deleted"));
        return kResultCancelled;
    }
    // A choice made because the dialog could not be shown is logged even without tracing, since
    // the player would have expected to be asked.
    if (show || trace_savedata()) {
        const char* reason = flags.kind == ListKind::load   ? "the newest save"
                             : flags.kind == ListKind::save ? "the first free slot"
                                                            : "the save the game names";
        log_line(std::string(kTag) + m + ": " + entries[*chosen].name + ", " + reason);
    }
    return run_operation(memory, request, flags.kind, entries[*chosen].name);
}

void cancel_open_list() {
    RequestState& state = request_state();
    if (!state.list_open) {
        return;
    }
    // Cleared before the hook runs, because the hook closes the dialog through its close callback,
    // which would otherwise record a result and mark the list as closed. No result is written into
    // the request here.
    state.list_open = false;
    state.list_closed = false;
    if (save_list_hooks().cancel) {
        save_list_hooks().cancel();
    }
    log_line(std::string(kTag) + "the save list was still open; closed as cancelled");
}

// Returns the status as it was before this call and then moves it on. Polled alone from 1, with
// nothing to wait for, it gives 1, 2, 3 and stays at 3; after a shutdown it gives 4 once and then
// 0. A waiting request or an open list holds it at 2.
uint32_t advance_status(GuestMemory& memory) {
    RequestState& state = request_state();
    const uint32_t before = state.status;
    // Comes before the list test, so if the retry leaves a list open, that test holds the status
    // at 2 in this same call.
    if (state.waiting.active && before == 2 && !retry_waiting_request(memory)) {
        return before;
    }
    if (state.list_open && before == 2) {
        if (!state.list_closed) {
            return before;
        }
        const uint32_t result_word = state.list_request + field::result;
        // The address was kept from an earlier call, so it is checked again; outside guest memory
        // the result is dropped and the dialog still finishes.
        if (memory.contains(result_word, 4)) {
            memory.store32(result_word, state.list_result);
        }
        log_line(std::string(kTag) + "the save list closed: result " + ambrel::hex32(state.list_result));
        state.list_open = false;
        state.list_closed = false;
    }
    if (state.status == 1 || state.status == 2) {
        ++state.status;
    } else if (state.status == 4) {
        state.status = 0;
    }
    return before;
}

// Moves the status on just as GetStatus does, so a game calling both passes through the values
// faster and may not see them all.
void sceUtilitySavedataUpdate(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    advance_status(runtime.memory);
    kernel().finish(ctx, 0);
}

void sceUtilitySavedataGetStatus(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx) {
    const uint32_t status = advance_status(runtime.memory);
    if (trace_savedata()) {
        log_line(std::string(kTag) + "status " + std::to_string(status));
    }
    kernel().finish(ctx, status);
}

// With status 0 there is no dialog to end, and the call is refused. Otherwise the open list and
// the waiting request are dropped first, and status 4 is left for the next advance_status to
// report and turn into 0.
void sceUtilitySavedataShutdownStart(ambrel::Runtime&, ambrel::AllegrexContext& ctx) {
    RequestState& state = request_state();
    if (state.status == 0) {
        kernel().finish(ctx, kErrorDialogBusy);
        return;
    }
    cancel_open_list();
    // advance_status retries whatever request is still active at status 2, so a dropped one must
    // be cleared here along with its notice.
    if (state.waiting.active) {
        // Dropped before it could run: the memory stick was never touched.
        state.waiting = {};
        state.notice.clear();
    }
    const uint32_t before = state.status;
    state.status = 4;
    if (before != 3) {
        log_line(std::string(kTag) + "ShutdownStart before the dialog finished");
    }
    kernel().finish(ctx, 0);
}

}  // namespace kelvane::savedata
