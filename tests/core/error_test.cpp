#include "core/error.h"

#include <gtest/gtest.h>

#include <string>

namespace ambrel {
namespace {

TEST(Hex32, FormatsEightUpperCaseDigits) {
    EXPECT_EQ(hex32(0x1F), "0x0000001F");
    EXPECT_EQ(hex32(0xFFFFFFFF), "0xFFFFFFFF");
    EXPECT_EQ(hex32(0x08804abc), "0x08804ABC");
    EXPECT_EQ(hex32(0), "0x00000000");
}

TEST(CoreError, KeepsMessageWhenCopied) {
    const Error original("guest exploded");
    const Error copy = original;
    EXPECT_STREQ(original.what(), "guest exploded");
    EXPECT_STREQ(copy.what(), "guest exploded");
}

// The identity is process-wide, so this test walks through the cases in order.
TEST(ThreadIdentity, TracksUidNameAndGeneration) {
    EXPECT_EQ(runtime_thread_uid(), -1);
    EXPECT_STREQ(runtime_thread_name(), "");
    const RuntimeExecutionContextToken initial = capture_runtime_execution_context();
    EXPECT_EQ(initial.thread_uid, -1);
    EXPECT_EQ(initial.switch_generation, 0u);
    EXPECT_TRUE(runtime_execution_context_matches(initial));

    set_runtime_thread_identity(5, "main");
    set_runtime_thread_identity(5, "main");
    EXPECT_EQ(runtime_thread_switch_generation(), 1u);
    EXPECT_FALSE(runtime_execution_context_matches(initial));

    const RuntimeExecutionContextToken at5 = capture_runtime_execution_context();
    set_runtime_thread_identity(7, "other");
    set_runtime_thread_identity(5, "main");
    EXPECT_EQ(runtime_thread_uid(), 5);
    EXPECT_EQ(runtime_thread_switch_generation(), at5.switch_generation + 2);
    EXPECT_FALSE(runtime_execution_context_matches(at5));
    EXPECT_TRUE(runtime_thread_switch_generation_matches(at5.switch_generation + 2));

    set_runtime_thread_identity(5, std::string(100, 'n'));
    EXPECT_EQ(std::string(runtime_thread_name()), std::string(63, 'n'));
    set_runtime_thread_identity(5, "");
    EXPECT_STREQ(runtime_thread_name(), "");

    set_runtime_dispatch_pc(0x08804000);
    EXPECT_EQ(runtime_dispatch_pc(), 0x08804000u);
}

}  // namespace
}  // namespace ambrel
