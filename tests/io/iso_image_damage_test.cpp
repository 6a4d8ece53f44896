// Damaged and hostile images: each is refused with a clear error or read
// safely, and never takes unbounded time or memory.
#include "io/iso_image.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "tests/io/iso_fixture.h"
#include "tests/io/sample_disc.h"

namespace kelvane {
namespace {

using test::Bytes;
using test::HandDisc;
using test::kSector;
using test::Record;
using test::TempDir;
namespace fs = std::filesystem;

// Every entry of the image by key, found by listing from the root.
std::map<std::string, IsoImage::Entry> all_entries(const IsoImage& image) {
    // Keys are paths joined with "/" and without a leading slash, such as "PSP_GAME/SYSDIR"; the
    // root itself gets no key. The walk keeps no record of visited folders, so it ends only if the
    // reader lists a folder that loops back as empty.
    std::map<std::string, IsoImage::Entry> entries;
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        for (const std::string& name : image.list(path)) {
            const std::string child = path.empty() ? name : path + "/" + name;
            const auto entry = image.find(child);
            EXPECT_TRUE(entry.has_value()) << child;
            if (!entry) {
                continue;
            }
            entries.emplace(child, *entry);
            if (entry->is_dir) {
                walk(child);
            }
        }
    };
    walk("");
    return entries;
}

// Byte offset of a record, ready to be patched. The parent's extent comes from `reader`, so
// `image` must still hold that folder where `reader` saw it, and both `dir` and `name` must exist.
size_t record_of(const Bytes& image, const IsoImage& reader, const std::string& dir, const std::string& name) {
    const auto parent = reader.find(dir);
    EXPECT_TRUE(parent.has_value()) << dir;
    const auto at = test::find_record(image, parent->lba, parent->size, name);
    EXPECT_TRUE(at.has_value()) << dir << "/" << name;
    return *at;
}

TEST(IsoImage, ADirectoryRecordThatLeadsBackToAnAncestorIsListedWithoutContents) {
    const Bytes original = test::read_host_file(test::sample().image);
    const IsoImage intact(test::sample().image);
    const auto entries = all_entries(intact);
    // EBOOT.BIN turned into a folder whose extent is that of the folder it
    // lies in, of that folder's parent, or of the root.
    const char* const targets[] = {"PSP_GAME/SYSDIR", "PSP_GAME", ""};
    TempDir dir;
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        // Each target starts from a new copy, so one patch never carries over into the next and
        // the log count below stays at 1.
        Bytes bytes = original;
        const size_t at = record_of(bytes, intact, "PSP_GAME/SYSDIR", "EBOOT.BIN");
        // In a directory record the extent's sector is at offset 2, its byte size at offset 10 and
        // the flags at offset 25, where bit 2 marks a folder. Sector and size are both taken from
        // the target, so the record describes the same extent as the real folder.
        test::put_both32(bytes, at + 2, intact.find(target)->lba);
        test::put_both32(bytes, at + 10, intact.find(target)->size);
        bytes[at + 25] |= 2;
        const fs::path path = dir / "loop.iso";
        test::write_file(path, bytes);
        // The reader logs while it is being constructed, so the capture has to surround the
        // constructor.
        testing::internal::CaptureStderr();
        const IsoImage image(path);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[io] disc image " + path.string() + ": 1 directory records lead to a directory already read"),
                  std::string::npos)
            << log;
        const auto looping = image.find("PSP_GAME/SYSDIR/EBOOT.BIN");
        ASSERT_TRUE(looping.has_value());
        EXPECT_TRUE(looping->is_dir);
        EXPECT_TRUE(image.list("PSP_GAME/SYSDIR/EBOOT.BIN").empty());
        // This walk would never return if the looping folder showed its ancestor's contents. The
        // patched record still counts as one entry, now a folder with nothing below it, so equal
        // sizes plus each old key being present mean the two key sets are the same.
        const auto now = all_entries(image);
        EXPECT_EQ(now.size(), entries.size());
        for (const auto& [key, entry] : entries) {
            EXPECT_TRUE(now.count(key)) << key;
        }
    }
}

