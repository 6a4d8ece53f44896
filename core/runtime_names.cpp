/*
 * Stores each distinct name once as a counted record, a header followed by the text, packed into
 * blocks that never move, so views stay valid while blocks are added. An open-addressed index
 * finds a record by hash: acquire probes it and either raises the count or calls store, and
 * release lowers the count and marks the slot freed at zero. Freed bytes stay in their block and
 * are only tallied, which is what wants_compaction judges.
 */
#include "core/runtime_names.h"

#include <cstring>

namespace ambrel {

namespace {

constexpr size_t kBlockBytes = 64 * 1024;
constexpr uint32_t kOffsetBits = 14;  // 64 KiB in 4-byte words
constexpr size_t kHeaderBytes = 8;
constexpr size_t kFirstIndexSlots = 1024;
constexpr uint32_t kEmpty = 0xFFFFFFFFu;
// A freed name's slot: probing goes on past it.
constexpr uint32_t kFreed = 0xFFFFFFFEu;
// Compaction is not worth it for less than this.
constexpr uint64_t kCompactionFloor = 1 << 20;

uint32_t hash_of(std::string_view name) {
    const size_t h = std::hash<std::string_view>{}(name);
    return static_cast<uint32_t>(h ^ (h >> 32));
}

// A 5-byte name takes 8 + 5 = 13 bytes, rounded up to 16.
size_t record_bytes(size_t length) { return (kHeaderBytes + length + 3) & ~size_t{3}; }

}  // namespace

NameStore::Header* NameStore::header_of(const char* text) {
    return reinterpret_cast<Header*>(const_cast<char*>(text) - kHeaderBytes);
}

// Place 0x4003 is block 1, word 3: the record starts at byte 12 and its text at byte 20.
const char* NameStore::text_at(uint32_t place) const {
    return blocks[place >> kOffsetBits].get() + (static_cast<size_t>(place & ((1u << kOffsetBits) - 1)) << 2) +
           kHeaderBytes;
}

// Records are rounded up to a multiple of 4, which keeps the headers aligned
// and lets a place count words.
uint32_t NameStore::store(std::string_view name) {
    const size_t record = record_bytes(name.size());
    char* at = nullptr;
    uint32_t place = 0;
    // A record above 16 KiB gets a block of its own at offset 0, and the cursor stays where it
    // was, so the current block keeps filling afterwards.
    if (record > kBlockBytes / 4) {
        auto block = std::make_unique<char[]>(record);
        at = block.get();
        place = static_cast<uint32_t>(blocks.size()) << kOffsetBits;
        blocks.push_back(std::move(block));
        reserved += record;
    } else {
        if (record > left) {
            auto block = std::make_unique<char[]>(kBlockBytes);
            cursor = block.get();
            blocks.push_back(std::move(block));
            cursor_block = static_cast<uint32_t>(blocks.size() - 1);
            left = kBlockBytes;
            reserved += kBlockBytes;
        }
        at = cursor;
        // Not the last block: a long name may have had a block of its own since.
        place = (cursor_block << kOffsetBits) |
                static_cast<uint32_t>((kBlockBytes - left) >> 2);
        cursor += record;
        left -= record;
    }
    Header* header = reinterpret_cast<Header*>(at);
    header->uses = 1;
    header->length = static_cast<uint32_t>(name.size());
    std::memcpy(at + kHeaderBytes, name.data(), name.size());
    held += record;
    return place;
}

void NameStore::grow_index() {
    std::vector<Slot> old = std::move(index);
    // The size stays a power of two, as the probe masks require.
    index.assign(old.empty() ? kFirstIndexSlots : 2 * old.size(), Slot{kEmpty, 0});
    markers = 0;
    const size_t mask = index.size() - 1;
    for (const Slot& slot : old) {
        // One test skips both empty and freed slots, since kFreed and kEmpty are the two highest
        // values. This is where freed markers disappear.
        if (slot.place >= kFreed) {
            continue;
        }
        size_t i = slot.hash & mask;
        while (index[i].place != kEmpty) {
            i = (i + 1) & mask;
        }
        index[i] = slot;
    }
}

std::string_view NameStore::acquire(std::string_view name) {
    if (name.empty()) {
        return {};
    }
    // An empty last never matches, because name is not empty here.
    if (name == last) {
        ++header_of(last.data())->uses;
        return last;
    }
    // Grown at three quarters: linear probes stay within a cache line or two.
    if (4 * (live + markers + 1) > 3 * index.size()) {
        // With 1024 slots this happens once live names and markers reach 768. It also guarantees
        // an empty slot, without which the probe below might not end.
        grow_index();
    }
    const uint32_t hash = hash_of(name);
    const size_t mask = index.size() - 1;
    size_t free_slot = SIZE_MAX;
    size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
        const Slot& slot = index[i];
        if (slot.place == kEmpty) {
            break;
        }
        if (slot.place == kFreed) {
            // Only remembered for now: the name may still sit further along, and reusing the slot
            // at once would store it twice.
            if (free_slot == SIZE_MAX) {
                free_slot = i;
            }
            continue;
        }
        if (slot.hash != hash) {
            continue;
        }
        const char* text = text_at(slot.place);
        Header* header = header_of(text);
        if (header->length == name.size() && std::memcmp(text, name.data(), name.size()) == 0) {
            ++header->uses;
            last = {text, name.size()};
            return last;
        }
    }
    const uint32_t place = store(name);
    if (free_slot != SIZE_MAX) {
        i = free_slot;
        --markers;
    }
    index[i] = Slot{place, hash};
    ++live;
    last = {text_at(place), name.size()};
    return last;
}

void NameStore::release(std::string_view name) noexcept {
    if (name.empty()) {
        return;
    }
    Header* header = header_of(name.data());
    if (--header->uses != 0) {
        return;
    }
    // Otherwise the shortcut in acquire would revive a record that the index no longer lists.
    if (last.data() == name.data()) {
        last = {};
    }
    const uint32_t hash = hash_of(name);
    const size_t mask = index.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = index[i];
        // Matches by address, so the view must be one that acquire returned. The loop has no exit
        // for a name that is not indexed.
        if (slot.place < kFreed && slot.hash == hash && text_at(slot.place) == name.data()) {
            slot.place = kFreed;
            break;
        }
    }
    ++markers;
    --live;
    const uint64_t record = record_bytes(name.size());
    dead += record;
    held -= record;
}

// With 3 MiB dead and 2 MiB held this is true; with 3 MiB dead and 4 MiB held it is false.
bool NameStore::wants_compaction() const { return dead >= kCompactionFloor && dead > held; }

}  // namespace ambrel
