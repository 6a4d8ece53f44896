#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/sha256.h"
#include "config/user_data_folder.h"
#include "core/runtime.h"
#include "kernel/hle_extension.h"
#include "kernel/registrar.h"
#include "made_up_keys.h"
#include "savedata/declared_keys.h"
#include "tests/common/fifo.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

namespace {

using kelvane::DeclaredKey;
using kelvane::DeclaredKeysFile;
using kelvane::HleExtensionModule;
namespace ext = kelvane::hle_extension;
using Bytes = std::vector<uint8_t>;

std::string upper_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string digest_of_123() {
    const Bytes bytes{1, 2, 3};
    return ambrel::sha256_bytes(bytes);
}

void alpha_keys(ext::Registry& registry) {
    registry.keys.push_back({" Extra.Key ", 4, ""});
    registry.keys.push_back({"fp.key", 3, upper_case(digest_of_123())});
    registry.keys.push_back({"Tag.X", 16, ""});
    registry.keys.push_back({"", 4, ""});
    registry.keys.push_back({"zero.len", 0, ""});
}

void beta_keys(ext::Registry& registry) {
    registry.keys.push_back({"extra.key", 5, ""});
    registry.keys.push_back({"FP.KEY", 3, digest_of_123()});
}

void no_keys(ext::Registry&) {}

const std::vector<HleExtensionModule> kModules = {
    {"alpha", "", "keys of its own", &alpha_keys},
    {"beta", "", "the same names again", &beta_keys},
};

std::vector<DeclaredKey> declared_by_test_modules() {
    std::vector<std::string> problems;
    return kelvane::collect_declared_keys(kModules, problems);
}

DeclaredKeysFile read_text(const test_support::TempFolder& folder, const std::string& text) {
    const std::filesystem::path path = folder / "keys.txt";
    std::ofstream(path, std::ios::trunc) << text;
    return kelvane::read_declared_keys_file(path, declared_by_test_modules());
}

TEST(DeclaredKeys, CollectsDeclarationsWithTheirProblems) {
    std::vector<std::string> problems;
    const std::vector<DeclaredKey> declared = kelvane::collect_declared_keys(kModules, problems);
    ASSERT_EQ(declared.size(), 2u);
    EXPECT_EQ(declared[0].name, "extra.key");
    EXPECT_EQ(declared[0].length, 4u);
    EXPECT_EQ(declared[0].module, "alpha");
    EXPECT_EQ(declared[1].name, "fp.key");
    EXPECT_EQ(declared[1].fingerprint, digest_of_123());
    const std::vector<std::string> expected = {
        "alpha declares a key \"Tag.X\" that cannot be one; it is ignored.",
        "alpha declares a key \"\" that cannot be one; it is ignored.",
        "alpha declares a key \"zero.len\" that cannot be one; it is ignored.",
        "beta declares extra.key differently from alpha; alpha's declaration is used.",
    };
    EXPECT_EQ(problems, expected);

    EXPECT_EQ(kelvane::find_declared_key(declared, "EXTRA.KEY"), &declared[0]);
    EXPECT_EQ(kelvane::find_declared_key(declared, " extra.key"), nullptr);
}

// A FIFO named as the keys file would hold the start until something wrote
// to it: it is treated as no keys file, at once.
TEST(DeclaredKeys, AKeysFileThatIsAFifoIsNotWaitedOn) {
    test_support::TempFolder folder("vesk-keys");
    const test_support::Fifo fifo(folder / "keys.txt");
    DeclaredKeysFile read;
    EXPECT_TRUE(fifo.returns_promptly(
        [&] { read = kelvane::read_declared_keys_file(fifo.path(), declared_by_test_modules()); }));
    EXPECT_FALSE(read.found);
}

// What a file that gives no key ends its problems with.
std::string gives_no_key(const std::string& lines) {
    return "the file gives no key: " + lines + "; each line is a key's name, \"=\" and the key's bytes in hex.";
}
const std::string kOnlyBlanks = "the file gives no key: it holds only blank lines and comments.";

TEST(DeclaredKeys, ChecksEachLineOfTheKeysFile) {
    struct Case {
        const char* line;
        std::optional<Bytes> stored;  // under extra.key or fp.key
        const char* problem;          // empty for none
    };
    const std::vector<Case> cases = {
        {"Extra.Key = 01 02 03 04", Bytes{1, 2, 3, 4}, ""},
        {"Extra.Key=01\t02\t03\t04", Bytes{1, 2, 3, 4}, ""},
        {"  Extra.Key = 01020304 # the comment is cut off", Bytes{1, 2, 3, 4}, ""},
        {"Extra.Key = 0102030", std::nullopt, "Extra.Key is not written in hex."},
        {"Extra.Key = 01:02:03:04", std::nullopt, "Extra.Key is not written in hex."},
        {"Extra.Key =", std::nullopt, "Extra.Key is not written in hex."},
        {"Extra.Key = 010203", std::nullopt, "Extra.Key must be 4 bytes (alpha declares it)."},
        {"fp.key = 010203", Bytes{1, 2, 3}, ""},
        {"FP.Key = 010204", std::nullopt,
         "FP.Key is not the right key: its fingerprint does not match (alpha declares it)."},
        {"# Extra.Key = 01020304", std::nullopt, ""},
        {"Extra.Key 01020304", std::nullopt, ""},
        {"other.key = 01020304", std::nullopt, "\"other.key\" is not the name of a key; the line is ignored."},
        {" = 01020304", std::nullopt, "\"\" is not the name of a key; the line is ignored."},
        {"", std::nullopt, ""},
    };
    const test_support::TempFolder folder("vesk-keys");
    for (const Case& c : cases) {
        const DeclaredKeysFile file = read_text(folder, std::string(c.line) + "\n");
        EXPECT_TRUE(file.found);
        std::vector<std::string> problems =
            c.problem[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.problem};
        if (!c.stored.has_value()) {
            const bool blank = c.line[0] == '\0' || c.line[0] == '#';
            problems.push_back(blank ? kOnlyBlanks : gives_no_key("1 line could not be read (line 1)"));
        }
        EXPECT_EQ(file.problems, problems) << c.line;
        if (c.stored.has_value()) {
            ASSERT_EQ(file.keys.named.size(), 1u) << c.line;
            EXPECT_EQ(file.keys.named.begin()->second, *c.stored) << c.line;
        } else {
            EXPECT_TRUE(file.keys.named.empty()) << c.line;
        }
    }
}

// A key given twice would leave every save protected under the other
// value unreadable with no word of why: the first value is kept and the
// second is a problem that names the key.
TEST(DeclaredKeys, KeepsTheFirstAcceptedLineAndProblemsInFileOrder) {
    const test_support::TempFolder folder("vesk-keys");
    const DeclaredKeysFile file =
        read_text(folder, "Extra.Key = 01020304\nfp.key = zz\nEXTRA.KEY = 05060708\nExtra.Key = 05\n");
    EXPECT_EQ(kelvane::key_value(&file.keys, "extra.key"), (Bytes{1, 2, 3, 4}));
    const std::vector<std::string> expected = {"fp.key is not written in hex.",
                                               "EXTRA.KEY is given twice; its first value is kept.",
                                               "Extra.Key must be 4 bytes (alpha declares it)."};
    EXPECT_EQ(file.problems, expected);

    const DeclaredKeysFile missing = kelvane::read_declared_keys_file(folder / "absent.txt", declared_by_test_modules());
    EXPECT_FALSE(missing.found);
    EXPECT_EQ(missing.path, folder / "absent.txt");
    EXPECT_TRUE(missing.problems.empty());
}

// Each reason the file cannot be used is a problem; a file that is not
// there is none (a player without keys has none).
TEST(DeclaredKeys, SaysWhyAKeysFileCannotBeUsed) {
    const test_support::TempFolder folder("vesk-keys");
    const std::filesystem::path path = folder / "keys.txt";
    struct Case {
        const char* what;
        std::function<void()> make;  // nullptr: a FIFO
        bool found;
        const char* problem;  // nullptr for none
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, false, nullptr},
        {"a folder", [&] { std::filesystem::create_directory(path); }, false,
         "the file cannot be used: it is a folder, not a file."},
        {"a FIFO", nullptr, false,
         "the file cannot be used: it is not a regular file (a FIFO, a device or a socket)."},
        {"over 16 MiB",
         [&] {
             std::ofstream(path) << "extra.key = 01020304\n";
             std::filesystem::resize_file(path, (16u << 20) + 1);
         },
         false, "the file cannot be used: it is larger than 16777216 bytes."},
        {"a link to nothing", [&] { std::filesystem::create_symlink(folder / "absent", path); }, false,
         "the file cannot be used: No such file or directory."},
        {"binary", [&] { std::ofstream(path, std::ios::binary).write("extra.key = 01020304\n\0\x01", 23); }, true,
         "the file holds binary bytes, not lines of text; it is not read."},
        {"text after a byte-order mark", [&] { std::ofstream(path) << "\xEF\xBB\xBF" "extra.key = 01020304\n"; }, true,
         nullptr},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(path);
        if (c.make != nullptr) {
            c.make();
        }
        DeclaredKeysFile read;
        const auto run = [&] { read = kelvane::read_declared_keys_file(path, declared_by_test_modules()); };
        if (c.make == nullptr) {
            const test_support::Fifo fifo(path);
            EXPECT_TRUE(fifo.returns_promptly(run));
        } else {
            run();
        }
        EXPECT_EQ(read.found, c.found) << c.what;
        EXPECT_EQ(read.problems, c.problem == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.problem})
            << c.what;
        if (c.found && c.problem == nullptr) {
            EXPECT_EQ(kelvane::key_value(&read.keys, "extra.key"), (Bytes{1, 2, 3, 4})) << c.what;
        }
    }
}

