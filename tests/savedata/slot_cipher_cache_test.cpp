// Built a second time under ThreadSanitizer (tests/savedata/CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "made_up_keys.h"
#include "savedata/protection.h"

namespace {

namespace sd = kelvane::savedata;

// Threads released together ask for slot ciphers and a keyed hash, and each must get the same
// cipher object per slot and the same hash.
TEST(SlotCipherCache, BuildsEachSlotOnceUnderConcurrentFirstUse) {
    const kelvane::CryptoKeys keys = savedata_test::made_up_keys();
    sd::use_keys_for_tests(&keys);
    constexpr int kThreads = 8;
    std::vector<const sd::Aes128*> seen(kThreads * 2, nullptr);
    std::vector<sd::Block> hashes(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            // Holds each thread until the last has counted down, so the first uses overlap.
            while (waiting.load() > 0) {
            }
            // Even and odd threads take different slots here, then all meet on slot 100.
            seen[2 * t] = &sd::slot_cipher(savedata_test::kSlots[t % 2]);
            seen[2 * t + 1] = &sd::slot_cipher(100);
            hashes[t] = sd::keyed_hash(std::vector<uint8_t>(64, 1), sd::CryptMode::mode5, nullptr);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        // Compares addresses, so a slot built twice would show as a different object.
        EXPECT_EQ(seen[2 * t], &sd::slot_cipher(savedata_test::kSlots[t % 2]));
        EXPECT_EQ(seen[2 * t + 1], &sd::slot_cipher(100));
        EXPECT_EQ(hashes[t], hashes[0]);
    }
    sd::restore_program_keys();
}

}  // namespace
