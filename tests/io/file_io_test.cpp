/*
 * Checks the guest's file calls on two levels. The first half writes a script of steps into a
 * guest program's memory, runs that program under the interpreter with the file handlers bound,
 * then compares the return values, collected asynchronous results and buffer bytes it left behind.
 * The second half calls io_read, io_write and io_lseek directly on a guest memory of its own, for
 * edge cases such as cut images, filters, full disks and addresses outside RAM. Expected bytes
 * come from the sample disc or from files the test wrote into the memory-stick folder, so both
 * levels are judged against host data.
 */
#include "io/file_io.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guest_memory.h"
#include "io/open_files.h"
#include "kernel/kernel.h"
#include "tests/guest/programs/io_script.h"
#include "tests/io/guest_io_fixture.h"
#include "tests/io/io_state_fixture.h"

namespace kelvane {
namespace {

using test::Bytes;
using test::IoStateTest;
using test::kSector;
namespace fs = std::filesystem;

// The tests measure no host time: the kernel's clock must not be moved or
// held by the busy clock or by pacing.
const bool configured = [] {
    // The initializer of this namespace-scope constant runs during program start, before a test
    // body can start a kernel. The last argument of 1 replaces a value inherited from the shell.
    setenv("VESK_NO_BUSY_CLOCK", "1", 1);
    setenv("VESK_NO_RENDER", "1", 1);
    return true;
}();

// 32 MiB, the size the guest-program fixture gives its runtime too. kRamEnd is one past the last
// byte, so a read of 10 bytes at kRamEnd - 10 just fits and one more byte would not.
constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kRamEnd = ambrel::kRamBase + kRamSize;
// The error constants are unsigned with the top bit set, while the calls return signed numbers, so
// the tests compare against the negative value.
constexpr int32_t code(uint32_t error) { return static_cast<int32_t>(error); }
// The cast goes through int32_t first so that widening copies the sign: 0x80010002 becomes
// -2147418110, not 2147549186. Collected results are 64 bits wide and need this form.
constexpr int64_t wide(uint32_t error) { return static_cast<int32_t>(error); }

// The bytes a correct read should give: clipped at the end of the data, and empty when it starts
// at or past the end. With 10000 bytes, offset 9999 and size 4099 leave n = 1.
Bytes slice(const Bytes& bytes, uint64_t offset, uint64_t size) {
    // Also keeps the subtraction below from wrapping around when the offset lies beyond the end.
    if (offset >= bytes.size()) {
        return {};
    }
    const uint64_t n = std::min<uint64_t>(size, bytes.size() - offset);
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

Bytes guest_bytes(const ambrel::GuestMemory& memory, uint32_t address, size_t size) {
    Bytes out(size);
    memory.copy_out(address, out);
    return out;
}

// ---- the guest program's script ----------------------------------------------

// One entry of the script; the program reads it as five words.
struct Step {
    // The meaning of a, b and c depends on the code. An open takes a string index and flags, a
    // read or write takes an offset into the guest buffer and a size, and a 32-bit seek takes an
    // offset and a whence. The 64-bit seek spreads its offset over a and b, which moves the whence
    // to c.
    IoScriptCode code;
    // Selects which of the program's descriptors the step works on, so a script can be written
    // before the descriptor numbers are known.
    uint32_t slot = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
};

// io_script with the real file handlers bound.
class GuestFileCalls : public test::GuestIoProgram {
protected:
    GuestFileCalls() : GuestIoProgram("io_script") {}

    // Guest address that the buffer offsets in read and write steps count from.
    uint32_t buffer() const { return symbol("buffer"); }

    // Places a path in the guest's string table and returns its index, which is what an open step
    // carries. Entries are 128 bytes apart, so a text may have at most 127 characters before its
    // terminating zero, which the + 1 copies along.
    uint32_t add_string(const std::string& text) {
        const uint32_t index = string_count++;
        const uint32_t at = symbol("strings") + 128 * index;
        memory().copy_in(at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1));
        return index;
    }

    // Runs the steps; a fatal failure unless the program made them all and
    // exited.
    void run(const std::vector<Step>& steps) {
        // The longest script here is the read test's, with 11 cases of four steps and five more
        // for the whole disc: 49.
        ASSERT_LE(steps.size(), 64u);
        const uint32_t ops = symbol("ops");
        for (size_t i = 0; i < steps.size(); ++i) {
            // Five words of four bytes make 20 bytes a step, so step 2 starts at ops + 40. The
            // words must be stored in the order code, slot, a, b, c.
            const uint32_t at = ops + 20 * static_cast<uint32_t>(i);
            memory().store32(at, steps[i].code);
            memory().store32(at + 4, steps[i].slot);
            memory().store32(at + 8, steps[i].a);
            memory().store32(at + 12, steps[i].b);
            memory().store32(at + 16, steps[i].c);
        }
        // The count has to be in guest memory before the program starts, as must the strings that
        // the steps refer to.
        memory().store32(symbol("op_count"), static_cast<uint32_t>(steps.size()));
        run_program();
        // The fixture's sceKernelExitGame handler sets this reason. Another reason means the run
        // ended some other way, and the results would then be incomplete.
        ASSERT_EQ(runtime->stop_reason(), "exit game");
        ASSERT_EQ(memory().load32(symbol("done")), steps.size());
    }

    // The 32-bit return value of the step with this index, read as signed so that error codes
    // compare as negative numbers.
    int32_t result(size_t step) { return static_cast<int32_t>(memory().load32(symbol("results") + 4 * step)); }
    // The 64-bit value an asynchronous step collected, stored low word first in 8 bytes per step.
    // An error has 0xFFFFFFFF in its high word and so comes out negative.
    int64_t collected(size_t step) {
        const uint32_t at = symbol("collected") + 8 * static_cast<uint32_t>(step);
        return static_cast<int64_t>(uint64_t{memory().load32(at)} | uint64_t{memory().load32(at + 4)} << 32);
    }

    // Index of the next free string entry. GoogleTest builds a new fixture object for each test,
    // so it starts at 0 every time.
    uint32_t string_count = 0;
};

TEST_F(GuestFileCalls, ReadsGiveTheFilesBytesAtOddOffsetsAndSizes) {
    const Bytes stick = test::pattern_bytes(99, 10000);
    test::write_file(ms_root() / "PSP/SAVEDATA/S/DATA.BIN", stick);
    const Bytes image_bytes = disc_image_bytes();
    const Bytes eboot = disc_file("PSP_GAME/SYSDIR/EBOOT.BIN");
    const uint64_t sectors = image_bytes.size() / kSector;

    struct Case {
        const char* path;
        uint32_t offset;
        uint32_t size;
        Bytes expected;
    };
    // The ranges are chosen around sector edges and file ends. 2050 bytes from offset 2047 touch
    // three sectors: the last byte of the first, all of the second and one byte of the third. Five
    // bytes before the end of the executable, a request for 100 gives 5. The raw range holds 0x800
    // = 2048 bytes, so from offset 3 a request for 4000 gives 2045. A start at or past the end
    // gives no bytes and no error.
    const std::vector<Case> cases = {
        {"disc0:/PSP_GAME/SYSDIR/EBOOT.BIN", 2047, 2050, slice(eboot, 2047, 2050)},
        {"umd0:PSP_GAME/SYSDIR/EBOOT.BIN", 1, 150 * kSector + 3, slice(eboot, 1, 150 * kSector + 3)},
        {"disc0:/PSP_GAME/SYSDIR/EBOOT.BIN", test::kEbootSize - 5, 100, slice(eboot, test::kEbootSize - 5, 100)},
        {"disc0:/PSP_GAME/USRDIR/ODD.BIN", 0, 4096, disc_file("PSP_GAME/USRDIR/ODD.BIN")},
        {"disc0:/PSP_GAME/USRDIR/OVER.BIN", 2048, 1, slice(disc_file("PSP_GAME/USRDIR/OVER.BIN"), 2048, 1)},
        {"disc0:/A/B/C/D/E/F/G/H/I/J/NESTED.BIN", 6143, 3,
         slice(disc_file("A/B/C/D/E/F/G/H/I/J/NESTED.BIN"), 6143, 3)},
        {"disc0:/README.TXT", 1234, 10, {}},
        {"disc0:/PSP_GAME/USRDIR/EMPTY.DAT", 0, 16, {}},
        {"disc0:/sce_lbn0x10_size0x800", 3, 4000, slice(image_bytes, 16 * kSector + 3, 2045)},
        {"ms0:/PSP/SAVEDATA/S/DATA.BIN", 4095, 4099, slice(stick, 4095, 4099)},
        {"ms0:/PSP/SAVEDATA/S/DATA.BIN", 9999, 4099, slice(stick, 9999, 4099)},
    };

    // All cases run in one script, and `at` remembers where in the guest buffer each case's bytes
    // go.
    std::vector<Step> steps;
    std::vector<uint32_t> at;
    // Starting at 1 makes the first destination unaligned.
    uint32_t next = 1;
    for (const Case& c : cases) {
        const uint32_t path = add_string(c.path);
        steps.push_back({op_open, 0, path, kIoOpenRead});
        steps.push_back({op_lseek32, 0, c.offset, 0});
        steps.push_back({op_read, 0, next, c.size});
        steps.push_back({op_close, 0});
        at.push_back(next);
        // Leaves three bytes between the destinations, so that they do not touch: the first case
        // uses offset 1 and the second 1 + 2050 + 3 = 2054.
        next += c.size + 3;
    }
    // The whole disc, in sectors: three of them from sector 17.
    steps.push_back({op_open, 1, add_string("disc0:"), kIoOpenRead});
    // On the whole disc, offsets and sizes are in sectors: the seek goes to sector 17 and the read
    // asks for 3 sectors, not 3 bytes. The two seeks that follow then report the position and the
    // end.
    steps.push_back({op_lseek32, 1, 17, 0});
    steps.push_back({op_read, 1, next, 3});
    steps.push_back({op_lseek32, 1, 0, 1});
    steps.push_back({op_lseek, 1, 0, 0, 2});
    run(steps);

    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.offset));
        // Case i owns steps 4 * i to 4 * i + 3, in the order open, seek, read, close. The exact
        // descriptor is left open; the tests only ask that it is at least 3.
        EXPECT_GE(result(4 * i), 3);
        EXPECT_EQ(result(4 * i + 1), static_cast<int32_t>(c.offset));
        // Fatal, because comparing bytes makes no sense once the count is wrong.
        ASSERT_EQ(result(4 * i + 2), static_cast<int32_t>(c.expected.size()));
        EXPECT_EQ(guest_bytes(memory(), buffer() + at[i], c.expected.size()), c.expected);
        EXPECT_EQ(result(4 * i + 3), 0);
    }
    // Index of the first whole-disc step, 4 * 11 = 44, so its read is step 46.
    const size_t whole = 4 * cases.size();
    EXPECT_EQ(result(whole + 2), 3);
    EXPECT_EQ(guest_bytes(memory(), buffer() + next, 3 * kSector), slice(image_bytes, 17 * kSector, 3 * kSector));
    EXPECT_EQ(result(whole + 3), 20) << "the position counts sectors";
    EXPECT_EQ(result(whole + 4), static_cast<int32_t>(sectors));
}

