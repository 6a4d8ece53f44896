// Disc images of the supported game made at test time: a hand-made
// PARAM.SFO and the kit's demo program as the disc's executable file, put
// into an ISO9660 image by xorriso.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/profile/game_profile.h"
#include "tests/guest/guest_program.h"
#include "tests/io/iso_fixture.h"

namespace kelvane::test {

struct SfoEntry {
    std::string key;
    std::string value;
    uint16_t format = 0x0204;  // UTF-8 text with its NUL
};

// Header, entry table, key table, then data table, as the platform lays
// them out; every value is stored with its NUL.
inline Bytes make_param_sfo(const std::vector<SfoEntry>& entries) {
    const auto put = [](Bytes& b, size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) {
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    const uint32_t count = static_cast<uint32_t>(entries.size());
    const uint32_t key_table = 20 + 16 * count;
    std::string keys;
    std::string data;
    Bytes table(16 * count);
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
    Bytes sfo(key_table + keys.size() + data.size());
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

inline Bytes demo_program() {
    return read_host_file(guest_kit::program_file("demo_game.elf"));
}

// `dir`/`name`: the demo program at the profile's executable path of the
// disc, under a PARAM.SFO naming `disc_id` (the profile's own when empty)
// and `title`; a `filler` other than 0 adds a file of that many bytes.
inline fs::path make_game_disc(const fs::path& dir, const std::string& name, std::string disc_id = {},
                               const std::string& title = game().title, size_t filler = 0) {
    if (disc_id.empty()) {
        disc_id = game().disc_id;
    }
    const fs::path tree = dir / ("tree-" + name);
    write_file(tree / game().disc_param_path,
               make_param_sfo({{"CATEGORY", "UG"}, {"DISC_ID", disc_id}, {"TITLE", title}}));
    write_file(tree / game().disc_executable_path, demo_program());
    write_file(tree / "UMD_DATA.BIN", {'x'});
    if (filler != 0) {
        write_file(tree / "FILLER.BIN", pattern_bytes(3, filler));
    }
    const fs::path image = dir / name;
    make_iso(tree, image);
    return image;
}

}  // namespace kelvane::test
