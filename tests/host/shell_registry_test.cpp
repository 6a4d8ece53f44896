/*
 * Checks the process-wide table of shells, from which a name gives a description and a new shell,
 * and the environment switches that pick the shell and the window size. Registrations made here
 * are not taken back, so the added entries use names of their own and sizes are compared within
 * one test.
 */
#include "host/shell_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/common/scoped_process_state.h"

namespace kelvane::host {
namespace {

using test_support::ScopedEnv;

TEST(ShellRegistry, BuiltInShellsAreRegisteredBeforeMain) {
    const std::vector<std::string> names = shell_names();
    // Registration order across files is not fixed: both are there.
    EXPECT_NE(std::find(names.begin(), names.end(), "headless"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "vulkan"), names.end());
    EXPECT_EQ(shell_description("vulkan"), "an SDL window drawn with Vulkan (the VulkanRenderer)");
    EXPECT_EQ(shell_description("headless"), "no window and no GPU; the pad from the input script");
    // An unknown name gives an empty description, not an error.
    EXPECT_EQ(shell_description("nothing"), "");

    const std::unique_ptr<Shell> shell = make_shell("headless");
    ASSERT_NE(shell, nullptr);
    EXPECT_STREQ(shell->name(), "headless");
    EXPECT_EQ(shell->api_name(), "Headless");
    EXPECT_FALSE(shell->available());  // not initialized by make_shell
    EXPECT_EQ(make_shell("Headless"), nullptr);  // names are case-sensitive
    EXPECT_EQ(make_shell("nothing"), nullptr);
}

TEST(ShellRegistry, ARepeatedNameKeepsItsPlace) {
    // The two entries change in opposite ways: this one starts without a factory and gains one,
    // the other has one and loses it.
    register_shell("test-first", nullptr, "one");
    register_shell("test-second", [] { return make_shell("headless"); }, "two");
    const size_t before = shell_names().size();
    register_shell("test-first", [] { return make_shell("headless"); }, "again");
    // The object registers in its constructor. A null description reads back as an empty one.
    ShellRegistration null_description("test-second", nullptr, nullptr);

    const std::vector<std::string> names = shell_names();
    EXPECT_EQ(names.size(), before);
    const auto first = std::find(names.begin(), names.end(), "test-first");
    ASSERT_NE(first, names.end());
    // Had the repeated name moved to the end, the element after it would not be test-second.
    EXPECT_EQ(*(first + 1), "test-second");
    EXPECT_EQ(shell_description("test-first"), "again");
    EXPECT_NE(make_shell("test-first"), nullptr);
    EXPECT_EQ(shell_description("test-second"), "");
    EXPECT_EQ(make_shell("test-second"), nullptr);  // an entry without a factory
}

TEST(ShellRegistry, SelectedShellComesFromTheSwitch) {
    struct Case {
        std::optional<std::string> value;
        std::string selected;
    };
    // An empty value counts as unset. An unfamiliar name comes back as written, so a caller still
    // has to handle make_shell returning null.
    const Case cases[] = {{std::nullopt, "vulkan"}, {"", "vulkan"}, {"headless", "headless"}, {"Other", "Other"}};
    for (const Case& c : cases) {
        ScopedEnv environment;
        environment.set("VESK_SHELL", c.value);
        EXPECT_EQ(selected_shell(), c.selected) << c.value.value_or("(unset)");
    }
}

TEST(ShellRegistry, WindowSizeSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool taken;
        int width;
        int height;
    };
    // Each side must be from 1 to 16384, and nothing may follow the second number.
    const Case cases[] = {
        {"1280x720", true, 1280, 720},    {"16384x16384", true, 16384, 16384}, {"1x1", true, 1, 1},
        {"1280x720p", false, 0, 0},       {"0x720", false, 0, 0},              {"16385x100", false, 0, 0},
        {"100x16385", false, 0, 0},       {"1280", false, 0, 0},               {"", false, 0, 0},
        {"-5x100", false, 0, 0},          {std::nullopt, false, 0, 0},
    };
    for (const Case& c : cases) {
        ScopedEnv environment;
        environment.set("VESK_WINDOW_SIZE", c.value);
        // The -1 shows that a refused value leaves both outputs alone, even when, as in 1280x720p,
        // two good numbers come before the fault.
        int width = -1;
        int height = -1;
        EXPECT_EQ(window_size_switch(width, height), c.taken) << c.value.value_or("(unset)");
        EXPECT_EQ(width, c.taken ? c.width : -1);
        EXPECT_EQ(height, c.taken ? c.height : -1);
    }
}

}  // namespace
}  // namespace kelvane::host
