// The table of modules the start-up hands to the system installation.
#include "app/module_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/overlay.h"

namespace {

TEST(ModuleTable, ListsTheModulesInTheKernelsOrderAfterTheOverlaySupport) {
    const kelvane::ModuleTable& table = kelvane::module_table();
    EXPECT_EQ(table.install_support, &kelvane::install_overlay_support);
    std::vector<std::string> names;
    for (const kelvane::ModuleRegistration& module : table.modules) {
        // EXPECT lets the loop go on after a null entry, so each such module is reported by its
        // name and the list of names is still complete for the comparison below.
        EXPECT_NE(module.register_module, nullptr) << module.name;
        names.emplace_back(module.name);
    }
    const std::vector<std::string> expected = {"threadman", "sysmem", "io", "system", "media",
                                               "atrac", "mpeg", "psmfplayer", "psmf", "net_offline",
                                               "font", "utility", "savedata", "adhoc"};
    // Comparing whole vectors checks length and order together, so a missing, extra or moved
    // module fails here.
    EXPECT_EQ(names, expected);
}

}  // namespace
