// Parses arbitrary key texts: a text that parses prints back, as 24 digits,
// to the same key, and one of 24 hexadecimal digits is read exactly.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpu/texture_pack/key.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "texture_pack_key_fuzz: %s\n", what.c_str());
    std::abort();
}

// Unlike std::isxdigit, this depends on no locale and answers false for a negative char, so raw
// input bytes can be passed to it directly.
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kelvane::gpu::TexturePackKey key;
    int32_t level = 0;
    const bool parsed = kelvane::gpu::parse_texture_pack_key(text, key, level);
    // The first character alone decides: "7zz" must parse, while an empty text and "x7" must be
    // refused.
    if (parsed != (!text.empty() && hex(text[0]))) {
        fail("a text parses exactly when it starts with a hexadecimal digit");
    }
    if (!parsed) {
        return 0;
    }
    const std::string printed = kelvane::gpu::format_texture_pack_key(key);
    kelvane::gpu::TexturePackKey again;
    int32_t again_level = 0;
    // The second parse sees 24 digits with nothing after them, so its level must be 0 whatever
    // level the input gave.
    if (printed.size() != 24 || !kelvane::gpu::parse_texture_pack_key(printed, again, again_level) || !(again == key) ||
        again_level != 0) {
        fail("a printed key does not read back");
    }
    // Shorter texts skip this exact check. Digits are compared in lower case, as the key is
    // printed: "AB..." must come back as "ab...". Whatever follows the 24th character is cut off
    // before the comparison.
    if (text.size() >= 24 && std::all_of(text.begin(), text.begin() + 24, hex)) {
        std::string lower = text.substr(0, 24);
        for (char& c : lower) {
            c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        }
        if (lower != printed) {
            fail("24 digits were not read as the key they spell");
        }
    }
    return 0;
}
