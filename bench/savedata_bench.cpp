// The save store's cost inside the one HLE call that serves a save request,
// against the 16.7 ms of a frame: a mode-5 write and load of 64 KiB (target
// a tenth of a frame) and of 1 MiB (target one frame). Beside them the AES
// and CMAC throughput of our own primitives and of libcrypto's over the
// same bytes. All keys are made up.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/savedata_bench_saves.h"
#include "savedata/aes.h"
#include "savedata/protection.h"
#include "savedata/save_store.h"
#include "tests/common/temp_folder.h"
#include "tests/savedata/made_up_keys.h"

namespace {

namespace fs = std::filesystem;
namespace sd = kelvane::savedata;
using Bytes = std::vector<uint8_t>;

// Times whole save writes and loads against a 60 Hz frame, then raw AES decryption and CMAC over 1
// MiB, each in the project's own version and in libcrypto's. The save benchmarks install made-up
// keys, work in a temporary folder and add up their own clock readings, which report_frame_share
// turns into a share of a frame. Inputs come from a generator with a fixed seed, and the primitive
// benchmarks use the same key slot, so each pair does its work on identical key and data.
constexpr double kFrameSeconds = 1.0 / 60.0;

// The seed is constant, so a given size yields the same bytes in every run, and a shorter request
// is a prefix of a longer one. Only the low 8 bits of each generated number are kept.
Bytes random_bytes(size_t size) {
    std::mt19937 generator(1);
    Bytes bytes(size);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(generator());
    }
    return bytes;
}

sd::SaveContents bench_contents(size_t size) {
    sd::SaveContents contents;
    contents.data = random_bytes(size);
    contents.title = "Vellor Vesk";
    contents.savedata_title = "Profile 1";
    contents.detail = "benchmark";
    return contents;
}

// Call it after the loop, when the iteration count is final. The mean time per iteration is
// divided by the frame time, so 1.67 ms reports about 0.1. Throughput counts only the benchmark's
// argument, the size of the save's data, and leaves out an icon or any other overhead.
void report_frame_share(benchmark::State& state, std::chrono::steady_clock::duration total) {
    const double seconds = std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
    state.counters["of_frame"] = seconds / kFrameSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Writes `contents` as one save over and over, timing each write whole.
void time_saves(benchmark::State& state, const sd::SaveContents& contents) {
    const kelvane::CryptoKeys keys = savedata_test::made_up_keys();
    sd::use_keys_for_tests(&keys);
    // Made once, outside the loop, so iterations after the first write into a folder that already
    // holds the save.
    const test_support::TempFolder ms("vesk-savedata-bench");
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::string message;
        if (!sd::write_save(ms.path(), savedata_bench::game_save_files(), contents, message)) {
            state.SkipWithError(message.c_str());
            // SkipWithError does not leave the loop by itself. Breaking rather than returning
            // still reaches the call that restores the program's keys.
            break;
        }
        total += std::chrono::steady_clock::now() - start;
    }
    report_frame_share(state, total);
    sd::restore_program_keys();
}

