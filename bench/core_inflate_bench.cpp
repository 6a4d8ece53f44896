/*
 * Times the guest decoder inflate_raw_deflate against zlib's own inflate on the same raw deflate
 * streams. The inputs are generated from fixed seeds, compressed by zlib on the first call of
 * sample and then kept for the whole process, so both decoders read identical bytes and no
 * compression falls inside a timed loop. Both check their result on each pass and report
 * throughput in decompressed bytes.
 */
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/guest_memory.h"
#include "core/inflate.h"

namespace {

using ambrel::GuestMemory;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRamSize = 0x2000000;
// The stream lies 7 MiB below the output, and the largest sample is 1 MiB, so decoding never
// overwrites the source that the next pass reads again.
constexpr uint32_t kSrc = 0x08100000;
constexpr uint32_t kDst = 0x08800000;

// The same seed gives the same bytes on every run, because the standard fixes the output of
// mt19937.
Bytes text(size_t size, uint32_t seed) {
    static const char* const words[] = {"the ",   "quick ", "brown ",  "fox ",   "jumps ", "over ",    "lazy ",
                                        "dog, ",  "and ",   "then ",   "runs ",  "away. ", "texture ", "model ",
                                        "sound ", "\n",     "0x0880 ", "level ", "stage ", "boss "};
    std::mt19937 random(seed);
    Bytes data;
    while (data.size() < size) {
        for (const char* c = words[random() % std::size(words)]; *c != 0; ++c) {
            data.push_back(static_cast<uint8_t>(*c));
        }
        // Some noise, so that not every byte is a match.
        if (random() % 4 == 0) {
            data.push_back(static_cast<uint8_t>(random()));
        }
    }
    // The loop adds whole words, so it can overshoot size; the surplus is cut here.
    data.resize(size);
    return data;
}

Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (uint8_t& byte : data) {
        byte = static_cast<uint8_t>(random());
    }
    return data;
}

// A raw stream; with block > 0 every block holds that many input bytes.
Bytes deflate_raw(const Bytes& data, int level, int strategy, size_t block) {
    z_stream z{};
    // Negative window bits select a raw stream with no zlib header or checksum, here with a 32 KiB
    // window.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound covers a stream finished in one call, so the extra room pays for the added
    // block ends: 1 MiB in 512-byte blocks makes 2048 blocks, and the 132096 extra bytes give each
    // about 64.
    Bytes out(deflateBound(&z, data.size()) + data.size() / 8 + 1024);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const size_t step = block == 0 ? data.size() : block;
    // The offset == 0 test lets empty input through once, so that Z_FINISH still ends the stream;
    // the break then prevents looping with a step of 0.
    for (size_t offset = 0; offset < data.size() || offset == 0; offset += step) {
        const size_t size = std::min(step, data.size() - offset);
        z.next_in = const_cast<Bytef*>(data.data() + offset);
        z.avail_in = static_cast<uInt>(size);
        const bool last = offset + size >= data.size();
        // Z_BLOCK closes the current block without the empty stored block that a sync flush would
        // add.
        deflate(&z, last ? Z_FINISH : Z_BLOCK);
        if (last) {
            break;
        }
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Sample {
    Bytes data;
    Bytes stream;
};

// The values index the vector in sample, so kSampleCount must stay last, and an id without a make
// call there would yield an empty sample.
enum SampleId {
    kText1MiBDynamic,
    kText1MiBFixed,
    kRandom1MiBStored,
    kText64KiB,
    kText4KiB,
    kText256,
    kText1MiBBlocksOf512,
    kText1MiBBlocksOf4KiB,
    kSampleCount,
};

const Sample& sample(int id) {
    static const std::vector<Sample> samples = [] {
        std::vector<Sample> all(kSampleCount);
        const auto make = [&](int which, Bytes data, int level, int strategy, size_t block) {
            // Compression comes first, since the next line moves data away.
            all[which].stream = deflate_raw(data, level, strategy, block);
            all[which].data = std::move(data);
        };
        make(kText1MiBDynamic, text(1 << 20, 1), 6, Z_DEFAULT_STRATEGY, 0);
        make(kText1MiBFixed, text(1 << 20, 2), 6, Z_FIXED, 0);
        make(kRandom1MiBStored, random_bytes(1 << 20, 3), 0, Z_DEFAULT_STRATEGY, 0);
        make(kText64KiB, text(1 << 16, 4), 6, Z_DEFAULT_STRATEGY, 0);
        make(kText4KiB, text(4096, 5), 6, Z_DEFAULT_STRATEGY, 0);
        make(kText256, text(256, 6), 6, Z_DEFAULT_STRATEGY, 0);
        make(kText1MiBBlocksOf512, text(1 << 20, 7), 6, Z_DEFAULT_STRATEGY, 512);
        make(kText1MiBBlocksOf4KiB, text(1 << 20, 8), 6, Z_DEFAULT_STRATEGY, 4096);
        return all;
    }();
    return samples[id];
}

void label(benchmark::State& state, const Sample& s) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.data.size()));
    state.counters["ratio"] = static_cast<double>(s.data.size()) / static_cast<double>(s.stream.size());
}

