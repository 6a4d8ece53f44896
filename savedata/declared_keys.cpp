#include "savedata/declared_keys.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <vector>

#include "config/env.h"
#include "config/sha256.h"
#include "config/user_data_folder.h"
#include "kernel/log.h"
#include "platform/file.h"
#include "platform/hex_digit.h"

namespace kelvane {

namespace {

constexpr const char* kKeysFileName = "keys.txt";
// Far beyond any keys file; a larger one is not read into memory.
constexpr uint64_t kLargestKeysFile = 16u << 20;

// Spaces and tabs between the digits are ignored; anything else that is not
// a digit, or an odd count, is not hex.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == '\t') {
            continue;
        }
        const int digit = platform::hex_digit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0 || bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

// Text has no control bytes but tabs, line and page ends.
bool is_binary_byte(uint8_t byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f' && byte != '\v') || byte == 0x7F;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Lines of a file that gives no key are named by number, this many at most.
constexpr size_t kNamedUnreadLines = 5;

// The longest run of hex digits a quoted name may hold: a slot or an index,
// never a key's bytes.
constexpr size_t kLongestQuotedHexRun = 7;

// A keys file holds secrets, so a line's text is quoted only when it cannot
// be one: a name with a dot that starts with a letter and holds no long run
// of hex digits is neither hex nor base64 (a key pasted with "==" at its
// end, or after another separator, would otherwise reach the log as the
// "name").
bool quotable_name(std::string_view name) {
    if (name.empty()) {
        return true;
    }
    const auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    };
    const bool letter = (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z');
    if (!letter || name.find('.') == std::string_view::npos || !std::all_of(name.begin(), name.end(), name_char)) {
        return false;
    }
    size_t run = 0;
    for (const char c : name) {
        run = platform::hex_digit(c) >= 0 ? run + 1 : 0;
        if (run > kLongestQuotedHexRun) {
            return false;
        }
    }
    return true;
}

// Why a file that was read gave no key: how many lines could not be read and
// the first few of their numbers, never their text.
std::string no_key_problem(uint64_t unread, const std::vector<uint64_t>& numbers) {
    if (unread == 0) {
        return "the file gives no key: it holds only blank lines and comments.";
    }
    std::string text = "the file gives no key: " + std::to_string(unread) + (unread == 1 ? " line" : " lines") +
                       " could not be read (" + (unread == 1 ? "line " : "lines ");
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            text += i + 1 == numbers.size() && unread == numbers.size() ? " and " : ", ";
        }
        text += std::to_string(numbers[i]);
    }
    if (unread > numbers.size()) {
        text += " and " + std::to_string(unread - numbers.size()) + " more";
    }
    return text + "); each line is a key's name, \"=\" and the key's bytes in hex.";
}

DeclaredKeysFile& keys_file_state() {
    static DeclaredKeysFile file;
    return file;
}

}  // namespace

std::filesystem::path keys_file_path() {
    if (const char* keys = env("KEYS"); keys != nullptr && keys[0] != '\0') {
        return install::path_from_utf8(keys);
    }
    return install::user_data_directory() / kKeysFileName;
}

const std::vector<DeclaredKey>& declared_extension_keys() {
    static const std::vector<DeclaredKey> declared = [] {
        std::vector<std::string> problems;
        std::vector<DeclaredKey> keys = collect_declared_keys(linked_hle_extensions(), problems);
        for (const std::string& problem : problems) {
            log_once("hle-extension-keys:" + problem, "[hle-extension] " + problem);
        }
        return keys;
    }();
    return declared;
}

