// A texture pack whose "loader" is the test itself: requests are counted
// and a replacement is decoded when the test says so.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "gpu/vulkan/texture_pack.h"

namespace test_support {

class FakeTexturePack final : public kelvane::gpu::TexturePack {
public:
    kelvane::gpu::Replacement& add(const std::string& file, kelvane::gpu::ReplacementFilter filter) {
        kelvane::gpu::Replacement& replacement = replacements.emplace_back();
        replacement.file = file;
        replacement.filter = filter;
        return replacement;
    }
    // What the loader thread does once it has read the file.
    static void decode(kelvane::gpu::Replacement& replacement, uint32_t width, uint32_t height, uint32_t colour) {
        replacement.width = width;
        replacement.height = height;
        replacement.pixels.assign(size_t{width} * height, colour);
        replacement.state.store(kelvane::gpu::Replacement::decoded, std::memory_order_release);
    }

    void request(kelvane::gpu::Replacement& replacement) override {
        int expected = kelvane::gpu::Replacement::not_requested;
        if (replacement.state.compare_exchange_strong(expected, kelvane::gpu::Replacement::requested)) {
            ++requests;
        }
    }
    void consumed(kelvane::gpu::Replacement& replacement) override {
        replacement.pixels = {};
        replacement.state.store(kelvane::gpu::Replacement::consumed, std::memory_order_release);
        ++consumptions;
    }
    size_t texture_count() const override { return replacements.size(); }

    std::deque<kelvane::gpu::Replacement> replacements;
    size_t requests = 0;
    size_t consumptions = 0;
};

}  // namespace test_support
