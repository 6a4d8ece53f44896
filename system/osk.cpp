/*
 * Runs the game's text entry as a small state machine shared by the handlers and the host's
 * callback through one OskDialog. InitStart sets status 1 and either opens the host text entry or
 * stores an answer at once. GetStatus moves 1 to 2; at 2, the first Update or GetStatus that finds
 * an answer writes it to guest memory and sets 3. ShutdownStart accepts only 3 and sets 4, and the
 * next GetStatus reports 4 and returns the dialog to 0.
 */
#include "system/osk.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "config/env.h"
#include "config/store.h"
#include "core/error.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/registrar.h"
#include "kernel/thread_manager/handler_support.h"
#include "platform/line_writer.h"
#include "system/guest_access.h"
#include "system/utility_dialog.h"
#include "ui/text_entry.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

constexpr const char* kTag = "[osk] ";
constexpr const char* kTraceTag = "[osk-trace]   ";

// Offsets into the parameter record, while the next group is for the field record it points to.
// Offset 48 occurs in both with different meanings.
constexpr uint32_t kFieldCount = 48;
constexpr uint32_t kFieldAddress = 52;
constexpr uint32_t kDialogState = 56;

constexpr uint32_t kFieldDescription = 28;
constexpr uint32_t kFieldInitialText = 32;
constexpr uint32_t kFieldOutputLength = 36;
constexpr uint32_t kFieldOutput = 40;
constexpr uint32_t kFieldResult = 44;
constexpr uint32_t kFieldLimit = 48;

// Lengths named Units count 16-bit units, those named Bytes count bytes.
constexpr uint32_t kStringUnits = 512;
constexpr uint32_t kDumpBytes = 256;
constexpr uint32_t kFieldDumpBytes = 64;
constexpr uint32_t kDumpStringUnits = 40;
constexpr const char* kDefaultTitle = "Enter a name";

bool tracing() {
    // The environment is read on the first call only, so setting the variable later has no effect.
    static const bool on = env("TRACE_OSK") != nullptr;
    return on;
}

void store32(GuestMemory& memory, uint32_t address, uint32_t value) {
    store_out32(memory, address, value, kTag, "sceUtilityOsk");
}

// Up to a 0 unit and at most 512 units, as UTF-8; lone surrogates keep their
// own value.
std::string guest_utf16(const GuestMemory& memory, uint32_t address) {
    std::vector<uint16_t> units;
    for (uint32_t i = 0; address != 0 && i < kStringUnits; ++i) {
        // The sum is made in 64 bits so that it cannot wrap: 0xFFFFFFFE plus 2 gives 0x100000000
        // and ends the text, where 32 bits would continue at address 0. Text that runs out of
        // guest memory is cut there, and a null address gives an empty string.
        const uint64_t at = uint64_t{address} + 2 * i;
        if (at > 0xFFFFFFFFu || !memory.contains(static_cast<uint32_t>(at), 2)) {
            break;
        }
        const uint16_t unit = memory.load16(static_cast<uint32_t>(at));
        if (unit == 0) {
            break;
        }
        units.push_back(unit);
    }
    std::u32string text;
    for (size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        // A high surrogate followed by a low one becomes a single character, and the extra step
        // skips the low half. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            text.push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            text.push_back(unit);
        }
    }
    return ui::encode_utf8(text);
}

// The guest's field record, when the dialog has one.
uint32_t field_of(const GuestMemory& memory, uint32_t params) {
    // Any nonzero count will do: only the record at the stored address is used, and callers take 0
    // to mean there is no field.
    if (params == 0 || guest_word(memory, params + kFieldCount) == 0) {
        return 0;
    }
    return guest_word(memory, params + kFieldAddress);
}

// Gives the most units the answer may have without its terminator, hence the output length less
// one. A length of 17 with a field limit of 10 gives 10; a length of 9 with the same limit gives
// 8. A field limit of 0 means none, and a length of 0 gives 0 instead of wrapping round.
uint32_t text_limit(const GuestMemory& memory, uint32_t field) {
    const uint32_t length = guest_word(memory, field + kFieldOutputLength);
    uint32_t limit = length == 0 ? 0 : length - 1;
    const uint32_t characters = guest_word(memory, field + kFieldLimit);
    if (characters != 0 && characters < limit) {
        limit = characters;
    }
    return limit;
}

void dump_rows(const GuestMemory& memory, const char* title, uint32_t address, uint32_t bytes) {
    for (uint32_t row = 0; row < bytes; row += 16) {
        std::string line = std::string(kTraceTag) + title + " +";
        char offset[16];
        std::snprintf(offset, sizeof offset, "%x:", row);
        line += offset;
        for (uint32_t word = row; word < row + 16 && word < bytes; word += 4) {
            line += ' ' + ambrel::hex32(guest_word(memory, address + word));
        }
        platform::write_line(std::cout, line);
    }
}

