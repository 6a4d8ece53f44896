/*
 * Installs a disc image into the game folder, by copy or by reference, and writes the executable
 * beside it. install_steps inspects the image, makes and re-inspects a copy if one is wanted,
 * prepares the executable, saves the settings and then puts the executable in place. New data goes
 * to ".part" files first and is renamed once complete. install wraps those steps, removes the
 * unfinished files on failure and turns most exceptions into InstallError. The two share the
 * copy_pending flag, which says whether the partial copy is the installer's to delete.
 */
#include "io/install/installation.h"

#include <exception>
#include <fstream>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "config/installation.h"
#include "config/settings_file.h"
#include "config/user_data_folder.h"
#include "io/install/image_checks.h"
#include "platform/file_stream.h"

namespace kelvane::install {
namespace {

namespace fs = std::filesystem;

// 8 MiB per read and write, which is also how often progress is reported; the margin below it is
// 64 MiB.
constexpr uint64_t kCopyBuffer = 8388608;
constexpr uint64_t kSpaceMargin = 67108864;
constexpr const char* kCopyStep = "Copying the disc image";
constexpr const char* kPrepareStep = "Preparing the executable";

SpaceQuery space_query_override = nullptr;

std::string quoted(const fs::path& path) {
    return "\"" + path_to_utf8(path) + "\"";
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A missing file or a failed query counts as "not the same", so a true answer means the system
// confirmed it.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::exists(a, ec) && fs::equivalent(a, b, ec) && !ec;
}

// Whether the folder's record names its disc.iso as the image, which only a
// copying installation writes: any other file of that name is the player's.
bool copy_recorded(const fs::path& game_dir) {
    const SettingsMap values = read_settings_file(game_dir);
    const auto recorded = values.find("disc_image");
    if (recorded == values.end()) {
        return false;
    }
    // Normalising lets "./disc.iso" count as well. An absolute path does not, even if it leads to
    // the same file, because a copying installation records the relative name.
    const fs::path path = path_from_utf8(recorded->second).lexically_normal();
    return path.is_relative() && path == "disc.iso";
}

void report(const ProgressFunction& progress, const char* step, uint64_t done, uint64_t total) {
    if (progress) {
        progress(step, done, total);
    }
}

// Fills `part` with the image's bytes; the caller removes it on failure.
void copy_image(const fs::path& image, const fs::path& part, uint64_t image_size, const ProgressFunction& progress) {
    platform::InputFileStream in(image);
    if (!in) {
        throw InstallError("Cannot read " + quoted(image) + ".");
    }
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw InstallError("Cannot write " + quoted(part) + ".");
    }
    report(progress, kCopyStep, 0, image_size);
    std::vector<char> buffer(kCopyBuffer, 0);
    uint64_t copied = 0;
    while (in.good()) {
        // The last read usually comes up short and ends the stream, but gcount still tells how
        // much arrived: a 20 MiB image is written as 8, 8 and 4 MiB.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize count = in.gcount();
        if (count <= 0) {
            break;
        }
        out.write(buffer.data(), count);
        if (!out) {
            throw InstallError("Writing the copy of the disc image failed. Check that the disk has free space.");
        }
        copied += static_cast<uint64_t>(count);
        report(progress, kCopyStep, copied, image_size);
    }
    // Closing flushes what is still buffered, so a full disk may show up only here. The byte count
    // catches a read that broke off early or an image whose size changed since the inspection.
    out.close();
    if (!out || copied != image_size) {
        throw InstallError("Copying the disc image failed after " + megabytes_text(copied) + ".");
    }
}

void install_steps(const fs::path& image, ImageStorage storage, const fs::path& game_dir,
                   const ProgressFunction& progress, bool& copy_pending) {
    // Runs before the folder is created, so a refused image leaves no empty folder behind.
    InspectedImage inspected = inspect_disc_image(image);
    fs::create_directories(game_dir);

    const fs::path part = game_dir / "disc.iso.part";
    const fs::path disc_copy = game_dir / "disc.iso";
    bool copy_made = false;
    // Choosing the folder's own disc.iso needs no copy; it is kept and recorded as it is.
    if (storage == ImageStorage::copy && !same_file(disc_copy, image)) {
        const uint64_t needed = space_needed_to_copy(inspected.info);
        // Free space that cannot be determined does not stop the copy. An image of 1,000,000,000
        // bytes needs 1,067,108,864, shown as 1018 MB.
        if (const std::optional<uint64_t> free = available_space(game_dir); free && *free < needed) {
            throw InstallError("Not enough free space to copy the disc image: it needs " + megabytes_text(needed) +
                               " in " + quoted(game_dir) + " and " + megabytes_text(*free) +
                               " is free. Free up space, or choose to use the image where it is.");
        }
        // Writing the copy over the player's own file would destroy it.
        if (same_file(part, image)) {
            throw InstallError("Cannot write " + quoted(part) + ".");
        }
        // Set before the file is opened, so that a failure at any point of the copy removes it,
        // but after the test above, so that a player's image of that name is not deleted.
        copy_pending = true;
        copy_image(image, part, inspected.info.image_size, progress);
        try {
            // Replaces the first result, so the executable installed below comes from the copy as
            // read back from the disk.
            inspected = inspect_disc_image(part, UnknownEdition::quiet);
        } catch (const InstallError&) {
            throw InstallError("The copy of the disc image does not match the original. Check the disk and try again.");
        }
        copy_made = true;
    }

    report(progress, kPrepareStep, 0, 1);
    const std::vector<uint8_t> executable =
        prepare_executable(std::move(inspected.executable), [&](uint64_t done, uint64_t total) {
            report(progress, kPrepareStep, done, total);
        });

    const fs::path executable_part = game_dir / "EBOOT.ELF.part";
    {
        std::ofstream out(executable_part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(executable.data()), static_cast<std::streamsize>(executable.size()));
        out.close();
        if (!out) {
            throw InstallError("Cannot write " + quoted(executable_part) + ".");
        }
    }

    UserSettings settings;
    bool remove_old_copy = false;
    if (storage == ImageStorage::in_place) {
        // Made absolute so that the record does not depend on the directory the program was
        // started from.
        settings.disc_image = fs::absolute(image);
        // Has to be read before save_settings, which writes the new record.
        remove_old_copy = copy_recorded(game_dir);
    } else {
        if (copy_made) {
            // Replaces an earlier disc.iso. The partial name is gone after this, so the flag is
            // cleared and a later failure leaves the finished copy alone.
            fs::rename(part, disc_copy);
            copy_pending = false;
        }
        settings.disc_image = "disc.iso";
    }
    save_settings(game_dir, settings);
    // Done after saving, so that if the settings cannot be written the previous EBOOT.ELF is still
    // there.
    fs::rename(executable_part, game_dir / "EBOOT.ELF");

    // The old copy goes last, once nothing refers to it, and stays if the player chose that very
    // file as the image to use in place.
    if (remove_old_copy && !same_file(disc_copy, image)) {
        remove_quietly(disc_copy);
    }
}

}  // namespace

