// The movie libraries' handlers bound in a runtime with the kernel: called
// directly from a prepared context, or under a kit guest program that uses
// them as a game does. Also the clip's pictures as the conversion sees them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/module_registrations.h"
#include "movie/decoders.h"
#include "tests/kernel/handler_test_support.h"
#include "tests/movie/test_clip.h"

namespace movie_test {

constexpr uint32_t kData = 0x08C00000;     // records and inputs the tests place
constexpr uint32_t kFrames = 0x09000000;   // frame buffers, one per picture
constexpr uint32_t kFrameBytes = clip_width * clip_height * 4;

class MovieHandlers : public kernel_test::HandlerTest {
protected:
    void register_groups(kelvane::HleRegistrar& registrar) override {
        kelvane::register_mpeg(registrar);
        kelvane::register_psmfplayer(registrar);
        kelvane::register_psmf(registrar);
    }

    uint32_t hle(const std::string& module, const std::string& name, std::vector<uint32_t> args) {
        return call_in(module, kernel_test::nid_of(module, name), name, std::move(args), 1);
    }
    uint32_t mpeg(const std::string& name, std::vector<uint32_t> args) {
        return hle("sceMpeg", name, std::move(args));
    }

    uint32_t load(uint32_t address) { return r().memory.load32(address); }
    void store(uint32_t address, uint32_t value) { r().memory.store32(address, value); }
    void put(uint32_t address, const std::vector<uint8_t>& bytes) { r().memory.copy_in(address, bytes); }
    std::vector<uint32_t> words_at(uint32_t address, uint32_t count) {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < count; ++i) out.push_back(load(address + 4 * i));
        return out;
    }
};

// Picture n of FFmpeg's own decode of the clip.
inline kelvane::movie::Picture reference(uint32_t n) {
    const std::vector<uint8_t> planes = reference_picture(n);
    kelvane::movie::Picture p;
    p.width = clip_width;
    p.height = clip_height;
    const size_t luma = clip_width * clip_height;
    const size_t chroma = luma / 4;
    p.y.assign(planes.begin(), planes.begin() + luma);
    p.u.assign(planes.begin() + luma, planes.begin() + luma + chroma);
    p.v.assign(planes.begin() + luma + chroma, planes.end());
    return p;
}

// The largest difference of any channel between a frame buffer of RGBA
// pixels (stride = width) and the picture converted with floating-point
// video-range coefficients, rounded: an independent check of the
// fixed-point conversion.
inline int largest_rgb_difference(const std::vector<uint8_t>& rgba, const kelvane::movie::Picture& p) {
    int largest = 0;
    for (uint32_t r = 0; r < p.height; ++r) {
        for (uint32_t c = 0; c < p.width; ++c) {
            const double y = 1.164 * (p.y[r * p.width + c] - 16);
            const size_t i = (r / 2) * ((p.width + 1) / 2) + c / 2;
            const double u = p.u[i] - 128.0;
            const double v = p.v[i] - 128.0;
            const double rgb[3] = {y + 1.402 * v, y - 0.344 * u - 0.714 * v, y + 1.772 * u};
            for (int k = 0; k < 3; ++k) {
                const int expected = static_cast<int>(std::clamp(rgb[k], 0.0, 255.0) + 0.5);
                const int got = rgba[(r * p.width + c) * 4 + k];
                largest = std::max(largest, std::abs(expected - got));
            }
        }
    }
    return largest;
}

}  // namespace movie_test
