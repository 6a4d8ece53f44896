/*
 * Keeps one settings record for the whole process, fills it on first use and writes it back on
 * request. load() lays the file's values over the defaults and the environment's values over
 * those, and notes beside the record what the file said, which keys the environment set and which
 * texts were rejected. write() relies on these notes to tell a value to store from one it must put
 * back as the file had it. current(), save() and overridden_by() reach the state through
 * loaded_store(), so whichever runs first triggers the load.
 */
#include "config/store.h"

#include <exception>
#include <filesystem>
#include <map>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/keys.h"
#include "config/settings_file.h"
#include "config/user_data_folder.h"
#include "platform/error.h"
#include "platform/line_writer.h"

namespace kelvane::settings {

namespace {

// A file value an entry rejected. A save writes the file's text back as
// long as the member still formats as it did after the load, so a mistyped
// value is reported again on the next start instead of being replaced by
// the default behind the player's back.
struct RejectedValue {
    std::string text;
    // What the field formats to once the load, environment included, is done; write() compares
    // against it to see whether the member has changed since.
    std::string formatted;
};

struct Store {
    Settings record;
    // Set at the start of load(), so a read that fails is reported once and not tried again by the
    // next caller.
    bool loaded = false;
    std::filesystem::path settings_folder;  // empty when it could not be determined
    // The values as they were at load; a save does not refresh them.
    install::SettingsMap file_values;
    // Maps a key to the full name of the variable that set it. The transparent comparison lets
    // overridden_by() search with a string_view without building a string.
    std::map<std::string, std::string, std::less<>> overrides;
    std::map<std::string, RejectedValue> rejected;
};

Store& store() {
    static Store instance;
    return instance;
}

void load(Store& s) {
    s.loaded = true;
    s.record = defaults();
    s.settings_folder.clear();
    s.file_values.clear();
    s.overrides.clear();
    s.rejected.clear();

    install::SettingsFile file;
    try {
        // The folder is stored before the file is read, so a read that throws still leaves save()
        // a folder to try. If finding the folder throws, the path stays empty and write() refuses.
        s.settings_folder = install::user_data_directory();
        file = install::read_settings_file_for_rewrite(s.settings_folder);
    } catch (const std::exception& error) {
        platform::print_line(std::cerr, "[settings] cannot read settings.ini: ", error.what());
    }
    // A failure can also come back inside the result. An empty file then takes its place, so
    // nothing from a partly read one reaches the record.
    if (!file.failure.empty()) {
        platform::print_line(std::cerr, "[settings] cannot read settings.ini: ", file.failure);
        file = install::SettingsFile{};
    }
    // A file of millions of bad lines would otherwise hold the start up for
    // as long as it takes to print them all.
    constexpr size_t kReportedLines = 5;
    for (size_t i = 0; i < file.unreadable.size() && i < kReportedLines; ++i) {
        const install::UnreadableLine& line = file.unreadable[i];
        platform::print_line(
            std::cerr, "[settings] settings.ini line ", line.number,
            " is not a key, \"=\" and a value; it is kept as it is: ",
            platform::excerpt(install::encode_settings_value(line.text)));
    }
    // With 12 unreadable lines, five are printed and this line reports 7 more.
    if (file.unreadable.size() > kReportedLines) {
        platform::print_line(std::cerr, "[settings] settings.ini has ", file.unreadable.size() - kReportedLines,
                             " more lines like these; they are kept as they are");
    }
    s.file_values = std::move(file.values);

    const bool bindings_known = binding_codec() != nullptr;
    for (const Field& field : fields()) {
        // Without a codec, binding fields are neither parsed here nor formatted in write(), so
        // their text in the file survives a save.
        if (field.binding && !bindings_known) {
            continue;
        }
        const auto value = s.file_values.find(field.key);
        if (value != s.file_values.end() && !field.parse(s.record, value->second)) {
            platform::print_line(std::cerr, "[settings] ignoring ", field.key, '=',
                                 platform::excerpt(install::encode_settings_value(value->second)));
            s.rejected[field.key].text = value->second;
        }
        if (!field.env.empty()) {
            // Runs after the file's value was parsed, so the environment wins. The noted key makes
            // write() keep this value out of the file.
            if (const char* from_env = env(field.env.c_str())) {
                field.from_env(s.record, from_env);
                s.overrides[field.key] = env_name(field.env.c_str());
            }
        }
    }
    // Has to follow the loop: the field's own variable, if set, is in overrides by then and beats
    // this one.
    if (!s.overrides.contains("input.name_entry") && env("OSK_TEXT") != nullptr) {
        s.record.name_entry = 1;
        s.overrides["input.name_entry"] = env_name("OSK_TEXT");
    }
    // Formatting waits until the environment has been applied, because write() sees the record in
    // that state. If the file said "abc" and the member formats as "1" here, a save that still
    // finds "1" writes "abc", while one that finds "2" writes "2".
    for (auto& [key, rejected] : s.rejected) {
        rejected.formatted = find_field(key)->format(s.record);
    }
}

Store& loaded_store() {
    Store& s = store();
    if (!s.loaded) {
        load(s);
    }
    return s;
}

void write(Store& s) {
    // Never the working directory: without a data folder there is no file.
    if (s.settings_folder.empty()) {
        throw ambrel::Error("the user data folder is not known");
    }
    // The file is read afresh, so lines and unowned keys added since the load are carried over
    // rather than lost.
    install::SettingsFile file = install::read_settings_file_for_rewrite(s.settings_folder);
    if (!file.failure.empty()) {
        throw ambrel::Error(file.failure + "; it is left as it is");
    }
    install::SettingsMap& out = file.values;
    const bool bindings_known = binding_codec() != nullptr;
    for (const Field& field : fields()) {
        if (field.binding && !bindings_known) {
            continue;
        }
        // The file gets back the value it had at load, or loses the key if it had none then; what
        // the record holds is not written.
        if (s.overrides.contains(field.key)) {
            const auto original = s.file_values.find(field.key);
            if (original != s.file_values.end()) {
                out[field.key] = original->second;
            } else {
                out.erase(field.key);
            }
            continue;
        }
        std::string text = field.format(s.record);
        const auto rejected = s.rejected.find(field.key);
        if (rejected != s.rejected.end() && rejected->second.formatted == text) {
            text = rejected->second.text;
        }
        out[field.key] = std::move(text);
    }
    out.erase("input.type_name");
    for (auto it = out.begin(); it != out.end();) {
        // Keys under "game." that no field owns are dropped, while other unknown keys stay.
        // Erasing invalidates the iterator, so the loop goes on from the one erase() returns.
        if (it->first.starts_with("game.") && find_field(it->first) == nullptr) {
            it = out.erase(it);
        } else {
            ++it;
        }
    }
    install::write_settings_file(s.settings_folder, out, file.unreadable);
}

}  // namespace

Settings& current() {
    return loaded_store().record;
}

void save() {
    try {
        write(loaded_store());
    } catch (const std::exception& error) {
        // write() signals trouble by throwing; here that becomes a message. The load runs inside
        // the same try block.
        platform::print_line(std::cerr, "[settings] cannot write settings.ini: ", error.what());
    } catch (...) {
        platform::write_line(std::cerr, "[settings] cannot write settings.ini: unexpected failure");
    }
}

std::string overridden_by(std::string_view key) {
    const Store& s = loaded_store();
    const auto found = s.overrides.find(key);
    return found != s.overrides.end() ? found->second : std::string();
}

uint32_t game_option(std::string_view name) {
    const auto options = game().game_options;
    for (size_t index = 0; index < options.size(); ++index) {
        if (options[index].name != nullptr && name == options[index].name) {
            const Settings& record = loaded_store().record;
            // The record's list runs parallel to the profile's options. With two values stored,
            // the option at index 2 gets its default.
            return index < record.game_options.size() ? record.game_options[index] : options[index].default_value;
        }
    }
    return 0;
}

void reset_store_for_tests() {
    // Assigns over the same object, so a reference obtained from current() stays valid but shows
    // an empty Store's record until the next load.
    store() = Store{};
}

}  // namespace kelvane::settings
