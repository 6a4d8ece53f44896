// The disc image reader: indexing a large directory tree when an image is
// opened, and reading the image's bytes compared with plain pread of the
// same ranges. The image is made by xorriso when the program starts.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/io_bench_support.h"
#include "io/iso_image.h"

namespace {

namespace fs = std::filesystem;

// Builds one disc image holding 4000 small files and a 64 MiB movie, then times opening it,
// looking up paths, and reading the movie through the image class and with pread. The benchmarks
// share the image through disc(), which makes it on the first call, ahead of the timed loops. Both
// read benchmarks step through the same byte ranges in the same order, so their throughputs can be
// compared directly.
constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 80;
constexpr size_t kBigFileSize = size_t{64} << 20;

class BenchDisc {
public:
    BenchDisc() {
        std::vector<char> bytes(kBigFileSize);
        for (size_t i = 0; i < bytes.size(); ++i) {
            // The shifted term moves the pattern on by one every 4096 bytes; without it the
            // content would repeat every 256 bytes.
            bytes[i] = static_cast<char>(i * 131 + (i >> 12));
        }
        folder_.write("PSP_GAME/USRDIR/MOVIE.PMF", bytes.data(), bytes.size());
        for (int f = 0; f < kFolders; ++f) {
            const fs::path folder = fs::path("PSP_GAME/USRDIR/DATA") / ("D" + std::to_string(f));
            for (int i = 0; i < kFilesPerFolder; ++i) {
                // Sizes run from 0 for file 0 to 79 * 53 = 4187 bytes for the last, and each file
                // starts one byte further into the pattern.
                folder_.write(folder / ("FILE" + std::to_string(i) + ".BIN"), bytes.data() + i,
                              static_cast<size_t>(i * 53));
            }
        }
        image_ = folder_.make_image("bench.iso", {"-V", "VESKBENCH", "-iso-level", "3"});
    }

    const fs::path& image() const { return image_; }

private:
    kelvane::bench::BenchImageFolder folder_{"iso"};
    fs::path image_;
};

const BenchDisc& disc() {
    static const BenchDisc instance;
    return instance;
}

void BM_IsoIndexDirectoryTree(benchmark::State& state) {
    const fs::path& path = disc().image();
    for (auto _ : state) {
        // The image is built and destroyed inside the iteration, so teardown is timed along with
        // the indexing.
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
        // Folder and file step together: i = 83 gives d33/file3.bin, and the pairs repeat after
        // 400 lookups. Building the string is part of the measured time.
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
    // Widened before the multiplication, so the byte offset is computed in 64 bits.
    const uint64_t start = uint64_t{movie->lba} * kelvane::IsoImage::kSectorSize;
    std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
    uint64_t offset = 0;
    for (auto _ : state) {
        // Each argument divides 64 MiB evenly, so a pass covers the whole movie before wrapping;
        // at 1 MiB that is 64 reads.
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
    // Used here only to find where the movie starts; the timed reads go through a separate
    // descriptor on the same file.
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
