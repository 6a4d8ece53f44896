// Reads damaged textures.ini files, with a game file named under [games]:
// whatever the lines, a pack either opens with keys whose image names stay
// inside the folder, or is refused with one of the reader's messages.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "gpu/texture_pack/texture_pack.h"
#include "tests/fuzz/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "texture_pack_ini_fuzz: %s\n", what.c_str());
    std::abort();
}

void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path folder = vesk_fuzz::scratch_folder("texture_pack_ini_fuzz");
    static const bool quiet = [] {
        std::cerr.setstate(std::ios::failbit);
        return true;
    }();
    (void)quiet;
    // The bytes after the first NUL are the game file "g.ini".
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    write(folder / "textures.ini", input.substr(0, split));
    write(folder / "g.ini", split == std::string::npos ? std::string() : input.substr(split + 1));

    kelvane::gpu::TexturePackInfo info;
    std::string error;
    if (!kelvane::gpu::TexturePack::inspect(folder, "QRZX31740", info, error)) {
        if (error.empty()) {
            fail("refused without a message");
        }
        return 0;
    }
    if (info.key_count < info.images.size() || !std::is_sorted(info.images.begin(), info.images.end()) ||
        std::adjacent_find(info.images.begin(), info.images.end()) != info.images.end()) {
        fail("the image list is not the distinct names of the keys");
    }
    for (const std::string& name : info.images) {
        if (name.find("..") != std::string::npos || name.find('\\') != std::string::npos ||
            fs::path(name).has_root_directory()) {
            fail("an image name leads outside the pack: " + name);
        }
    }
    for (const auto& [key, range] : info.options.hash_ranges) {
        if (range.first == 0 || range.second == 0 || range.first > ((key >> 16) & 0xFFFF) ||
            range.second > (key & 0xFFFF)) {
            fail("a hash range larger than its texture");
        }
    }
    return 0;
}
