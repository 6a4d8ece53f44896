// Disc images for the tests: real ones made by xorriso from a folder tree,
// and hand-laid ones whose every directory record is chosen by the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/temp_folder.h"
#include "tests/io/xorriso.h"

namespace kelvane::test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSector = 2048;

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
using TempDir = test_support::TempFolder;

// Bytes that differ from file to file and from offset to offset, so a read
// from the wrong place never compares equal by chance.
inline Bytes pattern_bytes(uint32_t seed, size_t size) {
    Bytes bytes(size);
    uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

inline void write_file(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline Bytes read_host_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lower-case names keep their case, names may be long, and deep folders stay
// where they are instead of being moved to a relocation folder.
inline void make_iso(const fs::path& source, const fs::path& image) {
    const int status = run_xorriso({"-as", "mkisofs", "-o", image.string(), "-V", "VESKTEST", "-iso-level", "3",
                                    "-allow-lowercase", "-full-iso9660-filenames", "-D", source.string()});
    ASSERT_EQ(status, 0) << "xorriso failed for " << source;
    ASSERT_TRUE(fs::exists(image));
}

inline uint32_t get32(const Bytes& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Both halves of an ISO9660 both-endian field.
inline void put_both32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        bytes[at + 7 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The byte offset in the image of the directory record named `name` (as
// recorded, version included or not) inside the extent lba/size.
inline std::optional<size_t> find_record(const Bytes& image, uint32_t lba, uint32_t size, const std::string& name) {
    const size_t start = size_t{lba} * kSector;
    size_t pos = 0;
    while (pos < size && start + pos < image.size()) {
        const uint8_t length = image[start + pos];
        if (length == 0) {
            pos = (pos / kSector + 1) * kSector;
            continue;
        }
        const uint8_t name_length = image[start + pos + 32];
        const std::string recorded(reinterpret_cast<const char*>(&image[start + pos + 33]), name_length);
        if (recorded == name || recorded.substr(0, recorded.find(';')) == name) {
            return start + pos;
        }
        pos += length;
    }
    return std::nullopt;
}

// A disc image laid out by hand: sector 16 holds the volume descriptor and
// the test writes the directory records where it wants them.
struct Record {
    uint32_t lba = 0;
    uint32_t size = 0;
    bool is_dir = false;
    std::string name;
    // 0: the natural length (33 plus the name, rounded up to even).
    uint32_t length = 0;
};

class HandDisc {
public:
    explicit HandDisc(uint32_t sectors) : bytes(size_t{sectors} * kSector) {}

    void descriptor(uint32_t root_lba, uint32_t root_size, uint8_t type = 1) {
        const size_t at = 16 * size_t{kSector};
        bytes[at] = type;
        for (int i = 0; i < 5; ++i) {
            bytes[at + 1 + i] = static_cast<uint8_t>("CD001"[i]);
        }
        bytes[at + 6] = 1;
        // The root record: the same layout as any directory record.
        put_record(at + 156, Record{root_lba, root_size, true, std::string(1, '\0')});
    }

    // Writes a record at byte `at` of the image; returns the offset after it.
    size_t put_record(size_t at, const Record& r) {
        const uint32_t natural = 33 + static_cast<uint32_t>(r.name.size());
        const uint32_t length = r.length != 0 ? r.length : natural + (natural & 1);
        bytes[at] = static_cast<uint8_t>(length);
        put_both32(bytes, at + 2, r.lba);
        put_both32(bytes, at + 10, r.size);
        bytes[at + 25] = r.is_dir ? 2 : 0;
        bytes[at + 32] = static_cast<uint8_t>(r.name.size());
        for (size_t i = 0; i < r.name.size() && at + 33 + i < bytes.size(); ++i) {
            bytes[at + 33 + i] = static_cast<uint8_t>(r.name[i]);
        }
        return at + length;
    }

    // A directory extent at `lba`: its "." and ".." records, then `records`
    // laid one after another (a record never starts a sector it would not
    // fit in). Returns the offset after the last record.
    size_t directory(uint32_t lba, uint32_t size, uint32_t parent_lba, const std::vector<Record>& records) {
        size_t at = size_t{lba} * kSector;
        at = put_record(at, Record{lba, size, true, std::string(1, '\0')});
        at = put_record(at, Record{parent_lba, kSector, true, std::string(1, '\1')});
        for (const Record& r : records) {
            const uint32_t natural = 33 + static_cast<uint32_t>(r.name.size());
            const size_t length = r.length != 0 ? r.length : natural + (natural & 1);
            if (at / kSector != (at + length - 1) / kSector) {
                at = (at / kSector + 1) * kSector;
            }
            at = put_record(at, r);
        }
        return at;
    }

    fs::path save(const TempDir& dir, const std::string& name = "hand.iso") const {
        const fs::path path = dir / name;
        write_file(path, bytes);
        return path;
    }

    Bytes bytes;
};

}  // namespace kelvane::test
