// The sceUtility dialogs under a kit guest program that walks them as a game
// does, in a run without a window: the keyboard answers at once from the
// game's initial text or the name setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "config/store.h"
#include "system/msg_dialog.h"
#include "system/osk.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/stub_shell.h"
#include "tests/system/system_fixture.h"
#include "ui/layer.h"
#include "ui/text_entry.h"

namespace system_test {
namespace {

using test_support::Captured;

constexpr uint32_t kBusy = 0x80110001;

// The fields of one keyboard run the program keeps (struct OskRun).
constexpr uint32_t kRunWords = 31;
constexpr uint32_t kPolls = 8;

class UtilityDialogs : public SystemTest {
protected:
    void SetUp() override {
        env.set("VESK_DATA_DIR", data.path().string()).set("VESK_OSK_TEXT", std::nullopt)
            .set("VESK_OSK_MODE", std::nullopt).set("VESK_TRACE_OSK", std::nullopt)
            .set("VESK_TRACE_SAVEDATA", std::nullopt);
        kelvane::settings::reset_store_for_tests();
        kelvane::osk_dialog() = {};
        kelvane::utility_dialog_status() = {};
        kelvane::ui::Layer::get().shell = nullptr;
        SystemTest::SetUp();
    }

    void TearDown() override {
        kelvane::settings::reset_store_for_tests();
        SystemTest::TearDown();
    }

    void register_groups(kelvane::HleRegistrar& groups) override {
        SystemTest::register_groups(groups);
        kelvane::register_utility(groups);
    }

    uint32_t run_word(int run, uint32_t index) const { return word("osk_runs", run * kRunWords + index); }
    std::vector<uint32_t> run_words(int run, uint32_t first, uint32_t count) const {
        std::vector<uint32_t> values;
        for (uint32_t i = 0; i < count; ++i) {
            values.push_back(run_word(run, first + i));
        }
        return values;
    }
    // The output buffer's UTF-16 units.
    std::vector<uint16_t> output(int run) const {
        std::vector<uint16_t> units;
        const uint32_t base = symbols.address("osk_runs") + 4 * (run * kRunWords + 25);
        for (uint32_t i = 0; i < 12; ++i) {
            units.push_back(runtime->memory.load16(base + 2 * i));
        }
        return units;
    }

    test_support::TempFolder data;
    test_support::ScopedEnv env;
};

TEST_F(UtilityDialogs, KeyboardMessageDialogsAndInstallWalkTheirStates) {
    kelvane::settings::current().name = "Kelvane Hero";
    std::string out;
    std::string err;
    {
        Captured cout(std::cout);
        Captured cerr(std::cerr);
        run_program("utility_dialogs");
        out = cout.str();
        err = cerr.str();
    }

    // Keyboard: init, a refused second init and early shutdown, the polls,
    // the state word after each, shutdown, the closing polls and the results.
    const std::vector<uint32_t> plain_polls = {1, 2, 3, 3, 3, 3, 3, 3};
    const std::vector<uint32_t> updated_polls = {1, 3, 3, 3, 3, 3, 3, 3};
    const std::vector<uint32_t> states = {2, 3, 3, 3, 3, 3, 3, 3};
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(run_words(run, 0, 3), (std::vector<uint32_t>{0, kBusy, kBusy}));
        EXPECT_EQ(run_words(run, 3, kPolls), run == 2 ? updated_polls : plain_polls);
        EXPECT_EQ(run_words(run, 3 + kPolls, kPolls), states);
        EXPECT_EQ(run_words(run, 19, 6), (std::vector<uint32_t>{0, 4, 0, 0, 2, 0}));
    }
    const uint16_t x = 0xAAAA;
    EXPECT_EQ(output(0), (std::vector<uint16_t>{'R', 'e', 'n', 0, x, x, x, x, x, x, x, x}));
    // No initial text: the name setting, cut to the output limit of 6.
    EXPECT_EQ(output(1), (std::vector<uint16_t>{'K', 'e', 'l', 'v', 'a', 'n', 0, x, x, x, x, x}));
    // Six units of room: the surrogate pair does not fit after five.
    EXPECT_EQ(output(2), (std::vector<uint16_t>{'a', 'b', 'c', 'd', 'e', 0, x, x, x, x, x, x}));
    EXPECT_NE(out.find("[osk] entered \"Ren\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[osk] entered \"Kelvane Hero\"\n"), std::string::npos) << out;

