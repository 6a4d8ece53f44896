/*
 * Runs the save store against a temporary memory-stick folder, writing saves, reading them back,
 * and damaging them in between to see what the loader reports. The fixture gives the store made-up
 * console keys and puts the process-wide settings back afterwards. Requests for a save come from
 * files_of and become protected through with_key or protected_, while the contents come from
 * contents_of. Saves that write_save does not produce are put together in write_by_hand. Failing
 * writes are provoked through a hook that is told the name of the current step.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "made_up_keys.h"
#include "platform/atomic_file.h"
#include "savedata/declared_keys.h"
#include "savedata/param_sfo.h"
#include "savedata/protection.h"
#include "savedata/save_store.h"
#include "savedata/save_swap.h"
#include "tests/common/fifo.h"
#include "tests/common/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace sd = kelvane::savedata;
using sd::CryptMode;
using sd::LoadStatus;
using Bytes = std::vector<uint8_t>;

const kelvane::Key16 kGameKey = savedata_test::made_up_key(0x5E, 1);

// A file that cannot be read and an empty one both come back as empty bytes, so tests that care
// about the difference check fs::exists or call read_whole_file themselves.
Bytes read_file(const fs::path& path) { return sd::read_whole_file(path).value_or(Bytes{}); }

void write_file(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the next call reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The bytes run 1, 8, 15 and so on, wrapping at 256. As 7 and 256 share no factor, a value returns
// only after 256 bytes, so pieces of test data that were moved or swapped show up in a comparison.
Bytes counting(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return bytes;
}

// With neither a key nor protect set, the result asks for a plain save; with_key and protected_
// each take a copy and add one of the two.
sd::SaveFiles files_of(const std::string& save_name = "P0000", const std::string& file_name = "DATA.BIN") {
    sd::SaveFiles files;
    files.game_name = "QRZX31740";
    files.save_name = save_name;
    files.file_name = file_name;
    return files;
}

sd::SaveFiles with_key(sd::SaveFiles files) {
    files.key = kGameKey;
    return files;
}

sd::SaveFiles protected_(sd::SaveFiles files) {
    files.protect = true;
    return files;
}

sd::SaveContents contents_of(Bytes data) {
    sd::SaveContents contents;
    contents.data = std::move(data);
    contents.title = "Vellor Vesk";
    contents.savedata_title = "Profile 1";
    contents.detail = "Chapter 3, 42%";
    contents.parental_level = 3;
    return contents;
}

// A PARAM.SFO as a console could have written it, in mode 3 or any other,
// with its data file, for the saves write_save never makes.
void write_by_hand(const fs::path& folder, CryptMode mode, const uint8_t* key, const Bytes& plain, bool list_it) {
    const Bytes file = sd::encrypt_data(plain, mode, key, sd::Block{});
    // 3168 bytes are 99 rows of 32. A row begins with a name field of 13 bytes, and the file's
    // hash follows it at byte 13.
    Bytes list(3168, 0);
    if (list_it) {
        // The hash is taken over the encrypted file, not over plain, because the loader checks the
        // file as it lies on disk.
        const sd::Block hash = sd::data_file_hash(file, mode, key);
        std::copy_n("DATA.BIN", 8, list.begin());
        std::copy(hash.begin(), hash.end(), list.begin() + 13);
    }
    sd::ParamSfo sfo;
    sfo.set_string("TITLE", "by hand", 128);
    sfo.set_binary("SAVEDATA_FILE_LIST", list, 3168);
    sfo.set_binary("SAVEDATA_PARAMS", Bytes(128, 0), 128);
    Bytes bytes = sfo.serialize();
    // Signing works on the finished bytes and has to come last, since an entry changed afterwards
    // would no longer match the hashes. The offset can be asked of sfo because it still holds what
    // was serialized.
    sd::sign_param_sfo(bytes, *sfo.data_offset("SAVEDATA_PARAMS"), mode);
    write_file(folder / "PARAM.SFO", bytes);
    write_file(folder / "DATA.BIN", file);
}

// Public: the failure table's cases make their folders through it.
class SaveStore : public testing::Test {
public:
    // The store is handed a pointer to the fixture's own member, so TearDown puts the program's
    // keys back before that member is destroyed.
    void SetUp() override { sd::use_keys_for_tests(&keys); }
    void TearDown() override {
        kelvane::use_keys_file_report_for_tests(nullptr);
        sd::forget_game_key_for_tests();
        sd::restore_program_keys();
    }

    fs::path folder(const std::string& save_name = "P0000") const {
        return sd::save_folder(ms.path(), files_of(save_name));
    }

    void write(const sd::SaveFiles& files, const sd::SaveContents& contents) {
        std::string message;
        // ASSERT_TRUE returns from this helper, not from the test that called it: a failed write
        // is recorded and the test goes on.
        ASSERT_TRUE(sd::write_save(ms.path(), files, contents, message)) << message;
    }

    std::optional<sd::ParamSfo> param_sfo(const std::string& save_name = "P0000") const {
        return sd::ParamSfo::parse(read_file(folder(save_name) / "PARAM.SFO"));
    }

    kelvane::CryptoKeys keys = savedata_test::made_up_keys();
    test_support::TempFolder ms{"vesk-ms"};
};

TEST_F(SaveStore, LoadsEachBrokenOrMissingSaveAsItShould) {
    kelvane::CryptoKeys no_keys;
    struct Case {
        const char* what;
        std::function<void(SaveStore&, const fs::path&)> make;
        sd::SaveFiles files;
        LoadStatus status;
        std::string message;
        // The keys in force while loading; make runs with the fixture's keys whatever stands here.
        const kelvane::CryptoKeys* keys;
    };
    const auto plain = [](SaveStore& t, const fs::path&) { t.write(files_of(), contents_of(counting(40))); };
    const auto mode5 = [](SaveStore& t, const fs::path&) { t.write(with_key(files_of()), contents_of(counting(40))); };
    // Builds the make step for a save whose SAVEDATA_PARAMS holds the given bytes. The inner
    // lambda keeps its own copy, because it runs after this call has returned.
    const auto with_params = [](Bytes params) {
        return [params](SaveStore&, const fs::path& f) {
            sd::ParamSfo sfo;
            sfo.set_binary("SAVEDATA_PARAMS", params, 128);
            write_file(f / "PARAM.SFO", sfo.serialize());
            write_file(f / "DATA.BIN", counting(10));
        };
    };
    const std::string keys_path = kelvane::keys_file_path().string();
    // A save counts as no_save, with no message, when the folder, PARAM.SFO or the data file is
    // absent or is the wrong kind of entry, and when a name is refused. It is broken, with a
    // message, when the files are there but cannot be used.
    const std::vector<Case> cases = {
        {"no folder", [](SaveStore&, const fs::path&) {}, files_of(), LoadStatus::no_save, "", &keys},
        {"a file in the folder's place",
         [](SaveStore&, const fs::path& f) { write_file(f, counting(4)); }, files_of(), LoadStatus::no_save, "", &keys},
        {"no PARAM.SFO",
         [](SaveStore&, const fs::path& f) { write_file(f / "DATA.BIN", counting(4)); }, files_of(),
         LoadStatus::no_save, "", &keys},
        {"a folder in PARAM.SFO's place",
         [](SaveStore&, const fs::path& f) {
             fs::create_directories(f / "PARAM.SFO");
             write_file(f / "DATA.BIN", counting(4));
         },
         files_of(), LoadStatus::no_save, "", &keys},
        {"no data file",
         [](SaveStore& t, const fs::path& f) {
             t.write(files_of(), contents_of(counting(4)));
             fs::remove(f / "DATA.BIN");
         },
         files_of(), LoadStatus::no_save, "", &keys},
        {"PARAM.SFO that does not parse",
         [](SaveStore&, const fs::path& f) {
             write_file(f / "PARAM.SFO", Bytes(40, 0xEE));
             write_file(f / "DATA.BIN", counting(4));
         },
         files_of(), LoadStatus::broken, "PARAM.SFO is unreadable", &keys},
        {"PARAM.SFO over 64 KiB",
         [](SaveStore& t, const fs::path& f) {
             t.write(files_of(), contents_of(counting(4)));
             fs::resize_file(f / "PARAM.SFO", 65537);
         },
         files_of(), LoadStatus::broken, "PARAM.SFO is larger than 65536 bytes", &keys},
        {"a data file larger than guest RAM",
         [](SaveStore& t, const fs::path& f) {
             t.write(files_of(), contents_of(counting(4)));
             // 0x02000001 is 33554433, one byte more than 32 MiB. Resizing sets that length
             // without the test having to build such a buffer.
             fs::resize_file(f / "DATA.BIN", 0x02000001);
         },
         files_of(), LoadStatus::broken, "DATA.BIN is larger than guest RAM (33554433 bytes)", &keys},
        {"flags 0x02", with_params(Bytes{0x02}), files_of(), LoadStatus::broken, "unknown SAVEDATA_PARAMS flags 2", &keys},
        {"protected, without the console's keys", mode5, with_key(files_of()), LoadStatus::broken,
         "the save is encrypted, and reading it needs the console's keys (add them to the keys file " + keys_path + ")",
         &no_keys},
        {"mode 5 without a game key", mode5, files_of(), LoadStatus::broken,
         "the save is encrypted with a game key but the game passed none", &keys},
        {"mode 3 without a game key",
         [](SaveStore&, const fs::path& f) { write_by_hand(f, CryptMode::mode3, kGameKey.data(), counting(8), true); },
         files_of(), LoadStatus::broken, "the save is encrypted with a game key but the game passed none", &keys},
        {"PARAM.SFO changed after signing",
         [](SaveStore& t, const fs::path& f) {
             t.write(protected_(files_of()), contents_of(counting(40)));
             Bytes sfo = read_file(f / "PARAM.SFO");
             // PARAM.SFO has 4912 bytes and TITLE is its last entry with 128, so its value starts
             // at 4912 - 128 = 4784. Flipping 0x20 there turns the V of Vellor Vesk into v: the
             // file still parses and just its hashes fail.
             sfo[4784] ^= 0x20;  // a letter of TITLE
             write_file(f / "PARAM.SFO", sfo);
         },
         protected_(files_of()), LoadStatus::broken, "PARAM.SFO does not match its hashes in SAVEDATA_PARAMS", &keys},
        {"a data file changed after writing",
         [](SaveStore& t, const fs::path& f) {
             t.write(with_key(files_of()), contents_of(counting(40)));
             Bytes data = read_file(f / "DATA.BIN");
             // Byte 20 lies behind the 16 bytes that a protected file carries in front of its
             // data, so the change hits the encrypted data.
             data[20] ^= 1;
             write_file(f / "DATA.BIN", data);
         },
         with_key(files_of()), LoadStatus::broken, "DATA.BIN does not match its hash in PARAM.SFO", &keys},
        {"a protected data file under 16 bytes, not listed",
         [](SaveStore&, const fs::path& f) {
             // The file is left out of the list, so no stored hash can fail first and the length
             // decides: 15 bytes is one short of the 16 that come before the data.
             write_by_hand(f, CryptMode::mode1, nullptr, counting(8), false);
             write_file(f / "DATA.BIN", counting(15));
         },
         files_of(), LoadStatus::broken, "DATA.BIN is too short to be encrypted", &keys},
        {"a data file name that leaves the folder", plain, files_of("P0000", "../P0000/DATA.BIN"), LoadStatus::no_save,
         "", &keys},
        {"a save name that leaves the save root", plain, files_of("/../../P0000"), LoadStatus::no_save, "", &keys},
    };
    for (const Case& c : cases) {
        const fs::path f = folder();
        // The cases share one path, and one of them puts a file there instead of a folder;
        // remove_all clears either.
        fs::remove_all(f);
        // The case before may have left a key set without keys in force, and make needs the full
        // set to write its encrypted saves.
        sd::use_keys_for_tests(&keys);
        c.make(*this, f);
        sd::use_keys_for_tests(c.keys);
        const sd::LoadResult result = sd::load_save(ms.path(), c.files);
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.message, c.message) << c.what;
    }
}

// With keys of the wrong value a good save fails its check; while the keys
// file had problems the message points there as well as at the save.
TEST_F(SaveStore, AProtectedSaveThatFailsItsCheckPointsAtAKeysFileWithProblems) {
    kelvane::KeysFileReport report;
    report.path = ms / "keys.txt";
    report.problems = {"kirk.aes.03 is given twice; its first value is kept."};
    const std::string note = " (the keys file " + report.path.string() + " has problems, which may be why; they are in the log)";
    // Two saves are damaged in two ways, because the note has to follow both messages: P0000 gets
    // a changed data byte, P0001 a changed letter in PARAM.SFO.
    write(with_key(files_of()), contents_of(counting(40)));
    Bytes data = read_file(folder() / "DATA.BIN");
    data[20] ^= 1;
    write_file(folder() / "DATA.BIN", data);
    write(protected_(files_of("P0001")), contents_of(counting(40)));
    Bytes sfo = read_file(folder("P0001") / "PARAM.SFO");
    sfo[4784] ^= 0x20;
    write_file(folder("P0001") / "PARAM.SFO", sfo);

    for (const bool problems : {false, true}) {
        kelvane::use_keys_file_report_for_tests(problems ? &report : nullptr);
        const std::string expected_note = problems ? note : "";
        EXPECT_EQ(sd::load_save(ms.path(), with_key(files_of())).message,
                  "DATA.BIN does not match its hash in PARAM.SFO" + expected_note);
        EXPECT_EQ(sd::load_save(ms.path(), protected_(files_of("P0001"))).message,
                  "PARAM.SFO does not match its hashes in SAVEDATA_PARAMS" + expected_note);
    }
    // The setting points at the local report, so it is dropped before the test ends.
    kelvane::use_keys_file_report_for_tests(nullptr);
}

TEST_F(SaveStore, ReturnsAPlainSavesDataAsStored) {
    const std::pair<const char*, std::optional<Bytes>> params[] = {
        {"no SAVEDATA_PARAMS", std::nullopt}, {"an empty one", Bytes{}}, {"one starting with 0", Bytes{0, 0x41, 0x41}}};
    for (const auto& [what, value] : params) {
        sd::ParamSfo sfo;
        sfo.set_string("TITLE", "T", 8);
        sfo.set_integer("PARENTAL_LEVEL", 2);
        if (value.has_value()) {
            // Left out entirely for the first case. An absent entry, an empty one and one whose
            // first byte is 0 must be treated alike, even with other bytes behind that 0.
            sfo.set_binary("SAVEDATA_PARAMS", *value, 128);
        }
        write_file(folder() / "PARAM.SFO", sfo.serialize());
        write_file(folder() / "DATA.BIN", counting(33));
        // The request carries a key, yet the data comes back untouched: whether a save is
        // decrypted is decided by the flags stored in it, not by what the game passes.
        const sd::LoadResult result = sd::load_save(ms.path(), with_key(files_of()));
        EXPECT_EQ(result.status, LoadStatus::ok) << what;
        EXPECT_EQ(result.contents.data, counting(33)) << what;
        EXPECT_EQ(result.flags, 0) << what;
        EXPECT_FALSE(result.hash_verified) << what;
        EXPECT_EQ(result.contents.title, "T");
        EXPECT_EQ(result.contents.parental_level, 2u);
        EXPECT_EQ(result.contents.detail, "");
    }
}

TEST_F(SaveStore, WritesEachProtectionWithItsFlagsAndLengths) {
    struct Case {
        const char* what;
        sd::SaveFiles files;
        uint8_t flags;
        size_t file_size;  // for 40 bytes of data
        size_t loaded_size;
    };
    // Mode 5 fills the 40 bytes up to the next multiple of 16, which is 48, and puts 16 bytes in
    // front, so the file has 64. Mode 1 keeps the 40, and its file has 56.
    const Case cases[] = {
        {"a game key: mode 5", with_key(files_of()), 0x41, 16 + 48, 48},
        {"no key, protected: mode 1", protected_(files_of()), 0x01, 16 + 40, 40},
        {"neither: plain", files_of(), 0x00, 40, 40},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder());
        // write_flags tells the flags from the request alone, before anything is written; the same
        // value must then turn up in the file and in the load result.
        EXPECT_EQ(sd::write_flags(c.files), c.flags) << c.what;
        write(c.files, contents_of(counting(40)));
        EXPECT_EQ(fs::file_size(folder() / "DATA.BIN"), c.file_size) << c.what;
        const std::optional<sd::ParamSfo> sfo = param_sfo();
        ASSERT_TRUE(sfo.has_value()) << c.what;
        EXPECT_EQ(read_file(folder() / "PARAM.SFO").size(), 4912u);
        const Bytes* params = sfo->binary("SAVEDATA_PARAMS");
        ASSERT_NE(params, nullptr);
        EXPECT_EQ((*params)[0], c.flags) << c.what;
        if (c.flags == 0) {
            EXPECT_EQ(*params, Bytes(128, 0));
        }
        EXPECT_EQ(sfo->string("CATEGORY"), "MS");
        EXPECT_EQ(sfo->string("SAVEDATA_DIRECTORY"), "QRZX31740P0000");

        const sd::LoadResult result = sd::load_save(ms.path(), c.files);
        ASSERT_EQ(result.status, LoadStatus::ok) << c.what << ": " << result.message;
        Bytes expected = counting(40);
        // A mode-5 load returns the eight padding bytes as zeros after the 40 that were saved,
        // since the shorter length is not restored.
        expected.resize(c.loaded_size, 0);
        EXPECT_EQ(result.contents.data, expected) << c.what;
        EXPECT_EQ(result.flags, c.flags);
        EXPECT_EQ(result.hash_verified, c.flags != 0) << c.what;
        EXPECT_EQ(result.contents.title, "Vellor Vesk");
        EXPECT_EQ(result.contents.savedata_title, "Profile 1");
        EXPECT_EQ(result.contents.detail, "Chapter 3, 42%");
        EXPECT_EQ(result.contents.parental_level, 3u);
        // Nothing but the save's own files is left behind.
        EXPECT_FALSE(fs::exists(folder() / "DATA.BIN.tmp"));
        EXPECT_FALSE(fs::exists(folder() / "PARAM.SFO.tmp"));
    }

    // A mode-3 save written by a console loads with its key.
    fs::remove_all(folder());
    write_by_hand(folder(), CryptMode::mode3, kGameKey.data(), counting(16), true);
    const sd::LoadResult mode3 = sd::load_save(ms.path(), with_key(files_of()));
    EXPECT_EQ(mode3.status, LoadStatus::ok) << mode3.message;
    EXPECT_EQ(mode3.flags, 0x21);
    EXPECT_TRUE(mode3.hash_verified);
    EXPECT_EQ(mode3.contents.data, counting(16));
}

TEST_F(SaveStore, KeepsTheFileListAcrossWrites) {
    // A plain write carries the old list over unchanged.
    write(with_key(files_of()), contents_of(counting(8)));
    // binary returns a pointer into the temporary that param_sfo returns, so the bytes are copied
    // in the same statement, before that temporary goes away.
    const Bytes list = *param_sfo()->binary("SAVEDATA_FILE_LIST");
    write(files_of(), contents_of(counting(8)));
    EXPECT_EQ(*param_sfo()->binary("SAVEDATA_FILE_LIST"), list);

    // A second protected write reuses its row; another file takes the next.
    write(with_key(files_of()), contents_of(counting(9)));
    write(with_key(files_of("P0000", "OTHER.BIN")), contents_of(counting(9)));
    const Bytes after = *param_sfo()->binary("SAVEDATA_FILE_LIST");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data())), "DATA.BIN");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data() + 32)), "OTHER.BIN");
    // The third row is still unused, which shows that the second protected write of DATA.BIN went
    // back to the first row.
    EXPECT_EQ(after[64], 0);
    EXPECT_EQ(*sd::listed_file_hash(*param_sfo(), "DATA.BIN"),
              sd::data_file_hash(read_file(folder() / "DATA.BIN"), CryptMode::mode5, kGameKey.data()));
    EXPECT_FALSE(sd::listed_file_hash(*param_sfo(), "NONE.BIN").has_value());
    EXPECT_FALSE(sd::listed_file_hash(sd::ParamSfo(), "DATA.BIN").has_value());
}

TEST_F(SaveStore, MatchesALongFileNameOnTheTwelveBytesItsRowHolds) {
    const std::string name = "PROGRESS.DATA";  // 13 bytes
    // A comparison on the full 13 letters would not find the shortened name, and the three writes
    // would fill three rows. The second row staying empty shows that they shared one.
    for (int i = 0; i < 3; ++i) {
        write(with_key(files_of("P0000", name)), contents_of(counting(20 + i)));
    }
    const Bytes list = *param_sfo()->binary("SAVEDATA_FILE_LIST");
    // The row's 13-byte name field keeps 12 letters and a closing zero, and the length of 13 makes
    // the comparison include that zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.data()), 13), std::string("PROGRESS.DAT\0", 13));
    EXPECT_EQ(list[32], 0);
    const sd::LoadResult result = sd::load_save(ms.path(), with_key(files_of("P0000", name)));
    EXPECT_EQ(result.status, LoadStatus::ok) << result.message;
    EXPECT_TRUE(result.hash_verified);
}

TEST_F(SaveStore, RefusesAWriteWhenTheFileListIsFull) {
    Bytes list(3168, 0);
    // 99 rows of 32 bytes fill the 3168 exactly, with names from F0.BIN to F98.BIN, so DATA.BIN
    // has neither a row to reuse nor a free one.
    for (int row = 0; row < 99; ++row) {
        const std::string name = "F" + std::to_string(row) + ".BIN";
        std::copy(name.begin(), name.end(), list.begin() + 32 * row);
    }
    sd::ParamSfo old;
    old.set_binary("SAVEDATA_FILE_LIST", list, 3168);
    write_file(folder() / "PARAM.SFO", old.serialize());
    std::string message;
    EXPECT_FALSE(sd::write_save(ms.path(), with_key(files_of()), contents_of(counting(4)), message));
    EXPECT_EQ(message, "SAVEDATA_FILE_LIST is full");
    // The refusal has to come before anything is put in place: no data file appears, and the old
    // PARAM.SFO keeps its bytes.
    EXPECT_FALSE(fs::exists(folder() / "DATA.BIN"));
    EXPECT_EQ(read_file(folder() / "PARAM.SFO"), old.serialize());
}

TEST_F(SaveStore, WritesOnlyTheIconsItIsGiven) {
    write(files_of(), contents_of(counting(4)));
    EXPECT_FALSE(fs::exists(folder() / "ICON0.PNG"));
    sd::SaveContents contents = contents_of(counting(4));
    contents.icon0 = {1, 2, 3};
    contents.snd0 = {4};
    write(files_of(), contents);
    EXPECT_EQ(read_file(folder() / "ICON0.PNG"), (Bytes{1, 2, 3}));
    EXPECT_EQ(read_file(folder() / "SND0.AT3"), Bytes{4});
    EXPECT_FALSE(fs::exists(folder() / "ICON1.PMF"));
    EXPECT_FALSE(fs::exists(folder() / "PIC1.PNG"));
    // Contents without an icon leave the stored one alone rather than removing it, so the earlier
    // ICON0.PNG and SND0.AT3 stay.
    write(files_of(), contents_of(counting(4)));
    EXPECT_EQ(read_file(folder() / "ICON0.PNG"), (Bytes{1, 2, 3}));
    // Counts PARAM.SFO, 4 bytes of data, 3 of icon and 1 of sound, so 4920 in all.
    EXPECT_EQ(sd::save_size(ms.path(), files_of()), 4912u + 4 + 3 + 1);
}

TEST_F(SaveStore, LeavesTheOldSaveWholeWhenAWriteFails) {
    struct Case {
        const char* step;  // the step that fails, as a full disk fails it
        int error;
        const char* message;
    };
    const Case cases[] = {
        {"write PARAM.SFO", ENOSPC, "cannot write PARAM.SFO: No space left on device"},
        {"write DATA.BIN", ENOSPC, "cannot write DATA.BIN: No space left on device"},
        {"write ICON0.PNG", EDQUOT, "cannot write ICON0.PNG: Disk quota exceeded"},
        {"sync folder", EIO, nullptr},
        {"exchange", EIO, nullptr},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder());
        write(with_key(files_of()), contents_of(counting(30)));
        const Bytes old_sfo = read_file(folder() / "PARAM.SFO");
        const Bytes old_data = read_file(folder() / "DATA.BIN");
        // What a writer cut short used to leave; it is not a block now.
        fs::create_directories(folder() / "DATA.BIN.tmp");
        // The hook is called with a step's name; returning 0 lets the step go on, and another
        // value makes it fail with that errno.
        sd::set_save_step_hook_for_tests([&](std::string_view step) { return step == c.step ? c.error : 0; });
        sd::SaveContents contents = contents_of(counting(50));
        contents.icon0 = {9};
        std::string message;
        EXPECT_FALSE(sd::write_save(ms.path(), with_key(files_of()), contents, message)) << c.step;
        // Removed before the checks, so that later writes are not made to fail, and because it
        // refers to this pass's c.
        sd::set_save_step_hook_for_tests({});
        if (c.message != nullptr) {
            EXPECT_EQ(message, c.message);
        } else {
            EXPECT_NE(message.find(std::strerror(c.error)), std::string::npos) << message;
        }
        EXPECT_EQ(read_file(folder() / "PARAM.SFO"), old_sfo) << c.step;
        EXPECT_EQ(read_file(folder() / "DATA.BIN"), old_data) << c.step;
        // An icon was part of the failed write, so its absence shows that the new files did not
        // reach the old folder one by one.
        EXPECT_FALSE(fs::exists(folder() / "ICON0.PNG")) << c.step;
        // Lists what lies next to the save: a failed write may not leave a second, half-built
        // folder in the save root.
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(sd::savedata_root(ms.path()))) {
            beside.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(beside, std::vector<std::string>{"QRZX31740P0000"}) << c.step;
        const sd::LoadResult result = sd::load_save(ms.path(), with_key(files_of()));
        EXPECT_EQ(result.status, LoadStatus::ok) << c.step << ": " << result.message;
        Bytes old_plain = counting(30);
        old_plain.resize(32, 0);
        EXPECT_EQ(result.contents.data, old_plain) << c.step;
    }
    // The next save that succeeds leaves the old writer's temporaries behind.
    write(with_key(files_of()), contents_of(counting(50)));
    EXPECT_FALSE(fs::exists(folder() / "DATA.BIN.tmp"));
}

TEST_F(SaveStore, RefusesNamesThatLeaveTheSaveRoot) {
    write(files_of(), contents_of(counting(4)));
    struct Case {
        std::string game, save, file;
        std::string message;
    };
    // The check is made on the joined folder name, since two parts can form a bad name that
    // neither holds alone: "." and "." give "..". The name with a zero byte is built with an
    // explicit length, 3 for P0 and the zero, because a plain literal would end at that zero.
    const std::vector<Case> cases = {
        {"", "", "DATA.BIN", "cannot use \"\" as a save folder's name"},
        {".", "", "DATA.BIN", "cannot use \".\" as a save folder's name"},
        {".", ".", "DATA.BIN", "cannot use \"..\" as a save folder's name"},
        {"QRZX31740", "/x", "DATA.BIN", "cannot use \"QRZX31740/x\" as a save folder's name"},
        {"QRZX31740", "\\x", "DATA.BIN", "cannot use \"QRZX31740\\x\" as a save folder's name"},
        {"C:", "x", "DATA.BIN", "cannot use \"C:x\" as a save folder's name"},
        {"QRZX31740", std::string("P0\0", 3), "DATA.BIN", std::string("cannot use \"QRZX31740P0\0\" as a save folder's name", 49)},
        {"QRZX31740", "P0000", "", "cannot use \"\" as a save file's name"},
        {"QRZX31740", "P0000", "..", "cannot use \"..\" as a save file's name"},
        {"QRZX31740", "P0000", "a/b", "cannot use \"a/b\" as a save file's name"},
    };
    for (const Case& c : cases) {
        sd::SaveFiles files;
        files.game_name = c.game;
        files.save_name = c.save;
        files.file_name = c.file;
        std::string message;
        EXPECT_FALSE(sd::write_save(ms.path(), files, contents_of(counting(4)), message)) << c.message;
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(sd::load_save(ms.path(), files).status, LoadStatus::no_save) << c.message;
        // Left out for the bad file names, because their folder name is the real save's: deleting
        // it here would remove the save that the checks after the loop expect to find.
        if (!c.file.empty() && c.file != ".." && c.file != "a/b") {
            EXPECT_FALSE(sd::delete_save(ms.path(), files)) << c.message;
            EXPECT_EQ(sd::save_size(ms.path(), files), 0u) << c.message;
            EXPECT_FALSE(sd::save_exists(ms.path(), files)) << c.message;
        }
    }
    EXPECT_TRUE(fs::exists(folder() / "PARAM.SFO"));
    EXPECT_EQ(fs::directory_iterator(sd::savedata_root(ms.path()))->path(), folder());

    // Before the memory-stick folder is set the save root is not the
    // working folder's PSP/SAVEDATA.
    std::string message;
    EXPECT_FALSE(sd::write_save("", files_of(), contents_of(counting(4)), message));
    EXPECT_EQ(message, "no memory-stick folder is set");
    EXPECT_EQ(sd::load_save("", files_of()).status, LoadStatus::no_save);
    EXPECT_FALSE(sd::delete_save("", files_of()));
    EXPECT_FALSE(sd::save_exists("", files_of()));
    EXPECT_EQ(sd::save_size("", files_of()), 0u);
}

TEST_F(SaveStore, ReportsAFolderItCannotCreate) {
    // A plain file named PSP stands where a folder is needed, so the save root cannot be created.
    write_file(ms / "PSP", Bytes{1});
    std::string message;
    EXPECT_FALSE(sd::write_save(ms.path(), files_of(), contents_of(counting(4)), message));
    // rfind with position 0 tests for a prefix. What follows the colon is the system's own wording
    // and is not compared.
    EXPECT_EQ(message.rfind("cannot create " + folder().string() + ": ", 0), 0u) << message;
    // A file where the save root's folder belongs holds no save to read.
    const sd::LoadResult loaded = sd::load_save(ms.path(), files_of());
    EXPECT_EQ(loaded.status, LoadStatus::no_save) << loaded.message;
}

TEST_F(SaveStore, DeletesAndSizesASave) {
    EXPECT_FALSE(sd::delete_save(ms.path(), files_of()));
    EXPECT_EQ(sd::save_size(ms.path(), files_of()), 0u);
    write(with_key(files_of()), contents_of(counting(100)));
    write_file(folder() / "sub" / "inner.bin", counting(1000));
    EXPECT_TRUE(sd::save_exists(ms.path(), files_of()));
    // 100 bytes grow to 112, the next multiple of 16, with 16 in front. The 1000 bytes of
    // inner.bin are not in the sum, as subfolders are not counted, but the delete below still
    // removes them.
    EXPECT_EQ(sd::save_size(ms.path(), files_of()), 4912u + 16 + 112);
    EXPECT_TRUE(sd::delete_save(ms.path(), files_of()));
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_TRUE(fs::exists(sd::savedata_root(ms.path())));
    EXPECT_FALSE(sd::delete_save(ms.path(), files_of()));
}

TEST_F(SaveStore, DrawsAFreshSeedForEveryWrite) {
    write(with_key(files_of()), contents_of(counting(64)));
    const Bytes first = read_file(folder() / "DATA.BIN");
    write(with_key(files_of()), contents_of(counting(64)));
    const Bytes second = read_file(folder() / "DATA.BIN");
    // The first 16 bytes are drawn anew for each write, so saving the same 64 bytes twice gives
    // files that begin differently, and the later one still loads.
    EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
    EXPECT_EQ(sd::load_save(ms.path(), with_key(files_of())).contents.data, counting(64));
}

TEST_F(SaveStore, RemembersTheGamesOwnKey) {
    sd::forget_game_key_for_tests();
    EXPECT_EQ(sd::game_name(), "QRZX31740");
    sd::remember_game_key("QRZX31740", kelvane::Key16{});
    EXPECT_FALSE(sd::game_key().has_value());
    sd::remember_game_key("OTHER0000", kGameKey);
    EXPECT_FALSE(sd::game_key().has_value());
    sd::remember_game_key("QRZX31740", kGameKey);
    EXPECT_EQ(sd::game_key(), kGameKey);
    sd::remember_game_key("QRZX31740", kelvane::Key16{});
    EXPECT_EQ(sd::game_key(), kGameKey);
    const kelvane::Key16 later = savedata_test::made_up_key(0x11, 2);
    // A later key for the running game replaces the one remembered, while a key under another
    // game's name was ignored above.
    sd::remember_game_key("QRZX31740", later);
    EXPECT_EQ(sd::game_key(), later);

    sd::set_memory_stick(ms.path());
    EXPECT_EQ(sd::memory_stick(), ms.path());
}

TEST_F(SaveStore, LooksUpTheProfilesSaveFolders) {
    EXPECT_TRUE(sd::is_game_save_name("QRZX31740P0000"));
    // Letter case and length both count: the lower-case name is refused, and so is P000, which is
    // one digit short.
    EXPECT_FALSE(sd::is_game_save_name("qrzx31740p0000"));
    EXPECT_FALSE(sd::is_game_save_name("QRZX31740P000"));
    // Folders count profiles from 0 and labels from 1, so P0001 is Profile 2. An unknown folder is
    // labelled with its own name.
    EXPECT_EQ(sd::save_label("QRZX31740P0001"), "Profile 2");
    EXPECT_EQ(sd::save_label("ELSEWHERE"), "ELSEWHERE");
    ASSERT_NE(sd::find_save_folder("QRZX31740DMUSIC01"), nullptr);
    EXPECT_TRUE(sd::find_save_folder("QRZX31740DMUSIC01")->content_pack);
    EXPECT_TRUE(sd::find_save_folder("QRZX31740P0004")->player_save);
}

// A FIFO in a save folder would hold the game until something wrote to it:
// it is refused at once, like a file that does not open.
TEST_F(SaveStore, RefusesAFifoWithoutWaitingOnIt) {
    const test_support::Fifo fifo(ms / "DATA.BIN");
    EXPECT_TRUE(fifo.returns_promptly([&] { EXPECT_FALSE(sd::read_whole_file(fifo.path()).has_value()); }));
    const fs::path big = ms / "big.bin";
    // 600 KiB, to check that a large regular file is read to its end and not cut at some buffer's
    // length.
    const Bytes bytes(600 * 1024, 0x5A);
    ASSERT_TRUE(platform::replace_file(big, bytes));
    EXPECT_EQ(read_file(big), bytes);
    EXPECT_FALSE(sd::read_whole_file(ms / "absent.bin").has_value());
}

}  // namespace
