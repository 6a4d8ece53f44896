// The savedata utility's list requests: the candidates, the input script's
// answers, the defaults when no dialog can be shown, and the dialog that
// stays open across the game's polls and hands its result over when it
// closes. A fake dialog stands in for the interface behind the hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "savedata_request_fixture.h"

namespace savedata_test {
namespace {

namespace fs = std::filesystem;
using namespace kelvane::savedata;
using kelvane::ui::SaveListMode;
using kelvane::ui::SaveListRequest;

constexpr uint32_t kNameList = kScratch;
// Begins right after the 0x400 bytes that put_list_request clears for the names, so filling in a
// name list cannot wipe the new-data block.
constexpr uint32_t kNewData = kScratch + 0x400;
constexpr uint32_t kIcon = kScratch + 0x500;

// Plays the user's side of the save list: the open hook stores the request and its closing
// callback here, and the test then picks rows through request->act and ends the list with close.
// The installed hooks hold a pointer to this object, so it must stay at one address while they may
// be called.
struct FakeDialog {
    std::deque<std::string> answers;
    bool opens = true;
    std::optional<SaveListRequest> request;
    kelvane::ui::SaveListClosed closed;
    int cancels = 0;

    void install() {
        set_save_list_hooks({[this](SaveListRequest r, kelvane::ui::SaveListClosed c) {
                                 if (!opens) {
                                     return false;
                                 }
                                 request = std::move(r);
                                 closed = std::move(c);
                                 return true;
                             },
                             [this] {
                                 // A cancel is counted even with no list open, but the callback
                                 // runs just when one is held. closed is emptied before the call,
                                 // so a callback that leads back here finds nothing left to close.
                                 ++cancels;
                                 if (kelvane::ui::SaveListClosed c = std::move(closed)) {
                                     closed = nullptr;
                                     c(std::nullopt);
                                 }
                             },
                             [this]() -> std::optional<std::string> {
                                 // An empty queue means the script gives no answer. Answers leave
                                 // from the front, so a queue that is empty after a request shows
                                 // that the request asked for one.
                                 if (answers.empty()) {
                                     return std::nullopt;
                                 }
                                 std::string a = answers.front();
                                 answers.pop_front();
                                 return a;
                             }});
    }

    // Ends the list as the user would: row is the entry it closed on, and nullopt means backed
    // out. A list must be open, because the callback is called without a check.
    void close(std::optional<size_t> row) {
        kelvane::ui::SaveListClosed c = std::move(closed);
        closed = nullptr;
        c(row);
    }
};

class SaveListRequests : public SavedataRequestTest {
protected:
    fs::path folder(const std::string& name) const { return stick.path() / "PSP" / "SAVEDATA" / (kGame + name); }

    // A stored save of the game whose PARAM.SFO was written `age` hours ago.
    void store(const std::string& name, int age, std::vector<uint8_t> data = {1, 2, 3}) {
        SaveFiles files;
        files.game_name = kGame;
        files.save_name = name;
        files.file_name = "DATA.BIN";
        SaveContents contents;
        contents.data = std::move(data);
        contents.title = "Title " + name;
        contents.savedata_title = "Slot " + name;
        contents.detail = "Detail " + name;
        std::string message;
        ASSERT_TRUE(write_save(stick.path(), files, contents, message)) << message;
        // The age is set after write_save, since writing the file would stamp it with the current
        // time. This time decides which save counts as the newest.
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(age);
        fs::last_write_time(folder(name) / "PARAM.SFO", when);
    }

    void reset_saves() { fs::remove_all(stick.path() / "PSP"); }

    // The request with the save-name list `names`.
    void put_list_request(uint32_t mode, const std::vector<std::string>& names, const std::string& save_name = "") {
        put_request(mode, save_name);
        r().memory.zero(kNameList, 0x400);
        for (size_t i = 0; i < names.size(); ++i) {
            // Names lie in slots of 20 bytes: the third, at index 2, starts 40 bytes into the
            // list.
            put_text(kNameList + 20 * static_cast<uint32_t>(i), names[i]);
        }
        r().memory.store32(kRequest + field::save_name_list, names.empty() ? 0 : kNameList);
        // Preset to a value the tests can recognise: as long as the field reads 0x55, the request
        // has not been given a result.
        r().memory.store32(kRequest + field::result, 0x55);
    }

