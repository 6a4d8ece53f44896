// The save list dialog that the savedata utility's list requests open: its
// refusal without an interface, and in a window the rows, the question
// before a stored save is overwritten, the pick, its outcome and the close
// callback, driven by the input script's keys.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/scoped_process_state.h"
#include "ui/layer.h"
#include "ui/save_list.h"
#include "ui/save_screens.h"
#include "ui_fixture.h"

namespace ui_test {
namespace {

using kelvane::ui::SaveListEntry;
using kelvane::ui::SaveListMode;
using kelvane::ui::SaveListOutcome;
using kelvane::ui::SaveListRequest;

SaveListEntry stored(const std::string& name) {
    SaveListEntry entry;
    entry.name = name;
    entry.exists = true;
    entry.title = "Title " + name;
    entry.savedata_title = "Slot " + name;
    entry.date = "2026/01/02   03:04";
    entry.size_kb = 5;
    return entry;
}

SaveListEntry free_slot(const std::string& name) {
    SaveListEntry entry;
    entry.name = name;
    return entry;
}

struct Record {
    std::vector<size_t> picks;
    std::vector<std::optional<size_t>> closes;
};

SaveListRequest request_of(SaveListMode mode, std::vector<SaveListEntry> entries, size_t focus, Record& record) {
    SaveListRequest request;
    request.mode = mode;
    request.entries = std::move(entries);
    request.focus = focus;
    request.pick = [&record, mode](size_t row) {
        record.picks.push_back(row);
        SaveListOutcome outcome;
        outcome.ok = true;
        outcome.message = mode == SaveListMode::Save ? "Save completed." : "Load completed.";
        if (mode == SaveListMode::Save) {
            outcome.entry = stored("NEW");
        }
        return outcome;
    };
    return request;
}

TEST(SaveList, ShowsNothingWithoutAnInterfaceOrRows) {
    kelvane::ui::Layer::get().shell = nullptr;
    Record record;
    bool called = false;
    EXPECT_FALSE(kelvane::ui::open_game_save_list(request_of(SaveListMode::Load, {stored("A")}, 0, record),
                                                  [&](std::optional<size_t>) { called = true; }));
    EXPECT_FALSE(kelvane::ui::save_list_open());
    kelvane::ui::cancel_save_list();
    EXPECT_FALSE(called);
    EXPECT_STREQ(kelvane::ui::save_list_mode_label(SaveListMode::Delete), "Delete");

    // The saves and texture-pack screens are not there yet.
    EXPECT_FALSE(kelvane::ui::save_screen(false));
    EXPECT_FALSE(kelvane::ui::save_screen_open());
    EXPECT_FALSE(kelvane::ui::take_restart_request());
    EXPECT_FALSE(kelvane::ui::texture_pack_screen(true));
    EXPECT_FALSE(kelvane::ui::texture_pack_screen_open());
    EXPECT_FALSE(kelvane::ui::texture_pack_import_busy());
}

class SaveListWindow : public WindowedLayer {
protected:
    // Guest frames, as the display flip runs them, until the list closes;
    // the window is captured into `capture` at the third when one is named.
    void run_while_open(int frames, const std::filesystem::path& capture = {}) {
        for (int frame = 0; frame < frames && kelvane::ui::save_list_open(); ++frame) {
            if (frame == 2 && !capture.empty()) {
                shell_->capture_window(capture.string());
            }
            layer().overlay_frame();
            present_red();
            EXPECT_TRUE(shell_->pump_events());
        }
        EXPECT_FALSE(kelvane::ui::save_list_open());
    }
};

TEST_F(SaveListWindow, PicksTheRowAKeyPressConfirms) {
    environment_.set("VESK_INPUT_SCRIPT", "3: key Up;9: key Return;15: key Return");
    START_RENDERER_OR_SKIP();
    Record record;
    std::string out;
    {
        test_support::Captured cout(std::cout);
        ASSERT_TRUE(kelvane::ui::open_game_save_list(
            request_of(SaveListMode::Load, {stored("A"), stored("B"), stored("C")}, 7, record),
            [&](std::optional<size_t> row) { record.closes.push_back(row); }));
        out = cout.str();
    }
    EXPECT_NE(out.find("[ui] save list open: Load, 3 rows, on \"C\"\n"), std::string::npos) << out;
    EXPECT_TRUE(layer().interactive);
    const std::filesystem::path path = folder_ / "save_list.bmp";
    run_while_open(40, path);
    // The cursor started on the last row (the focus asked for lies past
    // it) and went up one.
    EXPECT_EQ(record.picks, std::vector<size_t>{1});
    EXPECT_EQ(record.closes, (std::vector<std::optional<size_t>>{1}));
    EXPECT_FALSE(layer().interactive) << "the game has its input back";

    const test_support::BmpPicture picture = test_support::read_bmp(path);
    ASSERT_EQ(picture.width, 960u);
    // The game dimmed by the backdrop, the panel in ink.
    EXPECT_GT(picture.at(10, 10)[0], 60);
    EXPECT_LT(picture.at(10, 10)[0], 120);
    EXPECT_LT(picture.at(480, 272)[0], 60);
}

TEST_F(SaveListWindow, AsksBeforeOverwritingAndBacksOutWithEscape) {
    // Return on the stored row asks; Return on "Yes" saves; Return on the
    // outcome closes. The second list is left with Esc.
    environment_.set("VESK_INPUT_SCRIPT", "3: key Return;9: key Return;15: key Return;30: key Escape");
    START_RENDERER_OR_SKIP();
    Record record;
    ASSERT_TRUE(kelvane::ui::open_game_save_list(
        request_of(SaveListMode::Save, {stored("A"), free_slot("B")}, 0, record),
        [&](std::optional<size_t> row) { record.closes.push_back(row); }));
    run_while_open(25);
    EXPECT_EQ(record.picks, std::vector<size_t>{0});
    EXPECT_EQ(record.closes, (std::vector<std::optional<size_t>>{0}));

    ASSERT_TRUE(kelvane::ui::open_game_save_list(
        request_of(SaveListMode::Delete, {stored("A")}, 0, record),
        [&](std::optional<size_t> row) { record.closes.push_back(row); }));
    run_while_open(30);
    EXPECT_EQ(record.picks, std::vector<size_t>{0});
    EXPECT_EQ(record.closes, (std::vector<std::optional<size_t>>{0, std::nullopt}));

    // A cancel of an open list calls its callback once, without a row.
    ASSERT_TRUE(kelvane::ui::open_game_save_list(
        request_of(SaveListMode::Load, {stored("A")}, 0, record),
        [&](std::optional<size_t> row) { record.closes.push_back(row); }));
    kelvane::ui::cancel_save_list();
    kelvane::ui::cancel_save_list();
    EXPECT_EQ(record.closes.size(), 3u);
    EXPECT_EQ(record.closes.back(), std::nullopt);
}

}  // namespace
}  // namespace ui_test
