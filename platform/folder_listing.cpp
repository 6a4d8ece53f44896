/*
 * Walks one folder through an open directory stream, one item at a time. The constructor opens the
 * stream, next() moves to an item and clears what was learned of the one before, and kind() and
 * file_size() answer for the item where next() stopped. The two share the result of one status
 * call, which read_status() makes when the listing alone cannot answer.
 */
#include "platform/folder_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

DIR* as_dir(void* handle) { return static_cast<DIR*>(handle); }

}  // namespace

FolderListing::FolderListing(const std::filesystem::path& folder) : folder_(folder) {
    DIR* dir = ::opendir(folder_.c_str());
    if (dir == nullptr) {
        // The handle stays null here, so next() returns false at once and the destructor has
        // nothing to close.
        error_.assign(errno, std::generic_category());
        return;
    }
    handle_ = dir;
}

FolderListing::~FolderListing() {
    if (handle_ != nullptr) {
        ::closedir(as_dir(handle_));
    }
}

bool FolderListing::next() {
    // Cleared before the stream moves, because the name points into the entry readdir returned,
    // which a later readdir or closedir may overwrite or free.
    name_ = {};
    kind_known_ = false;
    status_read_ = false;
    while (handle_ != nullptr) {
        const dirent* item = ::readdir(as_dir(handle_));
        if (item == nullptr) {
            // The end, or an error the listing stops at: either way the
            // folder is done with.
            ::closedir(as_dir(handle_));
            // Null marks the listing as finished: a further next() returns false, and the
            // destructor does not close the stream a second time.
            handle_ = nullptr;
            return false;
        }
        const char* name = item->d_name;
        // Only the exact names "." and ".." are skipped: ".config" fails at its second character
        // and "..a" at its third, so both are listed.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        name_ = std::string_view(name, std::strlen(name));
        switch (item->d_type) {
        case DT_DIR:
            kind_ = ItemKind::folder;
            kind_known_ = true;
            break;
        case DT_REG:
            kind_ = ItemKind::file;
            kind_known_ = true;
            break;
        case DT_LNK:
        case DT_UNKNOWN:
            // What a link points at, and an item of a file system that does
            // not type its listing, take a status call.
            break;
        default:
            kind_ = ItemKind::other;
            kind_known_ = true;
            break;
        }
        return true;
    }
    return false;
}

void FolderListing::read_status() {
    if (status_read_) {
        return;
    }
    // Set before the call, so a failure is remembered too and kind() followed by file_size() does
    // not ask twice.
    status_read_ = true;
    struct stat status {};
    // The name is the C string the listing handed over, relative to the open
    // folder: no path is built or walked again.
    status_ok_ = handle_ != nullptr && !name_.empty() &&
                 ::fstatat(::dirfd(as_dir(handle_)), name_.data(), &status, 0) == 0;
    if (!status_ok_) {
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        status_kind_ = ItemKind::folder;
    } else if (S_ISREG(status.st_mode)) {
        status_kind_ = ItemKind::file;
        size_ = static_cast<uint64_t>(status.st_size);
    } else {
        status_kind_ = ItemKind::other;
    }
}

ItemKind FolderListing::kind() {
    if (!kind_known_) {
        read_status();
        kind_ = status_ok_ ? status_kind_ : ItemKind::other;
        kind_known_ = true;
    }
    return kind_;
}

std::optional<uint64_t> FolderListing::file_size() {
    // Needed even when the listing typed the item as a regular file, since that type carries no
    // size.
    read_status();
    if (!status_ok_ || status_kind_ != ItemKind::file) {
        return std::nullopt;
    }
    return size_;
}

std::filesystem::path path_in_folder(const std::filesystem::path& folder, std::string_view name) {
    const std::filesystem::path::string_type& base = folder.native();
    std::filesystem::path::string_type text;
    text.reserve(base.size() + 1 + name.size());
    text.append(base);
    // The separator is added only where it is missing: "/a" and "/a/" with "b" both give "/a/b",
    // and an empty folder gives plain "b".
    if (!text.empty() && text.back() != std::filesystem::path::preferred_separator) {
        text += std::filesystem::path::preferred_separator;
    }
    text.append(name);
    return std::filesystem::path(std::move(text));
}

std::filesystem::path FolderListing::path() const { return path_in_folder(folder_, name_); }

}  // namespace platform