TEST(IsoImage, ManyRecordsLeadingToTheSameDirectoriesReadEachOnce) {
    TempDir dir;
    // Each of 17 levels holds 64 records that all lead to the next level
    // (the last level back to the root): read naively, 64 to the 16th power
    // directory scans.
    constexpr uint32_t kLevels = 17;
    constexpr int kFanOut = 64;
    // Level n has its two sectors at 18 + 2n, so level 16 sits at 50 and the image has 52 sectors.
    // One sector per level would be too small: level 0 alone needs 68 bytes for "." and ".." plus
    // 64 records of 38 bytes, 2500 in all.
    HandDisc disc(18 + kLevels * 2);
    disc.descriptor(18, 2 * kSector);
    for (uint32_t level = 0; level < kLevels; ++level) {
        const uint32_t lba = 18 + 2 * level;
        const uint32_t next = level + 1 < kLevels ? lba + 2 : 18;
        std::vector<Record> records;
        for (int i = 0; i < kFanOut; ++i) {
            records.push_back({next, 2 * kSector, true, "L" + std::to_string(level) + "_" + std::to_string(i)});
        }
        disc.directory(lba, 2 * kSector, lba, records);
    }
    testing::internal::CaptureStderr();
    const IsoImage image(disc.save(dir));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("lead to a directory already read"), std::string::npos);
    EXPECT_EQ(image.list("").size(), static_cast<size_t>(kFanOut));
    // The first record that leads to a directory gets its contents; its siblings, such as L0_1,
    // stay as entries but list as empty.
    EXPECT_EQ(image.list("L0_0").size(), static_cast<size_t>(kFanOut));
    EXPECT_TRUE(image.list("L0_1").empty());
    EXPECT_TRUE(image.find("L0_0/L1_0/L2_0").has_value());
    // With each level's 64 records listed once there are at most 17 * 64 = 1088 entries, and the
    // bound is 1089.
    EXPECT_LT(all_entries(image).size(), size_t{kLevels} * kFanOut + 1);
}

TEST(IsoImage, HugeSizesAndFarSectorsInRecordsAreReadSafely) {
    const Bytes original = test::read_host_file(test::sample().image);
    const IsoImage intact(test::sample().image);
    // The root's own record lies inside the volume descriptor in sector 16, at byte 156, so the
    // root cases patch it there and not in a directory extent.
    const size_t root_record = 16 * kSector + 156;
    // One patch per case: `record` finds the record to change, and `lba` and `size` replace its
    // fields. `empty_dir` names the folder expected to list as empty; it is null for the cases
    // that damage a file.
    struct Case {
        const char* what;
        std::function<size_t(const Bytes&)> record;
        uint32_t lba;
        uint32_t size;
        const char* empty_dir;
    };
    const auto usrdir = [&](const Bytes& b) { return record_of(b, intact, "PSP_GAME", "USRDIR"); };
    const auto eboot = [&](const Bytes& b) { return record_of(b, intact, "PSP_GAME/SYSDIR", "EBOOT.BIN"); };
    const auto root = [&](const Bytes&) { return root_record; };
    // The real sectors let the 4 GiB cases change the size alone, so the extent starts inside the
    // image and runs past its end.
    const uint32_t usrdir_lba = intact.find("PSP_GAME/USRDIR")->lba;
    const uint32_t eboot_lba = intact.find("PSP_GAME/SYSDIR/EBOOT.BIN")->lba;
    const uint32_t root_lba = intact.find("")->lba;
    const Case cases[] = {
        {"root of 4 GiB", root, root_lba, 0xFFFFFFFF, ""},
        {"root far away", root, 0xFFFFFFFF, kSector, ""},
        {"root past the end", root, static_cast<uint32_t>(original.size() / kSector), kSector, ""},
        {"folder of 4 GiB", usrdir, usrdir_lba, 0xFFFFFFFF, "PSP_GAME/USRDIR"},
        {"folder far away", usrdir, 0x7FFFFFFF, kSector, "PSP_GAME/USRDIR"},
        {"file of 4 GiB", eboot, eboot_lba, 0xFFFFFFFF, nullptr},
        {"file far away", eboot, 0xFFFFFFF0, 100, nullptr},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = original;
        const size_t at = c.record(bytes);
        test::put_both32(bytes, at + 2, c.lba);
        test::put_both32(bytes, at + 10, c.size);
        const fs::path path = dir / "huge.iso";
        test::write_file(path, bytes);
        const IsoImage image(path);
        // A folder whose extent does not fit in the image keeps its entry and its claimed size but
        // lists nothing. The file checks are skipped because, with a damaged root, EBOOT.BIN
        // cannot be reached.
        if (c.empty_dir != nullptr) {
            const auto folder = image.find(c.empty_dir);
            ASSERT_TRUE(folder.has_value());
            EXPECT_EQ(folder->size, c.size);
            EXPECT_TRUE(image.list(c.empty_dir).empty());
            continue;
        }
        const auto file = image.find("PSP_GAME/SYSDIR/EBOOT.BIN");
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(file->size, c.size);
        // The reader hands back what the image holds from the file's start on.
        const uint64_t start = uint64_t{file->lba} * kSector;
        // The arithmetic must be 64-bit: sector 0xFFFFFFF0 starts at byte 0x7FFFFFF8000, which
        // would wrap in 32 bits and could land inside the image. Here it is past the end, so
        // nothing is left to read.
        const uint64_t left = start < image.size() ? image.size() - start : 0;
        // The buffer stops at 8 MiB, so the file that claims 4 GiB does not make the test allocate
        // that much; the far file gets a buffer of its claimed 100 bytes.
        Bytes buffer(static_cast<size_t>(std::min<uint64_t>(c.size, 8 << 20)));
        EXPECT_EQ(image.read(start, buffer), std::min<uint64_t>(left, buffer.size()));
        EXPECT_EQ(image.list("").size(), intact.list("").size());
    }
}

