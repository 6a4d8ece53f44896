#include <gtest/gtest.h>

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

}  // namespace
