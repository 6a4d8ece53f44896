#include "savedata/crypto_keys.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "config/game_profile.h"
#include "kernel/log.h"
#include "savedata/declared_keys.h"

namespace kelvane {

namespace {

constexpr std::string_view kKirkPrefix = "kirk.aes.";
constexpr std::string_view kSavedataPrefix = "savedata.";
constexpr std::string_view kTagPrefix = "tag.";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whole text, digits of the base only (from_chars takes no sign for an
// unsigned type and no prefix or blanks for any).
template <typename Number>
std::optional<Number> parse_whole(std::string_view text, int base) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The keys the protection's three modes need, as the keys file names them.
struct ProgramKey {
    const char* name;
    bool slot;  // a KIRK slot, else a save-data key index
    int number;
};

constexpr ProgramKey kProgramKeys[] = {
    {"kirk.aes.03", true, 3},    {"kirk.aes.04", true, 4},   {"kirk.aes.0c", true, 12},
    {"kirk.aes.0e", true, 14},   {"kirk.aes.10", true, 16},  {"kirk.aes.12", true, 18},
    {"kirk.aes.53", true, 83},   {"kirk.aes.57", true, 87},  {"kirk.aes.64", true, 100},
    {"savedata.2", false, 2},    {"savedata.3", false, 3},   {"savedata.4", false, 4},
    {"savedata.5", false, 5},    {"savedata.6", false, 6},   {"savedata.7", false, 7},
};

KeysFileReport& program_report() {
    static KeysFileReport report;
    return report;
}

const KeysFileReport*& report_for_tests() {
    static const KeysFileReport* report = nullptr;
    return report;
}

CryptoKeys read_player_keys() {
    try {
        return read_program_keys(keys_file_path(), program_report());
    } catch (const std::exception& e) {
        log_once("savedata-keys-file", std::string("[savedata] no keys file: ") + e.what());
        return {};
    }
}

}  // namespace

CryptoKeys read_program_keys(const std::filesystem::path& path, KeysFileReport& report) {
    CryptoKeys table;
    const std::vector<DeclaredKey> declared = program_key_declarations();
    const DeclaredKeysFile file = read_declared_keys_file(path, declared, declared_extension_keys());
    report.path = path;
    report.problems = file.problems;
    const std::string shown = path.string();
    for (const std::string& problem : file.problems) {
        log_once("savedata-keys:" + shown + ":" + problem, "[savedata] keys file " + shown + ": " + problem);
    }
    for (const ProgramKey& key : kProgramKeys) {
        const std::optional<std::vector<uint8_t>> bytes = key_value(&file.keys, key.name);
        // The file's check held every stored key to its declared 16 bytes.
        if (!bytes.has_value() || bytes->size() != 16) {
            continue;
        }
        Key16 value;
        std::copy(bytes->begin(), bytes->end(), value.begin());
        if (key.slot) {
            table.kirk_aes[static_cast<uint8_t>(key.number)] = value;
        } else {
            table.savedata[key.number] = value;
        }
    }
    return table;
}

const KeysFileReport& program_keys_file_report() {
    if (const KeysFileReport* report = report_for_tests()) {
        return *report;
    }
    crypto_keys();
    return program_report();
}

void use_keys_file_report_for_tests(const KeysFileReport* report) { report_for_tests() = report; }

std::vector<DeclaredKey> program_key_declarations() {
    const char* program = game().program_name != nullptr ? game().program_name : "";
    std::vector<DeclaredKey> declared;
    for (const ProgramKey& key : kProgramKeys) {
        declared.push_back({key.name, "", 16, program});
    }
    return declared;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

std::string normalized_key_name(std::string_view name) { return ascii_lower(trim_blanks(name)); }

const CryptoKeys* crypto_keys() {
    static const CryptoKeys table = read_player_keys();
    return &table;
}

std::optional<uint8_t> parse_kirk_key_name(std::string_view name) {
    if ((name.size() != kKirkPrefix.size() + 1 && name.size() != kKirkPrefix.size() + 2) ||
        !name.starts_with(kKirkPrefix)) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(kKirkPrefix.size());
    if (!std::all_of(digits.begin(), digits.end(), is_hex_digit)) {
        return std::nullopt;
    }
    return parse_whole<uint8_t>(digits, 16);
}

std::optional<std::vector<uint8_t>> key_value(const CryptoKeys* table, std::string_view name) {
    if (table == nullptr) {
        return std::nullopt;
    }
    const std::string key = normalized_key_name(name);
    if (const auto it = table->named.find(key); it != table->named.end()) {
        return it->second;
    }
    if (const std::optional<uint8_t> slot = parse_kirk_key_name(key)) {
        const auto it = table->kirk_aes.find(*slot);
        if (it == table->kirk_aes.end()) {
            return std::nullopt;
        }
        return std::vector<uint8_t>(it->second.begin(), it->second.end());
    }
    if (key.starts_with(kSavedataPrefix)) {
        const std::optional<int32_t> index = parse_whole<int32_t>(std::string_view(key).substr(kSavedataPrefix.size()), 10);
        if (!index.has_value()) {
            return std::nullopt;
        }
        const auto it = table->savedata.find(*index);
        if (it == table->savedata.end()) {
            return std::nullopt;
        }
        return std::vector<uint8_t>(it->second.begin(), it->second.end());
    }
    if (key.starts_with(kTagPrefix)) {
        const std::optional<uint64_t> tag = parse_whole<uint64_t>(std::string_view(key).substr(kTagPrefix.size()), 16);
        if (!tag.has_value()) {
            return std::nullopt;
        }
        const auto it = table->tags.find(static_cast<uint32_t>(*tag));
        if (it == table->tags.end()) {
            return std::nullopt;
        }
        if (it->second.aes_key.has_value()) {
            return std::vector<uint8_t>(it->second.aes_key->begin(), it->second.aes_key->end());
        }
        if (!it->second.raw.empty()) {
            return it->second.raw;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

void store_named_key(CryptoKeys& table, const std::string& name, std::vector<uint8_t> bytes) {
    if (const std::optional<uint8_t> slot = parse_kirk_key_name(name); slot.has_value() && bytes.size() == 16) {
        std::copy(bytes.begin(), bytes.end(), table.kirk_aes[*slot].begin());
    }
    table.named[name] = std::move(bytes);
}

}  // namespace kelvane
