// Texture packs: the key of a guest texture against plain XXH64 over the
// same bytes, decoding a pack of large PNGs with one and with two loaders,
// the render thread's share of find and dump (a frame is 16.7 ms), and the
// memory one decode of the largest image takes, small and large on disk.
#include <benchmark/benchmark.h>
#include <stb/stb_image_write.h>
#include <stdlib.h>
#include <xxhash.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/guest_memory.h"
#include "gpu/ge/draw_records.h"
#include "gpu/texture_pack/dumper.h"
#include "gpu/texture_pack/png_canvas.h"
#include "gpu/texture_pack/texture_pack.h"
#include "platform/file.h"
#include "bench/process_memory.h"

namespace kelvane::gpu {

// The loader count is the machine's otherwise; the benchmark sets it.
struct TexturePackTestAccess {
    // Parsing and starting the loaders are separate steps here, so the thread count is settled
    // before any request can be queued. A folder that does not parse gives null, and the error
    // text is dropped.
    static std::unique_ptr<TexturePack> open(const std::filesystem::path& folder, unsigned loaders) {
        std::string error;
        std::unique_ptr<TexturePack> pack = TexturePack::parse(folder, "QRZX31740", error);
        if (pack) {
            pack->start_loaders(loaders);
        }
        return pack;
    }
};

}  // namespace kelvane::gpu

