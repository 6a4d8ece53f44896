/*
 * Reads a folder into sorted rows and runs the chooser around them one frame at a time. open()
 * builds a new listing in locals and then replaces folder, entries, hidden_count and message
 * together, leaving in select or focus_first which row should take the focus. frame() draws from
 * those members, notes which chip or row was activated, and acts on it only once drawing is done.
 * A choice is left in chosen_path with Result::chosen, for close_browser() to move out. The
 * desktop dialog answers through a mutex-guarded state held by shared_ptr, which frame() polls
 * before it draws.
 */
#include "ui/file_browser.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/user_data_folder.h"
#include "host/sdl_adapter.h"
#include "platform/folder_listing.h"
#include "ui/kit.h"
#include "ui/layer.h"

namespace kelvane::ui {

namespace fs = std::filesystem;

namespace {

// Packed in Dear ImGui's default order, alpha in the top byte, then blue, green and red:
// 0xFF7C9AB3 is opaque with red B3, green 9A and blue 7C. The two fills are translucent, alpha
// 0x40 being about a quarter.
constexpr uint32_t kMuted = 0xFF7C9AB3;
constexpr uint32_t kError = 0xFF4C66D6;
constexpr uint32_t kText = 0xFFAEDCF6;
constexpr uint32_t kAmberFocus = 0x404BA6D9;
constexpr uint32_t kHover = 0x1C7AC7E9;
constexpr uint32_t kBorderFocus = 0xFFA6E6FB;
constexpr uint32_t kBorder = 0xFF245D8F;

// Snaps a scaled length to whole pixels, so edges do not blur at odd font sizes.
float r(float x) { return std::round(x); }

// The error_code overload turns a missing or unreadable path into false where the other would
// throw. Symbolic links are followed, so a link to a folder counts as one.
bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay intact and the length never changes;
// open() relies on that to use one offset for both texts.
uint8_t fold(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(fold(static_cast<uint8_t>(c)));
    }
    return text;
}

// The extension, dot and all, lower-cased by the C locale's rule, is one of
// `extensions` exactly.
bool extension_listed(const std::vector<std::string>& extensions, std::string_view extension) {
    for (const std::string& listed : extensions) {
        // Equal lengths are also what keeps extension[i] in bounds below.
        if (listed.size() != extension.size()) {
            continue;
        }
        size_t i = 0;
        // Only the file's side is folded: ".ISO" on disk matches a listed ".iso", but a listed
        // ".ISO" would match nothing.
        while (i < listed.size() && static_cast<uint8_t>(listed[i]) == fold(static_cast<uint8_t>(extension[i]))) {
            ++i;
        }
        if (i == listed.size()) {
            return true;
        }
    }
    return false;
}

// What the extension of a path ending in `name` is: from the name's last dot,
// none for a name whose only dot leads it, nor for "." and "..".
std::string_view extension_of(std::string_view name) {
    // Without this test the last dot of "..", at index 1, would give the extension ".".
    if (name.empty() || (name[0] == '.' && name.size() <= 2)) {
        return {};
    }
    const size_t dot = name.rfind('.');
    // "a.tar.gz" gives ".gz" and ".profile" gives nothing. The result is a view into `name` and
    // lives no longer than its characters do.
    return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
}

// An entry as the listing found it. The sort moves these small records,
// not entries, and compares keys made once: `head` holds the first eight
// folded bytes of the name, big-endian, with zeros after a shorter name,
// and the name lies at `at` both as found and folded in the texts of names.
// The entries are built once sorted; a folder's path built for
// `folder_choosable` waits in slot `path` meanwhile.
struct Found {
    uint64_t head;
    // An offset, not a pointer, because the texts of names reallocate as they grow.
    size_t at;
    size_t length;
    uint64_t size;
    // An index into open()'s folder_paths, or kNoPath when the path is still to be built.
    size_t path;
    bool is_folder;
    bool eligible;
};
constexpr size_t kNoPath = SIZE_MAX;

// The order of listing_before, on the keys.
bool found_before(const Found& a, const Found& b, const char* folded) {
    if (a.is_folder != b.is_folder) {
        return a.is_folder;
    }
    const size_t common = std::min(a.length, b.length);
    if (a.head != b.head) {
        // The first byte that differs decides, unless one name ended before it.
        const size_t differs = static_cast<size_t>(std::countl_zero(a.head ^ b.head)) / 8;
        // Big-endian heads compare as their bytes would. For "ab" and "abc" the heads first differ
        // at byte 2, which is not below the common length 2, so the shorter name goes first.
        return differs < common ? a.head < b.head : a.length < b.length;
    }
    // Equal heads settle the first eight bytes, so only longer names need their texts read, from
    // byte 8 on.
    if (common > 8) {
        const int order = std::memcmp(folded + a.at + 8, folded + b.at + 8, common - 8);
        if (order != 0) {
            return order < 0;
        }
    }
    // Names equal but for case, such as "Readme" and "README", come out as neither before the
    // other, which std::sort requires of equals; their mutual order is then unspecified.
    return a.length < b.length;
}

// The pill-shaped toggle of the chip row; true when activated.
bool chip(const char* id, const std::string& label, bool selected) {
    const float f = px();
    // Lengths here are written for a 20-pixel font and scaled by this: at 30 pixels, 8 * s is 12.
    const float s = f / 20;
    const ImVec2 text = text_size(f, label.c_str());
    const float width = text.x + 1.2f * f;
    // Low chips leave the listing under them rows enough on a low display.
    const float height = r((compact_layout() ? 1.25f : 1.7f) * f);
    const float left = ImGui::GetContentRegionAvail().x;
    // The chip before left the cursor on its own line, so one that does not fit must break the
    // line itself. The cursor test spares a chip already at the line's start, where a break would
    // gain no room.
    if (width > left && ImGui::GetCursorPosX() > ImGui::GetStyle().WindowPadding.x + r(8 * s) + 1) {
        ImGui::NewLine();
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + r(8 * s));
    }
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + width, min.y + height);
    // The focus and hover queries below refer to the last item submitted, so they must follow this
    // button.
    const bool activated = ImGui::InvisibleButton(id, ImVec2(width, height)) || enter_activates_item();
    const bool focused = ImGui::IsItemFocused();
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float rounding = height / 2;
    // The amber fill is the focus's alone: the current folder's chip has a
    // bar under its label instead, so Enter's target is never in doubt.
    if (focused) {
        list->AddRectFilled(min, max, kAmberFocus, rounding);
    } else if (hovered) {
        list->AddRectFilled(min, max, kHover, rounding);
    }
    if (focused) {
        list->AddRect(min, max, kBorderFocus, rounding, ImDrawFlags_None, r(2 * s));
    } else {
        list->AddRect(min, max, kBorder, rounding, ImDrawFlags_None, r(1.5f * s));
    }
    Layer::get().note_text(label.c_str());
    const float label_top = min.y + (height - text.y) / 2;
    text_at(list, f, ImVec2(min.x + (width - text.x) / 2, label_top), selected ? colour::title : kText,
            label.c_str());
    if (selected) {
        // The bar sits under the label but is lifted in a low chip so that it stays inside: with a
        // 20-pixel font it is 2 pixels thick and starts at least 4 above the bottom edge.
        const float bar = std::min(label_top + text.y, max.y - r(4 * s));
        list->AddRectFilled(ImVec2(min.x + (width - text.x) / 2, bar),
                            ImVec2(min.x + (width + text.x) / 2, bar + r(2 * s)), colour::current, r(s));
    }
    // Leaves the line open for the next chip; whoever draws the last one must end it with
    // NewLine(), as frame() does.
    ImGui::SameLine(0, r(8 * s));
    return activated;
}

