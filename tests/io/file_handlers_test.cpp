// The file and directory handlers: status and directory-entry records byte
// for byte, open and close, seeks, the current directory, listings of the
// disc and the memory stick, and making, removing and renaming on the
// memory stick without ever reaching a host file outside its folder.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "io/file_handlers.h"
#include "io/iso_image.h"
#include "tests/io/guest_io_fixture.h"
#include "tests/io/io_handler_fixture.h"

namespace kelvane::test {
namespace {

constexpr uint32_t kRecord = 0x09810000;
constexpr uint8_t kUntouched = 0xAA;

uint16_t get16(const Bytes& bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint64_t get64(const Bytes& bytes, size_t at) { return get32(bytes, at) | uint64_t{get32(bytes, at + 4)} << 32; }

class FileHandlers : public IoHandlerTest {
protected:
    // The record area, filled with a byte no handler writes.
    Bytes fill_record_area(uint32_t size = 400) {
        Bytes fill(size, kUntouched);
        memory().copy_in(kRecord, fill);
        return fill;
    }

    Bytes guest_bytes(uint32_t address, uint32_t size) {
        Bytes bytes(size);
        memory().copy_out(address, bytes);
        return bytes;
    }

    // Everything sceIoDread hands out for a descriptor, by name.
    struct Listed {
        bool is_dir;
        uint64_t size;
        uint32_t lba;
    };
    std::vector<std::pair<std::string, Listed>> read_listing(uint32_t fd) {
        std::vector<std::pair<std::string, Listed>> out;
        for (int guard = 0; guard < 10000; ++guard) {
            const uint32_t got = call("sceIoDread", {fd, kRecord});
            if (got != 1) {
                EXPECT_EQ(got, 0u);
                break;
            }
            const Bytes record = guest_bytes(kRecord, kDirEntryWrittenSize);
            const std::string name(reinterpret_cast<const char*>(&record[kDirEntryNameOffset]));
            out.push_back({name, {get32(record, 0) == kStatModeDirectory, get64(record, 8), get32(record, 64)}});
        }
        return out;
    }

    fs::path ms(const std::string& relative) const { return ms_root() / relative; }
};

// --- records ---

class StatRecord : public FileHandlers {
protected:
    void SetUp() override {
        FileHandlers::SetUp();
        const char* tz = std::getenv("TZ");
        saved_tz = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_tz) {
            setenv("TZ", saved_tz->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        FileHandlers::TearDown();
    }
    std::optional<std::string> saved_tz;
};

// 2023-11-14 22:13:20 UTC.
constexpr std::time_t kMoment = 1700000000;

void expect_moment(const Bytes& record, size_t at) {
    EXPECT_EQ(get16(record, at), 2023);
    EXPECT_EQ(get16(record, at + 2), 11);
    EXPECT_EQ(get16(record, at + 4), 14);
    EXPECT_EQ(get16(record, at + 6), 22);
    EXPECT_EQ(get16(record, at + 8), 13);
    EXPECT_EQ(get16(record, at + 10), 20);
    EXPECT_EQ(get32(record, at + 12), 0u);
}

TEST_F(StatRecord, IsLaidOutByteForByte) {
    struct Case {
        bool is_dir;
        uint64_t size;
        uint32_t lba;
        uint32_t mode;
        uint32_t attributes;
    };
    const Case cases[] = {
        {true, 0, 0, 0x11FF, 0x17},
        {false, 1234, 77, 0x21FF, 0x27},
        {false, 0x123456789ABull, 0xFFFFFFFF, 0x21FF, 0x27},
    };
    for (const Case& c : cases) {
        fill_record_area();
        ASSERT_TRUE(write_stat_record(memory(), kRecord, c.is_dir, c.size, c.lba, kMoment));
        const Bytes record = guest_bytes(kRecord, 120);
        EXPECT_EQ(get32(record, 0), c.mode);
        EXPECT_EQ(get32(record, 4), c.attributes);
        EXPECT_EQ(get64(record, 8), c.size);
        expect_moment(record, 16);
        expect_moment(record, 32);
        expect_moment(record, 48);
        EXPECT_EQ(get32(record, 64), c.lba);
        for (size_t i = 68; i < kStatRecordSize; ++i) {
            EXPECT_EQ(record[i], 0) << "byte " << i;
        }
        for (size_t i = kStatRecordSize; i < record.size(); ++i) {
            EXPECT_EQ(record[i], kUntouched) << "byte " << i;
        }
    }
}

TEST_F(StatRecord, DirectoryEntryNameFieldIsCutAt256Bytes) {
    struct Case {
        size_t length;
        bool terminated;
    };
    for (const Case& c : {Case{5, true}, Case{255, true}, Case{256, false}, Case{300, false}}) {
        fill_record_area();
        std::string name(c.length, 'n');
        name.front() = 'A';
        ASSERT_TRUE(write_dir_entry_record(memory(), kRecord, DirEntry{name, false, 9, 3}, kMoment));
        const Bytes record = guest_bytes(kRecord, 400);
        EXPECT_EQ(get32(record, 0), kStatModeFile);
        EXPECT_EQ(get64(record, 8), 9u);
        EXPECT_EQ(get32(record, 64), 3u);
        const size_t kept = std::min<size_t>(c.length, kDirEntryNameSize);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record[88]), kept), name.substr(0, kept));
        for (size_t i = 88 + kept; i < 344; ++i) {
            ASSERT_EQ(record[i], 0) << "length " << c.length << " byte " << i;
        }
        EXPECT_EQ(c.terminated, kept < kDirEntryNameSize);
        for (size_t i = 344; i < record.size(); ++i) {
            ASSERT_EQ(record[i], kUntouched) << "length " << c.length << " byte " << i;
        }
    }
}

TEST_F(StatRecord, RecordOutsideGuestMemoryIsNotWritten) {
    EXPECT_FALSE(write_stat_record(memory(), 0, false, 1, 1, kMoment));
    EXPECT_FALSE(write_stat_record(memory(), 0x0A000000 - 40, false, 1, 1, kMoment));
    EXPECT_FALSE(write_dir_entry_record(memory(), 0x0A000000 - 300, DirEntry{"x", false, 1, 1}, kMoment));
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("sceIoGetstat", {text("ms0:/"), 0x0A000000 - 40}), kIoErrorInvalidArgument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[io] getstat ms0:/ -> 0x80010016\n");
}

// --- status queries ---

TEST_F(FileHandlers, GetstatDescribesDiscAndMemoryStickEntries) {
    use_sample_disc();
    write_file(ms("SAVE/DATA.BIN"), pattern_bytes(5, 777));
    const IsoImage& image = *io_state().image;
    struct Case {
        std::string path;
        uint32_t result;
        std::optional<IsoImage::Entry> disc;
        bool is_dir = false;
        uint64_t size = 0;
    };
    const Case cases[] = {
        {"disc0:/", 0, image.find(""), true},
        {"umd0:PSP_GAME\\SYSDIR\\..\\SYSDIR\\EBOOT.BIN", 0, image.find("PSP_GAME/SYSDIR/EBOOT.BIN")},
        {"disc0:/PSP_GAME/USRDIR", 0, image.find("PSP_GAME/USRDIR"), true},
        {"ms0:/", 0, std::nullopt, true, 0},
        {"fatms0:/SAVE", 0, std::nullopt, true, 0},
        {"ms0:/SAVE/DATA.BIN", 0, std::nullopt, false, 777},
        {"disc0:/NOPE.BIN", kIoErrorNoSuchFile, std::nullopt},
        {"ms0:/SAVE/NOPE.BIN", kIoErrorNoSuchFile, std::nullopt},
        {"host0:/x", kIoErrorNoSuchFile, std::nullopt},
    };
    for (const Case& c : cases) {
        fill_record_area();
        testing::internal::CaptureStderr();
        EXPECT_EQ(call("sceIoGetstat", {text(c.path), kRecord}), c.result) << c.path;
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed, c.result == 0 ? "" : "[io] getstat " + c.path + " -> 0x80010002\n");
        const Bytes record = guest_bytes(kRecord, 96);
        if (c.result != 0) {
            EXPECT_EQ(record, Bytes(96, kUntouched)) << c.path;
            continue;
        }
        const bool is_dir = c.disc ? c.disc->is_dir : c.is_dir;
        const uint64_t size = c.disc ? c.disc->size : c.size;
        EXPECT_EQ(get32(record, 0), is_dir ? kStatModeDirectory : kStatModeFile) << c.path;
        EXPECT_EQ(get32(record, 4), is_dir ? kStatAttributesDirectory : kStatAttributesFile) << c.path;
        EXPECT_EQ(get64(record, 8), size) << c.path;
        EXPECT_EQ(get32(record, 64), c.disc ? c.disc->lba : 0u) << c.path;
        EXPECT_EQ(record[88], kUntouched) << c.path;
    }
    // The root of the disc has a size and a sector of its own.
    EXPECT_GT(image.find("")->size, 0u);
}

