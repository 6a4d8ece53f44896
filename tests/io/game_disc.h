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

#include "config/game_profile.h"
#include "tests/guest/guest_program.h"
#include "tests/io/iso_fixture.h"
#include "tests/io/param_sfo_fixture.h"

namespace kelvane::test {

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
