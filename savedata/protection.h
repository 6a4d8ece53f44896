// The PSP's savedata protection: the modes and their keys, the keyed hashes
// over PARAM.SFO and the data file, and the data file's encryption. Every
// operation depends only on its inputs and the key table; a key the table
// lacks raises ambrel::Error, so callers ask savedata_keys_available first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "savedata/aes.h"
#include "savedata/crypto_keys.h"

namespace kelvane::savedata {

enum class CryptMode : uint8_t {
    mode1 = 1,  // no game key
    mode3 = 3,  // read only
    mode5 = 5,
};

// 0x01, 0x21 and 0x41 name modes 1, 3 and 5; any other byte, 0 (a plain
// save) included, names none.
std::optional<CryptMode> mode_from_flags(uint8_t flags);
// 0x41 for a value other than 1 and 3.
uint8_t flags_for_mode(CryptMode mode);

bool is_zero(std::span<const uint8_t, 16> key);

// Slots of the key table and save-data keys, by index, that a mode uses.
struct KeySuite {
    uint8_t hash_slot = 0;
    std::optional<Block> hash_mask;
    uint8_t header_slot = 0;
    std::optional<Block> header_mask;
    std::optional<Block> nonce_mask;
    uint8_t stream_slot = 0;
};

// The game key is optional everywhere (null for none); mode 1 ignores it.
using GameKey = const uint8_t*;

KeySuite key_suite(CryptMode mode);
// Built on a slot's first use and kept, at one address, until the process
// ends.
const Aes128& slot_cipher(uint8_t slot);
Block keyed_hash(std::span<const uint8_t> bytes, CryptMode mode, GameKey game_key);
// Encrypts and decrypts alike.
void crypt_body(std::span<uint8_t> body, const Block& header, CryptMode mode, GameKey game_key);

// Over the data file as stored, zero-padded to a multiple of 16.
Block data_file_hash(std::span<const uint8_t> file, CryptMode mode, GameKey game_key);
// A 16-byte header, then the plain bytes encrypted and padded to a multiple
// of 16. Seed bytes 12 to 15 are not used.
std::vector<uint8_t> encrypt_data(std::span<const uint8_t> plain, CryptMode mode, GameKey game_key, const Block& seed);
// The body after the header; nothing for a file under 16 bytes.
std::optional<std::vector<uint8_t>> decrypt_data(std::span<const uint8_t> file, CryptMode mode, GameKey game_key);
// Writes the mode's protection block into the SAVEDATA_PARAMS value at
// `offset`; a file too short to hold it there is left unchanged.
void sign_param_sfo(std::vector<uint8_t>& file, size_t offset, CryptMode mode);
bool verify_param_sfo(std::span<const uint8_t> file, size_t offset);

// Tests hand the protection a key table of their own (null: no table at
// all) and empty the slot-cipher cache; none of the protection may be in use
// meanwhile. restore_program_keys goes back to crypto_keys().
void use_keys_for_tests(const CryptoKeys* keys);
void restore_program_keys();

}  // namespace kelvane::savedata

namespace kelvane {

// The key table holds every key of modes 1, 3 and 5. Never raises.
bool savedata_keys_available();

}  // namespace kelvane