void dump_record(const GuestMemory& memory, uint32_t params) {
    if (!tracing() || params == 0) {
        return;
    }
    dump_rows(memory, "params", params, std::min(guest_word(memory, params), kDumpBytes));
    const uint32_t field = field_of(memory, params);
    if (field != 0) {
        dump_rows(memory, "field", field, kFieldDumpBytes);
        for (uint32_t offset = 0; offset < kFieldDumpBytes; offset += 4) {
            const uint32_t word = guest_word(memory, field + offset);
            // Follows only words whose bits 24 to 27 are 8, such as 0x08812340, as likely pointers
            // to text. The top four bits are ignored, so 0x48812340 is followed too.
            if ((word >> 24 & 0xF) != 8) {
                continue;
            }
            std::string line = std::string(kTraceTag) + "field+" + std::to_string(offset) + " -> @" +
                               ambrel::hex32(word) + ":";
            for (uint32_t i = 0; i < kDumpStringUnits && memory.contains(word + 2 * i, 2); ++i) {
                const uint16_t unit = memory.load16(word + 2 * i);
                char text[8];
                std::snprintf(text, sizeof text, " %x", unit);
                line += text;
                if (unit == 0) {
                    break;
                }
            }
            platform::write_line(std::cout, line);
        }
    }
    std::cout << std::flush;
}

void trace(const std::string& text) {
    if (tracing()) {
        platform::print_line(std::cout, "[osk-trace] ", text);
    }
}

// Keeps the host's status and the copy in the guest record equal, so status changes after
// InitStart belong here. It writes through dialog.params, which must therefore be set before the
// first call and cleared only after the last.
void set_status(GuestMemory& memory, uint32_t status) {
    OskDialog& dialog = osk_dialog();
    dialog.status = status;
    if (dialog.params != 0) {
        store32(memory, dialog.params + kDialogState, status);
    }
}

// The answer as UTF-16 units, cut before the first character that would
// take it past `limit` units.
std::vector<uint16_t> answer_units(const std::string& answer, uint32_t limit) {
    std::vector<uint16_t> units;
    for (const char32_t c : ui::decode_utf8(answer)) {
        const size_t need = c >= 0x10000 ? 2 : 1;
        // A character is taken whole or not at all, so a surrogate pair is never split. With a
        // limit of 3, "ab" and U+1F600 would need 4 units, so the result is "ab" and the
        // terminator.
        if (units.size() + need > limit) {
            break;
        }
        if (need == 2) {
            // The reverse of the joining in guest_utf16: 0x1F600 gives D83D and DE00. The low half
            // needs no subtraction because 0x10000 has its low ten bits clear.
            units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 | (c & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(c));
        }
    }
    // The terminator comes on top of the limit, in the unit that text_limit set aside.
    units.push_back(0);
    return units;
}

// Needs dialog.answer to hold a value, which write_back_waiting checks. Taking the answer out of
// the dialog means it is delivered once.
void write_back(GuestMemory& memory) {
    OskDialog& dialog = osk_dialog();
    const std::string answer = std::move(*dialog.answer);
    dialog.answer.reset();
    const uint32_t field = field_of(memory, dialog.params);
    if (field != 0) {
        const uint32_t output = guest_word(memory, field + kFieldOutput);
        // A cancelled entry leaves the game's output buffer as it was and shows only in the result
        // words: 1 in both the field and the dialog, against 2 and 0 for entered text.
        if (!dialog.cancelled && output != 0) {
            const std::vector<uint16_t> units = answer_units(answer, text_limit(memory, field));
            std::vector<uint8_t> bytes;
            for (const uint16_t unit : units) {
                // Low byte first, as the little-endian guest stores its 16-bit units.
                bytes.push_back(static_cast<uint8_t>(unit));
                bytes.push_back(static_cast<uint8_t>(unit >> 8));
            }
            store_out(memory, output, bytes, kTag, "sceUtilityOsk");
        }
        store32(memory, field + kFieldResult, dialog.cancelled ? 1 : 2);
    }
    if (dialog.params != 0) {
        store32(memory, dialog.params + kDialogResultOffset, dialog.cancelled ? 1 : 0);
    }
    // Comes after the text and both results are stored, so a game that sees status 3 can read
    // them.
    set_status(memory, 3);
    if (dialog.cancelled) {
        platform::print_line(std::cout, kTag, "cancelled");
    } else {
        platform::print_line(std::cout, kTag, "entered \"", escape_control(answer), '"');
    }
}

void write_back_waiting(GuestMemory& memory) {
    const OskDialog& dialog = osk_dialog();
    // An answer that is ready early waits here for status 2. With one stored by InitStart,
    // successive GetStatus calls therefore return 1, 2 and 3, the write-back happening during the
    // second.
    if (dialog.status == 2 && dialog.answer.has_value()) {
        write_back(memory);
    }
}