uint64_t space_needed_to_copy(const ImageInfo& info) {
    return info.image_size + kSpaceMargin;
}

std::optional<uint64_t> available_space(const fs::path& path) {
    if (space_query_override != nullptr) {
        return space_query_override(path);
    }
    std::error_code ec;
    fs::path probe = fs::absolute(path, ec);
    if (ec) {
        return std::nullopt;
    }
    // The game folder may not exist yet, so the query climbs to the nearest existing ancestor: for
    // a missing /games/a/b it may ask about /games. A root is its own parent, which ends the
    // climb.
    while (!fs::exists(probe, ec)) {
        const fs::path parent = probe.parent_path();
        if (parent == probe) {
            return std::nullopt;
        }
        probe = parent;
    }
    const fs::space_info info = fs::space(probe, ec);
    // The standard library reports a value it cannot determine as -1 converted to the unsigned
    // type.
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(info.available);
}

void set_space_query_for_tests(SpaceQuery query) {
    space_query_override = query;
}

std::string megabytes_text(uint64_t bytes) {
    // Rounds to the nearest unit of 1,048,576 bytes, halves upwards: 1,572,864 bytes give "2 MB".
    return std::to_string((bytes + 524288) / 1048576) + " MB";
}

void install(const fs::path& image, ImageStorage storage, const fs::path& game_dir, const ProgressFunction& progress) {
    // Whatever stops the installation takes its unfinished files with it, so
    // a large half-made copy is never left behind and the previous
    // installation's entries stay as they were.
    bool copy_pending = false;
    // Captures by reference, so it sees copy_pending as it stood when the steps stopped.
    const auto remove_parts = [&] {
        remove_quietly(game_dir / "EBOOT.ELF.part");
        if (copy_pending) {
            remove_quietly(game_dir / "disc.iso.part");
        }
    };
    // The first matching handler wins, so the specific ones stand before std::exception.
    // InstallError and InstallCancelled pass on unchanged, which lets the caller tell a cancelled
    // setup from a failed one.
    try {
        install_steps(image, storage, game_dir, progress, copy_pending);
    } catch (const InstallError&) {
        remove_parts();
        throw;
    } catch (const InstallCancelled&) {
        remove_parts();
        throw;
    } catch (const fs::filesystem_error& e) {
        remove_parts();
        throw InstallError("Setup could not write to " + quoted(game_dir) + ": " + e.code().message() + ".");
    } catch (const std::bad_alloc&) {
        remove_parts();
        throw InstallError("Setup failed: the computer ran out of memory.");
    } catch (const std::exception& e) {
        remove_parts();
        throw InstallError(std::string("Setup failed: ") + e.what() + ".");
    }
}

}  // namespace kelvane::install
