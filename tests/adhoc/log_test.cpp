/*
 * Checks the ad hoc log from both ends: lines go in through Client::log and are read back from the
 * kept ring or from captured stderr. The ring and the tracing switch belong to the process and
 * outlast a test, so the first test reads through a LogMark and switches tracing off again when
 * done. The text filters are checked by direct calls, and the notice limiter is driven with times
 * passed in as nanoseconds.
 */
#include "adhoc/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "adhoc/client.h"
#include "adhoc_test_support.h"

namespace {

using kelvane::adhoc::Client;

TEST(AdhocLog, TracesAreKeptButPrintedOnlyWhileTracing) {
    Client::set_tracing(false);
    adhoc_test::LogMark mark;
    testing::internal::CaptureStderr();
    Client::log("[adhoc-net] quiet trace", false);
    Client::log("[adhoc] loud notice", true);
    const std::string printed = testing::internal::GetCapturedStderr();
    // The printed line has no time stamp; the kept one does, as the pattern below shows.
    EXPECT_EQ(printed, "[adhoc] loud notice\n");
    const std::vector<std::string> lines = mark.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d \[adhoc-net\] quiet trace)")))
        << lines[0];

    Client::set_tracing(true);
    testing::internal::CaptureStderr();
    Client::log("[adhoc-net] loud trace", false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[adhoc-net] loud trace\n");
    Client::set_tracing(false);
    EXPECT_FALSE(Client::tracing());
    // The mark was set after the first switch-off, so only the later on and off are counted.
    EXPECT_EQ(mark.count("[adhoc] tracing on"), 1u);
    EXPECT_EQ(mark.count("[adhoc] tracing off"), 1u);
}

TEST(AdhocLog, RingKeepsTheLast6000Lines) {
    Client::log("[adhoc-net] first of many", false);
    for (int i = 0; i < 6000; ++i) {
        Client::log("[adhoc-net] line " + std::to_string(i), false);
    }
    const std::vector<std::string> lines = kelvane::adhoc::log_lines();
    ASSERT_EQ(lines.size(), kelvane::adhoc::kLogCapacity);
    EXPECT_NE(lines.front().find("line 0"), std::string::npos);
    EXPECT_NE(lines.back().find("line 5999"), std::string::npos);
}

TEST(AdhocLog, TracingSwitchValues) {
    struct Case {
        const char* value;
        bool on;
    };
    // The value is compared as text, not as a number: only unset, empty and exactly "0" mean off,
    // so "00" turns tracing on.
    for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"00", true},
                          Case{"1", true}, Case{"yes", true}}) {
        EXPECT_EQ(kelvane::adhoc::tracing_requested(c.value), c.on) << (c.value ? c.value : "(unset)");
    }
}

TEST(AdhocLog, RemoteTextLosesItsControlBytes) {
    EXPECT_EQ(kelvane::adhoc::printable("alice"), "alice");
    // The backslash is escaped as well, so a literal \x0a in remote text cannot be taken for an
    // escaped newline.
    EXPECT_EQ(kelvane::adhoc::printable("a\nb\x1b[2J\x7f\\"), "a\\x0ab\\x1b[2J\\x7f\\x5c");
}

TEST(AdhocLog, FloodsOfNoticesAreSaidAFewASecondAndCounted) {
    using kelvane::adhoc::NoticeLimiter;
    constexpr int64_t kSecond = 1'000'000'000;
    const int64_t start = 7 * kSecond;
    NoticeLimiter limiter;
    uint32_t said = 0;
    for (int i = 0; i < 100; ++i) {
        // All 100 notices fall within 99 microseconds, well inside one second.
        said += limiter.admit(start + i * 1000) ? 1 : 0;
    }
    EXPECT_EQ(said, NoticeLimiter::kPerSecond);
    EXPECT_EQ(limiter.take_held(start + kSecond / 2), 0u);  // the second is still on
    // A notice after the second but before the count line is counted too,
    // so that the count comes before anything said later.
    EXPECT_FALSE(limiter.admit(start + kSecond + 1));
    // Held are the 100 less those admitted, plus the late one just refused. Taking the count
    // clears it, so the next call gets 0.
    EXPECT_EQ(limiter.take_held(start + kSecond + 2), 100u - NoticeLimiter::kPerSecond + 1);
    EXPECT_EQ(limiter.take_held(start + 3 * kSecond), 0u);
    EXPECT_TRUE(limiter.admit(start + kSecond + 3));
}

}  // namespace
