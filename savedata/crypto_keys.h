// The key store: 16-byte AES keys by KIRK slot and save-data keys by index,
// which the savedata protection needs, and keys by name, which extension
// modules declare. No key is built into the program: the process-wide table
// is read once from the user's keys file (savedata/declared_keys.h), and
// without one it is empty and saves are written unprotected.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

using Key16 = std::array<uint8_t, 16>;

struct CryptoKeys {
    struct TagKey {
        std::optional<Key16> aes_key;
        // The tag's bytes when it has no AES key.
        std::vector<uint8_t> raw;
    };

    std::map<uint8_t, Key16> kirk_aes;
    // Keys stored by name: a keys file's keys only.
    std::map<std::string, std::vector<uint8_t>> named;
    std::map<int32_t, Key16> savedata;
    std::map<uint32_t, TagKey> tags;
};

// The program's table, read from the keys file on the first call (safe
// against concurrent first calls) and constant afterwards; never null.
const CryptoKeys* crypto_keys();

// The keys file the program's table came from and every problem it had.
struct KeysFileReport {
    std::filesystem::path path;
    std::vector<std::string> problems;
};
// Reads the program's keys from `path`, each problem logged once with the
// path; crypto_keys() reads the player's keys file so.
CryptoKeys read_program_keys(const std::filesystem::path& path, KeysFileReport& report);
// The report of the keys file crypto_keys() read.
const KeysFileReport& program_keys_file_report();
// Tests stand a report of their own in; nullptr goes back to the program's.
void use_keys_file_report_for_tests(const KeysFileReport* report);

// Names: any name in `named`; "kirk.aes." and one or two hex digits (a
// slot); "savedata." and a decimal number (an index); "tag." and a hex
// number. Blanks around the name are ignored and case does not matter.
// Nothing for a null table or a key it lacks.
std::optional<std::vector<uint8_t>> key_value(const CryptoKeys* table, std::string_view name);
// Stores the bytes by name, and 16 of them under a kirk.aes. name also in
// that slot.
void store_named_key(CryptoKeys& table, const std::string& name, std::vector<uint8_t> bytes);
// Spaces, tabs, carriage returns and line feeds removed at both ends.
std::string_view trim_blanks(std::string_view text);
// ASCII letters in lower case, nothing else changed.
std::string ascii_lower(std::string_view text);
// Trimmed and in lower case: the form in which names are compared.
std::string normalized_key_name(std::string_view name);
// The slot of "kirk.aes." and one or two hex digits exactly, as written:
// no sign, no "0x", no blanks, no case folding of the prefix.
std::optional<uint8_t> parse_kirk_key_name(std::string_view name);

}  // namespace kelvane
