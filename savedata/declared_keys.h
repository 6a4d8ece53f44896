// Keys declared by name, and the keys file that supplies them: a text file
// of lines "name = hex bytes". The program declares the protection's fifteen
// keys itself and HLE extension modules declare theirs; a line is accepted
// only for a declared name and only when its bytes fit the declaration, so
// a mistyped key is reported by name and never used. Messages name a key,
// never its bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/hle_extension.h"
#include "savedata/crypto_keys.h"

namespace kelvane {

struct DeclaredKey {
    // Trimmed, lower case.
    std::string name;
    // Lower-case hex SHA-256 of the bytes; empty for no check.
    std::string fingerprint;
    uint64_t length = 0;
    std::string module;
};

struct DeclaredKeysFile {
    std::filesystem::path path;
    bool found = false;
    CryptoKeys keys;
    // One per rejected line, in file order.
    std::vector<std::string> problems;
};

// VESK_KEYS when set and not empty, else keys.txt in the user data folder
// (VESK_DATA_DIR or the preference folder). Throws ambrel::Error when there
// is no user data folder.
std::filesystem::path keys_file_path();

// The fifteen keys of the savedata protection, 16 bytes each, declared by
// the program under its own name.
std::vector<DeclaredKey> program_key_declarations();

// The linked extension modules' keys, collected on the first call; each
// problem goes to the standard error stream once.
const std::vector<DeclaredKey>& declared_extension_keys();
std::vector<DeclaredKey> collect_declared_keys(std::span<const HleExtensionModule> modules,
                                               std::vector<std::string>& problems);
// The name is compared in lower case, untrimmed.
const DeclaredKey* find_declared_key(std::span<const DeclaredKey> declared, std::string_view name);
// Empty when the bytes fit; else the problem, naming the key as written.
std::string check_declared_key(const DeclaredKey& key, std::span<const uint8_t> bytes, std::string_view name);
// Every reason the file cannot be used is a problem: a file that is there
// but is not a regular file (a folder, a FIFO: never waited on), is larger
// than 16 MiB or cannot be read; a file that holds binary bytes; a line
// whose name is neither declared nor in `also_known` (the keys the other
// reader of the same file takes), named by number unless it cannot hold
// key bytes; a name given again after it was accepted, whose first value is
// kept; and a file that gives no key, with the count of lines that could not
// be read and the first few of their numbers. No problem quotes a value. A
// file that is not there is none.
DeclaredKeysFile read_declared_keys_file(const std::filesystem::path& path, std::span<const DeclaredKey> declared,
                                         std::span<const DeclaredKey> also_known = {});

// Reads the keys file against the extension modules' keys once, and only
// when they declare any.
void load_keys_file();
// What load_keys_file read: path, whether it was found, its keys and problems.
const DeclaredKeysFile& loaded_keys_file();
// The program's table first, then the keys file.
std::optional<std::vector<uint8_t>> find_extension_key(std::string_view name);
// True: the program's table comes from the keys file too.
bool keys_come_from_keys_file();

// The installer's key report for these modules: "HLE extension keys: …" and
// a line per problem of the keys file; nothing when no key is declared. The
// linked table is reported from the process-wide declarations and file.
void report_extension_keys(std::ostream& out, std::span<const HleExtensionModule> modules);

namespace hle_extension {

// Any length.
std::optional<std::vector<uint8_t>> key_bytes(std::string_view name);
// Exactly 16 bytes, else nothing.
std::optional<Key16> key(std::string_view name);
// "kirk.aes." and the slot as two upper-case hex digits; 16 bytes only.
std::optional<Key16> kirk_key(uint8_t slot);

}  // namespace hle_extension

}  // namespace kelvane
