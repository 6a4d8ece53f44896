// A fresh runtime, empty overlay tables, a slot list of the test's own, no
// overlay switches set and a temporary folder; everything is put back after.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/game_profile.h"
#include "overlay/overlay.h"
#include "core/runtime.h"
#include "core/runtime_hooks.h"
#include "tests/overlay/test_images.h"

namespace overlay_test {

namespace fs = std::filesystem;

// What one captured call wrote, kept per stream because the tests check which stream a message
// goes to.
struct Output {
    std::string out;
    std::string err;
};

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A file that cannot be opened reads as empty, so a comparison with expected bytes fails instead
// of throwing.
inline std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class OverlayFixture : public ::testing::Test {
protected:
    // The profile and the working folder are process-wide, so they are saved before anything here
    // changes them.
    void SetUp() override {
        kelvane::OverlayInternals::reset_for_tests();
        saved_profile_ = kelvane::game();
        original_cwd_ = fs::current_path();
        ::unsetenv("VESK_OVERLAY_DIR");
        ::unsetenv("VESK_DUMP_OVERLAYS");
        // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the
        // folder's real name.
        std::string pattern = (fs::temp_directory_path() / "overlay_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        set_slots({kSlotA, kSlotB, kSlotEnd});
    }

    void TearDown() override {
        kelvane::mutable_game_for_tests() = saved_profile_;
        kelvane::OverlayInternals::reset_for_tests();
        ambrel::set_runtime_missing_function_hook(nullptr);
        ambrel::set_runtime_unsupported_hook(nullptr);
        ::unsetenv("VESK_OVERLAY_DIR");
        ::unsetenv("VESK_DUMP_OVERLAYS");
        // Leaves dir_ before it is removed, since a test may have made it the working folder.
        fs::current_path(original_cwd_);
        std::error_code ignored;
        // The error code overload keeps a failed removal from throwing out of the teardown.
        fs::remove_all(dir_, ignored);
    }

    // Neighbouring entries form the slots: {A, B, End} gives A to B and B to End. The profile is
    // assigned from slots_, and TearDown puts the old profile back before that member is
    // destroyed.
    void set_slots(std::vector<uint32_t> slots) {
        slots_ = std::move(slots);
        kelvane::mutable_game_for_tests().overlay_slots = slots_;
    }

    // The built library ends in .so whatever the link to it is called, so place can offer it under
    // another extension.
    static fs::path library(const std::string& target) {
        return fs::path(OVERLAY_LIBRARY_DIR) / (target + ".so");
    }

    // A link named `name` in the folder to the test library `target`.
    static void place(const fs::path& folder, const std::string& name, const std::string& target) {
        fs::create_directories(folder);
        // Throws if the name is already taken, so a test can place a name only once per folder.
        fs::create_symlink(library(target), folder / name);
    }

    // Captures cannot nest: install_from captures by itself and must not be called inside another
    // body.
    static Output capture(const std::function<void()>& body) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        body();
        Output output;
        output.out = ::testing::internal::GetCapturedStdout();
        output.err = ::testing::internal::GetCapturedStderr();
        return output;
    }

    // The variable stays set until the next change or TearDown.
    Output install_from(const fs::path& folder) {
        ::setenv("VESK_OVERLAY_DIR", folder.c_str(), 1);
        return capture([&] { kelvane::install_overlay_support(runtime_); });
    }

    // Alpha, its twin and beta, all for slot A, in this path order.
    Output install_slot_a_libraries() {
        const fs::path folder = dir_ / "libraries";
        place(folder, "a.so", "overlay_alpha");
        place(folder, "b.so", "overlay_alpha_twin");
        place(folder, "c.so", "overlay_beta");
        return install_from(folder);
    }

    void write_image(const ImageSpec& layout) { runtime_.memory.copy_in(layout.slot, image_bytes(layout)); }

    static std::vector<uint8_t> image_bytes(const ImageSpec& layout) {
        std::vector<uint8_t> bytes;
        // body_size does not count the header, so an image is 64 bytes longer than it.
        for (uint32_t offset = 0; offset < kOverlayHeaderBytes + layout.body_size; ++offset) {
            bytes.push_back(image_byte(layout, offset));
        }
        return bytes;
    }

    // Calls the hook directly, without the dispatch loop; true means that pc can be tried again.
    bool miss(uint32_t pc) {
        return kelvane::overlay_missing_function_hook(runtime_, runtime_.cpu(), pc);
    }

    bool unsupported(uint32_t pc) {
        return kelvane::overlay_unsupported_hook(runtime_, runtime_.cpu(), pc, 0);
    }

    // What the function registered at pc leaves in v0.
    uint32_t marker_at(uint32_t pc) {
        // Runs on a context of its own, so the registers of runtime_.cpu() are not used for the
        // result.
        ambrel::AllegrexContext ctx{};
        EXPECT_TRUE(runtime_.invoke_isolated_aot(pc, ctx));
        return ctx.gpr[2];
    }

    static constexpr uint32_t kOverlayHeaderBytes = 64;

    // 32 MiB of guest memory, which ends at 0x0A000000; the tests at that edge depend on this
    // size.
    ambrel::Runtime runtime_{0x2000000};
    fs::path dir_;

private:
    kelvane::GameProfile saved_profile_;
    fs::path original_cwd_;
    std::vector<uint32_t> slots_;
};

}  // namespace overlay_test
