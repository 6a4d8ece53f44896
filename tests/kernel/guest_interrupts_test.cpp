// Guest code that the host makes run, on real guest code under the dispatch
// loop: VTimer, vblank and callback handlers run as interrupts between the
// main thread's steps with the interrupt frame, and an HLE function's guest
// calls nest and return last in, first out.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/elf_image.h"
#include "kernel_fixture.h"
#include "tests/guest/guest_program.h"

namespace kernel_test {
namespace {

using ambrel::AllegrexContext;
using ambrel::Runtime;
using kelvane::kernel;

constexpr uint32_t kCallGuestNid = 0x00C0DE01;
constexpr uint32_t kCreateCallbackNid = 0x00C0DE02;
constexpr uint32_t kNotifyCallbackNid = 0x00C0DE03;
constexpr uint32_t kCheckCallbacksNid = 0x00C0DE04;
constexpr uint32_t kDelayThreadNid = 0xCEADEB47;
constexpr uint32_t kExitGameNid = 0x05572A5F;

struct Frame {
    uint32_t a0, a1, a2, a3, sp, ra, gp;
    bool operator==(const Frame&) const = default;
};

class GuestInterrupts : public KernelTest {
protected:
    uint32_t word(const char* symbol, uint32_t index = 0) {
        return r().memory.load32(symbols->address(symbol) + 4 * index);
    }

    Frame frame(uint32_t slot) {
        const uint32_t base = symbols->address("frames") + 32 * slot;
        const auto at = [&](uint32_t i) { return r().memory.load32(base + 4 * i); };
        return Frame{at(0), at(1), at(2), at(3), at(4), at(5), at(6)};
    }

    std::optional<guest_kit::SymbolMap> symbols;
};

TEST_F(GuestInterrupts, HandlersRunBetweenThreadStepsAndGuestCallsNest) {
    const LoadedProgram program = load_program("kernel_interrupts");
    symbols = guest_kit::SymbolMap::load("kernel_interrupts");

    // A VTimer due 30 ms into the run and a vblank handler for sub-interrupt 2.
    const int32_t timer_uid = k().next_uid++;
    kelvane::VTimer& timer = k().vtimers[timer_uid];
    timer.active = true;
    timer.schedule = 30000;
    timer.handler = symbols->address("vtimer_handler");
    timer.common = 0xAB;
    k().sub_interrupts[kelvane::kVblankInterrupt][2] =
        kelvane::SubInterruptHandler{symbols->address("vblank_handler"), 0x1234, true};

    // What each guest call's continuation saw, in the order they ran.
    struct Return {
        uint32_t function;
        uint32_t result;
        uint32_t resumes_at;
    };
    std::vector<Return> returns;
    const std::map<uint32_t, ambrel::HleHandler> handlers = {
        {kDelayThreadNid,
         [](Runtime&, AllegrexContext& c) { kernel().delay_current(c, c.gpr[kA0], 0); }},
        {kExitGameNid, [](Runtime& runtime, AllegrexContext&) { runtime.stop("exit game"); }},
        {kCallGuestNid,
         [&returns](Runtime&, AllegrexContext& c) {
             const uint32_t function = c.gpr[kA0];
             kernel().call_guest(c, function, {c.gpr[kA1]},
                                 [&returns, function](AllegrexContext& c2, uint32_t result) {
                                     returns.push_back(Return{function, result, c2.pc});
                                     kernel().finish(c2, result + 100);
                                 },
                                 1);
         }},
        {kCreateCallbackNid,
         [](Runtime&, AllegrexContext& c) {
             const int32_t uid = kernel().next_uid++;
             kelvane::Callback& callback = kernel().callbacks[uid];
             callback.entry = c.gpr[kA0];
             callback.common = c.gpr[kA1];
             callback.owner = kernel().current_thread;
             kernel().finish(c, static_cast<uint32_t>(uid));
         }},
        {kNotifyCallbackNid,
         [](Runtime&, AllegrexContext& c) {
             kernel().notify_callback(static_cast<int32_t>(c.gpr[kA0]), c.gpr[kA1]);
             kernel().finish(c, 0);
         }},
        {kCheckCallbacksNid,
         [](Runtime&, AllegrexContext& c) { kernel().finish(c, kernel().deliver_callbacks() ? 1 : 0); }},
    };
    for (const ambrel::PspImport& import : program.image.scan_imports(r().memory, program.info)) {
        r().register_hle(import.module, import.nid, handlers.at(import.nid));
        ASSERT_TRUE(r().register_import_stub(import.stub_address, import.module, import.nid));
    }

    k().start_loader_thread(ctx(), program.image.runtime_entry(guest_kit::kLoadBase));
    r().run(ctx().pc, 10'000'000);
    ASSERT_EQ(r().stop_reason(), "exit game");

    const uint32_t sp = kelvane::kInterruptStackTop;
    const uint32_t ra = kelvane::kInterruptReturnStub;
    EXPECT_EQ(frame(0), (Frame{static_cast<uint32_t>(timer_uid), 0x08180000, 0x08180008, 0xAB,
                               sp, ra, program.info.gp}));
    EXPECT_EQ(frame(1), (Frame{2, 0x1234, 0, 0, sp, ra, program.info.gp}));
    EXPECT_EQ(frame(2), (Frame{2, 0x22, 0xC0FFEE, 0, sp, ra, program.info.gp}));
    EXPECT_EQ(word("handler_calls", 0), 1u);  // a handler result of 0 ends the timer
    EXPECT_GE(word("handler_calls", 1), 1u);
    EXPECT_EQ(word("handler_calls", 2), 1u);
    EXPECT_EQ(k().vtimers[timer_uid].handler, 0u);
    // The main thread waited between the handlers and went on after them.
    EXPECT_GE(word("waits"), 3u);
    EXPECT_EQ(word("callback_check"), 1u);

    // main -> testCallGuest(middle, 5) -> middle -> testCallGuest(leaf, 5) -> leaf:
    // the inner call returns first, into middle; the outer one into main.
    EXPECT_EQ(word("leaf_argument"), 5u);
    ASSERT_EQ(returns.size(), 2u);
    const uint32_t leaf = symbols->address("leaf");
    const uint32_t middle = symbols->address("middle");
    const uint32_t main_function = symbols->address("main");
    EXPECT_EQ(returns[0].function, leaf);
    EXPECT_EQ(returns[0].result, 6u);
    EXPECT_GT(returns[0].resumes_at, middle);
    EXPECT_LT(returns[0].resumes_at, main_function);
    EXPECT_EQ(returns[1].function, middle);
    EXPECT_EQ(returns[1].result, 1060u);
    EXPECT_GT(returns[1].resumes_at, main_function);
    EXPECT_EQ(word("guest_call_result"), 1160u);
    EXPECT_TRUE(k().guest_calls.empty());
}

}  // namespace
}  // namespace kernel_test
