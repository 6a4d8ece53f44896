// Two copies of the program on one memory stick, the first stopped (SIGSTOP)
// while it holds the save root: how long the second's save waits before it
// fails, and the second's frames meanwhile. Each frame the game polls the
// dialog's status through its import stub and then waits for the next
// vblank, 16.7 ms after the last on the host's clock, as a game's loop
// does; the window presents and pumps its events in the flip between two
// polls, so a frame is presented late exactly when a poll holds it up.
// Target: every frame within 50 ms (max_frame_ms), and the wait ends at the
// bound (wait_ms, 5,000 ms). With the system's locks (0) and on a memory
// stick whose locks fail, held through the lock file (1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "bench/savedata_bench_machine.h"
#include "platform/folder_lock.h"
#include "savedata/save_root.h"
#include "tests/common/stopped_process.h"

namespace {

namespace sd = kelvane::savedata;
using Clock = std::chrono::steady_clock;
using savedata_bench::kGetStatusStub;
using savedata_bench::kInitStartStub;
using savedata_bench::kRequest;
using savedata_bench::SavedataMachine;

constexpr auto kVblank = std::chrono::nanoseconds(16'683'350);

int flock_fails(int, int) {
    errno = ENOLCK;
    return -1;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_SaveBehindAStoppedCopy(benchmark::State& state) {
    platform::set_flock_for_tests(state.range(0) == 1 ? flock_fails : nullptr);
    sd::forget_lock_probes_for_tests();
    for (auto _ : state) {
        SavedataMachine machine;
        // The first copy: holds the root, then stops itself.
        test_support::StoppedProcess holder;
        const std::filesystem::path stick = machine.stick.path();
        if (!holder.start([&] {
                // Held for as long as the process lives.
                static sd::SaveRoot root;
                return root.open(stick, true);
            })) {
            state.SkipWithError("the first copy could not hold the save root");
            break;
        }
        machine.put_request(1, 64 << 10);
        const Clock::time_point start = Clock::now();
        machine.call(kInitStartStub);
        const Clock::time_point started = Clock::now();
        Clock::duration longest_frame = started - start;
        Clock::duration longest_poll{};
        int frames = 0;
        Clock::time_point frame_start = start;
        Clock::time_point vblank = start + kVblank;
        Clock::time_point finished = started;
        for (;;) {
            std::this_thread::sleep_until(vblank);
            vblank += kVblank;
            const Clock::time_point now = Clock::now();
            longest_frame = std::max(longest_frame, now - frame_start);
            frame_start = now;
            ++frames;
            const uint32_t status = machine.call(kGetStatusStub);
            const Clock::time_point polled = Clock::now();
            longest_poll = std::max(longest_poll, polled - now);
            if (status == 3) {
                finished = polled;
                break;
            }
        }
        const uint32_t result = machine.runtime->memory.load32(kRequest + sd::field::result);
        holder.end();
        if (result != sd::kErrorSaveFailed) {
            state.SkipWithError("the save did not fail as it should");
            break;
        }
        state.counters["wait_ms"] = milliseconds(finished - start);
        state.counters["init_start_ms"] = milliseconds(started - start);
        state.counters["max_poll_ms"] = milliseconds(longest_poll);
        state.counters["max_frame_ms"] = milliseconds(longest_frame);
        state.counters["frames"] = frames;
    }
    platform::set_flock_for_tests(nullptr);
    sd::forget_lock_probes_for_tests();
}
BENCHMARK(BM_SaveBehindAStoppedCopy)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
