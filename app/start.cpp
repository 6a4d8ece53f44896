#include "app/start.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "adhoc/hosting.h"
#include "app/command_line.h"
#include "app/corpus_library.h"
#include "app/data_folder.h"
#include "app/game_layer.h"
#include "app/module_table.h"
#include "config/env.h"
#include "config/game_profile.h"
#include "config/sha256.h"
#include "config/installation.h"
#include "config/user_data_folder.h"
#include "core/elf_image.h"
#include "core/error.h"
#include "core/interpreter.h"
#include "core/linked_corpus.h"
#include "core/nid_registry.h"
#include "core/runtime.h"
#include "diagnostics/probes.h"
#include "gpu/ge/ge_state.h"
#include "media/display.h"
#include "host/bindings.h"
#include "host/display_connection.h"
#include "io/install/installation.h"
#include "io/install/installer_flow.h"
#include "io/install/setup_screens.h"
#include "media/bootstrap.h"
#include "kernel/hle_extension.h"
#include "kernel/install_system.h"
#include "kernel/kernel.h"
#include "platform/line_writer.h"
#include "savedata/declared_keys.h"
#include "menu/over_game.h"
#include "platform/stop_signals.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// --install with an image: set the user data folder up and stop.
int setup_from_image(const StartOptions& options) {
    const fs::path data = install::user_data_directory();
    const install::ImageStorage storage =
        options.in_place ? install::ImageStorage::in_place : install::ImageStorage::copy;
    try {
        install::install(*options.image, storage, data,
                         [](const std::string& step, uint64_t done, uint64_t total) {
                             install::print_progress(step, done, total);
                         });
    } catch (const install::InstallError& error) {
        platform::print_line(std::cerr, "Setup failed: ", error.what());
        return kExitFailure;
    }
    platform::print_line(std::cout, "Game data is ready in ", install::path_to_utf8(data), ". Start ",
                         game().program_name, " to play.");
    return kExitSuccess;
}

std::string missing_image_text(const install::Installation& installation) {
    const GameProfile& profile = game();
    const std::string image = install::path_to_utf8(installation.disc_image);
    const std::string program = profile.program_name;
    if (installation.image_in_directory) {
        return "The copy of the disc image " + std::string(profile.long_title) +
               " made is missing:\n" + image + "\n\nSet up again to restore it (" + program +
               " --install).";
    }
    return "The disc image " + std::string(profile.long_title) +
           " was set up with is no longer at:\n" + image +
           "\n\nPut it back there, or set up again to choose where it is now (" + program +
           " --install).";
}

// The setup screens and the problem dialog draw in the game's window, which
// they ask for here, before the game starts; without one the installer
// falls back to its message boxes. A run that may make no window is not
// told that it has none.
void use_window_for_setup() {
    install::use_setup_screens(
        {[]() -> std::unique_ptr<install::InstallerUi> {
             if (env("NO_RENDER") != nullptr) {
                 return nullptr;
             }
             ensure_renderer();
             return ui::make_setup_screens();
         },
         [](const std::string& title, const std::string& text, bool offer_setup) {
             if (env("NO_RENDER") != nullptr) {
                 return static_cast<int>(ui::ProblemAnswer::unavailable);
             }
             ensure_renderer();
             return static_cast<int>(ui::show_problem(title, text, offer_setup));
         }});
}

// The installation in the user data folder, set up first when there is none
// or the player asks for it; nothing when the player gives up.
std::optional<GameFiles> files_from_data_folder(bool setup) {
    const GameProfile& profile = game();
    const fs::path data = install::user_data_directory();
    for (;;) {
        if (!setup) {
            if (const std::optional<install::Installation> found = install::find_installation(data)) {
                std::error_code error;
                if (fs::is_regular_file(found->disc_image, error)) {
                    return GameFiles{found->executable, found->disc_image,
                                     memory_stick_directory(data)};
                }
                if (install::report_problem("Disc image not found", missing_image_text(*found),
                                            true)) {
                    setup = true;
                    continue;
                }
                return std::nullopt;
            }
        }
        std::unique_ptr<install::InstallerUi> ui = install::make_installer_ui();
        if (!ui) {
            platform::print_line(std::cerr, "No game data found in ", install::path_to_utf8(data), ".\n",
                                 "Set up from your disc image of ", profile.title, " (", profile.disc_id_dashed,
                                 ") with:\n  ", profile.program_name, " --install /path/to/image.iso");
            return std::nullopt;
        }
        const bool done = install::run_installer(*ui, data);
        ui.reset();
        if (!done) {
            return std::nullopt;
        }
        setup = false;
    }
}

std::optional<GameFiles> find_game_files(const StartOptions& options) {
    if (options.game_dir) {
        return check_game_dir(*options.game_dir);
    }
    // Before --install is looked at: a set VESK_GAME_DIR wins over it.
    if (const char* dir = env("GAME_DIR"); dir != nullptr && *dir != '\0') {
        return check_game_dir(fs::path(dir));
    }
    return files_from_data_folder(options.install);
}

