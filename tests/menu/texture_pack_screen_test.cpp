// The texture-pack screen in real UI frames over the window's own renderer:
// packs of real PNG files made at test time are dropped on the window or
// chosen in the browser, reviewed on their background task, used where
// they are, or copied and installed while the renderer holds its pack.
// Every frame here is one of the modal loop, which presents the interface
// alone, as while the game waits under the paused menu.
#include "menu/texture_pack_screen.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config/game_profile.h"
#include "config/store.h"
#include "gpu/vulkan/renderer.h"
#include "tests/common/file_manager_stub.h"
#include "tests/menu/menu_fixture.h"
#include "tests/ui/layout_checks.h"
#include "ui/file_browser.h"
#include "menu/menu_window.h"

namespace ui_test {
namespace {

namespace fs = std::filesystem;
using namespace kelvane::ui;
using kelvane::settings::current;

// The three bytes are the UTF-8 form of the horizontal ellipsis. Writing them as hex escapes keeps
// the expected rows independent of how the compiler reads the source file.
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// The source functions below are plain functions that cannot reach the fixture, so the renderer
// travels through this pointer. SetUp() and TearDown() null it and start() fills it, so the
// sources answer null outside a started test.
kelvane::gpu::VulkanRenderer* pack_renderer = nullptr;
kelvane::gpu::GeBackend* no_backend() {
    return nullptr;
}
kelvane::gpu::VulkanRenderer* renderer_source() {
    return pack_renderer;
}
double rate_source() {
    return 30;
}

// Makes the parent folders first, because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed by the end of that statement, and a following file_size()
// or review sees the whole file. Binary mode matters because PNG bytes pass through here too.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened comes back as an empty string rather than an error, so a failed
// search in the result prints an empty text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A 4x4 PNG of one colour.
std::string png_bytes(uint32_t rgba) {
    // Four by four pixels of four bytes each, 64 bytes in the order red, green, blue, alpha. The
    // top byte of `rgba` is red: 0x336699FF gives 0x33, 0x66, 0x99 and an opaque alpha.
    std::vector<uint8_t> pixels(4 * 4 * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = static_cast<uint8_t>(rgba >> 24);
        pixels[i + 1] = static_cast<uint8_t>(rgba >> 16);
        pixels[i + 2] = static_cast<uint8_t>(rgba >> 8);
        pixels[i + 3] = static_cast<uint8_t>(rgba);
    }
    std::string out;
    // The encoder hands its output to the callback, which appends it to `out` through the context
    // pointer, so no file is needed. The last argument is the stride: 4 pixels of 4 bytes are 16
    // bytes a row.
    stbi_write_png_to_func(
        [](void* context, void* data, int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), size); },
        &out, 4, 4, 4, pixels.data(), 16);
    return out;
}

// textures.ini naming `names` (xxh64 keys), the first `present` of them
// written beside it as PNG files.
void write_pack(const fs::path& folder, const std::vector<std::string>& names, size_t present) {
    // The hash method has to be named before the keys, and the review repeats it in its "Textures"
    // row as "hash xxh64".
    std::string ini = "[options]\nhash = xxh64\n[hashes]\n";
    for (size_t i = 0; i < names.size(); ++i) {
        char key[32];
        // Each key is 24 hex digits: eight for i + 1, then sixteen for 0x1000 + i. The first name
        // gets 000000010000000000001000. Both halves change with i, so no two names share a key,
        // and 24 digits with the closing zero fit the 32 bytes.
        std::snprintf(key, sizeof key, "%08x%016llx", static_cast<unsigned>(i + 1),
                      static_cast<unsigned long long>(0x1000 + i));
        ini += std::string(key) + " = " + names[i] + "\n";
    }
    write_text(folder / "textures.ini", ini);
    // The second condition lets `present` exceed the number of names. Names from `present` onward
    // stay in the ini without a file, which is how a test makes missing images.
    for (size_t i = 0; i < present && i < names.size(); ++i) {
        // The index lands in the lowest byte, the alpha, so the files of one pack differ in
        // content.
        write_text(folder / names[i], png_bytes(0xFF000000u + static_cast<uint32_t>(i)));
    }
}

// A pack of two keys and `files` further small PNG files in folders of 500.
void write_large_pack(const fs::path& folder, size_t files) {
    // The ini names just these two files; the rest are extra images that no key refers to. With
    // 20,000 of them the folder holds 20,002 images and, with textures.ini, 20,003 files.
    write_pack(folder, {"a.png", "b.png"}, 2);
    // Encoded once and written many times, since the cost that matters to the test is the number
    // of files, not their content.
    const std::string png = png_bytes(0x336699FF);
    for (size_t i = 0; i < files; ++i) {
        // Integer division picks the folder: t499.png goes to part0 and t500.png to part1, so
        // 20,000 files fill part0 to part39.
        const fs::path path = folder / ("part" + std::to_string(i / 500)) / ("t" + std::to_string(i) + ".png");
        // The first file of each group of 500 creates the folder for the other 499, which saves a
        // directory call for every file.
        if (i % 500 == 0) {
            fs::create_directories(path.parent_path());
        }
        std::ofstream(path, std::ios::binary) << png;
    }
}

// Compares whole rows, including the value in parentheses and any " (disabled)" ending. So finding
// "Use it where it is" also proves that the row is enabled.
bool has(const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

bool has_prefix(const std::vector<std::string>& rows, const std::string& prefix) {
    // rfind with position 0 can match at the very start and nowhere else, so it is a prefix test
    // that does not scan the rest of the row.
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
}

// One indented line per row, for failure messages. No rows give an empty string, which the layout
// test relies on when it compares a list of overlapping texts with "".
std::string joined(const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& r : rows) {
        text += "  " + r + "\n";
    }
    return text;
}