TEST_F(FileHandlers, GetstatTimesAreTheMomentOfTheCall) {
    write_file(ms("F.BIN"), pattern_bytes(1, 3));
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(call("sceIoGetstat", {text("ms0:/F.BIN"), kRecord}), 0u);
    const std::time_t after = std::time(nullptr);
    const Bytes record = guest_bytes(kRecord, kStatRecordSize);
    for (size_t at : {16u, 32u, 48u}) {
        std::tm local{};
        local.tm_year = get16(record, at) - 1900;
        local.tm_mon = get16(record, at + 2) - 1;
        local.tm_mday = get16(record, at + 4);
        local.tm_hour = get16(record, at + 6);
        local.tm_min = get16(record, at + 8);
        local.tm_sec = get16(record, at + 10);
        local.tm_isdst = -1;
        const std::time_t stamped = std::mktime(&local);
        EXPECT_GE(stamped, before);
        EXPECT_LE(stamped, after);
    }
}

TEST_F(FileHandlers, GetstatWithoutDiscImageFindsNothingOnTheDisc) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("sceIoGetstat", {text("disc0:/"), kRecord}), kIoErrorNoSuchFile);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[io] getstat disc0:/ -> 0x80010002\n");
}

// --- open, close, seek ---

TEST_F(FileHandlers, FailedOpenIsAlwaysReported) {
    use_sample_disc();
    testing::internal::CaptureStderr();
    EXPECT_EQ(open("disc0:/PSP_GAME/NOPE.BIN"), kIoErrorNoSuchFile);
    EXPECT_EQ(call("sceIoOpen", {text("host0:/x"), 0x0602, 0}), kIoErrorNoSuchDevice);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] open disc0:/PSP_GAME/NOPE.BIN flags=0x00000001 -> 0x80010002\n"
              "[io] open host0:/x flags=0x00000602 -> 0x80010013\n");
}

