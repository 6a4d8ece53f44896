// Reads damaged keys files against declared keys: the program's fifteen and
// two of an extension module's, one with a fingerprint. Whatever the lines,
// the reader keeps only declared keys of their declared lengths, each name
// once, reports at most one problem a line and one more when the file gave
// no key, each of a kind it knows, and quotes no line that could hold key
// bytes.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "savedata/declared_keys.h"
#include "tests/fuzz/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "keys_file_fuzz: %s\n", what.c_str());
    std::abort();
}

std::vector<kelvane::DeclaredKey> declared() {
    std::vector<kelvane::DeclaredKey> keys = kelvane::program_key_declarations();
    keys.push_back({"extra.key", "", 4, "fuzz"});
    // SHA-256 of the bytes 01 02 03.
    keys.push_back({"fp.key", "039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81", 3, "fuzz"});
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<kelvane::DeclaredKey> keys = declared();
    const fs::path path = vesk_fuzz::scratch_folder("keys_file_fuzz") / "keys.txt";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) {
            fail("cannot write the input");
        }
    }
    const kelvane::DeclaredKeysFile file = kelvane::read_declared_keys_file(path, keys);
    if (!file.found) {
        fail("a file that is there was not found");
    }
    const size_t lines = static_cast<size_t>(std::count(data, data + size, uint8_t{'\n'})) + 1;
    if (file.problems.size() > lines + 1) {
        fail("more problems than lines");
    }
    const bool gave_none = file.keys.named.empty();
    if (gave_none != (!file.problems.empty() && file.problems.back().starts_with("the file gives no key"))) {
        if (file.problems.empty() || !file.problems.back().starts_with("the file holds binary bytes")) {
            fail("a file that gave no key did not say so, or one that gave keys said it gave none");
        }
    }
    for (const auto& [name, bytes] : file.keys.named) {
        const kelvane::DeclaredKey* key = kelvane::find_declared_key(keys, name);
        if (key == nullptr || key->name != name) {
            fail("an undeclared key was kept: " + name);
        }
        if (bytes.size() != key->length) {
            fail(name + " was kept at another length");
        }
    }
    for (const auto& [slot, bytes] : file.keys.kirk_aes) {
        char name[16];
        std::snprintf(name, sizeof name, "kirk.aes.%02x", slot);
        if (!file.keys.named.contains(name)) {
            fail(std::string("a slot without its named key: ") + name);
        }
    }
    for (const std::string& problem : file.problems) {
        const char* const kinds[] = {"must be", "is not written in hex.", "is not the right key",
                                     "is not the name of a key", "is given twice", "holds binary bytes",
                                     "does not begin with the name of a key", "the file gives no key"};
        if (std::none_of(std::begin(kinds), std::end(kinds),
                         [&](const char* kind) { return problem.find(kind) != std::string::npos; })) {
            fail("an unknown problem: " + problem);
        }
        // A quoted name has a dot, no blank and no long run of hex digits:
        // neither hex nor base64.
        if (problem.starts_with("\"") && problem.size() > 2 && problem[1] != '"') {
            const std::string name = problem.substr(1, problem.find('"', 1) - 1);
            size_t run = 0;
            size_t longest = 0;
            for (const char c : name) {
                run = std::isxdigit(static_cast<unsigned char>(c)) != 0 ? run + 1 : 0;
                longest = std::max(longest, run);
            }
            if (name.find('.') == std::string::npos || name.find_first_of(" \t:=") != std::string::npos ||
                longest > 7) {
                fail("a line's text was quoted: " + problem);
            }
        }
    }
    return 0;
}
