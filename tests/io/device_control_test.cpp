// Device control, I/O control, the memory-stick callbacks and the UMD drive:
// each command's answer, what it writes, and the errors of the read-ahead
// commands and of the UMD callback.
#include <string>

#include "core/guest_memory.h"
#include "io/async_io.h"
#include "io/device_control.h"
#include "kernel/errors.h"
#include "tests/io/io_handler_fixture.h"

namespace kelvane::test {
namespace {

// The three areas lie 0x100 bytes apart, so output written to one of them does not disturb the
// input block or the record of another.
constexpr uint32_t kIn = 0x09810000;
constexpr uint32_t kOut = 0x09810100;
constexpr uint32_t kRecordArea = 0x09810200;
// A word that still holds this value after a call shows that the call wrote nothing there; no
// expected answer in these tests equals it.
constexpr uint32_t kUntouchedWord = 0xA5A5A5A5;

// Issues guest calls by name and reads their effects back from guest memory, io_state() and
// kernel().
class DeviceControl : public IoHandlerTest {
protected:
    void SetUp() override {
        IoHandlerTest::SetUp();
        // The fill runs 0x400 bytes from kIn, so it also covers kOut at +0x100 and the record area
        // at +0x200.
        for (uint32_t i = 0; i < 0x400; i += 4) {
            memory().store32(kIn + i, kUntouchedWord);
        }
    }

    uint32_t devctl(std::string_view device, uint32_t command, uint32_t in, uint32_t in_length, uint32_t out,
                    uint32_t out_length) {
        return call("sceIoDevctl", {text(device), command, in, in_length, out, out_length});
    }

    // The default is the synchronous call; the async test passes sceIoIoctlAsync, which takes the
    // same six arguments.
    uint32_t ioctl(uint32_t fd, uint32_t command, uint32_t in, uint32_t in_length, uint32_t out,
                   uint32_t out_length, const char* function = "sceIoIoctl") {
        return call(function, {fd, command, in, in_length, out, out_length});
    }

    // A kernel callback the handlers may notify.
    int32_t make_callback() {
        // The uid comes from the kernel's own counter, so callbacks made in one test differ and
        // their notify counts can be told apart.
        const int32_t uid = kernel().next_uid++;
        kernel().callbacks[uid].name = "test_callback";
        kernel().callbacks[uid].entry = 0x08804000;
        return uid;
    }

    uint32_t word(uint32_t address) { return memory().load32(address); }