TEST_F(FileHandlers, CloseAndDcloseEraseAnyDescriptorOnce) {
    use_sample_disc();
    const uint32_t file = open("disc0:/README.TXT");
    const uint32_t directory = call("sceIoDopen", {text("disc0:/PSP_GAME")});
    ASSERT_GE(static_cast<int32_t>(file), 3);
    ASSERT_GE(static_cast<int32_t>(directory), 3);
    EXPECT_EQ(call("sceIoDclose", {file}), 0u);
    EXPECT_EQ(call("sceIoClose", {file}), kIoErrorBadDescriptor);
    EXPECT_EQ(call("sceIoClose", {directory}), 0u);
    EXPECT_EQ(call("sceIoDclose", {directory}), kIoErrorBadDescriptor);
    EXPECT_TRUE(io_state().files.empty());
}

TEST_F(FileHandlers, ReadAndWriteMoveBytesThroughGuestMemory) {
    use_sample_disc();
    const uint32_t fd = open("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
    const Bytes expected = disc_file("PSP_GAME/SYSDIR/EBOOT.BIN");
    ASSERT_EQ(call("sceIoLseek32", {fd, 2047, 0}), 2047u);
    ASSERT_EQ(call("sceIoRead", {fd, kScratch, 4099}), 4099u);
    EXPECT_EQ(guest_bytes(kScratch, 4099), Bytes(expected.begin() + 2047, expected.begin() + 2047 + 4099));

    const uint32_t out = call("sceIoOpen", {text("ms0:/SAVE/NEW.BIN"), kIoOpenWrite | kIoOpenCreate, 0777});
    ASSERT_EQ(call("sceIoWrite", {out, kScratch, 4099}), 4099u);
    EXPECT_EQ(call("sceIoClose", {out}), 0u);
    EXPECT_EQ(read_host_file(ms("SAVE/NEW.BIN")), guest_bytes(kScratch, 4099));
    EXPECT_EQ(call("sceIoWrite", {fd, kScratch, 1}), kIoErrorBadDescriptor);
}

TEST_F(FileHandlers, SeeksReturnTheirPositionsOrRefuse) {
    write_file(ms("F.BIN"), pattern_bytes(2, 100));
    const uint32_t fd = open("ms0:/F.BIN");
    // A 64-bit position comes back in v0 and v1.
    EXPECT_EQ(call("sceIoLseek", {fd, 0, 0x00000010, 0x00000001, 0}), 0x10u);
    EXPECT_EQ(ctx().gpr[kV1], 1u);
    EXPECT_EQ(call("sceIoLseek", {fd, 0, 0xFFFFFFFF, 0xFFFFFFFF, 2}), 99u);
    EXPECT_EQ(ctx().gpr[kV1], 0u);
    EXPECT_EQ(call("sceIoLseek32", {fd, 0, 0}), 0u);
    EXPECT_EQ(call("sceIoLseek32", {fd, 0xFFFFFFFF, 1}), kIoErrorInvalidArgument);
    EXPECT_EQ(call("sceIoLseek32", {fd, 0, 1}), 0u);
    EXPECT_EQ(call("sceIoLseek32", {fd, 5, 3}), kIoErrorInvalidArgument);
    EXPECT_EQ(call("sceIoLseek32", {fd + 1000, 0, 0}), kIoErrorBadDescriptor);
}

// --- the current directory ---

TEST_F(FileHandlers, ChdirSetsTheCanonicalDirectoryOrLeavesItAlone) {
    use_sample_disc();
    fs::create_directories(ms("PSP/SAVEDATA"));
    write_file(ms("PSP/FILE.BIN"), pattern_bytes(3, 1));
    struct Case {
        std::string path;
        uint32_t result;
        std::string cwd;
    };
    const Case cases[] = {
        {"umd0:PSP_GAME\\USRDIR", 0, "disc0:/PSP_GAME/USRDIR"},
        {"ms0:", 0, "ms0:/"},
        {"fatms0:/PSP//SAVEDATA/./X/..", 0, "ms0:/PSP/SAVEDATA"},
        {"ms0:/PSP/FILE.BIN", kIoErrorNoSuchFile, "ms0:/PSP/SAVEDATA"},
        {"disc0:/README.TXT", kIoErrorNoSuchFile, "ms0:/PSP/SAVEDATA"},
        {"disc0:/NOWHERE", kIoErrorNoSuchFile, "ms0:/PSP/SAVEDATA"},
        {"host0:/", kIoErrorNoSuchDevice, "ms0:/PSP/SAVEDATA"},
        {"isofs0:", 0, "disc0:/"},
        {"PSP_GAME", 0, "disc0:/PSP_GAME"},
        {"ms0:/PSP", 0, "ms0:/PSP"},
        {"SAVEDATA", 0, "ms0:/PSP/SAVEDATA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("sceIoChdir", {text(c.path)}), c.result) << c.path;
        EXPECT_EQ(io_state().cwd, c.cwd) << c.path;
    }
    // Paths without a device now resolve inside the current directory.
    write_file(ms("PSP/SAVEDATA/DATA.BIN"), pattern_bytes(4, 10));
    write_file(ms("X"), pattern_bytes(4, 11));
    EXPECT_EQ(call("sceIoGetstat", {text("DATA.BIN"), kRecord}), 0u);
    EXPECT_EQ(get64(guest_bytes(kRecord, 16), 8), 10u);
    EXPECT_EQ(call("sceIoGetstat", {text("/X"), kRecord}), 0u);
    EXPECT_EQ(get64(guest_bytes(kRecord, 16), 8), 11u);
}

TEST_F(FileHandlers, ChdirToTheDiscRootNeedsNoImage) {
    EXPECT_EQ(call("sceIoChdir", {text("disc0:")}), 0u);
    EXPECT_EQ(io_state().cwd, "disc0:/");
    EXPECT_EQ(call("sceIoChdir", {text("disc0:/PSP_GAME")}), kIoErrorNoSuchFile);
    EXPECT_EQ(io_state().cwd, "disc0:/");
}

// --- listings ---

TEST_F(FileHandlers, DiscListingsComeInNameOrderWithStoredCase) {
    use_sample_disc();
    const IsoImage& image = *io_state().image;
    const uint32_t fd = call("sceIoDopen", {text("disc0:")});
    const auto root = read_listing(fd);
    std::vector<std::string> names;
    for (const auto& [name, listed] : root) {
        names.push_back(name);
        const auto entry = image.find(name);
        ASSERT_TRUE(entry) << name;
        EXPECT_EQ(listed.is_dir, entry->is_dir) << name;
        EXPECT_EQ(listed.size, entry->size) << name;
        EXPECT_EQ(listed.lba, entry->lba) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "EMPTYDIR", "mixedCase", "PSP_GAME", "README.TXT"}));
    // Past the end the answer stays 0.
    EXPECT_EQ(call("sceIoDread", {fd, kRecord}), 0u);
    EXPECT_EQ(call("sceIoDread", {fd, kRecord}), 0u);

    const auto usrdir = read_listing(call("sceIoDopen", {text("umd1:/PSP_GAME/USRDIR/")}));
    std::vector<std::string> usrdir_names;
    for (const auto& entry : usrdir) {
        usrdir_names.push_back(entry.first);
    }
    EXPECT_EQ(usrdir_names, (std::vector<std::string>{"DATA", "EMPTY.DAT", "ODD.BIN", "OVER.BIN", "TWO.BIN"}));
    ASSERT_EQ(usrdir.size(), 5u);
    EXPECT_TRUE(usrdir[0].second.is_dir);
    EXPECT_EQ(usrdir[2].second.size, kSector - 1);
    EXPECT_EQ(usrdir[2].second.lba, image.find("PSP_GAME/USRDIR/ODD.BIN")->lba);
    EXPECT_EQ(read_listing(call("sceIoDopen", {text("disc0:/mixedCase")})).at(0).first, "lowerName.txt");
    EXPECT_TRUE(read_listing(call("sceIoDopen", {text("disc0:/EMPTYDIR")})).empty());
}

