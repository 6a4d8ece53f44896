/*
 * Fills folders with links to test libraries and with files that are none, runs
 * install_overlay_support on them and checks which are accepted, in what order and with what
 * messages. A file needs a library extension, then has to load, then to export both functions, and
 * then to return a readable record; the first step that fails decides its fate. The last test
 * covers where the folder is looked for when VESK_OVERLAY_DIR is unset, empty or relative.
 */
#include <string>
#include <vector>

#include "config/env.h"
#include "tests/overlay/overlay_fixture.h"

namespace overlay_test {
namespace {

class OverlayScan : public OverlayFixture {};

// A file entry of a scanned folder: a link to a test library, or (with an
// empty target) a file that is no library, or (with target "/") a folder.
struct Entry {
    std::string name;
    std::string target;
};

// The names that come out are those in the libraries' records, while the order follows the file
// names: a.dylib, b.so and c.dll give alpha, beta and alpha twin.
TEST_F(OverlayScan, AcceptsOverlayLibrariesInPathOrderAndRefusesOthersWithTheirMessages) {
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        const char* export_prefix;
        // Lines of the error stream; one ending in "error " is followed by the
        // loader's own text.
        std::vector<std::string> errors;
        std::vector<std::string> accepted;
    };
    // README.DLL, alpha.txt and folder.so are passed over without a message: the extension must
    // match in lower case and the entry must be a file. The others are reported in path order, not
    // in the order listed here. Without a game prefix prefixed.so is refused, because it has an
    // unprefixed info export but no register export to go with it. With "testgame" both names
    // change, so the same file is accepted, and half.so is refused for lacking them.
    const std::vector<Case> cases = {
        {"refusals",
         {{"half.so", "overlay_not_overlay"},
          {"v1.so", "overlay_version_1"},
          {"v3.so", "overlay_version_3"},
          {"null.so", "overlay_null_info"},
          {"noname.so", "overlay_null_name"},
          {"junk.so", ""},
          {"prefixed.so", "overlay_prefixed"},
          {"README.DLL", "overlay_alpha"},
          {"alpha.txt", "overlay_alpha"},
          {"folder.so", "/"}},
         nullptr,
         {"[overlay] half.so is not an overlay library", "[overlay] cannot load junk.so: error ",
          "[overlay] noname.so was built for a different host",
          "[overlay] null.so was built for a different host",
          "[overlay] prefixed.so is not an overlay library",
          "[overlay] v1.so was built for a different host",
          "[overlay] v3.so was built for a different host"},
         {}},
        {"every extension, in path order",
         {{"c.dll", "overlay_alpha_twin"}, {"b.so", "overlay_beta"}, {"a.dylib", "overlay_alpha"}},
         nullptr,
         {},
         {"alpha", "beta", "alpha twin"}},
        {"game prefix replaces both exports",
         {{"prefixed.so", "overlay_prefixed"}, {"half.so", "overlay_not_overlay"}},
         "testgame",
         {"[overlay] half.so is not an overlay library"},
         {"prefixed"}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts each case with empty tables, so that libraries() holds only what this folder
        // supplied.
        kelvane::OverlayInternals::reset_for_tests();
        // Set before the scan, which uses it to form the export names; TearDown restores the
        // profile.
        kelvane::mutable_game_for_tests().overlay_export_prefix = c.export_prefix;
        const fs::path folder = dir_ / c.label;
        fs::create_directories(folder);
        for (const Entry& entry : c.entries) {
            if (entry.target.empty()) {
                std::ofstream(folder / entry.name) << "not a library";
            } else if (entry.target == "/") {
                fs::create_directory(folder / entry.name);
            } else {
                place(folder, entry.name, entry.target);
            }
        }

        const Output output = install_from(folder);

        EXPECT_EQ(output.out, "Overlay corpora: " + std::to_string(c.accepted.size()) + " from " +
                                  folder.string() + "\n");
        const std::vector<std::string> errors = lines_of(output.err);
        // Stops on a different number of lines, since the loop below indexes both lists together.
        ASSERT_EQ(errors.size(), c.errors.size()) << output.err;
        for (size_t i = 0; i < errors.size(); ++i) {
            if (c.errors[i].ends_with("error ")) {
                // The rest of the line comes from the system's loader and differs between
                // platforms, so it only has to be there.
                EXPECT_TRUE(errors[i].starts_with(c.errors[i])) << errors[i];
                EXPECT_GT(errors[i].size(), c.errors[i].size());
            } else {
                EXPECT_EQ(errors[i], c.errors[i]);
            }
        }
        std::vector<std::string> accepted;
        for (const kelvane::OverlayLibrary& library : kelvane::OverlayInternals::libraries()) {
            accepted.push_back(library.name);
        }
        EXPECT_EQ(accepted, c.accepted);
    }

    // Reads what the last case left in the tables, so the prefixed case must stay last. The values
    // belong to the prefixed record; the unprefixed one names slot A and a code size of 0x1000.
    const kelvane::OverlayLibrary& prefixed = kelvane::OverlayInternals::libraries().front();
    EXPECT_EQ(prefixed.base, kSlotB);
    EXPECT_EQ(prefixed.code_size, 0x2000u);
    EXPECT_EQ(prefixed.image_size, kBodySize);
    EXPECT_EQ(prefixed.image_hash, image_hash(kPrefixed));
}

// With the hooks in place, misses are still handled, and can still be reported or dumped, when
// there are no libraries at all.
TEST_F(OverlayScan, AFolderThatCannotBeOpenedIsReportedAndTheHooksAreStillInstalled) {
    const fs::path folder = dir_ / "missing";
    const Output output = install_from(folder);

    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "[overlay] no overlay libraries in " + folder.string() + "\n");
    EXPECT_EQ(ambrel::runtime_hooks().missing_function, &kelvane::overlay_missing_function_hook);
    EXPECT_EQ(ambrel::runtime_hooks().unsupported, &kelvane::overlay_unsupported_hook);
}

// Overlay libraries are native code: a folder of the same name in the working
// folder is never scanned, whatever VESK_OVERLAY_DIR says.
TEST_F(OverlayScan, LooksBesideTheProgramAndNeverInTheWorkingFolder) {
    struct Case {
        const char* value;  // of VESK_OVERLAY_DIR; null for unset
        const char* folder_beside_program;
    };
    // An empty value counts as unset, and a relative one is joined to the program's folder, not to
    // the working folder.
    const Case cases[] = {
        {nullptr, "overlays"},
        {"", "overlays"},
        {"relative-overlays", "relative-overlays"},
    };
    // Both decoys hold a library that would load, so a lookup in the working folder would show up
    // as an accepted library.
    place(dir_ / "overlays", "alpha.so", "overlay_alpha");
    place(dir_ / "relative-overlays", "alpha.so", "overlay_alpha");
    fs::current_path(dir_);
    const fs::path program_folder = kelvane::executable_directory();
    ASSERT_FALSE(program_folder.empty());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        if (c.value != nullptr) {
            ::setenv("VESK_OVERLAY_DIR", c.value, 1);
        } else {
            ::unsetenv("VESK_OVERLAY_DIR");
        }
        const Output output = capture([&] { kelvane::install_overlay_support(runtime_); });

        // The expected message needs the program's folder to contain neither of these two folders.
        EXPECT_EQ(output.err, "[overlay] no overlay libraries in " +
                                  (program_folder / c.folder_beside_program).string() + "\n");
        EXPECT_TRUE(kelvane::OverlayInternals::libraries().empty());
    }
}

}  // namespace
}  // namespace overlay_test