void BM_InflateRawDeflate(benchmark::State& state, int id) {
    const Sample& s = sample(id);
    // Removed before the memory is built, so that a setting inherited from the shell is not
    // present during the run.
    unsetenv("AMBREL_WATCH_WRITE");
    GuestMemory memory(kRamSize);
    memory.copy_in(kSrc, s.stream);
    for (auto _ : state) {
        const ambrel::RawDeflateResult result =
            ambrel::inflate_raw_deflate(memory, kDst, static_cast<uint32_t>(s.data.size()), kSrc);
        benchmark::DoNotOptimize(result);
        if (result.status != 0 || result.bytes_written != s.data.size()) {
            // The library requires leaving the loop after SkipWithError, hence the break.
            state.SkipWithError("the decoder failed");
            break;
        }
    }
    label(state, s);
}

// The inflate state is allocated once and only reset per pass, which keeps allocation out of the
// timing.
void BM_ZlibInflate(benchmark::State& state, int id) {
    const Sample& s = sample(id);
    Bytes out(s.data.size());
    z_stream z{};
    inflateInit2(&z, -15);
    for (auto _ : state) {
        inflateReset(&z);
        z.next_in = const_cast<Bytef*>(s.stream.data());
        z.avail_in = static_cast<uInt>(s.stream.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // One call suffices because the whole stream and room for the whole output are supplied;
        // Z_STREAM_END confirms that the final block was decoded.
        const int code = inflate(&z, Z_FINISH);
        benchmark::DoNotOptimize(out.data());
        if (code != Z_STREAM_END) {
            state.SkipWithError("zlib failed");
            break;
        }
    }
    inflateEnd(&z);
    label(state, s);
}

BENCHMARK_CAPTURE(BM_InflateRawDeflate, text_1MiB_dynamic, kText1MiBDynamic);
BENCHMARK_CAPTURE(BM_InflateRawDeflate, text_1MiB_fixed, kText1MiBFixed);
BENCHMARK_CAPTURE(BM_InflateRawDeflate, random_1MiB_stored, kRandom1MiBStored);
BENCHMARK_CAPTURE(BM_InflateRawDeflate, text_64KiB, kText64KiB);
BENCHMARK_CAPTURE(BM_InflateRawDeflate, text_4KiB, kText4KiB);
BENCHMARK_CAPTURE(BM_InflateRawDeflate, text_256B, kText256);
BENCHMARK_CAPTURE(BM_InflateRawDeflate, text_1MiB_blocks_of_512B, kText1MiBBlocksOf512);
BENCHMARK_CAPTURE(BM_InflateRawDeflate, text_1MiB_blocks_of_4KiB, kText1MiBBlocksOf4KiB);

// These rows repeat the names and samples above, so each guest decoder row has a zlib twin.
BENCHMARK_CAPTURE(BM_ZlibInflate, text_1MiB_dynamic, kText1MiBDynamic);
BENCHMARK_CAPTURE(BM_ZlibInflate, text_1MiB_fixed, kText1MiBFixed);
BENCHMARK_CAPTURE(BM_ZlibInflate, random_1MiB_stored, kRandom1MiBStored);
BENCHMARK_CAPTURE(BM_ZlibInflate, text_64KiB, kText64KiB);
BENCHMARK_CAPTURE(BM_ZlibInflate, text_4KiB, kText4KiB);
BENCHMARK_CAPTURE(BM_ZlibInflate, text_256B, kText256);
BENCHMARK_CAPTURE(BM_ZlibInflate, text_1MiB_blocks_of_512B, kText1MiBBlocksOf512);
BENCHMARK_CAPTURE(BM_ZlibInflate, text_1MiB_blocks_of_4KiB, kText1MiBBlocksOf4KiB);

}  // namespace
