// Opens damaged disc images with the ISO9660 reader and walks what it lists.
// The image is a small sound disc with the input laid over it: the first
// two bytes cut the image short, the rest is XORed onto it from sector 16
// on (the volume descriptor and the directories) and may run past its end.
// An empty input is the sound disc itself.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/error.h"
#include "io/iso_image.h"
#include "tests/fuzz/laid_over.h"

namespace {

using kelvane::IsoImage;
using Bytes = std::vector<uint8_t>;

constexpr size_t kSector = IsoImage::kSectorSize;
constexpr size_t kTemplateSectors = 28;

[[noreturn]] void fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "iso_image_fuzz: %s (%s)\n", what, path.c_str());
    std::abort();
}

void put_both32(Bytes& b, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(value >> (8 * i));
        b[at + 7 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

size_t put_record(Bytes& b, size_t at, uint32_t lba, uint32_t size, bool dir, const std::string& name) {
    const size_t length = (33 + name.size() + 1) & ~size_t{1};
    b[at] = static_cast<uint8_t>(length);
    put_both32(b, at + 2, lba);
    put_both32(b, at + 10, size);
    b[at + 25] = dir ? 2 : 0;
    b[at + 32] = static_cast<uint8_t>(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        b[at + 33 + i] = static_cast<uint8_t>(name[i]);
    }
    return at + length;
}

size_t put_directory(Bytes& b, uint32_t lba, uint32_t size, uint32_t parent) {
    size_t at = lba * kSector;
    at = put_record(b, at, lba, size, true, std::string(1, '\0'));
    return put_record(b, at, parent, kSector, true, std::string(1, '\1'));
}

// The root at 18 holds a folder of two sectors at 19 (with a folder at 21
// inside) and files; file data lies from sector 22 on.
Bytes sound_disc() {
    Bytes b(kTemplateSectors * kSector);
    const size_t pvd = 16 * kSector;
    b[pvd] = 1;
    for (int i = 0; i < 5; ++i) {
        b[pvd + 1 + i] = static_cast<uint8_t>("CD001"[i]);
    }
    put_record(b, pvd + 156, 18, kSector, true, std::string(1, '\0'));

    size_t at = put_directory(b, 18, kSector, 18);
    at = put_record(b, at, 19, 2 * kSector, true, "PSP_GAME");
    at = put_record(b, at, 22, 1000, false, "README.TXT;1");
    at = put_record(b, at, 23, 3 * kSector + 1, false, "Big.bin;1");
    put_record(b, at, 0, 0, false, "EMPTY.;1");

    at = put_directory(b, 19, 2 * kSector, 18);
    at = put_record(b, at, 21, kSector, true, "SYSDIR");
    at = put_record(b, at, 26, 10, false, "PARAM.SFO;1");
    // A second sector of the folder, after a zero length byte.
    at = put_record(b, 20 * kSector, 26, 20, false, "data.bin;1");
    put_record(b, at, 26, 30, false, "DATA.BIN;1");

    at = put_directory(b, 21, kSector, 19);
    put_record(b, at, 27, 2048, false, "EBOOT.BIN;1");

    for (size_t i = 22 * kSector; i < b.size(); ++i) {
        b[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    }
    return b;
}

// The image lives in an anonymous memory file reached by a path, so a run
// costs no disk writes.
const std::string& image_path(int& fd) {
    static int handle = -1;
    static std::string path;
    if (handle < 0) {
        handle = memfd_create("iso_image_fuzz", 0);
        if (handle < 0) {
            fail("memfd_create failed", "");
        }
        path = "/proc/self/fd/" + std::to_string(handle);
    }
    fd = handle;
    return path;
}

void walk(const IsoImage& image, const std::string& path, size_t& seen) {
    for (const std::string& name : image.list(path)) {
        const std::string child = path.empty() ? name : path + "/" + name;
        const auto entry = image.find(child);
        if (!entry) {
            fail("a listed name is not found", child);
        }
        if (++seen > IsoImage::kMaxEntries) {
            fail("more entries than the cap", child);
        }
        if (entry->is_dir) {
            walk(image, child, seen);
            continue;
        }
        if (!image.list(child).empty()) {
            fail("a file lists children", child);
        }
        const uint64_t start = uint64_t{entry->lba} * kSector;
        Bytes buffer(entry->size < 0x10000 ? entry->size : 0x10000);
        const uint64_t got = image.read(start, buffer);
        const uint64_t left = start < image.size() ? image.size() - start : 0;
        if (got != (left < buffer.size() ? left : buffer.size())) {
            fail("a read returned the wrong count", child);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x20000) {
        return 0;
    }
    static const Bytes disc = sound_disc();
    const Bytes bytes = vesk_fuzz::laid_over(disc, data, size, 16 * kSector);
    int fd = -1;
    const std::string& path = image_path(fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        fail("cannot write the image", path);
    }
    try {
        const IsoImage image(path);
        const auto root = image.find("");
        if (!root || !root->is_dir || !root->name.empty()) {
            fail("no root directory", path);
        }
        size_t seen = 0;
        walk(image, "", seen);
        Bytes tail(3 * kSector);
        if (image.read(image.size() - 1, tail) != 1 || image.read(image.size(), tail) != 0) {
            fail("a read at the end returned the wrong count", path);
        }
    } catch (const ambrel::Error& e) {
        if (std::string(e.what()) != "Not an ISO9660 image: " + path) {
            fail(e.what(), path);
        }
    }
    return 0;
}
