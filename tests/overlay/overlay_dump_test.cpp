/*
 * Drives the miss hook and dump_overlay over guest memory that matches no installed library, and
 * compares both output streams and the written file exactly. A miss test sets its slot list,
 * installs libraries, fills the slot and then calls the hook, in that order. The hook returns
 * false, reports on the error stream and dumps into the folder named by VESK_DUMP_OVERLAYS. Called
 * directly, dump_overlay throws where the hook prints a line.
 */
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "tests/overlay/overlay_fixture.h"

namespace overlay_test {
namespace {

class OverlayMiss : public OverlayFixture {};
class OverlayDump : public OverlayFixture {};

// The report of a miss is written once per slot address for the life of the
// process, so every test that expects it uses a slot of its own.
constexpr uint32_t kMysterySlot = 0x08940000;
constexpr uint32_t kHintSlot = 0x08950000;
constexpr uint32_t kFailingSlot = 0x08960000;
constexpr uint32_t kWorkingFolderSlot = 0x08970000;
constexpr uint32_t kPastMemorySlot = kPastMemory.slot;

// A dump is the 64-byte header plus the body. 0x200 + 0x40 is 576 bytes, printed as 0 KiB; 0x800 +
// 0x40 is 2112 bytes, printed as 2 KiB. Both images share one slot, so writing the second replaces
// the first.
constexpr ImageSpec kMystery{kMysterySlot, 0x200, 9, "mystery"};
constexpr ImageSpec kMysteryTwo{kMysterySlot, 0x800, 10, "mystery two"};

// The size is in whole KiB, rounded down. The path is printed as given, so a caller must pass the
// same relative or absolute form that the dump uses.
std::string dump_lines(const fs::path& path, uint32_t slot, size_t kib) {
    return "[overlay] dumped " + std::to_string(kib) + " KiB to " + path.string() +
           "\n[overlay] recompile it with: tools/add_overlay <build_dir> " + path.string() + " " +
           ambrel::hex32(slot) + "\n";
}

// Two memories are told apart here: the report is tied to the slot address, the dump to the slot's
// contents. New contents are therefore dumped without a second report.
TEST_F(OverlayMiss, UnmatchedContentsAreReportedOnceAndDumpedOncePerContent) {
    set_slots({kMysterySlot, kMysterySlot + 0x10000});
    install_slot_a_libraries();
    const fs::path folder = dir_ / "dumps" / "nested";
    ::setenv("VESK_DUMP_OVERLAYS", folder.c_str(), 1);
    const fs::path path = folder / "overlay_08940000.bin";
    fs::create_directories(folder);
    // At 4096 bytes the planted file is longer than the 576-byte dump, so writing over it without
    // truncation would leave a tail and fail the comparison.
    std::ofstream(path) << std::string(0x1000, 'x');
    write_image(kMystery);

    const Output first = capture([&] { EXPECT_FALSE(miss(kMysterySlot + 0x40)); });
    EXPECT_EQ(first.err, "[overlay] no recompiled corpus for mystery loaded at 0x08940000\n");
    EXPECT_EQ(first.out, dump_lines(path, kMysterySlot, 0));
    EXPECT_EQ(read_file(path), image_bytes(kMystery)) << "the older dump is replaced";

    const Output again = capture([&] { EXPECT_FALSE(miss(kMysterySlot + 0x80)); });
    EXPECT_EQ(again.out + again.err, "") << "the same contents are not examined again";

    write_image(kMysteryTwo);
    const Output other = capture([&] { EXPECT_FALSE(miss(kMysterySlot + 0x40)); });
    EXPECT_EQ(other.err, "");
    EXPECT_EQ(other.out, dump_lines(path, kMysterySlot, 2));
    EXPECT_EQ(read_file(path), image_bytes(kMysteryTwo));

    kelvane::forget_unmatched_overlays();
    // The contents have not changed since the last dump; forgetting the unmatched ones is what
    // makes the hook dump them again.
    const Output forgotten = capture([&] { EXPECT_FALSE(miss(kMysterySlot + 0x40)); });
    EXPECT_EQ(forgotten.out, dump_lines(path, kMysterySlot, 2));

    std::vector<fs::path> left;
    // The listing would also show a helper file left beside the dump.
    for (const auto& entry : fs::directory_iterator(folder)) {
        left.push_back(entry.path().filename());
    }
    EXPECT_EQ(left, std::vector<fs::path>{"overlay_08940000.bin"});
}

TEST_F(OverlayMiss, WithoutTheDumpSwitchItSaysHowToAskForOne) {
    set_slots({kHintSlot, kHintSlot + 0x10000});
    install_slot_a_libraries();
    // With dir_ as the working folder, an unrequested dump written there would be caught by the
    // last check.
    fs::current_path(dir_);
    // This word is not the header magic, so the slot is not empty but has no name, and the message
    // says "the overlay" instead.
    runtime_.memory.store32(kHintSlot, 0x12345678);

    const Output output = capture([&] { EXPECT_FALSE(miss(kHintSlot)); });

    EXPECT_EQ(output.err,
              "[overlay] no recompiled corpus for the overlay loaded at 0x08950000\n"
              "[overlay] set VESK_DUMP_OVERLAYS=<dir> to dump the loaded overlay for "
              "recompilation\n");
    EXPECT_EQ(output.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "overlay_08950000.bin"));
}

TEST_F(OverlayMiss, ADumpThatCannotBeWrittenIsReportedAndNotThrown) {
    set_slots({kFailingSlot, kFailingSlot + 0x10000});
    install_slot_a_libraries();
    // A plain file stands where the folder should be, so nothing can be created beneath it,
    // whatever rights the test runs with.
    const fs::path not_a_folder = dir_ / "file";
    std::ofstream(not_a_folder) << "in the way";
    ::setenv("VESK_DUMP_OVERLAYS", not_a_folder.c_str(), 1);
    const std::string failure =
        "Cannot write overlay dump: " + (not_a_folder / "overlay_08960000.bin").string();
    runtime_.memory.store32(kFailingSlot, 0x12345678);

    const Output output = capture([&] { EXPECT_FALSE(miss(kFailingSlot)); });
    EXPECT_EQ(output.err,
              "[overlay] no recompiled corpus for the overlay loaded at 0x08960000\n"
              "[overlay] " + failure + "\n");
    // A failed dump still counts as examined: the same contents are neither retried nor reported
    // again.
    const Output again = capture([&] { EXPECT_FALSE(miss(kFailingSlot)); });
    EXPECT_EQ(again.out + again.err, "");

    // The direct call throws the same text that the hook printed behind its "[overlay]" tag.
    try {
        kelvane::dump_overlay(runtime_.memory, {kFailingSlot, kFailingSlot + 0x10000},
                              not_a_folder.string());
        ADD_FAILURE() << "no error";
    } catch (const ambrel::Error& error) {
        EXPECT_EQ(std::string(error.what()), failure);
    }
}

TEST_F(OverlayMiss, AnEmptyDumpFolderIsTheWorkingFolder) {
    set_slots({kWorkingFolderSlot, kWorkingFolderSlot + 0x10000});
    install_slot_a_libraries();
    ::setenv("VESK_DUMP_OVERLAYS", "", 1);
    fs::current_path(dir_);
    runtime_.memory.store32(kWorkingFolderSlot, 0x12345678);

    const Output output = capture([&] { EXPECT_FALSE(miss(kWorkingFolderSlot)); });

    EXPECT_EQ(output.out, dump_lines("overlay_08970000.bin", kWorkingFolderSlot, 0));
    // The word is stored little-endian, and the slot's trailing zeros are cut, which leaves four
    // bytes.
    EXPECT_EQ(read_file(dir_ / "overlay_08970000.bin"), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
}

TEST_F(OverlayMiss, ALibraryWhoseImageLiesPastGuestMemoryMatchesNothing) {
    set_slots({kPastMemorySlot, 0x0A000000});
    const fs::path folder = dir_ / "libraries";
    place(folder, "past.so", "overlay_past_memory");
    install_from(folder);
    ::setenv("VESK_DUMP_OVERLAYS", (dir_ / "dumps").c_str(), 1);
    // Fills the slot up to the end of guest memory: 0x09FFF000 + 0x1000 is 0x0A000000.
    for (uint32_t offset = 0; offset < 0x1000; ++offset) {
        runtime_.memory.store8(kPastMemorySlot + offset, image_byte(kPastMemory, offset));
    }

    const Output output = capture([&] { EXPECT_FALSE(miss(kPastMemorySlot + 0x40)); });

    EXPECT_EQ(output.err, "[overlay] no recompiled corpus for past memory loaded at 0x09FFF000\n");
    // The dump stops where guest memory does, so it holds 0x1000 bytes, or 4 KiB.
    EXPECT_EQ(output.out, dump_lines(dir_ / "dumps" / "overlay_09FFF000.bin", kPastMemorySlot, 4));
    EXPECT_FALSE(runtime_.has_function(kPastMemorySlot + 0x40));
}

// A valid header at the slot whose two sizes are first and second.
void write_header(ambrel::GuestMemory& memory, uint32_t slot, uint32_t first, uint32_t second) {
    memory.store32(slot, 0x356E525A);
    // The load address must equal the slot, or the header is not accepted and its sizes are not
    // used.
    memory.store32(slot + 8, slot);
    memory.store32(slot + 12, first);
    memory.store32(slot + 16, second);
}

TEST_F(OverlayDump, TakesTheHeadersImageOrElseTheSlotWithoutTrailingZeros) {
    struct Case {
        const char* label;
        kelvane::OverlaySlot slot;
        std::function<void(ambrel::GuestMemory&, uint32_t)> fill;
        uint32_t expected_size;  // 0: the slot is empty, nothing is written
    };
    // The header's image is 0x40 + first + second bytes: 0x40 + 0x100 + 0x100 is 0x240, which
    // leaves out the byte at 0x300. The slot's end does not limit it (0x20040 from a 0x10000
    // slot), but the end of guest memory does (0x1000). Without a header the last non-zero byte
    // decides: one at 0x7F gives 0x80.
    const std::vector<Case> cases = {
        {"the header's image, not the rest of the slot",
         {0x08A00000, 0x08A10000},
         [](ambrel::GuestMemory& m, uint32_t s) {
             write_header(m, s, 0x100, 0x100);
             m.store8(s + 0x300, 0xEE);
         },
         0x240},
        {"an image reaching past the slot",
         {0x08A10000, 0x08A20000},
         [](ambrel::GuestMemory& m, uint32_t s) { write_header(m, s, 0x10000, 0x10000); },
         0x20040},
        {"an image reaching past guest memory",
         {0x09FFF000, 0x0A000000},
         [](ambrel::GuestMemory& m, uint32_t s) { write_header(m, s, 0x100000, 0); },
         0x1000},
        {"no header: the slot up to its last non-zero byte",
         {0x08A30000, 0x08A40000},
         [](ambrel::GuestMemory& m, uint32_t s) {
             m.store8(s, 1);
             m.store8(s + 0x7F, 2);
         },
         0x80},
        {"a header whose sizes wrap to 0",
         {0x08A40000, 0x08A50000},
         [](ambrel::GuestMemory& m, uint32_t s) {
             // 0x40 + 0xFFFFFFC0 wraps to 0, so the header gives no usable size and the slot is
             // measured instead: its last non-zero byte at 0x1FF gives 0x200.
             write_header(m, s, 0xFFFFFFC0, 0);
             m.store8(s + 0x1FF, 3);
         },
         0x200},
        {"an empty slot", {0x08A50000, 0x08A60000}, [](ambrel::GuestMemory&, uint32_t) {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.fill(runtime_.memory, c.slot.start);
        const fs::path folder = dir_ / "shapes";
        // hex32 puts "0x" in front of the eight digits; the file name goes without it.
        const fs::path path = folder / ("overlay_" + ambrel::hex32(c.slot.start).substr(2) + ".bin");

        const Output output =
            capture([&] { kelvane::dump_overlay(runtime_.memory, c.slot, folder.string()); });

        if (c.expected_size == 0) {
            EXPECT_EQ(output.err, "[overlay] slot " + ambrel::hex32(c.slot.start) + " is empty\n");
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        std::vector<uint8_t> expected(c.expected_size);
        // Reading the expected bytes back from guest memory includes the zeros between the bytes
        // that fill wrote.
        runtime_.memory.copy_out(c.slot.start, expected);
        EXPECT_EQ(read_file(path), expected);
        EXPECT_EQ(output.out, dump_lines(path, c.slot.start, c.expected_size / 1024));
    }
}

}  // namespace
}  // namespace overlay_test
