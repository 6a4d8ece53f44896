/*
 * Takes guest path text to a host file in stages. parse_guest_path works on text alone: it applies
 * the current directory, splits off the device and folds "." and "..". For the memory stick,
 * resolve_inside then walks the components on the host, follows links and refuses a path that ends
 * up outside the folder. HostFile::open_beneath opens what that walk found through folder handles
 * that follow no link, so a change on the host between check and open cannot redirect it. The
 * number and sector-range parsers stand apart and touch no state.
 */
#include "io/guest_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "io/open_files.h"
#include "platform/file.h"

namespace kelvane {

namespace {

// Only the 26 ASCII letters change, whatever the host's locale, so the bytes of a UTF-8 name pass
// through untouched.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lower_ascii(c);
    }
    return out;
}

// Expects the name without its colon and matches it whole: "MS0" is the memory stick, while "ms1"
// or an empty name is `other`.
GuestDevice device_named(std::string_view name) {
    const std::string lower = lower_copy(name);
    if (lower == "umd0" || lower == "umd1" || lower == "disc0" || lower == "isofs0") {
        return GuestDevice::disc;
    }
    if (lower == "ms0" || lower == "fatms0") {
        return GuestDevice::memory_stick;
    }
    return GuestDevice::other;
}

// A component that would take a joined host path somewhere else than below
// the folder: the parent, a root, a drive name ("C:" and the like), or bytes
// the host cannot hold in a name.
bool component_leaves_folder(std::string_view component) {
    if (component == "..") {
        return true;
    }
    // The empty case is answered before component[0] is read. Both "c:" and "C:save" count as
    // drive names; "1:" does not.
    const char first = lower_ascii(component.empty() ? '\0' : component[0]);
    if (component.size() >= 2 && component[1] == ':' && first >= 'a' && first <= 'z') {
        return true;
    }
    // A zero byte would end the name early once it is passed as a C string, so the host would open
    // another name than the one checked here.
    if (component.find('\0') != std::string_view::npos || component.find('/') != std::string_view::npos) {
        return true;
    }
    const std::filesystem::path as_path{std::string(component)};
    return as_path.has_root_name() || as_path.has_root_directory();
}

// The components of a device-relative path; none when one of them leaves the
// folder. Empty components and "." are skipped.
std::optional<std::vector<std::string>> split_relative(std::string_view path) {
    std::vector<std::string> parts;
    // Joining an absolute path to the folder would replace the folder, so a leading slash is
    // refused and not skipped like other empty components.
    if (!path.empty() && path.front() == '/') {
        return std::nullopt;
    }
    size_t start = 0;
    // The bound includes path.size(), so an empty path or a trailing slash gives one last empty
    // part, which is skipped. An empty path therefore returns an empty list, not none.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (component_leaves_folder(part)) {
                return std::nullopt;
            }
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return parts;
}

// Returns -1 so that a caller can store the result as its new handle, which makes a second close
// do nothing.
int close_quietly(int handle) {
    if (handle >= 0) {
        ::close(handle);
    }
    return -1;
}

// Opens `name` relative to the folder `base` without following a symbolic
// link anywhere on the way and without leaving `base`. -1 with errno set on
// failure. Kernels without openat2 get the plain call, which still refuses a
// link as the last component.
int open_no_links(int base, const char* name, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    // openat2 rejects a nonzero mode when O_CREAT is not set, so the mode is passed only with it.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    // RESOLVE_BENEATH refuses absolute paths. The first folder is opened by absolute path from
    // AT_FDCWD and has to go without it; the steps below it have a real base and get it.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (base == AT_FDCWD ? 0 : RESOLVE_BENEATH);
    long handle;
    do {
        handle = ::syscall(SYS_openat2, base, name, &how, sizeof how);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0 && errno == ENOSYS) {
        do {
            handle = ::openat(base, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
        } while (handle < 0 && errno == EINTR);
    }
    return static_cast<int>(handle);
}

// Where a device-relative path leads on the host: the folder joined with it
// as given, and the real place of its deepest existing component (every
// link on the way resolved) with the components below that do not exist.
struct Resolved {
    // Built from the root as the caller gave it, with no link resolved; host_path_for returns this
    // one.
    std::filesystem::path joined;
    std::filesystem::path real_root;
    // Starts at real_root and moves down while components exist. With only PSP present,
    // "PSP/SAVE/x" gives existing = root/PSP and missing = {SAVE, x}.
    std::filesystem::path existing;
    std::vector<std::string> missing;
};

// None when the path leaves the folder: by its own components, or through a
// symbolic link that resolves outside it or to nothing.
std::optional<Resolved> resolve_inside(const std::filesystem::path& root, std::string_view path) {
    if (root.empty()) {
        return std::nullopt;
    }
    const auto parts = split_relative(path);
    if (!parts) {
        return std::nullopt;
    }
    std::error_code error;
    Resolved resolved;
    // The weak form accepts a root that does not exist yet. Links in the root itself are resolved
    // here, so later comparisons are between real paths.
    resolved.real_root = std::filesystem::weakly_canonical(root, error);
    if (error) {
        return std::nullopt;
    }
    resolved.joined = root;
    resolved.existing = resolved.real_root;
    for (const std::string& part : *parts) {
        resolved.joined /= part;
        // Below a missing component nothing can exist, so the rest is collected without asking the
        // host.
        if (!resolved.missing.empty()) {
            resolved.missing.push_back(part);
            continue;
        }
        const std::filesystem::path probe = resolved.existing / part;
        // symlink_status looks at the link itself. A dangling link is thus seen as a link and
        // refused below, where a status that follows links would report it as missing and let a
        // file be created through it.
        const auto status = std::filesystem::symlink_status(probe, error);
        if (error || !std::filesystem::exists(status)) {
            error.clear();
            resolved.missing.push_back(part);
            continue;
        }
        if (std::filesystem::is_symlink(status)) {
            // canonical follows the whole chain and fails on a dangling link or a loop. Later
            // components are probed below the target, so a link inside a linked folder is checked
            // too.
            std::filesystem::path target = std::filesystem::canonical(probe, error);
            if (error || !platform::lies_within(target, resolved.real_root)) {
                return std::nullopt;
            }
            resolved.existing = std::move(target);
        } else {
            resolved.existing = probe;
        }
    }
    return resolved;
}

}  // namespace