TEST_F(FileHandlers, MemoryStickListingsAddDotEntriesBelowTheRoot) {
    write_file(ms("PSP/A.BIN"), pattern_bytes(6, 321));
    fs::create_directories(ms("PSP/SAVEDATA"));
    const auto below = read_listing(call("sceIoDopen", {text("ms0:/PSP")}));
    ASSERT_EQ(below.size(), 4u);
    EXPECT_EQ(below[0].first, ".");
    EXPECT_EQ(below[1].first, "..");
    EXPECT_TRUE(below[0].second.is_dir && below[1].second.is_dir);
    std::map<std::string, Listed> host(below.begin() + 2, below.end());
    ASSERT_EQ(host.count("A.BIN"), 1u);
    ASSERT_EQ(host.count("SAVEDATA"), 1u);
    EXPECT_FALSE(host["A.BIN"].is_dir);
    EXPECT_EQ(host["A.BIN"].size, 321u);
    EXPECT_TRUE(host["SAVEDATA"].is_dir);
    EXPECT_EQ(host["SAVEDATA"].size, 0u);
    EXPECT_EQ(host["SAVEDATA"].lba, 0u);

    const auto root = read_listing(call("sceIoDopen", {text("ms0:")}));
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].first, "PSP");

    // The listing is taken at the open; later changes are not seen.
    const uint32_t fd = call("sceIoDopen", {text("ms0:/PSP/SAVEDATA")});
    write_file(ms("PSP/SAVEDATA/LATE.BIN"), pattern_bytes(7, 1));
    EXPECT_EQ(read_listing(fd).size(), 2u);
}