TEST_F(GuestFileCalls, AsynchronousCallsParkOneResultUntilItIsCollected) {
    const Bytes eboot = disc_file("PSP_GAME/SYSDIR/EBOOT.BIN");
    const uint32_t missing = add_string("ms0:/missing.bin");
    const uint32_t file = add_string("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
    const uint32_t folder = add_string("disc0:/PSP_GAME");
    struct Expect {
        Step step;
        // The call's own return value; -1 stands for a descriptor whose number is not known
        // beforehand.
        int32_t result;
        // The 64-bit result the step should collect, or nothing when it is not compared.
        std::optional<int64_t> value;
    };
    // Steps on one slot depend on those before it. While the first seek's result waits, a read is
    // refused as busy and leaves that result in place, so get_async_stat still collects 2047. The
    // read of 3000 then moves the position to 5047, and two seeks of -1 from there give 5046 and
    // 5045. A closed descriptor stays busy until its close is collected; after that it is a bad
    // descriptor.
    const std::vector<Expect> script = {
        // A failed open still gives a descriptor, which carries the error.
        {{op_open_async, 0, missing, kIoOpenRead}, -1, std::nullopt},
        {{op_wait_async, 0, 1}, 0, wide(kIoErrorNoSuchFile)},
        {{op_wait_async, 0, 1}, code(kIoErrorBadDescriptor), std::nullopt},
        {{op_open_async, 1, file, kIoOpenRead}, -1, std::nullopt},
        {{op_poll_async, 1}, 0, std::nullopt},
        {{op_poll_async, 1}, code(kIoErrorNoAsyncResult), std::nullopt},
        {{op_lseek32_async, 1, 2047, 0}, 0, std::nullopt},
        {{op_read_async, 1, 5, 3000}, code(kIoErrorAsyncBusy), std::nullopt},
        {{op_get_async_stat, 1}, 0, 2047},
        {{op_read_async, 1, 5, 3000}, 0, std::nullopt},
        {{op_wait_async, 1, 1}, 0, 3000},
        {{op_lseek_async, 1, 0xFFFFFFFF, 0xFFFFFFFF, 1}, 0, std::nullopt},
        {{op_wait_async, 1, 1}, 0, 2047 + 3000 - 1},
        {{op_lseek32_async, 1, 0xFFFFFFFF, 1}, 0, std::nullopt},
        {{op_wait_async, 1, 1}, 0, 2047 + 3000 - 2},
        {{op_lseek32_async, 1, 0xFFFFFFFF, 9}, 0, std::nullopt},
        {{op_wait_async, 1, 1}, 0, wide(kIoErrorInvalidArgument)},
        {{op_close_async, 1}, 0, std::nullopt},
        {{op_read_async, 1, 5, 10}, code(kIoErrorAsyncBusy), std::nullopt},
        // A result address of 0 still collects, and ends the closed record.
        {{op_wait_async, 1, 0}, 0, std::nullopt},
        {{op_read_async, 1, 5, 10}, code(kIoErrorBadDescriptor), std::nullopt},
        // A read that fails parks its error, sign-extended.
        {{op_open_async, 2, folder, kIoOpenRead}, -1, std::nullopt},
        {{op_wait_async, 2, 1}, 0, std::nullopt},
        {{op_read_async, 2, 5, 10}, 0, std::nullopt},
        {{op_wait_async, 2, 1}, 0, wide(kIoErrorBadDescriptor)},
    };
    std::vector<Step> steps;
    for (const Expect& e : script) {
        steps.push_back(e.step);
    }
    run(steps);

    for (size_t i = 0; i < script.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        // A real -1 is never expected by the script, so it can serve as the marker.
        if (script[i].result == -1) {
            EXPECT_GE(result(i), 3);
        } else {
            EXPECT_EQ(result(i), script[i].result);
        }
        if (script[i].value) {
            EXPECT_EQ(collected(i), *script[i].value);
        }
    }
    // Step 3 opens the file and step 4 polls it, so the polled value must equal the descriptor
    // that the open itself returned.
    EXPECT_EQ(collected(4), result(3)) << "an open parks its descriptor";
    EXPECT_EQ(guest_bytes(memory(), buffer() + 5, 3000), slice(eboot, 2047, 3000));
    // Collecting the error of the failed open ended its record, and collecting the close ended the
    // other one.
    EXPECT_EQ(find_open_file(static_cast<uint32_t>(result(0))), nullptr);
    EXPECT_EQ(find_open_file(static_cast<uint32_t>(result(3))), nullptr);
}

TEST_F(GuestFileCalls, ResultsNotifyTheDescriptorsCallback) {
    Callback first;
    first.name = "first";
    Callback second;
    second.name = "second";
    // The callbacks go straight into the kernel's table under chosen ids, so the script can name
    // them as 300 and 301 without the guest creating them.
    kernel().callbacks[300] = first;
    kernel().callbacks[301] = second;
    const uint32_t file = add_string("disc0:/PSP_GAME/PARAM.SFO");
    // The first read notifies callback 300 with 0x55. Callback 301 is set while that result still
    // waits and is notified with 7. Setting callback 0 detaches it, so the second read notifies
    // neither and both counts stay at 1. Slot 5 was never opened, which makes it a bad descriptor.
    const std::vector<Step> steps = {
        {op_open, 0, file, kIoOpenRead},
        {op_set_async_callback, 0, 300, 0x55},
        {op_read_async, 0, 1, 10},
        // A result already waits: the new callback hears of it at once.
        {op_set_async_callback, 0, 301, 7},
        {op_set_async_callback, 0, 0, 0},
        {op_wait_async, 0, 1},
        {op_read_async, 0, 1, 10},
        {op_set_async_callback, 5, 300, 1},
        {op_change_async_priority, 0, 0xFFFFFFFF, 0, 1},
        {op_change_async_priority, 0},
        {op_change_async_priority, 0, 999, 0, 1},
    };
    run(steps);
    const std::vector<int32_t> expected = {-1, 0, 0, 0, 0, 0, 0, code(kIoErrorBadDescriptor), 0, 0,
                                           code(kIoErrorBadDescriptor)};
    // Starts at 1 because step 0 returns a descriptor; the -1 at the front of the list only keeps
    // the indices aligned.
    for (size_t i = 1; i < expected.size(); ++i) {
        EXPECT_EQ(result(i), expected[i]) << "step " << i;
    }
    EXPECT_EQ(kernel().callbacks[300].notify_count, 1u);
    EXPECT_EQ(kernel().callbacks[300].notify_argument, 0x55u);
    EXPECT_EQ(kernel().callbacks[301].notify_count, 1u);
    EXPECT_EQ(kernel().callbacks[301].notify_argument, 7u);
    EXPECT_TRUE(kernel().callbacks[301].notified);
}

TEST_F(GuestFileCalls, WritesReachTheMemoryStickAndRefusalsReachTheGame) {
    const Bytes data = test::pattern_bytes(5, 6000);
    // The data starts at buffer offset 1, so the write from offset 1 sends data[0] to data[4999]
    // and the one from 5001 sends the 999 bytes after them.
    memory().copy_in(buffer() + 1, data);
    // Known contents for the file opened read-only at the end of the script, to show that the
    // refused write left it alone.
    test::write_file(ms_root() / "kept.bin", Bytes(16, 0x11));
    const uint32_t save = add_string("ms0:/PSP/SAVEDATA/NEW/DATA.BIN");
    const uint32_t kept = add_string("ms0:/kept.bin");
    const uint32_t disc = add_string("disc0:/PSP_GAME/PARAM.SFO");
    const std::vector<Step> steps = {
        {op_open, 0, save, kIoOpenWrite | kIoOpenCreate | kIoOpenTruncate},
        {op_write, 0, 1, 5000},
        {op_lseek32, 0, 4095, 0},
        {op_write_async, 0, 5001, 999},
        {op_wait_async, 0, 1},
        {op_close, 0},
        {op_open, 1, save, kIoOpenRead},
        {op_lseek32, 1, 2047, 0},
        {op_read, 1, 20001, 4000},
        {op_close, 1},
        {op_open, 2, disc, kIoOpenWrite},
        {op_write, 2, 1, 10},
        {op_open, 3, kept, kIoOpenRead},
        {op_write, 3, 1, 10},
    };
    run(steps);

    Bytes expected = slice(data, 0, 5000);
    const Bytes tail = slice(data, 5000, 999);
    // The second write starts at 4095, inside the first 5000 bytes, and ends at 4095 + 999 = 5094.
    // It replaces 905 bytes and adds 94, so the vector has to grow before the copy.
    expected.resize(4095 + tail.size());
    std::copy(tail.begin(), tail.end(), expected.begin() + 4095);
    EXPECT_EQ(result(1), 5000);
    EXPECT_EQ(collected(4), 999);
    EXPECT_EQ(test::read_host_file(ms_root() / "PSP/SAVEDATA/NEW/DATA.BIN"), expected);
    // The read asks for 4000 bytes but only 5094 - 2047 = 3047 are left.
    EXPECT_EQ(result(8), static_cast<int32_t>(expected.size() - 2047));
    EXPECT_EQ(guest_bytes(memory(), buffer() + 20001, expected.size() - 2047), slice(expected, 2047, 4000));
    EXPECT_GE(result(10), 3) << "a disc file opens for writing";
    // The refusal comes at the write, not at the open.
    EXPECT_EQ(result(11), code(kIoErrorBadDescriptor));
    // The file was opened for reading only: the write is refused, not lost.
    EXPECT_EQ(result(13), code(kIoErrorIo));
    EXPECT_EQ(test::read_host_file(ms_root() / "kept.bin"), Bytes(16, 0x11));
}

// ---- the read and write operations on their own ---------------------------------

class FileIo : public IoStateTest {
protected:
    void SetUp() override {
        IoStateTest::SetUp();
        use_sample_disc();
    }

    // Uses EXPECT because GoogleTest's fatal assertions need a function that returns void. After a
    // failed open the error code is returned as a large unsigned number.
    uint32_t open(const std::string& path, uint32_t flags = kIoOpenRead) {
        const int64_t fd = open_guest_file(path, flags);
        EXPECT_GE(fd, 3) << path;
        return static_cast<uint32_t>(fd);
    }

    // The direct calls take their guest memory as an argument, so these tests need no runtime or
    // guest program.
    ambrel::GuestMemory memory{kRamSize};
};

// Three sectors from the end, a request for four gives three and leaves the position at the sector
// count, where the next read gives 0. The odd address shows that the destination needs no
// alignment.
TEST_F(FileIo, ASectorReadPastTheEndOfTheImageGivesWholeSectors) {
    const Bytes image = disc_image_bytes();
    const uint64_t sectors = image.size() / kSector;
    const uint32_t fd = open("disc0:");
    ASSERT_EQ(io_lseek(fd, -3, 2), static_cast<int64_t>(sectors - 3));
    EXPECT_EQ(io_read(memory, fd, 0x08800001, 4), 3);
    EXPECT_EQ(find_open_file(fd)->position, sectors);
    EXPECT_EQ(guest_bytes(memory, 0x08800001, 3 * kSector), slice(image, (sectors - 3) * kSector, 3 * kSector));
    EXPECT_EQ(io_read(memory, fd, 0x08800001, 4), 0);
}

// An image that ends inside a sector (cut short after it was opened, so its
// listed size still covers the read): a sector read counts only the whole
// sectors it got, and the position moves by as many.
TEST_F(FileIo, ASectorReadOfAnImageCutInsideASectorCountsWholeSectors) {
    const Bytes image = disc_image_bytes();
    const fs::path copy = dir / "cut.iso";
    test::write_file(copy, image);
    // The image is opened at full length before the file is cut; opened afterwards, it could not
    // be relied on to list the old size.
    io_state().image = std::make_unique<IsoImage>(copy);
    const uint64_t sectors = image.size() / kSector;
    // Removes less than one sector: 2048 - 1000 = 1048 bytes of the last one remain. Of the three
    // sectors from the seek position, two are whole.
    fs::resize_file(copy, image.size() - 1000);
    const uint32_t fd = open("disc0:");
    ASSERT_EQ(io_lseek(fd, static_cast<int64_t>(sectors - 3), 0), static_cast<int64_t>(sectors - 3));
    EXPECT_EQ(io_read(memory, fd, 0x08800000, 4), 2);
    EXPECT_EQ(find_open_file(fd)->position, sectors - 1);
    EXPECT_EQ(guest_bytes(memory, 0x08800000, 2 * kSector), slice(image, (sectors - 3) * kSector, 2 * kSector));
    EXPECT_EQ(io_read(memory, fd, 0x08800000, 4), 0) << "the part of a sector that is left is no sector";
    EXPECT_EQ(find_open_file(fd)->position, sectors - 1);
}

TEST_F(FileIo, FilteredReadsServeTheFiltersBytesFromThePosition) {
    class Counting : public hle_extension::FileFilter {
    public:
        uint64_t size() override { return 100000; }
        // The byte's value depends on its absolute offset, so a chunk fetched from or stored at
        // the wrong place shows up in the comparison.
        uint64_t read(uint64_t offset, uint8_t* dst, uint64_t len) override {
            for (uint64_t i = 0; i < len; ++i) {
                dst[i] = static_cast<uint8_t>((offset + i) * 7);
            }
            return len;
        }
    };
    const uint32_t fd = open("disc0:/PSP_GAME/USRDIR/ODD.BIN");
    ASSERT_TRUE(set_open_file_filter(fd, std::make_shared<Counting>()));
    // From 29999 to the filter's end at 100000 there are 70001 bytes, fewer than the 0x20000 =
    // 131072 asked for. The size that counts is the filter's, not that of the disc file under it.
    ASSERT_EQ(io_lseek(fd, 99999 - 70000, 0), 29999);
    // Longer than the bounce buffer, and it stops at the filter's size.
    EXPECT_EQ(io_read(memory, fd, 0x08800003, 0x20000), 70001);
    const Bytes got = guest_bytes(memory, 0x08800003, 70001);
    for (uint64_t i = 0; i < got.size(); ++i) {
        // Fatal, so a wrong chunk gives one failure rather than tens of thousands.
        ASSERT_EQ(got[i], static_cast<uint8_t>((29999 + i) * 7)) << i;
    }
    EXPECT_EQ(memory.load8(0x08800003 + 70001), 0) << "nothing past what the filter produced";
    EXPECT_EQ(io_read(memory, fd, 0x08800003, 10), 0);
}

TEST_F(FileIo, ReadsThatDoNotFitInGuestMemoryThrowBeforeReading) {
    const uint32_t fd = open("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
    // A position other than 0 lets the check after the throw tell an untouched position from a
    // reset one.
    io_lseek(fd, 5, 0);
    EXPECT_THROW(io_read(memory, fd, kRamEnd - 100, 1000), ambrel::Error);
    EXPECT_EQ(find_open_file(fd)->position, 5u);
    // This address lies below guest RAM, so even a single byte is refused.
    EXPECT_THROW(io_read(memory, fd, 0x00000100, 1), ambrel::Error);

    // Only the bytes the file holds count, not the length asked for.
    test::write_file(ms_root() / "small.bin", Bytes(10, 0x5A));
    // The ten bytes fill the very end of RAM. The request for 1 MiB would run far past it, but the
    // range is checked for what will be stored.
    const uint32_t small = open("ms0:/small.bin");
    EXPECT_EQ(io_read(memory, small, kRamEnd - 10, 0x100000), 10);
    EXPECT_EQ(guest_bytes(memory, kRamEnd - 10, 10), Bytes(10, 0x5A));
}

TEST_F(FileIo, ReadsAcrossTheEndOfAVramMirror) {
    const Bytes eboot = disc_file("PSP_GAME/SYSDIR/EBOOT.BIN");
    const uint32_t fd = open("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
    // Seven bytes before the end of the first VRAM range. Of the 6144 bytes read, 7 land below the
    // boundary and 6137 beyond it, and they must read back as one continuous run.
    constexpr uint32_t kAt = ambrel::kVramBase + ambrel::kVramSize - 7;
    EXPECT_EQ(io_read(memory, fd, kAt, 3 * kSector), static_cast<int32_t>(3 * kSector));
    EXPECT_EQ(guest_bytes(memory, kAt, 3 * kSector), slice(eboot, 0, 3 * kSector));
}

TEST_F(FileIo, TheGamesStandardStreamsGoToTheHostsErrorStream) {
    const std::string text = "hi\n";
    memory.copy_in(0x08900000, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // Descriptors 1 and 2 work without an open. The returned 3 counts the guest's bytes and leaves
    // out the "[guest] " prefix.
    for (const uint32_t fd : {1u, 2u}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(io_write(memory, fd, 0x08900000, 3), 3);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[guest] hi\n");
    }
}

TEST_F(FileIo, AHostWriteThatFailsIsAnErrorAndMovesNothing) {
    memory.zero(0x08900000, 0x4000);
    test::write_file(ms_root() / "save.bin", Bytes{});
    const uint32_t fd = open("ms0:/save.bin", kIoOpenWrite | kIoOpenRead);

    // The host takes 4096 bytes of the 8192 and refuses the rest, as a full
    // disk would.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default, exceeding the file size limit raises SIGXFSZ, which ends the process. With the
    // signal ignored, the host write fails with an error instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Lowers only the soft limit; the hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    const int32_t result = io_write(memory, fd, 0x08900000, 8192);
    const std::string log = testing::internal::GetCapturedStderr();
    // The limit applies to the whole process, so it is put back before the checks below write any
    // output of their own.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, code(kIoErrorNoSpace));
    EXPECT_NE(log.find("[io] write fd=" + std::to_string(fd) + " ms0:/save.bin failed"), std::string::npos);
    // The 4096 bytes the host did accept count for nothing: position and size stay at 0, so the
    // write of 100 bytes that follows starts at the beginning of the file.
    EXPECT_EQ(find_open_file(fd)->position, 0u);
    EXPECT_EQ(find_open_file(fd)->size, 0u);
    EXPECT_EQ(io_write(memory, fd, 0x08900000, 100), 100) << "the next write that fits goes through";
    EXPECT_EQ(find_open_file(fd)->position, 100u);
}

TEST_F(FileIo, OnlyOpenMemoryStickFilesTakeWrites) {
    struct Case {
        const char* what;
        uint32_t fd;
    };
    // The first three are open descriptors of other kinds, and one of them was even opened with
    // the write flag. The last two name no open file. All five get the same error.
    const Case cases[] = {
        {"a disc file", open("disc0:/PSP_GAME/PARAM.SFO", kIoOpenWrite)},
        {"the whole disc", open("disc0:")},
        {"a disc folder", open("disc0:/PSP_GAME")},
        {"no file", 999},
        {"descriptor 0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(io_write(memory, c.fd, 0x08900000, 4), code(kIoErrorBadDescriptor));
    }
}

}  // namespace
}  // namespace kelvane
