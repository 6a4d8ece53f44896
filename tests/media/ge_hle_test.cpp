// The GE list handlers: a kit game's frame loop end to end under the
// headless shell and the null backend, and the handlers' edge cases called
// directly with the recording backend.
#include <gtest/gtest.h>

#include <algorithm>

#include "media_fixture.h"

namespace media_test {
namespace {

constexpr uint32_t kList = 0x08900000;
constexpr uint32_t kRecord = 0x08910000;
constexpr uint32_t kSignalHandler = 0x08920000;
constexpr uint32_t kFinishHandler = 0x08930000;
constexpr uint32_t kUnknownList = 0x800200D2;

uint32_t ge_word(uint32_t command, uint32_t argument = 0) { return (command << 24) | (argument & 0xFFFFFF); }

TEST_F(MediaTest, AFrameLoopRunsItsListsCallbacksAndFlipsUntilTheScriptQuits) {
    register_media("null", "headless", "5: quit");
    // The display, controller, GE and sound functions of the module.
    for (const auto& [module, name] : std::vector<std::pair<std::string, std::string>>{
             {"sceDisplay", "sceDisplaySetFrameBuf"},
             {"sceCtrl", "sceCtrlReadBufferPositive"},
             {"sceGe_user", "sceGeListEnQueue"},
             {"sceAudio", "sceAudioOutputPannedBlocking"},
             {"sceSasCore", "__sceSasCore"}}) {
        EXPECT_TRUE(registrar->bound(module, kernel_test::nid_of(module, name))) << name;
    }
    EXPECT_EQ(run_program("ge_frames"), "quit from the input script");

    const std::vector<uint32_t> expected = {
        0x04000000, 0x00200000, 0, 0,           // EDRAM, and two display modes, both taken
        0,                                      // the first callback id
        1, 2,                                   // list ids
        2, 0, 2, 0,                             // B stalled at its start, extended, finished
        0,                                      // a stall update of finished A runs nothing
        0, 0, kUnknownList,                     // draw sync forgets A
        0x04000000, 512, 3,                     // the frame buffer read back
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(word("results", static_cast<uint32_t>(i)), expected[i]) << "result " << i;
    }
    // The run stops inside the fifth flip, before the program counts it.
    EXPECT_EQ(word("frames"), 4u);

    // One signal and two finishes a frame, each an interrupt call with the
    // code, the callback's argument and the address after the command.
    EXPECT_EQ(word("signal_calls"), 5u);
    EXPECT_EQ(word("signal_records", 0), 7u);
    EXPECT_EQ(word("signal_records", 1), 0x1111u);
    EXPECT_EQ(word("signal_records", 2), word("signal_return"));
    EXPECT_EQ(word("finish_calls"), 10u);
    EXPECT_EQ(word("finish_records", 0), 0x1234u);
    EXPECT_EQ(word("finish_records", 1), 0x2222u);
    EXPECT_EQ(word("finish_records", 2), word("finish_return"));
    EXPECT_EQ(word("finish_records", 3), 0x55u);
    EXPECT_EQ(word("finish_records", 5), symbols.address("list_b") + 24);

    // Two draws in each list, a frame shown per flip.
    kelvane::gpu::GeBackend* backend = kelvane::gpu::running_backend();
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->draws_submitted(), 20u);
    EXPECT_EQ(backend->frames_presented(), 5u);

