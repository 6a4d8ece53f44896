// Writing an unrecognised overlay image to a file, so it can be translated.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "overlay/overlay.h"
#include "platform/atomic_file.h"

namespace kelvane {

namespace {

// How many of the wanted bytes from start exist in guest memory: an image
// whose header claims more than memory holds is dumped up to memory's end.
uint64_t bytes_in_memory(const ambrel::GuestMemory& memory, uint32_t start, uint64_t wanted) {
    if (memory.contains(start, wanted)) {
        return wanted;
    }
    uint64_t low = 0;        // 0, or a length that memory holds
    uint64_t high = wanted;  // a length that it does not
    while (high - low > 1) {
        const uint64_t middle = low + (high - low) / 2;
        if (memory.contains(start, middle)) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return low;
}

std::vector<uint8_t> read_image(const ambrel::GuestMemory& memory, const OverlaySlot& slot) {
    const std::optional<OverlaySignature> signature = overlay_slot_signature(memory, slot.start);
    const bool whole_slot = !signature || signature->image_size == 0;
    const uint64_t wanted = whole_slot ? uint64_t{slot.end} - slot.start : signature->image_size;
    const uint64_t length = bytes_in_memory(memory, slot.start, wanted);
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; ++i) {
        bytes[i] = memory.load8(static_cast<uint32_t>(slot.start + i));
    }
    if (whole_slot) {
        while (!bytes.empty() && bytes.back() == 0) {
            bytes.pop_back();
        }
    }
    return bytes;
}

std::string slot_digits(uint32_t start) { return ambrel::hex32(start).substr(2); }

}  // namespace

void dump_overlay(const ambrel::GuestMemory& memory, const OverlaySlot& slot,
                  const std::string& folder) {
    const std::vector<uint8_t> bytes = read_image(memory, slot);
    if (bytes.empty()) {
        std::fprintf(stderr, "[overlay] slot %s is empty\n", ambrel::hex32(slot.start).c_str());
        std::fflush(stderr);
        return;
    }

    const std::filesystem::path directory(folder);
    if (!directory.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(directory, ignored);
    }
    const std::string file_name = "overlay_" + slot_digits(slot.start) + ".bin";
    const std::filesystem::path path = directory / file_name;
    const ambrel::Error failure("Cannot write overlay dump: " + path.string());

    // Written beside the old dump and renamed over it, so an interrupted
    // write never leaves a truncated image under the final name.
    if (!platform::replace_file(path, bytes)) {
        throw failure;
    }

    std::printf("[overlay] dumped %llu KiB to %s\n",
                static_cast<unsigned long long>(bytes.size() / 1024), path.string().c_str());
    std::printf("[overlay] recompile it with: tools/add_overlay <build_dir> %s %s\n",
                path.string().c_str(), ambrel::hex32(slot.start).c_str());
    std::fflush(stdout);
}

}  // namespace kelvane