TEST(IsoImage, DirectoriesThatClaimMoreSectorsThanTheImageStopTheScan) {
    TempDir dir;
    // Sixteen folders whose extents all run from near the start to the end
    // of the image, each read in full would be sixteen times the image.
    constexpr uint32_t kSectors = 64;
    HandDisc disc(kSectors);
    std::vector<Record> records;
    for (uint32_t i = 0; i < 16; ++i) {
        // D0 claims sectors 19 to 63, which is 45 of them, and D1 claims 44. The two together
        // already exceed the 64 sectors of the image. The extents themselves are zero bytes and
        // hold no records.
        records.push_back({19 + i, (kSectors - 19 - i) * kSector, true, "D" + std::to_string(i)});
    }
    disc.descriptor(18, kSector);
    disc.directory(18, kSector, 18, records);
    testing::internal::CaptureStderr();
    const IsoImage image(disc.save(dir));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("its directories claim more sectors than the image holds; the rest is not read"),
              std::string::npos)
        << log;
    EXPECT_TRUE(image.find("D0").has_value());
    EXPECT_FALSE(image.find("D15").has_value());
}

TEST(IsoImage, TheNumberOfEntriesIsCapped) {
    TempDir dir;
    constexpr size_t kRecords = IsoImage::kMaxEntries + 100;
    // 40-byte records, 51 to a sector.
    constexpr uint32_t kDirSectors = static_cast<uint32_t>((kRecords + 2 + 50) / 51);
    // Sectors 0 to 17 come before the root's extent. The + 2 in the count above is for "." and
    // "..", which are 34 bytes long and are rounded up to full 40-byte slots.
    HandDisc disc(18 + kDirSectors);
    std::vector<Record> records;
    records.reserve(kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "%06zX", i);
        records.push_back({18, 0, false, name});
    }
    disc.descriptor(18, kDirSectors * kSector);
    disc.directory(18, kDirSectors * kSector, 18, records);
    testing::internal::CaptureStderr();
    const IsoImage image(disc.save(dir));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("its directory tree has more than 262144 entries; the rest is not read"), std::string::npos)
        << log;
    // The root is an entry too.
    EXPECT_EQ(image.list("").size(), IsoImage::kMaxEntries - 1);
    // Records are kept in the order they lie on the disc, so the first one survives the cap and
    // the tail is dropped.
    EXPECT_TRUE(image.find("000000").has_value());
    EXPECT_FALSE(image.find(records.back().name).has_value());
}

TEST(IsoImage, TheBytesOfPathsAreCapped) {
    TempDir dir;
    // Sixteen levels of 221-character names, then a folder of long names:
    // every entry there costs about 4 KB of key, 8 KB of table per record.
    constexpr uint32_t kLevels = 16;
    constexpr uint32_t kRecords = 12000;
    constexpr uint32_t kDirSectors = kRecords / 8 + 1;
    HandDisc disc(18 + kLevels + kDirSectors);
    // The number overwrites the front of the fill, so 12 with 'F' gives "12FFF..." and names stay
    // distinct. 221 is the longest name put_record can take: 33 + 221 = 254 fits the one-byte
    // record length, while 222 would round up to 256.
    auto long_name = [](char fill, uint32_t n) {
        std::string name(221, fill);
        const std::string digits = std::to_string(n);
        name.replace(0, digits.size(), digits);
        return name;
    };
    disc.descriptor(18, kSector);
    for (uint32_t level = 0; level < kLevels; ++level) {
        const uint32_t lba = 18 + level;
        const bool last = level + 1 == kLevels;
        // Each level is one sector with a single folder record leading to the next sector. Only
        // the last record carries the larger size, that of the leaf folder.
        disc.directory(lba, kSector, lba,
                       {{lba + 1, last ? kDirSectors * kSector : kSector, true, long_name('D', level)}});
    }
    std::vector<Record> records;
    // A leaf key is 16 * 222 + 221 = 3773 bytes, so 12000 of them take about 45 million bytes and
    // pass the 33554432 limit on keys alone. The count stays far below the entry cap, which
    // therefore cannot be what stops the scan.
    for (uint32_t i = 0; i < kRecords; ++i) {
        records.push_back({18, 0, false, long_name('F', i)});
    }
    const uint32_t leaf = 18 + kLevels;
    disc.directory(leaf, kDirSectors * kSector, leaf - 1, records);
    testing::internal::CaptureStderr();
    const IsoImage image(disc.save(dir));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the paths of its directory tree take more than 33554432 bytes; the rest is not read"),
              std::string::npos)
        << log;
    std::string path;
    for (uint32_t level = 0; level < kLevels; ++level) {
        path += (level == 0 ? "" : "/") + long_name('D', level);
    }
    const size_t listed = image.list(path).size();
    // The lower bound shows that the chain of long folders did not use up the allowance; the upper
    // bound shows that the scan stopped inside the leaf.
    EXPECT_GT(listed, 1000u);
    EXPECT_LT(listed, kRecords);
}

