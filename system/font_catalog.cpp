/*
 * Builds the list of usable fonts on a background thread and hands out copies of it.
 * start_catalog() resolves the folders on the caller's thread and starts the scan once.
 * scan_fonts() then walks the user folder before the system ones, scan_file() maps a candidate
 * file and tests its faces, and the sorted result is moved into the shared state under the mutex.
 * catalog() can be polled meanwhile, because the lock is held for the hand-over and not during the
 * walk. The atomic stop flag ends the walk early at exit.
 */
#include "system/font_catalog.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/user_data_folder.h"
#include "system/font_files.h"

namespace kelvane::fonts {

namespace {

namespace fs = std::filesystem;

// The folders of installed fonts on this system, scanned after the player's.
const std::vector<std::string> kSystemFontFolders = {"/usr/share/fonts", "~/.local/share/fonts"};

// A face lacking even one of these stays in the list; it only loses its `japanese` mark and sorts
// after the faces that have it.
constexpr uint32_t kJapaneseProbe[] = {
    0x3042, 0x3044, 0x3046, 0x30A2, 0x30A4, 0x30A6, 0x30FC, 0x3001, 0x3002,
    0x3010, 0x3011, 0x88C5, 0x5099, 0x5263, 0x7ADC, 0x9F8D, 0x7D20, 0x6750,
};

// The scan thread shares only this record with the menu. It is destroyed at
// exit, so it stops and joins the thread before its members go.
struct CatalogState {
    std::mutex mutex;
    std::vector<FontChoice> entries;
    bool started = false;
    bool done = false;
    // Atomic because the scan polls it without taking the mutex.
    std::atomic<bool> stop{false};
    std::thread scan;

    // Without the flag the join would wait for the whole walk; with it the scan ends at its next
    // check between faces or folder entries. The thread is not joinable when the scan was never
    // started.
    ~CatalogState() {
        stop = true;
        if (scan.joinable()) {
            scan.join();
        }
    }
};

CatalogState& state() {
    static CatalogState catalog;
    return catalog;
}

// Glyph 0 is the font's missing-glyph entry, so it counts as absent.
bool has_all(FontBytes bytes, const stbtt_fontinfo& face, const uint32_t* codes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (find_glyph(bytes, face, codes[i]) == 0) {
            return false;
        }
    }
    return true;
}

bool has_latin(FontBytes bytes, const stbtt_fontinfo& face) {
    for (uint32_t code = 0x21; code <= 0x7E; ++code) {
        if (find_glyph(bytes, face, code) == 0) {
            return false;
        }
    }
    return true;
}

// Folds only ASCII capitals, so ".TTF" matches whatever the locale.
bool font_extension(const fs::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return extension == ".ttf" || extension == ".otf" || extension == ".ttc" || extension == ".otc";
}

void scan_file(const fs::path& file, bool user_font, std::vector<FontChoice>& list, std::set<std::string>& taken,
               const std::atomic<bool>& stop) {
    MappedFile mapped;
    if (!mapped.open(file)) {
        return;
    }
    const FontBytes bytes = mapped.bytes();
    const std::string path = install::path_to_utf8(file);
    const int32_t faces = std::min(face_count(bytes), kMaxFacesPerFile);
    for (int32_t k = 0; k < faces && !stop; ++k) {
        stbtt_fontinfo face{};
        if (!init_face(bytes, k, face) || !has_latin(bytes, face)) {
            continue;
        }
        std::string name = font_family_name(bytes, face);
        if (name.empty() || name.front() == '.' || name == "LastResort") {
            continue;
        }
        // Slanted faces are dropped from the system folders only; the player's own are kept.
        if (!user_font && (name.find("Italic") != std::string::npos || name.find("Oblique") != std::string::npos)) {
            continue;
        }
        // The name is claimed only after the other tests pass, so a rejected face cannot block a
        // later good one of the same name.
        if (!taken.insert(name).second) {
            continue;
        }
        FontChoice choice;
        // Face 0 is written as the bare path; face 2 of "/f/a.ttc" becomes "/f/a.ttc#2".
        choice.value = k == 0 ? path : path + "#" + std::to_string(k);
        choice.name = std::move(name);
        choice.path = path;
        choice.face_index = k;
        choice.japanese = has_all(bytes, face, kJapaneseProbe, std::size(kJapaneseProbe));
        choice.user_font = user_font;
        list.push_back(std::move(choice));
    }
}

// The folders arrive by value because the thread outlives the call that started it.
void scan_catalog(CatalogState& catalog, std::string user_folder, std::vector<fs::path> system_folders) {
    std::vector<FontChoice> found = scan_fonts(user_folder, system_folders, catalog.stop);
    const std::lock_guard<std::mutex> lock(catalog.mutex);
    catalog.entries = std::move(found);
    catalog.done = true;
}

}  // namespace

