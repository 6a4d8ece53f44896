/*
 * Checks the error helpers and the process-wide record of the running thread. The hex32 and Error
 * cases run in place, while the identity cases form one ordered walk in a child process whose exit
 * code reports the outcome. Each step of that walk builds on the state left by the one before.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

// The identity is process-wide and other tests change it, so the walk through
// the cases runs in a fresh child process that starts from the initial state.
void walk_thread_identity_cases() {
    // Failure ends the child with status 1, which the parent sees as a mismatch with the expected
    // 0.
    auto check = [](bool ok) {
        if (!ok) {
            std::exit(1);
        }
    };
    check(runtime_thread_uid() == -1);
    check(std::string(runtime_thread_name()).empty());
    const RuntimeExecutionContextToken initial = capture_runtime_execution_context();
    check(initial.thread_uid == -1 && initial.switch_generation == 0);
    check(runtime_execution_context_matches(initial));

    set_runtime_thread_identity(5, "main");
    // Repeating the same uid and name is no switch, so the generation stays at 1.
    set_runtime_thread_identity(5, "main");
    check(runtime_thread_switch_generation() == 1);
    check(!runtime_execution_context_matches(initial));

    const RuntimeExecutionContextToken at5 = capture_runtime_execution_context();
    // Leaving uid 5 and coming back adds two switches, so the token is stale although the uid is 5
    // again.
    set_runtime_thread_identity(7, "other");
    set_runtime_thread_identity(5, "main");
    check(runtime_thread_uid() == 5);
    check(runtime_thread_switch_generation() == at5.switch_generation + 2);
    check(!runtime_execution_context_matches(at5));
    check(runtime_thread_switch_generation_matches(at5.switch_generation + 2));

    // A 100-character name keeps its first 63 characters.
    set_runtime_thread_identity(5, std::string(100, 'n'));
    check(std::string(runtime_thread_name()) == std::string(63, 'n'));
    set_runtime_thread_identity(5, "");
    check(std::string(runtime_thread_name()).empty());

    set_runtime_dispatch_pc(0x08804000);
    check(runtime_dispatch_pc() == 0x08804000u);
    std::exit(0);
}

TEST(ThreadIdentity, TracksUidNameAndGeneration) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(walk_thread_identity_cases(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ambrel
