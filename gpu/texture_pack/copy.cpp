// Copying a reviewed pack into the data folder on a thread of its own, and installing the staged copy.
#include "gpu/texture_pack/copy.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <system_error>
#include <vector>

#include "config/user_data_folder.h"
#include "platform/unused_path.h"
#include "platform/line_writer.h"

namespace kelvane::gpu {

namespace fs = std::filesystem;

namespace {

// Marks a folder as unfinished: start deletes directories that carry it and
// discard_staged_texture_pack leaves all others alone, so no finished pack may be named this way.
constexpr const char* kStagingPrefix = ".incomplete-";

bool is_staging_name(const std::string& name) { return name.size() >= 12 && name.starts_with(kStagingPrefix); }

void say(const std::string& line) { platform::write_line(std::cout, line); }

// A relative name that stays inside the folder it is joined to: no root,
// no drive and no "..", with backslashes read as separators too.
bool stays_inside(const std::string& relative) {
    std::string generic = relative;
    std::replace(generic.begin(), generic.end(), '\\', '/');
    const fs::path path(generic);
    // The colon test finds a drive such as C:/x on systems where std::filesystem sees no root name
    // in it.
    if (generic.empty() || path.has_root_name() || path.has_root_directory() ||
        (generic.size() >= 2 && generic[1] == ':')) {
        return false;
    }
    // A ".." component is refused even in a/../b, which would resolve inside the folder; a name
    // such as a..b passes.
    for (const fs::path& part : path) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

// Falls back to the text as it stands when the conversion throws, so the exception does not leave
// the worker thread, which would end the process.
fs::path utf8_path(const std::string& text) {
    try {
        return install::path_from_utf8(text);
    } catch (const std::exception&) {
        return fs::path(text);
    }
}

}  // namespace

std::string timestamp_text(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(text, length);
}

// Cancels before joining, so the worker stops ahead of its next file instead of copying the rest
// of the pack.
TexturePackCopy::~TexturePackCopy() {
    cancel.exchange(true);
    join();
}

void TexturePackCopy::join() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

TexturePackCopy::Progress TexturePackCopy::progress() const {
    std::lock_guard<std::mutex> guard(lock_);
    return progress_;
}

std::string TexturePackCopy::error() const {
    std::lock_guard<std::mutex> guard(lock_);
    return error_;
}

// Joining comes first because the worker still uses staging and cancel, and because assigning to a
// joinable std::thread ends the process. The join does not cancel: a caller that wants an earlier
// copy to stop early sets cancel beforehand.
void TexturePackCopy::start(const TexturePackCheck& review, const fs::path& textures_root) {
    join();
    cancel.exchange(false);
    {
        std::lock_guard<std::mutex> guard(lock_);
        progress_ = Progress{};
        progress_.bytes_total = review.bytes;
        progress_.files_total = review.files;
        error_.clear();
    }
    std::error_code failed;
    // Gathered first and deleted afterwards, since it is unspecified whether a directory iterator
    // notices entries removed during its walk.
    std::vector<fs::path> leftovers;
    fs::directory_iterator entries(textures_root, failed);
    for (const fs::directory_iterator end; !failed && entries != end; entries.increment(failed)) {
        std::error_code status_failed;
        if (is_staging_name(path_to_utf8(entries->path().filename())) && entries->is_directory(status_failed)) {
            leftovers.push_back(entries->path());
        }
    }
    for (const fs::path& leftover : leftovers) {
        std::error_code ignored;
        fs::remove_all(leftover, ignored);
        say("[texpack] removed an unfinished copy, " + path_to_utf8(leftover));
    }
    staging = platform::unused_path_with_number(
        textures_root, kStagingPrefix + timestamp_text(std::chrono::system_clock::now()));
    // Set before the thread exists, as staging is, so that this store cannot overwrite the final
    // state of a copy that ends at once.
    state.exchange(State::copying);
    worker_ = std::thread([this, pack = review.pack] { run(pack); });
}

void TexturePackCopy::run(fs::path pack) {
    std::string failure;
    const std::vector<PackFile> files = list_pack_files(pack, failure);
    {
        std::lock_guard<std::mutex> guard(lock_);
        progress_.bytes_total = 0;
        for (const PackFile& file : files) {
            progress_.bytes_total += file.size;
        }
        progress_.files_total = files.size();
    }
    if (failure.empty()) {
        std::error_code failed;
        fs::create_directories(staging, failed);
        if (failed) {
            failure = "cannot create " + path_to_utf8(staging) + ": " + failed.message();
        }
    }
    uint64_t bytes_copied = 0;
    for (size_t i = 0; i < files.size() && failure.empty(); ++i) {
        // Cancelling is looked at between files only; a file being copied is finished first.
        if (cancel.load()) {
            break;
        }
        const PackFile& file = files[i];
        {
            std::lock_guard<std::mutex> guard(lock_);
            progress_.current = file.relative;
        }
        if (!stays_inside(file.relative)) {
            failure = "cannot copy " + file.relative + ": the name leads outside the pack";
            break;
        }
        const fs::path destination = staging / utf8_path(file.relative);
        std::error_code failed;
        fs::create_directories(destination.parent_path(), failed);
        if (!failed) {
            fs::copy_file(file.path, destination, fs::copy_options::overwrite_existing, failed);
        }
        if (failed) {
            failure = "cannot copy " + file.relative + ": " + failed.message();
            break;
        }
        bytes_copied += file.size;
        std::lock_guard<std::mutex> guard(lock_);
        progress_.bytes_copied = bytes_copied;
        progress_.files_copied = i + 1;
    }
    // A cancel that arrives during the last file still counts, and the whole copy is thrown away.
    // An empty list without a failure ends as done with an empty staging folder.
    if (failure.empty() && !cancel.load()) {
        say("[texpack] copied " + std::to_string(files.size()) + " files (" + std::to_string(bytes_copied / 1048576) +
            " MB) to " + path_to_utf8(staging));
        state.exchange(State::done);
        return;
    }
    discard_staged_texture_pack(staging);
    if (!failure.empty()) {
        say("[texpack] copy failed: " + failure);
        // The message is stored before the state, so a reader that sees failed gets its text from
        // error().
        std::lock_guard<std::mutex> guard(lock_);
        error_ = failure;
        state.exchange(State::failed);
    } else {
        say("[texpack] copy cancelled");
        state.exchange(State::cancelled);
    }
}

fs::path texture_pack_backup_directory(const fs::path& textures_root, std::chrono::system_clock::time_point time) {
    return platform::unused_path_with_number(textures_root / ".backup", timestamp_text(time));
}

// Two renames with a way back: the installed pack goes to the backup, then the staged one takes
// its place. If false is returned with replaced set, the old pack is still in the backup because
// it could not be returned. A rename does not cross file systems, so all three folders have to be
// on one.
bool install_staged_texture_pack(const fs::path& staged, const fs::path& textures_root, const std::string& game_id,
                                 const fs::path& backup_folder, fs::path& replaced, std::string& error) {
    replaced.clear();
    const fs::path target = textures_root / fs::path(game_id);
    std::error_code query_failed;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // installed and is moved aside.
    const fs::file_status there = fs::symlink_status(target, query_failed);
    if (!query_failed && there.type() != fs::file_type::not_found) {
        const fs::path destination = backup_folder / fs::path(game_id);
        std::error_code failed;
        fs::create_directories(backup_folder, failed);
        if (!failed) {
            fs::rename(target, destination, failed);
        }
        if (failed) {
            error = "cannot move the installed pack to " + path_to_utf8(destination) + ": " + failed.message();
            return false;
        }
        // Set only once the move has succeeded, because the way back below takes it as the sign
        // that there is something to return.
        replaced = destination;
    }
    std::error_code failed;
    fs::rename(staged, target, failed);
    if (!failed) {
        return true;
    }
    error = "cannot put the new pack in place: " + failed.message();
    if (!replaced.empty()) {
        std::error_code back_failed;
        fs::rename(replaced, target, back_failed);
        if (!back_failed) {
            replaced.clear();
        }
    }
    return false;
}

void discard_staged_texture_pack(const fs::path& staged) {
    if (!is_staging_name(path_to_utf8(staged.filename()))) {
        return;
    }
    std::error_code ignored;
    fs::remove_all(staged, ignored);
}

}  // namespace kelvane::gpu
