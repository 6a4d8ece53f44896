// AES-128 (FIPS-197) one block at a time, and AES-CMAC (RFC 4493) over it:
// the two primitives of the savedata protection. A cipher expands its key
// once; encrypting and decrypting leave it unchanged, so one object serves
// any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelvane::savedata {

using Block = std::array<uint8_t, 16>;

// Uses the processor's AES instructions where it has them; the table-driven
// rounds otherwise. Both give the same blocks.
class Aes128 {
public:
    explicit Aes128(const Block& key);

    Block encrypt(const Block& block) const;
    Block decrypt(const Block& block) const;
    // Many independent blocks at once, which the instructions work on side
    // by side; `out` may be `in`.
    void decrypt_blocks(const Block* in, Block* out, size_t count) const;

    // The table-driven rounds alone, so tests can hold them to the same
    // answers where the instructions are there.
    Block portable_encrypt(const Block& block) const;
    Block portable_decrypt(const Block& block) const;
    static bool accelerated_available();

private:
    // Round keys as big-endian words: the cipher's, and the equivalent
    // inverse cipher's (its middle rounds passed through InvMixColumns).
    std::array<uint32_t, 44> encrypt_keys_;
    std::array<uint32_t, 44> decrypt_keys_;
    // The same round keys as bytes, as the instructions take them.
    alignas(16) std::array<uint8_t, 176> encrypt_bytes_;
    alignas(16) std::array<uint8_t, 176> decrypt_bytes_;
};

// The 16-byte AES-CMAC of a message of any length, the empty one included.
Block cmac(const Aes128& cipher, std::span<const uint8_t> message);

}  // namespace kelvane::savedata