// Opens the host text entry for the field; false when it cannot be shown.
bool open_entry(const GuestMemory& memory, uint32_t field, const std::string& initial, uint32_t limit) {
    ui::TextInputRequest request;
    request.title = guest_utf16(memory, guest_word(memory, field + kFieldDescription));
    if (request.title.empty()) {
        request.title = kDefaultTitle;
    }
    request.initial_text = initial;
    request.max_length = limit;
    request.filter = ui::name_character;
    // The callback touches only the host-side dialog and leaves guest memory to the game's next
    // poll. Cancelling still stores an empty string, since without a value in the answer the
    // dialog would stay at status 2.
    return ui::open_game_text_input(std::move(request), [](std::optional<std::string> text) {
        OskDialog& dialog = osk_dialog();
        dialog.cancelled = !text.has_value();
        dialog.answer = text.value_or(std::string());
    });
}

void sceUtilityOskInitStart(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    OskDialog& dialog = osk_dialog();
    const uint32_t params = ctx.gpr[kA0];
    trace("InitStart " + ambrel::hex32(params) + ", status " + std::to_string(dialog.status));
    dump_record(memory, params);
    // A dialog already in progress is refused before anything is changed, so its record and answer
    // stay intact.
    if (dialog.status != 0) {
        kernel().finish(ctx, kErrorDialogBusy);
        return;
    }
    // Set before set_status, which writes the status through this address.
    dialog.params = params;
    dialog.answer.reset();
    set_status(memory, 1);

    const uint32_t field = field_of(memory, params);
    std::string initial;
    if (field != 0) {
        initial = guest_utf16(memory, guest_word(memory, field + kFieldInitialText));
        const uint32_t limit = text_limit(memory, field);
        // The host entry is used only if the field has room for text, the setting is 0 and the
        // entry opens. In every other case control falls through to the immediate answer below.
        if (limit != 0 && settings::current().name_entry == 0 && open_entry(memory, field, initial, limit)) {
            platform::print_line(std::cout, kTag, "on-screen keyboard open, up to ", limit, " characters");
            kernel().finish(ctx, 0);
            return;
        }
    }
    // The game's own initial text wins over the name from the settings. The flag is cleared as
    // well because an earlier cancelled dialog may have left it set.
    dialog.answer = initial.empty() ? settings::current().name : initial;
    dialog.cancelled = false;
    kernel().finish(ctx, 0);
}

void sceUtilityOskUpdate(Runtime& runtime, AllegrexContext& ctx) {
    trace("Update(" + std::to_string(ctx.gpr[kA0]) + "), status " + std::to_string(osk_dialog().status));
    write_back_waiting(runtime.memory);
    kernel().finish(ctx, 0);
}

void sceUtilityOskGetStatus(Runtime& runtime, AllegrexContext& ctx) {
    OskDialog& dialog = osk_dialog();
    // The game is told the status from before this call's step, so it sees 4 once before the
    // dialog reads 0.
    const uint32_t before = dialog.status;
    if (before == 4) {
        // The final 0 has to reach the guest record before its address is forgotten.
        set_status(runtime.memory, 0);
        dialog.params = 0;
    } else if (before == 2) {
        write_back_waiting(runtime.memory);
    } else if (before == 1) {
        set_status(runtime.memory, 2);
    }
    trace("GetStatus -> " + std::to_string(before));
    kernel().finish(ctx, before);
}

void sceUtilityOskShutdownStart(Runtime& runtime, AllegrexContext& ctx) {
    OskDialog& dialog = osk_dialog();
    trace("ShutdownStart, status " + std::to_string(dialog.status));
    dump_record(runtime.memory, dialog.params);
    // Only a finished dialog can be closed: 0, 1, 2 and 4 all return the error. The record's
    // address is kept, as GetStatus still has a last status to write there.
    if (dialog.status != 3) {
        kernel().finish(ctx, kErrorDialogBusy);
        return;
    }
    set_status(runtime.memory, 4);
    kernel().finish(ctx, 0);
}

}  // namespace

OskDialog& osk_dialog() {
    static OskDialog dialog;
    return dialog;
}

void register_osk(HleRegistrar& registrar) {
    registrar.add(kUtility, "sceUtilityOskInitStart", sceUtilityOskInitStart);
    registrar.add(kUtility, "sceUtilityOskUpdate", sceUtilityOskUpdate);
    registrar.add(kUtility, "sceUtilityOskGetStatus", sceUtilityOskGetStatus);
    registrar.add(kUtility, "sceUtilityOskShutdownStart", sceUtilityOskShutdownStart);
}

}  // namespace kelvane