std::vector<DeclaredKey> collect_declared_keys(std::span<const HleExtensionModule> modules,
                                               std::vector<std::string>& problems) {
    std::vector<DeclaredKey> declared;
    for (const HleExtensionModule& module : modules) {
        const std::string module_name = module.name != nullptr ? module.name : "";
        hle_extension::Registry registry;
        if (module.register_functions != nullptr) {
            module.register_functions(registry);
        }
        for (const hle_extension::KeyDeclaration& declaration : registry.keys) {
            const std::string name = normalized_key_name(declaration.name);
            const std::string fingerprint = normalized_key_name(declaration.fingerprint);
            if (name.empty() || declaration.length == 0 || name.starts_with("tag.")) {
                problems.push_back(module_name + " declares a key \"" + declaration.name +
                                   "\" that cannot be one; it is ignored.");
                continue;
            }
            const auto earlier = std::find_if(declared.begin(), declared.end(),
                                              [&](const DeclaredKey& key) { return key.name == name; });
            if (earlier != declared.end()) {
                if (earlier->fingerprint != fingerprint || earlier->length != declaration.length) {
                    problems.push_back(module_name + " declares " + name + " differently from " + earlier->module +
                                       "; " + earlier->module + "'s declaration is used.");
                }
                continue;
            }
            declared.push_back({name, fingerprint, declaration.length, module_name});
        }
    }
    return declared;
}

const DeclaredKey* find_declared_key(std::span<const DeclaredKey> declared, std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (const DeclaredKey& key : declared) {
        if (key.name == lower) {
            return &key;
        }
    }
    return nullptr;
}

std::string check_declared_key(const DeclaredKey& key, std::span<const uint8_t> bytes, std::string_view name) {
    if (bytes.size() != key.length) {
        return std::string(name) + " must be " + std::to_string(key.length) + " bytes (" + key.module +
               " declares it).";
    }
    if (key.fingerprint.empty() || ambrel::sha256_bytes(bytes) == key.fingerprint) {
        return {};
    }
    return std::string(name) + " is not the right key: its fingerprint does not match (" + key.module +
           " declares it).";
}

DeclaredKeysFile read_declared_keys_file(const std::filesystem::path& path, std::span<const DeclaredKey> declared,
                                         std::span<const DeclaredKey> also_known) {
    DeclaredKeysFile result;
    result.path = path;
    // A FIFO or a device under the name is refused rather than waited on.
    std::string error;
    const std::optional<std::vector<uint8_t>> bytes = platform::read_regular_file(path, kLargestKeysFile, error);
    if (!bytes) {
        std::error_code status_error;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, status_error))) {
            result.problems.push_back("the file cannot be used: " + error + ".");
        }
        return result;
    }
    result.found = true;
    if (std::any_of(bytes->begin(), bytes->end(), is_binary_byte)) {
        result.problems.push_back("the file holds binary bytes, not lines of text; it is not read.");
        return result;
    }
    std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (content.starts_with(kByteOrderMark)) {
        content.remove_prefix(kByteOrderMark.size());
    }
    std::vector<std::string> accepted;
    // A file that gives no key leaves keyed saves unprotected, so it is
    // never met with silence: lines that are not read count against it.
    uint64_t unread = 0;
    std::vector<uint64_t> unread_numbers;
    bool other_readers_line = false;
    const auto not_read = [&](uint64_t number) {
        ++unread;
        if (unread_numbers.size() < kNamedUnreadLines) {
            unread_numbers.push_back(number);
        }
    };
    std::istringstream in{std::string(content)};
    std::string line;
    for (uint64_t number = 1; std::getline(in, line); ++number) {
        std::string_view text = line;
        if (const size_t comment = text.find('#'); comment != std::string_view::npos) {
            text = text.substr(0, comment);
        }
        if (trim_blanks(text).empty()) {
            continue;
        }
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            not_read(number);
            continue;
        }
        const std::string_view name = trim_blanks(text.substr(0, equals));
        const DeclaredKey* key = find_declared_key(declared, name);
        if (key == nullptr) {
            if (find_declared_key(also_known, name) != nullptr) {
                other_readers_line = true;
                continue;
            }
            result.problems.push_back(
                quotable_name(name)
                    ? "\"" + std::string(name) + "\" is not the name of a key; the line is ignored."
                    : "line " + std::to_string(number) + " does not begin with the name of a key; it is ignored.");
            not_read(number);
            continue;
        }
        const std::optional<std::vector<uint8_t>> bytes = parse_hex(trim_blanks(text.substr(equals + 1)));
        if (!bytes.has_value()) {
            result.problems.push_back(std::string(name) + " is not written in hex.");
            not_read(number);
            continue;
        }
        if (std::string problem = check_declared_key(*key, *bytes, name); !problem.empty()) {
            result.problems.push_back(std::move(problem));
            not_read(number);
            continue;
        }
        // A second value is a mistake of one of the two lines; the first is
        // kept, and the problem names the key so the player can look.
        if (std::find(accepted.begin(), accepted.end(), key->name) != accepted.end()) {
            result.problems.push_back(std::string(name) + " is given twice; its first value is kept.");
            continue;
        }
        accepted.push_back(key->name);
        store_named_key(result.keys, key->name, std::move(*bytes));
    }
    // A line the other reader takes means the file does give keys.
    if (accepted.empty() && !other_readers_line) {
        result.problems.push_back(no_key_problem(unread, unread_numbers));
    }
    return result;
}