    // Message dialog: a refused shutdown at 0, init, shutdown during the
    // polls, and the dialog result; the button only in the long record.
    EXPECT_EQ(words("msg_polls", kPolls), (std::vector<uint32_t>{1, 2, 3, 3, 4, 0, 0, 0}));
    EXPECT_EQ(words("msg_results", 12), (std::vector<uint32_t>{kBusy, 0, 0, 0, kBusy, 0, 0, 0, kBusy, 0, 0, 0}));
    EXPECT_EQ(words("msg_buttons", 3), (std::vector<uint32_t>{1, 0x77, 1}));
    EXPECT_EQ(word("msg_polls", 2 * kPolls + 1), 4u);
    EXPECT_NE(err.find("[msgdialog] \"Save your progress?\\nThe old save is lost.\" [yes/no] [default no] -> yes\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[msgdialog] \"Save your progress?\\nThe old save is lost.\" -> ok\n"), std::string::npos);
    EXPECT_NE(err.find("[msgdialog] error 0x80110F01\n"), std::string::npos);
    // Only the third dialog was shut down before it finished.
    EXPECT_EQ(err.find("ShutdownStart before the dialog finished"),
              err.rfind("ShutdownStart before the dialog finished"));
    EXPECT_NE(err.find("[msgdialog] ShutdownStart before the dialog finished\n"), std::string::npos);