    std::string save_name() { return r().memory.read_c_string(kRequest + field::save_name, 20); }

    FakeDialog dialog;
};

// Candidates A (stored), B (free) and C (stored, written later than A).
TEST_F(SaveListRequests, TakesTheScriptsAnswerOverStoredFreeStored) {
    struct Case {
        uint32_t mode;
        const char* answer;
        uint32_t result;
        const char* taken;  // the save name written back; "" for none
        const char* line;
        bool equal_times = false;
    };
    // Numbers count from 0 over the list as the game gave it, the free B included: "2" is C and
    // "3" lies past the end. An answer the mode cannot use, such as B for a load, falls back to
    // the default, here C as the newest save. For a delete with no save named the default is to
    // cancel, so "1", the free B, ends with result 1.
    const Case cases[] = {
        {4, "2", 0, "C", "[savedata] LISTLOAD: the script's answer \"2\": C\n"},
        {4, "3", 0, "C", "the script's answer \"3\" names no entry this list can take; answering as without one\n"},
        {4, "B", 0, "C", "[savedata] LISTLOAD: the script's answer \"B\" names no entry this list can take"},
        {4, "free", 0, "C", "[savedata] LISTLOAD: the script's answer \"free\" names no entry"},
        {4, "newest", 0, "C", "[savedata] LISTLOAD: the script's answer \"newest\": C\n"},
        {4, "newest", 0, "A", "[savedata] LISTLOAD: the script's answer \"newest\": A\n", true},
        {4, "cancel", 1, "", "[savedata] LISTLOAD: the script's answer \"cancel\": cancel\n"},
        {5, "B", 0, "B", "[savedata] LISTSAVE: the script's answer \"B\": B\n"},
        {5, "free", 0, "B", "[savedata] LISTSAVE: the script's answer \"free\": B\n"},
        {5, "0", 0, "A", "[savedata] LISTSAVE: the script's answer \"0\": A\n"},
        {6, "C", 0, "C", "[savedata] LISTDELETE: the script's answer \"C\": C\n"},
        {6, "1", 1, "", "[savedata] LISTDELETE: no save named; cancelled, nothing deleted\n"},
    };
    // With the list refusing to open, an unusable answer has to end in the default rather than in
    // a dialog waiting for a pick.
    dialog.opens = false;
    dialog.install();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.answer);
        reset_saves();
        store("A", c.equal_times ? 1 : 3);
        store("C", 1);
        if (c.equal_times) {
            // Two calls to store read the clock at different moments, so equal ages would still
            // give slightly different times. Copying A's time makes a real tie, which goes to A,
            // the earlier in the list.
            fs::last_write_time(folder("C") / "PARAM.SFO", fs::last_write_time(folder("A") / "PARAM.SFO"));
        }
        put_list_request(c.mode, {"A", "B", "C"});
        dialog.answers = {c.answer};
        const std::string err = capture_err([&] { EXPECT_EQ(run_request(), c.result); });
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_TRUE(dialog.answers.empty()) << "the answer is used up";
        if (*c.taken != 0) {
            EXPECT_EQ(save_name(), c.taken);
        }
        // B's folder may appear just when a LISTSAVE took B, and C's may vanish just when a
        // LISTDELETE took C.
        EXPECT_EQ(fs::exists(folder("B")), c.mode == 5 && std::string(c.taken) == "B");
        EXPECT_EQ(fs::exists(folder("C")), !(c.mode == 6 && std::string(c.taken) == "C"));
    }
}