TEST(IsoImage, RecordsWithoutAUsableNameAreLeftOut) {
    TempDir dir;
    HandDisc disc(21);
    disc.descriptor(18, kSector);
    // An empty name or one of only a version would take its parent's key
    // (here the root's); a separator would stand for a path elsewhere.
    disc.directory(18, kSector, 18,
                   {{19, 5, false, ""},
                    {19, 5, false, ";1"},
                    {19, 5, false, "A/B"},
                    {19, 5, false, "C\\D"},
                    {19, 5, false, "/"},
                    {20, kSector, true, "A"}});
    // A comes after the five rejected records, so finding X inside it shows that they do not end
    // the scan of the root.
    disc.directory(20, kSector, 18, {{19, 6, false, "X"}});
    testing::internal::CaptureStderr();
    const IsoImage image(disc.save(dir));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("5 directory records have no usable name and are left out"), std::string::npos) << log;
    const auto root = image.find("");
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->is_dir);
    // Had a nameless record replaced the root's entry, this would be 19 and the root would be a
    // file.
    EXPECT_EQ(root->lba, 18u);
    EXPECT_EQ(image.list(""), std::vector<std::string>{"A"});
    // A is a real folder without a B, so a hit here could only come from the record named "A/B".
    EXPECT_FALSE(image.find("A/B").has_value());
    EXPECT_FALSE(image.find("C/D").has_value());
    EXPECT_EQ(image.list("A"), std::vector<std::string>{"X"});
}

TEST(IsoImage, AnImageCutAtAnySectorBoundaryOpensWithPartOfItsTreeOrIsRefused) {
    const IsoImage intact(test::sample().image);
    const auto entries = all_entries(intact);
    const Bytes original = test::read_host_file(test::sample().image);
    TempDir dir;
    const fs::path path = dir / "cut.iso";
    test::write_file(path, original);
    const size_t sectors = original.size() / kSector;
    // Cutting from the end down, a sector at a time, plus cuts inside every
    // sixteenth sector; truncating the same file keeps each step cheap.
    std::vector<size_t> cuts;
    // Cuts must go from large to small, because truncate() to a greater length would extend the
    // file with zeros instead of restoring its bytes. For s = 32 the cut inside the sector, 66536,
    // therefore comes before the one at its start, 65536.
    for (size_t s = sectors; s-- > 0;) {
        if (s % 16 == 0) {
            cuts.push_back(s * kSector + 1000);
        }
        cuts.push_back(s * kSector);
    }
    for (const size_t cut : cuts) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        // Sector 16 has to be whole for the image to open, so the cut at 16 * 2048 + 1000 is
        // refused as well.
        if (cut < 17 * kSector) {
            try {
                IsoImage image(path);
                ADD_FAILURE() << "opened";
            } catch (const ambrel::Error& e) {
                EXPECT_EQ(std::string(e.what()), "Not an ISO9660 image: " + path.string());
            }
            continue;
        }
        const IsoImage image(path);
        ASSERT_EQ(image.size(), cut);
        // A cut may lose entries but must not invent or alter any: each one left has to match the
        // whole image in key, sector and size.
        for (const auto& [key, entry] : all_entries(image)) {
            const auto it = entries.find(key);
            ASSERT_NE(it, entries.end()) << key;
            EXPECT_EQ(entry.lba, it->second.lba);
            EXPECT_EQ(entry.size, it->second.size);
            const uint64_t start = uint64_t{entry.lba} * kSector;
            // Files wholly before the cut read as in the whole image.
            if (!entry.is_dir && start + entry.size > cut) {
                Bytes buffer(entry.size);
                // A file of 5000 bytes starting at sector 100, with the cut at sector 101, yields
                // 2048 bytes. The test for start >= cut comes first because the unsigned
                // difference would otherwise wrap.
                const uint64_t expected = start >= cut ? 0 : std::min<uint64_t>(cut - start, entry.size);
                ASSERT_EQ(image.read(start, buffer), expected);
                EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected),
                                       original.begin() + static_cast<std::ptrdiff_t>(start)));
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