    // A command nothing serves and no earlier call used: unserved commands
    // are logged once per process.
    static uint32_t fresh_command() {
        // Static in the function because gtest builds a new fixture object for each test, which
        // would restart a member's count and hand out numbers already logged.
        static uint32_t last = 0x0BAD0000;
        return ++last;
    }
};

// --- UMD read-ahead ---

TEST_F(DeviceControl, ReadAheadsAreNumberedAndWaitedForOnce) {
    use_sample_disc();
    // The start command reads the first sector at +4 and the sector count at +12. The words at +0
    // and +8 keep the filler, and the command is accepted all the same.
    memory().store32(kIn + 4, 100);
    memory().store32(kIn + 12, 8);
    ASSERT_EQ(devctl("umd0:", kDevctlStartReadAhead, kIn, 16, kOut, 4), 0u);
    const uint32_t first = word(kOut);
    ASSERT_EQ(devctl("disc0:", kDevctlStartReadAhead, kIn, 16, kOut, 4), 0u);
    const uint32_t second = word(kOut);
    // Both device names draw on one numbering: the start through disc0: gets the number right
    // after the one through umd0:.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(io_state().read_aheads.at(first).lba, 100u);
    EXPECT_EQ(io_state().read_aheads.at(first).count, 8u);

    // The waits run in the reverse order of the starts, so a wait must go by its number and not
    // take the oldest entry. Each one removes its entry, which leaves the map empty.
    memory().store32(kIn + 0x40, second);
    EXPECT_EQ(devctl("umd0:", kDevctlWaitReadAhead, kIn + 0x40, 4, 0, 0), 0u);
    memory().store32(kIn + 0x40, first);
    EXPECT_EQ(devctl("umd0:", kDevctlWaitReadAhead, kIn + 0x40, 4, 0, 0), 0u);
    EXPECT_TRUE(io_state().read_aheads.empty());

    // This number was waited for above and its entry is gone, so a second wait is refused and
    // logged as if it had never been started.
    memory().store32(kIn + 0x40, second);
    testing::internal::CaptureStderr();
    EXPECT_EQ(devctl("umd0:", kDevctlWaitReadAhead, kIn + 0x40, 4, 0, 0), kIoErrorInvalidArgument);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] umd0: asked to wait for read ahead " + std::to_string(second) + ", which was never started\n");
}

TEST_F(DeviceControl, ReadAheadCommandsCheckDeviceAndBuffers) {
    use_sample_disc();
    struct Case {
        const char* device;
        uint32_t command;
        uint32_t in;
        uint32_t in_length;
        uint32_t out;
        uint32_t out_length;
        uint32_t result;
    };
    // Each row spoils one condition of an otherwise good call: the device, an input or output that
    // is too short, a null address, or a range out of bounds. In the 0x0A000000 - 8 row, the last
    // 8 of the 16 input bytes would lie at or beyond 0x0A000000.
    const Case cases[] = {
        {"ms0:", kDevctlStartReadAhead, kIn, 16, kOut, 4, kIoErrorNoSuchDevice},
        {"host0:", kDevctlStartReadAhead, kIn, 16, kOut, 4, kIoErrorNoSuchDevice},
        {"umd0:", kDevctlStartReadAhead, kIn, 8, kOut, 4, kIoErrorInvalidArgument},
        {"umd0:", kDevctlStartReadAhead, 0, 16, kOut, 4, kIoErrorInvalidArgument},
        {"umd0:", kDevctlStartReadAhead, kIn, 16, 0, 4, kIoErrorInvalidArgument},
        {"umd0:", kDevctlStartReadAhead, kIn, 16, kOut, 3, kIoErrorInvalidArgument},
        {"umd0:", kDevctlStartReadAhead, 0x0A000000 - 8, 16, kOut, 4, kIoErrorInvalidArgument},
        {"fatms0:", kDevctlWaitReadAhead, kIn, 4, 0, 0, kIoErrorNoSuchDevice},
        {"umd0:", kDevctlWaitReadAhead, kIn, 3, 0, 0, kIoErrorInvalidArgument},
        {"umd0:", kDevctlWaitReadAhead, 0, 4, 0, 0, kIoErrorInvalidArgument},
    };
    // Read before the refused calls, for comparison after them: a refusal must use up no number,
    // add no entry and write no output.
    const uint32_t next = io_state().next_read_ahead;
    for (const Case& c : cases) {
        EXPECT_EQ(devctl(c.device, c.command, c.in, c.in_length, c.out, c.out_length), c.result)
            << c.device << " " << ambrel::hex32(c.command) << " in " << c.in_length << " out " << c.out_length;
    }
    EXPECT_EQ(io_state().next_read_ahead, next);
    EXPECT_TRUE(io_state().read_aheads.empty());
    EXPECT_EQ(word(kOut), kUntouchedWord);
}

// --- the memory stick ---

TEST_F(DeviceControl, MemoryStickCommandsAnswerAnyDevice) {
    struct Case {
        uint32_t command;
        uint32_t out_length;
        uint32_t written;
    };
    // A row with kUntouchedWord expects the output to stay as it was, either because it is shorter
    // than one word or because the command has nothing to report. The call still answers 0 there,
    // so a short output is not an error.
    const Case cases[] = {
        {kDevctlStickState, 4, 4},
        {kDevctlStickInserted, 4, 1},
        {kDevctlStickInsertedFat, 8, 1},
        {kDevctlStickState, 3, kUntouchedWord},
        {kDevctlStickInserted, 0, kUntouchedWord},
        {kDevctlUnregisterStickCallback, 4, kUntouchedWord},
        {kDevctlUnregisterStickCallbackFat, 4, kUntouchedWord},
    };
    for (const char* device : {"mscmhc0:", "fatms0:", "umd0:"}) {
        for (const Case& c : cases) {
            // Filled again for each row, since the row before may have written this word.
            memory().store32(kOut, kUntouchedWord);
            EXPECT_EQ(devctl(device, c.command, 0, 0, kOut, c.out_length), 0u) << ambrel::hex32(c.command);
            EXPECT_EQ(word(kOut), c.written) << device << " " << ambrel::hex32(c.command);
        }
        // A null output address with a sufficient length is answered with 0 too.
        EXPECT_EQ(devctl(device, kDevctlStickState, 0, 0, 0, 4), 0u);
    }
}

TEST_F(DeviceControl, FreeSpaceFillsTheRecordTheInputPointsTo) {
    // The input holds a pointer: the word at kIn is the address of the record. The answer goes
    // there, while the call's own output is null.
    memory().store32(kIn, kRecordArea);
    ASSERT_EQ(devctl("ms0:", kDevctlStickFreeSpace, kIn, 4, 0, 0), 0u);
    const uint32_t expected[] = {0x20000, 0x10000, 0x10000, 512, 32};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(word(kRecordArea + 4 * i), expected[i]) << i;
    }
    // The word after the fifth keeps the filler, so the record is 20 bytes long and nothing is
    // written past it.
    EXPECT_EQ(word(kRecordArea + 20), kUntouchedWord);
    // 65536 free clusters of 32 sectors of 512 bytes: 1 GiB.
    EXPECT_EQ(uint64_t{expected[1]} * expected[3] * expected[4], uint64_t{1} << 30);