// Checked before the executable is hashed or read: a file of any size would
// otherwise be read whole, and what is not a file is no missing file.
void require_executable(const fs::path& executable) {
    std::error_code error;
    const fs::file_status status = fs::status(executable, error);
    if (error && status.type() != fs::file_type::not_found) {
        throw fs::filesystem_error("status", executable, error);
    }
    const std::string path = executable.string();
    const std::string program = game().program_name;
    // A game folder gets its executable only from the setup, which puts it
    // into the data folder.
    const std::string how = ". The setup prepares it from your disc image: run " + program +
                            " --install /path/to/image.iso, then start " + program + " without a game folder.";
    switch (status.type()) {
    case fs::file_type::regular:
        break;
    case fs::file_type::not_found:
        throw ambrel::Error("Missing " + path + ", the game's executable" + how);
    case fs::file_type::directory:
        throw ambrel::Error(path + " is a folder, not the game's executable" + how);
    default:
        throw ambrel::Error(path + " is not a regular file (a FIFO, a device or a socket), so it cannot be "
                            "the game's executable" + how);
    }
    const uintmax_t size = fs::file_size(executable, error);
    if (error) {
        throw fs::filesystem_error("file_size", executable, error);
    }
    if (size > ambrel::kMaxExecutableSize) {
        throw ambrel::Error(path + " is " + std::to_string(size / 0x100000) +
                            " MiB: no PSP executable is larger than the 64 MiB of RAM it must fit in");
    }
}

void register_translated_code(ambrel::Runtime& runtime, const ProfileVariant* variant, bool known,
                              const std::string& digest) {
    if (variant == nullptr) {
        if (known) {
            ambrel::register_generated_functions(runtime);
        }
        return;
    }
    const fs::path path = variant_corpus_path(*variant);
    std::error_code error;
    const bool present = fs::exists(path, error);
    if (error) {
        throw fs::filesystem_error("exists", path, error);
    }
    if (!present) {
        platform::print_line(std::cout, "No recompiled code for ", variant->display_name, " (", path.string(),
                             "); it runs under the interpreter.");
        return;
    }
    std::string message;
    // An accepted library stays loaded for the rest of the process.
    if (const std::optional<CorpusLibrary> library = open_corpus_library(path, digest, message)) {
        library->register_corpus(runtime);
    } else {
        platform::print_line(std::cerr, "warning: cannot use ", path.string(), ": ", message);
    }
}

int run_game(const GameFiles& files, char** argv) {
    const GameProfile& profile = game();
    require_executable(files.executable);

    const std::string digest = ambrel::sha256_file(files.executable);
    const ProfileVariant* variant = find_variant(digest);
    const bool known = is_known_executable(digest);
    set_active_variant(variant);
    if (!known) {
        platform::print_line(std::cerr, "warning: ", files.executable.string(), " (SHA-256 ", digest,
                             ") is not an executable this build knows; it runs under the interpreter, "
                             "without recompiled code");
    } else if (variant != nullptr) {
        platform::print_line(std::cout, "Edition:    ", variant->display_name);
    }

    // Declared before the runtime, so the runtime goes first on every way out.
    const ambrel::Elf32Image image = ambrel::Elf32Image::from_file(files.executable);
    const uint32_t load_address = profile.load_address;
    if (image.required_ram_size(load_address) > profile.ram_size) {
        throw ambrel::Error("The executable needs more than the " +
                            std::to_string(profile.ram_size / 0x100000) +
                            " MiB of guest memory this profile declares");
    }

    auto runtime = std::make_unique<ambrel::Runtime>(profile.ram_size);
    for (const ambrel::BuiltinNid& row : ambrel::builtin_nid_table()) {
        runtime->nids().add(row.module, row.nid, row.name);
    }
    image.load_and_relocate(runtime->memory, load_address);
    register_translated_code(*runtime, variant, known, digest);
    // Counted before the system adds its kernel stubs and import thunks,
    // which are functions too: what matters is whether translated code came.
    const uint64_t functions = runtime->function_count();
    install_system(*runtime, image, ProfilePaths{files.disc_image, files.memory_stick}, module_table());

    const uint32_t entry = image.runtime_entry(load_address);
    platform::print_line(std::cout, profile.program_name, " PSP bootstrap\n", "Executable: ", files.executable.string(),
                         '\n', "SHA-256:    ", digest, '\n',
                         "Disc image: ", (files.disc_image.empty() ? std::string("<none>") : files.disc_image.string()),
                         '\n', "Entry:      ", ambrel::hex32(entry), '\n', "Functions:  ", functions);
    if (functions == 0) {
        if (!ambrel::interpreter_fallback_enabled()) {
            platform::write_line(std::cout,
                                 "No recompiled code is linked, and the interpreter is off "
                                 "(AMBREL_NO_INTERPRETER). Generate the corpus and rebuild.");
            return kExitNoCode;
        }
        platform::write_line(std::cout, "No recompiled code is linked; running under the interpreter.");
    }
    std::cout.flush();

    const uint64_t limit = dispatch_limit(std::getenv("AMBREL_MAX_DISPATCHES"));
    runtime->run(entry, limit);

    platform::print_line(std::cout, "Runtime stopped: ", runtime->stop_reason());
    adhoc_shutdown();

    if (install::setup_requested_on_exit()) {
        // The program's own full path: argv[0] may be relative or a bare
        // name that only the shell's search found.
        const fs::path self = executable_path();
        return install::restart_for_setup(!self.empty() ? self.string()
                                                        : (argv[0] != nullptr ? argv[0] : ""));
    }
    if (install::restart_requested_on_exit()) {
        return install::restart(argv);
    }
    platform::write_line(std::cout, kernel().describe_threads());
    runtime->report_hle_histogram(25);
    gpu::GeState::report_ignored_commands();
    std::cout.flush();
    if (!host::display_connection_lost().empty()) {
        // SDL's X11 code crashes tearing its window down over a dead
        // connection, at exit, from the display module's destructors; the
        // run's end is reported, and what those would still save (the
        // pipeline caches) is not worth a crash.
        std::cerr.flush();
        std::_Exit(kExitStopped);
    }
    return runtime->stop_reason().empty() ? kExitSuccess : kExitStopped;
}

}  // namespace