std::optional<fs::path> expand_folder_pattern(const std::string& pattern) {
    std::string text = pattern;
    if (!text.empty() && text.front() == '~') {
        const char* home = std::getenv("HOME");
        if (home == nullptr) {
            return std::nullopt;
        }
        text = home + text.substr(1);
    }
    // A variable whose value names itself would expand for ever.
    for (int replacements = 0;; ++replacements) {
        // The search restarts at the front, so references inside a substituted value are expanded
        // too. In "%A%/x" the marks are at 0 and 2, the name is "A", and three characters are
        // replaced. A seventeenth reference gives nothing.
        const size_t open = text.find('%');
        if (open == std::string::npos) {
            break;
        }
        const size_t close = text.find('%', open + 1);
        if (close == std::string::npos || replacements == kMaxPatternReplacements) {
            return std::nullopt;
        }
        const char* value = std::getenv(text.substr(open + 1, close - open - 1).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        text.replace(open, close - open + 1, value);
    }
    return install::path_from_utf8(text);
}

void scan_font_folder(const fs::path& folder, bool user_font, std::vector<FontChoice>& list,
                      std::set<std::string>& taken, const std::atomic<bool>& stop) {
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) {
        return;
    }
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    size_t visited = 0;
    for (; !error && it != fs::recursive_directory_iterator() && visited < kMaxFolderEntries && !stop;
         it.increment(error)) {
        // Counted before the filter, so the limit bounds the entries walked, folders included, and
        // not just the fonts found.
        ++visited;
        std::error_code kind_error;
        if (!it->is_regular_file(kind_error) || !font_extension(it->path())) {
            continue;
        }
        scan_file(it->path(), user_font, list, taken, stop);
    }
}

std::vector<FontChoice> scan_fonts(const std::string& user_folder, const std::vector<fs::path>& system_folders,
                                   const std::atomic<bool>& stop) {
    std::vector<FontChoice> list;
    // Shared by all folders: the user folder goes first, so its face wins over a system face of
    // the same name.
    std::set<std::string> taken;
    if (!user_folder.empty()) {
        scan_font_folder(install::path_from_utf8(user_folder), true, list, taken, stop);
    }
    for (const fs::path& folder : system_folders) {
        scan_font_folder(folder, false, list, taken, stop);
    }
    std::stable_sort(list.begin(), list.end(), [](const FontChoice& a, const FontChoice& b) {
        if (a.user_font != b.user_font) {
            return a.user_font;
        }
        if (a.japanese != b.japanese) {
            return a.japanese;
        }
        return a.name < b.name;
    });
    return list;
}

void start_catalog() {
    CatalogState& catalog = state();
    {
        const std::lock_guard<std::mutex> lock(catalog.mutex);
        if (catalog.started) {
            return;
        }
        // Set under the lock before the thread exists, so two callers cannot both start a scan.
        catalog.started = true;
    }
    // The folders are found here, on the caller's thread, so the scan reads
    // neither the environment nor the settings while the main thread may
    // change them; it touches nothing but its own record and the files.
    std::vector<fs::path> system_folders;
    for (const std::string& pattern : kSystemFontFolders) {
        if (std::optional<fs::path> folder = expand_folder_pattern(pattern)) {
            system_folders.push_back(std::move(*folder));
        }
    }
    catalog.scan = std::thread(scan_catalog, std::ref(catalog), user_font_folder(), std::move(system_folders));
}

std::vector<FontChoice> catalog(bool& done) {
    CatalogState& catalog = state();
    // Flag and list are read under one lock, so `done` is never true beside a list not yet
    // published.
    const std::lock_guard<std::mutex> lock(catalog.mutex);
    done = catalog.done;
    return catalog.entries;
}

std::string user_font_folder() {
    try {
        return install::path_to_utf8(install::user_data_directory() / "fonts");
    } catch (const std::exception&) {
        // An empty result makes scan_fonts() skip the user folder and still scan the system ones.
        return {};
    }
}

}  // namespace kelvane::fonts
