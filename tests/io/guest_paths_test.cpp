/*
 * Tests the way from a guest path to an open file record. The first tests feed tables of text to
 * the parsers for paths, numbers and raw sector ranges, which touch no files. The next group
 * builds a memory-stick folder with links leading in and out of it and checks that neither the
 * path lookup nor an open gets outside. The rest opens, seeks, filters and reads through the
 * descriptor table, looking into the shared I/O state for the effects. Many tables share one
 * fixture state across their rows, so there the order of the rows matters.
 */
#include "io/guest_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/open_files.h"
#include "tests/io/io_state_fixture.h"

namespace kelvane {
namespace {

using test::Bytes;
using test::IoStateTest;
using test::kSector;
namespace fs = std::filesystem;

// Opens and seeks return 64-bit numbers. Going through int32_t first copies the sign, so an error
// constant with its top bit set becomes the negative number those calls return.
constexpr int64_t code(uint32_t error) { return static_cast<int32_t>(error); }

// ---- the grammar of guest paths -------------------------------------------

TEST(GuestPath, ParsesDevicesComponentsAndTheCurrentDirectory) {
    struct Case {
        const char* text;
        // The current directory the text is resolved against; an empty one stands for the root of
        // the disc.
        const char* cwd;
        GuestDevice device;
        const char* path;
    };
    // Device names match in any case, and an unknown or empty name before the colon gives `other`.
    // In the first row the empty and "." components drop out and ".." removes X, which leaves
    // PSP/SAVEDATA/Y. A path with its own device ignores the current directory. One that starts
    // with a slash or backslash keeps that directory's device but drops its folder, and any other
    // is appended to it, so ".." in PSP_GAME/USRDIR gives PSP_GAME.
    const Case cases[] = {
        {"ms0:/PSP//SAVEDATA/./X/../Y", "", GuestDevice::memory_stick, "PSP/SAVEDATA/Y"},
        {"disc0:", "", GuestDevice::disc, ""},
        {"DISC0:\\PSP_GAME\\SYSDIR\\..\\USRDIR\\DATA.BIN", "", GuestDevice::disc, "PSP_GAME/USRDIR/DATA.BIN"},
        {"PSP_GAME/PARAM.SFO", "", GuestDevice::disc, "PSP_GAME/PARAM.SFO"},
        {"", "", GuestDevice::disc, ""},
        {"umd0:a", "", GuestDevice::disc, "a"},
        {"Umd1:/a", "", GuestDevice::disc, "a"},
        {"isofs0:/a/", "", GuestDevice::disc, "a"},
        {"FATMS0:/Save", "", GuestDevice::memory_stick, "Save"},
        {"host0:/x", "", GuestDevice::other, "x"},
        {"ms:/x", "", GuestDevice::other, "x"},
        {":/x", "", GuestDevice::other, "x"},
        // ".." never climbs above the device's root.
        {"ms0:/../../etc/passwd", "", GuestDevice::memory_stick, "etc/passwd"},
        {"ms0:a/b/../../../c", "", GuestDevice::memory_stick, "c"},
        {"DATA.BIN", "ms0:/PSP/SAVEDATA", GuestDevice::memory_stick, "PSP/SAVEDATA/DATA.BIN"},
        {"/X", "ms0:/PSP/SAVEDATA", GuestDevice::memory_stick, "X"},
        {"\\X", "ms0:/PSP/SAVEDATA", GuestDevice::memory_stick, "X"},
        {"", "ms0:/PSP", GuestDevice::memory_stick, "PSP"},
        {"..", "disc0:/PSP_GAME/USRDIR", GuestDevice::disc, "PSP_GAME"},
        {"umd0:/a", "ms0:/PSP", GuestDevice::disc, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + c.cwd);
        const GuestPath parsed = parse_guest_path(c.text, c.cwd);
        EXPECT_EQ(parsed.device, c.device);
        EXPECT_EQ(parsed.path, c.path);
    }
}

TEST(GuestPath, ReadsNumbersInDecimalOrAfter0xInHexadecimal) {
    struct Case {
        const char* text;
        std::optional<uint64_t> value;
    };
    // The whole text must be a number, so "12a" fails instead of giving 12, and so does a prefix
    // without digits. Hexadecimal digits may be in either case, but the x of the prefix must be
    // small. UINT64_MAX is the largest value accepted; one more in either base gives no value
    // rather than wrapping around to 0.
    const Case cases[] = {
        {"0", 0},
        {"2048", 2048},
        {"0x10", 16},
        {"0xAbC", 0xABC},
        {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"0x10000000000000000", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"12a", std::nullopt},
        {"0X10", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_number(c.text), c.value);
    }
}

TEST(GuestPath, FindsRawSectorRangesInAnyCase) {
    struct Case {
        const char* path;
        bool found;
        // A sector number, while the size next to it is in bytes.
        uint64_t first;
        uint64_t size;
    };
    // Both numbers may be decimal or hexadecimal: 0x10 and 16 name the same sector, 0x800 and 2048
    // the same size. A size of 0 is still a valid range. The name has to begin with the marker and
    // carry both numbers.
    const Case cases[] = {
        {"sce_lbn0x10_size0x800", true, 16, 2048},
        {"SCE_LBN16_SIZE2048", true, 16, 2048},
        {"sce_lbn0_size0", true, 0, 0},
        {"sce_lbn0x10_sizeX", false, 0, 0},
        {"sce_lbn_size0x800", false, 0, 0},
        {"sce_lbn0x10", false, 0, 0},
        {"x_sce_lbn0x10_size1", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto range = parse_sector_range(c.path);
        // Fatal, since the fields below are read through the optional.
        ASSERT_EQ(range.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(range->first_sector, c.first);
            EXPECT_EQ(range->size, c.size);
        }
    }
}

// ---- containment in the memory-stick folder --------------------------------

class MemoryStickContainment : public IoStateTest {
protected:
    void SetUp() override {
        IoStateTest::SetUp();
        // The outside folder sits next to the memory-stick folder, which is what lets the relative
        // link "../outside" reach it.
        fs::create_directories(outside());
        test::write_file(outside() / "secret", secret);
        fs::create_directories(ms_root() / "PSP/SAVEDATA");
        // The target of the links that stay inside, which must keep working.
        test::write_file(ms_root() / "PSP/SAVEDATA/own.bin", Bytes{1, 2, 3});
        fs::create_symlink(outside(), ms_root() / "out_dir");
        fs::create_symlink(outside() / "secret", ms_root() / "out_file");
        // The target does not exist. An open that followed this link with the create flag would
        // make the file outside, which the listing would show.
        fs::create_symlink(outside() / "new_file", ms_root() / "dangling");
        fs::create_symlink("../outside", ms_root() / "up_dir");
        fs::create_symlink(ms_root() / "PSP", ms_root() / "in_dir");
        // A relative link is resolved from the folder that holds it, here PSP, so this one leads
        // to PSP/SAVEDATA/own.bin.
        fs::create_symlink("SAVEDATA/own.bin", ms_root() / "PSP/in_file");
    }

    fs::path outside() const { return dir / "outside"; }

    // Everything the outside folder holds, so a test sees any file made there.
    std::vector<std::string> outside_listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(outside())) {
            names.push_back(fs::relative(entry.path(), outside()).string());
        }
        // Directory iteration has no fixed order; sorting makes two listings comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Kept as a member so that a test can compare the file with it afterwards and notice a
    // truncated or overwritten one.
    const Bytes secret = test::pattern_bytes(7, 100);
};

TEST_F(MemoryStickContainment, RefusesComponentsThatLeaveTheFolder) {
    struct Case {
        const char* path;
        bool inside;
    };
    // These paths have no device and go to the check unparsed, so it must refuse ".." by itself,
    // without the parser's clamping at the root. A path need not exist to count as inside. An
    // absolute path is refused, and so is a colon in any component, as in "PSP/c:x". Links are
    // judged by where they lead: in_dir passes and out_dir does not.
    const Case cases[] = {
        {"PSP/SAVEDATA/own.bin", true},
        {"PSP/SAVEDATA/missing/deeper.bin", true},
        {"", true},
        {"..", false},
        {"PSP/../../x", false},
        {"/etc/passwd", false},
        {"C:/Windows", false},
        {"PSP/c:x", false},
        {"out_dir", false},
        {"out_dir/secret", false},
        {"out_file", false},
        {"dangling", false},
        {"up_dir/secret", false},
        {"in_dir/SAVEDATA/own.bin", true},
        {"PSP/in_file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto host = host_path_for(c.path);
        ASSERT_EQ(host.has_value(), c.inside);
        if (c.inside) {
            // The result is the path as given under the root, with inner links left unresolved.
            // The empty path needs its own case because appending an empty path would add a
            // trailing separator, which makes the two paths compare as different.
            EXPECT_EQ(*host, *c.path == '\0' ? ms_root() : ms_root() / c.path);
        }
    }
}

TEST_F(MemoryStickContainment, NoMemoryStickFolderMeansNoHostPath) {
    // An empty root stands for having no memory stick at all.
    io_state().ms_root.clear();
    EXPECT_FALSE(host_path_for("PSP/SAVEDATA/own.bin").has_value());
    EXPECT_EQ(open_guest_file("ms0:/x.bin", kIoOpenWrite | kIoOpenCreate), code(kIoErrorNoSuchFile));
    // Joining an empty root with "x.bin" would give a relative path, and the open would then
    // create the file in the working directory of the test process.
    EXPECT_FALSE(fs::exists("x.bin"));
}

TEST_F(MemoryStickContainment, GuestOpensNeverReachOrMakeHostFilesOutside) {
    constexpr uint32_t kRead = kIoOpenRead;
    // Create and truncate together make a slip visible in both ways: as a new file outside or as
    // an emptied one.
    constexpr uint32_t kWriteCreate = kIoOpenRead | kIoOpenWrite | kIoOpenCreate | kIoOpenTruncate;
    struct Case {
        const char* path;
        uint32_t flags;
        bool opens;
    };
    // The climbing path differs from the rest. The parser drops its "..", which leaves
    // outside/secret below the memory-stick folder, and no such file exists there. The last two
    // rows show that links staying inside still open.
    const Case cases[] = {
        {"ms0:/out_file", kRead, false},
        {"ms0:/out_file", kWriteCreate, false},
        {"ms0:/out_dir/secret", kRead, false},
        {"ms0:/out_dir/made.bin", kWriteCreate, false},
        {"ms0:/out_dir/folder/made.bin", kWriteCreate, false},
        {"ms0:/dangling", kWriteCreate, false},
        {"ms0:/up_dir/secret", kRead, false},
        {"ms0:/up_dir/made.bin", kWriteCreate, false},
        {"ms0:/../outside/secret", kRead, false},
        {"ms0:/in_dir/SAVEDATA/own.bin", kRead, true},
        {"ms0:/PSP/in_file", kRead, true},
    };
    // Taken before the opens, so that the comparison at the end shows any name added or removed.
    const std::vector<std::string> before = outside_listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int64_t fd = open_guest_file(c.path, c.flags);
        if (c.opens) {
            EXPECT_GE(fd, 3);
        } else {
            // To the game, a refused link looks just like a missing file.
            EXPECT_EQ(fd, code(kIoErrorNoSuchFile));
        }
    }
    EXPECT_EQ(outside_listing(), before);
    // The listing holds names only, so the contents are compared on their own.
    EXPECT_EQ(test::read_host_file(outside() / "secret"), secret);
    // The climbing path lands inside the folder, where it names nothing.
    EXPECT_FALSE(fs::exists(ms_root() / "outside"));
}

TEST_F(MemoryStickContainment, ALinkSwappedInAfterTheCheckIsStillRefused) {
    // The open itself confines every step, so a folder that becomes a link
    // between the check of the path and the open cannot lead out.
    fs::create_directories(ms_root() / "later");
    // While "later" is a real folder the check accepts the path. That answer is out of date once
    // the folder is replaced below.
    const auto host = host_path_for("later/made.bin");
    ASSERT_TRUE(host.has_value());
    // The folder has to be empty for this to work, since fs::remove does not delete a folder with
    // entries.
    fs::remove(ms_root() / "later");
    fs::create_symlink(outside(), ms_root() / "later");
    // Write and create are both set, so an open that did follow the link would leave made.bin in
    // the outside folder.
    HostFile::Mode mode;
    mode.write = true;
    mode.create = true;
    // The root and the path below it are passed separately, which lets the open tell the trusted
    // start from the steps it must confine.
    EXPECT_FALSE(HostFile::open_beneath(ms_root(), "later/made.bin", mode).has_value());
    EXPECT_FALSE(fs::exists(outside() / "made.bin"));
}

// ---- opening and seeking ---------------------------------------------------

using OpenFileTable = IoStateTest;

TEST_F(OpenFileTable, OpensDiscPathsRangesAndTheWholeDisc) {
    use_sample_disc();
    const uint64_t sectors = fs::file_size(test::sample().image) / kSector;
    // The executable's place on the disc is looked up in the image, so the table does not depend
    // on how the sample disc was laid out.
    const auto eboot = io_state().image->find("PSP_GAME/SYSDIR/EBOOT.BIN");
    ASSERT_TRUE(eboot.has_value());
    struct Case {
        const char* path;
        OpenFileKind kind;
        bool sector_mode;
        // 0 means that the offset is not compared, either because it is 0 or because the row has
        // no fixed value for it.
        uint64_t disc_offset;
        // In sectors when sector_mode is set, otherwise in bytes. It is not compared for a folder.
        uint64_t size;
    };
    // Three spellings of an empty disc path open the whole disc in sector mode. A raw range is
    // addressed in bytes instead: sector 16 starts at 16 * 2048 = 32768 and the file is 2048 bytes
    // long.
    const Case cases[] = {
        {"", OpenFileKind::disc, true, 0, sectors},
        {"disc0:", OpenFileKind::disc, true, 0, sectors},
        {"umd0:/", OpenFileKind::disc, true, 0, sectors},
        {"disc0:/sce_lbn0x10_size0x800", OpenFileKind::disc, false, 16 * kSector, 2048},
        {"disc0:/SCE_LBN16_SIZE2048", OpenFileKind::disc, false, 16 * kSector, 2048},
        {"DISC0:\\PSP_GAME\\USRDIR\\..\\SYSDIR\\EBOOT.BIN", OpenFileKind::disc, false,
         uint64_t{eboot->lba} * kSector, test::kEbootSize},
        {"PSP_GAME/PARAM.SFO", OpenFileKind::disc, false, 0, 400},
        {"disc0:/PSP_GAME/USRDIR", OpenFileKind::directory, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int64_t fd = open_guest_file(c.path, kIoOpenRead);
        ASSERT_GE(fd, 3);
        const OpenFile* file = find_open_file(static_cast<uint32_t>(fd));
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->kind, c.kind);
        // The record keeps the path as the game wrote it, with its own case, backslashes and "..".
        EXPECT_EQ(file->path, c.path);
        EXPECT_EQ(file->sector_mode, c.sector_mode);
        EXPECT_EQ(file->position, 0u);
        if (c.disc_offset != 0) {
            EXPECT_EQ(file->disc_offset, c.disc_offset);
        }
        if (c.kind == OpenFileKind::disc) {
            EXPECT_EQ(file->size, c.size);
        }
    }
}

TEST_F(OpenFileTable, RefusesWhatNamesNoFileOrNoDevice) {
    struct Case {
        const char* path;
        bool with_disc;
        int64_t result;
    };
    // The two errors tell apart what is missing. An unknown device name, or a disc path with no
    // disc in place, gives no such device. A path on a present device that names nothing gives no
    // such file. A range with a malformed size ends up there as well, and so does the root of the
    // memory stick, although a folder on the disc can be opened.
    const Case cases[] = {
        {"disc0:/NOPE.BIN", true, code(kIoErrorNoSuchFile)},
        {"disc0:/sce_lbn0x10_sizeX", true, code(kIoErrorNoSuchFile)},
        {"host0:/x", true, code(kIoErrorNoSuchDevice)},
        {"ms:/x", true, code(kIoErrorNoSuchDevice)},
        {"disc0:/x", false, code(kIoErrorNoSuchDevice)},
        {"disc0:", false, code(kIoErrorNoSuchDevice)},
        {"ms0:/missing.bin", false, code(kIoErrorNoSuchFile)},
        {"ms0:/", false, code(kIoErrorNoSuchFile)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Takes away the disc a previous row may have set, so that with_disc alone decides.
        io_state().image.reset();
        if (c.with_disc) {
            use_sample_disc();
        }
        // Read afresh in each row, so the check holds whatever number the counter has reached.
        const uint32_t next = io_state().next_fd;
        EXPECT_EQ(open_guest_file(c.path, kIoOpenRead), c.result);
        EXPECT_EQ(io_state().next_fd, next) << "a failed open consumes no descriptor";
    }
    EXPECT_TRUE(io_state().files.empty());
}

TEST_F(OpenFileTable, DescriptorsOnlyCountUp) {
    use_sample_disc();
    const int64_t first = open_guest_file("disc0:", kIoOpenRead);
    const int64_t second = open_guest_file("disc0:", kIoOpenRead);
    ASSERT_GE(first, 3);
    EXPECT_EQ(second, first + 1);
    // The call returns how many records it ended: 1 the first time, 0 once the descriptor is gone.
    EXPECT_EQ(close_guest_file(static_cast<uint32_t>(first)), 1u);
    EXPECT_EQ(close_guest_file(static_cast<uint32_t>(first)), 0u);
    // A closed number is not handed out again. If the first two opens gave 3 and 4, closing 3
    // makes the next open give 5, so an old descriptor cannot come to name a newer file.
    EXPECT_EQ(open_guest_file("disc0:", kIoOpenRead), second + 1);
}

TEST_F(OpenFileTable, OpensMemoryStickFilesByTheirFlags) {
    test::write_file(ms_root() / "old.bin", Bytes{1, 2, 3, 4});
    struct Case {
        const char* path;
        uint32_t flags;
        bool opens;
        uint64_t size;
        bool exists_after;
    };
    // In these flags 1 is read, 2 write, 0x200 create and 0x400 truncate. The old.bin rows must
    // stay in this order: the first two expect its 4 bytes, and the last one, with 0x0602, empties
    // it.
    const Case cases[] = {
        // Write and create, in folders that do not exist yet.
        {"ms0:/PSP/SAVEDATA/NEW/DATA.BIN", 0x0202, true, 0, true},
        // Read-only with create does not create.
        {"ms0:/absent.bin", 0x0201, false, 0, false},
        {"ms0:/absent.bin", 0x0002, false, 0, false},
        {"ms0:/old.bin", 0x0001, true, 4, true},
        {"ms0:/old.bin", 0x0003, true, 4, true},
        {"ms0:/old.bin", 0x0602, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
        const int64_t fd = open_guest_file(c.path, c.flags);
        // Drops the five characters of "ms0:/" to get the path below the folder.
        const fs::path host = ms_root() / std::string(c.path).substr(5);
        if (!c.opens) {
            EXPECT_EQ(fd, code(kIoErrorNoSuchFile));
        } else {
            ASSERT_GE(fd, 3);
            const OpenFile* file = find_open_file(static_cast<uint32_t>(fd));
            EXPECT_EQ(file->kind, OpenFileKind::memory_stick);
            EXPECT_EQ(file->size, c.size);
            // Compares with the host file as well, since truncating has to happen at the open and
            // not at a later write.
            EXPECT_EQ(fs::file_size(host), c.size);
        }
        EXPECT_EQ(fs::exists(host), c.exists_after);
    }
}

TEST_F(OpenFileTable, SeeksFromTheStartThePositionOrTheEnd) {
    test::write_file(ms_root() / "ten.bin", Bytes(10));
    test::write_file(ms_root() / "empty.bin", Bytes{});
    const uint32_t ten = static_cast<uint32_t>(open_guest_file("ms0:/ten.bin", kIoOpenRead));
    const uint32_t empty = static_cast<uint32_t>(open_guest_file("ms0:/empty.bin", kIoOpenRead));
    struct Case {
        uint32_t fd;
        int64_t offset;
        uint32_t whence;
        int64_t result;
        uint64_t position_after;
    };
    // The position carries over from row to row: 4, then 4 + 3 = 7, then 10 - 1 = 9, then 10 + 5 =
    // 15, as seeking past the end is allowed. From there -16 would give -1 and INT64_MAX would
    // overflow; both are refused and leave 15 in place, as does the unknown whence 3.
    const Case cases[] = {
        {ten, 4, 0, 4, 4},
        {ten, 3, 1, 7, 7},
        {ten, -1, 2, 9, 9},
        {ten, 5, 2, 15, 15},
        {ten, -16, 1, code(kIoErrorInvalidArgument), 15},
        {ten, 0, 3, code(kIoErrorInvalidArgument), 15},
        {ten, INT64_MAX, 1, code(kIoErrorInvalidArgument), 15},
        {empty, -1, 2, code(kIoErrorInvalidArgument), 0},
        {999, 0, 0, code(kIoErrorBadDescriptor), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " whence " + std::to_string(c.whence));
        EXPECT_EQ(io_lseek(c.fd, c.offset, c.whence), c.result);
        // Descriptor 999 has no record, so its row checks the result alone.
        if (const OpenFile* file = find_open_file(c.fd)) {
            EXPECT_EQ(file->position, c.position_after);
        }
    }
}

// ---- raw reads and filters -------------------------------------------------

// Presents `content` in place of the file's own bytes.
class BytesFilter : public hle_extension::FileFilter {
public:
    explicit BytesFilter(Bytes content) : content_(std::move(content)) {}
    uint64_t size() override { return content_.size(); }
    // Follows the same rule at the end as a file does: fewer bytes when less is left, 0 at or past
    // the end. With 5 bytes of content, offset 3 and length 10 give 2. The early return also keeps
    // the subtraction from wrapping around.
    uint64_t read(uint64_t offset, uint8_t* dst, uint64_t len) override {
        if (offset >= content_.size()) {
            return 0;
        }
        const uint64_t n = std::min<uint64_t>(len, content_.size() - offset);
        std::copy_n(content_.begin() + static_cast<std::ptrdiff_t>(offset), n, dst);
        return n;
    }

private:
    Bytes content_;
};

TEST_F(OpenFileTable, RawReadsGiveTheStoredBytesEvenUnderAFilter) {
    use_sample_disc();
    const Bytes odd = disc_file("PSP_GAME/USRDIR/OVER.BIN");
    const uint32_t fd = static_cast<uint32_t>(open_guest_file("disc0:/PSP_GAME/USRDIR/OVER.BIN", kIoOpenRead));
    // The filter claims 20480 bytes of 0xAA, so both a raw read that went through it and one
    // bounded by its size would be noticed.
    ASSERT_TRUE(set_open_file_filter(fd, std::make_shared<BytesFilter>(Bytes(10 * kSector, 0xAA))));
    EXPECT_EQ(find_open_file(fd)->size, 10 * kSector);

    // Larger than what is left of the file, so the file's end sets the count and not the buffer.
    Bytes buffer(3 * kSector, 0);
    const uint64_t got = read_open_file(fd, 5, buffer);
    ASSERT_EQ(got, odd.size() - 5) << "bounded by the size before the filter";
    EXPECT_TRUE(std::equal(odd.begin() + 5, odd.end(), buffer.begin()));
    // The offset is an argument here, so these reads do not depend on the descriptor's position.
    // An offset at the end and an unknown descriptor both give 0 bytes rather than an error code.
    EXPECT_EQ(read_open_file(fd, odd.size(), buffer), 0u);
    EXPECT_EQ(read_open_file(999, 0, buffer), 0u);

    // A null filter takes the current one off and brings back the file's own size.
    ASSERT_TRUE(set_open_file_filter(fd, nullptr));
    EXPECT_EQ(find_open_file(fd)->size, odd.size());
}

TEST_F(OpenFileTable, FiltersAttachOnlyToFiles) {
    use_sample_disc();
    test::write_file(ms_root() / "save.bin", Bytes(33));
    const auto filter = std::make_shared<BytesFilter>(Bytes(5));
    const uint32_t whole = static_cast<uint32_t>(open_guest_file("disc0:", kIoOpenRead));
    const uint32_t folder = static_cast<uint32_t>(open_guest_file("disc0:/PSP_GAME", kIoOpenRead));
    const uint32_t save = static_cast<uint32_t>(open_guest_file("ms0:/save.bin", kIoOpenRead));
    // The whole disc, a folder and an unknown descriptor are refused; files on the memory stick
    // take a filter just as disc files do.
    EXPECT_FALSE(set_open_file_filter(whole, filter));
    EXPECT_FALSE(set_open_file_filter(folder, filter));
    EXPECT_FALSE(set_open_file_filter(999, filter));
    // Removing a filter that was never there changes nothing.
    EXPECT_TRUE(set_open_file_filter(save, nullptr));
    EXPECT_EQ(find_open_file(save)->size, 33u);
    EXPECT_TRUE(set_open_file_filter(save, filter));
    EXPECT_EQ(find_open_file(save)->size, 5u);
    // Replaces the 5-byte filter with one of 7 bytes. raw_size must stay 33 and not become 5, or
    // removing the filter would restore the wrong size.
    EXPECT_TRUE(set_open_file_filter(save, std::make_shared<BytesFilter>(Bytes(7))));
    EXPECT_EQ(find_open_file(save)->raw_size, 33u) << "the size before the first filter";
    EXPECT_TRUE(set_open_file_filter(save, nullptr));
    EXPECT_EQ(find_open_file(save)->size, 33u);
}

TEST_F(OpenFileTable, ReadsAWholeGuestPathInOneCall) {
    use_sample_disc();
    const Bytes sfo = disc_file("PSP_GAME/PARAM.SFO");
    Bytes buffer(256);
    // The file holds 400 bytes, so from offset 300 there are 100 left for the 256-byte buffer. The
    // count returned is what was copied, and the rest of the buffer is not compared.
    EXPECT_EQ(read_guest_file("disc0:/PSP_GAME/PARAM.SFO", 300, buffer), 100);
    EXPECT_TRUE(std::equal(sfo.begin() + 300, sfo.end(), buffer.begin()));
    // This is 0x80010002 read as a signed 32-bit number, written out so that the value itself is
    // pinned and not just the name of a constant.
    EXPECT_EQ(read_guest_file("disc0:/MISSING", 0, buffer), -2147418110);
    // Neither the read that worked nor the one that failed leaves a record in the descriptor
    // table.
    EXPECT_TRUE(io_state().files.empty());
}

}  // namespace
}  // namespace kelvane
