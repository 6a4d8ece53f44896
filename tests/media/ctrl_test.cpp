// The controller handlers end to end: a kit game reads its pad each frame
// while the input script presses buttons under the headless shell; and the
// handlers' answers without a shell.
#include <gtest/gtest.h>

#include "host/shell.h"
#include "media_fixture.h"

namespace media_test {
namespace {

constexpr uint32_t kSquare = kelvane::host::kPadSquare;
constexpr uint32_t kTriangle = kelvane::host::kPadTriangle;

class CtrlPad : public MediaTest {
protected:
    uint32_t latch(uint32_t frame, uint32_t field) { return word("latches", frame * 4 + field); }
};

TEST_F(CtrlPad, ScriptedPadStepsReachTheReadsAndTheLatches) {
    // Square from the tenth shown frame for five frames; triangle pressed
    // and released while the game leaves the latch alone.
    register_media("null", "headless", "10: pad x 5; 21: pad y 2; 40: quit");
    EXPECT_EQ(run_program("ctrl_pad"), "quit from the input script");
    EXPECT_EQ(word("frames"), 39u);

    EXPECT_EQ(word("setup", 0), 0u);   // the previous sampling cycle
    EXPECT_EQ(word("setup", 1), 0u);   // the previous sampling mode
    EXPECT_EQ(word("setup", 2), 64u);  // 70 vblanks pending, 64 returned
    EXPECT_EQ(word("setup", 3), 3u);   // none left: waits, then the full count
    EXPECT_EQ(word("setup", 4), 64u);  // a peek of 100 writes 64
    EXPECT_EQ(word("setup", 5), 0u);   // the first latch read

    // The first read of the loop waits (its vblank is no sample); every
    // later one finds the one vblank of the frame.
    EXPECT_EQ(word("read_counts", 0), 4u);
    for (uint32_t frame = 0; frame < 39; ++frame) {
        SCOPED_TRACE(frame);
        if (frame > 0) {
            EXPECT_EQ(word("read_counts", frame), 1u);
        }
        const uint32_t read = frame >= 10 && frame < 15 ? kSquare : frame >= 21 && frame < 23 ? kTriangle : 0u;
        EXPECT_EQ(word("read_buttons", frame), read);
        if (frame >= 20 && frame < 28) {
            continue;
        }
        EXPECT_EQ(word("latch_counts", frame), frame == 28 ? 9u : 1u);
        const uint32_t held = frame >= 10 && frame < 15 ? kSquare : 0u;
        EXPECT_EQ(latch(frame, 0), frame == 10 ? kSquare : frame == 28 ? kTriangle : 0u);
        EXPECT_EQ(latch(frame, 1), frame == 15 ? kSquare : frame == 28 ? kTriangle : 0u);
        EXPECT_EQ(latch(frame, 2), held);
        EXPECT_EQ(latch(frame, 3), ~held);
    }
}

TEST_F(CtrlPad, WithoutAShellThePadReadsReleasedWithCentredSticks) {
    register_media("vulkan", "headless");
    ASSERT_EQ(kelvane::active_shell(), nullptr);
    start_loader();
    constexpr uint32_t kBuffer = 0x08A00000;
    k().clock_us = 0x1'2345'6789;
    EXPECT_EQ(call("sceCtrl", "sceCtrlPeekBufferPositive", {kBuffer, 0}), 1u);
    EXPECT_EQ(r().memory.load32(kBuffer), 0x23456789u);
    EXPECT_EQ(r().memory.load32(kBuffer + 4), 0u);
    EXPECT_EQ(r().memory.load32(kBuffer + 8), 0x80808080u);
    EXPECT_EQ(r().memory.load32(kBuffer + 12), 0u);
    EXPECT_EQ(call("sceCtrl", "sceCtrlPeekBufferPositive", {kBuffer, 100}), 64u);
    EXPECT_EQ(call("sceCtrl", "sceCtrlReadLatch", {kBuffer}), 0u);
    EXPECT_EQ(r().memory.load32(kBuffer), 0u);
    EXPECT_EQ(r().memory.load32(kBuffer + 12), 0xFFFFFFFFu);
    EXPECT_EQ(call("sceCtrl", "sceCtrlSetIdleCancelThreshold", {1, 2}), 0u);
}

TEST_F(CtrlPad, TheSamplingModeIsTracedOnlyWhenItChanges) {
    env.set("VESK_TRACE_PAD", "1");
    register_media("vulkan", "headless");
    start_loader();
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("sceCtrl", "sceCtrlSetSamplingMode", {1}), 0u);
    EXPECT_EQ(call("sceCtrl", "sceCtrlSetSamplingMode", {1}), 1u);
    EXPECT_EQ(call("sceCtrl", "sceCtrlSetSamplingMode", {0}), 1u);
    std::cout.flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[pad] sceCtrlSetSamplingMode 1\n[pad] sceCtrlSetSamplingMode 0\n");
}

}  // namespace
}  // namespace media_test
