// The callback and VTimer handlers under a guest program that uses them as a
// game does, and edge cases called directly on a prepared context.
#include <cstdint>
#include <string>
#include <vector>

#include "handler_test_support.h"

namespace kernel_test {
namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;
using kelvane::kernel;

constexpr uint32_t kUnknownCallback = 0x800201A1;
constexpr uint32_t kUnknownVTimer = 0x800201BE;
constexpr uint32_t kScheduleWord = 0x08180000;
constexpr uint32_t kValueWord = 0x08180008;
constexpr uint32_t kNotifyNid = 0x00C0DE21;
constexpr uint32_t kName = 0x09F00000;

// What an asynchronous read's completion does to the callback it names.
void notify_callback(Runtime&, AllegrexContext& context) {
    kernel().notify_callback(static_cast<int32_t>(context.gpr[kA0]), context.gpr[kA1]);
    kernel().finish(context, 0);
}

class CallbackHandlers : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        registrar->bind("kelvaneTest", kNotifyNid, notify_callback);
    }

    void register_groups(kelvane::HleRegistrar& groups) override {
        kelvane::register_time(groups);
        kelvane::register_callbacks_and_timers(groups);
    }
};

TEST_F(CallbackHandlers, GuestProgramRunsCallbacksAndTimers) {
    run_program("tm_callbacks");
    const int32_t loader = kelvane::kernel().threads.begin()->first;

    const std::vector<uint32_t> created = words("created", 2);
    EXPECT_EQ(created[1], created[0] + 1);

    const uint32_t callback_runs = symbols.address("callback_runs");
    const auto run = [&](uint32_t index) {
        std::vector<uint32_t> values;
        for (uint32_t i = 0; i < 3; ++i) {
            values.push_back(runtime->memory.load32(callback_runs + 16 * index + 4 * i));
        }
        return values;
    };
    ASSERT_EQ(word("callback_run_count"), 4u);
    // Every run is its owner's, whichever thread was current when it came:
    // the first by its owner's check; the others the sleeper's, two of
    // them notified by the main thread while the sleeper waited.
    const uint32_t sleeper = word("sleeper_uid");
    const std::vector<uint32_t> owners = {static_cast<uint32_t>(loader), sleeper, sleeper, sleeper};
    for (uint32_t i = 0; i < owners.size(); ++i) {
        EXPECT_EQ(runtime->memory.load32(callback_runs + 16 * i + 12), owners[i]) << "run " << i;
    }
    // Two notifications, one run, with the count and the last argument.
    EXPECT_EQ(run(0), (std::vector<uint32_t>{2, 0xA2, 0x1111}));
    // Notified while its owner slept, then delayed, with callbacks.
    EXPECT_EQ(run(1), (std::vector<uint32_t>{1, 0xB1, 0x5555}));
    EXPECT_EQ(run(2), (std::vector<uint32_t>{1, 0xB2, 0x5555}));
    // Notified during a sleep without callbacks: run by the owner's check.
    EXPECT_EQ(run(3), (std::vector<uint32_t>{1, 0xB3, 0x5555}));

    struct Case {
        const char* symbol;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"checks", {1, 0, 0}},
        {"deletes", {0, kUnknownCallback}},
        // The callbacks that ran during the delay did not end it.
        {"sleeper", {0, 0, 100000, 0, 1}},
        {"starts", {0, 1, 0, 0}},
        {"handler_set", {0, 0}},
        {"idle_runs", {1, 1000}},
        {"unknown", {kUnknownVTimer, kUnknownVTimer, kUnknownCallback}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(words(c.symbol, static_cast<uint32_t>(c.expected.size())), c.expected)
            << c.symbol;
    }

    // The second start left the start time alone; the handler fired when the
    // timer reached its schedule, then half a second later as it asked.
    const uint32_t start = word("start_time");
    const int32_t timer = static_cast<int32_t>(created[1]);
    EXPECT_EQ(k().vtimers.at(timer).started_at, start);
    ASSERT_EQ(word("timer_run_count"), 2u);
    const uint32_t timer_runs = symbols.address("timer_runs");
    const auto timer_run = [&](uint32_t index) {
        std::vector<uint32_t> values;
        for (uint32_t i = 0; i < 8; ++i) {
            values.push_back(runtime->memory.load32(timer_runs + 32 * index + 4 * i));
        }
        return values;
    };
    EXPECT_EQ(timer_run(0), (std::vector<uint32_t>{created[1], kScheduleWord, kValueWord, 0x2222,
                                                   1000000, 0, 1000000, start + 1000000}));
    EXPECT_EQ(timer_run(1), (std::vector<uint32_t>{created[1], kScheduleWord, kValueWord, 0x2222,
                                                   1500000, 0, 1500000, start + 1500000}));
    // A return of 0 removed the handler.
    EXPECT_EQ(k().vtimers.at(timer).handler, 0u);

    EXPECT_EQ(words("trace", word("trace_length")),
              (std::vector<uint32_t>{1, 101, 2, 10, 3, 102, 4, 11, 5, 6, 103, 7, 12, 8, 9, 13, 104,
                                     14, 15, 16, 201, 202, 17}));
}

TEST_F(CallbackHandlers, RecordsAsCreated) {
    r().memory.copy_in(kName, std::vector<uint8_t>{'c', 'b', 0});
    // Outside any thread: owner 0; an entry of 0 is kept.
    const uint32_t callback = call("sceKernelCreateCallback", {kName, 0, 0x77});
    ASSERT_EQ(k().callbacks.count(static_cast<int32_t>(callback)), 1u);
    const kelvane::Callback& record = k().callbacks.at(static_cast<int32_t>(callback));
    EXPECT_EQ(record.name, "cb");
    EXPECT_EQ(record.entry, 0u);
    EXPECT_EQ(record.common, 0x77u);
    EXPECT_EQ(record.owner, 0);
    EXPECT_FALSE(record.notified);

    const uint32_t timer = call("sceKernelCreateVTimer", {0, 0});
    EXPECT_EQ(timer, callback + 1);
    const kelvane::VTimer& vtimer = k().vtimers.at(static_cast<int32_t>(timer));
    EXPECT_EQ(vtimer.name, "");
    EXPECT_FALSE(vtimer.active);
    EXPECT_EQ(vtimer.handler, 0u);

    // A 64-bit schedule from the register pair, set on a stopped timer.
    EXPECT_EQ(call("sceKernelSetVTimerHandlerWide", {timer, 0, 0x89ABCDEF, 0x01234567, 0x08900000,
                                                     0x99}),
              0u);
    EXPECT_EQ(vtimer.schedule, 0x0123456789ABCDEFull);
    EXPECT_EQ(vtimer.handler, 0x08900000u);
    EXPECT_EQ(vtimer.common, 0x99u);
    EXPECT_FALSE(vtimer.active);

    k().clock_us = 4321;
    EXPECT_EQ(call("sceKernelStartVTimer", {timer}), 0u);
    EXPECT_EQ(vtimer.started_at, 4321u);
}

}  // namespace
}  // namespace kernel_test
