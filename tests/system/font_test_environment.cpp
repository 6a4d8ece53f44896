// Switches read once per process: no host time moves the kernel's clock, no
// window is made, and the settings come from a data folder of the tests' own
// rather than the user's.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const bool configured = [] {
    setenv("VESK_NO_BUSY_CLOCK", "1", 1);
    setenv("VESK_NO_RENDER", "1", 1);
    const std::string data = (std::filesystem::temp_directory_path() / "vesk-system-tests-data").string();
    setenv("VESK_DATA_DIR", data.c_str(), 1);
    unsetenv("VESK_FONT");
    return true;
}();

}  // namespace
