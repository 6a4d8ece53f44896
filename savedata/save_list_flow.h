// The list modes of the savedata utility (4 to 6, and 7 without a save
// name) and the status functions that walk the dialog through its states as
// the game polls, carrying an open list's result back into its request when
// the list closes.
#pragma once

#include <cstdint>
#include <optional>

#include "core/allegrex_context.h"
#include "core/guest_memory.h"

namespace ambrel {
class Runtime;
}

namespace kelvane::savedata {

enum class ListKind : uint8_t { load = 0, save = 1, remove = 2 };

// The result to write, or nothing when the save list is open and answers
// later.
std::optional<uint32_t> run_list_flow(ambrel::GuestMemory& memory, uint32_t request, uint32_t mode);
// Cancels an open save list; its request gets no result.
void cancel_open_list();
// One step of the dialog status for Update and GetStatus; the status before.
uint32_t advance_status(ambrel::GuestMemory& memory);

// sceUtilitySavedataUpdate, sceUtilitySavedataGetStatus and
// sceUtilitySavedataShutdownStart.
void sceUtilitySavedataUpdate(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx);
void sceUtilitySavedataGetStatus(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx);
void sceUtilitySavedataShutdownStart(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx);

}  // namespace kelvane::savedata
