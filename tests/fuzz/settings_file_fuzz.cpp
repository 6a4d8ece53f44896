// Reads damaged settings.ini files as the settings store does: the file's
// lines, then every setting's value through its key's parser. Nothing may
// fail but a refusal with ambrel::Error; a file that is written again reads
// back as it was, and a value a key accepts formats to text that the key
// reads back to the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/keys.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "core/error.h"
#include "tests/fuzz/scratch_folder.h"

namespace {

namespace fs = std::filesystem;
namespace install = kelvane::install;
namespace settings = kelvane::settings;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "settings_file_fuzz: %s\n", what.c_str());
    std::abort();
}

void check_values(const install::SettingsMap& values) {
    for (const auto& [key, text] : values) {
        const settings::Field* field = settings::find_field(key);
        if (field == nullptr || field->binding) {
            continue;
        }
        settings::Settings record = settings::defaults();
        if (!field->parse(record, text)) {
            continue;
        }
        const std::string formatted = field->format(record);
        settings::Settings again = settings::defaults();
        if (!field->parse(again, formatted) || field->format(again) != formatted) {
            fail(key + ": \"" + install::encode_settings_value(text) + "\" formats as \"" +
                 install::encode_settings_value(formatted) + "\", which does not read back");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& folder = vesk_fuzz::scratch_folder("settings_file_fuzz");
    const fs::path read_dir = folder / "read";
    const fs::path write_dir = folder / "write";
    fs::create_directories(read_dir);
    {
        std::ofstream out(read_dir / "settings.ini", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) {
            fail("cannot write the input");
        }
    }
    try {
        const install::SettingsFile file = install::read_settings_file_for_rewrite(read_dir);
        if (!file.failure.empty()) {
            fail("a file that is there could not be read: " + file.failure);
        }
        check_values(file.values);
        try {
            install::write_settings_file(write_dir, file.values, file.unreadable);
        } catch (const ambrel::Error&) {
            return 0;  // a key or a line that could not be written back as it reads
        }
        const install::SettingsFile again = install::read_settings_file_for_rewrite(write_dir);
        if (again.values != file.values) {
            fail("the rewritten file reads back other values");
        }
        if (again.unreadable.size() != file.unreadable.size()) {
            fail("the rewritten file keeps another number of unreadable lines");
        }
        for (size_t i = 0; i < file.unreadable.size(); ++i) {
            if (again.unreadable[i].text != file.unreadable[i].text) {
                fail("the rewritten file changes the kept line \"" +
                     install::encode_settings_value(file.unreadable[i].text) + "\"");
            }
        }
    } catch (const ambrel::Error&) {
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
