// Memory sticks and save folders for the save-management tests: saves
// written by the store (plain, mode 1, mode 5 under made-up keys), files with
// chosen write times, and a folder's files gathered for comparing copies.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "made_up_keys.h"
#include "savedata/protection.h"
#include "savedata/save_store.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/sparse_file.h"
#include "tests/common/temp_folder.h"

namespace savedata_test {

using test_support::SparseFile;

namespace fs = std::filesystem;
namespace sd = kelvane::savedata;
using Bytes = std::vector<uint8_t>;

inline const kelvane::Key16 kGameKey = made_up_key(0x5E, 1);
inline constexpr const char* kGame = "QRZX31740";

inline std::string game_folder(const std::string& suffix) { return kGame + suffix; }

inline Bytes file_bytes(const fs::path& path) { return sd::read_whole_file(path).value_or(Bytes{}); }

inline void put_file(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes pattern(size_t size, uint8_t seed = 1) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    }
    return bytes;
}

inline fs::file_time_type file_time(int64_t unix_seconds) {
    return fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)));
}

enum class Protection { plain, mode1, mode5 };

inline sd::SaveFiles save_files(const std::string& folder, Protection protection = Protection::plain,
                                const std::string& file_name = "DATA.BIN") {
    sd::SaveFiles files;
    files.game_name = kGame;
    files.save_name = folder.substr(std::string(kGame).size());
    files.file_name = file_name;
    files.protect = protection == Protection::mode1;
    if (protection == Protection::mode5) {
        files.key = kGameKey;
    }
    return files;
}

inline sd::SaveContents save_contents(Bytes data) {
    sd::SaveContents contents;
    contents.data = std::move(data);
    contents.title = "Vellor Vesk";
    contents.savedata_title = "Profile";
    contents.detail = "Chapter 3";
    contents.parental_level = 1;
    return contents;
}

// A save of the game's folder `folder` (a whole name), as the store writes it.
inline void write_test_save(const fs::path& memory_stick, const std::string& folder, Protection protection,
                            const Bytes& data, const Bytes& icon0 = {}) {
    sd::SaveContents contents = save_contents(data);
    contents.icon0 = icon0;
    std::string message;
    ASSERT_TRUE(sd::write_save(memory_stick, save_files(folder, protection), contents, message)) << message;
}

struct FileCopy {
    Bytes bytes;
    fs::file_time_type written;
    bool operator==(const FileCopy&) const = default;
};

// Every entry directly in the folder: regular files with their bytes and
// times, anything else under its name with nothing; the files named in
// `skip` are left out.
inline std::map<std::string, FileCopy> folder_files(const fs::path& folder, const std::set<std::string>& skip = {}) {
    std::map<std::string, FileCopy> files;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (skip.count(entry.path().filename().string()) != 0) {
            continue;
        }
        FileCopy copy;
        if (entry.is_regular_file()) {
            copy.bytes = file_bytes(entry.path());
            copy.written = entry.last_write_time();
        }
        files[entry.path().filename().string()] = copy;
    }
    return files;
}

inline void age_files(const fs::path& folder, int64_t unix_seconds) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            fs::last_write_time(entry.path(), file_time(unix_seconds));
        }
    }
}

// TZ for the test's span, read again by the C library on entry and exit.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& zone) {
        env_.emplace().set("TZ", zone);
        ::tzset();
    }
    ~ScopedTimeZone() {
        env_.reset();
        ::tzset();
    }

private:
    std::optional<test_support::ScopedEnv> env_;
};

// Made-up keys in place, and a folder of the test's own.
class SaveFolderTest : public testing::Test {
public:
    void SetUp() override { sd::use_keys_for_tests(&keys); }
    void TearDown() override {
        sd::forget_game_key_for_tests();
        sd::restore_program_keys();
    }

    fs::path stick() const { return temp / "stick"; }
    fs::path root() const { return sd::savedata_root(stick()); }

    kelvane::CryptoKeys keys = made_up_keys();
    kelvane::CryptoKeys no_keys;
    test_support::TempFolder temp{"vesk-saves"};
};

}  // namespace savedata_test