// The volumes mounted for this user, the Linux stand-in for drive letters.
void add_volumes(std::vector<FileBrowser::Place>& places) {
    places.push_back({"/", fs::path("/")});
    const char* user = std::getenv("USER");
    // An empty name would make the bases below /media and /run/media themselves, so only the root
    // is offered.
    if (user == nullptr || *user == '\0') {
        return;
    }
    for (const fs::path& base : {fs::path("/media") / user, fs::path("/run/media") / user}) {
        std::error_code error;
        fs::directory_iterator it(base, fs::directory_options::skip_permission_denied, error);
        // A base that does not exist or cannot be read adds no places.
        if (error) {
            continue;
        }
        // Gathered apart so that each base's volumes are sorted among themselves and the places
        // already listed keep their order.
        std::vector<FileBrowser::Place> found;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) {
                break;
            }
            if (is_folder(it->path())) {
                found.push_back({install::path_to_utf8(it->path().filename()), it->path()});
            }
        }
        std::sort(found.begin(), found.end(),
                  [](const FileBrowser::Place& a, const FileBrowser::Place& b) { return a.label < b.label; });
        places.insert(places.end(), found.begin(), found.end());
    }
}

}  // namespace

// The unit is picked before rounding, so 999999 gives "1000 KB" and not "1 MB", while 1499 gives
// "1 KB". Even the largest value, "18446744073.7 GB", fits the buffer.
std::string human_size(uint64_t bytes) {
    char text[32];
    if (bytes < 1000) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1000000) {
        std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1000);
    } else if (bytes < 1000000000) {
        std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1000000);
    } else {
        std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1000000000);
    }
    return text;
}

