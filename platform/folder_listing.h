// The items of one host folder, read in the order the system lists them.
// The kind of an item comes with the listing where the system gives it; a
// status call is made only for links, for items the listing does not type,
// and for a file's size when it is asked for, so a folder of thousands of
// items costs little more than reading it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace platform {

// Links followed.
enum class ItemKind : uint8_t {
    folder,
    file,
    // Neither a folder nor a regular file, or an item whose status cannot be
    // read (a link to nowhere).
    other,
};

// `folder` joined with the name of one of its items (UTF-8), as
// `folder / name` would make it.
std::filesystem::path path_in_folder(const std::filesystem::path& folder, std::string_view name);

class FolderListing {
public:
    // Opens `folder` for listing; when that fails, error() tells why and
    // next() finds nothing.
    explicit FolderListing(const std::filesystem::path& folder);
    ~FolderListing();
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    // Why the folder could not be opened; empty when it was.
    const std::error_code& error() const { return error_; }

    // Moves to the next item; "." and ".." never come. False at the end, and
    // when reading the folder fails part way (what came before stands).
    bool next();

    // Of the current item, valid until the next call of next(): its name
    // within the folder, in UTF-8 (the bytes as stored here).
    std::string_view name() const { return name_; }
    ItemKind kind();
    // Its size in bytes when it is a regular file; nothing when it is not
    // one or its status cannot be read.
    std::optional<uint64_t> file_size();
    // The folder's path joined with the item's name.
    std::filesystem::path path() const;

private:
    // Reads the current item's status once, links followed; it answers for
    // the kind and the size together.
    void read_status();

    std::filesystem::path folder_;
    void* handle_ = nullptr;
    std::error_code error_;
    std::string_view name_;
    ItemKind kind_ = ItemKind::other;
    bool kind_known_ = false;
    bool status_read_ = false;
    bool status_ok_ = false;
    ItemKind status_kind_ = ItemKind::other;
    uint64_t size_ = 0;
};

}  // namespace platform
