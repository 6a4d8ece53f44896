#include "overlay/overlay.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <span>
#include <string>

#include "config/env.h"
#include "config/game_profile.h"
#include "core/error.h"
#include "overlay/overlay_state.h"
#include "core/runtime.h"
#include "kernel/log.h"
#include "platform/line_writer.h"

namespace kelvane {

namespace overlay_detail {

OverlayState& state() {
    static OverlayState instance;
    return instance;
}

}  // namespace overlay_detail

namespace {

using overlay_detail::state;

// Read on every pass of interpreted code, so kept apart from the tables: no
// guard of a function-local object to pass.
constinit CodeMissHook g_code_miss_hook = nullptr;

constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint8_t kOverlayMagic[4] = {0x5A, 0x52, 0x6E, 0x35};
constexpr uint32_t kNameOffset = 32;
constexpr uint32_t kNameLength = 32;

uint32_t read_u32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

// The end of an overlay's code range. A size reaching past the top of the
// address space stops at it instead of wrapping to an empty range, which
// would leave the old overlay's functions in place.
uint32_t code_end(uint32_t base, uint32_t code_size) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{base} + code_size, 0xFFFFFFFFull));
}

// The library a miss installed for this slot and hash: a miss takes the first
// in table order that matches, and two libraries with one slot and hash may
// still differ in code size, so only that one says which functions to drop.
const OverlayLibrary* installed_library(uint32_t base, uint64_t image_hash) {
    for (const OverlayLibrary& library : state().libraries) {
        if (library.base == base && library.image_hash == image_hash) {
            return &library;
        }
    }
    return nullptr;
}

// An image that does not lie wholly in guest memory cannot be what the slot
// holds; hashing it would fail on every miss in the slot.
bool image_in_memory(const ambrel::GuestMemory& memory, const OverlayLibrary& library) {
    return memory.contains(library.base, uint32_t{library.image_size + kOverlayHeaderSize});
}

// A hook runs inside the dispatch loop: an overlay that cannot be examined or
// dumped must not end the game, so the failure is reported and the hook
// declines, leaving the runtime its own behaviour.
template <typename Body>
bool without_exceptions(Body&& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        platform::write_line(std::cerr, std::string("[overlay] ") + error.what());
    } catch (...) {
        platform::write_line(std::cerr, "[overlay] unknown error");
    }
    return false;
}

}  // namespace

uint64_t overlay_fnv1a(const ambrel::GuestMemory& memory, uint32_t address, uint64_t length) {
    uint64_t hash = kFnvOffsetBasis;
    if (length == 0) {
        return hash;
    }
    if (const uint8_t* bytes = memory.raw_pointer(address, length); bytes != nullptr) {
        for (uint64_t i = 0; i < length; ++i) {
            hash = (hash ^ bytes[i]) * kFnvPrime;
        }
        return hash;
    }
    for (uint64_t i = 0; i < length; ++i) {
        hash = (hash ^ memory.load8(static_cast<uint32_t>(address + i))) * kFnvPrime;
    }
    return hash;
}

uint64_t overlay_probe_hash(const ambrel::GuestMemory& memory, uint32_t slot) {
    return overlay_fnv1a(memory, slot, kOverlayHeaderSize);
}

uint64_t overlay_image_hash(const ambrel::GuestMemory& memory, const OverlayLibrary& library) {
    const uint32_t length = library.image_size + kOverlayHeaderSize;
    return overlay_fnv1a(memory, library.base, length);
}

std::optional<OverlaySignature> overlay_slot_signature(const ambrel::GuestMemory& memory,
                                                       uint32_t start) {
    uint8_t header[kOverlayHeaderSize];
    for (uint32_t i = 0; i < kOverlayHeaderSize; ++i) {
        header[i] = memory.load8(start + i);
    }
    if (!std::equal(std::begin(kOverlayMagic), std::end(kOverlayMagic), header) ||
        read_u32(header + 8) != start) {
        return std::nullopt;
    }
    OverlaySignature signature;
    signature.image_size = read_u32(header + 12) + read_u32(header + 16) + kOverlayHeaderSize;
    const auto* name = reinterpret_cast<const char*>(header + kNameOffset);
    signature.name.assign(name, std::find(name, name + kNameLength, '\0'));
    return signature;
}

std::optional<OverlaySlot> find_overlay_slot(uint32_t pc) {
    const std::span<const uint32_t> slots = active_overlay_slots();
    for (size_t i = 1; i < slots.size(); ++i) {
        const uint32_t start = slots[i - 1];
        const uint32_t end = slots[i];
        if (pc >= start && pc < end) {
            if (start == 0) {
                return std::nullopt;
            }
            return OverlaySlot{start, end};
        }
    }
    return std::nullopt;
}

