#include "io/iso_image.h"

#include <array>
#include <cstring>
#include <utility>

#include "core/error.h"
#include "platform/line_writer.h"

namespace kelvane {

namespace {

constexpr uint64_t kDescriptorOffset = 16 * IsoImage::kSectorSize;
constexpr size_t kRootRecordOffset = 156;
constexpr size_t kMinRecordLength = 34;
constexpr size_t kNameOffset = 33;
// A directory is read through a window of at most this many bytes, so one
// whose recorded length is gigabytes costs no more memory than a small one.
constexpr uint64_t kWindowBytes = 64 * 1024;

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The bytes of one directory extent that lies wholly inside the image.
class ExtentWindow {
public:
    ExtentWindow(const platform::ReadOnlyFile& file, uint64_t start, uint64_t length)
        : file_(file), start_(start), length_(length) {}

    // The bytes from `pos` up to `pos` + `want` (or to the end of the
    // extent), or null when the image cannot give them.
    const uint8_t* at(uint64_t pos, uint64_t want) {
        const uint64_t end = want > length_ - pos ? length_ : pos + want;
        if (pos >= window_start_ && end <= window_start_ + window_size_) {
            return buffer_.data() + (pos - window_start_);
        }
        if (buffer_.empty()) {
            buffer_.resize(static_cast<size_t>(length_ < kWindowBytes ? length_ : kWindowBytes));
        }
        const uint64_t fill = length_ - pos < buffer_.size() ? length_ - pos : buffer_.size();
        window_start_ = pos;
        window_size_ = file_.read_at(start_ + pos, std::span<uint8_t>(buffer_.data(), static_cast<size_t>(fill)));
        return end - pos <= window_size_ ? buffer_.data() : nullptr;
    }

private:
    const platform::ReadOnlyFile& file_;
    uint64_t start_;
    uint64_t length_;
    std::vector<uint8_t> buffer_;
    uint64_t window_start_ = 0;
    uint64_t window_size_ = 0;
};

}  // namespace

IsoImage::IsoImage(const std::filesystem::path& path) : path_text_(path.string()) {
    // The message is the same whatever the system's reason, so that callers
    // can recognise it.
    std::string error;
    if (!file_.open(path, error)) {
        throw ambrel::Error("Cannot open disc image: " + path_text_);
    }
    std::error_code size_error;
    size_ = std::filesystem::file_size(path, size_error);
    if (size_error) {
        throw std::filesystem::filesystem_error("file_size", path, size_error);
    }

    std::array<uint8_t, kSectorSize> descriptor{};
    if (size_ <= kDescriptorOffset || file_.read_at(kDescriptorOffset, descriptor) != descriptor.size() ||
        std::memcmp(descriptor.data() + 1, "CD001", 5) != 0) {
        throw ambrel::Error("Not an ISO9660 image: " + path_text_);
    }
    const uint8_t* root = descriptor.data() + kRootRecordOffset;
    const uint32_t root_lba = le32(root + 2);
    const uint32_t root_size = le32(root + 10);
    entries_.emplace(std::string(), Entry{root_lba, root_size, true, std::string()});
    scan_directory(root_lba, root_size, std::string(), 0);
    report_damage();
    scanned_extents_ = {};
}

uint64_t IsoImage::read(uint64_t offset, std::span<uint8_t> dst) const {
    if (offset >= size_) {
        return 0;
    }
    const uint64_t left = size_ - offset;
    const size_t count = dst.size() > left ? static_cast<size_t>(left) : dst.size();
    return file_.read_at(offset, dst.first(count));
}

std::optional<IsoImage::Entry> IsoImage::find(std::string_view path) const {
    const auto it = entries_.find(normalize(path));
    if (it == entries_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<std::string> IsoImage::list(std::string_view path) const {
    const std::string prefix = normalize(path);
    const std::string start = prefix.empty() ? std::string() : prefix + "/";
    std::vector<std::string> names;
    // Keys are ordered bytewise, so the candidates are one contiguous run.
    for (auto it = entries_.upper_bound(start); it != entries_.end(); ++it) {
        const std::string& key = it->first;
        if (key.compare(0, start.size(), start) != 0) {
            break;
        }
        const std::string_view rest = std::string_view(key).substr(start.size());
        if (rest.find('/') != std::string_view::npos) {
            continue;
        }
        names.emplace_back(it->second.name.empty() ? std::string(rest) : it->second.name);
    }
    return names;
}

void IsoImage::scan_directory(uint32_t lba, uint32_t size, const std::string& parent, int depth) {
    if (depth > kMaxDepth || stop_ != Stop::none) {
        return;
    }
    const uint64_t start = uint64_t{lba} * kSectorSize;
    if (start >= size_ || size > size_ - start) {
        return;
    }
    // A record that leads back to a directory already read (its own parent,
    // say) would list that subtree again and again.
    if (!scanned_extents_.insert(lba).second) {
        ++revisits_;
        return;
    }
    // Directory extents of a sound image do not overlap, so together they fit
    // in the image; more than that means records that share sectors.
    if (size > size_ - directory_bytes_) {
        stop_ = Stop::directory_bytes;
        return;
    }
    directory_bytes_ += size;

    ExtentWindow extent(file_, start, size);
    uint64_t pos = 0;
    while (pos < size) {
        const uint8_t* head = extent.at(pos, 1);
        if (head == nullptr) {
            return;
        }
        const uint64_t length = head[0];
        if (length == 0) {
            pos = (pos / kSectorSize + 1) * kSectorSize;
            continue;
        }
        if (length < kMinRecordLength || length > size - pos) {
            return;
        }
        const uint8_t* record = extent.at(pos, length);
        if (record == nullptr) {
            return;
        }
        pos += length;

        const size_t name_length = record[32];
        if (kNameOffset + name_length > length) {
            ++dropped_names_;
            continue;
        }
        std::string_view name(reinterpret_cast<const char*>(record + kNameOffset), name_length);
        if (name_length == 1 && (name[0] == 0 || name[0] == 1)) {
            continue;
        }
        name = name.substr(0, name.find(';'));
        // An empty name would make the record's key its parent's, and a
        // separator inside a name would stand for a path elsewhere in the tree.
        if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) {
            ++dropped_names_;
            continue;
        }

        Entry entry{le32(record + 2), le32(record + 10), (record[25] & 2) != 0, std::string(name)};
        std::string key = normalize(parent.empty() ? std::string(name) : parent + "/" + std::string(name));
        // The first record of a name stands (names that differ only in case
        // share a key): a later one would replace a folder by a file and
        // leave the folder's subtree listed under the file.
        if (entries_.contains(key)) {
            continue;
        }
        if (entries_.size() >= kMaxEntries) {
            stop_ = Stop::entries;
            return;
        }
        const uint64_t cost = key.size() + entry.name.size();
        if (cost > kMaxPathBytes - path_bytes_) {
            stop_ = Stop::path_bytes;
            return;
        }
        path_bytes_ += cost;
        const auto it = entries_.emplace(key, std::move(entry)).first;
        if (it->second.is_dir) {
            scan_directory(it->second.lba, it->second.size, key, depth + 1);
            if (stop_ != Stop::none) {
                return;
            }
        }
    }
}

void IsoImage::report_damage() const {
    const std::string lead = "[io] disc image " + path_text_ + ": ";
    switch (stop_) {
    case Stop::none:
        break;
    case Stop::entries:
        platform::print_line(std::cerr, lead, "its directory tree has more than ", kMaxEntries,
                             " entries; the rest is not read");
        break;
    case Stop::path_bytes:
        platform::print_line(std::cerr, lead, "the paths of its directory tree take more than ", kMaxPathBytes,
                             " bytes; the rest is not read");
        break;
    case Stop::directory_bytes:
        platform::print_line(std::cerr, lead,
                             "its directories claim more sectors than the image holds; the rest is not read");
        break;
    }
    if (revisits_ != 0) {
        platform::print_line(std::cerr, lead, revisits_,
                             " directory records lead to a directory already read; they are listed without contents");
    }
    if (dropped_names_ != 0) {
        platform::print_line(std::cerr, lead, dropped_names_,
                             " directory records have no usable name and are left out");
    }
}

std::string IsoImage::normalize(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    for (char c : path) {
        if (c == '\\') {
            c = '/';
        }
        if (c == '/') {
            if (key.empty() || key.back() == '/') {
                continue;
            }
            key.push_back('/');
        } else {
            key.push_back(ascii_upper(c));
        }
    }
    while (!key.empty() && key.back() == '/') {
        key.pop_back();
    }
    return key;
}

}  // namespace kelvane