// The fake dialog is not installed here and no answer is queued, so a request has to settle itself
// from the stored saves, the list and the save name.
TEST_F(SaveListRequests, TakesTheDefaultWithoutADialog) {
    struct Case {
        const char* name;
        uint32_t mode;
        std::vector<std::string> stored;
        std::vector<std::string> list;
        const char* save_name;
        uint32_t result;
        const char* line;  // "" for no line
        std::vector<std::string> left;
    };
    // The default depends on the mode. Loading takes the newest stored save, saving takes the
    // first free slot or cancels when there is none, and deleting acts on the save the game names
    // or cancels. With nothing stored, a load and a delete report their own no-data errors instead
    // of a cancel.
    const Case cases[] = {
        {"one save loads at once", 4, {"A"}, {}, "A", 0, "", {"A"}},
        {"no save to load", 4, {}, {"A", "B"}, "", kErrorLoadNoData, "", {}},
        {"the newest of two", 4, {"A", "C"}, {"A", "C"}, "", 0, "[savedata] LISTLOAD: A, the newest save\n",
         {"A", "C"}},
        {"the first free slot", 5, {}, {"A", "B"}, "", 0, "", {"A"}},
        {"every slot stored", 5, {"A", "B"}, {"A", "B"}, "", 1,
         "[savedata] LISTSAVE: no free slot in the list; cancelled, nothing overwritten\n", {"A", "B"}},
        {"the named save", 6, {"A", "B"}, {"A", "B"}, "B", 0, "[savedata] LISTDELETE: B, the save the game names\n",
         {"A"}},
        {"no save named", 6, {"A", "B"}, {"A", "B"}, "", 1,
         "[savedata] LISTDELETE: no save named; cancelled, nothing deleted\n", {"A", "B"}},
        {"nothing to delete", 6, {}, {"A"}, "A", kErrorDeleteNoData, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_saves();
        // Ages rise in the order of stored, so the first name is the newest: with A and C, A is
        // one hour old and C two, and the load takes A.
        int age = 1;
        for (const std::string& name : c.stored) {
            store(name, age++);
        }
        put_list_request(c.mode, c.list, c.save_name);
        const std::string err = capture_err([&] { EXPECT_EQ(run_request(), c.result); });
        if (*c.line != 0) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
        for (const char* name : {"A", "B", "C"}) {
            const bool left = std::find(c.left.begin(), c.left.end(), name) != c.left.end();
            EXPECT_EQ(fs::exists(folder(name)), left) << name;
        }
    }
}

TEST_F(SaveListRequests, DeleteWithoutANameOffersEveryFolderLongerThanTheGameName) {
    store("", 1);
    // B is stored before A and is an hour newer, yet the list must show A first, so neither age
    // nor the order of writing may decide the rows.
    store("B", 2);
    store("A", 3);
    fs::create_directories(stick.path() / "PSP" / "SAVEDATA" / "OTHERGAME1");
    dialog.install();
    for (const char* name : {"<>", ""}) {
        SCOPED_TRACE(name);
        put_list_request(7, {}, name);
        const std::string err = capture_err([&] { EXPECT_EQ(utility("sceUtilitySavedataInitStart", {kRequest}), 0u); });
        ASSERT_TRUE(dialog.request.has_value());
        EXPECT_EQ(dialog.request->mode, SaveListMode::Delete);
        ASSERT_EQ(dialog.request->entries.size(), 2u);
        EXPECT_EQ(dialog.request->entries[0].name, "A");
        EXPECT_EQ(dialog.request->entries[1].name, "B");
        EXPECT_NE(err.find("[savedata] DELETE: the save list is open (2 entries)\n"), std::string::npos) << err;
        EXPECT_EQ(r().memory.load32(kRequest + field::result), 0x55u) << "the result waits for the list to close";
        dialog.close(std::nullopt);
    }
    EXPECT_TRUE(fs::exists(folder("")));
}

TEST_F(SaveListRequests, NamesTheStoreRefusesAreNotOffered) {
    env.set("VESK_TRACE_SAVEDATA", "1");
    put_list_request(5, {"../X", "A/B", "C\\D", "OK"});
    const std::string err = capture_err([&] { EXPECT_EQ(run_request(), 0u); });
    EXPECT_NE(err.find(" list=[\"OK\"]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[savedata] LISTSAVE list: OK (free)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[savedata] LISTSAVE: OK, the first free slot\n"), std::string::npos) << err;
    std::vector<std::string> folders;
    // Walks the whole stick rather than the save root, so a folder made elsewhere on the stick by
    // following one of the refused names would be found too.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(stick.path())) {
        if (entry.is_directory()) {
            folders.push_back(fs::relative(entry.path(), stick.path()).string());
        }
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"PSP", "PSP/SAVEDATA", "PSP/SAVEDATA/QRZX31740OK"}));
}

