// Reads damaged PARAM.SFO files with the installer's reader. The file is a
// small sound one (three text entries and a number) with the input laid
// over it: the first two bytes cut it short, the rest is XORed onto it from
// its start and may run past its end. Whatever the file, the reader must
// not read outside it, and the text it hands back (keys and values) must fit
// in the file: a real file's keys and values do not share bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "io/install/image_checks.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes& b, size_t at, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
        b[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

Bytes sound_file() {
    struct Entry {
        std::string key;
        std::string value;
        uint16_t format;
    };
    const Entry entries[] = {
        {"CATEGORY", "UG", 0x0204},
        {"DISC_ID", "QRZX31740", 0x0204},
        {"PARENTAL_LEVEL", std::string("\x05\0\0\0", 4), 0x0404},
        {"TITLE", "Vellor Vesk", 0x0204},
    };
    constexpr uint32_t kCount = 4;
    const uint32_t key_table = 20 + 16 * kCount;
    std::string keys;
    std::string values;
    Bytes table(16 * kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        const Entry& e = entries[i];
        const bool text = e.format == 0x0204;
        const uint32_t length = static_cast<uint32_t>(e.value.size() + (text ? 1 : 0));
        put(table, 16 * i, static_cast<uint32_t>(keys.size()), 2);
        put(table, 16 * i + 2, e.format, 2);
        put(table, 16 * i + 4, length, 4);
        put(table, 16 * i + 8, length, 4);
        put(table, 16 * i + 12, static_cast<uint32_t>(values.size()), 4);
        keys += e.key + '\0';
        values += e.value;
        if (text) {
            values += '\0';
        }
    }
    while (keys.size() % 4 != 0) {
        keys += '\0';
    }
    Bytes b(key_table + keys.size() + values.size());
    b[1] = 'P';
    b[2] = 'S';
    b[3] = 'F';
    put(b, 4, 0x0101, 4);
    put(b, 8, key_table, 4);
    put(b, 12, key_table + static_cast<uint32_t>(keys.size()), 4);
    put(b, 16, kCount, 4);
    std::copy(table.begin(), table.end(), b.begin() + 20);
    std::copy(keys.begin(), keys.end(), b.begin() + key_table);
    std::copy(values.begin(), values.end(), b.begin() + key_table + keys.size());
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x20000) {
        return 0;
    }
    static const Bytes sound = sound_file();
    Bytes bytes = sound;
    if (size >= 2) {
        const size_t cut = (data[0] | size_t{data[1]} << 8) % (bytes.size() + 1);
        bytes.resize(bytes.size() - cut);
        for (size_t i = 2; i < size; ++i) {
            if (i - 2 >= bytes.size()) {
                bytes.resize(i - 1);
            }
            bytes[i - 2] ^= data[i];
        }
    }
    // Exactly the file's bytes in an allocation of their own, so that the
    // sanitizer sees any read past its end.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    const std::map<std::string, std::string> values =
        kelvane::install::read_param_sfo(std::span<const uint8_t>(exact.get(), bytes.size()));
    uint64_t text = 0;
    for (const auto& [key, value] : values) {
        if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
            std::fprintf(stderr, "param_sfo_fuzz: a key or value holds a NUL\n");
            std::abort();
        }
        text += key.size() + value.size();
    }
    if (size == 0 && (values.size() != 3 || values.at("DISC_ID") != "QRZX31740" || values.at("TITLE") != "Vellor Vesk")) {
        std::fprintf(stderr, "param_sfo_fuzz: the sound file reads wrongly\n");
        std::abort();
    }
    if (text > bytes.size()) {
        std::fprintf(stderr, "param_sfo_fuzz: %llu bytes of text from a file of %zu\n",
                     static_cast<unsigned long long>(text), bytes.size());
        std::abort();
    }
    return 0;
}