TEST_F(FileHandlers, DreadAndDopenRefuseWhatIsNoDirectory) {
    use_sample_disc();
    const uint32_t file = open("disc0:/README.TXT");
    EXPECT_EQ(call("sceIoDread", {file, kRecord}), kIoErrorBadDescriptor);
    EXPECT_EQ(call("sceIoDread", {file + 1000, kRecord}), kIoErrorBadDescriptor);
    // A disc directory opened as a file has an empty listing.
    const uint32_t opened = open("disc0:/PSP_GAME");
    EXPECT_EQ(call("sceIoDread", {opened, kRecord}), 0u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(call("sceIoDopen", {text("disc0:/README.TXT")}), kIoErrorNoSuchFile);
    EXPECT_EQ(call("sceIoDopen", {text("ms0:/NOPE")}), kIoErrorNoSuchFile);
    EXPECT_EQ(call("sceIoDopen", {text("host0:/")}), kIoErrorNoSuchFile);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] dopen disc0:/README.TXT -> not found\n"
              "[io] dopen ms0:/NOPE -> not found\n"
              "[io] dopen host0:/ -> not found\n");
}

// --- making, removing, renaming ---

TEST_F(FileHandlers, MakeAndRemoveFollowTheirRules) {
    use_sample_disc();
    fs::create_directories(ms("FULL"));
    write_file(ms("FULL/F.BIN"), pattern_bytes(8, 5));
    fs::create_directories(ms("EMPTY"));
    write_file(ms("LONE.BIN"), pattern_bytes(9, 5));
    struct Case {
        const char* function;
        std::string path;
        uint32_t result;
    };
    const Case cases[] = {
        {"sceIoMkdir", "disc0:/X", kIoErrorReadOnly},
        {"sceIoMkdir", "host0:/X", kIoErrorNoSuchDevice},
        {"sceIoMkdir", "ms0:/NO/PARENT", kIoErrorNoSuchFile},
        {"sceIoMkdir", "ms0:/FULL", kIoErrorNoSuchFile},
        {"sceIoMkdir", "ms0:/", kIoErrorNoSuchFile},
        {"sceIoMkdir", "ms0:/NEW", 0},
        {"sceIoMkdir", "ms0:/NEW/INNER", 0},
        {"sceIoRmdir", "umd0:/PSP_GAME", kIoErrorReadOnly},
        {"sceIoRmdir", "ms0:/FULL", kIoErrorNoSuchFile},
        {"sceIoRmdir", "ms0:/LONE.BIN", kIoErrorNoSuchFile},
        {"sceIoRmdir", "ms0:/MISSING", kIoErrorNoSuchFile},
        {"sceIoRmdir", "ms0:/EMPTY", 0},
        {"sceIoRemove", "disc0:/README.TXT", kIoErrorReadOnly},
        {"sceIoRemove", "xyz:/README.TXT", kIoErrorNoSuchDevice},
        {"sceIoRemove", "ms0:/FULL", kIoErrorNoSuchFile},
        {"sceIoRemove", "ms0:/MISSING", kIoErrorNoSuchFile},
        {"sceIoRemove", "ms0:/", kIoErrorNoSuchFile},
        {"sceIoRemove", "ms0:/LONE.BIN", 0},
        {"sceIoRmdir", "ms0:", kIoErrorNoSuchFile},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.function, {text(c.path), 0777}), c.result) << c.function << " " << c.path;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_directory(ms("NEW/INNER")));
    EXPECT_TRUE(fs::exists(ms("FULL/F.BIN")));
    EXPECT_FALSE(fs::exists(ms("EMPTY")));
    EXPECT_FALSE(fs::exists(ms("LONE.BIN")));
    EXPECT_TRUE(fs::is_directory(ms_root()));
}

