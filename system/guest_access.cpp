/*
 * Checks guest address ranges before touching them and turns a bad one into a return value. The
 * store helpers lay a value out as little-endian bytes and go through store_out, which asks
 * output_fits first, so a range that is only partly inside guest memory gets no byte at all. The
 * word reader makes the same kind of check, and the text helper prepares game strings for a log
 * line.
 */
#include "system/guest_access.h"

#include <algorithm>

#include "core/error.h"
#include "kernel/log.h"
#include "kernel/thread_manager/handler_support.h"

namespace kelvane {

bool output_fits(const ambrel::GuestMemory& memory, uint32_t address, uint64_t size,
                 std::string_view tag, std::string_view function) {
    // Address 0 fails ahead of the log call, so a null output pointer leaves no message.
    if (address == 0) {
        return false;
    }
    if (!memory.contains(address, size)) {
        log_once("bad-output:" + std::string(function),
                 std::string(tag) + std::string(function) + ": the output at " +
                     ambrel::hex32(address) + " lies outside guest memory; nothing written");
        return false;
    }
    return true;
}

bool store_out(ambrel::GuestMemory& memory, uint32_t address, std::span<const uint8_t> bytes,
               std::string_view tag, std::string_view function) {
    if (!output_fits(memory, address, bytes.size(), tag, function)) {
        return false;
    }
    memory.copy_in(address, bytes);
    return true;
}

bool store_out32(ambrel::GuestMemory& memory, uint32_t address, uint32_t value,
                 std::string_view tag, std::string_view function) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return store_out(memory, address, bytes, tag, function);
}

bool store_out64(ambrel::GuestMemory& memory, uint32_t address, uint64_t value,
                 std::string_view tag, std::string_view function) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return store_out(memory, address, bytes, tag, function);
}

uint32_t guest_word(const ambrel::GuestMemory& memory, uint32_t address) {
    return memory.contains(address, 4) ? memory.load32(address) : 0;
}

std::string escape_control(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The comparison needs the unsigned value: as a signed char, bytes from 0x80 up would be
        // negative and count as control characters. Here UTF-8 text passes through unchanged.
        const auto byte = static_cast<uint8_t>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out.push_back(c);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\x";
            // Byte 0x1B comes out as \x1B: the high half 1 picks '1' and the low half 11 picks
            // 'B'.
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

}  // namespace kelvane