std::string file_size_text(uint64_t bytes) {
    // The marker is the largest 64-bit value and must be caught here, or it would print as
    // billions of gigabytes.
    return bytes == FileBrowser::kUnknownSize ? "size unknown" : human_size(bytes);
}

std::string FileBrowser::note() const {
    const bool hiding = hidden_count > 0 && !show_all;
    std::string text;
    // An error takes the note's place, since an unreadable folder would otherwise be called empty.
    if (!message.empty()) {
        return text;
    }
    if (entries.empty()) {
        text = options.empty_text;
    }
    if (hiding) {
        // Both parts can show: with the default options, an empty listing and three hidden files,
        // "No folders or disc images here. 3 other files are hidden; only .iso images are listed."
        if (!text.empty()) {
            text += " ";
        }
        text += std::to_string(hidden_count) + " other file" + (hidden_count == 1 ? " is" : "s are") +
                " hidden; only " + options.filter_description + " are listed.";
    }
    return text;
}

// `browser` must not be null. Both paths are taken out before reset() destroys their owner, and
// the result is empty when nothing was chosen. A desktop dialog still open keeps its own share of
// the state.
std::filesystem::path close_browser(std::unique_ptr<FileBrowser>& browser, std::filesystem::path& last_folder) {
    last_folder = browser->folder;
    std::filesystem::path chosen = std::move(browser->chosen_path);
    browser.reset();
    return chosen;
}

// Must agree with found_before, which orders the same names from prepared keys. Folding puts
// "apple" before "Banana", where raw bytes would put the capital first.
bool listing_before(const FileBrowser::Entry& a, const FileBrowser::Entry& b) {
    if (a.is_folder != b.is_folder) {
        return a.is_folder;
    }
    const size_t n = std::min(a.name.size(), b.name.size());
    for (size_t i = 0; i < n; ++i) {
        const uint8_t x = fold(static_cast<uint8_t>(a.name[i]));
        const uint8_t y = fold(static_cast<uint8_t>(b.name[i]));
        if (x != y) {
            return x < y;
        }
    }
    return a.name.size() < b.name.size();
}

FileBrowser::FileBrowser(const fs::path& start) : FileBrowser(start, Options{}) {}

FileBrowser::FileBrowser(const fs::path& start, Options opts)
    : options(std::move(opts)), dialog(std::make_shared<SystemDialog>()) {
    find_places();
    // A start that is empty, gone or not a folder falls back to home(). Opening here means the
    // first frame already has rows to draw.
    open(!start.empty() && is_folder(start) ? start : home(), {});
}

fs::path FileBrowser::home() {
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') {
        try {
            return install::path_from_utf8(value);
        } catch (const std::exception&) {
            // Not UTF-8: the current folder serves instead.
        }
    }
    std::error_code error;
    // Gives an empty path, not an exception, if the current folder cannot be read either.
    return fs::current_path(error);
}

// Run once, by the constructor, so a volume mounted later appears only in the next browser. Home
// is listed without a check; the three folders under it only if they exist.
void FileBrowser::find_places() {
    places.clear();
    const fs::path base = home();
    places.push_back({"Home", base});
    for (const char* name : {"Downloads", "Desktop", "Documents"}) {
        if (is_folder(base / name)) {
            places.push_back({name, base / name});
        }
    }
    add_volumes(places);
}