// One keys file serves the program and the extension modules: each reader
// takes its own keys and lets the other's pass without a problem.
TEST(DeclaredKeys, LetsTheOtherReadersKeysPass) {
    const test_support::TempFolder folder("vesk-keys");
    const std::filesystem::path path = folder / "keys.txt";
    std::ofstream(path) << "extra.key = 01020304\nkirk.aes.03 = " << std::string(32, 'a') << "\nstray.key = 01\n";
    const DeclaredKeysFile file =
        kelvane::read_declared_keys_file(path, declared_by_test_modules(), kelvane::program_key_declarations());
    EXPECT_EQ(file.problems, std::vector<std::string>{"\"stray.key\" is not the name of a key; the line is ignored."});
    EXPECT_EQ(file.keys.named.size(), 1u);

    // A file of the other reader's keys alone gives keys, just none of these.
    std::ofstream(path, std::ios::trunc) << "kirk.aes.03 = " << std::string(32, 'a') << "\n";
    const DeclaredKeysFile others =
        kelvane::read_declared_keys_file(path, declared_by_test_modules(), kelvane::program_key_declarations());
    EXPECT_TRUE(others.problems.empty());
    EXPECT_TRUE(others.keys.named.empty());
}

// A file that gives no key would leave keyed saves unprotected without a
// word: it says so, with how many lines it could not read and the first
// of their numbers. The lines' text never reaches a problem, since a line
// written with another separator still holds a key.
TEST(DeclaredKeys, AFileThatGivesNoKeySaysSoByLineNumbers) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"another separator",
         "Extra.Key: 01020304\nfp.key 010203\n",
         {gives_no_key("2 lines could not be read (lines 1 and 2)")}},
        {"numbered past blanks and comments",
         "# my keys\n\nExtra.Key : 01020304\n   \n\tfp.key\t010203 # the fingerprint key\n",
         {gives_no_key("2 lines could not be read (lines 3 and 5)")}},
        {"another file altogether",
         "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
         "bin:x:2:2:bin:/bin:/usr/sbin/nologin\nsys:x:3:3:sys:/dev:/usr/sbin/nologin\n"
         "sync:x:4:65534:sync:/bin:/bin/sync\ngames:x:5:60:games:/usr/games:/usr/sbin/nologin\n"
         "man:x:6:12:man:/var/cache/man:/usr/sbin/nologin\n",
         {gives_no_key("7 lines could not be read (lines 1, 2, 3, 4, 5 and 2 more)")}},
        {"five lines, all named", "a\nb\nc\nd\ne",
         {gives_no_key("5 lines could not be read (lines 1, 2, 3, 4 and 5)")}},
        {"a key in base64 after another separator",
         "Extra.Key : AQIDBA==\n",
         {"line 1 does not begin with the name of a key; it is ignored.",
          gives_no_key("1 line could not be read (line 1)")}},
        {"a bare key with an equals sign", "\n0102030405060708090a0b0c0d0e0f10=\n",
         {"line 2 does not begin with the name of a key; it is ignored.",
          gives_no_key("1 line could not be read (line 2)")}},
        {"a key run into its name", "Extra.Key.0102030405060708 = 01\nother.key = 01\n",
         {"line 1 does not begin with the name of a key; it is ignored.",
          "\"other.key\" is not the name of a key; the line is ignored.",
          gives_no_key("2 lines could not be read (lines 1 and 2)")}},
        {"values that do not fit", "Extra.Key = 0102\nfp.key = zz\n",
         {"Extra.Key must be 4 bytes (alpha declares it).", "fp.key is not written in hex.",
          gives_no_key("2 lines could not be read (lines 1 and 2)")}},
        {"comments only", "# Extra.Key = 01020304\n\n", {kOnlyBlanks}},
        {"empty", "", {kOnlyBlanks}},
        {"one key among unread lines", "Extra.Key: 01020304\nfp.key = 010203\nroot:x:0:0\n", {}},
    };
    const test_support::TempFolder folder("vesk-keys");
    for (const Case& c : cases) {
        const DeclaredKeysFile file = read_text(folder, c.text);
        EXPECT_TRUE(file.found) << c.what;
        EXPECT_EQ(file.problems, c.problems) << c.what;
        for (const std::string& problem : file.problems) {
            for (const char* secret : {"01020304", "010203", "AQIDBA", "root", "0102030405060708", "nologin"}) {
                EXPECT_EQ(problem.find(secret), std::string::npos) << c.what << ": " << problem;
            }
        }
    }
}