    // Three records that cannot be filled still answer 0: a null record address, a null input, and
    // a record starting 8 bytes below 0x0A000000, where only two of its five words would fit.
    memory().store32(kIn + 0x40, 0);
    EXPECT_EQ(devctl("ms0:", kDevctlStickFreeSpace, kIn + 0x40, 4, 0, 0), 0u);
    EXPECT_EQ(devctl("ms0:", kDevctlStickFreeSpace, 0, 4, 0, 0), 0u);
    memory().store32(kIn + 0x40, 0x0A000000 - 8);
    EXPECT_EQ(devctl("ms0:", kDevctlStickFreeSpace, kIn + 0x40, 4, 0, 0), 0u);
}

TEST_F(DeviceControl, StickCallbackIsNotifiedOnceAtRegistration) {
    for (uint32_t command : {kDevctlRegisterStickCallback, kDevctlRegisterStickCallbackFat}) {
        // Each command gets a callback of its own, so a count of 1 comes from that command alone.
        const int32_t uid = make_callback();
        memory().store32(kIn, static_cast<uint32_t>(uid));
        EXPECT_EQ(devctl("fatms0:", command, kIn, 4, 0, 0), 0u);
        const Callback& callback = kernel().callbacks.at(uid);
        EXPECT_TRUE(callback.notified);
        EXPECT_EQ(callback.notify_count, 1u);
        EXPECT_EQ(callback.notify_argument, 1u);
    }
    // No uid, or no input: nothing to notify, and still 0.
    memory().store32(kIn, 0);
    EXPECT_EQ(devctl("fatms0:", kDevctlRegisterStickCallback, kIn, 4, 0, 0), 0u);
    EXPECT_EQ(devctl("fatms0:", kDevctlRegisterStickCallback, 0, 4, 0, 0), 0u);
}

// --- unserved commands ---

TEST_F(DeviceControl, UnservedDevctlIsLoggedOncePerDeviceAndCommand) {
    // Guest words are little-endian, so the log shows 0x0A020100 as 00 01 02 0A. The fifth byte,
    // FF, is the low byte of the next word.
    memory().store32(kIn, 0x0A020100);
    memory().store32(kIn + 4, 0x000000FF);
    const uint32_t first = fresh_command();
    const uint32_t second = fresh_command();
    testing::internal::CaptureStderr();
    // The repeated call adds no line, but the same command through ms0: gets its own. The last
    // call sends 65 bytes, and its line gives the length without any bytes.
    EXPECT_EQ(devctl("umd0:", first, kIn, 5, kOut, 9), 0u);
    EXPECT_EQ(devctl("umd0:", first, kIn, 5, kOut, 9), 0u);
    EXPECT_EQ(devctl("ms0:", first, 0, 0, 0, 0), 0u);
    EXPECT_EQ(devctl("ms0:", second, kIn, 65, 0, 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] devctl umd0: cmd=" + ambrel::hex32(first) +
                  " in=5 out=9 sent: 00 01 02 0A FF (unhandled, returning 0)\n"
                  "[io] devctl ms0: cmd=" + ambrel::hex32(first) + " in=0 out=0 (unhandled, returning 0)\n"
                  "[io] devctl ms0: cmd=" + ambrel::hex32(second) + " in=65 out=0 (unhandled, returning 0)\n");
    // Answering 0 does not mean that anything was written: the output given to the unserved
    // command is untouched.
    EXPECT_EQ(word(kOut), kUntouchedWord);
}