void FileBrowser::open(const fs::path& path, const fs::path& select_path) {
    std::error_code error;
    fs::path target = fs::absolute(path, error);
    if (error) {
        target = path;
    }
    target = target.lexically_normal();
    // Normalising keeps a trailing slash, and "/home/me/" has an empty file name. Dropping it
    // gives "/home/me", so the comparison with a place's path holds and the parent is truly one
    // level up. The root has no relative part and is left alone.
    if (target.has_relative_path() && target.filename().empty()) {
        target = target.parent_path();
    }

    // A folder may hold thousands of items: each is typed from the listing
    // where the system allows, only listed files have their status read,
    // and a path is built only for what is listed.
    std::vector<Found> found;
    found.reserve(entries.size());
    std::string names;
    std::string folded;
    std::vector<fs::path> folder_paths;
    uint64_t hidden = 0;
    std::string problem;
    platform::FolderListing listing(target);
    // A folder that fails to open still becomes the current one, with the problem as its message,
    // so the parent row and place chips remain a way out.
    if (listing.error()) {
        problem = "This folder cannot be opened: " + listing.error().message() + ".";
    }
    const auto add = [&](std::string_view name, bool is_folder, bool eligible, uint64_t size, size_t path) {
        uint64_t head = 0;
        // "Ab" becomes 0x6162000000000000: folded bytes from the top, zeros after the end.
        for (size_t i = 0; i < 8; ++i) {
            head = head << 8 | (i < name.size() ? fold(static_cast<uint8_t>(name[i])) : 0);
        }
        // Must come before the append, while names.size() is still where this name will start.
        found.push_back({head, names.size(), name.size(), size, path, is_folder, eligible});
        names.append(name);
        for (const char c : name) {
            folded.push_back(static_cast<char>(fold(static_cast<uint8_t>(c))));
        }
    };
    while (listing.next()) {
        const std::string_view name = listing.name();
        // Dot names are left out even when all files are shown, and are not counted as hidden.
        if (name.empty() || name[0] == '.') {
            continue;
        }
        const platform::ItemKind kind = listing.kind();
        if (kind == platform::ItemKind::folder) {
            if (options.folder_choosable) {
                // Kept because the test needs a full path; the sort then moves only the slot
                // number, and the path is reused for the entry.
                folder_paths.push_back(listing.path());
                add(name, true, options.folder_choosable(folder_paths.back()), 0, folder_paths.size() - 1);
            } else {
                add(name, true, false, 0, kNoPath);
            }
            continue;
        }
        if (kind != platform::ItemKind::file) {
            continue;
        }
        // Worked out even when all files are shown, because it also becomes the entry's eligible
        // flag, which lights the row's icon and text.
        const bool wanted = extension_listed(options.extensions, extension_of(name));
        if (!show_all && !wanted) {
            ++hidden;
            continue;
        }
        add(name, false, wanted, listing.file_size().value_or(kUnknownSize), kNoPath);
    }
    // The pointer is taken after the last name was added; a later append could move the text from
    // under it.
    std::sort(found.begin(), found.end(),
              [text = folded.data()](const Found& a, const Found& b) { return found_before(a, b, text); });
    std::vector<Entry> sorted;
    sorted.reserve(found.size());
    for (const Found& item : found) {
        const std::string_view name(names.data() + item.at, item.length);
        // Moving out of the slot is fine because each slot belongs to one record.
        fs::path path =
            item.path == kNoPath ? platform::path_in_folder(target, name) : std::move(folder_paths[item.path]);
        sorted.push_back({std::move(path), std::string(name), item.is_folder, item.eligible, item.size});
    }

    // Until here no member has changed, so an exception above leaves the old listing whole.
    // select_path is read after folder and entries are replaced, so it must not refer into them;
    // frame() passes copies.
    folder = std::move(target);
    entries = std::move(sorted);
    hidden_count = hidden;
    message = std::move(problem);
    // Going up from /a/b selects b in /a; with nothing to select, the first row drawn takes the
    // focus.
    if (!select_path.empty()) {
        select = select_path;
        focus_first = false;
    } else {
        select.reset();
        focus_first = true;
    }
}

