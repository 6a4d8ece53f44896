// SHA-256 (FIPS 180-4) in the text form used to identify executables: 64
// lower-case hexadecimal digits, two per byte, most significant nibble first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace ambrel {

// An incremental hash: feed the message in pieces of any size, then take
// the digest once.
class Sha256 {
public:
    Sha256();
    void update(std::span<const uint8_t> bytes);
    std::array<uint8_t, 32> finish();

private:
    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> block_{};
    size_t block_used_ = 0;
    uint64_t total_bytes_ = 0;
};

std::string sha256_hex(std::span<const uint8_t, 32> digest);

// The block functions behind Sha256, exposed so that tests can hold the
// portable one and the one using the processor's SHA instructions to the
// same answers. Each runs `blocks` 64-byte blocks into `state`.
namespace sha256_blocks {
void portable(uint32_t* state, const uint8_t* data, size_t blocks);
// Present only when the processor has SHA instructions.
bool accelerated_available();
void accelerated(uint32_t* state, const uint8_t* data, size_t blocks);
}  // namespace sha256_blocks

std::string sha256_bytes(std::span<const uint8_t> bytes);
// Reads the file in large pieces, so it holds only one piece in memory.
// Throws ambrel::Error when the file cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace ambrel