TEST_F(FileHandlers, MakeAndRemoveNoteThemselvesOncePerProcess) {
    // A fresh process: the note's key set starts empty there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            testing::internal::CaptureStderr();
            for (int round = 0; round < 2; ++round) {
                call("sceIoMkdir", {text("ms0:/D"), 0777});
                call("sceIoRmdir", {text("ms0:/D")});
                call("sceIoRemove", {text("disc0:/F")});
            }
            const std::string printed = testing::internal::GetCapturedStderr();
            const bool once = printed ==
                              "[io] sceIoMkdir (UNVERIFIED: no game traced yet)\n"
                              "[io] sceIoRmdir (UNVERIFIED: no game traced yet)\n"
                              "[io] sceIoRemove (UNVERIFIED: no game traced yet)\n";
            std::fprintf(stderr, "%s", printed.c_str());
            const int status = once && !fs::exists(ms("D")) ? 0 : 1;
            // The child leaves without unwinding, so its folder goes now.
            fs::remove_all(dir.path());
            std::exit(status);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(FileHandlers, RenameMovesOnlyWithinTheMemoryStick) {
    use_sample_disc();
    write_file(ms("A.BIN"), pattern_bytes(10, 50));
    write_file(ms("B.BIN"), pattern_bytes(11, 60));
    fs::create_directories(ms("DIR"));
    struct Case {
        std::string from;
        std::string to;
        uint32_t result;
    };
    const Case cases[] = {
        {"ms0:/A.BIN", "disc0:/A.BIN", kIoErrorReadOnly},
        {"disc0:/README.TXT", "ms0:/R.TXT", kIoErrorReadOnly},
        {"ms0:/A.BIN", "host0:/A.BIN", kIoErrorReadOnly},
        {"ms0:/MISSING", "ms0:/M", kIoErrorNoSuchFile},
        {"ms0:/A.BIN", "ms0:/NO/SUCH/DIR/A.BIN", kIoErrorNoSuchFile},
        {"ms0:/", "ms0:/ROOT", kIoErrorNoSuchFile},
        {"ms0:/A.BIN", "ms0:/B.BIN", 0},
        {"ms0:/B.BIN", "fatms0:\\DIR\\C.BIN", 0},
        {"ms0:/DIR", "ms0:/MOVED", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("sceIoRename", {text(c.from), text(c.to)}), c.result) << c.from << " -> " << c.to;
    }
    EXPECT_FALSE(fs::exists(ms("A.BIN")));
    EXPECT_FALSE(fs::exists(ms("B.BIN")));
    EXPECT_EQ(read_host_file(ms("MOVED/C.BIN")), pattern_bytes(10, 50));
}

// Nothing the guest names on the memory stick reaches past its folder: not
// through "..", not through links that lead out, absolute or relative.
TEST_F(FileHandlers, MemoryStickChangesNeverReachOutsideItsFolder) {
    const fs::path outside = dir / "outside";
    write_file(outside / "victim.txt", pattern_bytes(12, 40));
    write_file(outside / "full/kept.txt", pattern_bytes(13, 40));
    fs::create_directories(outside / "empty");
    write_file(dir / "beside.txt", pattern_bytes(14, 40));
    fs::create_directory_symlink("../outside", ms("rel_out"));
    fs::create_directory_symlink(outside, ms("abs_out"));
    fs::create_directory_symlink("../outside/empty", ms("empty_out"));
    fs::create_symlink("../outside/victim.txt", ms("file_out"));
    fs::create_directories(ms("real"));
    fs::create_directory_symlink("real", ms("inner"));
    write_file(ms("mine.txt"), pattern_bytes(15, 40));

    auto snapshot = [&] {
        std::map<std::string, Bytes> tree;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            const std::string relative = fs::relative(entry.path(), dir.path()).string();
            if (relative.starts_with("ms0")) {
                continue;
            }
            tree[relative] = entry.is_regular_file() ? read_host_file(entry.path()) : Bytes{};
        }
        return tree;
    };
    const auto before = snapshot();

    struct Case {
        const char* function;
        std::string path;
        std::string other;
        uint32_t result;
    };
    const Case cases[] = {
        {"sceIoMkdir", "ms0:/rel_out/new", "", kIoErrorNoSuchFile},
        {"sceIoMkdir", "ms0:/abs_out/new", "", kIoErrorNoSuchFile},
        {"sceIoMkdir", "ms0:/../new", "", 0},
        {"sceIoRmdir", "ms0:/rel_out/empty", "", kIoErrorNoSuchFile},
        {"sceIoRmdir", "ms0:/empty_out", "", kIoErrorNoSuchFile},
        {"sceIoRmdir", "ms0:/../outside/empty", "", kIoErrorNoSuchFile},
        {"sceIoRmdir", "ms0:/inner", "", kIoErrorNoSuchFile},
        {"sceIoRemove", "ms0:/file_out", "", kIoErrorNoSuchFile},
        {"sceIoRemove", "ms0:/abs_out/victim.txt", "", kIoErrorNoSuchFile},
        {"sceIoRemove", "ms0:/rel_out/full/kept.txt", "", kIoErrorNoSuchFile},
        {"sceIoRemove", "ms0:/../beside.txt", "", kIoErrorNoSuchFile},
        {"sceIoRemove", "ms0:/../../../../../../..//beside.txt", "", kIoErrorNoSuchFile},
        {"sceIoRemove", "ms0:/inner", "", kIoErrorNoSuchFile},
        {"sceIoRename", "ms0:/rel_out/victim.txt", "ms0:/stolen.txt", kIoErrorNoSuchFile},
        {"sceIoRename", "ms0:/mine.txt", "ms0:/abs_out/planted.txt", kIoErrorNoSuchFile},
        {"sceIoRename", "ms0:/mine.txt", "ms0:/rel_out/planted.txt", kIoErrorNoSuchFile},
        {"sceIoRename", "ms0:/mine.txt", "ms0:/../planted.txt", 0},
        {"sceIoRename", "ms0:/planted.txt", "ms0:/inner/planted.txt", 0},
        {"sceIoMkdir", "ms0:/inner/sub", "", 0},
        {"sceIoGetstat", "ms0:/file_out", "", kIoErrorNoSuchFile},
        {"sceIoDopen", "ms0:/rel_out", "", kIoErrorNoSuchFile},
        {"sceIoChdir", "ms0:/abs_out", "", kIoErrorNoSuchFile},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        const uint32_t second = c.other.empty() ? (c.function == std::string("sceIoGetstat") ? kRecord : 0777)
                                                : text(c.other);
        EXPECT_EQ(call(c.function, {text(c.path), second}), c.result) << c.function << " " << c.path;
    }
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(fs::is_directory(ms("new")));
    EXPECT_EQ(read_host_file(ms("real/planted.txt")), pattern_bytes(15, 40));
    EXPECT_TRUE(fs::is_directory(ms("real/sub")));
    EXPECT_TRUE(fs::is_symlink(ms("inner")));
    EXPECT_TRUE(fs::is_symlink(ms("file_out")));
    EXPECT_TRUE(fs::is_symlink(ms("empty_out")));

    // A link that leads out is listed but not followed.
    const auto listed = read_listing(call("sceIoDopen", {text("ms0:/")}));
    const auto found = std::find_if(listed.begin(), listed.end(), [](const auto& e) { return e.first == "rel_out"; });
    ASSERT_NE(found, listed.end());
    EXPECT_FALSE(found->second.is_dir);
    EXPECT_EQ(found->second.size, ~uint64_t{0});
    const auto inner = std::find_if(listed.begin(), listed.end(), [](const auto& e) { return e.first == "inner"; });
    ASSERT_NE(inner, listed.end());
    EXPECT_TRUE(inner->second.is_dir);
}