    // The block transfer copied four rows of sixteen pixels between strides.
    for (uint32_t row = 0; row < 4; ++row) {
        for (uint32_t x = 0; x < 32; ++x) {
            EXPECT_EQ(word("copy_target", row * 32 + x), x < 16 ? 0xC0DE0000u + row * 16 + x : 0u)
                << row << "," << x;
        }
    }
}

class GeLists : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        register_media("recording", "recording");
        start_loader();
        // The queued calls stay queued, for the test to read.
        k().interrupts_enabled = false;
    }

    void put(uint32_t address, const std::vector<uint32_t>& words) {
        for (size_t i = 0; i < words.size(); ++i) {
            r().memory.store32(address + static_cast<uint32_t>(4 * i), words[i]);
        }
    }

    int32_t set_callback(uint32_t signal_func, uint32_t finish_func) {
        put(kRecord, {signal_func, 0xAA, finish_func, 0xBB});
        return static_cast<int32_t>(call("sceGe_user", "sceGeSetCallback", {kRecord}));
    }

    uint32_t enqueue(uint32_t list, uint32_t stall, int32_t callback) {
        return call("sceGe_user", "sceGeListEnQueue", {list, stall, static_cast<uint32_t>(callback), 0});
    }

    uint32_t sync(uint32_t id) { return call("sceGe_user", "sceGeListSync", {id, 0}); }
    uint32_t update(uint32_t id, uint32_t stall) { return call("sceGe_user", "sceGeListUpdateStallAddr", {id, stall}); }

    std::vector<kelvane::InterruptCall> take_interrupts() {
        std::vector<kelvane::InterruptCall> calls(k().pending_interrupts.begin(), k().pending_interrupts.end());
        k().pending_interrupts.clear();
        return calls;
    }
};

TEST_F(GeLists, SignalsAndFinishesQueueTheCallbackHandlersWithTheirArguments) {
    put(kList, {ge_word(0x0E, 7), ge_word(0x0F, 0x1234), ge_word(0x0C)});
    EXPECT_EQ(set_callback(kSignalHandler, kFinishHandler), 0);
    EXPECT_EQ(set_callback(kSignalHandler, kFinishHandler), 1);
    EXPECT_EQ(enqueue(kList, 0, 0), 1u);
    EXPECT_EQ(sync(1), 0u);

    const std::vector<kelvane::InterruptCall> calls = take_interrupts();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].handler, kSignalHandler);
    EXPECT_EQ(std::vector<uint32_t>(calls[0].args, calls[0].args + 4), (std::vector<uint32_t>{7, 0xAA, kList + 4, 0}));
    EXPECT_EQ(calls[1].handler, kFinishHandler);
    EXPECT_EQ(std::vector<uint32_t>(calls[1].args, calls[1].args + 4),
              (std::vector<uint32_t>{0x1234, 0xBB, kList + 8, 0}));
    EXPECT_EQ(calls[0].arg_count, 4u);
    // The signal had the depth written back first; the finish did not.
    EXPECT_EQ(std::count(record().calls.begin(), record().calls.end(), "write_back_depth signal 0x7"), 1);
    EXPECT_EQ(std::count_if(record().calls.begin(), record().calls.end(),
                            [](const std::string& c) { return c.rfind("write_back_depth", 0) == 0; }),
              1);

    // A callback id nobody registered, and a handler address of 0, queue
    // nothing; an unset callback is gone for the next list.
    EXPECT_EQ(enqueue(kList, 0, 9), 2u);
    EXPECT_EQ(call("sceGe_user", "sceGeUnsetCallback", {0}), 0u);
    EXPECT_EQ(enqueue(kList, 0, 0), 3u);
    EXPECT_EQ(set_callback(0, kFinishHandler), 2);
    EXPECT_EQ(enqueue(kList, 0, 2), 4u);
    const std::vector<kelvane::InterruptCall> later = take_interrupts();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].handler, kFinishHandler);
}

TEST_F(GeLists, DepthIsNotWrittenBackWhenSwitchedOff) {
    env.set("VESK_NO_DEPTH_READBACK", "1");
    put(kList, {ge_word(0x0E, 7), ge_word(0x0C)});
    set_callback(kSignalHandler, kFinishHandler);
    enqueue(kList, 0, 0);
    EXPECT_EQ(take_interrupts().size(), 1u);
    EXPECT_EQ(std::count_if(record().calls.begin(), record().calls.end(),
                            [](const std::string& c) { return c.rfind("write_back_depth", 0) == 0; }),
              0);
}