// --- sceIoIoctl ---

TEST_F(DeviceControl, IoctlReportsFirstSectorAndSizeOfDiscFiles) {
    use_sample_disc();
    // The name itself states the range, sector 0x246 and 0x1234 bytes. With 2048-byte sectors the
    // disc offset is 0x246 * 0x800 = 0x123000.
    const uint32_t range = open("disc0:/sce_lbn0x246_size0x1234");
    ASSERT_EQ(ioctl(range, kIoctlFirstSector, 0, 0, kOut, 4), 0u);
    EXPECT_EQ(word(kOut), 0x246u);
    EXPECT_EQ(io_state().files.at(range).disc_offset, 0x123000u);
    ASSERT_EQ(ioctl(range, kIoctlSize, 0, 0, kOut, 4), 0u);
    EXPECT_EQ(word(kOut), 0x1234u);

    const uint32_t file = open("disc0:/PSP_GAME/USRDIR/ODD.BIN");
    ASSERT_EQ(ioctl(file, kIoctlFirstSector, 0, 0, kOut, 4), 0u);
    // The expected sector is looked up in the image, so the test does not depend on where the
    // sample disc places the file.
    EXPECT_EQ(word(kOut), io_state().image->find("PSP_GAME/USRDIR/ODD.BIN")->lba);
    ASSERT_EQ(ioctl(file, kIoctlSize, 0, 0, kOut + 4, 4), 0u);
    // One byte short of a sector: the size is reported in bytes and not rounded up to whole
    // sectors.
    EXPECT_EQ(word(kOut + 4), kSector - 1);
}

TEST_F(DeviceControl, IoctlOutsideItsConditionsIsLoggedAndAnswered0) {
    use_sample_disc();
    write_file(ms_root() / "F.BIN", pattern_bytes(1, 10));
    const uint32_t stick = open("ms0:/F.BIN");
    const uint32_t whole = open("disc0:");
    const uint32_t file = open("disc0:/README.TXT");
    // Opening a directory also yields a descriptor, which lets the cases below try a listing.
    const uint32_t listing = call("sceIoDopen", {text("disc0:/")});
    struct Case {
        uint32_t fd;
        uint32_t command;
        uint32_t in_length;
        uint32_t out_length;
    };
    // The stick file, the whole disc and the listing are refused for what they are, even with
    // buffers of full size. The rows for the disc file fail on length alone: an output under 4
    // bytes, or a seek input of 11 bytes where 12 are needed.
    const Case cases[] = {
        {stick, kIoctlFirstSector, 0, 4},
        {stick, kIoctlSize, 0, 4},
        {whole, kIoctlFirstSector, 0, 4},
        {whole, kIoctlSize, 0, 4},
        {listing, kIoctlSize, 0, 4},
        {file, kIoctlSize, 0, 3},
        {file, kIoctlFirstSector, 0, 0},
        {stick, kIoctlSeek, 12, 0},
        {file, kIoctlSeek, 11, 0},
    };
    // These words form a valid seek to offset 5, so a seek carried out by mistake would show as
    // position 5 in the checks after the loop.
    memory().store32(kIn, 5);
    memory().store32(kIn + 4, 0);
    memory().store32(kIn + 8, 0);
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        memory().store32(kOut, kUntouchedWord);
        EXPECT_EQ(ioctl(c.fd, c.command, kIn, c.in_length, kOut, c.out_length), 0u) << ambrel::hex32(c.command);
        EXPECT_EQ(word(kOut), kUntouchedWord) << ambrel::hex32(c.command);
    }
    // The captured lines are dropped without being compared: each is logged once per process, so
    // which ones appear depends on what ran earlier.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(io_state().files.at(stick).position, 0u);
    EXPECT_EQ(io_state().files.at(file).position, 0u);

    const uint32_t plain = fresh_command();
    const uint32_t dumped = fresh_command();
    // Stored low byte first, so the three bytes sent are 02 01 FF.
    memory().store32(kIn, 0x00FF0102);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ioctl(file, plain, 0, 0, kOut, 4), 0u);
    EXPECT_EQ(ioctl(file, dumped, kIn, 3, 0, 0), 0u);
    // This call adds no line although its descriptor and path differ: for ioctl the command number
    // alone decides whether it was logged, while devctl also tells devices apart.
    EXPECT_EQ(ioctl(stick, dumped, kIn, 3, 0, 0), 0u);
    const std::string fd = std::to_string(file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] ioctl fd=" + fd + " disc0:/README.TXT cmd=" + ambrel::hex32(plain) +
                  " in=0 bytes out=0x09810100/4 (unhandled, returning 0)\n"
                  "[io] ioctl fd=" + fd + " disc0:/README.TXT cmd=" + ambrel::hex32(dumped) +
                  " in=3 bytes: 02 01 FF out=0x00000000/0 (unhandled, returning 0)\n");
    // A descriptor that is not open is an error and does not fall under the rule of answering 0.
    EXPECT_EQ(ioctl(file + 1000, kIoctlSize, 0, 0, kOut, 4), kIoErrorBadDescriptor);
}

