// One interface frame of the System tab over a memory stick holding a save
// and a content pack, and what it does to the stick: every open, read,
// listing, change and close under the memory-stick folder, its PSP,
// SAVEDATA and each save folder, as the kernel reports them (inotify), so
// nothing of the program needs counting. Target: none in the frames that
// follow the tab's opening ("stick touches per frame" 0); the opening reads
// the packs once ("stick touches at opening").
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ui_bench_support.h"
#include "config/game_profile.h"
#include "menu/menu_state.h"
#include "menu/system_page.h"
#include "savedata/save_backups.h"
#include "savedata/save_store.h"
#include "tests/common/temp_folder.h"
#include "ui/kit.h"
#include "ui/layer.h"

namespace {

namespace fs = std::filesystem;
namespace sd = kelvane::savedata;

void write_save(const fs::path& stick, const std::string& folder) {
    sd::SaveFiles files;
    files.save_name = folder;
    files.file_name = "DATA.BIN";
    sd::SaveContents contents;
    contents.data.assign(4096, 7);
    contents.title = "Bench";
    std::string message;
    sd::write_save(stick, files, contents, message);
}

// The events of the kernel's watches on the stick's folders.
class StickWatch {
public:
    explicit StickWatch(const std::vector<fs::path>& folders) : handle_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const fs::path& folder : folders) {
            ::inotify_add_watch(handle_, folder.c_str(), IN_ALL_EVENTS);
        }
    }
    ~StickWatch() { ::close(handle_); }
    bool ok() const { return handle_ >= 0; }
    // The events since the last call.
    uint64_t take() {
        uint64_t events = 0;
        alignas(inotify_event) std::array<char, 16384> buffer{};
        for (ssize_t got; (got = ::read(handle_, buffer.data(), buffer.size())) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                ++events;
            }
        }
        return events;
    }

private:
    int handle_;
};

void system_frame(kelvane::ui::MenuState& menu) {
    ImGui::GetIO().DeltaTime = 1.0f / 120;
    ImGui::NewFrame();
    kelvane::ui::begin_panel("menu", "Vellor Vesk Native", "System", true);
    kelvane::ui::begin_content();
    kelvane::ui::system_page(menu);
    kelvane::ui::begin_footer();
    kelvane::ui::end_panel();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
}

void BM_SystemTabFrame(benchmark::State& state) {
    test_support::TempFolder stick{"vesk-bench-system-tab"};
    std::vector<std::string> folders;
    for (const kelvane::SaveFolder& row : kelvane::game().save_folders) {
        if (row.folder != nullptr && (folders.empty() || row.content_pack)) {
            folders.emplace_back(row.folder);
            if (row.content_pack) {
                break;
            }
        }
    }
    for (const std::string& folder : folders) {
        write_save(stick.path(), folder);
    }
    sd::set_memory_stick(stick.path());
    bench_support::use_bench_data_folder();
    bench_support::make_ui_context(1080);

    std::vector<fs::path> watched{stick.path(), stick / "PSP", sd::savedata_root(stick.path())};
    for (const std::string& folder : folders) {
        watched.push_back(sd::savedata_root(stick.path()) / folder);
    }
    StickWatch watch(watched);
    if (!watch.ok()) {
        state.SkipWithError("no inotify here");
    }
    kelvane::ui::MenuState menu = kelvane::ui::fresh_menu_state(true);
    watch.take();
    system_frame(menu);
    const uint64_t at_opening = watch.take();
    uint64_t touches = 0;
    for (auto _ : state) {
        system_frame(menu);
        touches += watch.take();
    }
    state.counters["stick touches at opening"] = static_cast<double>(at_opening);
    state.counters["stick touches per frame"] =
        static_cast<double>(touches) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    if (touches != 0) {
        state.SkipWithError("the System tab touched the memory stick in a frame after its opening");
    }
    kelvane::ui::Layer::get().shell = nullptr;
    ImGui::DestroyContext();
    sd::set_memory_stick({});
}
BENCHMARK(BM_SystemTabFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
