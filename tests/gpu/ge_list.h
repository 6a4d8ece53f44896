// A GE state over real guest memory and a display list written into it word
// by word, for the interpreter, primitive and patch tests.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/ge_state.h"

namespace kelvane::gpu::test {

inline constexpr uint32_t kRamSize = 0x2000000;
inline constexpr uint32_t kRamEnd = ambrel::kRamBase + kRamSize;
inline constexpr uint32_t kList = 0x08010000;

// The argument of a GE float register holding value (its low 8 bits are lost).
inline uint32_t ge_float_argument(float value) {
    return std::bit_cast<uint32_t>(value) >> 8;
}

inline uint32_t word(uint32_t command, uint32_t argument = 0) {
    return (command << 24) | (argument & 0x00FFFFFF);
}

class GeList : public ::testing::Test {
protected:
    ambrel::GuestMemory memory{kRamSize};
    GeState ge;
    uint32_t cursor = kList;
    std::vector<DrawCall> drawn;

    // Appends one command at the cursor and returns its address.
    uint32_t emit(uint32_t command, uint32_t argument = 0) {
        memory.store32(cursor, word(command, argument));
        cursor += 4;
        return cursor - 4;
    }

    // Points the vertex (0x01) or index (0x02) register at a full address.
    void emit_address(uint32_t command, uint32_t address) {
        emit(0x10, (address >> 8) & 0x0F0000);
        emit(command, address & 0xFFFFFF);
    }

    void capture_draws() {
        ge.draw_sink = [this](const DrawCall& call) { drawn.push_back(call); };
    }

    // Runs the list from its start to its end command.
    uint32_t run(uint32_t start = kList, uint32_t stall = 0) {
        bool finished = false;
        const uint32_t stopped = ge.execute(memory, start, stall, finished);
        last_finished = finished;
        return stopped;
    }

    // Runs one command followed by an end command from a fresh list.
    void run_one(uint32_t command, uint32_t argument) {
        cursor = kList;
        emit(command, argument);
        emit(0x0C);
        run();
    }

    template <typename T>
    void put(uint32_t address, const std::vector<T>& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            T value = values[i];
            uint8_t bytes[sizeof(T)];
            std::memcpy(bytes, &value, sizeof(T));
            memory.copy_in(address + static_cast<uint32_t>(i * sizeof(T)), bytes);
        }
    }

    bool last_finished = false;
};

}  // namespace kelvane::gpu::test
