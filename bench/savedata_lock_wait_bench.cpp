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
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "bench/savedata_bench_machine.h"
#include "platform/folder_lock.h"
#include "savedata/save_root.h"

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

// The first copy: holds the root of `stick`, then stops itself. Its id once
// it is stopped; -1 when it could not hold the root.
pid_t stopped_holder(const std::filesystem::path& stick) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        sd::SaveRoot root;
        const char said = root.open(stick, true) ? 'y' : 'n';
        (void)!::write(ready[1], &said, 1);
        ::raise(SIGSTOP);
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char said = 0;
    const bool holding = pid > 0 && ::read(ready[0], &said, 1) == 1 && said == 'y';
    ::close(ready[0]);
    int status = 0;
    if (!holding || ::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return -1;
    }
    return pid;
}

void BM_SaveBehindAStoppedCopy(benchmark::State& state) {
    platform::set_flock_for_tests(state.range(0) == 1 ? flock_fails : nullptr);
    sd::forget_lock_probes_for_tests();
    for (auto _ : state) {
        SavedataMachine machine;
        const pid_t holder = stopped_holder(machine.stick.path());
        if (holder < 0) {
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
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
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