GameFiles check_game_dir(const fs::path& dir) {
    // Said before anything in it is looked for: a mistyped folder is not a
    // game folder without its disc image and executable. An empty path is
    // the working folder.
    const fs::path folder = dir.empty() ? fs::path(".") : dir;
    std::error_code folder_error;
    const fs::file_status folder_status = fs::status(folder, folder_error);
    if (folder_error && folder_status.type() != fs::file_type::not_found) {
        throw fs::filesystem_error("status", folder, folder_error);
    }
    if (folder_status.type() == fs::file_type::not_found) {
        throw ambrel::Error("The game folder " + dir.string() + " does not exist");
    }
    if (folder_status.type() != fs::file_type::directory) {
        throw ambrel::Error(dir.string() + " is not a folder, so it cannot be a game folder");
    }
    GameFiles files;
    files.executable = dir / "EBOOT.ELF";
    files.disc_image = dir / "disc.iso";
    files.memory_stick = memory_stick_directory(dir);
    std::error_code error;
    const bool present = fs::exists(files.disc_image, error);
    if (error) {
        throw fs::filesystem_error("exists", files.disc_image, error);
    }
    if (!present) {
        platform::print_line(std::cerr, "warning: ", files.disc_image.string(), " not found; disc0: is unavailable");
        files.disc_image.clear();
    }
    return files;
}

uint64_t dispatch_limit(const char* text) {
    static_assert(sizeof(unsigned long long) == sizeof(uint64_t));
    if (text == nullptr || *text == '\0') {
        return kNoDispatchLimit;
    }
    const std::string value(text);
    // strtoull takes a minus sign and wraps the number around: "-1" would
    // read as the largest count.
    if (value.find('-') != std::string::npos) {
        throw ambrel::Error("Invalid AMBREL_MAX_DISPATCHES value: " + value);
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long count = std::strtoull(text, &end, 0);
    if (errno == ERANGE || end == text || *end != '\0' || count == 0) {
        throw ambrel::Error("Invalid AMBREL_MAX_DISPATCHES value: " + value);
    }
    return count;
}

std::string start_failure_text(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        return "out of memory: the host could not allocate what the start or the game asked for";
    }
    return error.what();
}

int kelvane_main(int argc, char** argv) {
    attach_game_layer(register_vesk_hle, aspect::view_aspect_frame);
    gpu::media::set_presented_frame_hook(probe::camera_frame);
    // The display flip opens the menu and fast loading holds off for it.
    ui::install_menu();
    install::use_sdl_preference_folder();
    set_hle_extension_key_report(&report_extension_keys);
    // Before anything reads the settings, so that the key bindings are read
    // and written by their names.
    settings::set_binding_codec(input::settings_codec());
    try {
        if (is_adhoc_server_mode(argc, argv)) {
            return run_adhoc_server(argc, argv);
        }
        StartOptions options;
        try {
            options = parse_start_options(argc, argv);
        } catch (const UsageError& error) {
            return report_usage_error(error);
        }
        if (options.image) {
            return setup_from_image(options);
        }
        use_window_for_setup();
        const std::optional<GameFiles> files = find_game_files(options);
        if (!files) {
            return kExitFailure;
        }
        // Once the game's files are settled: the setup screens before it
        // end on a signal as they always did.
        platform::catch_stop_signals();
        return run_game(*files, argv);
    } catch (const std::exception& error) {
        adhoc_shutdown();
        std::cout.flush();
        platform::print_line(std::cerr, game().program_name, " error: ", start_failure_text(error));
        return kExitFailure;
    } catch (...) {
        adhoc_shutdown();
        std::cout.flush();
        platform::print_line(std::cerr, game().program_name, " error: an unknown exception ended the start");
        return kExitFailure;
    }
}

}  // namespace kelvane
