// A texture pack whose "loader" is the test itself: requests are counted
// and a replacement is decoded when the test says so.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gpu/ge/draw_records.h"

#include "gpu/vulkan/texture_pack.h"

namespace test_support {

// Stands in for a pack with no files and no loader thread: a test registers replacements, the code
// under test finds, requests and consumes them, and the test calls `decode` to make one ready. The
// status moves from unrequested to queued, ready and released, while counters and the `finds` log
// show which calls were made.
class FakeTexturePack final : public kelvane::gpu::TexturePack {
public:
    kelvane::gpu::Replacement& add(const std::string& file, kelvane::gpu::ReplacementFilter filter) {
        // The replacement lives behind a shared pointer, so the returned reference stays valid as
        // more are added.
        kelvane::gpu::Replacement& replacement = *replacements.emplace_back(std::make_shared<kelvane::gpu::Replacement>());
        replacement.name = file;
        replacement.path = file;
        replacement.filter = filter;
        return replacement;
    }
    // A replacement that `find` gives for textures at `address`.
    kelvane::gpu::Replacement& add_for(uint32_t address, const std::string& file,
                                       kelvane::gpu::ReplacementFilter filter) {
        add(file, filter);
        // A second call for one address replaces what `find` gives, while the earlier replacement
        // stays in the list and in `texture_count`.
        by_address[address] = replacements.back();
        return *replacements.back();
    }
    // RGBA8 pixels given as words in memory order.
    static void set_pixels(kelvane::gpu::Replacement& replacement, const std::vector<uint32_t>& words) {
        // Four bytes a word: 2x2 pixels give 16 bytes.
        const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
        replacement.pixels.assign(bytes, bytes + words.size() * 4);
    }
    // What the loader thread does once it has read the file.
    static void decode(kelvane::gpu::Replacement& replacement, uint32_t width, uint32_t height, uint32_t colour) {
        replacement.width = width;
        replacement.height = height;
        set_pixels(replacement, std::vector<uint32_t>(size_t{width} * height, colour));
        // Stored last with release order, so a reader that acquires `ready` also sees the size and
        // pixels written above.
        replacement.status.store(kelvane::gpu::ReplacementStatus::ready, std::memory_order_release);
    }

    std::shared_ptr<kelvane::gpu::Replacement> find(const ambrel::GuestMemory&,
                                                    const kelvane::gpu::TextureState& texture,
                                                    uint16_t used_height) override {
        // Logged before the lookup, so searches that find nothing are recorded too.
        finds.push_back({texture.address, used_height});
        const auto found = by_address.find(texture.address);
        return found != by_address.end() ? found->second : nullptr;
    }
    void request(kelvane::gpu::Replacement& replacement) override {
        auto expected = kelvane::gpu::ReplacementStatus::unrequested;
        // Succeeds just from `unrequested`, so asking twice before decoding counts one request; a
        // replacement already ready or released is left as it is.
        if (replacement.status.compare_exchange_strong(expected, kelvane::gpu::ReplacementStatus::queued)) {
            ++requests;
        }
    }
    void consumed(kelvane::gpu::Replacement& replacement) override {
        replacement.pixels = {};
        replacement.status.store(kelvane::gpu::ReplacementStatus::released, std::memory_order_release);
        ++consumptions;
    }
    size_t texture_count() const override { return replacements.size(); }

    struct Find {
        uint32_t address = 0;
        uint16_t used_height = 0;
        bool operator==(const Find&) const = default;
    };
    std::deque<std::shared_ptr<kelvane::gpu::Replacement>> replacements;
    std::map<uint32_t, std::shared_ptr<kelvane::gpu::Replacement>> by_address;
    std::vector<Find> finds;
    size_t requests = 0;
    size_t consumptions = 0;
};

}  // namespace test_support