TEST_F(DeviceControl, IoctlSeekMovesDiscFiles) {
    use_sample_disc();
    const uint32_t fd = open("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
    memory().store32(kIn, 100);
    memory().store32(kIn + 4, 0);
    // The seek input is three words: the low half of the offset, the high half, and the origin. An
    // origin of 3 is refused and the position stays at 0.
    memory().store32(kIn + 8, 3);
    EXPECT_EQ(ioctl(fd, kIoctlSeek, kIn, 12, 0, 0), kIoErrorInvalidArgument);
    EXPECT_EQ(io_state().files.at(fd).position, 0u);
    memory().store32(kIn + 8, 0);
    EXPECT_EQ(ioctl(fd, kIoctlSeek, kIn, 12, 0, 0), 0u);
    // Moving by 0 from the current position returns that position, so the guest's own seek call
    // sees the move as well.
    EXPECT_EQ(call("sceIoLseek32", {fd, 0, 1}), 100u);
    // A 64-bit offset from its two words.
    memory().store32(kIn + 4, 1);
    EXPECT_EQ(ioctl(fd, kIoctlSeek, kIn, 12, 0, 0), 0u);
    // The high word counts units of 4 GiB: 1 * 0x100000000 + 100 = 0x100000064. A position cut to
    // 32 bits would be 100 again.
    EXPECT_EQ(io_state().files.at(fd).position, 0x100000064u);
}

TEST_F(DeviceControl, IoctlAsyncParksItsResultForCollection) {
    use_sample_disc();
    const uint32_t fd = open("disc0:/README.TXT");
    const int32_t uid = make_callback();
    ASSERT_EQ(call("sceIoSetAsyncCallback", {fd, static_cast<uint32_t>(uid), 0x77}), 0u);
    memory().store32(kIn, 0);
    memory().store32(kIn + 4, 0);
    // An origin of 9 makes the seek fail. The async call itself still returns 0, because the
    // failure is parked as the result to be collected.
    memory().store32(kIn + 8, 9);
    EXPECT_EQ(ioctl(fd, kIoctlSeek, kIn, 12, 0, 0, "sceIoIoctlAsync"), 0u);
    // The callback has been notified by the time the call returns, with the argument given when it
    // was set.
    EXPECT_EQ(kernel().callbacks.at(uid).notify_count, 1u);
    EXPECT_EQ(kernel().callbacks.at(uid).notify_argument, 0x77u);
    // Until the parked result is collected, the descriptor takes no further async command. This
    // refusal and the one for a bad descriptor are returned directly and not parked.
    EXPECT_EQ(ioctl(fd, kIoctlSize, 0, 0, kOut, 4, "sceIoIoctlAsync"), kIoErrorAsyncBusy);
    EXPECT_EQ(ioctl(fd + 1000, kIoctlSize, 0, 0, kOut, 4, "sceIoIoctlAsync"), kIoErrorBadDescriptor);

    ASSERT_EQ(call("sceIoWaitAsync", {fd, kOut}), 0u);
    EXPECT_EQ(word(kOut), kIoErrorInvalidArgument);
    // The collected result is 64 bits wide: the error is in the low word, and the high word is its
    // sign extension.
    EXPECT_EQ(word(kOut + 4), 0xFFFFFFFFu);

    // The wait above freed the descriptor. The command's own output, the size, goes to kOut +
    // 0x10, apart from the parked result that the poll writes to kOut.
    EXPECT_EQ(ioctl(fd, kIoctlSize, 0, 0, kOut + 0x10, 4, "sceIoIoctlAsync"), 0u);
    EXPECT_EQ(word(kOut + 0x10), 1234u);
    ASSERT_EQ(call("sceIoPollAsync", {fd, kOut}), 0u);
    EXPECT_EQ(word(kOut), 0u);
    EXPECT_EQ(word(kOut + 4), 0u);
}

// --- the UMD drive ---

TEST_F(DeviceControl, DriveAnswersByWhetherADiscIsLoaded) {
    struct Case {
        const char* function;
        uint32_t arg;
        uint32_t with_disc;
        uint32_t without_disc;
    };
    // A wait passes when its mask shares a bit with the drive state, 0x32 with a disc and 0x01
    // without. For example 0x32 & 0x20 is not 0 and passes, 0x01 & 0x20 is 0 and times out, and a
    // mask of 0 times out in both states.
    const Case cases[] = {
        {"sceUmdGetDriveStat", 0, 0x32, 0x01},
        {"sceUmdCheckMedium", 0, 1, 0},
        {"sceUmdWaitDriveStat", 0x20, 0, kErrorWaitTimeout},
        {"sceUmdWaitDriveStatCB", 0x10, 0, kErrorWaitTimeout},
        {"sceUmdWaitDriveStatWithTimer", 0x02, 0, kErrorWaitTimeout},
        {"sceUmdWaitDriveStat", 0x01, kErrorWaitTimeout, 0},
        {"sceUmdWaitDriveStat", 0x00, kErrorWaitTimeout, kErrorWaitTimeout},
        {"sceUmdActivate", 1, 0, 0},
        {"sceUmdDeactivate", 1, 0, 0},
        {"sceUmdGetErrorStat", 0, 0, 0},
    };
    // The state without a disc has to come first, as the loop loads the sample disc and never
    // takes it out.
    for (bool disc : {false, true}) {
        if (disc) {
            use_sample_disc();
        }
        for (const Case& c : cases) {
            EXPECT_EQ(call(c.function, {c.arg, 1000}), disc ? c.with_disc : c.without_disc)
                << c.function << " " << c.arg << (disc ? " with" : " without") << " a disc";
        }
    }
}

TEST_F(DeviceControl, UmdCallbackIsKnownRegisteredAndNotifiedWithTheDriveState) {
    use_sample_disc();
    // A uid that no callback has is refused and leaves nothing registered.
    EXPECT_EQ(call("sceUmdRegisterUMDCallBack", {9999}), kUmdErrorUnknownCallback);
    EXPECT_EQ(umd_callback(), 0u);
    // With nothing registered, 0 is the registered uid.
    EXPECT_EQ(call("sceUmdUnRegisterUMDCallBack", {0}), 0u);

    const int32_t first = make_callback();
    const int32_t second = make_callback();
    EXPECT_EQ(call("sceUmdRegisterUMDCallBack", {static_cast<uint32_t>(first)}), 0u);
    // Registering notifies at once, and the argument is the drive state with a disc, the same 0x32
    // that sceUmdGetDriveStat returns.
    EXPECT_EQ(kernel().callbacks.at(first).notify_argument, 0x32u);
    EXPECT_EQ(kernel().callbacks.at(first).notify_count, 1u);
    // A second registration replaces the first without an unregister in between, and the replaced
    // callback is not notified again.
    EXPECT_EQ(call("sceUmdRegisterUMDCallBack", {static_cast<uint32_t>(second)}), 0u);
    EXPECT_EQ(umd_callback(), static_cast<uint32_t>(second));
    EXPECT_EQ(kernel().callbacks.at(first).notify_count, 1u);

    // Only the uid registered at the moment can be removed. The first was replaced, so it is
    // refused and the second stays; once the second is removed, its uid is refused too.
    EXPECT_EQ(call("sceUmdUnRegisterUMDCallBack", {static_cast<uint32_t>(first)}), kUmdErrorUnknownCallback);
    EXPECT_EQ(call("sceUmdUnRegisterUMDCallBack", {static_cast<uint32_t>(second)}), 0u);
    EXPECT_EQ(umd_callback(), 0u);
    EXPECT_EQ(call("sceUmdUnRegisterUMDCallBack", {static_cast<uint32_t>(second)}), kUmdErrorUnknownCallback);
}

}  // namespace
}  // namespace kelvane::test
