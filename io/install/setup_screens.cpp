/*
 * Draws the set-up as full-window screens. Each screen hands the layer a function that draws one
 * frame and returns false to end the loop, leaving its answer in locals captured by reference. The
 * long tasks run on a worker thread, while the calling thread keeps drawing and the two share the
 * progress figures under a mutex and a cancel flag. A file dropped on the introduction or the
 * error screen is kept until the image choice picks it up. Helper functions below work out the
 * wording for free space and progress without drawing anything.
 */
#include "io/install/setup_screens.h"

#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "config/game_profile.h"
#include "config/store.h"
#include "config/user_data_folder.h"
#include "io/install/installation.h"
#include "ui/file_browser.h"
#include "ui/kit.h"
#include "ui/layer.h"

namespace kelvane::ui {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kText = 0xFFAEDCF6;
constexpr uint32_t kMuted = 0xFF7C9AB3;
constexpr uint32_t kSuccess = 0xFF78C496;
constexpr uint32_t kError = 0xFF4C66D6;
constexpr const char* kSubtitle = "Setup";

float r(float x) { return std::round(x); }

void gap(float k) { ImGui::Dummy(ImVec2(0, k * px())); }

// The indent is kept in a local so that Indent and Unindent get the same amount and the following
// text returns to the margin. It is rounded to a whole number: with px() at 24, 19.2 becomes 19.
void indented_paragraph(const std::string& text, uint32_t colour) {
    const float indent = r(16 * px() / 20);
    ImGui::Indent(indent);
    paragraph(text, colour);
    ImGui::Unindent(indent);
}

std::string long_title() { return game().long_title; }
std::string title() { return game().title; }
std::string disc_id() { return game().disc_id_dashed; }

bool back_button() { return Layer::get().back_button_pressed(); }

// The available width, capped at 13 units of px() so the button does not stretch across a wide
// window.
float button_width() { return std::min(ImGui::GetContentRegionAvail().x, 13 * px()); }

// 1 for the primary button, 2 for "Quit", else 0.
int two_buttons(const char* primary, bool first_frame) {
    const float f = px();
    // The gap is taken off before halving, so both buttons fit on one line: with px() at 20 and
    // 412 available, (412 - 12) / 2 gives 200 each. From 532 upwards the cap of 260 holds.
    const float width = std::min((ImGui::GetContentRegionAvail().x - 0.6f * f) / 2, 13 * f);
    // The focus request applies to the row drawn next, so it comes before the button. Repeating it
    // after the first frame would pull the focus back whenever the player moved it.
    if (first_frame) {
        focus_next_row();
    }
    // Both buttons are drawn before the answer is worked out, so a press does not drop the second
    // one from the frame.
    const bool go = big_button(primary, width, true, false);
    ImGui::SameLine(0, 0.6f * f);
    const bool quit = big_button("Quit", width, false, false);
    return go ? 1 : quit ? 2 : 0;
}

// A screen with `actions` keeps its buttons in view under its text
// (begin_actions), so the text opens at its top with them.
void open_panel(const char* id, const std::string& heading_text, const char* subtitle = kSubtitle,
                bool actions = false) {
    // A frame that opens a panel must also reach close_panel. The screens therefore handle back
    // presses and dropped files, which may return early, before they open one.
    begin_panel(id, heading_text.c_str(), subtitle, false);
    begin_content(actions);
}

void close_panel(const std::string& note, std::initializer_list<Hint> list) {
    // The note is stored before the footer begins, so this frame's footer belongs to this screen
    // and not to the one shown before.
    Layer::get().footer_text = note;
    begin_footer();
    hints(list);
    end_panel();
}

// The task's thread, joined whatever way run_task is left.
class TaskThread {
public:
    explicit TaskThread(std::thread thread) : thread_(std::move(thread)) {}
    // Destroying a std::thread that is still joinable terminates the program. Joining here covers
    // an exception leaving the frame loop, and it keeps the locals the task refers to alive until
    // the thread is done.
    ~TaskThread() { join(); }
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;
    void join() {
        // Makes a second call harmless: run_task joins explicitly, and the destructor then finds
        // nothing left to join.
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::thread thread_;
};

// The progress method runs on the task's thread, the other methods on the caller's. What progress
// touches is therefore either guarded by the mutex or atomic.
class SetupScreens final : public install::InstallerUi {
public:
    ~SetupScreens() override = default;
    bool introduce(const fs::path& data_folder) override;
    std::optional<fs::path> choose_image() override;
    std::optional<install::ImageStorage> choose_storage(const fs::path& image, const install::ImageInfo& info,
                                                        const fs::path& data_folder) override;
    void run_task(const std::string& title, const std::function<void()>& task) override;
    void progress(const std::string& step, uint64_t done, uint64_t total) override;
    bool offer_retry(const std::string& message) override;
    void finished(const fs::path& game_folder) override;

private:
    // A file dropped on the introduction or the error screen, waiting for the next choose_image.
    std::optional<fs::path> dropped;
    // Guards step, done, total and step_started, which must be read together to give a consistent
    // picture.
    std::mutex mutex;
    std::string step;
    uint64_t done = 0;
    uint64_t total = 0;
    // When the current step was first reported; the remaining time is estimated from here, not
    // from the start of the whole task.
    Clock::time_point step_started;
    // Set by the drawing thread and read in progress, which turns it into an exception inside the
    // task.
    std::atomic<bool> cancelled{false};
};

// True for the primary button or a dropped file. Back, "Quit" and a closed window all give false,
// which ends the whole set-up.
bool SetupScreens::introduce(const fs::path& data_folder) {
    Layer& layer = Layer::get();
    layer.set_interactive(true);
    bool go_on = false;
    bool first = true;
    const std::string folder_text = install::path_to_utf8(data_folder);
    const bool ended = layer.run(
        [&] {
            // A dropped file answers the next question in advance: the flow goes on and
            // choose_image returns this file without showing the browser.
            if (std::optional<fs::path> file = layer.take_dropped_file()) {
                dropped = std::move(file);
                go_on = true;
                return false;
            }
            if (layer.take_back()) {
                return false;
            }
            open_panel("##welcome", "Welcome to " + long_title(), kSubtitle, true);
            gap(0.3f);
            paragraph(long_title() + " plays " + title() + " from your own copy of the game. It needs the disc image "
                          "of the game's PSP disc, " + disc_id() + ", as an .iso file: the image of the PSP release "
                          "itself, which the game's later PlayStation Vita release also carries.",
                      kText);
            gap(0.4f);
            paragraph("Choose the image next. " + long_title() +
                          " checks that it is the right release, prepares the game from it and, unless you choose "
                          "otherwise, copies it into its data folder so the game keeps working if the original is "
                          "moved or deleted. Nothing is downloaded.",
                      kMuted);
            gap(0.4f);
            section("Data folder");
            indented_paragraph(folder_text, kMuted);
            gap(0.6f);
            // The buttons stay at the foot of the screen; the note goes with
            // the text above them.
            paragraph("You can also drop the .iso file onto this window.", kMuted);
            begin_actions();
            const int pressed = two_buttons("Choose disc image", first);
            close_panel(title() + " (" + disc_id() + ") is the only release supported.",
                        {{0, "Select"}, {1, "Quit"}});
            first = false;
            if (pressed != 0) {
                go_on = pressed == 1;
                return false;
            }
            return true;
        },
        false);
    return ended && go_on;
}

// A file already dropped is returned at once, and the remembered folder stays as it was. Otherwise
// the browser runs until a file is chosen or dropped, the player leaves, or the window closes; the
// last two give nothing.
std::optional<fs::path> SetupScreens::choose_image() {
    if (dropped) {
        std::optional<fs::path> file = std::move(dropped);
        // Moving from an optional leaves it engaged with a moved-from path. Without the reset, the
        // next call would return that leftover instead of opening the browser.
        dropped.reset();
        return file;
    }
    Layer& layer = Layer::get();
    layer.set_interactive(true);
    fs::path start = FileBrowser::home();
    if (const std::string& last = settings::current().last_folder; !last.empty()) {
        try {
            start = install::path_from_utf8(last);
        } catch (const std::exception&) {
            // A setting that is not UTF-8 names no folder; home serves.
        }
    }
    FileBrowser browser(start);
    std::optional<fs::path> result;
    layer.run(
        [&] {
            if (std::optional<fs::path> file = layer.take_dropped_file()) {
                result = std::move(file);
                return false;
            }
            // A back press does not end this screen directly. The browser receives it and decides,
            // and the screen closes when the browser answers that it was left.
            const bool back = layer.take_back() || back_button();
            open_panel("##browser", "Choose the disc image");
            const FileBrowser::Result answer = browser.frame(back);
            if (layer.using_gamepad != 0) {
                close_panel("Look for the .iso image of " + disc_id() +
                                ". Removable drives and SD cards are listed next to Home.",
                            {{0, "Open"}, {1, "Up a folder"}, {6, "All files"}});
            } else {
                close_panel("Look for the .iso image of " + disc_id() +
                                ". Removable drives and SD cards are listed next to Home.",
                            {{0, "Open"}, {1, "Up a folder"}});
            }
            switch (answer) {
                case FileBrowser::Result::chosen:
                    result = browser.chosen_path;
                    return false;
                case FileBrowser::Result::left:
                    return false;
                case FileBrowser::Result::browsing:
                    break;
            }
            return true;
        },
        false);
    // The folder is saved as soon as a file is picked here, before the image is checked, so a
    // retry after a rejected file starts in the same place.
    if (result) {
        settings::current().last_folder = install::path_to_utf8(result->parent_path());
        settings::save();
    }
    return result;
}

// Returns the chosen storage, or nothing when the player goes back or the window closes. The space
// is asked for once, before the loop, so the figures and the enabled rows stay the same while the
// screen is up.
std::optional<install::ImageStorage> SetupScreens::choose_storage(const fs::path& image,
                                                                  const install::ImageInfo& info,
                                                                  const fs::path& data_folder) {
    Layer& layer = Layer::get();
    const uint64_t needed = install::space_needed_to_copy(info);
    const std::optional<uint64_t> free = install::available_space(data_folder);
    // An unknown amount of free space does not block the copy. Exactly the needed amount is
    // enough, in agreement with copy_space_text, which reports a shortage only below it.
    const bool fits = !free || *free >= needed;
    std::optional<install::ImageStorage> answer;
    bool first = true;
    bool in_place_was_focused = false;
    const std::string image_text = install::path_to_utf8(image);
    layer.run(
        [&] {
            if (layer.take_back() || back_button()) {
                return false;
            }
            open_panel("##storage", "Disc image found");
            paragraph(title() + " (" + disc_id() + "), " + human_size(info.image_size) + ". It passed its checks.",
                      kSuccess);
            gap(0.2f);
            paragraph(image_text, kMuted);
            gap(0.6f);
            const float heading_top = ImGui::GetCursorScreenPos().y;
            heading("Keep a copy, or use the image where it is?");
            // The first focus goes to a row that can be used: the copy when it fits, otherwise the
            // in-place row further down.
            if (first && fits) {
                focus_next_row();
            }
            const std::string copy_label = "Copy it into " + long_title() + "'s data folder";
            RowOptions copy_options;
            copy_options.disabled = !fits;
            if (button_row(copy_label.c_str(), copy_options, kText)) {
                answer = install::ImageStorage::copy;
            }
            indented_paragraph(copy_space_text(info.image_size, needed, free), fits ? kMuted : kError);
            // On a low display the question, both rows and both helps share one
            // view, with the gap between them kept small.
            gap(compact_layout() ? 0.1f : 0.4f);
            if (first && !fits) {
                focus_next_row();
            }
            if (button_row("Use it where it is", RowOptions{}, kText)) {
                answer = install::ImageStorage::in_place;
            }
            // ImGui's item queries refer to the last item drawn, so the row's focus and top edge
            // are read before its help text is added. The bottom edge below is read after the
            // help, and so includes it.
            const bool in_place_focused = ImGui::IsItemFocused();
            const float in_place_top = ImGui::GetItemRectMin().y;
            indented_paragraph("Saves " + human_size(info.image_size) + ". The image must then stay where it is; if "
                                   "it moves, " + long_title() + " asks you to set up again.",
                               kMuted);
            // The row's help is the reason to choose it: the focus arriving
            // on the row brings the help into view with it, as far as the
            // question above the rows stays in view too.
            if (in_place_focused && !in_place_was_focused) {
                // The lower edge is limited to one window height below the question. With the
                // question at 100, the row at 380, the help ending at 520 and a window 400 high,
                // the range is 380 to 500; going on to 520 would push the question out at the top.
                // This runs on arrival only, so it does not fight the player's own scrolling
                // afterwards.
                scroll_into_view(in_place_top,
                                 std::min(ImGui::GetItemRectMax().y, heading_top + ImGui::GetWindowHeight()));
            }
            in_place_was_focused = in_place_focused;
            close_panel("Either way, the game's executable is prepared from the image into " + long_title() +
                            "'s data folder.",
                        {{0, "Continue"}, {1, "Choose another file"}});
            first = false;
            // The frame is finished before the loop ends, so the panel is closed even when a row
            // was pressed.
            return !answer.has_value();
        },
        false);
    return answer;
}

// Runs the task on a worker thread while this thread draws its progress, then joins and passes on
// the task's exception. A cancel is a request: the screen stays until the task has ended, and a
// task that completes before its next progress report counts as successful.
void SetupScreens::run_task(const std::string& task_title, const std::function<void()>& task) {
    {
        // The previous task's figures are cleared before the thread starts; otherwise the first
        // frames could show its last step.
        std::lock_guard<std::mutex> lock(mutex);
        step.clear();
        done = 0;
        total = 0;
        step_started = Clock::now();
    }
    // Also before the thread starts: a cancel left over from an earlier task would stop this one
    // at its first report.
    cancelled = false;
    // These two are declared before the worker, so they are destroyed after it has been joined.
    std::atomic<bool> ended{false};
    std::exception_ptr failure;
    TaskThread worker(std::thread([&] {
        // An exception leaving a thread's function terminates the program. It is stored here
        // instead and rethrown on the caller's thread, where run_installer can catch it.
        try {
            task();
        } catch (...) {
            failure = std::current_exception();
        }
        // Set on success and failure alike, since the frame loop watches nothing else to learn
        // that the task is over.
        ended = true;
    }));

    Layer& layer = Layer::get();
    const Clock::time_point shown = Clock::now();
    bool first = true;
    const bool window_open = layer.run(
        [&] {
            if (ended) {
                return false;
            }
            if (layer.take_back() || back_button()) {
                // The loop goes on after this, so the player sees the cancelling state until the
                // task has stopped.
                cancelled = true;
            }
            std::string now_step;
            uint64_t now_done = 0;
            uint64_t now_total = 0;
            Clock::time_point started;
            {
                // The figures are copied under the lock and drawn after it is released, so the
                // task does not wait for a whole frame to report.
                std::lock_guard<std::mutex> lock(mutex);
                now_step = step;
                now_done = done;
                now_total = total;
                started = step_started;
            }
            open_panel("##progress", task_title);
            gap(1.5f);
            heading(now_step.empty() ? task_title + "\xE2\x80\xA6" : now_step);
            gap(0.3f);
            const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
            ProgressTexts texts = progress_texts(now_done, now_total, elapsed);
            // Without a usable total the bar swings between 0 and 1, starting at 0.5, with a
            // period of about 2.1 seconds. Its time runs from the opening of the screen, so a new
            // step does not make it jump.
            if (texts.pulse) {
                const double t = std::chrono::duration<double>(Clock::now() - shown).count();
                texts.fraction = static_cast<float>(0.5 + 0.5 * std::sin(3 * t));
            }
            progress_bar(texts.fraction, texts.bar);
            if (!texts.time_left.empty()) {
                paragraph(texts.time_left, kMuted);
            }
            gap(1.0f);
            if (first) {
                focus_next_row();
            }
            // Read once, so that the label and the disabled state agree within the frame.
            const bool stopping = cancelled;
            if (big_button(stopping ? "Cancelling\xE2\x80\xA6##cancel" : "Cancel##cancel", button_width(), false,
                           stopping)) {
                cancelled = true;
            }
            close_panel("Cancelling removes everything this step has written so far.", {{1, "Cancel"}});
            first = false;
            return true;
        },
        false);
    // With the window gone nobody can press Cancel, and the join below would otherwise wait for
    // the full task.
    if (!window_open) {
        cancelled = true;
    }
    // The join comes before failure is read: it guarantees that the worker's write is complete and
    // visible here.
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Called from inside the running task. It prints the console line, publishes the figures for the
// next frame and then, if a cancel was asked for, throws so that the task unwinds from this point.
void SetupScreens::progress(const std::string& now_step, uint64_t now_done, uint64_t now_total) {
    install::print_progress(now_step, now_done, now_total);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Compared before the name is overwritten. A new step restarts the clock, so its estimate
        // is not distorted by the time earlier steps took.
        if (now_step != step) {
            step_started = Clock::now();
        }
        step = now_step;
        done = now_done;
        total = now_total;
    }
    if (cancelled) {
        throw install::InstallCancelled();
    }
}

bool SetupScreens::offer_retry(const std::string& message) {
    Layer& layer = Layer::get();
    // The heading depends on these words appearing in the message. An error about space that is
    // worded differently would get the heading for an unusable file.
    const bool no_space = message.find("free space") != std::string::npos;
    bool again = false;
    bool first = true;
    const bool ended = layer.run(
        [&] {
            if (std::optional<fs::path> file = layer.take_dropped_file()) {
                // Counts as a retry: run_installer asks for an image next, and choose_image hands
                // over this file.
                dropped = std::move(file);
                again = true;
                return false;
            }
            if (layer.take_back()) {
                return false;
            }
            open_panel("##error", no_space ? "Not enough free space" : "This file can't be used", kSubtitle, true);
            gap(0.5f);
            paragraph(message, kText);
            gap(0.8f);
            begin_actions();
            const int pressed = two_buttons("Choose another file", first);
            close_panel(long_title() + " supports only " + title() + ", " + disc_id() +
                            ", as an unmodified, uncompressed .iso image.",
                        {{0, "Select"}, {1, "Quit"}});
            first = false;
            if (pressed != 0) {
                again = pressed == 1;
                return false;
            }
            return true;
        },
        false);
    return ended && again;
}

void SetupScreens::finished(const fs::path& game_folder) {
    Layer& layer = Layer::get();
    bool first = true;
    const std::string folder_text = install::path_to_utf8(game_folder);
    layer.run(
        [&] {
            // The back press is taken and ignored, so it neither leaves this screen nor waits for
            // a later one. The set-up is already complete, so closing the window changes nothing
            // about its result either.
            layer.take_back();
            open_panel("##done", "All set", kSubtitle, true);
            gap(0.5f);
            paragraph("The game is ready. Later starts go straight to it.", kSuccess);
            gap(0.3f);
            paragraph("In the game, Esc or L3+R3 (both sticks pressed) opens " + long_title() +
                          "'s menu, with the settings and the way back to this setup.",
                      kMuted);
            gap(0.3f);
            section("Data folder");
            indented_paragraph(folder_text, kMuted);
            gap(0.8f);
            begin_actions();
            if (first) {
                focus_next_row();
            }
            const bool play = big_button("Play", button_width(), true, false);
            close_panel("", {{0, "Play"}});
            first = false;
            return !play;
        },
        false);
    // Ends the interactive state that the earlier screens switched on.
    layer.set_interactive(false);
}

}  // namespace

// Gives one of three texts: a shortage, the recommendation with the free space, or the
// recommendation without that figure when the system could not tell.
std::string copy_space_text(uint64_t image_size, uint64_t needed, std::optional<uint64_t> free) {
    // The figure is more than the image: a small image would otherwise seem
    // to need many times its size for no reason.
    const std::string counts =
        "the " + human_size(image_size) + " image and " + human_size(needed - std::min(needed, image_size)) +
        " to spare";
    if (free && *free < needed) {
        return "Not enough free space: the copy needs " + human_size(needed) + " (" + counts + ") and " +
               human_size(*free) + " is free in the data folder.";
    }
    std::string text = "Recommended. The game keeps working if the original is moved or deleted. Needs " +
                       human_size(needed) + " of free space: " + counts;
    if (free) {
        text += "; " + human_size(*free) + " free";
    }
    return text + ".";
}

ProgressTexts progress_texts(uint64_t done, uint64_t total, double elapsed_s) {
    ProgressTexts texts;
    // A total of 0 or 1 says nothing useful about progress, so the caller is told to animate the
    // bar. The early return also keeps zero out of the division below.
    if (total < 2) {
        texts.pulse = true;
        return texts;
    }
    const float f = static_cast<float>(done) / static_cast<float>(total);
    texts.fraction = f;
    // The cast cuts off the decimals, so 99.9 percent still shows as 99.
    const int percent = static_cast<int>(100 * f);
    char text[96];
    // Small totals get the percentage alone. The megabytes here are millions of bytes, unlike the
    // console line, which counts in units of 1,048,576: 1,000,000,000 bytes are 1000 MB here and
    // 954 MB there.
    if (total < 1000000) {
        std::snprintf(text, sizeof text, "%d%%", percent);
    } else {
        std::snprintf(text, sizeof text, "%d%%   %.0f MB of %.0f MB", percent, static_cast<double>(done) / 1e6,
                      static_cast<double>(total) / 1e6);
    }
    texts.bar = text;
    // An estimate from the first moments would swing wildly, so it waits for more than 2 percent
    // and more than 2 seconds. The first condition also keeps the divisor above zero.
    if (f > 0.02f && elapsed_s > 2) {
        std::snprintf(text, sizeof text, "About %d s left", static_cast<int>(std::ceil((1 - f) * elapsed_s / f)));
        texts.time_left = text;
    }
    return texts;
}

// Null means there is no window to draw in, and make_installer_ui takes a null from its hook as
// the sign to use the message boxes.
std::unique_ptr<install::InstallerUi> make_setup_screens() {
    Layer& layer = Layer::get();
    if (layer.shell == nullptr || !layer.attached()) {
        return nullptr;
    }
    return std::make_unique<SetupScreens>();
}

// Stands apart from the set-up flow: it switches the interactive state on for itself and off again
// whatever the answer.
ProblemAnswer show_problem(const std::string& problem_title, const std::string& text, bool offer_setup) {
    Layer& layer = Layer::get();
    if (layer.shell == nullptr || !layer.attached()) {
        return ProblemAnswer::unavailable;
    }
    layer.set_interactive(true);
    // Quitting is the starting answer, so a back press or a closed window needs no handling of its
    // own. Only the set-up button changes it, and that button is drawn only with offer_setup.
    ProblemAnswer answer = ProblemAnswer::quit;
    bool first = true;
    layer.run(
        [&] {
            if (layer.take_back()) {
                return false;
            }
            open_panel("##problem", problem_title, "", true);
            gap(0.5f);
            paragraph(text, kText);
            gap(0.8f);
            begin_actions();
            bool end = false;
            if (offer_setup) {
                const int pressed = two_buttons("Set up again", first);
                if (pressed == 1) {
                    answer = ProblemAnswer::set_up_again;
                }
                end = pressed != 0;
            } else {
                if (first) {
                    focus_next_row();
                }
                end = big_button("Quit", button_width(), true, false);
            }
            close_panel("", {{0, "Select"}, {1, "Quit"}});
            first = false;
            return !end;
        },
        false);
    layer.set_interactive(false);
    return answer;
}

}  // namespace kelvane::ui
