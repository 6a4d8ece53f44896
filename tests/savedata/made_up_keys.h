// Key tables of made-up keys for the tests: nothing here is a console's
// key. Each key's bytes follow from its slot or index, so a test can name
// the value it expects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "savedata/crypto_keys.h"

namespace savedata_test {

inline constexpr uint8_t kSlots[] = {3, 4, 12, 14, 16, 18, 83, 87, 100};
inline constexpr int32_t kSavedataIndexes[] = {2, 3, 4, 5, 6, 7};

inline kelvane::Key16 made_up_key(uint8_t tag, int number) {
    kelvane::Key16 key{};
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<uint8_t>(tag ^ (number * 37 + i * 11 + 5));
    }
    return key;
}

inline kelvane::Key16 made_up_slot_key(uint8_t slot) { return made_up_key(0xA5, slot); }
inline kelvane::Key16 made_up_savedata_key(int32_t index) { return made_up_key(0x3C, index); }

// The fifteen keys the protection needs.
inline kelvane::CryptoKeys made_up_keys() {
    kelvane::CryptoKeys keys;
    for (const uint8_t slot : kSlots) {
        keys.kirk_aes[slot] = made_up_slot_key(slot);
    }
    for (const int32_t index : kSavedataIndexes) {
        keys.savedata[index] = made_up_savedata_key(index);
    }
    return keys;
}

inline std::string hex(const kelvane::Key16& key) {
    std::string text;
    char pair[3];
    for (const uint8_t b : key) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// A keys file of the fifteen made-up keys under the program's names.
inline std::string made_up_keys_file() {
    std::string text = "# made-up keys for the tests\n";
    char name[16];
    for (const uint8_t slot : kSlots) {
        std::snprintf(name, sizeof name, "kirk.aes.%02X", slot);
        text += std::string(name) + " = " + hex(made_up_slot_key(slot)) + "\n";
    }
    for (const int32_t index : kSavedataIndexes) {
        text += "savedata." + std::to_string(index) + " = " + hex(made_up_savedata_key(index)) + "\n";
    }
    return text;
}

}  // namespace savedata_test
