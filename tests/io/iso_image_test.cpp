/*
 * Checks IsoImage against two kinds of disc: one real image built from a folder tree, and small
 * ones laid out record by record where a rare or broken layout is wanted. Tests on the real image
 * take the host's files or the raw image bytes as the truth and compare them with what find, list
 * and read return. A hand-laid disc gets its descriptor and directories first and is then saved
 * and opened, so a record put in later would not be seen. Small helpers turn an entry into its
 * bytes and a refusal into its message, which lets the tests compare plain values.
 */
#include "io/iso_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "tests/common/fifo.h"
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

// The cast to unsigned char matters for bytes above 127: where char is signed they would reach
// toupper as negative numbers, which is undefined.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The buffer starts at the full length and is cut to the count that read returns, so the size of
// the result tells how much was read. A read past the end gives an empty vector.
Bytes read_bytes(const IsoImage& image, uint64_t offset, size_t length) {
    Bytes out(length);
    out.resize(image.read(offset, out));
    return out;
}

// lba is widened before the multiplication: a sector is 2048 bytes, so in 32 bits the product
// would wrap from sector 2097152, the 4 GiB mark.
Bytes entry_bytes(const IsoImage& image, const IsoImage::Entry& entry) {
    return read_bytes(image, uint64_t{entry.lba} * kSector, entry.size);
}

// Gives the refusal's message, or "opened" when there was none, so one EXPECT_EQ covers both
// outcomes. Exceptions of other types pass through to the caller.
std::string open_error(const fs::path& path) {
    try {
        IsoImage image(path);
    } catch (const ambrel::Error& e) {
        return e.what();
    }
    return "opened";
}

// ---- a real image ----------------------------------------------------------

TEST(IsoImage, HoldsEveryFileAndFolderOfTheTreeItWasMadeFrom) {
    const IsoImage image(test::sample().image);
    EXPECT_EQ(image.size(), fs::file_size(test::sample().image));
    int files = 0;
    for (const auto& item : fs::recursive_directory_iterator(test::sample().tree)) {
        const std::string path = fs::relative(item.path(), test::sample().tree).generic_string();
        SCOPED_TRACE(path);
        const auto entry = image.find(path);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->name, item.path().filename().string());
        EXPECT_EQ(entry->is_dir, item.is_directory());
        if (item.is_directory()) {
            std::vector<std::string> names;
            for (const auto& child : fs::directory_iterator(item.path())) {
                names.push_back(child.path().filename().string());
            }
            // directory_iterator has no fixed order, while list sorts without regard to case.
            // Plain byte order would put mixedCase after PSP_GAME, because lower-case letters have
            // the higher codes.
            std::sort(names.begin(), names.end(),
                      [](const std::string& a, const std::string& b) { return upper(a) < upper(b); });
            EXPECT_EQ(image.list(path), names);
        } else {
            ++files;
            EXPECT_EQ(entry->size, item.file_size());
            EXPECT_EQ(entry_bytes(image, *entry), test::read_host_file(item.path()));
        }
    }
    // The sample tree holds 300 numbered files and ten others, 310 in all. The count also catches
    // a walk that visited nothing, in which case the loop above would pass without checking a
    // thing.
    EXPECT_EQ(files, test::kDataFiles + 10);
}

TEST(IsoImage, ReadsAnyRangeOfAFileAcrossSectorBoundaries) {
    const IsoImage image(test::sample().image);
    const auto eboot = image.find("PSP_GAME/SYSDIR/EBOOT.BIN");
    ASSERT_TRUE(eboot.has_value());
    const Bytes expected = test::read_host_file(test::sample().tree / "PSP_GAME/SYSDIR/EBOOT.BIN");
    ASSERT_EQ(expected.size(), test::kEbootSize);
    struct Case {
        size_t offset;
        size_t length;
    };
    // The ranges are chosen around sector edges. {2047, 2} takes one byte on each side of an edge;
    // {2047, 4098} takes the last byte of sector 0, sectors 1 and 2 whole and the first byte of
    // sector 3. The file is 200 sectors and 777 bytes long, so the range at kEbootSize - 777 is
    // exactly its partly filled last sector.
    const Case cases[] = {
        {0, 1},          {1, kSector - 1},     {kSector - 1, 2},       {kSector, kSector},
        {kSector - 1, 2 * kSector + 2},        {3, 150 * kSector},     {12345, 54321},
        {test::kEbootSize - 1, 1},             {test::kEbootSize - 777, 777}, {0, test::kEbootSize},
    };
    const uint64_t base = uint64_t{eboot->lba} * kSector;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        const Bytes got = read_bytes(image, base + c.offset, c.length);
        ASSERT_EQ(got.size(), c.length);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    }
}

