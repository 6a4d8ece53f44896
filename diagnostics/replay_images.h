// Pictures of the replay: BMP files read back into RGB, two pictures
// compared with a per-channel tolerance, and where temporary pictures go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::replay {

struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // red, green, blue; rows top first
};

struct DiffResult {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t differing = 0;
    uint64_t total = 0;
    double fraction = 0.0;
    bool resampled = false;
};

// A picture file in a folder made for this run alone (mode 0700), so that no
// other user of the shared temporary folder can plant or read it. Throws
// std::runtime_error when the folder cannot be made.
std::string temp_image_path(const std::string& suffix);
// Removes a picture file; one that is not there, or cannot go, is left.
void remove_picture(const std::string& path);

bool read_bmp_file(const std::string& path, RgbImage& image, std::string& error);
bool read_bmp(const uint8_t* data, size_t size, RgbImage& image, std::string& error);

// Pictures of different sizes are both sampled onto the PSP's 480 x 272.
DiffResult compare_images(const RgbImage& a, const RgbImage& b, int tolerance);

std::string describe_diff(const DiffResult& diff, int tolerance, bool pass);

}  // namespace vesk::replay