// The program reads its own keys from the same file: the log says when it
// gave none, so that a save written unprotected has its reason there.
TEST(DeclaredKeys, LogsThatTheProgramsKeysFileGaveNoKey) {
    const test_support::TempFolder folder("vesk-keys");
    const std::filesystem::path path = folder / "keys.txt";
    std::ofstream(path) << "kirk.aes.03: " << std::string(32, 'a') << "\nkirk.aes.04 " << std::string(32, 'b') << "\n";
    kelvane::KeysFileReport report;
    testing::internal::CaptureStderr();
    const kelvane::CryptoKeys table = kelvane::read_program_keys(path, report);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "[savedata] keys file " + path.string() + ": " +
                             gives_no_key("2 lines could not be read (lines 1 and 2)") + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("aaaa"), std::string::npos) << log;
    EXPECT_EQ(log.find("bbbb"), std::string::npos) << log;
    EXPECT_TRUE(table.kirk_aes.empty());
    EXPECT_EQ(report.problems.size(), 1u);
}

// The program's keys file logs each problem once with its path.
TEST(DeclaredKeys, LogsEachProblemOfTheProgramsKeysFileOnceWithItsPath) {
    const test_support::TempFolder folder("vesk-keys");
    const std::filesystem::path path = folder / "keys.txt";
    const std::string key(32, 'a');
    std::ofstream(path) << "kirk.aes.03 = " << key << "\nKIRK.AES.03 = " << std::string(32, 'b') << "\n";
    kelvane::KeysFileReport report;
    testing::internal::CaptureStderr();
    const kelvane::CryptoKeys first = kelvane::read_program_keys(path, report);
    kelvane::read_program_keys(path, report);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line =
        "[savedata] keys file " + path.string() + ": KIRK.AES.03 is given twice; its first value is kept.\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_EQ(report.path, path);
    EXPECT_EQ(report.problems.size(), 1u);
    ASSERT_TRUE(first.kirk_aes.contains(3));
    kelvane::Key16 first_value;
    first_value.fill(0xAA);
    EXPECT_EQ(first.kirk_aes.at(3), first_value);
}

