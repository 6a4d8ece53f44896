// The runtime's store of function names: each distinct name is kept once,
// however many addresses carry it (every word of a unit may carry the unit's
// name), with a count of its uses, and its bytes are given back once nothing
// uses it. Names sit packed in large blocks, since the linked corpus registers
// hundreds of thousands of them and a heap block per name would cost more than
// the names themselves; the runtime packs them afresh when freed names take up most of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace ambrel {

class NameStore {
public:
    NameStore() = default;
    NameStore(NameStore&&) noexcept = default;
    NameStore& operator=(NameStore&&) noexcept = default;

    // The stored copy of name, counted as one more use; the empty name is
    // never stored.
    std::string_view acquire(std::string_view name);
    // One use fewer of a view from acquire; the last use frees the name.
    void release(std::string_view name) noexcept;

    // Bytes reserved from the host, and bytes of names that went and still
    // take up room in the blocks.
    uint64_t bytes() const { return reserved; }
    uint64_t unused_bytes() const { return dead; }
    size_t size() const { return live; }
    // Worth packing afresh: more room lost to freed names than held by live ones.
    bool wants_compaction() const;

private:
    struct Header {
        uint32_t uses;
        uint32_t length;
    };
    // A stored name by its place (block, and offset in words within the
    // block) and 32 bits of its hash, so that neither probing nor growing
    // reads the names themselves.
    struct Slot {
        uint32_t place;
        uint32_t hash;
    };

    static Header* header_of(const char* text);
    const char* text_at(uint32_t place) const;
    uint32_t store(std::string_view name);
    void grow_index();

    std::vector<Slot> index;
    std::vector<std::unique_ptr<char[]>> blocks;
    char* cursor = nullptr;
    uint32_t cursor_block = 0;
    size_t left = 0;
    uint64_t reserved = 0;
    uint64_t held = 0;
    uint64_t dead = 0;
    size_t live = 0;
    size_t markers = 0;
    // The name acquired last: a unit registers its name for word after word.
    std::string_view last;
};

}  // namespace ambrel