TEST(TexturePackRules, TheCopyRowNeedsRoomForThePackAndSixtyFourMebibytes) {
    const std::string id = kelvane::game().disc_id;
    struct Case {
        uint64_t bytes;
        std::optional<uint64_t> free_space;
        bool release_exists;
        bool already;
        bool disabled;
        std::string help;
    };
    const std::string moves = " The pack there now moves to textures/.backup; nothing is deleted.";
    // The need is the pack plus 67,108,864 bytes: 100,000,000 becomes 167,108,864, shown as 167
    // MB. The second case has exactly that much free and is allowed, so the limit is inclusive.
    // Unknown free space blocks nothing and drops the free figure from the text. In the last case
    // the space is short too, but being the installed pack already takes precedence.
    const Case cases[] = {
        {100'000'000, 150'000'000, false, false, true,
         "Not enough free space: the copy needs 167 MB and 150 MB is free. Use it where it is instead."},
        {100'000'000, 167'108'864, true, false, false,
         "Copies 100 MB to textures/" + id + " in the data folder (167 MB free)." + moves},
        {100'000'000, std::nullopt, false, false, false, "Copies 100 MB to textures/" + id + " in the data folder."},
        {100'000'000, 150'000'000, true, true, true, "This is the installed pack already."},
    };
    for (const Case& c : cases) {
        const TexturePackCopyRow row = texture_pack_copy_row(c.bytes, c.free_space, c.release_exists, c.already);
        EXPECT_EQ(row.disabled, c.disabled) << c.help;
        EXPECT_EQ(row.help, c.help);
    }
}