GuestPath parse_guest_path(std::string_view text, std::string_view cwd) {
    std::string full(text);
    // With cwd "ms0:/PSP", "a" becomes "ms0:/PSP/a" and "/a" becomes "ms0:/a": a leading slash
    // keeps only the device. Text that has a colon ignores cwd.
    if (full.find(':') == std::string::npos && !cwd.empty()) {
        if (!full.empty() && (full.front() == '/' || full.front() == '\\')) {
            const size_t colon = cwd.find(':');
            const std::string_view device_part =
                colon == std::string_view::npos ? std::string_view{} : cwd.substr(0, colon + 1);
            full = std::string(device_part) + full;
        } else {
            full = std::string(cwd) + "/" + full;
        }
    }

    GuestPath result;
    std::string_view rest = full;
    const size_t colon = full.find(':');
    if (colon != std::string::npos) {
        result.device = device_named(std::string_view(full).substr(0, colon));
        rest = std::string_view(full).substr(colon + 1);
    } else {
        // Reached when neither the text nor cwd names a device.
        result.device = GuestDevice::disc;
    }

    // The kept parts are views into `normalized`, which must not change once the splitting below
    // has begun.
    std::vector<std::string_view> kept;
    std::string normalized(rest);
    for (char& c : normalized) {
        if (c == '\\') {
            c = '/';
        }
    }
    const std::string_view view = normalized;
    size_t start = 0;
    while (start <= view.size()) {
        size_t end = view.find('/', start);
        if (end == std::string_view::npos) {
            end = view.size();
        }
        const std::string_view part = view.substr(start, end - start);
        // A ".." at the top is dropped, not refused: "a/../../b" gives "b". No ".." component is
        // left in the result, so split_relative meets one only in paths that did not come from
        // here.
        if (part == "..") {
            if (!kept.empty()) {
                kept.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        start = end + 1;
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i != 0) {
            result.path += '/';
        }
        result.path += kept[i];
    }
    return result;
}

GuestPath parse_guest_path(std::string_view text) { return parse_guest_path(text, io_state().cwd); }

std::optional<uint64_t> parse_number(std::string_view text) {
    uint64_t base = 10;
    // Only a lower-case "0x" is a prefix; "0X10" fails at the X. parse_sector_range lowers its
    // text first and so takes both.
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        uint64_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint64_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<uint64_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<uint64_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Tests before multiplying, since the product could wrap. At 1844674407370955161 a next
        // digit of 5 gives exactly the 64-bit maximum and passes; a 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

std::optional<SectorRange> parse_sector_range(std::string_view path) {
    static constexpr std::string_view kPrefix = "sce_lbn";
    static constexpr std::string_view kSize = "_size";
    const std::string lower = lower_copy(path);
    // "sce_lbn0x10_size0x800" gives first_sector 16 and size 2048. Everything after "_size" must
    // be digits, so a further path component makes the result none.
    if (!lower.starts_with(kPrefix)) {
        return std::nullopt;
    }
    const size_t size_at = lower.find(kSize, kPrefix.size());
    if (size_at == std::string::npos) {
        return std::nullopt;
    }
    const std::string_view view = lower;
    const auto first = parse_number(view.substr(kPrefix.size(), size_at - kPrefix.size()));
    const auto size = parse_number(view.substr(size_at + kSize.size()));
    if (!first || !size) {
        return std::nullopt;
    }
    return SectorRange{*first, *size};
}

// A path that does not exist yet gets an answer too, so it can serve for making files. The check
// holds only for the moment of the call; open_beneath is the one that keeps it through the open.
std::optional<std::filesystem::path> host_path_for(const std::filesystem::path& root, std::string_view path) {
    auto resolved = resolve_inside(root, path);
    if (!resolved) {
        return std::nullopt;
    }
    return std::move(resolved->joined);
}

std::optional<std::filesystem::path> host_path_for(std::string_view path) {
    return host_path_for(io_state().ms_root, path);
}

HostFile::~HostFile() { close(); }

// The source is left at -1, so its destructor closes nothing and each handle has one owner.
HostFile::HostFile(HostFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
    // Moving onto itself would otherwise close the handle it is meant to keep.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

void HostFile::close() { handle_ = close_quietly(handle_); }

uint64_t HostFile::read_at(uint64_t offset, uint8_t* dst, uint64_t size) const {
    return platform::read_handle_at(handle_, offset, std::span<uint8_t>(dst, size));
}

bool HostFile::write_at(uint64_t offset, const uint8_t* src, uint64_t size, int& error) {
    return platform::write_handle_at(handle_, offset, std::span<const uint8_t>(src, size), error);
}

// Asks the host on each call, so growth through writes shows at once.
std::optional<uint64_t> HostFile::size() const {
    struct stat info {};
    if (handle_ < 0 || ::fstat(handle_, &info) != 0 || info.st_size < 0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(info.st_size);
}

std::optional<HostFile> HostFile::open_beneath(const std::filesystem::path& root, std::string_view path,
                                               Mode mode) {
    // The root has to exist before the walk, because its handle may be the starting point for
    // making the folders below.
    if (mode.write && !root.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(root, ignored);
    }
    const auto resolved = resolve_inside(root, path);
    // An empty path, or a link back to the root, names the root itself. Going on would take its
    // parent_path(), which lies outside the folder.
    if (!resolved || (resolved->missing.empty() && resolved->existing == resolved->real_root)) {
        return std::nullopt;
    }

    // The folder the file lies in, reached without following any link: the
    // check above resolved them all, so a link swapped in since then makes
    // the open fail instead of leading out.
    std::filesystem::path parent = resolved->existing;
    // For writing "PSP/SAVE/A/x.bin" with only PSP present, parent is root/PSP, folders becomes
    // {SAVE, A} and name is x.bin. When nothing is missing, the last existing component is the
    // name.
    std::vector<std::string> folders = resolved->missing;
    std::string name;
    if (folders.empty()) {
        parent = resolved->existing.parent_path();
        name = resolved->existing.filename().string();
    } else {
        if (!mode.write) {
            return std::nullopt;
        }
        name = folders.back();
        folders.pop_back();
    }
    // An O_PATH handle serves only as the base for the next step and needs no read permission on
    // the folder.
    int folder = open_no_links(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY, 0);
    // Each step is made and opened relative to the handle before it, which is then closed. The
    // result of mkdirat is not looked at: the folder may already exist, and the open that follows
    // decides.
    for (const std::string& step : folders) {
        if (folder < 0) {
            break;
        }
        ::mkdirat(folder, step.c_str(), 0777);
        const int next = open_no_links(folder, step.c_str(), O_PATH | O_DIRECTORY, 0);
        ::close(folder);
        folder = next;
    }
    if (folder < 0) {
        return std::nullopt;
    }

    // O_NONBLOCK keeps the open from waiting on a pipe without a partner, before the file's type
    // is known; it is cleared again below. O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    int flags = O_NOCTTY | O_NONBLOCK;
    if (mode.write) {
        // Opened for both directions, so read_at works on the same handle. Without `write` the
        // create, truncate and append settings have no effect.
        flags |= O_RDWR;
        flags |= mode.create ? O_CREAT : 0;
        flags |= mode.truncate ? O_TRUNC : 0;
        flags |= mode.append ? O_APPEND : 0;
    } else {
        flags |= O_RDONLY;
    }
    const int handle = open_no_links(folder, name.c_str(), flags, 0666);
    ::close(folder);
    if (handle < 0) {
        return std::nullopt;
    }
    // Only regular files are streams: a folder opens on the host but is no
    // file, and a pipe or device inside the folder is nothing the guest owns.
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(handle);
        return std::nullopt;
    }
    const int status_flags = ::fcntl(handle, F_GETFL);
    if (status_flags >= 0) {
        ::fcntl(handle, F_SETFL, status_flags & ~O_NONBLOCK);
    }
    // The HostFile owns the handle from here; every failure above has closed what it opened.
    return HostFile(handle);
}

}  // namespace kelvane