TEST_F(SaveListRequests, HandsTheResultOverOnThePollAfterTheListCloses) {
    struct Case {
        const char* name;
        uint32_t mode;
        std::vector<size_t> picks;
        std::optional<size_t> closed_on;
        uint32_t result;
    };
    // The result is that of the last pick, unless the user backs out. In the third case row 1 is
    // C: the first pick deletes it, the second finds nothing, and closing hands over
    // kErrorDeleteNoData. Backing out gives 1 even though the load before it went through.
    const Case cases[] = {
        {"a load", 4, {0}, 0, 0},
        {"backed out after a pick", 4, {0}, std::nullopt, 1},
        {"the last of two picks", 6, {1, 1}, 1, kErrorDeleteNoData},
        {"a save into the free slot", 5, {1}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_saves();
        // The request state outlives a case, so it is reset here. The reset also clears the
        // memory-stick folder, which has to be set again before the request.
        request_state() = {};
        request_state().memory_stick = stick.path();
        store("A", 1, std::vector<uint8_t>(30, 0xAB));
        store("C", 3);
        dialog = {};
        dialog.install();
        put_list_request(c.mode, {"A", "B", "C"});
        r().memory.store32(kRequest + field::button_swap, 1);
        r().memory.store32(kRequest + field::new_data, kNewData);
        // The new-data block starts with the address of the icon, and the two words after it both
        // hold 4, the icon's length. The list is to show this icon on the free slot.
        r().memory.store32(kNewData, kIcon);
        r().memory.store32(kNewData + 4, 4);
        r().memory.store32(kNewData + 8, 4);
        r().memory.copy_in(kIcon, std::vector<uint8_t>{0x89, 'P', 'N', 'G'});

        std::string err = capture_err([&] { EXPECT_EQ(utility("sceUtilitySavedataInitStart", {kRequest}), 0u); });
        ASSERT_TRUE(dialog.request.has_value()) << err;
        const SaveListRequest& list = *dialog.request;
        EXPECT_TRUE(list.cross_confirms);
        if (c.mode == 5) {
            ASSERT_EQ(list.entries.size(), 3u);
            EXPECT_EQ(list.mode, SaveListMode::Save);
            EXPECT_EQ(list.focus, 1u) << "the first free slot";
            EXPECT_FALSE(list.entries[1].exists);
            EXPECT_EQ(list.entries[1].icon_png, (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
        } else {
            ASSERT_EQ(list.entries.size(), 2u);
            EXPECT_EQ(list.focus, c.mode == 4 ? 0u : 0u);
            EXPECT_EQ(list.entries[0].title, "Title A");
            EXPECT_EQ(list.entries[0].save_title, "Slot A");
            EXPECT_EQ(list.entries[0].detail, "Detail A");
            // PARAM.SFO takes 4912 bytes and the data 30, together 4942 or about 4.8 KB, which
            // gives 4 when rounded down.
            EXPECT_EQ(list.entries[0].size_kb, 4u);
            EXPECT_TRUE(std::regex_match(list.entries[0].date, std::regex(R"(\d{4}-\d{2}-\d{2}   \d{2}:\d{2})")))
                << "written as the saves screen writes dates: " << list.entries[0].date;
        }
        EXPECT_EQ(utility("sceUtilitySavedataGetStatus", {}), 1u);
        EXPECT_EQ(utility("sceUtilitySavedataGetStatus", {}), 2u);
        EXPECT_EQ(utility("sceUtilitySavedataUpdate", {}), 0u);
        EXPECT_EQ(utility("sceUtilitySavedataGetStatus", {}), 2u);
        for (const size_t row : c.picks) {
            // act runs the operation at once, with the list still open. Of the modes tried here
            // only a save returns an updated row, because the free slot has become a stored save.
            const kelvane::ui::SaveListOutcome outcome = list.act(row);
            EXPECT_EQ(outcome.updated.has_value(), c.mode == 5);
            if (c.mode == 5) {
                EXPECT_TRUE(outcome.updated->exists);
                EXPECT_EQ(outcome.message, "Save completed.");
            }
        }
        // A pick alone leaves the game's result field untouched; it is filled in by the first poll
        // after the list has closed. That poll still answers 2 and the one after it 3, so the
        // result is in place before the game sees the end.
        EXPECT_EQ(r().memory.load32(kRequest + field::result), 0x55u);
        dialog.close(c.closed_on);
        err = capture_err([&] { EXPECT_EQ(utility("sceUtilitySavedataGetStatus", {}), 2u); });
        EXPECT_EQ(r().memory.load32(kRequest + field::result), c.result);
        EXPECT_NE(err.find("[savedata] the save list closed: result " + ambrel::hex32(c.result) + "\n"), std::string::npos)
            << err;
        EXPECT_EQ(utility("sceUtilitySavedataGetStatus", {}), 3u);
        EXPECT_EQ(utility("sceUtilitySavedataShutdownStart", {}), 0u);
        EXPECT_EQ(dialog.cancels, 0);
    }
}

TEST_F(SaveListRequests, AnOpenListIsCancelledByTheNextInitStartOrShutdown) {
    store("A", 1);
    store("C", 2);
    dialog.install();
    for (const char* function : {"sceUtilitySavedataInitStart", "sceUtilitySavedataShutdownStart"}) {
        SCOPED_TRACE(function);
        put_list_request(4, {"A", "C"});
        utility("sceUtilitySavedataInitStart", {kRequest});
        ASSERT_TRUE(static_cast<bool>(dialog.closed));
        // The second request gets its own address, so whatever it writes cannot hide a change to
        // the first request's result field.
        put_request(11, "", kScratch + 0x1000);
        const int cancels = dialog.cancels;
        const std::string err = capture_err([&] { utility(function, {kScratch + 0x1000}); });
        EXPECT_EQ(dialog.cancels, cancels + 1);
        EXPECT_NE(err.find("[savedata] the save list was still open; closed as cancelled\n"), std::string::npos)
            << err;
        EXPECT_EQ(r().memory.load32(kRequest + field::result), 0x55u) << "the earlier request gets no result";
        EXPECT_FALSE(request_state().list_open);
    }
}

TEST_F(SaveListRequests, PickMessagesFollowTheOperationsResult) {
    store("A", 1);
    store("C", 2);
    dialog.install();
    put_list_request(4, {"A", "C"});
    utility("sceUtilitySavedataInitStart", {kRequest});
    ASSERT_TRUE(dialog.request.has_value());
    EXPECT_EQ(dialog.request->act(0).message, "Load completed.");
    // The row was offered when the list opened, but the pick looks at the files again: with
    // DATA.BIN gone it reports no save data.
    fs::remove(folder("C") / "DATA.BIN");
    EXPECT_EQ(dialog.request->act(1).message, "There is no save data.");
    // Clearing the buffer address after the list opened makes a load fail that worked before, so a
    // pick goes by the request's memory at the time it runs.
    r().memory.store32(kRequest + field::buf, 0);
    const kelvane::ui::SaveListOutcome failed = dialog.request->act(0);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message, "The save data could not be loaded.");
}

}  // namespace
}  // namespace savedata_test