TEST(TexturePackRules, TheCopyingPageShowsTimeLeftOnlyPastTwoSecondsAndTwoPercent) {
    struct Case {
        uint64_t done;
        uint64_t total;
        double elapsed;
        std::string bar;
        std::string left;
    };
    // The estimate is the remaining bytes over the average speed so far: 250 MB in 10 s is 25
    // MB/s, so the other 750 MB take 30 s. In the last case 480 MB remain at about 117 MB/s, some
    // 4.1 s, which is shown as 5 and not rounded down. Exactly 2.0 s or exactly 2% still gives no
    // estimate, and a total of zero bytes reads as 0%.
    const Case cases[] = {
        {0, 0, 30.0, "0%   0 bytes of 0 bytes", ""},
        {250'000'000, 1'000'000'000, 10.0, "25%   250 MB of 1.0 GB", "About 30 s left."},
        {250'000'000, 1'000'000'000, 2.0, "25%   250 MB of 1.0 GB", ""},
        {20'000'000, 1'000'000'000, 60.0, "2%   20 MB of 1.0 GB", ""},
        {350'000'000, 830'000'000, 3.0, "42%   350 MB of 830 MB", "About 5 s left."},
    };
    for (const Case& c : cases) {
        kelvane::gpu::TexturePackCopy::Progress p;
        p.bytes_copied = c.done;
        p.bytes_total = c.total;
        p.files_copied = 3;
        p.files_total = 10;
        // Before the first byte there is no current file, and the files text then ends after the
        // count, without a colon.
        p.current = c.done == 0 ? "" : "part0/t1.png";
        const TexturePackCopyTexts texts = texture_pack_copy_texts(p, c.elapsed);
        EXPECT_EQ(texts.bar, c.bar);
        EXPECT_EQ(texts.left, c.left) << c.bar;
        EXPECT_EQ(texts.files, c.done == 0 ? "3 of 10 files" : "3 of 10 files: part0/t1.png");
    }
}

// Runs the screen against a temporary home and data folder. Tests write their packs first, start
// the renderer, then drive the screen through page() with rows(), until(), review() and
// press_row(). The screen's state outlives a single test, so it is reset both before and after
// each one.
class TexturePackScreen : public MenuPage {
protected:
    void SetUp() override {
        MenuPage::SetUp();
        // The first browse looks for Downloads under HOME, so a temporary home keeps the tester's
        // own folders out of the expected rows.
        environment_.set("HOME", home_.path().string());
        // Cleared so that a pack named in the tester's own environment cannot become the one in
        // use. The store is reset after this, in the same order as in the test that sets the
        // variable itself.
        environment_.set("VESK_TEXTURE_PACK", std::nullopt);
        kelvane::settings::reset_store_for_tests();
        reset_texture_pack_screen_for_tests();
        pack_renderer = nullptr;
        // The sources are functions, not values, so they can be registered before the renderer
        // exists: renderer_source() answers null until start() has run.
        set_video_sources({no_backend, renderer_source, rate_source});
        game_id_ = kelvane::game().disc_id;
        // The data folder's textures folder, with the installed pack in a subfolder named after
        // the disc id. Neither exists until a test or the screen creates it.
        root_ = folder_.path() / "textures";
        release_ = root_ / game_id_;
    }
    void TearDown() override {
        // The hook goes before the reset, so a hook set by one test cannot run in the next. The
        // renderer pointer is nulled before the base class takes its own things down.
        set_texture_pack_review_hook({});
        reset_texture_pack_screen_for_tests();
        pack_renderer = nullptr;
        MenuPage::TearDown();
    }
    bool start() {
        if (!MenuPage::start()) {
            return false;
        }
        // Asked for after the base has started, since there is no renderer earlier. Without one
        // the start counts as failed.
        pack_renderer = renderer();
        return pack_renderer != nullptr;
    }

    // As the menu draws it: the tick, then the screen, or the Video page's
    // rows while it is closed.
    void page() override {
        // Every frame's rows land in seen_ unless a dump takes them.
        std::vector<std::string>* dumping = menu_dump_rows;
        // rows() sets its own destination while it takes a dump, and that must not be diverted.
        // Frames drawn without a dump, such as those of a key press, go to seen_ instead, so a row
        // shown for a single frame is still recorded.
        if (dumping == nullptr) {
            menu_dump_rows = &seen_;
        }
        draw();
        menu_dump_rows = dumping;
    }
    void draw() {
        // The tick runs in each frame, even with the screen closed, and before the drawing, so the
        // page shows the state the background work has just reached.
        texture_pack_import_tick();
        last_open_ = texture_pack_screen(back_);
        // A back request lasts one frame. Left set, it would go on to leave the next page as well.
        back_ = false;
        // Uses the answer of this same frame, so the Video rows return in the frame the screen
        // closes and no frame is left empty.
        if (!last_open_) {
            texture_pack_rows();
        }
    }

    // Frames until a row starting with `prefix` is drawn; its rows then.
    std::vector<std::string> until(const std::string& prefix, double seconds = 60) {
        // Waits by time and not by frame count, because reviews and copies run on background tasks
        // whose length in frames is not fixed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::vector<std::string> shown;
        while (std::chrono::steady_clock::now() < deadline) {
            shown = rows();
            // These rows went to the dump and so passed seen_ by; adding them here keeps seen_ a
            // record of what was drawn while waiting.
            seen_.insert(seen_.end(), shown.begin(), shown.end());
            if (has_prefix(shown, prefix)) {
                return shown;
            }
        }
        // A timeout is recorded without ending the test, and the last frame's rows are returned,
        // so the caller's own checks still run and print what was on screen.
        ADD_FAILURE() << "no row " << prefix << " in time; last frame:\n" << joined(shown);
        return shown;
    }

    // Drops the folder while the browser is shown and waits for the review.
    std::vector<std::string> review(const fs::path& dropped) {
        // The browser is opened just when the screen is closed. After "Choose another folder" it
        // is already up, and the Video page's import row is not there to press.
        if (!texture_pack_screen_open()) {
            step("Import texture pack\xE2\x80\xA6", SDL_SCANCODE_SPACE);
            focus_.clear();
        }
        // Set after the browser is open, since a drop made earlier is not taken as a choice. The
        // row waited for next belongs to the finished review, not to the "Checking" page.
        layer().dropped_file = dropped;
        return until("Choose another folder");
    }

    // A press of the row, which has the focus for it.
    void press_row(const std::string& label) {
        step(label.c_str(), SDL_SCANCODE_SPACE);
        focus_.clear();
    }

    // The copy row's label while nothing is installed. With a pack folder in place, even one that
    // does not load, the row reads "Copy and replace" instead.
    std::string copy_label() const { return std::string("Copy into ") + kelvane::game().long_title + "'s data folder"; }

    test_support::TempFolder home_{"vesk-texpack-home"};
    test_support::TempFolder packs_{"vesk-texpack-packs"};
    std::string game_id_;
    fs::path root_;
    fs::path release_;
    bool back_ = false;
    bool last_open_ = false;
    // Grows through the whole test and is not cleared between steps, so a match says that a row
    // was shown at some time, not that it is shown now.
    std::vector<std::string> seen_;
};

TEST_F(TexturePackScreen, TheFirstBrowseStartsInDownloadsAndLeavingAtTheRootClosesInThatFrame) {
    fs::create_directories(home_.path() / "Downloads");
    START_RENDERER_OR_SKIP();
    const std::vector<std::string> closed = rows();
    // Compares the full list, which proves that with no pack installed or chosen there is neither
    // a row for a pack folder nor one to stop using it.
    EXPECT_EQ(closed, (std::vector<std::string>{"Import texture pack\xE2\x80\xA6", "Open the textures folder"}));

    // A folder dropped on the window before the browser opened is no choice.
    layer().dropped_file = packs_.path();
    press_row("Import texture pack\xE2\x80\xA6");
    EXPECT_TRUE(texture_pack_screen_open());
    EXPECT_TRUE(has_prefix(rows(), "Import: open the pack's folder"));
    // The browser's first row chooses the folder it shows.
    testing::internal::CaptureStdout();
    frames(2, [this] { page(); });
    press(SDL_SCANCODE_SPACE, [this] { page(); });
    const std::vector<std::string> nothing = until("Choose another folder");
    std::string out = testing::internal::GetCapturedStdout();
    const std::string downloads = (home_.path() / "Downloads").string();
    // The log line is what proves where the browser started: the folder it names was chosen with
    // the first row, without moving anywhere.
    EXPECT_NE(out.find("[texpack] import from " + downloads + ": no pack found\n"), std::string::npos) << out;
    EXPECT_TRUE(has_prefix(nothing, "No texture pack for " + game_id_)) << joined(nothing);
    EXPECT_FALSE(has(nothing, "Pack to import"));
    EXPECT_FALSE(has(nothing, "In use now"));
    EXPECT_TRUE(has(nothing, "Cancel"));

    // Back on the review returns to the browser, in the folder it showed;
    // back from there climbs to the root, and back at the root leaves.
    back_ = true;
    frames(1, [this] { page(); });
    EXPECT_TRUE(texture_pack_screen_open());
    bool closed_in_frame = false;
    // The depth of the temporary home differs between machines, so the loop sends one back a frame
    // until the screen closes, with 40 as a limit against running on.
    for (int i = 0; i < 40 && texture_pack_screen_open(); ++i) {
        back_ = true;
        frames(1, [this] { page(); });
        // Overwritten on each pass, so it ends with the value of the closing frame: the screen's
        // answer and its open state must change together.
        closed_in_frame = !last_open_ && !texture_pack_screen_open();
    }
    EXPECT_TRUE(closed_in_frame) << "the screen answers false in the frame its browser is left";

    // The next browse starts where the left browser was: at the root.
    press_row("Import texture pack\xE2\x80\xA6");
    testing::internal::CaptureStdout();
    frames(2, [this] { page(); });
    press(SDL_SCANCODE_SPACE, [this] { page(); });
    until("Choose another folder");
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[texpack] import from /: no pack found\n"), std::string::npos) << out;
}

// The screen has no value to change anywhere: its browser, review and result
// leave "Change" out of the menu's footer.
bool footer_offers_change() {
    for (const Hint& hint : menu_footer_hints(kVideoTab)) {
        if (std::string(hint.label) == "Change") {
            return true;
        }
    }
    return false;
}

TEST_F(TexturePackScreen, AReviewShowsItsCountsAndMissingNamesAndADroppedFileReviewsItsFolder) {
    const fs::path pack = packs_.path() / "My Pack";
    // Six names with one file written: one image, five missing, and two files in all with
    // textures.ini.
    write_pack(pack, {"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"}, 1);
    START_RENDERER_OR_SKIP();
    EXPECT_TRUE(footer_offers_change()) << "the Video page's own rows change";
    step("Import texture pack\xE2\x80\xA6", SDL_SCANCODE_SPACE);
    focus_.clear();
    ASSERT_TRUE(texture_pack_screen_browsing());
    EXPECT_FALSE(footer_offers_change()) << "the browser";
    testing::internal::CaptureStdout();
    // Drops the ini file itself; the rows below must name its folder, as if the folder had been
    // dropped.
    const std::vector<std::string> shown = review(pack / "textures.ini");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(footer_offers_change()) << "the review";
    // The size counts textures.ini as well as the images, just as the file count does.
    const uint64_t bytes = fs::file_size(pack / "textures.ini") + fs::file_size(pack / "a.png");
    EXPECT_TRUE(has(shown, "From " + pack.string())) << joined(shown);
    EXPECT_TRUE(has(shown, "The folder holds textures.ini."));
    EXPECT_TRUE(has(shown, "Folder (" + pack.string() + ")"));
    EXPECT_TRUE(has(shown, "Textures (6 textures, hash xxh64)"));
    EXPECT_TRUE(has(shown, "Images (1 of 2 files, " + human_size(bytes) + " in all)"));
    // At most three names are listed, then the ellipsis stands for the others: b, c and d are
    // named, e and f are not. The outer parentheses are the dump's, around the row's value.
    EXPECT_TRUE(has(shown, std::string("Missing images (5 (b.png, c.png, d.png, ") + kEllipsis + "))"));
    EXPECT_TRUE(has(shown, "Installed pack (None)"));
    EXPECT_TRUE(has(shown, copy_label())) << "nothing installed: the label names the data folder";
    EXPECT_TRUE(has(shown, "Use it where it is"));
    EXPECT_NE(out.find("[texpack] import from " + pack.string() + ": " + pack.string() +
                       ", 6 keys, 1 images, 2 files, 0 MB, 5 missing\n"),
              std::string::npos)
        << out;

    // Two missing with two names: no ellipsis.
    write_text(pack / "c.png", png_bytes(1));
    write_text(pack / "d.png", png_bytes(2));
    write_text(pack / "e.png", png_bytes(3));
    // The same folder is chosen again after files were added, so the new counts show that it is
    // read afresh rather than remembered.
    press_row("Choose another folder");
    const std::vector<std::string> again = review(pack);
    EXPECT_TRUE(has(again, "Missing images (2 (b.png, f.png))")) << joined(again);
    EXPECT_TRUE(has(again, "Textures (6 textures, hash xxh64)")) << joined(again);
    uint64_t total = 0;
    for (const auto& entry : fs::directory_iterator(pack)) {
        total += entry.file_size();
    }
    // Checks the start of the help text only, because the free space that follows depends on the
    // disk the test runs on.
    EXPECT_EQ(footer_of(copy_label().c_str())
                  .rfind("Copies " + human_size(total) + " to textures/" + game_id_ + " in the data folder (", 0),
              0u)
        << footer_;

    // The result counts as the review did.
    press_row("Use it where it is");
    const std::vector<std::string> result = until("Done");
    EXPECT_TRUE(has(result, "Installed (6 textures, 2 images missing, used where it is)")) << joined(result);
    EXPECT_FALSE(footer_offers_change()) << "the result";
}

TEST_F(TexturePackScreen, UsingAPackInPlaceWritesTheSettingsAndTheRowsOfferToStop) {
    const fs::path pack = packs_.path() / "pack";
    write_pack(pack, {"a.png", "b.png"}, 2);
    START_RENDERER_OR_SKIP();
    // Switched off first, so that finding it on afterwards proves that using the pack turned it
    // on.
    current().texture_pack = false;
    review(pack);
    EXPECT_NE(footer_of("Use it where it is").find("copies nothing"), std::string::npos) << footer_;
    testing::internal::CaptureStdout();
    press_row("Use it where it is");
    const std::vector<std::string> result = until("Done");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[texpack] using the pack in place: " + pack.string() + "\n"), std::string::npos) << out;
    EXPECT_TRUE(has(result, "Installed (2 textures, used where it is)")) << joined(result);
    EXPECT_TRUE(has(result, "Used from (" + pack.string() + ")"));
    EXPECT_EQ(current().texture_pack_folder, pack.string());
    EXPECT_TRUE(current().texture_pack);
    // Read back from disk while the result page is still open: the settings are saved with the
    // choice and do not wait for the screen or menu to close.
    const std::string ini = read_text(folder_.path() / "settings.ini");
    EXPECT_NE(ini.find("video.texture_pack_folder=" + pack.string()), std::string::npos) << ini;
    EXPECT_NE(ini.find("video.texture_pack=1"), std::string::npos) << ini;
    // The renderer loads the pack from its own folder at its next frame.
    until("Texture pack (2 textures");
    EXPECT_EQ(renderer()->texture_pack_folder(), pack.string());

    press_row("Done");
    EXPECT_FALSE(texture_pack_screen_open());
    std::vector<std::string> closed = rows();
    EXPECT_TRUE(has(closed, "Pack used from (" + pack.string() + ")")) << joined(closed);
    // Stopping clears the stored folder and nothing else; the files checked at the end are the
    // user's own and must survive.
    press_row("Stop using the pack folder");
    EXPECT_EQ(current().texture_pack_folder, "");
    closed = rows();
    EXPECT_FALSE(has_prefix(closed, "Pack used from")) << joined(closed);
    EXPECT_TRUE(fs::exists(pack / "textures.ini")) << "the pack's own folder is left alone";
}

TEST_F(TexturePackScreen, TheInstalledPackChosenAgainOffersNeitherRowAndStoresNoFolder) {
    write_pack(release_, {"a.png"}, 1);
    START_RENDERER_OR_SKIP();
    // Drops the textures folder rather than the pack, so the pack is found one level down in the
    // disc id's folder. That is why the row reads "Found in the folder." here.
    const std::vector<std::string> shown = review(root_);
    EXPECT_TRUE(has(shown, "Found in the folder.")) << joined(shown);
    EXPECT_TRUE(has(shown, "Installed pack (1 texture, " + human_size(fs::file_size(release_ / "textures.ini") +
                                                                      fs::file_size(release_ / "a.png")) +
                               ")"));
    // Both rows are off, each for its own reason: the copy would replace the pack with itself, and
    // using it in place would change nothing as it is already in use.
    EXPECT_TRUE(has(shown, "Copy and replace (disabled)"));
    EXPECT_TRUE(has(shown, "Use it where it is (disabled)"));
    EXPECT_EQ(footer_of("Copy and replace"), "This is the installed pack already.");
    EXPECT_EQ(footer_of("Use it where it is"), "This pack is the one in use already.");
}

TEST_F(TexturePackScreen, APackNamedByTheVariableStaysUsableAndUseInPlaceLeavesTheSwitch) {
    const fs::path pack = packs_.path() / "env pack";
    write_pack(pack, {"a.png"}, 1);
    environment_.set("VESK_TEXTURE_PACK", pack.string());
    // The store was already reset in SetUp() without the variable, so it is reset again for the
    // new value to count.
    kelvane::settings::reset_store_for_tests();
    START_RENDERER_OR_SKIP();
    // The counterpart of the in-place test: there the switch goes from off to on, here it must
    // stay off, though the folder is stored in both.
    current().texture_pack = false;
    const std::vector<std::string> shown = review(pack);
    EXPECT_TRUE(has(shown, "Pack folder (1 texture, " + human_size(fs::file_size(pack / "textures.ini") +
                                                                   fs::file_size(pack / "a.png")) +
                               ")"))
        << joined(shown);
    EXPECT_TRUE(has(shown, "Used from (" + pack.string() + ")"));
    EXPECT_TRUE(has(shown, "VESK_TEXTURE_PACK names this folder, so it stays in use until the variable is unset."));
    EXPECT_TRUE(has(shown, "Use it where it is")) << "not disabled while the variable names it";
    press_row("Use it where it is");
    until("Done");
    EXPECT_EQ(current().texture_pack_folder, pack.string());
    EXPECT_FALSE(current().texture_pack) << "the variable decides the switch";
}

TEST_F(TexturePackScreen, InUseNowSaysWhenThePackDoesNotLoadOrItsFolderIsGone) {
    // Unlike write_pack(), this asks for another hash method and writes no image, so the size
    // shown beside "Does not load" is that of the ini alone.
    write_text(release_ / "textures.ini", "[options]\nhash = quick\n[hashes]\n00000001000000000000a000 = a.png\n");
    const fs::path pack = packs_.path() / "pack";
    write_pack(pack, {"a.png"}, 1);
    START_RENDERER_OR_SKIP();
    std::vector<std::string> shown = review(pack);
    EXPECT_TRUE(has(shown, "Installed pack (Does not load, " +
                               human_size(fs::file_size(release_ / "textures.ini")) + ")"))
        << joined(shown);
    EXPECT_TRUE(has(shown, "Copy and replace")) << "the broken pack is there, so it is replaced";

    const fs::path gone = packs_.path() / "gone";
    // Changed between two reviews of the same pack, so the difference in the rows comes from the
    // setting alone. The folder is not created, and it takes the place of the installed pack as
    // the one in use.
    current().texture_pack_folder = gone.string();
    press_row("Choose another folder");
    shown = review(pack);
    EXPECT_TRUE(has(shown, "Pack folder (Folder missing: " + gone.string() + ")")) << joined(shown);
    EXPECT_TRUE(has(shown, "Used from (" + gone.string() + ")"));
    EXPECT_FALSE(has_prefix(shown, "VESK_TEXTURE_PACK names"));
}

TEST_F(TexturePackScreen, CopyAndReplaceKeepsTheEarlierPackAndWaitsForTheRenderersHold) {
    write_pack(release_, {"old.png"}, 1);
    const fs::path pack = packs_.path() / "new";
    write_pack(pack, {"a.png", "b.png", "c.png"}, 3);
    START_RENDERER_OR_SKIP();
    // A folder setting that points elsewhere, so that its being emptied after the install can be
    // seen.
    current().texture_pack_folder = "/somewhere/else";
    const std::vector<std::string> shown = review(pack);
    EXPECT_TRUE(has(shown, "Copy and replace")) << joined(shown);
    EXPECT_NE(footer_of("Copy and replace").find("The pack there now moves to textures/.backup; nothing is deleted."),
              std::string::npos)
        << footer_;
    testing::internal::CaptureStdout();
    press_row("Copy and replace");
    EXPECT_TRUE(texture_pack_import_busy());
    const std::vector<std::string> result = until("Done");
    const std::string out = testing::internal::GetCapturedStdout();
    // This page can pass within a few frames, before until() starts to look, so it is searched for
    // in seen_ and not in the result's rows.
    EXPECT_TRUE(has(seen_, "Putting the pack in place")) << "the install waited for the hold to take effect";
    EXPECT_FALSE(texture_pack_import_busy());

    EXPECT_TRUE(has(result, "Installed (3 textures)")) << joined(result);
    EXPECT_TRUE(has(result, "Installed in (" + release_.string() + ")"));
    EXPECT_EQ(read_text(release_ / "textures.ini"), read_text(pack / "textures.ini"));
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(root_ / ".backup")) {
        backups.push_back(entry.path());
    }
    // One install makes one folder inside .backup, and the old pack lies in it under its disc id.
    // The name of that folder is not fixed, so the test takes it from the directory listing.
    ASSERT_EQ(backups.size(), 1u);
    const fs::path kept = backups[0] / game_id_;
    EXPECT_TRUE(fs::exists(kept / "old.png"));
    EXPECT_TRUE(has(result, "Replaced pack (Kept in " + kept.string() + ")"));
    EXPECT_NE(out.find("[texpack] installed " + release_.string() + "; the replaced pack is in " + kept.string() +
                       "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(current().texture_pack_folder, "") << "the installed pack is the one used";
    EXPECT_TRUE(current().texture_pack);
    // The hold must be gone by the result page, or the renderer could not load the new pack that
    // the next line waits for.
    EXPECT_FALSE(renderer()->texture_pack_held());
    until("Texture pack (3 textures");
    for (const auto& entry : fs::directory_iterator(root_)) {
        // The copy is built in a folder with this prefix beside the final one; after an install
        // none may remain. rfind gives 0 for a name that starts with the prefix.
        EXPECT_NE(entry.path().filename().string().rfind(".incomplete-", 0), 0u) << entry.path();
    }
}

// At the game's own 480x272 (Window size x1) and at twice it, the browser,
// the review and the result page open in the menu window at their top: the
// headline, the first texts and the focused row whole, no text over
// another, a long path cut visibly, and the browser with three whole rows
// of its list beside its place chips and path. The captures show it.
TEST_F(TexturePackScreen, EveryPageFitsAtOnceAndTwiceTheGamesSize) {
    const fs::path downloads = home_.path() / "Downloads";
    // Three pack folders make the browser's list long enough for the check on three whole rows at
    // the smaller size.
    for (const char* name : {"Documents", "Downloads/packs a", "Downloads/packs b", "Downloads/packs c"}) {
        fs::create_directories(home_.path() / name);
    }
    const fs::path pack = packs_.path() / "a pack folder with a long name" / "new";
    // Three names with two files, which gives the "3 textures, 1 image missing" expected on the
    // result page.
    write_pack(pack, {"a.png", "b.png", "c.png"}, 2);
    START_RENDERER_OR_SKIP();
    ShownFrame shown;
    record_shown_for_tests(&shown);
    MenuState menu = fresh_menu_state(true);
    menu.tab = 0;  // Video
    menu.dump_tab = -1;
    menu.tab_changed = false;
    std::vector<std::string> last;
    // Runs the whole menu frame and not page(), because sizes, scrolling and overlaps depend on
    // the menu window around the screen. Each pass replaces `last`, which therefore holds the rows
    // of the newest frame.
    const auto window = [&](int count) {
        run_frames(count, [&] {
            std::vector<std::string> rows;
            menu_dump_rows = &rows;
            menu_frame(menu);
            menu_dump_rows = nullptr;
            last = std::move(rows);
        });
    };
    const auto until_row = [&](const std::string& row) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!has(last, row) && std::chrono::steady_clock::now() < deadline) {
            window(1);
        }
        ASSERT_TRUE(has(last, row)) << joined(last);
        // A few frames more once the row is there, so that layout, scrolling and focus settle
        // before positions are measured.
        window(3);
    };
    const fs::path shots = shots_folder(folder_.path());
    // `whole` lists texts that must be in view uncut. `paths` may be shortened, as long as the cut
    // is visible; path_shown() answers with an empty string when that holds.
    const auto expect_fits = [&](const std::string& name, const std::vector<std::string>& whole,
                                 const std::vector<std::string>& paths) {
        SCOPED_TRACE(name);
        EXPECT_EQ(menu_content()->Scroll.y, 0.0f) << "the page opens at its top";
        EXPECT_EQ(joined(overlapping_texts(shown)), "") << "texts over texts";
        for (const std::string& text : whole) {
            EXPECT_TRUE(shows_whole(shown, text)) << "not whole in view: " << text;
        }
        for (const std::string& path : paths) {
            EXPECT_EQ(path_shown(shown, path), "") << path;
        }
        ASSERT_TRUE(shown.focused.has_value());
        EXPECT_TRUE(shown.focused->whole) << "the focused " << shown.focused->text << " is cut";
        shell_->capture_window((shots / (name + ".bmp")).string());
        window(1);
    };
    const auto press = [&](SDL_Scancode scancode) {
        // Key down and key up go in separate frames, so the interface sees one full press.
        push_key(scancode, true);
        window(1);
        push_key(scancode, false);
        window(1);
    };
    int pages = 0;
    for (int scale : {1, 2}) {
        SDL_SetWindowSize(shell_->window(), 480 * scale, 272 * scale);
        // A window manager may apply a new size late, so the test waits for the height before it
        // measures anything.
        ASSERT_EQ(window_size_when(272 * scale).second, 272 * scale);
        const std::string x = "x" + std::to_string(scale) + " texture pack ";
        SCOPED_TRACE(x);
        window(2);
        // The row takes the focus as the arrow keys would give it.
        run_frames(1, [&] {
            // An item's id is derived from its label and its window, so it has to be asked of the
            // content window. The highlight is switched on as well, because focus set from code
            // would not show it as arrow keys do.
            if (ImGuiWindow* content = menu_content()) {
                ImGui::SetFocusID(content->GetID("Import texture pack\xE2\x80\xA6"), content);
                ImGui::GetCurrentContext()->NavDisableHighlight = false;
            }
            menu_frame(menu);
        });
        press(SDL_SCANCODE_RETURN);
        window(2);
        ASSERT_TRUE(texture_pack_screen_browsing());
        expect_fits(x + "browser", {"Home", downloads.string()}, {});
        EXPECT_GE(whole_below(shown, downloads.string(),
                              {"Import from this folder", "Parent folder", "packs a", "packs b", "packs c"}),
                  3)
            << "three rows of the list whole";

        layer().dropped_file = pack;
        until_row("Choose another folder");
        expect_fits(x + "review", {"Import texture pack", "From ", "The folder holds textures.ini."}, {});
        // The first pass installs the pack, so the second finds one in place and meets the other
        // label. The focus is expected on the copy row either way, which is why Return starts the
        // copy below.
        const bool replacing = has(last, "Copy and replace");
        ASSERT_EQ(shown.focused->text, replacing ? "Copy and replace" : copy_label());

        press(SDL_SCANCODE_RETURN);
        // The copy ends and the result page comes in the menu window itself.
        until_row("Done");
        expect_fits(x + "result", {"Import texture pack", "Installed", "3 textures, 1 image missing"},
                    {release_.string()});
        EXPECT_EQ(shown.focused->text, "Done");
        press(SDL_SCANCODE_RETURN);
        ASSERT_FALSE(texture_pack_screen_open());
        // Counts the three pages of the first size alone, to match the line printed at the end.
        pages += scale == 1 ? 3 : 0;
    }
    record_shown_for_tests(nullptr);
    std::cout << "[layout] " << pages << " pages of the texture-pack screen at x1\n";
}

TEST_F(TexturePackScreen, AFailedInstallLeavesTheOldPackAndTheSettings) {
    write_pack(release_, {"old.png"}, 1);
    // A plain file where the backup folder belongs makes moving the old pack fail. The new pack
    // has been copied by then, so the test covers the cleanup of a late failure.
    write_text(root_ / ".backup", "a file where the backups go");
    const fs::path pack = packs_.path() / "new";
    write_pack(pack, {"a.png"}, 1);
    START_RENDERER_OR_SKIP();
    current().texture_pack_folder = "/somewhere/else";
    review(pack);
    testing::internal::CaptureStdout();
    press_row("Copy and replace");
    // The old image present, the new one absent and the folder setting unchanged together prove
    // that the failure was undone or stopped before any lasting change.
    const std::vector<std::string> result = until("Done");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has_prefix(result, "Not imported (cannot move the installed pack to ")) << joined(result);
    EXPECT_TRUE(has(result, "Nothing changed: the pack in use before is still in place."));
    EXPECT_NE(out.find("[texpack] import failed: cannot move the installed pack to "), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(release_ / "old.png"));
    EXPECT_FALSE(fs::exists(release_ / "a.png"));
    EXPECT_EQ(current().texture_pack_folder, "/somewhere/else");
    EXPECT_FALSE(renderer()->texture_pack_held()) << "the hold is released all the same";
    for (const auto& entry : fs::directory_iterator(root_)) {
        EXPECT_NE(entry.path().filename().string().rfind(".incomplete-", 0), 0u) << entry.path();
    }
}

TEST_F(TexturePackScreen, CancellingALargeCopyCopiesNothingAndTheMenuStaysOpenMeanwhile) {
    const fs::path pack = packs_.path() / "large";
    // Enough files for the copy to still be running after the menu frames below, so that there is
    // something left to cancel.
    write_large_pack(pack, 20000);
    START_RENDERER_OR_SKIP();
    const std::vector<std::string> shown = review(pack);
    EXPECT_TRUE(has_prefix(shown, "Images (20002 of 20003 files, ")) << joined(shown);

    press_row(copy_label());
    ASSERT_TRUE(texture_pack_import_busy());
    // The menu itself, on the Video tab: neither its toggle nor a back
    // request on another tab closes it while the copy runs.
    MenuState menu = fresh_menu_state(true);
    menu.dump_tab = -1;
    bool open = true;
    // menu_frame() stands first in the condition so that the frame is drawn even if `open` is
    // already false. Once false, `open` stays false, so a close in any of these frames is
    // remembered.
    run_frames(1, [&] { open = menu_frame(menu) && open; });
    layer().menu_toggle = true;
    run_frames(1, [&] { open = menu_frame(menu) && open; });
    EXPECT_TRUE(open) << "the toggle is ignored during the copy";
    menu.tab = 1;
    menu.tab_changed = true;
    run_frames(1, [&] { open = menu_frame(menu) && open; });
    layer().back = true;
    run_frames(2, [&] { open = menu_frame(menu) && open; });
    EXPECT_TRUE(open) << "back on another tab does not close it either";
    // Guards the two checks above: had the copy already ended, they would say nothing about a menu
    // held open by it.
    ASSERT_TRUE(texture_pack_import_busy()) << "20,000 files are not copied in a few frames";

    // Back on the copying page asks for a cancel. The row goes disabled at once, while the task
    // ends on its own and the result page comes later.
    back_ = true;
    const std::vector<std::string> cancelling = rows();
    EXPECT_TRUE(has(cancelling, std::string("Cancelling") + kEllipsis + " (disabled)")) << joined(cancelling);
    const std::vector<std::string> result = until("Done");
    EXPECT_TRUE(has(result, "Not imported (Cancelled)")) << joined(result);
    EXPECT_FALSE(fs::exists(release_));
    for (const auto& entry : fs::directory_iterator(root_)) {
        EXPECT_NE(entry.path().filename().string().rfind(".incomplete-", 0), 0u) << entry.path();
    }
    // The same request that was ignored above now closes the menu, which shows that the running
    // copy was what held it open.
    layer().menu_toggle = true;
    run_frames(1, [&] { open = menu_frame(menu) && open; });
    EXPECT_FALSE(open) << "after the copy the toggle closes the menu";
}

TEST_F(TexturePackScreen, ALinkToAnOutsideFileBringsNothingIn) {
    const fs::path pack = packs_.path() / "linked";
    // Names two images but writes just a.png, leaving the path of the second free for the link.
    write_pack(pack, {"a.png", "secret.png"}, 1);
    write_text(packs_.path() / "outside" / "secret.png", png_bytes(7));
    fs::create_symlink(packs_.path() / "outside" / "secret.png", pack / "secret.png");
    START_RENDERER_OR_SKIP();
    const std::vector<std::string> shown = review(pack);
    // The link's target exists and is a real PNG, yet the name counts as missing and the link is
    // not counted as a file: one image and textures.ini make two.
    EXPECT_TRUE(has(shown, "Missing images (1 (secret.png))")) << joined(shown);
    EXPECT_TRUE(has_prefix(shown, "Images (1 of 2 files, ")) << joined(shown);
    press_row(copy_label());
    until("Done");
    EXPECT_TRUE(fs::exists(release_ / "a.png"));
    // symlink_status() looks at the link itself. A plain exists() follows it and would miss a
    // copied link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(release_ / "secret.png"))) << "nothing from outside the pack";
}

TEST_F(TexturePackScreen, GoingBackAndChoosingAnotherFolderNeverWaitsForTheEarlierReview) {
    const fs::path slow = packs_.path() / "slow";
    const fs::path quick = packs_.path() / "quick";
    write_pack(slow, {"a.png"}, 1);
    write_pack(quick, {"a.png", "b.png"}, 2);
    // The hook runs on the review's background task, so the test holds the slow review back with a
    // future and frees it when it chooses. The hook captures copies, as it stays set until
    // TearDown().
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    set_texture_pack_review_hook([slow, released](const fs::path& folder) {
        if (folder == slow) {
            // The limit keeps a failing test from hanging for good. It is longer than the 20 s
            // allowed below, so a frame that did wait for this review would be caught.
            released.wait_for(std::chrono::seconds(30));
        }
    });
    START_RENDERER_OR_SKIP();
    step("Import texture pack\xE2\x80\xA6", SDL_SCANCODE_SPACE);
    focus_.clear();
    layer().dropped_file = slow;
    until("Checking " + slow.string());
    // Goes back to the browser while the first review is still held, which sets it aside instead
    // of ending it.
    back_ = true;
    frames(1, [this] { page(); });
    const auto before = std::chrono::steady_clock::now();
    const std::vector<std::string> shown = review(quick);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20))
        << "the frame did not wait for the review held back";
    EXPECT_TRUE(has(shown, "From " + quick.string())) << joined(shown);
    EXPECT_EQ(texture_pack_reviews_set_aside(), 1u) << "the earlier review still runs, set aside";
    release.set_value();
    // A review set aside is cleared away by later frames once its task has ended, so frames have
    // to run after the release; 200 is just a limit.
    for (int i = 0; i < 200 && texture_pack_reviews_set_aside() != 0; ++i) {
        frames(1, [this] { page(); });
    }
    EXPECT_EQ(texture_pack_reviews_set_aside(), 0u);
    EXPECT_TRUE(has(rows(), "From " + quick.string())) << "the earlier review's result is dropped";
}

