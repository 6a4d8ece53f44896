// The program started on a game folder whose disc image holds a small tree:
// the guest program disc_reader reads it through the guest file system and
// copies what it read to the memory stick, which is compared here with the
// files the image was made from.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "program_run.h"
#include "tests/guest/guest_program.h"

namespace program_test {
namespace {

constexpr size_t kSector = 2048;
constexpr size_t kResultWords = 32;
// Three whole sectors and part of a fourth.
constexpr size_t kPatternSize = 3 * kSector + 1234;
const std::string kSmall = "small file 1\n";
const std::string kNested = "nested file\n";

// Every byte differs from its neighbours and from the byte one sector on, so
// a read from the wrong offset or the wrong sector shows.
std::string pattern_bytes() {
    std::string bytes(kPatternSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 31 + (i / kSector) * 7 + 5) & 0xFF);
    }
    return bytes;
}

uint32_t word_at(const std::string& bytes, size_t index) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + index * 4, 4);
    return value;
}

// Every file and folder under `root`, by path relative to `root`, with the
// size and a digest of each file's contents.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(item.path(), root).string();
        if (!item.is_regular_file()) {
            files[name] = "folder";
            continue;
        }
        const std::string bytes = read_file(item.path());
        files[name] = std::to_string(bytes.size()) + " bytes, digest " +
                      std::to_string(std::hash<std::string>{}(bytes));
    }
    return files;
}

class DiscRun : public ::testing::Test {
protected:
    // The folder tree of the disc and its image, made by xorriso.
    void make_disc_image(const fs::path& content, const fs::path& image) {
        fs::create_directories(content / "DATA" / "SUB");
        write_file(content / "DATA" / "PATTERN.BIN", pattern_bytes());
        write_file(content / "SMALL.TXT", kSmall);
        write_file(content / "DATA" / "SUB" / "NESTED.TXT", kNested);
        make_iso_image(content, image);
    }

    TempFolder temp;
};

TEST_F(DiscRun, ReadsTheDiscImageOfItsGameFolder) {
    const fs::path game = temp / "game";
    const fs::path data = temp / "data";
    fs::create_directories(game);
    fs::create_directories(data);
    fs::copy_file(guest_kit::program_file("disc_reader.elf"), game / "EBOOT.ELF");
    make_disc_image(temp / "disc_content", game / "disc.iso");
    const std::map<std::string, std::string> before = snapshot(temp.path());

    RunSetup setup;
    setup.data_dir = data;
    const ProgramResult result = run_program({game.string()}, setup, temp.path());
    EXPECT_EQ(result.exit_code, 4) << result.out << result.err;
    EXPECT_TRUE(game_ran_to_its_end(result.out)) << result.out;

    const std::string out = read_file(game / "ms0" / "out.bin");
    ASSERT_GE(out.size(), kResultWords * 4) << result.err;
    const std::string pattern = pattern_bytes();
    const uint32_t kBadDescriptor = 0x80010009;

    // The results of the calls, by the program's index.
    struct Call {
        size_t index;
        const char* what;
        uint32_t expected;
    };
    const Call calls[] = {
        {1, "seek to the last byte of the first sector", 2047},
        {2, "read across the first sector boundary", 3},
        {3, "read across the second sector boundary", 2050},
        {4, "seek 701 bytes before the end", kPatternSize - 701},
        {5, "read past the end", 701},
        {6, "read at the end", 0},
        {7, "seek back from the end", kPatternSize - 5000},
        {8, "read after the backward seek", 9},
        {24, "write to a disc file", kBadDescriptor},
        {25, "close", 0},
        {10, "read the small file whole", static_cast<uint32_t>(kSmall.size())},
        {26, "close the small file", 0},
        {12, "read the nested file whole", static_cast<uint32_t>(kNested.size())},
        {27, "close the nested file", 0},
        {13, "status", 0},
        {14, "status mode", 0x21FF},
        {15, "status attributes", 0x27},
        {16, "status size", kPatternSize},
        {19, "seek in the raw sector range", 5},
        {20, "read the raw sector range to its end", 0x900 - 5},
        {28, "close the raw sector range", 0},
        {22, "entries listed", 2},
        {23, "close the listing", 0},
    };
    for (const Call& c : calls) {
        EXPECT_EQ(word_at(out, c.index), c.expected) << c.what;
    }
    for (const size_t descriptor : {0, 9, 11, 18, 21, 29}) {
        EXPECT_GE(static_cast<int32_t>(word_at(out, descriptor)), 3) << "descriptor " << descriptor;
    }
    const uint32_t lba = word_at(out, 17);
    EXPECT_GT(lba, 16u);  // past the volume descriptors

    // The bytes each read brought, in the order of the reads.
    const size_t raw_from = kSector + 5;
    const std::string expected_data =
        pattern.substr(2047, 3) + pattern.substr(2050, 2050) + pattern.substr(kPatternSize - 701) +
        pattern.substr(kPatternSize - 5000, 9) + kSmall + kNested + pattern.substr(raw_from, 0x900 - 5);
    ASSERT_GE(out.size(), kResultWords * 4 + expected_data.size());
    EXPECT_TRUE(out.compare(kResultWords * 4, expected_data.size(), expected_data) == 0)
        << "the bytes read differ from the disc's files";

    // The raw range is read from the image at its first sector, as stored.
    const std::string image = read_file(game / "disc.iso");
    ASSERT_GE(image.size(), (lba + 3) * kSector);
    EXPECT_EQ(image.substr(lba * kSector, kPatternSize), pattern);

    const std::string listing = out.substr(kResultWords * 4 + expected_data.size());
    // In key order, without "." and "..", a folder with the length of its
    // extent: one sector for a folder this small.
    EXPECT_EQ(listing, "PATTERN.BIN|F|" + std::to_string(kPatternSize) + "\nSUB|D|2048\n");

    // What the program wrote to its descriptor 1 reaches the host's standard
    // error stream, marked as the guest's.
    EXPECT_NE(result.err.find("[guest] disc_reader: " + std::to_string(expected_data.size()) +
                              " bytes read from the disc\n"),
              std::string::npos)
        << result.err;

    // Nothing outside the memory stick changed: not the image, not the tree
    // it was made from, not the data folder.
    std::map<std::string, std::string> after = snapshot(temp.path());
    after.erase("program.stdout");
    after.erase("program.stderr");
    for (auto it = after.begin(); it != after.end();) {
        it = it->first.rfind("game/ms0", 0) == 0 ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(after, before);
    EXPECT_EQ(snapshot(game / "ms0").size(), 1u) << "only out.bin on the memory stick";
}

}  // namespace
}  // namespace program_test
