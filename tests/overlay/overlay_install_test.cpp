/*
 * Follows an overlay from its first miss to its replacement, using real test libraries. A miss
 * compares the slot's contents with the libraries, drops old functions from the code range and
 * registers the new ones; revalidation later removes an overlay whose contents have changed. The
 * libraries must be installed before the hooks are called, and the image must be in guest memory
 * before the miss. The marker left in v0 tells which library's code is running.
 */
#include <string>

#include "tests/overlay/overlay_fixture.h"

namespace overlay_test {
namespace {

class OverlayInstall : public OverlayFixture {};
class OverlayRevalidation : public OverlayFixture {};

constexpr uint32_t kEntryA = kSlotA + kEntryOffset;
// Lies below slot A, so installing an overlay there does not touch it.
constexpr uint32_t kExit = 0x08800100;

void placeholder(ambrel::CorpusRuntime&, ambrel::AllegrexContext&) {}

// Ends the dispatch loop when the overlay returns. The cast relies on the runtime passed in being
// the fixture's ambrel::Runtime.
void exit_to_test(ambrel::CorpusRuntime& rt, ambrel::AllegrexContext&) {
    static_cast<ambrel::Runtime&>(rt).stop("returned");
}

TEST_F(OverlayInstall, AMissInstallsTheFirstLibraryMatchingTheSlotOnce) {
    install_slot_a_libraries();
    // Alpha's code is 4 KiB, so installing it clears 0x08900000 up to but not including
    // 0x08901000. The function at 0x100 goes, the one at 0x1000 stays.
    runtime_.register_function(kSlotA + 0x100, placeholder, "old code");
    runtime_.register_function(kSlotA + 0x1000, placeholder, "beyond the overlay's code");
    write_image(kAlpha);

    const Output first = capture([&] { EXPECT_TRUE(miss(kEntryA)); });

    EXPECT_EQ(first.out, "[overlay] installed alpha (4 KiB) at 0x08900000\n");
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(marker_at(kEntryA), 0xA1u) << "alpha sorts before its twin";
    EXPECT_FALSE(runtime_.has_function(kSlotA + 0x100));
    EXPECT_TRUE(runtime_.has_function(kSlotA + 0x1000));
    ASSERT_EQ(kelvane::OverlayInternals::installed().size(), 1u);
    EXPECT_EQ(kelvane::OverlayInternals::installed().at(kSlotA), image_hash(kAlpha));

    const uint64_t functions = runtime_.function_count();
    // The installed overlay still matches but has no function at 0x80, so the miss stays
    // unresolved: false, no output and nothing registered again.
    const Output second = capture([&] { EXPECT_FALSE(miss(kSlotA + 0x80)); });
    EXPECT_EQ(second.out + second.err, "");
    EXPECT_EQ(runtime_.function_count(), functions);
}

TEST_F(OverlayInstall, TheDispatchLoopRunsAnOverlayThroughTheInstalledHook) {
    install_slot_a_libraries();
    write_image(kAlpha);
    runtime_.register_function(kExit, exit_to_test, "exit");
    // The overlay's entry jumps to the return address in gpr[31], which leads to exit_to_test.
    runtime_.cpu().gpr[31] = kExit;

    // Nothing is registered at kEntryA yet, so the loop gets there only if the missing-function
    // hook installs alpha.
    capture([&] { runtime_.run(kEntryA, 10); });

    EXPECT_EQ(runtime_.stop_reason(), "returned");
    EXPECT_EQ(runtime_.cpu().gpr[2], 0xA1u);
}

// Slots are made of neighbouring pairs, so a single entry gives none. Both hooks then decline
// silently and record no unmatched contents, although alpha's image is in memory.
TEST_F(OverlayInstall, FewerThanTwoSlotEntriesMeanNoSlots) {
    set_slots({kSlotA});
    install_slot_a_libraries();
    write_image(kAlpha);

    const Output output = capture([&] {
        EXPECT_FALSE(miss(kEntryA));
        EXPECT_FALSE(unsupported(kEntryA));
    });

    EXPECT_EQ(output.out + output.err, "");
    EXPECT_FALSE(runtime_.has_function(kEntryA));
    EXPECT_TRUE(kelvane::OverlayInternals::unmatched().empty());
}

// The hook is a plain function without captures, so its answer and its call count are kept in
// globals; the test resets the count itself.
bool g_code_miss_answer = false;
int g_code_miss_calls = 0;

bool code_miss_hook(ambrel::Runtime&, ambrel::AllegrexContext&, uint32_t) {
    ++g_code_miss_calls;
    return g_code_miss_answer;
}

TEST_F(OverlayInstall, TheCodeMissHookIsAskedFirst) {
    install_slot_a_libraries();
    write_image(kAlpha);
    kelvane::set_code_miss_hook(code_miss_hook);
    g_code_miss_calls = 0;

    // A true answer from the hook settles the miss; a false one passes it on to the libraries.
    g_code_miss_answer = true;
    EXPECT_TRUE(miss(kEntryA));
    EXPECT_FALSE(runtime_.has_function(kEntryA)) << "the libraries were not consulted";

    g_code_miss_answer = false;
    capture([&] { EXPECT_TRUE(miss(kEntryA)); });
    EXPECT_TRUE(runtime_.has_function(kEntryA));
    EXPECT_EQ(g_code_miss_calls, 2);
}

TEST_F(OverlayInstall, TheUnsupportedHookRevalidatesBeforeItInstalls) {
    install_slot_a_libraries();
    write_image(kAlpha);

    EXPECT_FALSE(unsupported(0x08800000)) << "outside every slot";
    // The slot holds an image that is not installed yet, so the unsupported instruction is
    // answered by installing its library.
    const Output installed = capture([&] { EXPECT_TRUE(unsupported(kEntryA)); });
    EXPECT_EQ(installed.out, "[overlay] installed alpha (4 KiB) at 0x08900000\n");
    EXPECT_FALSE(unsupported(kSlotA + 0x80)) << "the instruction is the installed overlay's";

    write_image(kBeta);
    // Revalidation has to come first: alpha is still recorded for the slot, and only after it is
    // dropped can beta be installed. The two output lines show that order.
    const Output replaced = capture([&] { EXPECT_TRUE(unsupported(kSlotA + 0x80)); });
    EXPECT_EQ(replaced.out,
              "[overlay] alpha was replaced in 0x08900000\n"
              "[overlay] installed beta (4 KiB) at 0x08900000\n");
    EXPECT_EQ(marker_at(kEntryA), 0xB1u);
}

TEST_F(OverlayRevalidation, DropsAReplacedOverlayAndTheNextMissInstallsItsSuccessor) {
    install_slot_a_libraries();
    write_image(kAlpha);
    capture([&] { ASSERT_TRUE(miss(kEntryA)); });

    const Output unchanged = capture([&] { kelvane::revalidate_overlays(runtime_); });
    EXPECT_EQ(unchanged.out + unchanged.err, "");
    EXPECT_TRUE(runtime_.has_function(kEntryA));

    // Only the first 64 bytes are compared while they match the last check.
    runtime_.memory.store8(kSlotA + 0x100, 0xEE);
    capture([&] { kelvane::revalidate_overlays(runtime_); });
    EXPECT_TRUE(runtime_.has_function(kEntryA));

    // Alpha's twin describes the same image with less code: the functions to
    // drop are those of alpha, the library that was installed.
    write_image(kBeta);
    const Output replaced = capture([&] { kelvane::revalidate_overlays(runtime_); });
    EXPECT_EQ(replaced.out, "[overlay] alpha was replaced in 0x08900000\n");
    EXPECT_FALSE(runtime_.has_function(kEntryA));
    EXPECT_FALSE(runtime_.has_function(kSlotA + kLateOffset));
    EXPECT_TRUE(kelvane::OverlayInternals::installed().empty());
    // The remembered probe must go together with the overlay, or a later check could compare
    // against a slot that has nothing installed.
    EXPECT_TRUE(kelvane::OverlayInternals::verified_probes().empty());

    const Output successor = capture([&] { EXPECT_TRUE(miss(kEntryA)); });
    EXPECT_EQ(successor.out, "[overlay] installed beta (4 KiB) at 0x08900000\n");
    EXPECT_EQ(marker_at(kEntryA), 0xB1u);
}

}  // namespace
}  // namespace overlay_test
