// PARAM.SFO files made by hand, for the tests and the fuzz targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::test {

struct SfoEntry {
    std::string key;
    std::string value;
    uint16_t format = 0x0204;  // UTF-8 text with its NUL
};

// Header, entry table, key table, then data table, as the platform lays
// them out; every value is stored with its NUL.
inline std::vector<uint8_t> make_param_sfo(const std::vector<SfoEntry>& entries) {
    const auto put = [](std::vector<uint8_t>& b, size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    const uint32_t count = static_cast<uint32_t>(entries.size());
    const uint32_t key_table = 20 + 16 * count;
    std::string keys;
    std::string data;
    std::vector<uint8_t> table(16 * count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = static_cast<uint32_t>(entries[i].value.size() + 1);
        put(table, 16 * i, static_cast<uint32_t>(keys.size()), 2);
        put(table, 16 * i + 2, entries[i].format, 2);
        put(table, 16 * i + 4, length, 4);
        put(table, 16 * i + 8, length, 4);
        put(table, 16 * i + 12, static_cast<uint32_t>(data.size()), 4);
        keys += entries[i].key + '\0';
        data += entries[i].value + '\0';
    }
    while (keys.size() % 4 != 0) {
        keys += '\0';
    }
    std::vector<uint8_t> sfo(key_table + keys.size() + data.size());
    sfo[1] = 'P';
    sfo[2] = 'S';
    sfo[3] = 'F';
    put(sfo, 4, 0x0101, 4);
    put(sfo, 8, key_table, 4);
    put(sfo, 12, key_table + static_cast<uint32_t>(keys.size()), 4);
    put(sfo, 16, count, 4);
    std::copy(table.begin(), table.end(), sfo.begin() + 20);
    std::copy(keys.begin(), keys.end(), sfo.begin() + key_table);
    std::copy(data.begin(), data.end(), sfo.begin() + key_table + keys.size());
    return sfo;
}

}  // namespace kelvane::test
