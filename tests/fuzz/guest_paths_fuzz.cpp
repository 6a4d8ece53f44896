// Runs the guest path grammar on any text: device names and components
// against a current directory, numbers, raw sector ranges, and the
// memory-stick folder's host paths. The input is the path, then after the
// first line break the current directory. A parsed path is always in its
// plain form, and a host path never lies outside the memory-stick folder,
// which here holds a folder and a link that leads out of it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "io/guest_paths.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "guest_paths_fuzz: %s (%.*s)\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

struct Folders {
    fs::path base;
    fs::path root;  // the memory stick
    ~Folders() {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
};

const Folders& folders() {
    static const Folders made = [] {
        std::string pattern = (fs::exists("/dev/shm") ? std::string("/dev/shm") : fs::temp_directory_path().string()) +
                              "/guest_paths_fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            fail("mkdtemp failed", pattern);
        }
        Folders f;
        f.base = pattern;
        f.root = f.base / "ms0";
        fs::create_directories(f.root / "PSP" / "SAVEDATA");
        fs::create_directories(f.base / "outside");
        fs::create_directory_symlink(f.base / "outside", f.root / "out");
        fs::create_directory_symlink(f.root / "PSP", f.root / "in");
        return f;
    }();
    return made;
}

void check_plain(const kelvane::GuestPath& parsed, std::string_view input) {
    const std::string& path = parsed.path;
    if (path.empty()) {
        return;
    }
    if (path.front() == '/' || path.back() == '/' || path.find("//") != std::string::npos ||
        path.find('\\') != std::string::npos) {
        fail("a parsed path that is not plain", input);
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string_view part = std::string_view(path).substr(start, end - start);
        if (part == "." || part == "..") {
            fail("a parsed path keeps a dot component", input);
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t line = input.find('\n');
    const std::string_view text = input.substr(0, line);
    const std::string_view cwd = line == std::string_view::npos ? std::string_view{} : input.substr(line + 1);

    const kelvane::GuestPath parsed = kelvane::parse_guest_path(text, cwd);
    check_plain(parsed, input);
    (void)kelvane::parse_number(text);
    (void)kelvane::parse_sector_range(parsed.path);

    const Folders& f = folders();
    for (const std::string_view path : {text, std::string_view(parsed.path)}) {
        const std::optional<fs::path> host = kelvane::host_path_for(f.root, path);
        if (!host) {
            continue;
        }
        std::error_code error;
        const fs::path real = fs::weakly_canonical(*host, error);
        if (error) {
            continue;
        }
        const fs::path relative = real.lexically_relative(fs::canonical(f.root));
        if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
            fail("a host path outside the memory-stick folder", path);
        }
    }
    return 0;
}
