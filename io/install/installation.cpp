#include "io/install/installation.h"

namespace kelvane::install {

std::string megabytes_text(uint64_t bytes) {
    return std::to_string((bytes + 524288) / 1048576) + " MB";
}

// The image checks and the copy are not part of this build yet; the
// command line reports that as a failed set-up.
void install(const std::filesystem::path&, ImageStorage, const std::filesystem::path&,
             const ProgressFunction&) {
    throw InstallError("setting up from a disc image is not available yet");
}

}  // namespace kelvane::install