TEST(IsoImage, ReadsRawSectorsAndStopsAtTheEndOfTheImage) {
    const IsoImage image(test::sample().image);
    const Bytes whole = test::read_host_file(test::sample().image);
    const uint64_t size = whole.size();
    ASSERT_EQ(size % kSector, 0u);
    struct Case {
        uint64_t offset;
        size_t length;
        uint64_t expected;
    };
    // A read that crosses the end is shortened: four sectors asked for three sectors before the
    // end give three, and a sector asked for ten bytes before it gives ten. At the end or beyond
    // it the count is 0. With the largest offset, offset + length would wrap round to 2047 and
    // look like a valid range, so that row guards the bounds check against overflow.
    const Case cases[] = {
        {16 * kSector, kSector, kSector},
        {0, 40 * kSector, 40 * kSector},
        {17 * kSector + 5, 3 * kSector, 3 * kSector},
        {size - 3 * kSector, 4 * kSector, 3 * kSector},
        {size - 10, kSector, 10},
        {0, static_cast<size_t>(size) + 100, size},
        {size, kSector, 0},
        {size + 1, 1, 0},
        {std::numeric_limits<uint64_t>::max(), kSector, 0},
        {100, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        const Bytes got = read_bytes(image, c.offset, c.length);
        ASSERT_EQ(got.size(), c.expected);
        // For offsets beyond the end nothing is compared, but the iterator is still formed, and
        // one past end() would be undefined. Clamping to size keeps it valid.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(c.offset, size))));
    }
}

TEST(IsoImage, FindsPathsWithoutRegardToCaseOrSeparators) {
    const IsoImage image(test::sample().image);
    const auto eboot = image.find("PSP_GAME/SYSDIR/EBOOT.BIN");
    ASSERT_TRUE(eboot.has_value());
    EXPECT_EQ(eboot->name, "EBOOT.BIN");
    // Either slash separates, and leading, doubled and trailing ones are ignored, even after a
    // file's name. Position and size are compared because the spelling of the path says nothing
    // about which record was found.
    for (const char* path : {"psp_game/sysdir/eboot.bin", "/psp_game//sysdir/eboot.bin", "PSP_GAME\\SYSDIR\\EBOOT.BIN",
                             "PSP_GAME/SYSDIR/EBOOT.BIN/", "\\\\Psp_Game/\\SysDir//Eboot.Bin\\/"}) {
        SCOPED_TRACE(path);
        const auto found = image.find(path);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->lba, eboot->lba);
        EXPECT_EQ(found->size, eboot->size);
    }
    // None of these may match: a version suffix is not part of a name, "." and ".." are not
    // resolved, a bare name is not searched for in subfolders, and a name must be equal in full,
    // neither shorter nor longer.
    for (const char* path : {"PSP_GAME/SYSDIR/EBOOT.BIN;1", "PSP_GAME/./SYSDIR/EBOOT.BIN",
                             "PSP_GAME/USRDIR/../SYSDIR/EBOOT.BIN", "EBOOT.BIN", "PSP_GAME/SYSDIR/EBOOT", "PSP_GAMES"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(image.find(path).has_value());
    }
    // The search ignores case, but the entry keeps the spelling the disc recorded.
    const auto lower = image.find("MIXEDCASE/LOWERNAME.TXT");
    ASSERT_TRUE(lower.has_value());
    EXPECT_EQ(lower->name, "lowerName.txt");
}

TEST(IsoImage, TheEmptyPathAndASlashAreTheRoot) {
    const IsoImage image(test::sample().image);
    const Bytes whole = test::read_host_file(test::sample().image);
    // ISO 9660 puts the volume descriptor in sector 16 and the root's directory record 156 bytes
    // into it, here at byte 32924. In a record the extent's sector is at offset 2 and its length
    // at offset 10, so the expected values come straight from the raw bytes.
    const size_t root_record = 16 * kSector + 156;
    for (const char* path : {"", "/", "\\", "//"}) {
        SCOPED_TRACE(path);
        const auto root = image.find(path);
        ASSERT_TRUE(root.has_value());
        EXPECT_TRUE(root->is_dir);
        EXPECT_EQ(root->name, "");
        EXPECT_EQ(root->lba, test::get32(whole, root_record + 2));
        EXPECT_EQ(root->size, test::get32(whole, root_record + 10));
        EXPECT_EQ(image.list(path), image.list(""));
    }
}

TEST(IsoImage, ListsOnlyTheDirectChildrenOfADirectory) {
    const IsoImage image(test::sample().image);
    struct Case {
        const char* path;
        std::vector<std::string> names;
    };
    // An empty folder, a file and a path that does not exist all list as empty, so a caller that
    // must tell them apart needs find. "PSP" is there because it is only the beginning of a real
    // name.
    const Case cases[] = {
        {"PSP_GAME", {"PARAM.SFO", "SYSDIR", "USRDIR"}},
        {"psp_game/sysdir/", {"BOOT.BIN", "EBOOT.BIN"}},
        {"", {"A", "EMPTYDIR", "mixedCase", "PSP_GAME", "README.TXT"}},
        {"EMPTYDIR", {}},
        {"README.TXT", {}},
        {"PSP_GAME/SYSDIR/EBOOT.BIN", {}},
        {"NOWHERE", {}},
        {"PSP", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(image.list(c.path), c.names);
    }
    // Each record has 33 bytes before its name and the names have nine characters, so 300 of them
    // take at least 12600 bytes, more than six sectors. The full count shows that the scan goes on
    // from sector to sector.
    EXPECT_EQ(image.list("PSP_GAME/USRDIR/DATA").size(), static_cast<size_t>(test::kDataFiles));
}

TEST(IsoImage, NamesThatDifferOnlyInCaseKeepTheOneRecordedFirst) {
    TempDir dir;
    // The sizes, 3 and 5 bytes, tell which of the two files was kept. The host's file system must
    // itself be case-sensitive, or the second write would land in the first file.
    test::write_file(dir / "tree/Data.bin", test::pattern_bytes(1, 3));
    test::write_file(dir / "tree/DATA.BIN", test::pattern_bytes(2, 5));
    test::make_iso(dir / "tree", dir / "case.iso");
    const IsoImage image(dir / "case.iso");
    // Records are sorted by their bytes, so the upper-case name comes first.
    const auto entry = image.find("data.bin");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, "DATA.BIN");
    EXPECT_EQ(entry->size, 5u);
    EXPECT_EQ(image.list(""), std::vector<std::string>{"DATA.BIN"});
}

// A folder's record followed by a file's of the same name: the folder stays
// with its contents, and nothing is listed under a file.
TEST(IsoImage, AFolderFollowedByAFileOfItsNameStaysAFolder) {
    TempDir dir;
    HandDisc disc(22);
    disc.descriptor(18, kSector);
    // Once the version is cut off and case is ignored, all three records are named SUB. The first
    // one wins, so the root lists a single entry and sector 19 is still read as its folder.
    disc.directory(18, kSector, 18,
                   {Record{19, kSector, true, "SUB"}, Record{21, 4, false, "SUB;1"}, Record{21, 2, false, "sub;1"}});
    disc.directory(19, kSector, 18, {Record{21, 3, false, "INNER.BIN;1"}});
    const IsoImage image(disc.save(dir));
    const auto sub = image.find("SUB");
    ASSERT_TRUE(sub.has_value());
    EXPECT_TRUE(sub->is_dir);
    EXPECT_EQ(sub->lba, 19u);
    EXPECT_EQ(image.list("SUB"), std::vector<std::string>{"INNER.BIN"});
    EXPECT_EQ(image.list(""), std::vector<std::string>{"SUB"});

    // And the other way round: a file first stays a file, without children.
    HandDisc reversed(22);
    reversed.descriptor(18, kSector);
    reversed.directory(18, kSector, 18, {Record{21, 4, false, "SUB;1"}, Record{19, kSector, true, "SUB"}});
    reversed.directory(19, kSector, 18, {Record{21, 3, false, "INNER.BIN;1"}});
    const IsoImage file_first(reversed.save(dir, "reversed.iso"));
    ASSERT_TRUE(file_first.find("SUB").has_value());
    EXPECT_FALSE(file_first.find("SUB")->is_dir);
    EXPECT_TRUE(file_first.list("SUB").empty());
    EXPECT_FALSE(file_first.find("SUB/INNER.BIN").has_value());
}

// ---- refusals --------------------------------------------------------------

TEST(IsoImage, RefusesAFileWithoutAFullVolumeDescriptor) {
    TempDir dir;
    HandDisc good(20);
    good.descriptor(18, kSector);
    good.directory(18, kSector, 18, {});
    struct Case {
        const char* what;
        size_t size;
        const char* signature;
        size_t signature_at;
    };
    // The first four rows carry the right signature and fail by length alone; the fourth, at 34815
    // bytes, is one byte short of a full sector 16. The last two have the full length and fail by
    // signature alone.
    const Case cases[] = {
        {"empty", 0, "CD001", 1},
        {"one sector", kSector, "CD001", 1},
        {"exactly 32768 bytes", 16 * kSector, "CD001", 1},
        {"ends inside sector 16", 16 * kSector + kSector - 1, "CD001", 1},
        {"another signature", 20 * kSector, "CD002", 1},
        {"signature one byte early", 20 * kSector, "CD001", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = good.bytes;
        // Clears the type byte and the five signature bytes after it. Without this the good
        // signature at offset 1 could survive in part beneath the one written below.
        for (int i = 0; i < 6; ++i) {
            bytes[16 * kSector + i] = 0;
        }
        std::copy_n(c.signature, 5, bytes.begin() + 16 * kSector + static_cast<std::ptrdiff_t>(c.signature_at));
        // The cut comes last: the signature is written into the full-size buffer, where sector 16
        // exists for every row.
        bytes.resize(c.size);
        const fs::path path = dir / "bad.iso";
        test::write_file(path, bytes);
        EXPECT_EQ(open_error(path), "Not an ISO9660 image: " + path.string());
    }
}

TEST(IsoImage, RefusesAPathThatDoesNotOpenOrHasNoSize) {
    TempDir dir;
    const fs::path missing = dir / "missing.iso";
    EXPECT_EQ(open_error(missing), "Cannot open disc image: " + missing.string());
    // A folder fails while its size is asked for, and the message is looked at only for that
    // call's name. open_error is not used because it catches a single exception type.
    try {
        IsoImage image(dir.path());
        ADD_FAILURE() << "a folder opened as an image";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("file_size"), std::string::npos) << e.what();
    }
}

// A FIFO named as the disc image would hold the start until something wrote
// to it: it does not open, at once.
TEST(IsoImage, AFifoDoesNotOpenAndIsNotWaitedOn) {
    TempDir dir;
    const test_support::Fifo fifo(dir / "disc.iso");
    std::string error;
    EXPECT_TRUE(fifo.returns_promptly([&] { error = open_error(fifo.path()); }));
    // The message is the same as for a path that does not exist.
    EXPECT_EQ(error, "Cannot open disc image: " + fifo.path().string());
}

// ---- hand-laid records -----------------------------------------------------

TEST(IsoImage, OpensWhateverTheDescriptorTypeByteSays) {
    TempDir dir;
    // The type byte comes just before the signature. The standard gives 1 to the primary
    // descriptor and 255 to the one that ends the list, yet each value here must open.
    for (const uint8_t type : {0, 1, 2, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(type));
        HandDisc disc(20);
        disc.descriptor(18, kSector, type);
        disc.directory(18, kSector, 18, {{19, 10, false, "README.TXT;1"}});
        const IsoImage image(disc.save(dir));
        EXPECT_TRUE(image.find("README.TXT").has_value());
    }
}

TEST(IsoImage, KeepsNamesAsRecordedUpToTheirVersion) {
    TempDir dir;
    HandDisc disc(20);
    disc.descriptor(18, kSector);
    // The sizes 1 to 5 number the records, so a match shows which one was found. A name ends at
    // its first semicolon: "Odd;2;3" becomes "Odd", and "FILE.;1" keeps its dot and is not found
    // as "FILE".
    disc.directory(18, kSector, 18,
                   {{19, 1, false, "README.TXT;1"},
                    {19, 2, false, "DATA"},
                    {19, 3, false, "FILE.;1"},
                    {19, 4, false, "Odd;2;3"},
                    {19, 5, true, "Sub"}});
    const IsoImage image(disc.save(dir));
    struct Case {
        const char* path;
        const char* name;
        uint32_t size;
    };
    const Case found[] = {
        {"readme.txt", "README.TXT", 1}, {"/README.TXT", "README.TXT", 1}, {"\\README.TXT", "README.TXT", 1},
        {"README.TXT/", "README.TXT", 1}, {"DATA", "DATA", 2},             {"file.", "FILE.", 3},
        {"ODD", "Odd", 4},                {"sub", "Sub", 5},
    };
    for (const auto& c : found) {
        SCOPED_TRACE(c.path);
        const auto entry = image.find(c.path);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->name, c.name);
        EXPECT_EQ(entry->size, c.size);
    }
    for (const char* path : {"README.TXT;1", "FILE", "ODD;2"}) {
        EXPECT_FALSE(image.find(path).has_value()) << path;
    }
    EXPECT_EQ(image.list(""), (std::vector<std::string>{"DATA", "FILE.", "Odd", "README.TXT", "Sub"}));
}

