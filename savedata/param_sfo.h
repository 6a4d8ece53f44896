// PARAM.SFO, the PSP's small key/value parameter file that every save folder
// holds. The model keeps keys and values only; the writer lays the file out
// afresh (sorted keys, 4-byte slots sized by each entry's maximum), so a file
// read and written again comes out in that one canonical layout, which the
// protection's hashes are taken over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane::savedata {

class ParamSfo {
public:
    static constexpr uint16_t kBinary = 0x0004;
    static constexpr uint16_t kText = 0x0204;
    static constexpr uint16_t kInteger = 0x0404;

    struct Entry {
        uint16_t format = 0;
        // Bytes reserved for the value in the file; never below value.size().
        uint32_t max_length = 0;
        std::vector<uint8_t> value;

        bool operator==(const Entry&) const = default;
    };

    // Nothing for a file that is not a PARAM.SFO or whose index points
    // outside it; no partial model. Never reads outside `bytes`.
    static std::optional<ParamSfo> parse(std::span<const uint8_t> bytes);
    std::vector<uint8_t> serialize() const;
    // Where the key's value starts in what serialize() gives for the model
    // as it is now.
    std::optional<size_t> data_offset(const std::string& key) const;

    // Keeps the first max_length - 1 bytes of the text and a zero byte;
    // max_length is at least 1.
    void set_string(const std::string& key, const std::string& text, uint32_t max_length);
    void set_integer(const std::string& key, uint32_t value);
    // Bytes beyond max_length are cut off.
    void set_binary(const std::string& key, std::vector<uint8_t> bytes, uint32_t max_length);

    // Each answers only for its own format: a key of another format reads as
    // missing.
    std::optional<std::string> string(const std::string& key) const;
    std::optional<uint32_t> integer(const std::string& key) const;
    // Valid until the model changes.
    const std::vector<uint8_t>* binary(const std::string& key) const;

    // Keys in byte order (std::string compares as unsigned bytes).
    const std::map<std::string, Entry>& entries() const { return entries_; }

    bool operator==(const ParamSfo&) const = default;

private:
    std::map<std::string, Entry> entries_;
};

}  // namespace kelvane::savedata