TEST(DeclaredKeys, ChecksTheProgramsOwnKeysLikeDeclaredOnes) {
    const test_support::TempFolder folder("vesk-keys");
    const std::filesystem::path path = folder / "keys.txt";
    std::ofstream(path) << "KIRK.AES.03 = 0102\nsavedata.2 = zz\nkirk.aes.04 = " << std::string(32, 'a') << "\n";
    const DeclaredKeysFile file = kelvane::read_declared_keys_file(path, kelvane::program_key_declarations());
    const std::vector<std::string> expected = {"KIRK.AES.03 must be 16 bytes (VeskNative declares it).",
                                               "savedata.2 is not written in hex."};
    EXPECT_EQ(file.problems, expected);
    EXPECT_EQ(file.keys.kirk_aes.size(), 1u);
    EXPECT_TRUE(file.keys.kirk_aes.contains(4));
    EXPECT_EQ(kelvane::program_key_declarations().size(), 15u);
}

TEST(DeclaredKeys, ModulesFetchKeysFromTheProgramsTableFirst) {
    // The program's table is read from the environment's keys file before
    // VESK_KEYS names another. No module is linked: the keys file is never
    // read for them, whatever VESK_KEYS names.
    ASSERT_NE(kelvane::crypto_keys(), nullptr);
    const test_support::TempFolder folder("vesk-keys");
    std::ofstream(folder / "other.txt") << "extra.key = 01020304\n";
    test_support::ScopedEnv env;
    env.set("VESK_KEYS", (folder / "other.txt").string());
    EXPECT_FALSE(ext::key_bytes("extra.key").has_value());
    EXPECT_TRUE(kelvane::loaded_keys_file().path.empty());
    EXPECT_FALSE(kelvane::loaded_keys_file().found);

    const kelvane::Key16 slot83 = savedata_test::made_up_slot_key(83);
    EXPECT_EQ(ext::kirk_key(0x53), slot83);
    EXPECT_EQ(ext::key("Kirk.Aes.53"), slot83);
    const kelvane::Key16 key5 = savedata_test::made_up_savedata_key(5);
    EXPECT_EQ(ext::key_bytes("savedata.5"), Bytes(key5.begin(), key5.end()));
    EXPECT_FALSE(ext::kirk_key(0x01).has_value());
}

