// Every test process reads its program key table from a keys file of
// made-up keys in a data folder of its own, so no developer's keys file or
// settings reach the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "made_up_keys.h"
#include "savedata/crypto_keys.h"

namespace {

const bool configured = [] {
    const std::filesystem::path data =
        std::filesystem::temp_directory_path() / ("vesk-savedata-tests-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data);
    std::ofstream(data / "keys.txt") << savedata_test::made_up_keys_file();
    setenv("VESK_DATA_DIR", data.c_str(), 1);
    unsetenv("VESK_KEYS");
    return true;
}();

// The table is read once per process: before the first test, so that no
// test that names another keys file for a while is the one that reads it.
class ReadProgramKeys : public testing::Environment {
public:
    void SetUp() override { kelvane::crypto_keys(); }
};

[[maybe_unused]] testing::Environment* const read_program_keys =
    testing::AddGlobalTestEnvironment(new ReadProgramKeys);

struct RemoveData {
    ~RemoveData() {
        std::error_code ignored;
        std::filesystem::remove_all(
            std::filesystem::temp_directory_path() / ("vesk-savedata-tests-" + std::to_string(::getpid())), ignored);
    }
} remove_data;

}  // namespace
