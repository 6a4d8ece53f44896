// How a fuzz target turns its input into a damaged file: a small sound file
// with the input laid over it. The first two input bytes cut the file short;
// the rest is XORed onto it from byte `from` on and may run past its end. An
// input of fewer than two bytes leaves the sound file as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk_fuzz {

inline std::vector<uint8_t> laid_over(const std::vector<uint8_t>& sound, const uint8_t* data, size_t size,
                                      size_t from = 0) {
    std::vector<uint8_t> bytes = sound;
    if (size < 2) {
        return bytes;
    }
    const size_t cut = (data[0] | size_t{data[1]} << 8) % (bytes.size() + 1);
    bytes.resize(bytes.size() - cut);
    for (size_t i = 2; i < size; ++i) {
        const size_t at = from + i - 2;
        if (at >= bytes.size()) {
            bytes.resize(at + 1);
        }
        bytes[at] ^= data[i];
    }
    return bytes;
}

}  // namespace vesk_fuzz
