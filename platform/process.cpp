/*
 * Services around the running process: locating its executable, finding a program on the search
 * path and turning into it, and reading or changing its memory figure, environment and open-file
 * limit. The functions keep no state between calls and tell of failure through what they return.
 */
#include "platform/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace platform {

std::filesystem::path executable_path() {
    // readlink neither terminates nor reports truncation, so a link that
    // fills the buffer exactly may have been cut short: grow and ask again.
    std::string buffer(260, '\0');
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return {};
        }
        // A link of 259 bytes fits the first buffer of 260; one of 260 fills it and is read again
        // with 520.
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            return buffer;
        }
        // Ends the doubling: the last buffer tried has 1,064,960 bytes, the first size above 1
        // MiB.
        if (buffer.size() > (size_t{1} << 20)) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // A name with a slash is already a path, so it is not looked up in the search folders.
    if (path == nullptr || name.empty() || name.find('/') != std::string::npos) {
        return {};
    }
    const std::string folders = path;
    for (size_t start = 0; start <= folders.size();) {
        // Past the last colon find() gives npos, which min() turns into the end of the text.
        // "/a:/b" yields the ranges 0 to 2 and 3 to 5; start then becomes 6, beyond the size of 5,
        // and the loop ends.
        const size_t end = std::min(folders.find(':', start), folders.size());
        // An empty entry names the current folder, which is not searched.
        if (end > start) {
            const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
            std::error_code error;
            // The execute permission on a folder means it may be searched, so access() alone would
            // accept a folder of that name.
            if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

std::string replace_process(const std::filesystem::path& program, char* const argv[]) {
    if (argv == nullptr) {
        return std::strerror(EFAULT);
    }
    ::execv(program.c_str(), argv);
    // Reached only when execv fails, since on success the new program replaces this one and the
    // call never returns.
    return std::strerror(errno);
}

std::optional<uint64_t> resident_memory_bytes() {
    // The second field of statm is the resident size in pages.
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    if (!(statm >> size >> resident)) {
        return std::nullopt;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) {
        return std::nullopt;
    }
    return resident * static_cast<uint64_t>(page);
}

bool unset_environment(const std::string& name) {
    return ::unsetenv(name.c_str()) == 0;
}

FileLimit raise_open_file_limit(uint64_t wanted) {
    FileLimit limit;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return limit;
    }
    limit.before = files.rlim_cur;
    limit.now = files.rlim_cur;
    limit.hard = files.rlim_max;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
        // Only the soft limit is raised, and never beyond the hard one: with 1024 soft, 2048 hard
        // and 4096 wanted, the target is 2048.
        const rlim_t target = files.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, files.rlim_max);
        if (target > files.rlim_cur) {
            files.rlim_cur = target;
            if (::setrlimit(RLIMIT_NOFILE, &files) == 0) {
                limit.now = target;
            }
        }
    }
    return limit;
}

}  // namespace platform
