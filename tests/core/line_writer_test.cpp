// The one line writer under which every thread of the program prints, and
// the cut of outside text to a line's worth.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/line_writer.h"

namespace {

// Splits at newlines. A last piece without a newline still counts as a line, and empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Lines built of many parts, from several threads at once, each arrive whole
// and in their own order: every captured line is one a thread wrote.
TEST(LineWriter, LinesFromManyThreadsArriveWhole) {
    static constexpr int kThreads = 8;
    static constexpr int kLines = 400;
    for (std::ostream* stream : {&std::cout, &std::cerr}) {
        const bool out = stream == &std::cout;
        // Capture has to begin before the first thread starts and end after the last join, or some
        // lines would miss the captured text.
        out ? testing::internal::CaptureStdout() : testing::internal::CaptureStderr();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop changes t while earlier
            // threads are still running.
            threads.emplace_back([t, stream] {
                for (int i = 0; i < kLines; ++i) {
                    // Even lines go through print_line in parts and odd ones through write_line as
                    // one string, so both entry points compete for the same stream. The run of x's
                    // varies from 0 to 96 characters, giving lines of many lengths.
                    if (i % 2 == 0) {
                        platform::print_line(*stream, "[thread ", t, "] line ", i, " of ", kLines, ' ',
                                             std::string(static_cast<size_t>(i % 97), 'x'), " end");
                    } else {
                        platform::write_line(*stream, "[thread " + std::to_string(t) + "] line " +
                                                          std::to_string(i) + " of " + std::to_string(kLines) +
                                                          ' ' + std::string(static_cast<size_t>(i % 97), 'x') +
                                                          " end");
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        const std::string text = out ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
        // Thread and line number together make each entry distinct, so the set holds 8 * 400 =
        // 3200 lines.
        std::set<std::string> expected;
        for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kLines; ++i) {
                expected.insert("[thread " + std::to_string(t) + "] line " + std::to_string(i) + " of " +
                                std::to_string(kLines) + ' ' + std::string(static_cast<size_t>(i % 97), 'x') +
                                " end");
            }
        }
        size_t found = 0;
        for (const std::string& line : lines_of(text)) {
            // Another part of the program may print too; those lines are
            // whole and are not ours.
            if (line.rfind("[thread ", 0) != 0) {
                continue;
            }
            EXPECT_EQ(expected.count(line), 1u) << line;
            ++found;
        }
        // The membership check alone would pass if nothing had been printed; the count ties the
        // result to the full 3200.
        EXPECT_EQ(found, expected.size());
    }
}

TEST(LineWriter, PartsAreFormattedAsTheStreamWould) {
    std::ostringstream stream;
    // Manipulators pass through as parts and stay in force for those after them: 255 prints as ff,
    // and without std::dec the final 10 would print as a.
    platform::print_line(stream, "a ", 7, ' ', 0.5, " 0x", std::hex, 255, std::dec, ' ', 10);
    platform::write_line(stream, "plain");
    EXPECT_EQ(stream.str(), "a 7 0.5 0xff 10\nplain\n");
}

TEST(LineWriter, FirstTimeIsTrueOncePerKeyAcrossThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> firsts{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&firsts] {
            for (int i = 0; i < 200; ++i) {
                // All eight threads ask for the same 200 keys, so 1600 calls must yield 200 true
                // answers. The prefix sets these keys apart from others used in the process.
                if (platform::first_time("line-writer-test:" + std::to_string(i))) {
                    ++firsts;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(firsts.load(), 200);
    EXPECT_FALSE(platform::first_time("line-writer-test:0"));
}

TEST(LineWriter, ExcerptCutsOutsideTextToALinesWorth) {
    struct Case {
        std::string text;
        size_t limit;
        std::string shown;
    };
    // The count in the suffix is of bytes left out: 13 - 10 = 3, and 16777216 - 4 = 16777212. Text
    // exactly at the limit gets no suffix. In the UTF-8 case a cut at 4 would fall inside the
    // two-byte character, so it moves back to 3 and leaves 3 of the 6 bytes.
    const Case cases[] = {
        {"short", 10, "short"},
        {"0123456789", 10, "0123456789"},
        {"0123456789abc", 10, "0123456789... (3 more bytes)"},
        {std::string(16u << 20, 'k'), 4, "kkkk... (16777212 more bytes)"},
        // A cut never splits a UTF-8 character: "é" is two bytes.
        {"abc\xC3\xA9z", 4, "abc... (3 more bytes)"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::excerpt(c.text, c.limit), c.shown) << c.text.substr(0, 20);
    }
    // The suffix is 17 fixed characters plus the digits of the count, so 20 means a three-digit
    // count. With 300 bytes of input that holds while kExcerptBytes is at most 200.
    EXPECT_EQ(platform::excerpt(std::string(300, 'a')).size(), platform::kExcerptBytes + 20);
}

}  // namespace
