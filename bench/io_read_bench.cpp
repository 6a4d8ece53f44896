// sceIoRead from the disc image, as the game calls it through its import,
// against plain pread of the same bytes into a host buffer. Each benchmark
// also times the preads itself and reports the ratio of the two
// ("vs_pread", 1.0 meaning no cost over the system call). The image is made
// by xorriso when the program starts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/nid_registry.h"
#include "core/runtime.h"
#include "io/open_files.h"
#include "kernel/registrar.h"
#include "platform/clock.h"

extern char** environ;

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
        std::string pattern = (fs::temp_directory_path() / "vesk-read-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "io_bench: mkdtemp failed\n");
            std::exit(1);
        }
        dir_ = pattern;
        const fs::path tree = dir_ / "tree";
        std::vector<char> bytes(kFileSize);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 29 + (i >> 11));
        }
        fs::create_directories(tree / "PSP_GAME/USRDIR");
        std::ofstream(tree / "PSP_GAME/USRDIR/PACK.BIN", std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        image_ = dir_ / "read.iso";
        if (!run_xorriso({"-as", "mkisofs", "-o", image_.string(), "-V", "VESKREAD", tree.string()})) {
            std::fprintf(stderr, "io_bench: xorriso failed\n");
            std::exit(1);
        }
        fs::create_directories(dir_ / "ms0");
    }
    ~ReadDisc() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    const fs::path& image() const { return image_; }
    fs::path ms_root() const { return dir_ / "ms0"; }

private:
    static bool run_xorriso(std::vector<std::string> args) {
        std::string program = VESK_XORRISO;
        std::vector<char*> argv{program.data()};
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    fs::path dir_;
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
