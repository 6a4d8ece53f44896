// Decodes damaged BMP files with the replay's reader and compares what it
// decodes with itself and with a picture of another size. The file is a
// small 32-bit bit-field BMP with the input laid over it; an empty input is
// that picture itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/replay_images.h"
#include "tests/fuzz/laid_over.h"

namespace {

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> sound_picture() {
    constexpr uint32_t kWidth = 5, kHeight = 3;
    std::vector<uint8_t> out{'B', 'M'};
    put32(out, 66 + kWidth * kHeight * 4);
    put32(out, 0);
    put32(out, 66);
    put32(out, 40);
    put32(out, kWidth);
    put32(out, static_cast<uint32_t>(-static_cast<int32_t>(kHeight)));
    out.insert(out.end(), {1, 0, 32, 0});
    put32(out, 3);
    out.resize(54, 0);
    put32(out, 0x00FF0000);
    put32(out, 0x0000FF00);
    put32(out, 0x000000FF);
    for (uint32_t i = 0; i < kWidth * kHeight * 4; ++i) out.push_back(static_cast<uint8_t>(i * 7));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> sound = sound_picture();
    const std::vector<uint8_t> bytes = vesk_fuzz::laid_over(sound, data, size);
    vesk::replay::RgbImage image;
    std::string error;
    if (!vesk::replay::read_bmp(bytes.data(), bytes.size(), image, error)) {
        if (error.empty()) {
            std::abort();
        }
        return 0;
    }
    if (image.pixels.size() != size_t{image.width} * image.height * 3) {
        std::abort();
    }
    if (vesk::replay::compare_images(image, image, 0).differing != 0) {
        std::abort();
    }
    vesk::replay::RgbImage other;
    other.width = 3;
    other.height = 2;
    other.pixels.assign(18, 0);
    vesk::replay::describe_diff(vesk::replay::compare_images(image, other, 1), 1, false);
    return 0;
}
