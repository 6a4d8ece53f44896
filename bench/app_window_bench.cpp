// The demo game in a window on the software Vulkan driver, as a user runs it:
// the program started in an Xvfb of the benchmark's own, presenting without
// waiting for the display, for 3,300 frames. Reported: frames per second
// from frame 300 to frame 3,000, the process's resident size at frames 300
// and 3,000 (the two stay within a few MiB when nothing grows per frame),
// and the program's own averages of GPU time and of the main thread's work
// per frame (guest plus renderer, waits left out) over the same frames. A
// run whose resident size passes 3 GiB is ended there, and the last frame it
// reached and its size then are reported instead of frame 3,000's.
//
// Argument 1 runs the same frames with full-screen clears drawn pixel by
// pixel as before (VESK_NO_ATTACHMENT_CLEAR, VESK_NO_VERTEX_SIXTEEN), beside
// argument 0 as the program ships, so the two stand side by side in a run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/app_bench_support.h"
#include "tests/common/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned kFirstFrame = 300;
constexpr unsigned kLastFrame = 3000;
constexpr double kLargestMib = 3072;

double resident_mib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return 0;
}

// The number after `key` in a "[perf]" line, or a negative value.
double perf_figure(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    return at == std::string::npos ? -1.0 : std::strtod(line.c_str() + at + key.size(), nullptr);
}

struct PerfSums {
    double gpu = 0;
    double cpu = 0;
    int seconds = 0;
};

void BM_WindowedDemoFrames(benchmark::State& state) {
    const fs::path program = VESK_PROGRAM;
    const fs::path elf = VESK_WINDOW_DEMO;
    if (!fs::is_regular_file(elf)) {
        state.SkipWithError("no long demo game: build with the tests on, which make it");
        return;
    }
    test_support::XvfbDisplay display;
    if (!display.error().empty()) {
        state.SkipWithError(("no display: " + display.error()).c_str());
        return;
    }
    std::string folder = (fs::temp_directory_path() / "vesk_window_XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    const fs::path game = fs::path(folder) / "game";
    const fs::path data = fs::path(folder) / "data";
    fs::create_directories(game);
    fs::create_directories(data);
    fs::copy_file(elf, game / "EBOOT.ELF");
    std::ofstream(data / "settings.ini") << "video.present_mode = immediate\n";

    double rss_first = 0;
    double rss_last = 0;
    double fps = 0;
    unsigned reached = 0;
    PerfSums sums;
    for (auto _ : state) {
        int out[2];
        if (::pipe(out) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        std::vector<std::string> switches = {"VESK_SHELL=vulkan", "VESK_DATA_DIR=" + data.string(),
                                             "VESK_UNTHROTTLED=1", "VESK_FRAME_LOG=100", "VESK_PERF=log"};
        if (state.range(0) == 1) {
            switches.insert(switches.end(), {"VESK_NO_ATTACHMENT_CLEAR=1", "VESK_NO_VERTEX_SIXTEEN=1"});
        }
        bench_support::ProgramLaunch launch({program.string(), game.string()}, switches);
        const pid_t pid = launch.start(out[1]);
        ::close(out[1]);
        if (pid < 0) {
            ::close(out[0]);
            state.SkipWithError("cannot start the program");
            break;
        }
        FILE* lines = ::fdopen(out[0], "r");
        char buffer[1024];
        bool counting = false;
        unsigned last_frame = 0;
        Clock::time_point first{};
        while (std::fgets(buffer, sizeof buffer, lines) != nullptr) {
            const std::string line(buffer);
            if (line.rfind("[vesk] frame ", 0) == 0) {
                const unsigned frame = static_cast<unsigned>(std::strtoul(line.c_str() + 13, nullptr, 10));
                if (frame == kFirstFrame) {
                    rss_first = resident_mib(pid);
                    first = Clock::now();
                    counting = true;
                } else if (counting && (frame == kLastFrame || resident_mib(pid) > kLargestMib)) {
                    rss_last = resident_mib(pid);
                    const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
                    fps = double(frame - kFirstFrame) / seconds;
                    last_frame = frame;
                    counting = false;
                    if (frame != kLastFrame) {
                        ::kill(pid, SIGKILL);
                    }
                }
            } else if (counting && line.rfind("[perf] fps", 0) == 0) {
                const double gpu = perf_figure(line, "| gpu ");
                const double guest = perf_figure(line, "guest ");
                const double render = perf_figure(line, "render ");
                if (gpu >= 0 && guest >= 0 && render >= 0) {
                    sums.gpu += gpu;
                    sums.cpu += guest + render;
                    sums.seconds += 1;
                }
            }
        }
        std::fclose(lines);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (rss_last == 0) {
            state.SkipWithError("the program did not reach frame 300 and one log after it");
            break;
        }
        reached = last_frame;
    }
    state.counters["fps"] = fps;
    state.counters["rss_300_MiB"] = rss_first;
    state.counters["rss_3000_MiB"] = rss_last;
    state.counters["rss_growth_MiB"] = rss_last - rss_first;
    state.counters["last_frame"] = reached;
    if (sums.seconds > 0) {
        state.counters["gpu_ms"] = sums.gpu / sums.seconds;
        state.counters["cpu_ms"] = sums.cpu / sums.seconds;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_WindowedDemoFrames)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
