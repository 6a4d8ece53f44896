// Deciding whether a file the player chose is the supported game's disc
// image, with a sentence for the player naming the first reason it is not,
// and preparing the game executable from the disc's executable file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/game_profile.h"
#include "io/install/installation.h"
#include "io/iso_image.h"

namespace kelvane::install {

struct InspectedImage {
    ImageInfo info;
    // The disc's executable file as stored in the image.
    std::vector<uint8_t> executable;
};

// Whether an edition the build does not know is reported on the standard
// error stream: the installation checks its copy of an image once more, and
// the player has heard about that image already.
enum class UnknownEdition { warn, quiet };

// Throws InstallError with the message of the first check that fails.
ImageInfo check_image(const std::filesystem::path& image, UnknownEdition unknown = UnknownEdition::warn);
InspectedImage inspect_disc_image(const std::filesystem::path& image, UnknownEdition unknown = UnknownEdition::warn);

// The entry's bytes; throws InstallError when the image ends before them.
std::vector<uint8_t> read_image_file(const IsoImage& iso, const IsoImage::Entry& entry);

// The first release whose identifier equals `disc_id` exactly, or null.
const OtherRelease* find_other_release(std::span<const OtherRelease> releases, std::string_view disc_id);

// The text entries of a PARAM.SFO by key. Entries that do not fit inside
// the file are skipped; a file that is not a PARAM.SFO gives an empty map.
std::map<std::string, std::string> read_param_sfo(std::span<const uint8_t> bytes);

// (done, total); may be empty.
using PrepareProgress = std::function<void(uint64_t, uint64_t)>;

// The game executable's bytes, checked by digest; throws ambrel::Error. The
// disc's file is taken over rather than copied: the executable is held in
// memory once.
std::vector<uint8_t> prepare_executable(std::vector<uint8_t> disc_executable, const PrepareProgress& progress);

}  // namespace kelvane::install