    // Install: abort and shutdown at 0, two inits, the polls with an update
    // and an abort, and the successful dialog result.
    EXPECT_EQ(words("install_results", 6), (std::vector<uint32_t>{0, kBusy, 0, 0, 0, 0}));
    EXPECT_EQ(words("install_polls", kPolls), (std::vector<uint32_t>{1, 3, 3, 3, 3, 4, 0, 0}));
}

TEST_F(UtilityDialogs, InstallMessageIsWrittenOncePerProcess) {
    std::string err;
    {
        Captured cerr(std::cerr);
        for (int i = 0; i < 3; ++i) {
            call("sceUtility", "sceUtilityGamedataInstallInitStart", {0});
        }
        err = cerr.str();
    }
    // The fixture may have run the program earlier in this process.
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(kelvane::utility_dialog_status().gamedata_install, 1u);
}

TEST_F(UtilityDialogs, AFreshRegistrationStartsWithEveryDialogClosed) {
    kelvane::osk_dialog().status = 3;
    kelvane::utility_dialog_status() = {2, 2};
    kelvane::register_utility(*registrar);
    EXPECT_EQ(kelvane::osk_dialog().status, 0u);
    EXPECT_EQ(call("sceUtility", "sceUtilityOskGetStatus", {}), 0u);
    EXPECT_EQ(call("sceUtility", "sceUtilityMsgDialogGetStatus", {}), 0u);
    EXPECT_EQ(call("sceUtility", "sceUtilityGamedataInstallGetStatus", {}), 0u);
}

// A window shell stands in for the interface, so the keyboard opens the
// text entry and the answer arrives through the per-frame call.
class EntryShell : public test_support::StubShell {
public:
    bool has_window() override { return true; }
};

struct OskRecord {
    uint32_t params = kScratch;
    uint32_t field = kScratch + 0x100;
    uint32_t description = kScratch + 0x200;
    uint32_t initial = kScratch + 0x300;
    uint32_t output = kScratch + 0x400;
};

TEST_F(UtilityDialogs, KeyboardAnswersThroughTheTextEntry) {
    EntryShell shell;
    kelvane::ui::Layer::get().shell = &shell;
    const OskRecord rec;
    ambrel::GuestMemory& m = r().memory;
    m.zero(kScratch, 0x500);
    m.store32(rec.params, 64);
    m.store32(rec.params + 48, 1);
    m.store32(rec.params + 52, rec.field);
    m.store32(rec.field + 28, rec.description);
    m.store32(rec.field + 32, rec.initial);
    m.store32(rec.field + 36, 11);
    m.store32(rec.field + 40, rec.output);
    m.store16(rec.initial, 'R');
    m.store16(rec.initial + 2, '%');  // refused by the name filter
    m.store16(rec.initial + 4, 'n');

    struct Step {
        std::u16string typed;
        bool cancel;
        uint32_t field_result;
        uint32_t dialog_result;
        std::vector<uint16_t> output;
        const char* log;
    };
    const Step steps[] = {
        {u"ie\n", false, 2, 0, {'R', 'n', 'i', 'e', 0}, "[osk] entered \"Rnie\"\n"},
        {u"x", true, 1, 1, {0xBBBB, 0xBBBB, 0xBBBB, 0xBBBB, 0xBBBB}, "[osk] cancelled\n"},
    };
    for (const Step& step : steps) {
        for (uint32_t i = 0; i < 8; ++i) {
            m.store16(rec.output + 2 * i, 0xBBBB);
        }
        std::string out;
        {
            Captured cout(std::cout);
            ASSERT_EQ(call("sceUtility", "sceUtilityOskInitStart", {rec.params}), 0u);
            ASSERT_TRUE(kelvane::ui::text_input_open());
            EXPECT_EQ(kelvane::ui::text_input_state().request.title, "Enter a name");
            EXPECT_EQ(kelvane::ui::text_input_state().request.max_length, 10u);
            EXPECT_EQ(call("sceUtility", "sceUtilityOskGetStatus", {}), 1u);
            EXPECT_EQ(call("sceUtility", "sceUtilityOskGetStatus", {}), 2u);
            EXPECT_EQ(call("sceUtility", "sceUtilityOskGetStatus", {}), 2u);  // no answer yet
            kelvane::ui::EntryInput input;
            input.typed = step.typed;
            input.back = step.cancel;
            if (!step.cancel) {
                input.typed.pop_back();
                input.keys.push_back(kelvane::ui::EntryKey::enter);
            }
            kelvane::ui::text_input_frame(input);
            EXPECT_FALSE(kelvane::ui::text_input_open());
            EXPECT_EQ(call("sceUtility", "sceUtilityOskGetStatus", {}), 2u);
            EXPECT_EQ(call("sceUtility", "sceUtilityOskGetStatus", {}), 3u);
            EXPECT_EQ(call("sceUtility", "sceUtilityOskShutdownStart", {}), 0u);
            EXPECT_EQ(call("sceUtility", "sceUtilityOskGetStatus", {}), 4u);
            EXPECT_EQ(call("sceUtility", "sceUtilityOskGetStatus", {}), 0u);
            out = cout.str();
        }
        EXPECT_NE(out.find("[osk] on-screen keyboard open, up to 10 characters\n"), std::string::npos) << out;
        EXPECT_NE(out.find(step.log), std::string::npos) << out;
        EXPECT_EQ(m.load32(rec.field + 44), step.field_result);
        EXPECT_EQ(m.load32(rec.params + 28), step.dialog_result);
        EXPECT_EQ(m.load32(rec.params + 56), 0u);
        std::vector<uint16_t> units;
        for (uint32_t i = 0; i < step.output.size(); ++i) {
            units.push_back(m.load16(rec.output + 2 * i));
        }
        EXPECT_EQ(units, step.output);
    }
    kelvane::ui::Layer::get().shell = nullptr;
}

TEST_F(UtilityDialogs, FixedNameSettingAnswersWithoutTheEntry) {
    EntryShell shell;
    kelvane::ui::Layer::get().shell = &shell;
    kelvane::settings::current().name_entry = 1;
    kelvane::settings::current().name = "Line\x01";
    const OskRecord rec;
    ambrel::GuestMemory& m = r().memory;
    m.zero(kScratch, 0x500);
    m.store32(rec.params + 48, 1);
    m.store32(rec.params + 52, rec.field);
    m.store32(rec.field + 36, 11);
    m.store32(rec.field + 40, rec.output);
    std::string out;
    {
        Captured cout(std::cout);
        ASSERT_EQ(call("sceUtility", "sceUtilityOskInitStart", {rec.params}), 0u);
        EXPECT_FALSE(kelvane::ui::text_input_open());
        EXPECT_EQ(call("sceUtility", "sceUtilityOskGetStatus", {}), 1u);
        EXPECT_EQ(call("sceUtility", "sceUtilityOskUpdate", {0}), 0u);
        EXPECT_EQ(call("sceUtility", "sceUtilityOskGetStatus", {}), 3u);
        out = cout.str();
    }
    // The game's own text goes to the log with its control characters
    // written out.
    EXPECT_EQ(out, "[osk] entered \"Line\\x01\"\n");
    EXPECT_EQ(m.load16(rec.output + 8), 1u);
    kelvane::ui::Layer::get().shell = nullptr;
}

}  // namespace
}  // namespace system_test