// --- from guest code ---

// io_tree with every I/O handler bound.
class GuestDirectoryCalls : public GuestIoProgram {
protected:
    GuestDirectoryCalls() : GuestIoProgram("io_tree") {}

    uint32_t word(const char* name, uint32_t index = 0) {
        return memory().load32(symbol(name) + 4 * index);
    }
    Bytes bytes(const char* name, uint32_t offset, uint32_t size) {
        Bytes out(size);
        memory().copy_out(symbol(name) + offset, out);
        return out;
    }
    std::vector<std::string> names(const char* table, const char* count) {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < word(count); ++i) {
            const Bytes name = bytes(table, 64 * i, 64);
            out.emplace_back(reinterpret_cast<const char*>(name.data()));
        }
        return out;
    }
};

TEST_F(GuestDirectoryCalls, SaveFolderLifeAndDiscQueries) {
    testing::internal::CaptureStderr();
    run_program();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(runtime->stop_reason(), "exit game");
    ASSERT_EQ(word("done"), 1u);

    const std::vector<uint32_t> expected = {
        1, 0, 0,                                      // medium, drive wait, free space
        0, 0, 0, kIoErrorNoSuchFile, 0,               // three folders, one again, chdir
        word("results", 8), 300, 0, 0, 0,             // open, write, close, rename, getstat
        0, 0, 0, 0, 0,                                // another file removed, a folder removed, list
        0, 0, 0, 0, kIoErrorReadOnly, kIoErrorReadOnly,  // disc stat, first sector, close, list, remove, rename
    };
    for (uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(word("results", i), expected[i]) << "result " << i;
    }
    EXPECT_GE(word("results", 8), 3u);
    EXPECT_EQ(word("drive_state"), 0x32u);
    EXPECT_EQ(bytes("free_space", 0, 20), (Bytes{0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 2, 0, 0, 32, 0, 0, 0}));

    const fs::path save = ms_root() / "PSP/SAVEDATA/GAME0";
    EXPECT_EQ(read_host_file(save / "DATA.BIN"), bytes("payload", 0, 300));
    EXPECT_FALSE(fs::exists(save / "DATA.TMP"));
    EXPECT_FALSE(fs::exists(save / "OLD.BIN"));
    EXPECT_FALSE(fs::exists(save / "EMPTY"));
    EXPECT_EQ(names("names", "name_count"), (std::vector<std::string>{".", "..", "DATA.BIN"}));

    EXPECT_EQ(word("save_stat"), kStatModeFile);
    EXPECT_EQ(word("save_stat", 2), 300u);
    const auto sfo = io_state().image->find("PSP_GAME/PARAM.SFO");
    ASSERT_TRUE(sfo);
    EXPECT_EQ(word("disc_stat", 2), 400u);
    EXPECT_EQ(word("disc_stat", 16), sfo->lba);
    EXPECT_EQ(word("first_sector"), sfo->lba);
    EXPECT_EQ(names("disc_names", "disc_name_count"), (std::vector<std::string>{"PARAM.SFO", "SYSDIR", "USRDIR"}));
}

}  // namespace
}  // namespace kelvane::test
