#include "savedata/param_sfo.h"

#include <algorithm>
#include <cstring>

namespace kelvane::savedata {

namespace {

constexpr size_t kHeaderSize = 20;
constexpr size_t kIndexRecordSize = 16;
constexpr uint8_t kMagic[4] = {0x00, 'P', 'S', 'F'};
constexpr uint32_t kVersion = 0x00000101;

uint64_t round_up4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

uint32_t read_u32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint16_t read_u16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void write_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void write_u16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Where the data table starts in the canonical layout of these entries.
uint64_t data_table_offset(const std::map<std::string, ParamSfo::Entry>& entries) {
    uint64_t keys = 0;
    for (const auto& [key, entry] : entries) {
        keys += key.size() + 1;
    }
    return round_up4(kHeaderSize + kIndexRecordSize * entries.size() + keys);
}

}  // namespace

std::optional<ParamSfo> ParamSfo::parse(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        return std::nullopt;
    }
    const uint32_t key_table = read_u32(bytes, 8);
    const uint32_t data_table = read_u32(bytes, 12);
    const uint32_t count = read_u32(bytes, 16);
    // In 64 bits: a count near 2^28 must not wrap to a small index.
    if (kHeaderSize + kIndexRecordSize * uint64_t{count} > bytes.size()) {
        return std::nullopt;
    }
    ParamSfo model;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t record = kHeaderSize + kIndexRecordSize * size_t{i};
        const uint16_t key_offset = read_u16(bytes, record);
        const uint16_t format = read_u16(bytes, record + 2);
        const uint32_t length = read_u32(bytes, record + 4);
        const uint32_t max_length = read_u32(bytes, record + 8);
        const uint32_t data_offset = read_u32(bytes, record + 12);

        // The console adds the key offset in 32 bits; a file that relies on
        // the wrap is read as the console reads it.
        const uint32_t key_start = key_table + key_offset;
        if (key_start >= bytes.size()) {
            return std::nullopt;
        }
        const uint64_t value_start = uint64_t{data_table} + data_offset;
        if (value_start + length > bytes.size() || length > max_length) {
            return std::nullopt;
        }
        const uint8_t* key_begin = bytes.data() + key_start;
        const uint8_t* key_end = std::find(key_begin, bytes.data() + bytes.size(), uint8_t{0});
        Entry entry;
        entry.format = format;
        entry.max_length = max_length;
        entry.value.assign(bytes.begin() + static_cast<ptrdiff_t>(value_start),
                           bytes.begin() + static_cast<ptrdiff_t>(value_start + length));
        model.entries_[std::string(key_begin, key_end)] = std::move(entry);
    }
    return model;
}

std::vector<uint8_t> ParamSfo::serialize() const {
    const uint64_t key_table = kHeaderSize + kIndexRecordSize * entries_.size();
    const uint64_t data_table = data_table_offset(entries_);
    uint64_t size = data_table;
    for (const auto& [key, entry] : entries_) {
        size += round_up4(entry.max_length);
    }
    std::vector<uint8_t> file(static_cast<size_t>(size), 0);
    std::memcpy(file.data(), kMagic, sizeof kMagic);
    write_u32(file, 4, kVersion);
    write_u32(file, 8, static_cast<uint32_t>(key_table));
    write_u32(file, 12, static_cast<uint32_t>(data_table));
    write_u32(file, 16, static_cast<uint32_t>(entries_.size()));

    uint64_t key_offset = 0;
    uint64_t data_offset = 0;
    size_t index = 0;
    for (const auto& [key, entry] : entries_) {
        const size_t record = kHeaderSize + kIndexRecordSize * index;
        write_u16(file, record, static_cast<uint16_t>(key_offset));
        write_u16(file, record + 2, entry.format);
        write_u32(file, record + 4, static_cast<uint32_t>(entry.value.size()));
        write_u32(file, record + 8, entry.max_length);
        write_u32(file, record + 12, static_cast<uint32_t>(data_offset));
        std::copy(key.begin(), key.end(), file.begin() + static_cast<ptrdiff_t>(key_table + key_offset));
        std::copy(entry.value.begin(), entry.value.end(),
                  file.begin() + static_cast<ptrdiff_t>(data_table + data_offset));
        key_offset += key.size() + 1;
        data_offset += round_up4(entry.max_length);
        ++index;
    }
    return file;
}

std::optional<size_t> ParamSfo::data_offset(const std::string& key) const {
    uint64_t offset = data_table_offset(entries_);
    for (const auto& [name, entry] : entries_) {
        if (name == key) {
            return static_cast<size_t>(offset);
        }
        offset += round_up4(entry.max_length);
    }
    return std::nullopt;
}

void ParamSfo::set_string(const std::string& key, const std::string& text, uint32_t max_length) {
    const size_t kept = std::min<size_t>(text.size(), max_length > 0 ? max_length - 1 : 0);
    Entry entry;
    entry.format = kText;
    entry.max_length = std::max<uint32_t>(max_length, 1);
    entry.value.assign(text.begin(), text.begin() + static_cast<ptrdiff_t>(kept));
    entry.value.push_back(0);
    entries_[key] = std::move(entry);
}

void ParamSfo::set_integer(const std::string& key, uint32_t value) {
    Entry entry;
    entry.format = kInteger;
    entry.max_length = 4;
    entry.value = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    entries_[key] = std::move(entry);
}

void ParamSfo::set_binary(const std::string& key, std::vector<uint8_t> bytes, uint32_t max_length) {
    if (bytes.size() > max_length) {
        bytes.resize(max_length);
    }
    Entry entry;
    entry.format = kBinary;
    entry.max_length = max_length;
    entry.value = std::move(bytes);
    entries_[key] = std::move(entry);
}

std::optional<std::string> ParamSfo::string(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.format != kText) {
        return std::nullopt;
    }
    const std::vector<uint8_t>& value = it->second.value;
    const auto end = std::find(value.begin(), value.end(), uint8_t{0});
    return std::string(value.begin(), end);
}

std::optional<uint32_t> ParamSfo::integer(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.format != kInteger || it->second.value.size() < 4) {
        return std::nullopt;
    }
    return read_u32(it->second.value, 0);
}

const std::vector<uint8_t>* ParamSfo::binary(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.format != kBinary) {
        return nullptr;
    }
    return &it->second.value;
}

}  // namespace kelvane::savedata
