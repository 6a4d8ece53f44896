#include "core/runtime_names.h"

#include <cstring>

namespace ambrel {

namespace {

constexpr size_t kBlockBytes = 64 * 1024;
constexpr size_t kHeaderBytes = 8;
constexpr size_t kFirstIndexSlots = 1024;
// Compaction is not worth it for less than this.
constexpr uint64_t kCompactionFloor = 1 << 20;

// Marks the index slot of a freed name: probing goes on past it.
const char* const kFreed = reinterpret_cast<const char*>(&kFirstIndexSlots);

}  // namespace

NameStore::Header* NameStore::header_of(const char* text) {
    return reinterpret_cast<Header*>(const_cast<char*>(text) - kHeaderBytes);
}

size_t NameStore::home(std::string_view name) const {
    return std::hash<std::string_view>{}(name) & (index.size() - 1);
}

// Headers stay 4-byte aligned: each record is rounded up to a multiple of 4.
const char* NameStore::store(std::string_view name) {
    const size_t record = (kHeaderBytes + name.size() + 3) & ~size_t{3};
    char* at = nullptr;
    if (record > kBlockBytes / 4) {
        auto block = std::make_unique<char[]>(record);
        at = block.get();
        blocks.push_back(std::move(block));
        reserved += record;
    } else {
        if (record > left) {
            auto block = std::make_unique<char[]>(kBlockBytes);
            cursor = block.get();
            blocks.push_back(std::move(block));
            left = kBlockBytes;
            reserved += kBlockBytes;
        }
        at = cursor;
        cursor += record;
        left -= record;
    }
    Header* header = reinterpret_cast<Header*>(at);
    header->uses = 1;
    header->length = static_cast<uint32_t>(name.size());
    std::memcpy(at + kHeaderBytes, name.data(), name.size());
    held += record;
    return at + kHeaderBytes;
}

void NameStore::grow_index() {
    std::vector<const char*> old = std::move(index);
    index.assign(old.empty() ? kFirstIndexSlots : 2 * old.size(), nullptr);
    markers = 0;
    for (const char* text : old) {
        if (text == nullptr || text == kFreed) {
            continue;
        }
        size_t i = home({text, header_of(text)->length});
        while (index[i] != nullptr) {
            i = (i + 1) & (index.size() - 1);
        }
        index[i] = text;
    }
}

std::string_view NameStore::acquire(std::string_view name) {
    if (name.empty()) {
        return {};
    }
    if (2 * (live + markers + 1) > index.size()) {
        grow_index();
    }
    size_t free_slot = SIZE_MAX;
    size_t i = home(name);
    for (;; i = (i + 1) & (index.size() - 1)) {
        const char* text = index[i];
        if (text == nullptr) {
            break;
        }
        if (text == kFreed) {
            if (free_slot == SIZE_MAX) {
                free_slot = i;
            }
            continue;
        }
        Header* header = header_of(text);
        if (header->length == name.size() && std::memcmp(text, name.data(), name.size()) == 0) {
            ++header->uses;
            return {text, name.size()};
        }
    }
    const char* text = store(name);
    if (free_slot != SIZE_MAX) {
        i = free_slot;
        --markers;
    }
    index[i] = text;
    ++live;
    return {text, name.size()};
}

void NameStore::release(std::string_view name) noexcept {
    if (name.empty()) {
        return;
    }
    Header* header = header_of(name.data());
    if (--header->uses != 0) {
        return;
    }
    for (size_t i = home(name);; i = (i + 1) & (index.size() - 1)) {
        if (index[i] == name.data()) {
            index[i] = kFreed;
            break;
        }
    }
    ++markers;
    --live;
    const uint64_t record = (kHeaderBytes + name.size() + 3) & ~uint64_t{3};
    dead += record;
    held -= record;
}

bool NameStore::wants_compaction() const { return dead >= kCompactionFloor && dead > held; }

}  // namespace ambrel
