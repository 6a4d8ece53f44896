// The disc image reader: indexing a large directory tree when an image is
// opened, and reading the image's bytes compared with plain pread of the
// same ranges. The image is made by xorriso when the program starts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/iso_image.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 80;
constexpr size_t kBigFileSize = size_t{64} << 20;

class BenchDisc {
public:
    BenchDisc() {
        std::string pattern = (fs::temp_directory_path() / "vesk-iso-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "io_bench: mkdtemp failed\n");
            std::exit(1);
        }
        dir_ = pattern;
        const fs::path tree = dir_ / "tree";
        std::vector<char> bytes(kBigFileSize);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 131 + (i >> 12));
        }
        write(tree / "PSP_GAME/USRDIR/MOVIE.PMF", bytes.data(), bytes.size());
        for (int f = 0; f < kFolders; ++f) {
            const fs::path folder = tree / "PSP_GAME/USRDIR/DATA" / ("D" + std::to_string(f));
            for (int i = 0; i < kFilesPerFolder; ++i) {
                write(folder / ("FILE" + std::to_string(i) + ".BIN"), bytes.data() + i, static_cast<size_t>(i * 53));
            }
        }
        image_ = dir_ / "bench.iso";
        if (!run_xorriso({"-as", "mkisofs", "-o", image_.string(), "-V", "VESKBENCH", "-iso-level", "3",
                          tree.string()})) {
            std::fprintf(stderr, "io_bench: xorriso failed\n");
            std::exit(1);
        }
    }
    ~BenchDisc() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    const fs::path& image() const { return image_; }

private:
    static void write(const fs::path& path, const char* data, size_t size) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(data, static_cast<std::streamsize>(size));
    }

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

const BenchDisc& disc() {
    static const BenchDisc instance;
    return instance;
}

void BM_IsoIndexDirectoryTree(benchmark::State& state) {
    const fs::path& path = disc().image();
    for (auto _ : state) {
        kelvane::IsoImage image(path);
        benchmark::DoNotOptimize(image.size());
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_IsoIndexDirectoryTree)->Unit(benchmark::kMillisecond);

void BM_IsoFind(benchmark::State& state) {
    const kelvane::IsoImage image(disc().image());
    int i = 0;
    for (auto _ : state) {
        const std::string path = "psp_game/usrdir/data/d" + std::to_string(i % kFolders) + "/file" +
                                 std::to_string(i % kFilesPerFolder) + ".bin";
        benchmark::DoNotOptimize(image.find(path));
        ++i;
    }
}
BENCHMARK(BM_IsoFind);

// Sequential reads of the large file in chunks of the argument's size.
void BM_IsoRead(benchmark::State& state) {
    const kelvane::IsoImage image(disc().image());
    const auto movie = image.find("PSP_GAME/USRDIR/MOVIE.PMF");
    const uint64_t start = uint64_t{movie->lba} * kelvane::IsoImage::kSectorSize;
    std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
    uint64_t offset = 0;
    for (auto _ : state) {
        if (offset + buffer.size() > kBigFileSize) {
            offset = 0;
        }
        benchmark::DoNotOptimize(image.read(start + offset, buffer));
        offset += buffer.size();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IsoRead)->Arg(2048)->Arg(64 << 10)->Arg(1 << 20);

void BM_Pread(benchmark::State& state) {
    const kelvane::IsoImage image(disc().image());
    const auto movie = image.find("PSP_GAME/USRDIR/MOVIE.PMF");
    const uint64_t start = uint64_t{movie->lba} * kelvane::IsoImage::kSectorSize;
    const int fd = open(disc().image().c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
    uint64_t offset = 0;
    for (auto _ : state) {
        if (offset + buffer.size() > kBigFileSize) {
            offset = 0;
        }
        benchmark::DoNotOptimize(pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(start + offset)));
        offset += buffer.size();
    }
    close(fd);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Pread)->Arg(2048)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