// Owns `userdata`, the heap-held shared_ptr made by open_system_dialog(), and must run once for
// each. A null list is a failure, and a list whose first item is null leaves the state untouched,
// so frame() sees nothing to collect.
void system_dialog_done(void* userdata, const char* const* filelist, int) {
    auto* holder = static_cast<std::shared_ptr<FileBrowser::SystemDialog>*>(userdata);
    {
        FileBrowser::SystemDialog& state = **holder;
        std::lock_guard<std::mutex> lock(state.mutex);
        if (filelist == nullptr) {
            state.error = host::sdl::error_text();
        } else if (filelist[0] != nullptr) {
            // The exception is turned into an error text here so that it does not pass into the
            // caller of this callback.
            try {
                state.picked = install::path_from_utf8(filelist[0]);
            } catch (const std::exception&) {
                state.error = "its answer is not a path in UTF-8";
            }
        }
    }
    // After the lock's scope has ended: this may drop the last share, and with it the mutex.
    delete holder;
}

void FileBrowser::open_system_dialog() {
    // A share of its own for each call, so the state outlives the browser if the answer comes
    // late; the callback deletes it.
    auto* holder = new std::shared_ptr<SystemDialog>(dialog);
    const bool folders = !options.choose_label.empty();
    host::sdl::show_open_file_dialog(system_dialog_done, holder,
                                     {{"Disc images (*.iso)", "iso"}, {"All files", "*"}},
                                     folders ? "Choose a folder" : "Choose a file", folders,
                                     install::path_to_utf8(folder));
}

