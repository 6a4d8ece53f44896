// A folder tree shaped like a game disc and the image xorriso makes of it.
#pragma once

#include <cstdio>
#include <string>

#include "tests/io/iso_fixture.h"

namespace kelvane::test {

constexpr size_t kEbootSize = 200 * kSector + 777;
constexpr int kDataFiles = 300;

struct SampleDisc {
    TempDir dir;
    fs::path tree = dir / "tree";
    fs::path image = dir / "sample.iso";

    SampleDisc() {
        uint32_t seed = 1;
        auto file = [&](const std::string& path, size_t size) { write_file(tree / path, pattern_bytes(seed++, size)); };
        file("README.TXT", 1234);
        file("PSP_GAME/PARAM.SFO", 400);
        file("PSP_GAME/SYSDIR/EBOOT.BIN", kEbootSize);
        file("PSP_GAME/SYSDIR/BOOT.BIN", kSector);
        file("PSP_GAME/USRDIR/EMPTY.DAT", 0);
        file("PSP_GAME/USRDIR/ODD.BIN", kSector - 1);
        file("PSP_GAME/USRDIR/TWO.BIN", 2 * kSector);
        file("PSP_GAME/USRDIR/OVER.BIN", kSector + 1);
        // Enough records that the directory spans several sectors, with the
        // unused ends of its sectors left zero.
        for (int i = 0; i < kDataFiles; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "PSP_GAME/USRDIR/DATA/F%04d.BIN", i);
            file(name, static_cast<size_t>(i) * 37 % 5000);
        }
        file("mixedCase/lowerName.txt", 99);
        file("A/B/C/D/E/F/G/H/I/J/NESTED.BIN", 3 * kSector + 5);
        fs::create_directories(tree / "EMPTYDIR");
        make_iso(tree, image);
    }
};

// Made once per test program, removed when it exits.
inline const SampleDisc& sample() {
    static const SampleDisc disc;
    return disc;
}

}  // namespace kelvane::test
