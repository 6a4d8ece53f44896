// The in-window file and folder chooser that the setup, saves and
// texture-pack screens draw inside their panels: place chips, the current
// folder, and a filtered, sorted listing, with a hand-over to the desktop's
// own chooser whose answer is collected on the next frame. Also the byte
// counts as the screens show them. Main thread only, inside a UI frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::ui {

// "999 bytes", "1 KB", "1000 KB", "1.5 GB": powers of 1000.
std::string human_size(uint64_t bytes);
// A listed file's size; "size unknown" for one whose size could not be read.
std::string file_size_text(uint64_t bytes);

class FileBrowser {
public:
    struct Options {
        // Lower case, with the leading dot; empty lists no file.
        std::vector<std::string> extensions{".iso"};
        std::string filter_name = ".iso";
        std::string filter_description = ".iso images";
        std::string empty_text = "No folders or disc images here.";
        // Not empty: a folder chooser, with a row that chooses the folder shown.
        std::string choose_label;
        // Folders it accepts are chosen when activated instead of opened.
        std::function<bool(const std::filesystem::path&)> folder_choosable;
    };

    struct Place {
        std::string label;
        std::filesystem::path path;
    };

    struct Entry {
        std::filesystem::path path;
        std::string name;
        bool is_folder = false;
        bool eligible = false;
        // 0 for folders; kUnknownSize when a file's size cannot be read.
        uint64_t size = 0;
    };
    static constexpr uint64_t kUnknownSize = UINT64_MAX;

    // Shared with the desktop chooser's callback, which may answer on its
    // own thread after the browser has gone.
    struct SystemDialog {
        std::mutex mutex;
        std::optional<std::filesystem::path> picked;
        std::string error;
    };

    enum class Result : uint8_t { browsing = 0, chosen = 1, left = 2 };

    explicit FileBrowser(const std::filesystem::path& start);
    FileBrowser(const std::filesystem::path& start, Options options);

    // HOME, else the current folder.
    static std::filesystem::path home();

    // `back` is the caller's back request of this frame.
    Result frame(bool back);

    Options options;
    std::filesystem::path folder;
    std::filesystem::path chosen_path;
    std::vector<Entry> entries;
    std::vector<Place> places;
    std::string message;
    bool show_all = false;
    uint64_t hidden_count = 0;
    std::optional<std::filesystem::path> select;
    bool focus_first = false;
    std::shared_ptr<SystemDialog> dialog;

    // For tests and the benchmark: what a frame does after a chip, a row or
    // the parent is activated.
    void open(const std::filesystem::path& path, const std::filesystem::path& select_path);
    // The muted note under the listing: the empty text and the count of
    // files the filter hides; empty when there is none or an error shows.
    std::string note() const;
    void open_system_dialog();

private:
    void find_places();
};

// Drops a browser whose last frame has been run: the folder it showed goes
// to last_folder, where the next browser starts, and the path it chose is
// returned.
std::filesystem::path close_browser(std::unique_ptr<FileBrowser>& browser, std::filesystem::path& last_folder);

// The order of the listing: folders first, then names compared byte by byte
// with only ASCII capitals folded.
bool listing_before(const FileBrowser::Entry& a, const FileBrowser::Entry& b);

// The desktop chooser's callback; `userdata` holds a share of the state.
void system_dialog_done(void* userdata, const char* const* filelist, int filter);

}  // namespace kelvane::ui