FileBrowser::Result FileBrowser::frame(bool back) {
    const float f = px();
    const float s = f / 20;
    const fs::path parent = folder.parent_path();
    // The root's parent_path() is the root itself, hence the comparison.
    const bool has_parent = !parent.empty() && parent != folder;

    {
        std::lock_guard<std::mutex> lock(dialog->mutex);
        if (dialog->picked) {
            chosen_path = std::move(*dialog->picked);
            // A moved-from optional still holds a value, so without this the next frame would
            // report the same choice again.
            dialog->picked.reset();
            return Result::chosen;
        }
        if (!dialog->error.empty()) {
            // Moved into message, which stays on show until the next open() replaces it.
            message = "The system file dialog could not be opened (" + dialog->error + ").";
            dialog->error.clear();
        }
    }

    const ImGuiIO& io = ImGui::GetIO();
    // Backspace is left to a text field that is taking input; `back` counts regardless.
    if (back || (ImGui::IsKeyPressed(SDL_SCANCODE_BACKSPACE, false) && !io.WantTextInput)) {
        if (!has_parent) {
            return Result::left;
        }
        // A copy, because open() replaces folder before it reads the path to select.
        const fs::path from = folder;
        open(parent, from);
        return Result::browsing;
    }
    // Does not return: the rest of this frame draws the relisted folder.
    if (Layer::get().pad_pressed(SDL_CONTROLLER_BUTTON_Y)) {
        show_all = !show_all;
        open(fs::path(folder), {});
    }

    // The chips.
    std::optional<fs::path> place_to_open;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + r(8 * s));
    for (size_t i = 0; i < places.size(); ++i) {
        // The place chips share one id string, so the index keeps their items apart.
        ImGui::PushID(static_cast<int>(i));
        if (chip("##place", places[i].label, folder == places[i].path)) {
            place_to_open = places[i].path;
        }
        ImGui::PopID();
    }
    const std::string filter_label = show_all ? "Showing all files" : "Showing " + options.filter_name + " only";
    bool flip_filter = chip("##filter", filter_label, false);
    bool system = false;
    // The desktop's dialog is not offered where this variable is set, as under gamescope.
    if (std::getenv("GAMESCOPE_WAYLAND_DISPLAY") == nullptr) {
        system = chip("##system", "System dialog\xE2\x80\xA6", false);
    }
    // Ends the line the last chip left open.
    ImGui::NewLine();

    const float gap = r((compact_layout() ? 0.1f : 0.2f) * f);
    ImGui::Dummy(ImVec2(0, gap));
    const std::string where = install::path_to_utf8(folder);
    ImGui::Indent(r(16 * s));
    paragraph(where, kMuted);
    ImGui::Unindent(r(16 * s));
    ImGui::Dummy(ImVec2(0, gap));

    // Activations are only noted while drawing: opening a folder at once would replace the entries
    // the loop is still reading.
    bool choose = false;
    bool up = false;
    std::optional<size_t> activated;
    // The listing scrolls in a region of its own, so the place chips and
    // the folder shown stay in view above it whatever row has the focus.
    ImGui::BeginChild("entries", ImVec2(0, 0), false, ImGuiWindowFlags_NavFlattened);
    // Call it right before the row that is to have the focus, since the request goes to the next
    // row drawn. Clearing both members keeps later rows from asking too. The order is the choose
    // row, the parent row, then the first entry.
    const auto take_focus = [this] {
        focus_next_row();
        focus_first = false;
        select.reset();
    };
    if (!options.choose_label.empty()) {
        if (focus_first) {
            take_focus();
        }
        choose = list_row("##choose", options.choose_label, "", ListIcon::folder, true);
    }
    if (has_parent) {
        if (focus_first) {
            take_focus();
        }
        up = list_row("##parent", "Parent folder", "", ListIcon::parent, false);
    }
    // Only the rows in view are drawn (a folder may hold thousands), and the
    // row that is to take the focus whether in view or not.
    int forced = focus_first && !entries.empty() ? 0 : -1;
    if (select) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].path == *select) {
                forced = static_cast<int>(i);
                break;
            }
        }
    }
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(entries.size()));
    // A row the clipper skips is never submitted and so cannot take the focus: for row 500, the
    // range 500 to 501 is drawn as well.
    if (forced >= 0) {
        clipper.ForceDisplayRangeByIndices(forced, forced + 1);
    }
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            const size_t i = static_cast<size_t>(row);
            const Entry& entry = entries[i];
            if ((select && *select == entry.path) || focus_first) {
                take_focus();
            }
            ImGui::PushID(row);
            Layer::get().note_text(entry.name.c_str());
            bool hit = false;
            if (entry.is_folder) {
                hit = list_row("##entry", entry.name, "", ListIcon::folder, entry.eligible);
            } else {
                const bool disc = lower_ascii(install::path_to_utf8(entry.path.extension())) == ".iso";
                hit = list_row("##entry", entry.name, file_size_text(entry.size),
                               disc ? ListIcon::disc_image : ListIcon::file, entry.eligible);
            }
            if (hit) {
                activated = i;
            }
            ImGui::PopID();
        }
    }
    // Cleared even if no row matched, so a request cannot pull the focus away in a later frame.
    select.reset();
    focus_first = false;
    if (!message.empty()) {
        ImGui::Dummy(ImVec2(0, 0.3f * f));
        ImGui::Indent(r(16 * s));
        paragraph(message, kError);
        ImGui::Unindent(r(16 * s));
    } else if (const std::string text = note(); !text.empty()) {
        ImGui::Dummy(ImVec2(0, 0.3f * f));
        ImGui::Indent(r(16 * s));
        paragraph(text, kMuted);
        ImGui::Unindent(r(16 * s));
    }
    // Acts on the current window, so it must run before the child ends.
    touch_scroll();
    ImGui::EndChild();

    if (flip_filter) {
        show_all = !show_all;
        open(fs::path(folder), {});
    }
    if (system) {
        open_system_dialog();
    }
    if (place_to_open) {
        open(*place_to_open, {});
        return Result::browsing;
    }
    if (up) {
        const fs::path from = folder;
        open(parent, from);
        return Result::browsing;
    }
    if (choose) {
        chosen_path = folder;
        return Result::chosen;
    }
    if (activated && *activated < entries.size()) {
        // A copy, because open() replaces the entries it came from.
        const Entry entry = entries[*activated];
        // Only a folder not accepted by folder_choosable is opened. An accepted folder is chosen,
        // and so is a file, whether or not it matches the filter.
        if (entry.is_folder && !entry.eligible) {
            open(entry.path, {});
            return Result::browsing;
        }
        chosen_path = entry.path;
        return Result::chosen;
    }
    return Result::browsing;
}

}  // namespace kelvane::ui