TEST_F(GeLists, AStalledListAdvancesWithEachUpdateAndAFinishedOneNeverRunsAgain) {
    // Two signals, the end, then words that would signal again if run.
    put(kList, {ge_word(0x0E, 1), ge_word(0x0E, 2), ge_word(0x0C), ge_word(0x0E, 3), ge_word(0x0C)});
    set_callback(kSignalHandler, 0);
    EXPECT_EQ(enqueue(kList, kList, 0), 1u);
    EXPECT_EQ(take_interrupts().size(), 0u);
    EXPECT_EQ(sync(1), 2u);
    EXPECT_EQ(update(1, kList + 4), 0u);
    EXPECT_EQ(take_interrupts().size(), 1u);
    EXPECT_EQ(sync(1), 2u);
    EXPECT_EQ(update(1, 0), 0u);
    EXPECT_EQ(take_interrupts().size(), 1u);
    EXPECT_EQ(sync(1), 0u);
    EXPECT_EQ(update(1, 0), 0u);
    EXPECT_TRUE(take_interrupts().empty());

    EXPECT_EQ(call("sceGe_user", "sceGeDrawSync", {0}), 0u);
    EXPECT_EQ(sync(1), 0u);
    EXPECT_EQ(update(1, 0), kUnknownList);
    EXPECT_EQ(update(77, 0), kUnknownList);
}

TEST_F(GeLists, EntriesOfListsThatNeverFinishAreBounded) {
    put(kList, {ge_word(0x00)});
    uint32_t last = 0;
    for (int i = 0; i < 1000; ++i) {
        last = enqueue(kList, kList, -1);
    }
    EXPECT_EQ(last, 1000u);
    EXPECT_LE(kelvane::gpu::media_state().lists.size(), 256u);
    EXPECT_EQ(sync(last), 2u);
    // The oldest stalled lists made room and are forgotten.
    EXPECT_EQ(sync(1), 0u);
}

TEST_F(GeLists, ABlockTransferCopiesRowsAtBothStridesAfterTheBackend) {
    constexpr uint32_t kSource = 0x08A00000;
    constexpr uint32_t kTarget = 0x08A10000;
    for (uint32_t i = 0; i < 64 * 4; ++i) {
        r().memory.store32(kSource + 4 * i, 0x10000 + i);
    }
    put(kList, {ge_word(0xB2, kSource & 0xFFFFFF), ge_word(0xB3, ((kSource >> 8) & 0xFF0000) | 64),
                ge_word(0xB4, kTarget & 0xFFFFFF), ge_word(0xB5, ((kTarget >> 8) & 0xFF0000) | 32),
                ge_word(0xEB, 0), ge_word(0xEC, 0), ge_word(0xEE, (3 << 10) | 15), ge_word(0xEA, 1),
                ge_word(0x0C)});
    record().calls.clear();
    enqueue(kList, 0, -1);
    const std::vector<std::string> order(record().calls.begin(), record().calls.end());
    EXPECT_EQ(order, (std::vector<std::string>{"begin_display_list", "block_transfer", "begin_display_list"}));
    for (uint32_t row = 0; row < 4; ++row) {
        for (uint32_t x = 0; x < 17; ++x) {
            EXPECT_EQ(r().memory.load32(kTarget + 4 * (row * 32 + x)), x < 16 ? 0x10000 + row * 64 + x : 0u);
        }
    }
}

TEST_F(GeLists, EdramAndTheHandlersThatOnlyAnswer) {
    EXPECT_EQ(call("sceGe_user", "sceGeEdramGetAddr"), 0x04000000u);
    EXPECT_EQ(call("sceGe_user", "sceGeEdramGetSize"), 0x00200000u);
    for (const char* name : {"sceGeEdramSetAddrTranslation", "sceGeBreak", "sceGeContinue"}) {
        EXPECT_EQ(call("sceGe_user", name, {5}), 0u) << name;
    }
}

}  // namespace
}  // namespace media_test
