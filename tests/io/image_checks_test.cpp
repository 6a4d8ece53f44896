/*
 * Tests the disc image checks, the preparation of the executable and the PARAM.SFO reader against
 * inputs built on the spot. Disc images come either from a folder tree packed into an ISO or from
 * sectors laid out by hand, the latter where a directory has to lie about a file's place or size.
 * Thrown errors are turned into text and compared whole, so a change of wording in the checks
 * needs the same change here. The tests share one global game profile; those that edit it do so
 * through a guard that restores it at scope end, and expected messages are built from that same
 * profile.
 */
#include "io/install/image_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/game_profile.h"
#include "config/sha256.h"
#include "core/error.h"
#include "tests/io/game_disc.h"
#include "tests/io/iso_fixture.h"

namespace kelvane::install {
namespace {

using test::Bytes;
using test::HandDisc;
using test::kSector;
using test::Record;
using test::TempDir;
namespace fs = std::filesystem;

// ---- PARAM.SFO files made by hand ------------------------------------------

void put16(Bytes& bytes, size_t at, uint32_t value) {
    // Low byte first, as PARAM.SFO stores its numbers: 0x0204 becomes 04 02. Bits above the low 16
    // are dropped, and the caller must leave two bytes of room at the offset.
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Little-endian like put16, and it overwrites in place without growing the buffer, so the four
// bytes must already exist.
void put32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

Bytes make_sfo(const std::vector<test::SfoEntry>& entries) {
    return test::make_param_sfo(entries);
}

// Reads the profile at the time of the call, so an override that changes the disc id or title
// beforehand changes this file too.
Bytes right_sfo() {
    return make_sfo({{"CATEGORY", "UG"}, {"DISC_ID", game().disc_id}, {"TITLE", game().title}});
}

// Not an ELF: what a disc's protected executable looks like to the checks.
Bytes protected_program() {
    Bytes bytes = test::pattern_bytes(7, 3000);
    bytes[0] = '~';
    bytes[1] = 'P';
    bytes[2] = 'S';
    bytes[3] = 'P';
    return bytes;
}

// Returns an owning string. Tests hand its c_str() to the profile, so the result has to be kept in
// a named variable for as long as the checks may read it; a temporary would leave the profile
// pointing at freed memory.
std::string digest(const Bytes& bytes) {
    return ambrel::sha256_bytes(bytes);
}

// A disc image made by xorriso from files given by path.
fs::path make_disc(const TempDir& dir, const std::map<std::string, Bytes>& files, const std::vector<std::string>& folders,
                   const std::string& name) {
    // The staging folder carries the image's name, so several discs can be made in one TempDir
    // without their files mixing. Using a name twice in the same directory would add to the first
    // tree.
    const fs::path tree = dir / ("tree-" + name);
    fs::create_directories(tree);
    for (const auto& [path, bytes] : files) {
        test::write_file(tree / path, bytes);
    }
    // These stay empty unless a file was put below them. Giving a folder the path of an expected
    // file, such as PSP_GAME/PARAM.SFO, yields a disc where the name exists but is a directory.
    for (const std::string& folder : folders) {
        fs::create_directories(tree / folder);
    }
    const fs::path image = dir / name;
    test::make_iso(tree, image);
    return image;
}

// The smallest tree the checks should get all the way through: the right PARAM.SFO and something
// at the executable's path. Whether the image passes then depends on the executable and on the
// profile's digests.
std::map<std::string, Bytes> right_files(const Bytes& executable) {
    return {{"PSP_GAME/PARAM.SFO", right_sfo()}, {"PSP_GAME/SYSDIR/BOOT.BIN", executable}, {"UMD_DATA.BIN", {'x'}}};
}

// Gives the profile the fields a test chooses and puts the original back.
class ProfileOverride {
public:
    // Takes a copy of the whole profile before the test edits anything, so construct it ahead of
    // the first change. A later construction would save, and then restore, the edited values.
    ProfileOverride() : saved_(mutable_game_for_tests()) {}
    ~ProfileOverride() { mutable_game_for_tests() = saved_; }
    // Not copyable, because a second owner would write the saved profile back at another time and
    // could undo edits still in use.
    ProfileOverride(const ProfileOverride&) = delete;
    ProfileOverride& operator=(const ProfileOverride&) = delete;

    // Hands out the live global object rather than the saved copy, so an edit takes effect for the
    // next check at once.
    GameProfile& profile() { return mutable_game_for_tests(); }

private:
    GameProfile saved_;
};

// Turns the outcome into one string that a table can hold: the message on refusal, "accepted"
// otherwise. Other exception types are not caught here, so they surface as a test failure instead
// of passing for a refusal.
std::string check_error(const fs::path& image) {
    try {
        check_image(image);
    } catch (const InstallError& e) {
        return e.what();
    }
    return "accepted";
}

// Counterpart of check_error for prepare_executable, with an empty progress callback. It drops the
// prepared bytes, so a test that wants them has to call prepare_executable again.
std::string prepare_error(const Bytes& bytes) {
    try {
        prepare_executable(bytes, {});
    } catch (const ambrel::Error& e) {
        return e.what();
    }
    return "prepared";
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// ---- the checks, in order --------------------------------------------------

TEST(ImageChecks, RefusesEachWrongImageWithItsOwnMessage) {
    ProfileOverride override_profile;
    // With this left on, the unknown ELF in the last case would be let through with a warning
    // instead of being refused.
    override_profile.profile().allow_unrecognised_executable = false;
    const GameProfile& g = game();
    const std::string long_title = g.long_title;
    const std::string title = g.title;
    TempDir dir;

    const fs::path missing = dir / "missing.iso";
    const fs::path folder = dir / "folder.iso";
    // A directory with an .iso name, so the refusal has to come from what the path is and not from
    // its extension.
    fs::create_directories(folder);
    const fs::path three = dir / "three.iso";
    // One byte too short to hold the four-byte CISO or ZISO magic, so it gets the message for
    // unreadable files and not the one for compressed images.
    test::write_file(three, {'C', 'I', 'S'});
    const fs::path garbage = dir / "garbage.iso";
    // 64 KiB reaches well past byte 32768, where ISO9660 places its first volume descriptor. The
    // file is therefore refused for its content and not for being too short.
    test::write_file(garbage, test::pattern_bytes(3, 64 * 1024));

    const fs::path valid = make_disc(dir, right_files(test::demo_program()), {}, "valid.iso");
    // Copies the valid image and replaces only its first four bytes. ISO9660 leaves the first 16
    // sectors to the system, so the file system behind the magic stays intact and a check that
    // skipped the magic would find a normal disc.
    auto compressed = [&](const std::string& name, const char* magic) {
        Bytes bytes = test::read_host_file(valid);
        std::copy(magic, magic + 4, bytes.begin());
        const fs::path path = dir / name;
        test::write_file(path, bytes);
        return path;
    };
    const fs::path ciso = compressed("game.cso", "CISO");
    const fs::path ziso = compressed("game.zso", "ZISO");

    const fs::path ps3 = make_disc(dir, {{"PS3_GAME/PARAM.SFO", right_sfo()}}, {}, "ps3.iso");
    const fs::path other_kind = make_disc(dir, {{"README.TXT", {'h', 'i'}}}, {}, "data.iso");
    // Here PARAM.SFO exists as a directory. The expected message is the same as for a missing
    // file, so finding the name is not enough.
    const fs::path sfo_folder = make_disc(dir, {{"PSP_GAME/SYSDIR/BOOT.BIN", test::demo_program()}},
                                          {"PSP_GAME/PARAM.SFO"}, "sfo_folder.iso");
    // The id itself is right but its entry has format 0x0004 instead of the text format. The
    // reader skips such an entry, so the disc counts as having no id.
    const fs::path binary_disc_id =
        make_disc(dir, {{"PSP_GAME/PARAM.SFO", make_sfo({{"DISC_ID", g.disc_id, 0x0004}, {"TITLE", title}})}}, {},
                  "binary_id.iso");
    const fs::path other_game = make_disc(
        dir, {{"PSP_GAME/PARAM.SFO", make_sfo({{"TITLE", "Other Game"}, {"DISC_ID", "ABCD12345"}})}}, {}, "other.iso");
    const fs::path untitled =
        make_disc(dir, {{"PSP_GAME/PARAM.SFO", make_sfo({{"DISC_ID", "ABCD12345"}})}}, {}, "untitled.iso");
    // An empty title is handled like an absent one: the message falls back to naming the disc by
    // its id, without an empty name in front of brackets.
    const fs::path empty_title = make_disc(
        dir, {{"PSP_GAME/PARAM.SFO", make_sfo({{"DISC_ID", "abcd12345"}, {"TITLE", ""}})}}, {}, "empty_title.iso");
    // An id that differs in letter case is refused as another game, and the message repeats it as
    // the disc spells it.
    const fs::path lower_case_id = make_disc(
        dir, {{"PSP_GAME/PARAM.SFO", make_sfo({{"DISC_ID", "qrzx31740"}, {"TITLE", "Lower"}})}}, {}, "lower.iso");
    const fs::path no_executable = make_disc(dir, {{"PSP_GAME/PARAM.SFO", right_sfo()}}, {}, "no_exe.iso");
    const fs::path executable_folder =
        make_disc(dir, {{"PSP_GAME/PARAM.SFO", right_sfo()}}, {"PSP_GAME/SYSDIR/BOOT.BIN"}, "exe_folder.iso");
    const fs::path wrong_protected = make_disc(dir, right_files(protected_program()), {}, "patched.iso");
    // The valid image serves as the unknown one, since its program's digest is not put into the
    // profile until after the table has run.
    const fs::path unknown_elf = valid;

    const std::string wrong_exe_tail = " is " + title + " (" + g.disc_id_dashed + "), but its executable is not the version " +
                                       long_title +
                                       " supports. The image may be patched, modified or damaged; make it again from an "
                                       "unmodified disc.";
    // This wording applies when the profile has a release description and the disc is not a listed
    // other release. NamesAnOtherReleaseAndTheDiscIdWithoutADescription covers the other form.
    const std::string supports_only = ". " + long_title + " supports only " + title + ", " + g.release_description +
                                      " with disc id " + g.disc_id_dashed +
                                      ". Other releases and regions are not supported.";

    struct Case {
        const char* what;
        fs::path image;
        std::string message;
    };
    // The first two messages quote the full path, the later ones just the file name. The table
    // moves from the file itself through the disc layout and the disc id to the executable; each
    // image is sound up to the point it is meant to fail at.
    const std::vector<Case> cases = {
        {"missing path", missing, quoted(missing.string()) + " is not a file " + long_title + " can open."},
        {"directory", folder, quoted(folder.string()) + " is not a file " + long_title + " can open."},
        {"three bytes", three, "\"three.iso\" is empty or cannot be read."},
        {"CISO", ciso,
         "\"game.cso\" is a compressed image. " + long_title +
             " needs an uncompressed .iso image of the disc; decompress it first."},
        {"ZISO", ziso,
         "\"game.zso\" is a compressed image. " + long_title +
             " needs an uncompressed .iso image of the disc; decompress it first."},
        {"not ISO9660", garbage,
         "\"garbage.iso\" is not a disc image " + long_title +
             " can read. Choose an uncompressed .iso image of the game's PSP disc."},
        {"PS3 layout", ps3,
         "\"ps3.iso\" is a PlayStation 3 disc image. " + long_title + " needs the PSP disc image of " + title +
             ": an .iso whose top level holds a PSP_GAME folder."},
        {"other disc", other_kind, "\"data.iso\" is not a PSP game disc image: it has no PSP_GAME/PARAM.SFO."},
        {"PARAM.SFO a folder", sfo_folder,
         "\"sfo_folder.iso\" is not a PSP game disc image: it has no PSP_GAME/PARAM.SFO."},
        {"disc id not text", binary_disc_id,
         "\"binary_id.iso\" has no disc id in PSP_GAME/PARAM.SFO, so it is not an image " + long_title + " supports."},
        {"other game", other_game, "\"other.iso\" is Other Game (ABCD12345)" + supports_only},
        {"no title", untitled, "\"untitled.iso\" is disc ABCD12345" + supports_only},
        {"empty title", empty_title, "\"empty_title.iso\" is disc abcd12345" + supports_only},
        {"disc id in another case", lower_case_id, "\"lower.iso\" is Lower (qrzx31740)" + supports_only},
        {"no executable", no_executable,
         "\"no_exe.iso\" has the right disc id but no PSP_GAME/SYSDIR/BOOT.BIN. The image is incomplete or "
         "modified; make it again from your disc."},
        {"executable a folder", executable_folder,
         "\"exe_folder.iso\" has the right disc id but no PSP_GAME/SYSDIR/BOOT.BIN. The image is incomplete or "
         "modified; make it again from your disc."},
        {"unknown protected executable", wrong_protected, quoted("patched.iso") + wrong_exe_tail},
        {"unknown ELF, not allowed", unknown_elf, quoted("valid.iso") + wrong_exe_tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check_error(c.image), c.message);
    }
    // The compressed images are the valid one with four bytes changed.
    const std::string kit_digest = digest(test::demo_program());
    // Changing nothing but this digest turns the valid image from refused to accepted, which shows
    // that its executable was the sole reason for the refusal above. The CISO copy must still
    // fail, although its executable is now a known one.
    override_profile.profile().disc_executable_sha256 = kit_digest.c_str();
    EXPECT_EQ(check_error(valid), "accepted");
    EXPECT_NE(check_error(ciso), "accepted");
}

TEST(ImageChecks, NamesAnOtherReleaseAndTheDiscIdWithoutADescription) {
    ProfileOverride override_profile;
    // Static storage keeps the table alive while the profile refers to it. The id QRZX31742
    // appears twice so that the expected message proves the search stops at the first match.
    static const OtherRelease kOthers[] = {
        {"QRZX31741", "That is the first sentence."},
        {"QRZX31742", "That is the Eastern release, which this build does not run."},
        {"QRZX31742", "Never used: the first match wins."},
    };
    override_profile.profile().other_releases = kOthers;
    // Without a description the message goes from the title straight to "disc id", and the
    // matching release's note takes the place of the general sentence about other releases.
    override_profile.profile().release_description = nullptr;
    const GameProfile& g = game();
    TempDir dir;
    const fs::path image = make_disc(
        dir, {{"PSP_GAME/PARAM.SFO", make_sfo({{"DISC_ID", "QRZX31742"}, {"TITLE", "Vellor Vesk East"}})}}, {},
        "east.iso");
    EXPECT_EQ(check_error(image), std::string("\"east.iso\" is Vellor Vesk East (QRZX31742). ") + g.long_title +
                                      " supports only " + g.title + ", disc id " + g.disc_id_dashed +
                                      ". That is the Eastern release, which this build does not run.");
    // Eight of the nine characters match, which must not be enough: ids are compared whole. The
    // next line compares addresses, so the result has to point into the given table and not at a
    // copy.
    EXPECT_EQ(find_other_release(kOthers, "QRZX3174"), nullptr);
    EXPECT_EQ(find_other_release(kOthers, "QRZX31741"), &kOthers[0]);
}

// An image of 22 sectors made by hand: PSP_GAME at 19 with PARAM.SFO (its
// data at 21 when it is whole) and SYSDIR at 20 with BOOT.BIN, each file at
// the sector and of the size given (an SFO size of 0: the file's own).
HandDisc hand_game_disc(const Bytes& sfo, uint32_t sfo_lba, uint32_t sfo_size, uint32_t exe_lba, uint32_t exe_size) {
    // Valid sector numbers are thus 0 to 21. The tests rely on sector 22 being the first one past
    // the end.
    HandDisc disc(22);
    disc.descriptor(18, kSector);
    disc.directory(18, kSector, 18, {Record{19, kSector, true, "PSP_GAME"}});
    // The third argument is the parent directory's sector: 18 for the root, which is its own
    // parent, 18 again for PSP_GAME and 19 for SYSDIR.
    disc.directory(19, kSector, 18,
                   {Record{sfo_lba, sfo_size != 0 ? sfo_size : static_cast<uint32_t>(sfo.size()), false, "PARAM.SFO;1"},
                    Record{20, kSector, true, "SYSDIR"}});
    disc.directory(20, kSector, 19, {Record{exe_lba, exe_size, false, "BOOT.BIN;1"}});
    // The data goes to sector 21 whatever the directory record claims, so a false record never
    // changes the real content. As 21 is the last sector, the SFO must fit into one sector or the
    // copy would run past the buffer.
    std::copy(sfo.begin(), sfo.end(), disc.bytes.begin() + 21 * kSector);
    return disc;
}

TEST(ImageChecks, RefusesAnImageThatEndsBeforeTheFilesItLists) {
    const Bytes sfo = right_sfo();
    struct Case {
        const char* what;
        uint32_t sfo_lba;
        uint32_t sfo_size;  // 0: the file's own
        uint32_t exe_lba;
        uint32_t exe_size;
    };
    // The image has 22 sectors; PARAM.SFO's data is at 21 when it is whole.
    const std::vector<Case> cases = {
        {"PARAM.SFO past the end", 40, 0, 21, 16},
        {"PARAM.SFO reaching past the end", 21, 3 * kSector, 21, 16},
        {"executable past the end", 21, 0, 0xFFFFFFF0u, 16},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HandDisc disc = hand_game_disc(sfo, c.sfo_lba, c.sfo_size, c.exe_lba, c.exe_size);
        EXPECT_EQ(check_error(disc.save(dir)),
                  "The disc image is incomplete: it ends before the files it lists. The file may be truncated or "
                  "damaged; make the image again.");
    }
}

// A directory may list sizes that the image does hold (a sparse file of
// gigabytes costs a crafted image nothing) but no real PARAM.SFO or
// executable reaches; they are refused before anything is read for them.
TEST(ImageChecks, RefusesFilesListedLargerThanAnyRealOne) {
    const Bytes sfo = right_sfo();
    struct Case {
        const char* what;
        uint32_t sfo_size;  // 0: the file's own
        uint32_t exe_size;
        std::string message;
    };
    const std::string tail = ", far larger than a real one. The image is damaged or modified; make it again from your disc.";
    // The sizes shown are rounded to the nearest MiB: 0x4000001 bytes is 64 MiB and one byte and
    // reads 64 MB, while 0xFFFFFFFF is one byte short of 4096 MiB and reads 4096 MB. The two
    // PARAM.SFO cases also list more than the file holds but expect the size message, so the size
    // limit has to be tested before the reach past the image's end.
    const std::vector<Case> cases = {
        {"PARAM.SFO of 1 MiB", 0x100000, 16, "\"hand.iso\" lists PSP_GAME/PARAM.SFO as 1 MB" + tail},
        {"PARAM.SFO of 4 GiB", 0xFFFFFFFFu, 16, "\"hand.iso\" lists PSP_GAME/PARAM.SFO as 4096 MB" + tail},
        {"executable one byte past 64 MiB", 0, 0x4000001, "\"hand.iso\" lists PSP_GAME/SYSDIR/BOOT.BIN as 64 MB" + tail},
        {"executable of 4 GiB", 0, 0xFFFFFFFFu, "\"hand.iso\" lists PSP_GAME/SYSDIR/BOOT.BIN as 4096 MB" + tail},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The executable starts at sector 22, right behind the handmade part, so its data consists
        // entirely of the space added by the resize.
        const fs::path image = hand_game_disc(sfo, 21, c.sfo_size, 22, c.exe_size).save(dir);
        // Holes, so that every listed size lies inside the image.
        fs::resize_file(image, uint64_t{22} * kSector + c.exe_size);
        EXPECT_EQ(check_error(image), c.message);
    }
}

// ---- what passes -----------------------------------------------------------

TEST(ImageChecks, AcceptsTheSupportedExecutableAndHandsBackItsBytes) {
    ProfileOverride override_profile;
    const Bytes program = test::demo_program();
    const std::string program_digest = digest(program);
    override_profile.profile().disc_executable_sha256 = program_digest.c_str();
    TempDir dir;
    const fs::path image = make_disc(dir, right_files(program), {}, "game.iso");

    // Capturing starts after the disc is made, so output from building it is not counted. An empty
    // capture shows that a known executable passes without the warning. Each capture has to be
    // fetched before another starts, as googletest allows one at a time.
    testing::internal::CaptureStderr();
    const InspectedImage inspected = inspect_disc_image(image);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(inspected.info.image_size, fs::file_size(image));
    EXPECT_EQ(inspected.executable, program);
    EXPECT_EQ(check_image(image).image_size, fs::file_size(image));
}

TEST(ImageChecks, AcceptsEditionsAndKnownExecutablesWithoutAWarning) {
    const Bytes elf = test::demo_program();
    const Bytes protected_file = protected_program();
    const std::string elf_digest = digest(elf);
    const std::string protected_digest = digest(protected_file);
    // Static because the profile refers to the array rather than to a local. It also keeps its
    // values if the test is repeated in one process, hence the reset before the fields are filled.
    static ProfileVariant variants[1];
    variants[0] = ProfileVariant{};
    variants[0].id = "edition";
    variants[0].disc_executable_sha256 = protected_digest.c_str();

    struct Case {
        const char* what;
        Bytes executable;
        bool use_edition;
        bool known_prepared_digest;
    };
    const std::vector<Case> cases = {
        {"an edition's protected file", protected_file, true, false},
        {"a plain ELF the profile knows as prepared", elf, false, true},
    };
    TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so the edition set for the first one is gone before the second,
        // which has to pass by its prepared digest alone.
        ProfileOverride override_profile;
        // Rules out the lenient path for unknown ELF files, so acceptance can come only from a
        // matching digest.
        override_profile.profile().allow_unrecognised_executable = false;
        if (c.use_edition) {
            override_profile.profile().variants = variants;
        }
        if (c.known_prepared_digest) {
            // This is the digest of the executable after preparation. A plain ELF needs no
            // unpacking, so the file on the disc may match it directly.
            override_profile.profile().executable_sha256 = elf_digest.c_str();
        }
        // The counter gives game0.iso and game1.iso, which keeps the two staging trees in the
        // shared directory apart.
        const fs::path image = make_disc(dir, right_files(c.executable), {}, "game" + std::to_string(n++) + ".iso");
        testing::internal::CaptureStderr();
        EXPECT_EQ(check_error(image), "accepted");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(ImageChecks, LetsAnUnknownPlainElfThroughWithAWarning) {
    // This test uses the profile as it stands, without an override. If the setting were off, the
    // image would be refused and the rest would say nothing useful, so the test stops here.
    ASSERT_TRUE(game().allow_unrecognised_executable);
    const Bytes program = test::demo_program();
    TempDir dir;
    const fs::path image = make_disc(dir, right_files(program), {}, "mine.iso");
    testing::internal::CaptureStderr();
    const InspectedImage inspected = inspect_disc_image(image);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("warning: mine.iso holds an edition of ") + game().title +
                  " this build does not know (executable SHA-256 " + digest(program) +
                  "); it will run under the interpreter\n");

    std::vector<std::pair<uint64_t, uint64_t>> reports;
    // A plain ELF comes back unchanged, with exactly one progress report whose done and total both
    // equal the file's size.
    const std::vector<uint8_t> prepared =
        prepare_executable(inspected.executable, [&](uint64_t done, uint64_t total) { reports.push_back({done, total}); });
    EXPECT_EQ(prepared, program);
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{program.size(), program.size()}};
    EXPECT_EQ(reports, expected);
}

// ---- preparing the executable ----------------------------------------------

TEST(PrepareExecutable, ChecksTheResultByDigest) {
    const Bytes elf = test::demo_program();
    const Bytes protected_file = protected_program();
    const std::string elf_digest = digest(elf);
    const std::string protected_digest = digest(protected_file);
    // Has the 64 characters of a SHA-256 in hex but matches neither test file, so it stands for a
    // digest that is present and wrong.
    const std::string other_digest(64, 'a');
    static ProfileVariant variants[1];

    const GameProfile& g = game();
    // The two refusals are worded differently by kind of file: this one is for a plain ELF whose
    // digest is unknown, the next for a protected file whose disc digest is not listed. A mismatch
    // is reported when the input was recognised but the result was not.
    const std::string not_known = std::string("EBOOT.BIN is not an executable of ") + g.title + " (" +
                                  g.disc_id_dashed + ") this build knows";
    const std::string not_supported =
        std::string("EBOOT.BIN is not the supported executable of ") + g.title + " (" + g.disc_id_dashed + ")";
    const std::string mismatch = "The prepared executable does not match the supported one";

    struct Case {
        const char* what;
        Bytes executable;
        bool allow_unrecognised;
        const char* disc_digest;      // the profile's
        const char* prepared_digest;  // the profile's
        const char* edition_disc_digest;
        const char* edition_prepared_digest;
        std::string result;  // "prepared" or the message
    };
    // A plain ELF passes if unknown ones are allowed or if its digest is a known prepared one, the
    // profile's or an edition's. A protected file must first match a disc digest, and the
    // allowance does not help it. Its result is then held against the prepared digest of whichever
    // entry matched: in the case where the profile's prepared digest fits but the edition's does
    // not, the answer is a mismatch, with no fallback. An edition lacking a prepared digest is a
    // mismatch too, not a skipped check.
    const std::vector<Case> cases = {
        {"unknown ELF, allowed", elf, true, "", "", nullptr, nullptr, "prepared"},
        {"unknown ELF, not allowed", elf, false, "", "", nullptr, nullptr, not_known},
        {"known ELF, not allowed", elf, false, "", elf_digest.c_str(), nullptr, nullptr, "prepared"},
        {"ELF known to an edition", elf, false, "", "", nullptr, elf_digest.c_str(), "prepared"},
        {"unknown protected file", protected_file, true, "", "", nullptr, nullptr, not_supported},
        {"ELF digest alone does not pass a protected file", protected_file, true, elf_digest.c_str(), "", nullptr,
         nullptr, not_supported},
        {"supported file, prepared digest unset", protected_file, true, protected_digest.c_str(), "", nullptr, nullptr,
         mismatch},
        {"supported file, prepared digest differs", protected_file, true, protected_digest.c_str(),
         other_digest.c_str(), nullptr, nullptr, mismatch},
        {"supported file, prepared digest matches", protected_file, false, protected_digest.c_str(),
         protected_digest.c_str(), nullptr, nullptr, "prepared"},
        {"edition's file uses the edition's prepared digest", protected_file, false, "", protected_digest.c_str(),
         protected_digest.c_str(), other_digest.c_str(), mismatch},
        {"edition's file with its prepared digest", protected_file, false, "", "", protected_digest.c_str(),
         protected_digest.c_str(), "prepared"},
        {"edition without a prepared digest", protected_file, false, "", "", protected_digest.c_str(), nullptr,
         mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileOverride override_profile;
        GameProfile& p = override_profile.profile();
        p.allow_unrecognised_executable = c.allow_unrecognised;
        p.disc_executable_sha256 = c.disc_digest;
        p.executable_sha256 = c.prepared_digest;
        // Cleared for every case, as the static array would otherwise carry the previous case's
        // values. The edition stays linked even when both its digests are null, so null must match
        // nothing.
        variants[0] = ProfileVariant{};
        variants[0].id = "edition";
        variants[0].disc_executable_sha256 = c.edition_disc_digest;
        variants[0].executable_sha256 = c.edition_prepared_digest;
        p.variants = variants;
        EXPECT_EQ(prepare_error(c.executable), c.result);
        if (c.result == "prepared") {
            // The returned bytes equal the input for the protected file as well; its cases that
            // succeed set the prepared digest to that of the very same bytes.
            EXPECT_EQ(prepare_executable(c.executable, {}), c.executable);
        }
    }
}

// ---- the PARAM.SFO reader --------------------------------------------------

// One entry, and a count of two whose second entry would be read from the
// key table's first bytes, which look like an entry of a key "X".
Bytes entries_into_the_key_table() {
    // The layout is a 20-byte header, one entry at 20, the key table at 36 and the data table at
    // 64. With the count at two, the second 16-byte slot would begin at 36, exactly where the keys
    // start.
    Bytes b(76);
    b[1] = 'P';
    b[2] = 'S';
    b[3] = 'F';
    put32(b, 8, 36);
    put32(b, 12, 64);
    put32(b, 16, 2);
    // An entry holds the key offset and the format as 16-bit values, then the used length, the
    // reserved length and the data offset as 32-bit ones. Offsets count from the start of their
    // own table.
    const auto entry = [&](size_t at, uint32_t key, uint32_t used, uint32_t data) {
        put16(b, at, key);
        put16(b, at + 2, 0x0204);
        put32(b, at + 4, used);
        put32(b, at + 8, used);
        put32(b, at + 12, data);
    };
    // The key is at 36 + 16 = 52 and the value at 64, ten bytes with its NUL. The false entry on
    // the next line is complete too: its key X is at 36 + 24 = 60 and its value Y at 64 + 10 = 74,
    // so a reader that trusted the count would return X as well.
    entry(20, 16, 10, 0);
    entry(36, 24, 2, 10);
    const std::string keys = "DISC_ID";
    std::copy(keys.begin(), keys.end(), b.begin() + 52);
    b[60] = 'X';
    const std::string values = "QRZX31740";
    std::copy(values.begin(), values.end(), b.begin() + 64);
    b[74] = 'Y';
    return b;
}

// Keys and values of a real file never share bytes. Entries that name
// overlapping text (here 2,000 keys that are all suffixes of one 8 KiB run
// without a NUL) stop once they would need more text than the file holds,
// rather than costing time and memory for each: a 1 MiB file built like
// this took seconds, an 8 MiB one minutes.
TEST(ParamSfo, StopsWhenEntriesNameMoreTextThanTheFileHolds) {
    constexpr uint32_t kEntries = 2000;
    constexpr uint32_t kKeys = 8192;
    // This puts the key table at 32020 and the data table at 40212, followed by a single byte,
    // 40213 bytes in total.
    const uint32_t key_table = 20 + 16 * kEntries;
    const uint32_t data_table = key_table + kKeys;
    Bytes b(data_table + 1);
    b[1] = 'P';
    b[2] = 'S';
    b[3] = 'F';
    put32(b, 8, key_table);
    put32(b, 12, data_table);
    put32(b, 16, kEntries);
    for (uint32_t i = 0; i < kEntries; ++i) {
        // Entry i names the key that starts i bytes into the table, so every key is a different
        // suffix, 8192 - i characters long. The data offset stays 0, so the values all share the
        // one zero byte and come out empty.
        put16(b, 20 + 16 * i, i);
        put16(b, 20 + 16 * i + 2, 0x0204);
        put32(b, 20 + 16 * i + 4, 1);
    }
    std::fill(b.begin() + key_table, b.begin() + data_table, uint8_t{'K'});

    const std::map<std::string, std::string> values = read_param_sfo(b);
    uint64_t text = 0;
    for (const auto& [key, value] : values) {
        text += key.size() + value.size();
    }
    // Read from the front, four keys need 8192 + 8191 + 8190 + 8189 = 32762 bytes, and a fifth
    // would bring that to 40950, more than the file's 40213. Together all 2,000 would need over 14
    // million.
    EXPECT_LE(text, b.size());
    EXPECT_LT(values.size(), kEntries);
    // Keeps the limit from being met by rejecting the file outright: the longest key, which comes
    // first, must still be there.
    EXPECT_EQ(values.count(std::string(kKeys, 'K')), 1u) << "the first entries are read";
}

TEST(ParamSfo, ReadsTextEntriesAndSkipsEverythingThatDoesNotFit) {
    using Map = std::map<std::string, std::string>;
    // PARENTAL has a format other than text and so is missing from every expected map. The first
    // value takes ten data bytes with its NUL, so TITLE's value starts at data offset 10, a number
    // the edits below rely on.
    const Bytes good = make_sfo({{"DISC_ID", "QRZX31740"}, {"TITLE", "Vellor Vesk"}, {"PARENTAL", "ab", 0x0404}});

    // Works on a copy, so the edits do not add up from case to case.
    auto edited = [&](const std::function<void(Bytes&)>& edit) {
        Bytes bytes = good;
        edit(bytes);
        return bytes;
    };
    const uint32_t key_table = test::get32(good, 8);
    const uint32_t data_table = test::get32(good, 12);
    struct Case {
        const char* what;
        Bytes bytes;
        Map expected;
    };
    // Damage to one entry drops that entry and leaves the others, while damage to the header or to
    // a table's position leaves nothing. The cut at 51 bytes yields an empty map although the
    // first entry is whole, because the key table now lies past the end. With the NULs between
    // keys overwritten, a key runs on until the data table starts.
    const std::vector<Case> cases = {
        {"whole file", good, {{"DISC_ID", "QRZX31740"}, {"TITLE", "Vellor Vesk"}}},
        {"empty", {}, {}},
        {"shorter than the header", Bytes(good.begin(), good.begin() + 19), {}},
        {"wrong magic", edited([](Bytes& b) { b[1] = 'X'; }), {}},
        {"count far beyond the entries", edited([](Bytes& b) { put32(b, 16, 0xFFFFFFFFu); }),
         {{"DISC_ID", "QRZX31740"}, {"TITLE", "Vellor Vesk"}}},
        {"cut inside the second entry", Bytes(good.begin(), good.begin() + 20 + 16 + 15), {}},
        {"key table past the end", edited([](Bytes& b) { put32(b, 8, 0xFFFFFFFFu); }), {}},
        {"key offset past the end",
         edited([&](Bytes& b) { put16(b, 20, static_cast<uint32_t>(b.size() - key_table)); }),
         {{"TITLE", "Vellor Vesk"}}},
        {"data offsets that wrap in 32 bits",
         edited([&](Bytes& b) {
             // Added in 32 bits, 0xFFFFFF00 and 0x100 + data_table wrap round to data_table, the
             // value's true place, and the entry would look valid. The sum has to be taken in a
             // wider type to see that it is out of range. TITLE drops out as well, since its
             // offset now counts from the same far base.
             put32(b, 12, 0xFFFFFF00u);
             put32(b, 20 + 12, 0x100u + data_table);
         }),
         {}},
        {"used length of 4 GiB", edited([](Bytes& b) { put32(b, 20 + 4, 0xFFFFFFFFu); }), {{"TITLE", "Vellor Vesk"}}},
        {"used length one past the end",
         edited([&](Bytes& b) { put32(b, 20 + 16 + 4, static_cast<uint32_t>(b.size() - data_table - 10 + 1)); }),
         {{"DISC_ID", "QRZX31740"}}},
        {"binary format", edited([](Bytes& b) { put16(b, 20 + 2, 0x0004); }), {{"TITLE", "Vellor Vesk"}}},
        {"value cut at its first NUL", edited([&](Bytes& b) { b[data_table + 4] = 0; }),
         {{"DISC_ID", "QRZX"}, {"TITLE", "Vellor Vesk"}}},
        {"key in the data table",
         edited([&](Bytes& b) {
             // Appended first, so that size() - 1 is the position of the Z. That place lies behind
             // the start of the data table, where no key may begin when the data follows the keys.
             b.push_back('Z');
             put16(b, 20, static_cast<uint32_t>(b.size() - 1 - key_table));
         }),
         {{"TITLE", "Vellor Vesk"}}},
        {"keys that run into the data table stop there",
         edited([&](Bytes& b) { std::replace(b.begin() + key_table, b.begin() + data_table, uint8_t{0}, uint8_t{'A'}); }),
         {{"DISC_IDATITLEAPARENTALAA", "QRZX31740"}, {"TITLEAPARENTALAA", "Vellor Vesk"}}},
        {"key running to the end of a file whose data table comes first",
         edited([&](Bytes& b) {
             // With the data table at 0, the value offsets count from the start of the file, hence
             // the two corrected entries. The data table no longer marks the end of the keys, so
             // the same trailing Z is now a valid key, ended by the end of the file instead of a
             // NUL.
             put32(b, 12, 0);
             put32(b, 20 + 12, data_table);
             put32(b, 20 + 16 + 12, data_table + 10);
             b.push_back('Z');
             put16(b, 20, static_cast<uint32_t>(b.size() - 1 - key_table));
         }),
         {{"Z", "QRZX31740"}, {"TITLE", "Vellor Vesk"}}},
        {"the count reaches no further than the key table", entries_into_the_key_table(), {{"DISC_ID", "QRZX31740"}}},
        {"a key seen again replaces the value",
         make_sfo({{"DISC_ID", "FIRST0000"}, {"DISC_ID", "QRZX31740"}}), {{"DISC_ID", "QRZX31740"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Compares the whole map, so an entry that should have been skipped fails the case just as
        // a missing one does.
        EXPECT_EQ(read_param_sfo(c.bytes), c.expected);
    }
}

}  // namespace
}  // namespace kelvane::install