TEST(IsoImage, ARecordLengthOfZeroSkipsTheRestOfItsSectorAndAShortOneEndsTheDirectory) {
    TempDir dir;
    HandDisc disc(24);
    // The root spans sectors 18 to 20. Sector 18 tests the zero length, sector 19 the short one,
    // and sector 20 shows that after a short record even the next sector is not read.
    disc.descriptor(18, 3 * kSector);
    size_t at = disc.directory(18, 3 * kSector, 18, {{21, 1, false, "A"}, {21, 1, false, "B"}});
    at += 2;  // a zero length byte in the middle of the sector
    // HIDDEN starts two bytes after B's end, so the byte where the scan expects the next length
    // stays zero. The scan then goes on at sector 19, where C is.
    disc.put_record(at, {21, 1, false, "HIDDEN"});
    at = disc.put_record(19 * size_t{kSector}, {21, 1, false, "C"});
    at = disc.put_record(at, {21, 1, false, "D"});
    // A record needs 33 bytes before its name, so a length of 20 cannot be right. Unlike a zero
    // length, it gives no place to go on from.
    at = disc.put_record(at, {21, 1, false, "SHORT", 20});
    disc.put_record(at, {21, 1, false, "AFTER"});
    disc.put_record(20 * size_t{kSector}, {21, 1, false, "NEXTSECTOR"});
    const IsoImage image(disc.save(dir));
    EXPECT_EQ(image.list(""), (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST(IsoImage, ARecordThatRunsPastItsExtentEndsTheDirectory) {
    TempDir dir;
    HandDisc disc(20);
    // The directory's length is 200 bytes, well inside its sector, so B is stopped by the
    // directory's own end and not by a sector edge.
    disc.descriptor(18, 200);
    // "." and ".." take 68 bytes; A takes 34 more; B would reach byte 236.
    disc.directory(18, 200, 18, {{19, 1, false, "A"}, {19, 1, false, "B", 134}});
    const IsoImage image(disc.save(dir));
    EXPECT_EQ(image.list(""), std::vector<std::string>{"A"});
}

TEST(IsoImage, ANameLongerThanItsRecordIsLeftOut) {
    TempDir dir;
    HandDisc disc(20);
    disc.descriptor(18, kSector);
    size_t at = disc.directory(18, kSector, 18, {{19, 1, false, "A"}});
    // The name has 19 characters and needs 33 + 19 = 52 bytes, but the record claims 40. Only this
    // entry is dropped: its length still leads to B.
    at = disc.put_record(at, {19, 1, false, "TOOLONGFORTHERECORD", 40});
    disc.put_record(at, {19, 1, false, "B"});
    const IsoImage image(disc.save(dir));
    EXPECT_EQ(image.list(""), (std::vector<std::string>{"A", "B"}));
}

TEST(IsoImage, SkipsADirectoryWhoseExtentTheImageDoesNotHoldInFull) {
    TempDir dir;
    HandDisc disc(22);
    disc.descriptor(18, kSector);
    // The image has sectors 0 to 21. CUT would need 19 to 22, PAST begins just after the end and
    // FAR lies far beyond it; only WHOLE fits. All four stay listed, since their records in the
    // root are sound.
    disc.directory(18, kSector, 18,
                   {{19, 4 * kSector, true, "CUT"},
                    {22, kSector, true, "PAST"},
                    {0xFFFFFFFF, kSector, true, "FAR"},
                    {20, kSector, true, "WHOLE"}});
    // INCUT sits in sector 19, which the image does hold. CUT listing as empty therefore shows
    // that a cut directory is not read even in part.
    disc.directory(19, 4 * kSector, 18, {{21, 1, false, "INCUT"}});
    disc.directory(20, kSector, 18, {{21, 1, false, "INWHOLE"}});
    const IsoImage image(disc.save(dir));
    EXPECT_EQ(image.list(""), (std::vector<std::string>{"CUT", "FAR", "PAST", "WHOLE"}));
    EXPECT_TRUE(image.list("CUT").empty());
    EXPECT_EQ(image.list("WHOLE"), std::vector<std::string>{"INWHOLE"});
    EXPECT_EQ(image.find("FAR")->lba, 0xFFFFFFFFu);
}

TEST(IsoImage, ListsDirectoriesDownToSixteenLevelsBelowTheRoot) {
    TempDir dir;
    constexpr uint32_t kLevels = 19;
    // Directories take sectors 18 to 36, and the one sector more gives the deepest record, D19, an
    // extent inside the image. What ends the search is then the depth limit and not a missing
    // extent.
    HandDisc disc(18 + kLevels + 1);
    disc.descriptor(18, kSector);
    for (uint32_t level = 0; level < kLevels; ++level) {
        const uint32_t lba = 18 + level;
        disc.directory(lba, kSector, level == 0 ? lba : lba - 1,
                       {{lba + 1, kSector, true, "D" + std::to_string(level + 1)}, {lba, 7, false, "F"}});
    }
    const IsoImage image(disc.save(dir));
    std::string path;
    for (uint32_t level = 1; level <= kLevels; ++level) {
        path += "/D" + std::to_string(level);
        SCOPED_TRACE(path);
        // Level k is read by the scan of level k - 1, which runs at depth k - 1.
        EXPECT_EQ(image.find(path).has_value(), level <= 17);
        // D16 is the last folder whose contents are read, so its F is found and so is the record
        // of D17. D17 itself is not scanned: its F and everything below are missing.
        EXPECT_EQ(image.find(path + "/F").has_value(), level <= 16);
    }
}

}  // namespace
}  // namespace kelvane