void BM_WriteSaveMode5(benchmark::State& state) {
    time_saves(state, bench_contents(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_WriteSaveMode5)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A save as the game makes one: its data under its game key and a 4 KiB
// icon, every file and the folder flushed to the disk before the call
// returns. Time is wall time, CPU the calling thread's.
void BM_WriteSaveWithIcon(benchmark::State& state) {
    sd::SaveContents contents = bench_contents(static_cast<size_t>(state.range(0)));
    // Set before timing starts, so generating the icon costs nothing in the result, while writing
    // it does.
    contents.icon0 = random_bytes(4096);
    time_saves(state, contents);
}
BENCHMARK(BM_WriteSaveWithIcon)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_LoadSaveMode5(benchmark::State& state) {
    const kelvane::CryptoKeys keys = savedata_test::made_up_keys();
    sd::use_keys_for_tests(&keys);
    const test_support::TempFolder ms("vesk-savedata-bench");
    std::string message;
    // One save is written before the loop, and each iteration then loads that same save, so no
    // write is timed.
    if (!sd::write_save(ms.path(), savedata_bench::game_save_files(), bench_contents(static_cast<size_t>(state.range(0))), message)) {
        state.SkipWithError(message.c_str());
        return;
    }
    std::chrono::steady_clock::duration total{};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const sd::LoadResult result = sd::load_save(ms.path(), savedata_bench::game_save_files());
        // The clock stops before the status check, and the result is freed only at the end of the
        // iteration, so neither counts towards of_frame.
        total += std::chrono::steady_clock::now() - start;
        if (result.status != sd::LoadStatus::ok) {
            state.SkipWithError(result.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(result.contents.data.data());
    }
    report_frame_share(state, total);
    sd::restore_program_keys();
}
BENCHMARK(BM_LoadSaveMode5)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A multiple of the 16-byte AES block, giving 65536 whole blocks with no remainder to pad.
constexpr int64_t kPrimitiveBytes = 1 << 20;

// As the keystream uses it: independent blocks in batches.
void BM_Aes128Decrypt(benchmark::State& state) {
    const sd::Aes128 aes(savedata_test::made_up_slot_key(9));
    const Bytes bytes = random_bytes(kPrimitiveBytes);
    std::vector<sd::Block> blocks(bytes.size() / 16);
    // The copy relies on a Block being exactly 16 bytes, so that the blocks cover the random bytes
    // without gaps.
    std::memcpy(blocks.data(), bytes.data(), bytes.size());
    for (auto _ : state) {
        // Decrypts in place, so each iteration works on the previous one's output. The data
        // changes but the number of blocks does not.
        aes.decrypt_blocks(blocks.data(), blocks.data(), blocks.size());
        benchmark::DoNotOptimize(blocks.data());
    }
    state.SetBytesProcessed(state.iterations() * kPrimitiveBytes);
}
BENCHMARK(BM_Aes128Decrypt);

void BM_LibcryptoAes128EcbDecrypt(benchmark::State& state) {
    const kelvane::Key16 key = savedata_test::made_up_slot_key(9);
    const Bytes in = random_bytes(kPrimitiveBytes);
    // The extra 16 bytes allow for EVP_DecryptUpdate writing up to one block more than its input
    // length.
    Bytes out(in.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    // With padding on, decryption holds back the last block until a final call. Turning it off
    // makes each update emit the full 1 MiB, and as ECB carries nothing from block to block, the
    // context can be reused without another init.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int length = 0;
        EVP_DecryptUpdate(ctx, out.data(), &length, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * kPrimitiveBytes);
}
BENCHMARK(BM_LibcryptoAes128EcbDecrypt);

void BM_Cmac(benchmark::State& state) {
    // The AES object is built once, so setting up its key stays outside the timed loop, unlike in
    // the libcrypto CMAC below, which passes the key on every iteration.
    const sd::Aes128 aes(savedata_test::made_up_slot_key(9));
    const Bytes bytes = random_bytes(kPrimitiveBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sd::cmac(aes, bytes));
    }
    state.SetBytesProcessed(state.iterations() * kPrimitiveBytes);
}
BENCHMARK(BM_Cmac);

void BM_LibcryptoCmac(benchmark::State& state) {
    const kelvane::Key16 key = savedata_test::made_up_slot_key(9);
    const Bytes bytes = random_bytes(kPrimitiveBytes);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    // The length 0 tells OpenSSL to measure the string itself. The parameter keeps a pointer to
    // cipher, so that array must live as long as params is used.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    for (auto _ : state) {
        uint8_t out[16];
        size_t length = 0;
        // A finished MAC needs a new init before it can take more data, so each iteration starts
        // over with key and cipher, and that setup is part of the measured time.
        EVP_MAC_init(ctx, key.data(), key.size(), params);
        EVP_MAC_update(ctx, bytes.data(), bytes.size());
        EVP_MAC_final(ctx, out, &length, sizeof out);
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(state.iterations() * kPrimitiveBytes);
}
BENCHMARK(BM_LibcryptoCmac);

}  // namespace
