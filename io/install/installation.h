// Setting up a game directory from a disc image: the executable EBOOT.ELF,
// the image (copied as disc.iso, or used where it lies) and its location in
// settings.ini.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvane::install {

enum class ImageStorage : uint32_t {
    copy = 0,
    in_place = 1,
};

// What the image check learnt about an image.
struct ImageInfo {
    uint64_t image_size = 0;
};

// A failure of the set-up, with the message for the player.
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by a progress function to stop a running set-up.
class InstallCancelled : public std::runtime_error {
public:
    InstallCancelled() : std::runtime_error("setup cancelled") {}
};

// (step, done, total); may throw InstallCancelled.
using ProgressFunction = std::function<void(const std::string&, uint64_t, uint64_t)>;

// image_size plus the margin a copy leaves free on the volume.
uint64_t space_needed_to_copy(const ImageInfo& info);

// Free bytes for the caller on the volume of the path's nearest existing
// ancestor; none when the system cannot tell. Throws nothing.
std::optional<uint64_t> available_space(const std::filesystem::path& path);

// Lets tests stand in for the volume's free space; null restores the
// system's answer.
using SpaceQuery = std::optional<uint64_t> (*)(const std::filesystem::path& path);
void set_space_query_for_tests(SpaceQuery query);

// n MiB rounded to the nearest whole MiB, halves up, as "n MB".
std::string megabytes_text(uint64_t bytes);

// Throws InstallError for every failure and lets InstallCancelled through.
void install(const std::filesystem::path& image, ImageStorage storage,
             const std::filesystem::path& game_dir, const ProgressFunction& progress);

}  // namespace kelvane::install
