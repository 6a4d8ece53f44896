// sceIoRead from the disc image, as the game calls it through its import,
// against plain pread of the same bytes into a host buffer. Each benchmark
// also times the preads itself and reports the ratio of the two
// ("vs_pread", 1.0 meaning no cost over the system call). The image is made
// by xorriso when the program starts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/io_bench_support.h"
#include "core/nid_registry.h"
#include "core/runtime.h"
#include "io/open_files.h"
#include "kernel/registrar.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSize = size_t{32} << 20;
constexpr uint32_t kRamSize = 0x2000000;
constexpr uint32_t kBuffer = 0x08900000;
constexpr uint32_t kA0 = 4;
constexpr uint32_t kA1 = 5;
constexpr uint32_t kA2 = 6;
constexpr uint32_t kV0 = 2;

class ReadDisc {
public:
    ReadDisc() {
        std::vector<char> bytes(kFileSize);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 29 + (i >> 11));
        }
        folder_.write("PSP_GAME/USRDIR/PACK.BIN", bytes.data(), bytes.size());
        image_ = folder_.make_image("read.iso", {"-V", "VESKREAD"});
        fs::create_directories(ms_root());
    }

    const fs::path& image() const { return image_; }
    fs::path ms_root() const { return folder_.dir() / "ms0"; }

private:
    kelvane::bench::BenchImageFolder folder_{"read"};
    fs::path image_;
};

const ReadDisc& disc() {
    static const ReadDisc instance;
    return instance;
}

// A runtime with the file handlers bound and the disc installed.
struct Machine {
    Machine() : runtime(std::make_unique<ambrel::Runtime>(kRamSize)) {
        for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
            runtime->nids().add(row.module, row.nid, row.name);
        }
        kelvane::HleRegistrar registrar(*runtime);
        kelvane::register_io(registrar, disc().image(), disc().ms_root());
        for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
            if (std::string_view(row.name) == "sceIoRead") {
                read_nid = row.nid;
            }
        }
    }

    std::unique_ptr<ambrel::Runtime> runtime;
    uint32_t read_nid = 0;
};

// Sequential reads of the argument's size starting at an odd offset, so
// every read straddles sector boundaries.
void BM_SceIoRead(benchmark::State& state) {
    Machine machine;
    ambrel::Runtime& runtime = *machine.runtime;
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    const int64_t fd = kelvane::open_guest_file("disc0:/PSP_GAME/USRDIR/PACK.BIN", kelvane::kIoOpenRead);
    const uint64_t start_on_disc = kelvane::find_open_file(static_cast<uint32_t>(fd))->disc_offset;
    ambrel::AllegrexContext& context = runtime.cpu();
    uint64_t position = 1;
    kelvane::io_lseek(static_cast<uint32_t>(fd), 1, 0);

    const int64_t began = platform::monotonic_ns();
    for (auto _ : state) {
        if (position + size > kFileSize) {
            position = 1;
            kelvane::io_lseek(static_cast<uint32_t>(fd), 1, 0);
        }
        context.gpr[kA0] = static_cast<uint32_t>(fd);
        context.gpr[kA1] = kBuffer;
        context.gpr[kA2] = size;
        runtime.invoke_import_cached(0, "IoFileMgrForUser", machine.read_nid, context);
        benchmark::DoNotOptimize(context.gpr[kV0]);
        position += size;
    }
    const double io_ns = static_cast<double>(platform::monotonic_ns() - began);
    kelvane::close_guest_file(static_cast<uint32_t>(fd));

    // The same ranges, as many times, with pread into a host buffer; outside
    // the measured loop.
    const int host = open(disc().image().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buffer(size);
    position = 1;
    const int64_t pread_began = platform::monotonic_ns();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        if (position + size > kFileSize) {
            position = 1;
        }
        benchmark::DoNotOptimize(
            pread(host, buffer.data(), buffer.size(), static_cast<off_t>(start_on_disc + position)));
        position += size;
    }
    const double pread_ns = static_cast<double>(platform::monotonic_ns() - pread_began);
    close(host);

    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["vs_pread"] = pread_ns > 0 ? io_ns / pread_ns : 0.0;
}
BENCHMARK(BM_SceIoRead)->Arg(16)->Arg(333)->Arg(2048)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