namespace {

namespace fs = std::filesystem;
using namespace kelvane::gpu;

// Start of the filled texels. The textures keyed below begin here or at most 0x40000 past it, and
// the longest reach, 512 rows of a 1024-wide buffer at 2 bytes a texel, is 0x100000 bytes, inside
// the 0x400000 that memory() fills.
constexpr uint32_t kTexels = 0x08200000;

// One guest memory shared by the benchmarks, made and filled at the first call. The fixed seed
// gives the same bytes in each run, so a key written to a pack's ini matches the one computed
// later. Random words also keep textures at different addresses from sharing a key, as they would
// over zeroed memory.
ambrel::GuestMemory& memory() {
    static ambrel::GuestMemory guest(0x2000000);
    // A static set by a lambda runs the fill once, however many benchmarks call in; the value
    // itself is of no use.
    static bool filled = [] {
        std::mt19937 random(11);
        for (uint32_t a = kTexels; a < kTexels + 0x400000; a += 4) {
            guest.store32(a, static_cast<uint32_t>(random()));
        }
        return true;
    }();
    (void)filled;
    return guest;
}

// The format is 2 bytes a texel and buffer_width is in texels, not bytes: 128 x 128 with a buffer
// width of 128 covers 32768 bytes without gaps.
TextureState texture(uint32_t address, uint16_t w, uint16_t h, uint32_t buffer_width) {
    TextureState state;
    state.address = address;
    state.width = w;
    state.height = h;
    state.format = TextureFormat::rgb565;
    state.buffer_width = buffer_width;
    return state;
}

// A folder of the benchmark's own, removed when the program ends.
struct Scratch {
    fs::path path;
    ~Scratch() {
        // The overload taking an error code does not throw for a file system error, which would
        // end the program if it left a destructor.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Makes a fresh folder under the temporary one, or gives an empty path when that fails. mkdtemp
// writes the chosen letters over the six X's, so it needs the string's own writable buffer, and
// the same string then holds the final name.
fs::path scratch(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern;
}

void KeyXxh64Baseline(benchmark::State& state) {
    // The same 524288 bytes that KeyOf512x512 covers in its contiguous case, so the gap between
    // the two is the cost of making a key beyond hashing.
    const uint8_t* bytes = memory().raw_pointer(kTexels, 512 * 512 * 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(XXH64(bytes, 512 * 512 * 2, 0xBACD7814));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 512 * 512 * 2);
}
BENCHMARK(KeyXxh64Baseline);

// 512 x 512 16-bit texels: contiguous (buffer as wide as the texture) or
// row by row (a buffer twice as wide).
void KeyOf512x512(benchmark::State& state) {
    // With a buffer 1024 wide, each row's 1024 bytes of texels are followed by 1024 bytes that are
    // not part of the texture.
    const TextureState texels = texture(kTexels, 512, 512, state.range(0) == 0 ? 512 : 1024);
    const TexturePackOptions options;
    TexturePackKey key;
    uint32_t w = 0;
    uint32_t h = 0;
    for (auto _ : state) {
        compute_texture_pack_key(memory(), texels, 0, options, key, w, h);
        benchmark::DoNotOptimize(key);
    }
    // Counts the texels alone in both cases; by rows, the skipped half of the buffer is not in the
    // rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 512 * 512 * 2);
    state.SetLabel(state.range(0) == 0 ? "contiguous" : "by rows");
}
BENCHMARK(KeyOf512x512)->Arg(0)->Arg(1);

// Write callback for stb_image_write; context is the vector to fill. It adds at the end, so the
// PNG comes out whole whether it arrives in one piece or several.
void append(void* context, void* data, int size) {
    auto& out = *static_cast<std::vector<uint8_t>*>(context);
    out.insert(out.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// 200 different 1024 x 1024 PNGs keyed by textures 8 x 8 apart.
const fs::path& decode_pack() {
    // Built at the first call and kept until the program ends, so encoding 200 images is paid
    // once. Callers fetch the folder ahead of their timed loop to keep that cost out of the
    // figures.
    static const Scratch folder{[] {
        const fs::path made = scratch("texpack-bench");
        std::ofstream ini(made / "textures.ini");
        ini << "[options]\nhash = xxh64\n[hashes]\n";
        std::vector<uint32_t> pixels(1024 * 1024);
        for (uint32_t i = 0; i < 200; ++i) {
            for (uint32_t y = 0; y < 1024; ++y) {
                for (uint32_t x = 0; x < 1024; ++x) {
                    // The image number shifts red and blue, so no two images are alike. For x = 1,
                    // y = 2, i = 3: red is 4, green 2 * 3 + 1 = 7, blue 1 * 2 + 3 = 5, and the
                    // pixel is 0xFF050704, stored red first on a little-endian machine.
                    pixels[y * 1024 + x] = 0xFF000000u | ((x + i) & 0xFF) | (((y * 3 + x) & 0xFF) << 8) |
                                           (((x * y + i) & 0xFF) << 16);
                }
            }
            std::vector<uint8_t> png;
            stbi_write_png_to_func(append, &png, 1024, 1024, 4, pixels.data(), 1024 * 4);
            const std::string name = "image" + std::to_string(i) + ".png";
            std::ofstream(made / name, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                               static_cast<std::streamsize>(png.size()));
            TexturePackKey key;
            uint32_t w = 0;
            uint32_t h = 0;
            // An 8 x 8 texture takes 128 bytes and the starts are 256 apart, so no two overlap.
            // DecodePackOf200Pngs must build its textures with the same address, size and buffer
            // width, or its lookups miss these keys.
            compute_texture_pack_key(memory(), texture(kTexels + i * 0x100, 8, 8, 8), 0, TexturePackOptions{}, key, w,
                                     h);
            ini << format_texture_pack_key(key) << " = " << name << "\n";
        }
        return made;
    }()};
    return folder.path;
}

// The whole pack requested at once, each image handed back as it is ready.
void DecodePackOf200Pngs(benchmark::State& state) {
    const fs::path& folder = decode_pack();
    const auto loaders = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        // A new pack each pass, so no image is left decoded from the pass before. Opening it,
        // looking up the keys and tearing it down are all in the measured time.
        std::unique_ptr<TexturePack> pack = TexturePackTestAccess::open(folder, loaders);
        std::vector<std::shared_ptr<Replacement>> wanted;
        for (uint32_t i = 0; i < 200; ++i) {
            wanted.push_back(pack->find(memory(), texture(kTexels + i * 0x100, 8, 8, 8), 0));
            pack->request(*wanted.back());
        }
        size_t done = 0;
        while (done < wanted.size()) {
            // Polled as the render thread would, once in a while, not spun.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Counted afresh on each sweep, since an image already handed back shows up again as
            // released.
            done = 0;
            for (const auto& replacement : wanted) {
                // Read once into a local, so an image found ready still counts in this sweep after
                // consumed has been called on it. Failed counts as done too; otherwise one bad
                // image would keep the loop going for ever.
                const ReplacementStatus status = replacement->status.load(std::memory_order_acquire);
                if (status == ReplacementStatus::ready) {
                    pack->consumed(*replacement);
                }
                done += status == ReplacementStatus::ready || status == ReplacementStatus::released ||
                        status == ReplacementStatus::failed;
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 200);
    state.SetLabel(std::to_string(loaders) + " loader(s)");
}
// Wall time is used because the decoding happens on the loader threads, while this one mostly
// sleeps and its CPU time would say little.
BENCHMARK(DecodePackOf200Pngs)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// find for a 256 x 256 texture the pack has, and for one it has not.
void FindReplacement(benchmark::State& state) {
    // The ini names known.png but no such image is written: only find is measured, and nothing
    // here requests the pixels.
    static const Scratch found{[] {
        const fs::path made = scratch("texpack-find");
        TexturePackKey key;
        uint32_t w = 0;
        uint32_t h = 0;
        compute_texture_pack_key(memory(), texture(kTexels, 256, 256, 256), 0, TexturePackOptions{}, key, w, h);
        std::ofstream(made / "textures.ini") << "[options]\nhash = xxh64\n[hashes]\n"
                                             << format_texture_pack_key(key) << " = known.png\n";
        return made;
    }()};
    std::string error;
    std::unique_ptr<TexturePack> pack = TexturePack::open(found.path, "QRZX31740", error);
    // The unknown texture starts 0x40000 bytes on, past the known one's 0x20000, so it shares no
    // texels with it.
    const TextureState wanted = texture(state.range(0) == 0 ? kTexels : kTexels + 0x40000, 256, 256, 256);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pack->find(memory(), wanted, 0));
    }
    state.SetLabel(state.range(0) == 0 ? "known" : "unknown");
}
BENCHMARK(FindReplacement)->Arg(0)->Arg(1);

// dump on the render thread: 200 new 128 x 128 textures a batch (the
// writer's work and its folder are left out), or one texture seen before.
void DumpTexture(benchmark::State& state) {
    const std::vector<uint32_t> pixels(128 * 128, 0xFF336699u);
    const TexturePackOptions options = dump_options();
    const bool repeated = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = scratch("texpack-dump");
        // A new dumper and an empty folder for each batch, so that textures from the batch before
        // do not count as seen.
        auto dumper = std::make_unique<TextureDumper>(folder);
        // The first dump of the repeated texture is made with the timer stopped, leaving 200 timed
        // calls that all meet a texture already seen.
        if (repeated) {
            dumper->dump(memory(), texture(kTexels, 128, 128, 128), 0, options, pixels.data());
        }
        state.ResumeTiming();
        for (uint32_t i = 0; i < 200; ++i) {
            // Starts are 0x100 apart while a texture spans 0x8000 bytes, so neighbours overlap.
            // They still hold different texels row for row, which is enough to make each one new.
            dumper->dump(memory(), texture(repeated ? kTexels : kTexels + i * 0x100, 128, 128, 128), 0, options,
                         pixels.data());
        }
        state.PauseTiming();
        // The dumper goes before its folder, and both go while the timer is stopped.
        dumper.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        // The timer has to be running again when the pass ends, as the library stops it itself
        // after the last one.
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 200);
    state.SetLabel(repeated ? "seen before" : "new");
}
// A fixed count, because the library would otherwise choose one from the timed part alone and
// repeat the much longer untimed setup and cleanup many times.
BENCHMARK(DumpTexture)->Arg(0)->Arg(1)->Iterations(20);

using kelvane::bench::reset_peak;
using kelvane::bench::status_bytes;

// PNG stores its integers high byte first: 8192, or 0x2000, becomes 00 00 20 00.
void put_be32(std::vector<uint8_t>& out, uint32_t value) {
    // The shift must be signed: it ends the loop by going from 0 to -8, where an unsigned one
    // would wrap round.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Appends one PNG chunk: length, four-letter type, data, checksum. The length counts the data
// only, while the checksum covers type and data, hence the mark taken after the length. A 13-byte
// IHDR takes 25 bytes in all, and an empty IEND 12.
void png_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    const size_t body = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<uint32_t>(crc32(0, out.data() + body, static_cast<uInt>(out.size() - body))));
}

// An 8192 x 8192 RGBA image of gentle gradients: the largest a pack may
// hold, small on disk, as a real upscaled texture is.
const fs::path& largest_image_pack() {
    static const Scratch folder{[] {
        constexpr uint32_t kSide = 8192;
        const fs::path made = scratch("texpack-largest");
        std::vector<uint8_t> raw;
        raw.reserve(size_t{kSide} * (kSide * 4 + 1));
        for (uint32_t y = 0; y < kSide; ++y) {
            // Each PNG row opens with a filter byte; 0 means the samples are stored as they are.
            raw.push_back(0);
            for (uint32_t x = 0; x < kSide; ++x) {
                // Shifting by 5 spreads 0 to 8191 over 0 to 255, so a value holds for 32 pixels
                // and the rows compress very well.
                raw.insert(raw.end(), {static_cast<uint8_t>(x >> 5), static_cast<uint8_t>(y >> 5), 0x40, 0xFF});
            }
        }
        // The bound is the worst case; compress2 replaces it with the size really used, and the
        // vector is then cut to that.
        uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
        std::vector<uint8_t> packed(packed_size);
        compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 9);
        packed.resize(packed_size);
        // Swapping with an empty vector gives back the raw image's 256 MiB at once, where clear
        // would keep the capacity.
        std::vector<uint8_t>().swap(raw);
        std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::vector<uint8_t> header;
        put_be32(header, kSide);
        put_be32(header, kSide);
        header.insert(header.end(), {8, 6, 0, 0, 0});
        png_chunk(file, "IHDR", header);
        png_chunk(file, "IDAT", packed);
        png_chunk(file, "IEND", {});
        std::ofstream(made / "largest.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        TexturePackKey key;
        uint32_t w = 0;
        uint32_t h = 0;
        // This must be the texture that decode_one_replacement looks up, or the pack has no match
        // for it.
        compute_texture_pack_key(memory(), texture(kTexels, 8, 8, 8), 0, TexturePackOptions{}, key, w, h);
        std::ofstream(made / "textures.ini") << "[options]\nhash = xxh64\n[hashes]\n"
                                             << format_texture_pack_key(key) << " = largest.png\n";
        return made;
    }()};
    return folder.path;
}

// One replacement read and decoded by a loader, from request to ready: the
// memory that rose above what was resident before, against the canvas the
// pixels land in.
void decode_one_replacement(benchmark::State& state, const fs::path& folder) {
    double peak_over_canvas = 0;
    double peak_mib = 0;
    for (auto _ : state) {
        std::unique_ptr<TexturePack> pack = TexturePackTestAccess::open(folder, 1);
        const std::shared_ptr<Replacement> replacement = pack->find(memory(), texture(kTexels, 8, 8, 8), 0);
        // The peak is reset only after the pack is open and the texture found, so memory used by
        // those steps does not pass for the decode's.
        if (!replacement || !reset_peak()) {
            state.SkipWithError("no replacement, or the peak cannot be reset");
            return;
        }
        const uint64_t before = status_bytes("VmRSS:");
        pack->request(*replacement);
        // Leaving the queued state ends the wait whether the decode worked or not; the check
        // further down tells the two apart.
        while (replacement->status.load(std::memory_order_acquire) == ReplacementStatus::queued) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const uint64_t peak = status_bytes("VmHWM:");
        // Taken before consumed is called, while the pixels are still held. An empty canvas is
        // turned away below, as it is the divisor: a rise of 384 MiB over a canvas of 256 MiB
        // would give 1.5.
        const double canvas = static_cast<double>(replacement->pixels.size());
        if (replacement->status.load() != ReplacementStatus::ready || canvas == 0) {
            state.SkipWithError("the image was not decoded");
            return;
        }
        peak_mib = static_cast<double>(peak - before) / (1 << 20);
        peak_over_canvas = static_cast<double>(peak - before) / canvas;
        pack->consumed(*replacement);
    }
    // Each pass overwrites the figures, so the counters show the last one and not an average.
    state.counters["peak_MiB"] = peak_mib;
    state.counters["peak_over_canvas"] = peak_over_canvas;
}

// The 8192 x 8192 image, small on disk.
void DecodeLargestReplacement(benchmark::State& state) { decode_one_replacement(state, largest_image_pack()); }
BENCHMARK(DecodeLargestReplacement)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// An 8192 x 8192 image of 16-bit samples stored without compression: a
// 537 MB file, near the largest the size cap lets in, whose bytes would
// double the decode's memory if they were held. Written a row at a time.
const fs::path& largest_stored_pack() {
    static const Scratch folder{[] {
        constexpr uint32_t kSide = 8192;
        const fs::path made = scratch("texpack-stored");
        std::ofstream out(made / "stored.png", std::ios::binary);
        const auto write = [&](const std::vector<uint8_t>& bytes) {
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        };
        std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        std::vector<uint8_t> header;
        put_be32(header, kSide);
        put_be32(header, kSide);
        header.insert(header.end(), {16, 6, 0, 0, 0});
        png_chunk(file, "IHDR", header);
        write(file);
        z_stream stream{};
        // Level 0 makes zlib store the bytes without compressing them, which is what keeps the
        // file large.
        deflateInit(&stream, 0);
        // One filter byte and 8 bytes a pixel, four samples of two bytes: 65537 bytes a row.
        std::vector<uint8_t> row(1 + size_t{kSide} * 8);
        std::vector<uint8_t> packed(deflateBound(&stream, static_cast<uLong>(row.size())) + 64);
        // One pass more than there are rows: the extra one brings no input and only finishes the
        // stream.
        for (uint32_t y = 0; y <= kSide; ++y) {
            const bool last = y == kSide;
            if (!last) {
                row[0] = 0;
                for (uint32_t x = 0; x < kSide; ++x) {
                    const uint8_t sample[4] = {static_cast<uint8_t>(x >> 5), static_cast<uint8_t>(y >> 5), 0x40, 0xFF};
                    for (int c = 0; c < 4; ++c) {
                        // Samples are stored high byte first, so the gradient is in the high byte
                        // and x + y in the low one. For x = 32, y = 64, red is 1 and 96, at
                        // row[257] and row[258].
                        row[1 + size_t{x} * 8 + c * 2] = sample[c];
                        row[2 + size_t{x} * 8 + c * 2] = static_cast<uint8_t>(x + y);
                    }
                }
                stream.next_in = row.data();
                stream.avail_in = static_cast<uInt>(row.size());
            }
            int result = Z_OK;
            // Drains the stream before the row is overwritten. A row is done once its input is all
            // taken; the finishing pass repeats while deflate gives Z_OK, meaning output is still
            // waiting, and stops at Z_STREAM_END.
            do {
                stream.next_out = packed.data();
                stream.avail_out = static_cast<uInt>(packed.size());
                result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
                const size_t made_bytes = packed.size() - stream.avail_out;
                // zlib may take a row in and give nothing out yet; no empty chunk is written then.
                if (made_bytes > 0) {
                    std::vector<uint8_t> idat;
                    // Each piece becomes its own IDAT chunk. A PNG reader joins consecutive ones
                    // into a single stream, so the cuts need not fall between rows.
                    png_chunk(idat, "IDAT", std::vector<uint8_t>(packed.begin(), packed.begin() + made_bytes));
                    write(idat);
                }
            } while (last ? result == Z_OK : stream.avail_in > 0);
        }
        deflateEnd(&stream);
        std::vector<uint8_t> end;
        png_chunk(end, "IEND", {});
        write(end);
        out.close();
        TexturePackKey key;
        uint32_t w = 0;
        uint32_t h = 0;
        compute_texture_pack_key(memory(), texture(kTexels, 8, 8, 8), 0, TexturePackOptions{}, key, w, h);
        std::ofstream(made / "textures.ini") << "[options]\nhash = xxh64\n[hashes]\n"
                                             << format_texture_pack_key(key) << " = stored.png\n";
        return made;
    }()};
    return folder.path;
}

void DecodeLargestStoredReplacement(benchmark::State& state) {
    decode_one_replacement(state, largest_stored_pack());
    std::error_code failed;
    state.counters["file_MiB"] =
        static_cast<double>(fs::file_size(largest_stored_pack() / "stored.png", failed)) / (1 << 20);
}
BENCHMARK(DecodeLargestStoredReplacement)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same file decoded alone: the bytes the decode buffers besides the
// canvas, by the decoder's own count.
void DecodeLargestStoredPngBuffered(benchmark::State& state) {
    const fs::path path = largest_stored_pack() / "stored.png";
    PngDecodeFigures figures;
    for (auto _ : state) {
        platform::ReadOnlyFile file;
        std::string error;
        PngCanvas canvas;
        // A file that does not open ends the test before any decode is tried, and either step
        // leaves its reason in error. The size callback returns the image's own width and height,
        // so nothing is scaled.
        if (!file.open(path, error) ||
            !decode_png(file, kReplacementMaxSide,
                        [](uint32_t w, uint32_t h, uint32_t& out_w, uint32_t& out_h) {
                            out_w = w;
                            out_h = h;
                        },
                        canvas, error, &figures)) {
            state.SkipWithError(("the image was not decoded: " + error).c_str());
            return;
        }
    }
    // The canvas is left out of this sum and reported by itself, so that the two can be compared.
    const uint64_t buffered = figures.buffer_bytes + figures.first_row_bytes + figures.decoder_peak_bytes;
    state.counters["buffered_KiB"] = static_cast<double>(buffered) / 1024;
    state.counters["decoder_peak_KiB"] = static_cast<double>(figures.decoder_peak_bytes) / 1024;
    state.counters["canvas_MiB"] = static_cast<double>(figures.canvas_bytes) / (1 << 20);
}
BENCHMARK(DecodeLargestStoredPngBuffered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
