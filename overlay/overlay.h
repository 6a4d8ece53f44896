// Overlay support: translated code for the pieces of code that the game loads
// into reused regions of RAM (overlay slots) while it runs. Overlay libraries
// found at start-up each describe one overlay image by its slot, size and
// FNV-1a hash, and register its translated functions on demand, when guest
// execution reaches a slot address without translated code. Revalidation
// drops the functions of an overlay the game has since replaced.
//
// All state is process-wide and used only on the thread that runs guest code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/allegrex_context.h"
#include "core/guest_memory.h"

namespace ambrel {
class Runtime;
}

namespace kelvane {

// The record an overlay library's info export points to; owned by the
// library. Shared with separately built libraries: layout never changes.
struct OverlayInfo {
    uint32_t version;
    uint32_t base;        // guest start of the slot the overlay loads into
    uint32_t code_size;   // bytes from base whose translated functions are the overlay's
    uint32_t image_size;  // bytes of the image after its 64-byte header
    uint64_t image_hash;  // FNV-1a 64 of image_size + 64 bytes from base
    const char* name;
};

static_assert(sizeof(OverlayInfo) == 32);
static_assert(offsetof(OverlayInfo, version) == 0);
static_assert(offsetof(OverlayInfo, base) == 4);
static_assert(offsetof(OverlayInfo, code_size) == 8);
static_assert(offsetof(OverlayInfo, image_size) == 12);
static_assert(offsetof(OverlayInfo, image_hash) == 16);
static_assert(offsetof(OverlayInfo, name) == 24);

inline constexpr uint32_t kOverlayInfoVersion = 2;

// The two exports of an overlay library, with C linkage:
//     const kelvane::OverlayInfo* kelvane_overlay_info();
//     void kelvane_register_overlay(ambrel::Runtime&);
using OverlayInfoFunction = const OverlayInfo* (*)();
using RegisterOverlayFunction = void (*)(ambrel::Runtime&);

// Asked before the overlay libraries when code is missing; true when it made
// code available at pc.
using CodeMissHook = bool (*)(ambrel::Runtime&, ambrel::AllegrexContext&, uint32_t pc);

// An accepted library; it is never unloaded, so register_overlay stays valid.
struct OverlayLibrary {
    std::string name;
    uint32_t base = 0;
    uint32_t code_size = 0;
    uint32_t image_size = 0;
    uint64_t image_hash = 0;
    RegisterOverlayFunction register_overlay = nullptr;
};

// What a valid overlay header says about the image in a slot.
struct OverlaySignature {
    uint32_t image_size = 0;  // both sizes and the header, wrapping in 32 bits
    std::string name;
};

// The half-open range [start, end) of guest addresses of one slot.
struct OverlaySlot {
    uint32_t start = 0;
    uint32_t end = 0;
};

inline constexpr uint32_t kOverlayHeaderSize = 64;

// Scans the overlay folder, accepts the overlay libraries in it, prints the
// summary and installs the two runtime hooks below. Libraries are loaded only
// from VESK_OVERLAY_DIR or the program's own "overlays" folder; a relative
// VESK_OVERLAY_DIR is taken relative to the program's folder, never to the
// working directory, and when the program's folder is unknown only an
// absolute VESK_OVERLAY_DIR is scanned.
void install_overlay_support(ambrel::Runtime& runtime);
// Drops the translated functions of every installed overlay whose image the
// game has replaced.
void revalidate_overlays(ambrel::Runtime& runtime);
// Lets a miss examine slots again whose contents matched no library.
void forget_unmatched_overlays();
void set_code_miss_hook(CodeMissHook hook);

// The runtime's hooks. Neither lets an exception out: a failure is reported on
// the error stream and the hook declines.
bool overlay_missing_function_hook(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx,
                                   uint32_t pc);
bool overlay_unsupported_hook(ambrel::Runtime& runtime, ambrel::AllegrexContext& ctx, uint32_t pc,
                              uint32_t word);

// Installs the library matching the slot that holds pc (true), or reports the
// unrecognised image, dumps it when asked to, and returns false.
bool overlay_code_miss(ambrel::Runtime& runtime, uint32_t pc);

std::optional<OverlaySignature> overlay_slot_signature(const ambrel::GuestMemory& memory,
                                                       uint32_t start);
// The slot of the active slot list that holds pc, if any.
std::optional<OverlaySlot> find_overlay_slot(uint32_t pc);

// 64-bit FNV-1a of guest bytes: the first 64 bytes of a slot, and a library's
// whole image with its header.
uint64_t overlay_probe_hash(const ambrel::GuestMemory& memory, uint32_t slot);
uint64_t overlay_image_hash(const ambrel::GuestMemory& memory, const OverlayLibrary& library);
uint64_t overlay_fnv1a(const ambrel::GuestMemory& memory, uint32_t address, uint64_t length);

// Writes the image in the slot to "overlay_<start>.bin" in the folder (the
// working folder when empty). Throws ambrel::Error when the file cannot be
// written.
void dump_overlay(const ambrel::GuestMemory& memory, const OverlaySlot& slot,
                  const std::string& folder);

// Read access to the process-wide tables, and a reset, for tests.
struct OverlayInternals {
    static const std::vector<OverlayLibrary>& libraries();
    static const std::map<uint32_t, uint64_t>& installed();
    static const std::map<uint32_t, uint64_t>& verified_probes();
    static const std::map<uint32_t, uint64_t>& unmatched();
    // Empties the tables and removes the code-miss hook.
    static void reset_for_tests();
};

}  // namespace kelvane