TEST_F(TexturePackScreen, AReviewThatThrowsShowsTheFolderAsNotCheckable) {
    const fs::path pack = packs_.path() / "pack";
    write_pack(pack, {"a.png"}, 1);
    // Thrown on the background task, the exception must reach the page as a text and not end the
    // program; its message becomes the end of the row and of the log line.
    set_texture_pack_review_hook([](const fs::path&) { throw std::runtime_error("the disk went away"); });
    START_RENDERER_OR_SKIP();
    testing::internal::CaptureStdout();
    const std::vector<std::string> shown = review(pack);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(shown, "This folder cannot be checked: the disk went away")) << joined(shown);
    EXPECT_FALSE(has(shown, "Use it where it is"));
    EXPECT_NE(out.find("[texpack] import from " + pack.string() + ": cannot be checked: the disk went away\n"),
              std::string::npos)
        << out;
}

TEST_F(TexturePackScreen, OpenTheTexturesFolderCreatesItAndHandsItsAddressToTheFileManager) {
    // Set up before the button is pressed and kept until the check, so the request goes to the
    // stub and no real file manager opens.
    const test_support::FileManagerStub file_manager(home_.path(), environment_);
    START_RENDERER_OR_SKIP();
    press_row("Open the textures folder");
    // Nothing earlier in this test creates the folder, so its presence shows that the button made
    // it before handing it on.
    EXPECT_TRUE(fs::is_directory(root_));
    EXPECT_EQ(file_manager.opened(1), std::vector<std::string>{"file://" + root_.string()});
}

}  // namespace
}  // namespace ui_test
