#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/sha256.h"

namespace {

std::vector<uint8_t> random_bytes(size_t size) {
    std::mt19937 generator(1);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(generator());
    }
    return bytes;
}

void BM_Sha256Bytes(benchmark::State& state) {
    const std::vector<uint8_t> data = random_bytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ambrel::sha256_bytes(data));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Bytes)->Arg(4 << 10)->Arg(16 << 20);

// The portable rounds alone, to show what the SHA instructions are worth.
void BM_Sha256PortableBlocks(benchmark::State& state) {
    const std::vector<uint8_t> data = random_bytes(static_cast<size_t>(state.range(0)));
    uint32_t words[8] = {};
    for (auto _ : state) {
        ambrel::sha256_blocks::portable(words, data.data(), data.size() / 64);
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256PortableBlocks)->Arg(16 << 20);

// A file of the size of a large executable; after the first pass it is read
// from the page cache, so this measures the reading and hashing, not the disk.
void BM_Sha256File(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("vesk_sha256_bench_" + std::to_string(::getpid()) + ".bin");
    {
        const std::vector<uint8_t> data = random_bytes(size);
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ambrel::sha256_file(file));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    std::filesystem::remove(file);
}
BENCHMARK(BM_Sha256File)->Arg(64 << 20);

}  // namespace
