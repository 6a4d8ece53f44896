/*
 * Captures standard error around calls to log_once and checks what came out. The first test runs
 * on one thread and compares the whole output; the second starts eight threads on the same 300
 * keys, joins them, then parses the captured text line by line and counts each key.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/log.h"

namespace {

TEST(LogOnce, PrintsTheFirstTextOfAKeyOnly) {
    testing::internal::CaptureStderr();
    kelvane::log_once("log-test-key", "first text");
    kelvane::log_once("log-test-key", "second text");
    kelvane::log_once("log-test-other", "other text");
    kelvane::log_once("log-test-other", "other text");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first text\nother text\n");
}

// The pipeline prewarm, the decode workers and the emulation thread may
// report the same problem at once: each key is printed once, as a whole line.
TEST(LogOnce, CallersOnSeveralThreadsPrintEachKeyOnceAndWhole) {
    constexpr int kKeys = 300;
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    // Eight threads each go through all 300 keys, so 2400 calls must leave 300 lines.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kKeys; ++i) {
                kelvane::log_once("log-test-threads:" + std::to_string(i),
                                  "[log-test] key " + std::to_string(i) + " reported from one thread");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    std::vector<int> seen(kKeys, 0);
    std::istringstream in(printed);
    for (std::string line; std::getline(in, line);) {
        int key = -1;
        char rest[64] = {};
        // A line mixed from two writers fails to parse here or differs in its tail. The width 63
        // leaves room for the terminator in rest.
        ASSERT_EQ(std::sscanf(line.c_str(), "[log-test] key %d %63[^\n]", &key, rest), 2) << line;
        ASSERT_TRUE(key >= 0 && key < kKeys) << line;
        EXPECT_STREQ(rest, "reported from one thread") << line;
        ++seen[static_cast<size_t>(key)];
    }
    for (int i = 0; i < kKeys; ++i) {
        EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << i;
    }
}

}  // namespace