bool overlay_code_miss(ambrel::Runtime& runtime, uint32_t pc) {
    const std::optional<OverlaySlot> slot = find_overlay_slot(pc);
    if (!slot) {
        return false;
    }
    const uint32_t start = slot->start;
    auto& tables = state();
    const uint64_t probe = overlay_probe_hash(runtime.memory, start);
    if (const auto seen = tables.unmatched.find(start);
        seen != tables.unmatched.end() && seen->second == probe) {
        return false;
    }

    for (const OverlayLibrary& library : tables.libraries) {
        if (library.base != start || !image_in_memory(runtime.memory, library) ||
            overlay_image_hash(runtime.memory, library) != library.image_hash) {
            continue;
        }
        if (const auto installed = tables.installed.find(start);
            installed != tables.installed.end() && installed->second == library.image_hash) {
            return false;
        }
        runtime.unregister_functions(start, code_end(start, library.code_size));
        library.register_overlay(runtime);
        tables.installed[start] = library.image_hash;
        tables.verified_probes[start] = probe;
        platform::write_line(std::cout, "[overlay] installed " + library.name + " (" +
                                            std::to_string(library.code_size / 1024) + " KiB) at " +
                                            ambrel::hex32(start));
        return true;
    }

    const std::optional<OverlaySignature> signature = overlay_slot_signature(runtime.memory, start);
    log_once("overlay-miss:" + ambrel::hex32(start),
             "[overlay] no recompiled corpus for " + (signature ? signature->name : "the overlay") +
                 " loaded at " + ambrel::hex32(start));
    // Recorded before the dump, so that a dump which fails is reported once
    // for these contents rather than again on every later miss in the slot.
    tables.unmatched[start] = probe;
    if (const char* folder = env("DUMP_OVERLAYS"); folder != nullptr) {
        dump_overlay(runtime.memory, *slot, folder);
    } else {
        log_once("overlay-dump-hint", "[overlay] set " + env_name("DUMP_OVERLAYS") +
                                          "=<dir> to dump the loaded overlay for recompilation");
    }
    return false;
}

namespace {

[[gnu::noinline]] bool ask_about_code_miss(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx,
                                           uint32_t pc) {
    return without_exceptions([&] {
        if (const CodeMissHook hook = g_code_miss_hook; hook != nullptr && hook(runtime, ctx, pc)) {
            return true;
        }
        return overlay_code_miss(runtime, pc);
    });
}

}  // namespace

bool overlay_missing_function_hook(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx,
                                   uint32_t pc) {
    // The dispatch loop asks on every pass of code without a translated
    // body; with no code-miss hook and no slot the answer is always no, and
    // this part alone keeps no frame of its own.
    if (g_code_miss_hook == nullptr && active_overlay_slots().size() < 2) {
        return false;
    }
    return ask_about_code_miss(runtime, ctx, pc);
}

bool overlay_unsupported_hook(ambrel::Runtime& runtime, ambrel::AllegrexContext&, uint32_t pc,
                              uint32_t) {
    return without_exceptions([&] {
        const std::optional<OverlaySlot> slot = find_overlay_slot(pc);
        if (!slot) {
            return false;
        }
        revalidate_overlays(runtime);
        if (state().installed.contains(slot->start)) {
            return false;
        }
        return overlay_code_miss(runtime, pc);
    });
}

void revalidate_overlays(ambrel::Runtime& runtime) {
    auto& tables = state();
    for (auto it = tables.installed.begin(); it != tables.installed.end();) {
        const uint32_t slot = it->first;
        const OverlayLibrary* library = installed_library(slot, it->second);
        if (library == nullptr) {
            tables.verified_probes.erase(slot);
            it = tables.installed.erase(it);
            continue;
        }
        const uint64_t probe = overlay_probe_hash(runtime.memory, slot);
        if (const auto verified = tables.verified_probes.find(slot);
            verified != tables.verified_probes.end() && verified->second == probe) {
            ++it;
            continue;
        }
        if (overlay_image_hash(runtime.memory, *library) == it->second) {
            tables.verified_probes[slot] = probe;
            ++it;
            continue;
        }
        runtime.unregister_functions(slot, code_end(slot, library->code_size));
        platform::write_line(std::cout, "[overlay] " + library->name + " was replaced in " + ambrel::hex32(slot));
        tables.verified_probes.erase(slot);
        it = tables.installed.erase(it);
    }
}

void forget_unmatched_overlays() { state().unmatched.clear(); }

void set_code_miss_hook(CodeMissHook hook) { g_code_miss_hook = hook; }

const std::vector<OverlayLibrary>& OverlayInternals::libraries() { return state().libraries; }
const std::map<uint32_t, uint64_t>& OverlayInternals::installed() { return state().installed; }
const std::map<uint32_t, uint64_t>& OverlayInternals::verified_probes() {
    return state().verified_probes;
}
const std::map<uint32_t, uint64_t>& OverlayInternals::unmatched() { return state().unmatched; }

void OverlayInternals::reset_for_tests() {
    state() = overlay_detail::OverlayState{};
    g_code_miss_hook = nullptr;
}

}  // namespace kelvane
