// The savedata utility's four functions under a kit guest program that makes
// the direct requests as a game does, and called directly on records put in
// guest memory: the dialog status, the refused requests and the broken saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

#include "made_up_keys.h"
#include "platform/atomic_file.h"
#include "savedata/protection.h"
#include "savedata/save_list_dialog.h"
#include "savedata/savedata_requests.h"
#include "savedata_request_fixture.h"

namespace savedata_test {
namespace {

namespace fs = std::filesystem;
using namespace kelvane::savedata;

// Requests are judged in three places: the words left in guest memory, the files in the
// memory-stick folder and the text on stderr. A parameterised test runs a whole guest program,
// with and without the console's keys, and compares its recorded results with a table in step
// order. The other tests call the functions by name, mostly on a record written by put_request.
// The fixture resets the dialog state and hands over the made-up keys before each test, so a test
// may change either without touching the next.
constexpr uint32_t kP = kRequest;

// The order of the kit program's steps (results[] and returns[]).
const std::vector<uint32_t> kExpectedResults = {
    0, 0, 0, 0,                                 // saves and loads
    0, kErrorSizesNoData,                       // size answers
    0, 0, kErrorLoadParam,                      // LIST
    0, kErrorLoadNoData, kErrorDeleteNoData,    // delete, load, delete again
    kErrorLoadParam, kErrorLoadParam, kErrorLoadParam, kErrorLoadParam, kErrorLoadParam, kErrorLoadParam,
    kErrorLoadParam, kErrorLoadParam, kErrorLoadParam, kErrorLoadParam, kErrorLoadParam,  // modes 12-21, 23
    kErrorLoadParam, kErrorSaveParam, kErrorSaveFailed, kErrorSaveParam,  // bad buf, size, name, icon
    kErrorLoadParam, kErrorDeleteNoData, kErrorDeleteNoData, kErrorLoadParam,  // bad msFree, empty names
    kErrorDeleteNoData,                         // a save that is not there
    0, 0, 0,                                    // "<>", LIST of it, 13-byte game name
    kErrorLoadNoData, kErrorDeleteNoData, kErrorSaveFailed,  // names leading out of the save folder
};

// What differs between a run with the console's keys and one without; the guest program and its
// result table are the same for both.
struct KitCase {
    const char* name;
    // False takes the key table away, and saves are then written plain even when the request gives
    // a game key.
    bool keys;
    // The data file of the save made with the game key, and of one without.
    uint64_t keyed_length;
    // With the keys this is the 100 data bytes and 16 more, 116. The keyed save first rounds 100
    // up to 112, a multiple of 16, which makes 128.
    uint64_t unkeyed_length;
    // PARAM.SFO, the data file and the 24-byte icon of SLOT1, in KB.
    uint32_t slot1_kb;
    // What a load of the keyed save finds: mode 5 keeps its padding.
    uint32_t keyed_loaded;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in KitCase's namespace;
// without it a failure would print the struct as raw bytes.
void PrintTo(const KitCase& c, std::ostream* out) { *out << c.name; }

class SavedataKit : public SavedataRequestTest, public testing::WithParamInterface<KitCase> {};

// InitStart returns 0 even for a refused request: the error goes to the record's result word. That
// is why results[] holds the mixed codes while the matching part of returns[] is all zero.
TEST_P(SavedataKit, AnswersEachDirectRequestOfAGame) {
    const KitCase& c = GetParam();
    // SetUp has already handed over the made-up keys, so this case must drop them before the guest
    // program runs. TearDown puts the program's own table back.
    if (!c.keys) {
        use_keys_for_tests(nullptr);
    }
    env.set("VESK_TRACE_SAVEDATA", "1");
    // The program runs once, and its stderr text is kept so that the memory, folder and log checks
    // below all look at the same run.
    const std::string err = capture_err([&] { run_program("savedata_requests"); });

    EXPECT_EQ(words("results", static_cast<uint32_t>(kExpectedResults.size())), kExpectedResults) << err;
    EXPECT_EQ(words("returns", static_cast<uint32_t>(kExpectedResults.size())),
              std::vector<uint32_t>(kExpectedResults.size(), 0));
    // The table has 38 entries, so index 39 lies past the steps compared above. It is one of the
    // calls whose return value is itself an error.
    EXPECT_EQ(word("returns", 39), kErrorDialogBusy);
    EXPECT_EQ(words("status_walk", 8), (std::vector<uint32_t>{1, 2, 3, 3, 0, 4, 0, kErrorDialogBusy}));

    // The loads: all 100 bytes into the larger buffer, the first 40 into
    // the smaller one; the texts written back within their fields.
    std::vector<uint8_t> data(100);
    // The same pattern as put_request writes, cut to a byte: index 40 gives 283, stored as 27.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    const uint32_t big = symbols.address("load_big");
    EXPECT_EQ(r().memory.load32(big + field::data_size), 100u);
    EXPECT_EQ(bytes(symbols.address("big_buffer"), 100), data);
    // The bytes just past the data must stay zero, which shows that the load wrote no more than
    // the 100 bytes it reports.
    EXPECT_EQ(bytes(symbols.address("big_buffer") + 100, 4), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(r().memory.read_c_string(big + field::title, 128), "Kelvane Test");
    // "Kelvane Test" takes 12 bytes and its terminator is byte 12. Byte 13 must still be 'Z', so
    // writing the text back may not clear the rest of the field.
    EXPECT_EQ(r().memory.load8(big + field::title + 13), 'Z');
    EXPECT_EQ(r().memory.read_c_string(big + field::detail, 1024), "Day 3 at the harbour");
    // The reported size is the number of bytes copied, 40, and not the length of the save, which
    // the log line checked further down gives.
    EXPECT_EQ(r().memory.load32(symbols.address("load_small") + field::data_size), 40u);
    EXPECT_EQ(bytes(symbols.address("small_buffer"), 40), std::vector<uint8_t>(data.begin(), data.begin() + 40));

    // The size answers, byte for byte (the records start out zero).
    const auto le = [](std::initializer_list<uint32_t> words, std::string text, size_t text_field) {
        std::vector<uint8_t> out;
        for (const uint32_t w : words) {
            for (int i = 0; i < 4; ++i) {
                out.push_back(static_cast<uint8_t>(w >> (8 * i)));
            }
        }
        text.resize(text_field, '\0');
        out.insert(out.end(), text.begin(), text.end());
        return out;
    };
    // The three words and the text agree: 0x8000 times 0x8000 is 0x40000000 bytes, which is
    // 0x100000 KB or 1 GB.
    EXPECT_EQ(bytes(symbols.address("ms_free"), 0x14), le({0x8000, 0x8000, 0x100000}, "1 GB", 8));
    // The first part is two words and a text, 16 bytes; the second is one word and a text, 12
    // bytes. Together they fill the 0x1C bytes compared.
    std::vector<uint8_t> needed = le({1, 32}, "32 KB", 8);
    const std::vector<uint8_t> second = le({32}, "32 KB", 8);
    needed.insert(needed.end(), second.begin(), second.end());
    EXPECT_EQ(bytes(symbols.address("utility_data"), 0x1C), needed);
    // The answer starts at 0x24, after the fields that precede it. With the keys SLOT1 holds 4912
    // + 116 + 24 = 5052 bytes, and without them 5036; both round up to 5 KB as one sum, not file
    // by file.
    std::vector<uint8_t> used = le({1, c.slot1_kb}, std::to_string(c.slot1_kb) + " KB", 8);
    const std::vector<uint8_t> used_second = le({c.slot1_kb}, std::to_string(c.slot1_kb) + " KB", 8);
    used.insert(used.end(), used_second.begin(), used_second.end());
    EXPECT_EQ(bytes(symbols.address("ms_data") + 0x24, 0x1C), used);
    const auto sized = [&](const char* symbol, uint32_t offset) {
        return r().memory.read_c_string(symbols.address(symbol) + offset, 8);
    };
    // The same answers again field by field, so that a failure shows which number or text is
    // wrong. Word n lies at offset 4n: word 9 of ms_data is offset 0x24 and word 13 is 0x34.
    EXPECT_EQ(words("ms_free", 3), (std::vector<uint32_t>{0x8000, 0x8000, 0x100000}));
    EXPECT_EQ(sized("ms_free", 0x0C), "1 GB");
    EXPECT_EQ(word("ms_data", 9), 1u);
    EXPECT_EQ(word("ms_data", 10), c.slot1_kb);
    EXPECT_EQ(sized("ms_data", 0x2C), std::to_string(c.slot1_kb) + " KB");
    EXPECT_EQ(word("ms_data", 13), c.slot1_kb);
    EXPECT_EQ(sized("ms_data", 0x38), std::to_string(c.slot1_kb) + " KB");
    // Word 10 is the KB count, as in ms_data. A save that is not there counts as 0 KB and still
    // gets its text, besides the error in its result word.
    EXPECT_EQ(words("missing_data", 9 + 2).back(), 0u);
    EXPECT_EQ(sized("missing_data", 0x2C), "0 KB");
    EXPECT_EQ(words("utility_data", 2), (std::vector<uint32_t>{1, 32}));
    EXPECT_EQ(sized("utility_data", 8), "32 KB");
    EXPECT_EQ(word("utility_data", 4), 32u);
    EXPECT_EQ(sized("utility_data", 0x14), "32 KB");

    // LIST: both matches, then one, then the game-name folder alone.
    EXPECT_EQ(words("list_counts", 3), (std::vector<uint32_t>{2, 1, 1}));
    const uint32_t entries = symbols.address("list_entries");
    for (uint32_t i = 0; i < 3; ++i) {
        // An entry is 72 bytes: a word, three 16-byte times that begin with the year, and a
        // 20-byte name at 0x34. The name is the folder's name without the game name, so the folder
        // named by the game alone gives an empty text.
        const uint32_t at = entries + 72 * i;
        SCOPED_TRACE(i);
        EXPECT_EQ(r().memory.load32(at), 0x11FFu);
        EXPECT_GE(r().memory.load16(at + 4), 2020);
        EXPECT_EQ(bytes(at + 4, 16), bytes(at + 0x14, 16));
        EXPECT_EQ(bytes(at + 4, 16), bytes(at + 0x24, 16));
        EXPECT_EQ(r().memory.read_c_string(at + 0x34, 20), (std::vector<std::string>{"SLOT1", "SLOT2", ""}[i]));
    }

    // What is left in the memory-stick folder.
    const fs::path root = stick.path() / "PSP" / "SAVEDATA";
    // The save name "<>" adds nothing to the folder's name, which leaves plain QRZX31740. The
    // 13-letter game name must reach the disk whole.
    for (const char* folder : {"QRZX31740SLOT2", "QRZX31740", "ABCDEFGHIJKLMSLOT1"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(fs::file_size(root / folder / "PARAM.SFO"), 4912u);
    }
    EXPECT_EQ(fs::file_size(root / "QRZX31740SLOT2" / "DATA.BIN"), c.keyed_length);
    EXPECT_EQ(fs::file_size(root / "QRZX31740" / "DATA.BIN"), c.unkeyed_length);
    EXPECT_FALSE(fs::exists(root / "QRZX31740SLOT1"));
    EXPECT_FALSE(fs::exists(root / "QRZX31740SLOT3"));
    // Looks at the two levels above the save root: the stick may hold only PSP, and PSP only one
    // entry.
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(stick.path())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"PSP"}) << "nothing is written outside the save root";
    EXPECT_EQ(std::distance(fs::directory_iterator(stick.path() / "PSP"), fs::directory_iterator()), 1);

    // The request lines, the traced fields and the refusals.
    EXPECT_NE(err.find("[savedata] SAVE (3) game=\"QRZX31740\" save=\"SLOT1\" file=\"DATA.BIN\" size=0x000005EC "
                       "buf=0x"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" icon0=24 icon1=0 pic1=0 snd0=0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[savedata] AUTOSAVE (1) game=\"QRZX31740\" save=\"SLOT2\""), std::string::npos) << err;
    EXPECT_NE(err.find(" key=given secureVersion=0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[savedata] SAVE (3) game=\"QRZX31740\" save=\"<>\" file=\"DATA.BIN\""), std::string::npos);
    EXPECT_NE(err.find("[savedata] SAVE (3) game=\"ABCDEFGHIJKLM\" save=\"SLOT1\""), std::string::npos) << err;
    EXPECT_NE(err.find("[savedata] mode 23 (UNKNOWN) is not implemented\n"), std::string::npos);
    EXPECT_NE(err.find("[savedata] mode 12 (FILES) is not implemented\n"), std::string::npos);
    // The small load reads the keyed save: with the keys 112 bytes are found, padding included,
    // and without them 100. Either way the buffer's 40 decide what is copied.
    EXPECT_NE(err.find("[savedata] DATA.BIN holds " + std::to_string(c.keyed_loaded) + " bytes; the buffer takes 40\n"),
              std::string::npos)
        << err;
    // The question mark stands for one character, so both SLOT1 and SLOT2 match.
    EXPECT_NE(err.find("[savedata] LIST QRZX31740SLOT?: 2 of 2 matching saves\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[savedata] result 0x801103C7\n"), std::string::npos);
    EXPECT_NE(err.find("[savedata] status 3\n"), std::string::npos);
    EXPECT_NE(err.find("[savedata] buf 0x0C000000 (64 bytes) lies outside guest memory"), std::string::npos) << err;
    // 4294967040 is 0xFFFFFF00. Added to the buffer's address in 32 bits it wraps to an end 256
    // bytes before the start, so the range check must not rely on a wrapped sum.
    EXPECT_NE(err.find("[savedata] buf " + ambrel::hex32(symbols.address("save_data")) +
                       " (4294967040 bytes) lies outside guest memory"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[savedata] icon0 0x0C000000 (64 bytes) lies outside guest memory"), std::string::npos);
    EXPECT_NE(err.find("[savedata] msFree 0x0C000000 (20 bytes) lies outside guest memory"), std::string::npos);
    // The game name and save name are joined before the check, so the refusal shows the whole
    // folder name.
    EXPECT_NE(err.find("[savedata] save failed: cannot use \"QRZX31740../OUTSIDE\" as a save folder's name\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[savedata] no save data in "), std::string::npos);
    EXPECT_NE(err.find("[savedata] deleted "), std::string::npos);
    // Without the keys the same requests must succeed with plain files, and no line may then claim
    // encryption.
    if (c.keys) {
        EXPECT_NE(err.find("[savedata] DATA.BIN: mode 1 (no game key), 116 bytes, its hash in SAVEDATA_FILE_LIST, "
                           "PARAM.SFO signed\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("[savedata] DATA.BIN: mode 1 (no game key), PARAM.SFO's hash verified, the file's hash in "
                           "SAVEDATA_FILE_LIST verified, decrypted\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(" bytes to " + (root / "QRZX31740SLOT2").string() + " (encrypted)\n"), std::string::npos);
        EXPECT_NE(err.find("[savedata] loaded 40 bytes from " + (root / "QRZX31740SLOT2").string() + " (decrypted)\n"),
                  std::string::npos);
    } else {
        EXPECT_NE(err.find("[savedata] DATA.BIN: plain (SAVEDATA_PARAMS flag 0)\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("(encrypted)"), std::string::npos);
    }
    // The key is remembered whether or not the console's keys are there.
    ASSERT_TRUE(game_key().has_value());
    EXPECT_EQ((*game_key())[0], 0x21);
    expect_no_key_bytes(err, *game_key());
}

// The name becomes the end of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, SavedataKit,
                         testing::Values(KitCase{"WithKeys", true, 128, 116, 5, 112},
                                         KitCase{"WithoutKeys", false, 100, 100, 5, 100}),
                         [](const testing::TestParamInfo<KitCase>& info) { return std::string(info.param.name); });

// The dialog status as a table: each row is the call and what it returns.
TEST_F(SavedataRequestTest, WalksTheDialogStatusAsTheGamePolls) {
    put_request(3, "SLOT1");
    struct Step {
        const char* function;
        uint32_t returns;
    };
    // GetStatus answers the current status and then moves on, hence 1, 2, 3, with 3 held until
    // ShutdownStart. After the second InitStart an Update comes first, and the next GetStatus
    // gives 2 instead of 1. ShutdownStart is refused when no dialog is open, but accepted with a
    // log line when one has not finished.
    const Step steps[] = {
        {"sceUtilitySavedataGetStatus", 0},     {"sceUtilitySavedataShutdownStart", kErrorDialogBusy},
        {"sceUtilitySavedataUpdate", 0},        {"sceUtilitySavedataGetStatus", 0},
        {"sceUtilitySavedataInitStart", 0},     {"sceUtilitySavedataGetStatus", 1},
        {"sceUtilitySavedataGetStatus", 2},     {"sceUtilitySavedataGetStatus", 3},
        {"sceUtilitySavedataGetStatus", 3},     {"sceUtilitySavedataInitStart", 0},
        {"sceUtilitySavedataUpdate", 0},        {"sceUtilitySavedataGetStatus", 2},
        {"sceUtilitySavedataShutdownStart", 0}, {"sceUtilitySavedataGetStatus", 4},
        {"sceUtilitySavedataGetStatus", 0},     {"sceUtilitySavedataGetStatus", 0},
        {"sceUtilitySavedataInitStart", 0},     {"sceUtilitySavedataShutdownStart", 0},
        {"sceUtilitySavedataUpdate", 0},        {"sceUtilitySavedataGetStatus", 0},
    };
    const std::string err = capture_err([&] {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.function);
            EXPECT_EQ(utility(step.function, {kP}), step.returns);
        }
    });
    EXPECT_NE(err.find("[savedata] InitStart while a dialog is active (status 3)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[savedata] ShutdownStart before the dialog finished\n"), std::string::npos) << err;
    const auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = err.find(part); at != std::string::npos; at = err.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    // The table has three InitStart and three ShutdownStart calls, and just one of each may log
    // its line. The ShutdownStart refused at the start must not log this one.
    EXPECT_EQ(count("while a dialog is active"), 1u) << err;
    EXPECT_EQ(count("ShutdownStart before the dialog finished"), 1u) << err;
}

// Records outside guest memory, and broken saves: the game runs on and is
// answered with the mode's error code.
TEST_F(SavedataRequestTest, AnswersARecordOutsideGuestMemoryWithoutStopping) {
    // Calls the function directly, since run_request would go on to read a result word from the
    // unmapped record.
    const std::string err = capture_err([&] { EXPECT_EQ(utility("sceUtilitySavedataInitStart", {kUnmapped}), 0u); });
    EXPECT_NE(err.find("[savedata] the request record 0x0C000000 lies outside guest memory; nothing is done\n"),
              std::string::npos)
        << err;
    // The dialog still starts, so a game that polls the status sees the usual walk.
    EXPECT_EQ(request_state().status, 1u);
}

// A save folder that is a link (a download unpacked by hand keeps its
// links) is refused by each request with its error and a line that says
// why; the folder it leads to is never written.
TEST_F(SavedataRequestTest, RefusesASaveFolderThatIsALink) {
    const test_support::TempFolder elsewhere("vesk-elsewhere");
    const fs::path folder = stick.path() / "PSP" / "SAVEDATA" / "QRZX31740SLOT1";
    fs::create_directories(folder.parent_path());
    fs::create_directory_symlink(elsewhere.path(), folder);
    // Ends with the line break, so the search also proves that nothing follows the reason on its
    // line.
    const std::string why = "the save folder " + folder.string() + " is a link, which is not followed\n";
    struct Case {
        uint32_t mode;
        uint32_t result;
        std::string line;
    };
    const Case cases[] = {
        {3, kErrorSaveFailed, "[savedata] save failed: " + why},
        {2, kErrorLoadBroken, "[savedata] broken save in " + folder.string() + ": " + why},
        {10, kErrorDeleteNoData, "[savedata] nothing deleted: " + why},
    };
    // put_request zeroes the record first, so the result word can't be left over from the case
    // before. The delete must keep both the link and the folder behind it.
    for (const Case& c : cases) {
        put_request(c.mode, "SLOT1");
        const std::string err = capture_err([&] { EXPECT_EQ(run_request(), c.result) << c.mode; });
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_TRUE(fs::is_empty(elsewhere.path())) << c.mode;
        EXPECT_TRUE(fs::is_symlink(folder)) << c.mode;
    }
}

TEST_F(SavedataRequestTest, LoadsHandMadeBrokenSavesAsBroken) {
    put_request(3, "SLOT1");
    ASSERT_EQ(run_request(), 0u);
    const fs::path folder = stick.path() / "PSP" / "SAVEDATA" / "QRZX31740SLOT1";
    // The good bytes of both files are kept in memory, and each case starts from them with one
    // thing changed.
    const std::vector<uint8_t> sfo = *read_whole_file(folder / "PARAM.SFO");
    const std::vector<uint8_t> file = *read_whole_file(folder / "DATA.BIN");
    struct Case {
        const char* name;
        std::vector<uint8_t> sfo;
        std::vector<uint8_t> data;
        bool keys;
        const char* message;
    };
    std::vector<uint8_t> unknown_flags = sfo;
    const size_t params = *ParamSfo::parse(sfo)->data_offset("SAVEDATA_PARAMS");
    // 0x77 is the 119 of the expected message. The flags must be reported as unknown before a hash
    // mismatch is.
    unknown_flags[params] = 0x77;
    std::vector<uint8_t> changed = file;
    // One flipped bit is enough for the file's hash to differ, while PARAM.SFO stays as it was
    // written.
    changed[20] ^= 1;
    const Case cases[] = {
        {"cut PARAM.SFO", std::vector<uint8_t>(sfo.begin(), sfo.begin() + 100), file, true, "PARAM.SFO is unreadable"},
        {"unknown flags", unknown_flags, file, true, "unknown SAVEDATA_PARAMS flags 119"},
        {"changed data byte", sfo, changed, true, "DATA.BIN does not match its hash in PARAM.SFO"},
        {"no keys", sfo, file, false,
         "the save is encrypted, and reading it needs the console's keys (add them to the keys file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written anew in each case, so damage from an earlier one does not carry
        // over.
        ASSERT_TRUE(platform::replace_file(folder / "PARAM.SFO", c.sfo));
        ASSERT_TRUE(platform::replace_file(folder / "DATA.BIN", c.data));
        // The choice of keys lasts until the next call, so each case sets it, including those that
        // want the keys.
        use_keys_for_tests(c.keys ? &keys : nullptr);
        put_request(2, "SLOT1");
        std::string err;
        err = capture_err([&] { EXPECT_EQ(run_request(), kErrorLoadBroken); });
        EXPECT_NE(err.find("[savedata] broken save in " + folder.string() + ": " + c.message), std::string::npos)
            << err;
        // The expected message stops before the path of the keys file, which depends on the
        // machine; only its end is checked.
        if (!c.keys) {
            EXPECT_NE(err.find("keys.txt)\n"), std::string::npos) << "the keys file's path: " << err;
        }
    }
}

}  // namespace
}  // namespace savedata_test
