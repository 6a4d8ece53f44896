/*
 * Runs the import of a texture pack as a small state machine that is drawn once per frame. One
 * lazily built state object holds the current stage, and the stage's function draws the page and
 * moves on through enter() or close_screen(). The usual path is browse, checking, review, copying,
 * result; using a pack in place goes from review straight to result. Checking polls a future
 * filled by a background review, so no frame waits for the disk work. A copy is finished by
 * texture_pack_import_tick(), not by its page, so the tick has to keep running while the copy
 * does. Settings are changed before the renderer is told to reload.
 */
#include "menu/texture_pack_screen.h"

#include <imgui.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/store.h"
#include "config/user_data_folder.h"
#include "gpu/texture_pack/copy.h"
#include "gpu/texture_pack/location.h"
#include "gpu/vulkan/renderer.h"
#include "platform/clock.h"
#include "platform/line_writer.h"
#include "ui/file_browser.h"
#include "ui/kit.h"
#include "ui/layer.h"
#include "menu/menu_state.h"
#include "menu/open_folder.h"
#include "menu/video_page.h"

namespace kelvane::ui {

namespace {

namespace fs = std::filesystem;

// Room the copy leaves on the volume beyond the pack itself.
constexpr uint64_t kCopyHeadroom = 64ull << 20;

enum class TexturePackStage : int { closed = 0, browse, checking, review, copying, result };

// Built whole on the review's thread and handed over through the future, so the page reads it
// without locking. check describes the folder being imported, while location and installed
// describe the pack in use now. free_space is empty when the room on the volume is not known.
struct Review {
    gpu::TexturePackCheck check;
    gpu::TexturePackLocation location;
    gpu::InstalledTexturePack installed;
    std::optional<uint64_t> free_space;
    bool in_use = false;
};

// What the result page shows, filled by whichever step ends the import: start_copy() when the copy
// cannot start, use_in_place(), or the tick. With ok false the page shows message, or "Cancelled"
// when cancelled is set. replaced stays empty when no pack had to move away.
struct TexturePackOutcome {
    bool ok = false;
    bool in_place = false;
    bool cancelled = false;
    std::string message;
    fs::path folder;
    fs::path replaced;
    uint64_t textures = 0;
    // Images textures.ini names that the pack lacks, as its review counted.
    uint64_t missing = 0;
};

using ReviewHook = std::function<void(const fs::path&)>;

struct TexturePackScreenState {
    TexturePackStage stage = TexturePackStage::closed;
    std::unique_ptr<FileBrowser> browser;
    fs::path last_folder;
    std::future<Review> review_job;
    // Reviews a newer one replaced while they ran: nothing waits for them
    // in a frame, their results are dropped as they end, and only the
    // state's destruction at exit waits for the rest.
    std::vector<std::future<Review>> set_aside;
    // Kept beside the job because a review that throws returns no folder of its own; take_review()
    // names this one in its report.
    fs::path checking_folder;
    // Stays true after a cancelled copy has ended, until start_copy() clears it for the next one.
    bool cancel_requested = false;
    Review review;
    gpu::TexturePackCopy copy;
    // True from the tick that asks the renderer to let go of its pack until the tick that finishes
    // the install. The stage is still copying in between, and the page changes its heading and
    // greys Cancel.
    bool holding = false;
    TexturePackOutcome outcome;
    bool focus_first = false;
    // Set when the screen closes and used up by texture_pack_rows(), so the focus returns to the
    // row that opens the import.
    bool focus_rows = false;
    // The import tick changes stages before the menu's content window is
    // begun, so the scroll reset waits for the stage's own frame.
    bool scroll_top = false;
    // In monotonic nanoseconds; the copying page divides the difference by 1e9 to get elapsed
    // seconds.
    int64_t copy_start = 0;
};

// An optional inside a function-local static: it is built on first use, and a test can destroy the
// whole state and start afresh, which a plain static would not allow.
std::optional<TexturePackScreenState>& holder() {
    static std::optional<TexturePackScreenState> s;
    return s;
}

// Builds the state when there is none. The reference dangles once
// reset_texture_pack_screen_for_tests() has run, so take it anew in each call rather than keeping
// it.
TexturePackScreenState& state() {
    std::optional<TexturePackScreenState>& s = holder();
    if (!s) {
        s.emplace();
    }
    return *s;
}

// Held apart from the screen state, so resetting the screen leaves the hook in place.
ReviewHook& review_hook() {
    static ReviewHook hook;
    return hook;
}

std::string utf8(const fs::path& path) {
    return install::path_to_utf8(path);
}

// A profile without an id gives an empty string, since building a std::string from a null pointer
// is undefined.
std::string disc_id() {
    const char* id = game().disc_id;
    return id != nullptr ? id : "";
}

fs::path textures_root() {
    return gpu::VulkanRenderer::textures_root();
}

// Where a copied pack ends up, named after the disc id. The review page looks here to choose
// between "Copy into" and "Copy and replace", and use_in_place() to tell whether the chosen pack
// is already the installed one.
fs::path release_pack_folder() {
    return textures_root() / fs::path(disc_id());
}

void say(const std::string& line) {
    platform::write_line(std::cout, line);
}

std::string count_text(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Uses the error_code overload, so a path that cannot be read counts as no folder instead of
// throwing into the frame.
bool existing_folder(const fs::path& path) {
    std::error_code failed;
    return fs::is_directory(path, failed) && !failed;
}

// Both identities can be read and name one file-system object.
bool same_object(const fs::path& a, const fs::path& b) {
    std::error_code failed;
    const bool same = fs::equivalent(a, b, failed);
    return !failed && same;
}

// Also given to the file browser as its test for which folders may be chosen.
bool holds_textures_ini(const fs::path& folder) {
    std::error_code failed;
    return fs::is_regular_file(folder / "textures.ini", failed) && !failed;
}

// Spends the focus request once. Call it right before drawing the row that should get the focus,
// because the request goes to whichever row comes next.
void consume_focus(TexturePackScreenState& s) {
    if (s.focus_first) {
        focus_next_row();
        s.focus_first = false;
    }
}

// Changes the stage only; the new page is drawn by the next call of texture_pack_screen(). Both
// flags are requests that the new page uses up.
void enter(TexturePackScreenState& s, TexturePackStage stage) {
    s.stage = stage;
    s.focus_first = true;
    s.scroll_top = true;
}

// Leaves a running review alone: its future stays in review_job, and the next start_check() sets
// it aside if it has not been collected. last_folder is kept too, so the next import can open
// where this one left off.
void close_screen(TexturePackScreenState& s) {
    s.stage = TexturePackStage::closed;
    s.browser.reset();
    s.focus_rows = true;
}

// The destructor of a std::async future waits for its task, so only futures that are ready are
// erased. The index stays put after an erase because the next element has moved into that slot.
void drop_finished_reviews(TexturePackScreenState& s) {
    std::vector<std::future<Review>>& aside = s.set_aside;
    for (size_t i = 0; i < aside.size();) {
        if (aside[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            aside.erase(aside.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void open_browser() {
    TexturePackScreenState& s = state();
    FileBrowser::Options options;
    options.extensions.clear();
    options.filter_name = "folders";
    options.filter_description = "folders";
    options.empty_text = "No folders here.";
    options.choose_label = "Import from this folder";
    options.folder_choosable = holds_textures_ini;
    fs::path start = s.last_folder;
    // Without a remembered folder the browser starts in Downloads, or in the home folder when
    // there is no Downloads.
    if (start.empty()) {
        const fs::path downloads = FileBrowser::home() / "Downloads";
        start = existing_folder(downloads) ? downloads : FileBrowser::home();
    }
    s.browser.reset();
    s.browser = std::make_unique<FileBrowser>(start, std::move(options));
    // Only a drop on the browser is a pack to review: one made earlier, in
    // the game or on another page, is forgotten.
    Layer::get().take_dropped_file();
    enter(s, TexturePackStage::browse);
}

// Runs on its own thread, so it works from its parameters and must not touch the screen state. The
// hook comes first so that it can hold up the review or make it fail before any checking. Anything
// thrown here is stored in the future and comes out in take_review().
Review review_job(const fs::path& folder, const std::string& folder_setting, const fs::path& root,
                  const ReviewHook& hook) {
    if (hook) {
        hook(folder);
    }
    const std::string id = disc_id();
    Review review;
    review.check = gpu::check_texture_pack(folder, id);
    review.location = gpu::texture_pack_location(root, id, folder_setting);
    review.installed = gpu::summarize_texture_pack(review.location.folder, id);
    review.free_space = gpu::texture_pack_free_space(root);
    std::error_code failed;
    const fs::file_status there = fs::status(review.location.folder, failed);
    // An empty pack path or a pack folder that does not exist leaves in_use false without a
    // comparison.
    if (!review.check.pack.empty() && !failed && there.type() != fs::file_type::not_found) {
        review.in_use = same_object(review.check.pack, review.location.folder);
    }
    return review;
}

void start_check(const fs::path& folder) {
    TexturePackScreenState& s = state();
    // The folder, setting and root are copied here, on the main thread, so a setting changed
    // during the review cannot race with it.
    fs::path copied_folder = folder;
    std::string setting = settings::current().texture_pack_folder;
    fs::path root = textures_root();
    s.checking_folder = folder;
    // Assigning over the future of a running std::async task would wait for that task and freeze
    // the frame. Moving it to set_aside leaves review_job empty and ready for the new job.
    if (s.review_job.valid()) {
        s.set_aside.push_back(std::move(s.review_job));
    }
    try {
        s.review_job = std::async(std::launch::async, review_job, std::move(copied_folder), std::move(setting),
                                  std::move(root), review_hook());
    } catch (...) {
        // No thread for the review: it fails as a review that threw does.
        std::promise<Review> failed;
        failed.set_exception(std::current_exception());
        s.review_job = failed.get_future();
    }
    enter(s, TexturePackStage::checking);
}

// The review's result; a job that threw leaves a review of a folder that
// could not be checked, with the reason, instead of throwing into the frame.
Review take_review(TexturePackScreenState& s, bool& checked) {
    std::string reason;
    try {
        // get() empties the future whether it returns or throws, so review_job is no longer valid
        // afterwards and the next start_check() has nothing to set aside.
        return s.review_job.get();
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown error";
    }
    // Tells checking_stage() not to log the review, as the failure is logged here. The pack path
    // stays empty, which makes the review page show the reason and offer only another folder or
    // Cancel.
    checked = false;
    Review review;
    review.check.folder = s.checking_folder;
    review.check.problem = "This folder cannot be checked: " + reason;
    say("[texpack] import from " + utf8(s.checking_folder) + ": cannot be checked: " + reason);
    return review;
}

void log_review(const gpu::TexturePackCheck& c) {
    std::string line = "[texpack] import from " + utf8(c.folder) + ": ";
    if (c.pack.empty()) {
        say(line + "no pack found");
        return;
    }
    // The size is in whole units of 1048576 bytes, rounded down: a pack of 1500000 bytes is logged
    // as 1 MB.
    line += utf8(c.pack) + ", " + std::to_string(c.key_count) + " keys, " + std::to_string(c.image_files) +
            " images, " + std::to_string(c.files) + " files, " + std::to_string(c.bytes / 1048576) + " MB, " +
            std::to_string(c.missing) + " missing";
    if (!c.pack_game.empty()) {
        line += ", made for " + c.pack_game;
    }
    if (!c.problem.empty()) {
        line += "; refused: " + c.problem;
    }
    say(line);
}

void show_outcome(TexturePackOutcome outcome) {
    TexturePackScreenState& s = state();
    s.outcome = std::move(outcome);
    enter(s, TexturePackStage::result);
}

// Returns false only when it has closed the screen; starting a check returns true, because the
// screen stays open on another page.
bool browse_stage(TexturePackScreenState& s, bool back) {
    if (!s.browser) {
        close_screen(s);
        return false;
    }
    // A drop wins over whatever the browser would do in this frame. A dropped file stands for the
    // folder it lies in, so dropping textures.ini itself checks the pack around it.
    if (std::optional<fs::path> dropped = Layer::get().take_dropped_file()) {
        close_browser(s.browser, s.last_folder);
        start_check(existing_folder(*dropped) ? *dropped : dropped->parent_path());
        return true;
    }
    const FileBrowser::Result result = browser_frame(
        *s.browser,
        "Import: open the pack's folder, the one that holds textures.ini, or choose a folder that holds it, "
        "such as a PSP/TEXTURES folder. You can also drop the folder on the window.",
        back);
    if (result == FileBrowser::Result::browsing) {
        return true;
    }
    // Done before the result is examined, because leaving and choosing both end the browser.
    const fs::path chosen = close_browser(s.browser, s.last_folder);
    if (result == FileBrowser::Result::left) {
        close_screen(s);
        return false;
    }
    start_check(chosen);
    return true;
}

// Back does not stop the review. It runs on in review_job while the browser is open, and is set
// aside if another folder is then chosen.
void checking_stage(TexturePackScreenState& s, bool back) {
    if (back) {
        open_browser();
        return;
    }
    // Nothing here takes the focus: asked for now, it would go to the
    // review's first row, wherever that lies, rather than to its action.
    screen_heading("Import texture pack");
    screen_paragraph("Checking " + utf8(s.checking_folder) + "\xE2\x80\xA6", kMutedColour, true);
    const double t = ImGui::GetTime();
    // The review reports no progress, so the bar swings instead: the sine's range of -1 to 1 is
    // mapped to 0 to 1, with a full swing about every 2.1 seconds.
    progress_bar(static_cast<float>(std::sin(3 * t) * 0.5 + 0.5), "");
    // A wait of zero seconds only asks whether the job has ended, so the page keeps drawing while
    // it runs.
    if (!s.review_job.valid() || s.review_job.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;
    }
    bool checked = true;
    s.review = take_review(s, checked);
    if (checked) {
        log_review(s.review.check);
    }
    enter(s, TexturePackStage::review);
}

void start_copy(TexturePackScreenState& s) {
    const fs::path root = textures_root();
    std::error_code ignored;
    fs::create_directories(root, ignored);
    // The state outlives each import, so what the last copy left behind has to go: a leftover
    // cancel_requested would grey Cancel from the first frame.
    s.holding = false;
    s.cancel_requested = false;
    s.copy_start = platform::monotonic_ns();
    // When the start throws, the stage goes straight to result and never becomes copying.
    // start_texture_pack_copy() relies on this to report failure.
    try {
        s.copy.start(s.review.check, root);
    } catch (const std::exception& e) {
        TexturePackOutcome failed;
        failed.message = std::string("cannot start the copy: ") + e.what();
        say("[texpack] import failed: " + failed.message);
        show_outcome(std::move(failed));
        return;
    }
    enter(s, TexturePackStage::copying);
}

void use_in_place(const gpu::TexturePackCheck& c) {
    settings::Settings& settings = settings::current();
    // The release's own folder is stored as an empty setting, which stands for the installed pack;
    // a path is kept only for a pack that lies elsewhere.
    settings.texture_pack_folder = same_object(c.pack, release_pack_folder()) ? std::string() : utf8(c.pack);
    gpu::VulkanRenderer* renderer = video_renderer();
    // When something overrides the texture pack switch, the player's own value is left as it is,
    // while the folder is still saved.
    if (settings::overridden_by("video.texture_pack").empty()) {
        settings.texture_pack = true;
        if (renderer != nullptr) {
            renderer->set_texture_pack(true);
        }
    }
    settings::save();
    if (renderer != nullptr) {
        renderer->reload_texture_pack();
    }
    say("[texpack] using the pack in place: " + utf8(c.pack));
    TexturePackOutcome outcome;
    outcome.ok = true;
    outcome.in_place = true;
    outcome.folder = c.pack;
    outcome.textures = c.key_count;
    outcome.missing = c.missing;
    show_outcome(std::move(outcome));
}

// The review page's buttons: copy and use for a pack that can be imported,
// then another folder and cancel. The first that can act stands under the
// region and has the focus, so the review opens at its top however long
// it is.
void review_buttons(TexturePackScreenState& s) {
    const Review& r = s.review;
    const gpu::TexturePackCheck& c = r.check;
    const bool importable = !c.pack.empty() && c.problem.empty();
    // Copying the installed pack would replace it with itself, so the copy row is greyed.
    const bool already = r.location.source == gpu::TexturePackSource::installed && r.in_use;
    std::error_code failed;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // something the copy would replace.
    const fs::file_status release = fs::symlink_status(release_pack_folder(), failed);
    const bool release_exists = !failed && release.type() != fs::file_type::not_found;
    TexturePackCopyRow copy = texture_pack_copy_row(c.bytes, r.free_space, release_exists, already);
    const std::string copy_label =
        release_exists ? std::string("Copy and replace")
                       : std::string("Copy into ") + (game().long_title != nullptr ? game().long_title : "") +
                             "'s data folder";
    // A pack in use because the environment names it does not grey this button, since the saved
    // setting may still name another folder.
    const bool use_disabled = r.location.source != gpu::TexturePackSource::environment && r.in_use;
    std::string use_help = "This pack is the one in use already.";
    if (!use_disabled) {
        use_help = "Reads the pack from its folder and copies nothing, saving " + human_size(c.bytes) +
                   ". The folder must stay where it is.";
        if (release_exists) {
            use_help += " The installed pack is kept, unused.";
        }
    }
    enum Button { copy_button, use_button, other_button, cancel_button };
    // Picks the button that gets the focus. A pack that fits gives copy_button; the same pack
    // without enough free space gives use_button; the installed pack greys both and gives
    // other_button, as does a pack that cannot be imported.
    const Button first = importable && !copy.disabled ? copy_button
                         : importable && !use_disabled ? use_button
                                                       : other_button;
    // True when the stage changed.
    const auto draw = [&](Button button) {
        switch (button) {
            case copy_button:
                if (screen_button(copy_label.c_str(), std::move(copy.help),
                                  release_exists ? kHighlightColour : kLabelColour, copy.disabled)) {
                    start_copy(s);
                    return true;
                }
                return false;
            case use_button:
                if (screen_button("Use it where it is", std::move(use_help), kLabelColour, use_disabled)) {
                    use_in_place(c);
                    return true;
                }
                return false;
            case other_button:
                if (screen_button("Choose another folder", "Back to the folders.")) {
                    open_browser();
                    return true;
                }
                return false;
            case cancel_button:
                if (screen_button("Cancel", "Import nothing.")) {
                    close_screen(s);
                    return true;
                }
                return false;
        }
        return false;
    };
    for (const Button button : {copy_button, use_button, other_button, cancel_button}) {
        // The comparison relies on the order of the enum: for a pack that cannot be imported, the
        // copy and use buttons are left out and the two after them stay. Once a button has changed
        // the stage, returning at once leaves focus_first set for the new page; going on would
        // spend it here.
        if (button != first && (importable || button > use_button) && draw(button)) {
            return;
        }
    }
    begin_actions();
    consume_focus(s);
    draw(first);
}

// With five images missing and two examples known, this gives "5 (a.png, b.png, …)". With no
// examples it gives "5 (…)".
std::string missing_text(const gpu::TexturePackCheck& c) {
    std::string names;
    for (const std::string& name : c.missing_examples) {
        names += (names.empty() ? "" : ", ") + name;
    }
    if (c.missing_examples.size() < c.missing) {
        names += names.empty() ? "\xE2\x80\xA6" : ", \xE2\x80\xA6";
    }
    return std::to_string(c.missing) + " (" + names + ")";
}

void in_use_rows(const Review& r) {
    const gpu::InstalledTexturePack& i = r.installed;
    // True when a setting or the environment names the folder, in which case a missing folder is
    // shown by its path rather than as "None".
    const bool named = r.location.source != gpu::TexturePackSource::installed;
    screen_heading("In use now");
    std::string value;
    if (i.present) {
        value = (i.error.empty() ? count_text(i.key_count, "texture", "textures") : std::string("Does not load")) +
                ", " + human_size(i.bytes);
    } else if (named) {
        value = "Folder missing: " + utf8(r.location.folder);
    } else {
        value = "None";
    }
    screen_info(named ? "Pack folder" : "Installed pack", value);
    if (named) {
        screen_path("Used from", utf8(r.location.folder));
    }
    if (r.location.source == gpu::TexturePackSource::environment) {
        screen_paragraph(
            env_name("TEXTURE_PACK") + " names this folder, so it stays in use until the variable is unset.",
            kWarningColour, true);
    }
}

// Shows a page cut down to the reason when no pack was found. A pack that was found but is refused
// still gets its details, with the reason below them.
void review_stage(TexturePackScreenState& s, bool back) {
    if (back) {
        open_browser();
        return;
    }
    const Review& r = s.review;
    const gpu::TexturePackCheck& c = r.check;
    screen_heading("Import texture pack");
    screen_paragraph("From " + utf8(c.folder), kMutedColour, true);
    if (c.pack.empty()) {
        screen_paragraph(c.problem, kWarningColour, true);
    } else {
        std::string found = c.found;
        if (!c.pack_game.empty()) {
            found += " It is installed as " + disc_id() + ", the folder name this release reads.";
        }
        screen_paragraph(found, kMutedColour, true);
        screen_heading("Pack to import");
        screen_path("Folder", utf8(c.pack));
        if (c.key_count > 0) {
            // Counted as the result page counts them: the textures named in
            // textures.ini, whose missing images are listed below.
            screen_info("Textures", count_text(c.key_count, "texture", "textures") + ", hash " +
                                        (c.hash == gpu::TexturePackHash::xxh64 ? "xxh64" : "xxh32") +
                                        (c.ignore_address ? ", addresses ignored" : ""));
            // The size is of all the pack's files, which may be more than its
            // images: "2 files, 46 KB" or "1 of 2 files, 23 KB in all".
            screen_info("Images", c.image_files == c.files
                                      ? count_text(c.files, "file", "files") + ", " + human_size(c.bytes)
                                      : std::to_string(c.image_files) + " of " + count_text(c.files, "file", "files") +
                                            ", " + human_size(c.bytes) + " in all");
            if (c.missing > 0) {
                screen_info("Missing images", missing_text(c));
                screen_paragraph(
                    "textures.ini names images that are not in the folder; those textures keep the game's own "
                    "look.",
                    kMutedColour, true);
            }
        }
        if (!c.problem.empty()) {
            screen_paragraph("Cannot be imported: " + c.problem, kWarningColour, true);
        }
        in_use_rows(r);
    }
    screen_gap();
    review_buttons(s);
}

// Only shows progress and passes on a request to stop. The page is left when the tick sees that
// the copy has ended, so after a cancel it stays up with a greyed button until then.
void copying_stage(TexturePackScreenState& s, bool back) {
    const auto request_stop = [&s] {
        // The copy watches this flag from outside the UI; cancel_requested is the page's own
        // record that the request was made.
        s.copy.cancel.exchange(true);
        s.cancel_requested = true;
    };
    if (back) {
        request_stop();
    }
    const gpu::TexturePackCopy::Progress p = s.copy.progress();
    screen_heading(s.holding ? "Putting the pack in place" : "Copying texture pack");
    screen_gap(6);
    const TexturePackCopyTexts texts =
        texture_pack_copy_texts(p, static_cast<double>(platform::monotonic_ns() - s.copy_start) / 1e9);
    dump_row(texts.bar.c_str());
    ImGui::Indent(u(16));
    progress_bar(texts.fraction, texts.bar);
    ImGui::Unindent(u(16));
    screen_paragraph(texts.files, kMutedColour, true);
    if (!texts.left.empty()) {
        screen_paragraph(texts.left, kMutedColour, true);
    }
    screen_paragraph("The pack in use now stays as it is until the copy is complete. The menu stays open until then.",
                     kMutedColour, true);
    screen_gap();
    // A greyed Cancel takes no focus: asked for then, it would go to the
    // result page's first row instead of its Done.
    if (!s.holding && !s.cancel_requested) {
        consume_focus(s);
    }
    // ImGui takes a widget's identity from the part after ###, so the label can change to
    // "Cancelling" while the button remains the same widget.
    const char* label = s.cancel_requested ? "Cancelling\xE2\x80\xA6###copy_cancel" : "Cancel###copy_cancel";
    if (screen_button(label, "Stops the copy and removes what it has copied so far. Nothing else changes.",
                      kWarningColour, s.holding || s.cancel_requested)) {
        request_stop();
    }
}

void result_stage(TexturePackScreenState& s, bool back) {
    if (back) {
        close_screen(s);
        return;
    }
    // Refers to the outcome in the state, which show_outcome() replaced just before entering this
    // stage.
    const TexturePackOutcome& o = s.outcome;
    screen_heading("Import texture pack");
    if (o.ok) {
        screen_info("Installed", count_text(o.textures, "texture", "textures") +
                                     (o.missing > 0 ? ", " + count_text(o.missing, "image missing", "images missing")
                                                    : std::string()) +
                                     (o.in_place ? ", used where it is" : ""));
        screen_path(o.in_place ? "Used from" : "Installed in", utf8(o.folder));
        if (!o.replaced.empty()) {
            screen_path("Replaced pack", utf8(o.replaced), "Kept in ");
        }
        gpu::VulkanRenderer* renderer = video_renderer();
        screen_info("Texture pack", renderer != nullptr ? renderer->texture_pack_status() : std::string());
        screen_paragraph("The pack is on and applies at once: textures already on screen change within a frame or two.",
                         kMutedColour, true);
    } else {
        screen_info("Not imported", o.cancelled ? std::string("Cancelled") : o.message);
        screen_paragraph("Nothing changed: the pack in use before is still in place.", kMutedColour, true);
    }
    screen_gap();
    // A pack used in place lies outside the data folder, so its own folder is opened. After a
    // copy, and after a failure, it is the textures root.
    const fs::path shown = o.ok && o.in_place ? o.folder : textures_root();
    if (screen_button("Open the textures folder", "Show the folder the pack is in.")) {
        open_folder(shown);
    }
    open_folder_note(shown);
    begin_actions();
    consume_focus(s);
    if (screen_button("Done", "Back to the menu.")) {
        close_screen(s);
    }
}

}  // namespace

// The order of the checks decides the help text: the installed pack is reported as such even when
// the volume is also too full.
TexturePackCopyRow texture_pack_copy_row(uint64_t bytes, std::optional<uint64_t> free_space, bool release_exists,
                                         bool already) {
    TexturePackCopyRow row;
    if (already) {
        row.disabled = true;
        row.help = "This is the installed pack already.";
        return row;
    }
    // A pack of 1024 MiB needs 1088 MiB, and exactly that much free is enough. When the free space
    // is not known the copy is still offered.
    const uint64_t need = bytes + kCopyHeadroom;
    if (free_space.has_value() && *free_space < need) {
        row.disabled = true;
        row.help = "Not enough free space: the copy needs " + human_size(need) + " and " + human_size(*free_space) +
                   " is free. Use it where it is instead.";
        return row;
    }
    row.help = "Copies " + human_size(bytes) + " to textures/" + disc_id() + " in the data folder" +
               (free_space ? " (" + human_size(*free_space) + " free)." : std::string("."));
    if (release_exists) {
        row.help += " The pack there now moves to textures/.backup; nothing is deleted.";
    }
    return row;
}

TexturePackCopyTexts texture_pack_copy_texts(const gpu::TexturePackCopy::Progress& p, double elapsed) {
    TexturePackCopyTexts texts;
    // A total of zero bytes gives 0 instead of a division by zero. With 300 of 1200 bytes copied
    // the fraction is 0.25 and the bar reads 25%; the cast to int rounds down, so 99.9% shows as
    // 99%.
    texts.fraction = p.bytes_total > 0
                         ? static_cast<float>(static_cast<double>(p.bytes_copied) / static_cast<double>(p.bytes_total))
                         : 0.0f;
    char bar[128];
    std::snprintf(bar, sizeof bar, "%d%%   %s of %s", static_cast<int>(texts.fraction * 100),
                  human_size(p.bytes_copied).c_str(), human_size(p.bytes_total).c_str());
    texts.bar = bar;
    texts.files = std::to_string(p.files_copied) + " of " + std::to_string(p.files_total) + " files";
    if (!p.current.empty()) {
        texts.files += ": " + p.current;
    }
    // Assumes the rest copies at the average speed so far: a quarter done after 10 seconds gives
    // 0.75 * 10 / 0.25, or "About 30 s left." The first 2% and the first two seconds are too short
    // to judge by, and the fraction test also keeps the divisor above zero.
    if (texts.fraction > 0.02f && elapsed > 2.0) {
        char left[64];
        std::snprintf(left, sizeof left, "About %d s left.",
                      static_cast<int>(std::ceil((1.0 - texts.fraction) * elapsed / texts.fraction)));
        texts.left = left;
    }
    return texts;
}

void texture_pack_rows() {
    TexturePackScreenState& s = state();
    if (s.focus_rows) {
        focus_next_row();
        s.focus_rows = false;
    }
    const std::string id = disc_id();
    if (screen_button(
            "Import texture pack\xE2\x80\xA6",
            "Install an HD texture pack from a folder: the one that holds textures.ini, or one that holds it in "
            "textures/" +
                id + " or PSP/TEXTURES. It is checked first; the pack it replaces is kept.")) {
        open_browser();
    }
    if (screen_button("Open the textures folder",
                      "Show the textures folder in the data folder, where imported packs go.")) {
        open_folder(textures_root());
    }
    open_folder_note(textures_root());
    settings::Settings& settings = settings::current();
    if (!settings.texture_pack_folder.empty()) {
        screen_path("Pack used from", settings.texture_pack_folder);
        if (screen_button(
                "Stop using the pack folder",
                "Go back to the pack installed in the data folder, if any. The pack's own folder is left alone.")) {
            // Only the folder is cleared; whether texture packs are on stays as the player set it.
            // The reload comes after the save, so the renderer is asked to look again once the
            // setting has changed.
            settings.texture_pack_folder.clear();
            settings::save();
            if (gpu::VulkanRenderer* renderer = video_renderer()) {
                renderer->reload_texture_pack();
            }
        }
    }
}

bool texture_pack_screen(bool back) {
    TexturePackScreenState& s = state();
    drop_finished_reviews(s);
    // Taken before drawing, so a page that changes the stage does not cause a second page to be
    // drawn in the same frame.
    const TexturePackStage stage = s.stage;
    if (stage == TexturePackStage::closed) {
        return false;
    }
    if (s.scroll_top) {
        ImGui::SetScrollY(0);
        s.scroll_top = false;
    }
    switch (stage) {
        case TexturePackStage::browse: return browse_stage(s, back);
        case TexturePackStage::checking: checking_stage(s, back); break;
        case TexturePackStage::review: review_stage(s, back); break;
        case TexturePackStage::copying: copying_stage(s, back); break;
        case TexturePackStage::result: result_stage(s, back); break;
        case TexturePackStage::closed: break;
    }
    // Every page but the browser reports the screen as open even in the frame in which it closes
    // it, as it was this screen's frame.
    return true;
}

bool texture_pack_screen_open() {
    return state().stage != TexturePackStage::closed;
}

bool texture_pack_screen_browsing() {
    return state().stage == TexturePackStage::browse;
}

// The stage remains copying while the renderer lets go of its files, so this covers the install as
// well as the copy.
bool texture_pack_import_busy() {
    return state().stage == TexturePackStage::copying;
}

// Finishes a copy over several calls. The first call that finds it complete asks the renderer to
// let go of its pack, later ones return until it has, and the last one installs. Without a
// renderer there is nothing to wait for and all of it happens in one call.
void texture_pack_import_tick() {
    TexturePackScreenState& s = state();
    drop_finished_reviews(s);
    if (s.stage != TexturePackStage::copying) {
        return;
    }
    const gpu::TexturePackCopy::State status = s.copy.state.load();
    if (status == gpu::TexturePackCopy::State::idle || status == gpu::TexturePackCopy::State::copying) {
        return;
    }
    // Reached again on each tick spent waiting for the renderer, so join() has to accept repeated
    // calls.
    s.copy.join();
    // A failed or cancelled copy ends before the hold is requested, so the renderer keeps its pack
    // and needs no reload.
    if (status == gpu::TexturePackCopy::State::failed) {
        TexturePackOutcome failed;
        failed.message = s.copy.error();
        show_outcome(std::move(failed));
        return;
    }
    if (status == gpu::TexturePackCopy::State::cancelled) {
        TexturePackOutcome cancelled;
        cancelled.cancelled = true;
        show_outcome(std::move(cancelled));
        return;
    }
    gpu::VulkanRenderer* renderer = video_renderer();
    // Asks for the hold once; holding remembers it across the ticks that wait.
    if (!s.holding) {
        s.holding = true;
        if (renderer != nullptr) {
            renderer->hold_texture_pack(true);
        }
    }
    // The renderer lets go of the pack's files at its next frame start,
    // a game frame or one of the menu's own.
    if (renderer != nullptr && !renderer->texture_pack_held()) {
        return;
    }
    TexturePackOutcome outcome;
    std::string error;
    const fs::path root = textures_root();
    const fs::path backup = gpu::texture_pack_backup_directory(root, std::chrono::system_clock::now());
    const bool ok =
        gpu::install_staged_texture_pack(s.copy.staging, root, disc_id(), backup, outcome.replaced, error);
    if (ok) {
        settings::Settings& settings = settings::current();
        // An empty folder setting goes back to the installed pack. A folder used in place before
        // would otherwise still be named by the setting after the import.
        settings.texture_pack_folder.clear();
        if (settings::overridden_by("video.texture_pack").empty()) {
            settings.texture_pack = true;
            if (renderer != nullptr) {
                renderer->set_texture_pack(true);
            }
        }
        settings::save();
        outcome.ok = true;
        outcome.folder = release_pack_folder();
        // The review still describes the copied pack, because only checking_stage() replaces it
        // and the import has not passed through there since.
        outcome.textures = s.review.check.key_count;
        outcome.missing = s.review.check.missing;
        say("[texpack] installed " + utf8(outcome.folder) +
            (outcome.replaced.empty() ? std::string() : "; the replaced pack is in " + utf8(outcome.replaced)));
    } else {
        gpu::discard_staged_texture_pack(s.copy.staging);
        outcome.message = error;
        say("[texpack] import failed: " + error);
    }
    // Done after success and failure alike, since the hold was requested in both cases and would
    // otherwise never be lifted. The hold ends before the reload is asked for.
    if (renderer != nullptr) {
        renderer->hold_texture_pack(false);
        renderer->reload_texture_pack();
    }
    s.holding = false;
    show_outcome(std::move(outcome));
}

// start_check() hands each review its own copy of the hook, so a change here affects the next
// review and not one already running.
void set_texture_pack_review_hook(std::function<void(const std::filesystem::path&)> hook) {
    review_hook() = std::move(hook);
}

void start_texture_pack_review(const std::filesystem::path& folder) {
    start_check(folder);
}

// Applies the same test as the review page's importable, so it is false before any review has
// finished. It does not look at free space or at whether the pack is already installed, which the
// page's copy row does.
bool start_texture_pack_copy() {
    TexturePackScreenState& s = state();
    if (s.review.check.pack.empty() || !s.review.check.problem.empty()) {
        return false;
    }
    start_copy(s);
    // start_copy() moves to the result stage when the copy cannot start, so the stage tells
    // whether it is running.
    return s.stage == TexturePackStage::copying;
}

// Clears out the ended reviews first, so the count covers only those still running.
size_t texture_pack_reviews_set_aside() {
    TexturePackScreenState& s = state();
    drop_finished_reviews(s);
    return s.set_aside.size();
}

// Destroying the state destroys its futures, and those from std::async wait for their tasks. A
// hook that blocks must therefore be released before this is called.
void reset_texture_pack_screen_for_tests() {
    holder().reset();
}

}  // namespace kelvane::ui
