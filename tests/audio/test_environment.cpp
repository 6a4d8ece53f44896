// Switches read once per process: the tests measure no host time, and no
// developer's settings file reaches them.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const bool configured = [] {
    setenv("VESK_NO_BUSY_CLOCK", "1", 1);
    setenv("VESK_NO_RENDER", "1", 1);
    const std::string data = (std::filesystem::temp_directory_path() / "vesk-audio-tests-data").string();
    setenv("VESK_DATA_DIR", data.c_str(), 0);
    return true;
}();

}  // namespace