void load_keys_file() {
    static const bool loaded = [] {
        const std::vector<DeclaredKey>& declared = declared_extension_keys();
        if (declared.empty()) {
            return true;
        }
        try {
            keys_file_state() = read_declared_keys_file(keys_file_path(), declared, program_key_declarations());
        } catch (const std::exception& e) {
            keys_file_state().problems.push_back(e.what());
        }
        return true;
    }();
    (void)loaded;
}

const DeclaredKeysFile& loaded_keys_file() {
    load_keys_file();
    return keys_file_state();
}

std::optional<std::vector<uint8_t>> find_extension_key(std::string_view name) {
    if (std::optional<std::vector<uint8_t>> bytes = key_value(crypto_keys(), name)) {
        return bytes;
    }
    return key_value(&loaded_keys_file().keys, name);
}

bool keys_come_from_keys_file() { return true; }

void report_extension_keys(std::ostream& out, std::span<const HleExtensionModule> modules) {
    const bool linked = modules.data() == linked_hle_extensions().data() && modules.size() == linked_hle_extensions().size();
    std::vector<DeclaredKey> collected;
    DeclaredKeysFile read;
    const std::vector<DeclaredKey>* declared = &collected;
    const DeclaredKeysFile* file = &read;
    if (linked) {
        declared = &declared_extension_keys();
        file = &loaded_keys_file();
    } else {
        std::vector<std::string> problems;
        collected = collect_declared_keys(modules, problems);
        for (const std::string& problem : problems) {
            log_once("hle-extension-keys:" + problem, "[hle-extension] " + problem);
        }
        if (!collected.empty()) {
            try {
                read = read_declared_keys_file(keys_file_path(), collected, program_key_declarations());
            } catch (const std::exception& e) {
                read.problems.push_back(e.what());
            }
        }
    }
    if (declared->empty()) {
        return;
    }
    uint64_t present = 0;
    for (const DeclaredKey& key : *declared) {
        if (key_value(crypto_keys(), key.name).has_value() || key_value(&file->keys, key.name).has_value()) {
            ++present;
        }
    }
    std::string text = "HLE extension keys: " + std::to_string(present) + " of " + std::to_string(declared->size()) +
                       " declared keys present (" + install::path_to_utf8(file->path) +
                       (file->found ? "" : ", not found") + ")\n";
    for (const std::string& problem : file->problems) {
        text += "  problem: " + problem + '\n';
    }
    out << text;
    out.flush();
}

namespace hle_extension {

std::optional<std::vector<uint8_t>> key_bytes(std::string_view name) { return find_extension_key(name); }

std::optional<Key16> key(std::string_view name) {
    const std::optional<std::vector<uint8_t>> bytes = find_extension_key(name);
    if (!bytes.has_value() || bytes->size() != 16) {
        return std::nullopt;
    }
    Key16 value;
    std::copy(bytes->begin(), bytes->end(), value.begin());
    return value;
}

std::optional<Key16> kirk_key(uint8_t slot) {
    char name[16];
    std::snprintf(name, sizeof name, "kirk.aes.%02X", slot);
    return key(name);
}

}  // namespace hle_extension

}  // namespace kelvane