class ExtensionKeyReport : public testing::Test {
protected:
    void SetUp() override { kelvane::set_hle_extension_key_report(&kelvane::report_extension_keys); }
    void TearDown() override { kelvane::set_hle_extension_key_report(nullptr); }

    std::string install(const std::vector<HleExtensionModule>& modules) {
        ambrel::Runtime runtime(0x02000000);
        kelvane::HleRegistrar registrar(runtime);
        testing::internal::CaptureStdout();
        kelvane::install_hle_extensions(runtime, registrar, modules);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(ExtensionKeyReport, CountsTheKeysPresentAndListsTheFilesProblems) {
    const test_support::TempFolder folder("vesk-keys");
    const std::filesystem::path path = folder / "keys.txt";
    std::ofstream(path) << "extra.key = 01020304\nfp.key = 010204\n";
    test_support::ScopedEnv env;
    env.set("VESK_KEYS", path.string());
    const std::string printed = install(kModules);
    EXPECT_NE(printed.find("HLE extension keys: 1 of 2 declared keys present (" + path.string() + ")\n"
                           "  problem: fp.key is not the right key: its fingerprint does not match (alpha declares "
                           "it).\n"),
              std::string::npos)
        << printed;

    env.set("VESK_KEYS", (folder / "absent.txt").string());
    EXPECT_NE(install(kModules).find("HLE extension keys: 0 of 2 declared keys present (" +
                                     (folder / "absent.txt").string() + ", not found)\n"),
              std::string::npos);

    const std::vector<HleExtensionModule> keyless = {{"gamma", "", "no keys", &no_keys}};
    EXPECT_EQ(install(keyless).find("HLE extension keys"), std::string::npos);
}

TEST_F(ExtensionKeyReport, FindsTheKeysFileInTheDataFolder) {
    test_support::ScopedEnv env;
    env.set("VESK_KEYS", std::string());
    const std::filesystem::path path = kelvane::install::user_data_directory() / "keys.txt";
    EXPECT_EQ(kelvane::keys_file_path(), path);
    EXPECT_NE(install(kModules).find("HLE extension keys: 0 of 2 declared keys present (" + path.string() + ")\n"),
              std::string::npos);
}

}  // namespace
