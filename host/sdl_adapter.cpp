/*
 * Wraps the SDL calls the host needs in functions that speak in plain types, and adds a file
 * dialog and an audio device. Most functions pass straight through to SDL. The dialog takes a
 * longer path: show_open_file_dialog builds a command on the caller's thread, ChooserThreads runs
 * it on a thread of its own, ask_chooser waits for the program and turns its output and exit
 * status into an answer, and the callback gets that answer on the same thread. Callbacks therefore
 * have to cope with being called off the main thread.
 */
#include "host/sdl_adapter.h"

#include <SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

extern char** environ;

namespace kelvane::host::sdl {

std::optional<std::string> pref_path(const char* organization, const char* application, std::string& error) {
    char* path = SDL_GetPrefPath(organization, application);
    if (path == nullptr) {
        error = error_text();
        return std::nullopt;
    }
    // SDL allocated the path, so it is copied and then given back with SDL_free.
    std::string result(path);
    SDL_free(path);
    return result;
}

// The result is never empty, so callers can put it straight into a message.
std::string error_text() {
    const char* reason = SDL_GetError();
    return reason != nullptr && reason[0] != '\0' ? reason : "no reason given";
}

void set_hint(const char* name, const char* value) {
    SDL_SetHint(name, value);
}

void reset_hint(const char* name) {
    SDL_ResetHint(name);
}

// Keeps a hint that is not set apart from one set to an empty string. The copy stays valid when
// the hint changes later.
std::optional<std::string> hint(const char* name) {
    const char* value = SDL_GetHint(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

bool screen_keyboard_supported() {
    return SDL_HasScreenKeyboardSupport() == SDL_TRUE;
}

bool text_input_active() {
    return SDL_IsTextInputActive() == SDL_TRUE;
}

void start_text_input() {
    SDL_StartTextInput();
}

void stop_text_input() {
    SDL_StopTextInput();
}

// SDL counts the starts of a subsystem, so each successful start needs its own stop_video before
// video really shuts down.
bool start_video() {
    return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

void stop_video() {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

bool message_box(MessageBoxKind kind, const std::string& title, const std::string& text,
                 const std::vector<MessageBoxButton>& buttons, int& pressed) {
    std::vector<SDL_MessageBoxButtonData> data;
    data.reserve(buttons.size());
    for (const MessageBoxButton& button : buttons) {
        // The label is only pointed to, so buttons must stay unchanged until the box is closed.
        data.push_back(SDL_MessageBoxButtonData{button.flags, button.id, button.label.c_str()});
    }
    SDL_MessageBoxData box{};
    box.flags = static_cast<uint32_t>(kind) | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
    box.window = nullptr;
    box.title = title.c_str();
    box.message = text.c_str();
    box.numbuttons = static_cast<int>(data.size());
    box.buttons = data.data();
    box.colorScheme = nullptr;
    // Stays -1 if the box is closed without a button, so a true result does not by itself mean
    // that a button was pressed.
    pressed = -1;
    return SDL_ShowMessageBox(&box, &pressed) == 0;
}

// The event is taken off the queue and only its kind is passed on, so a caller cannot look at it
// afterwards. A failed wait is reported as a timeout too.
EventWait wait_event(int timeout_ms) {
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, timeout_ms) == 0) {
        return EventWait::timeout;
    }
    return event.type == SDL_QUIT ? EventWait::quit : EventWait::event;
}

void pump_events() {
    SDL_PumpEvents();
}

// SDL 2 has no file dialog of its own: on Linux the desktop's file chooser
// program stands in for it, started with fixed arguments (never through a
// shell) and read on a thread of its own, which then calls the callback as
// SDL's dialog would.
namespace {

// Returns the first match in PATH order, as a shell would. For "/usr/bin::/bin" the empty middle
// entry is passed over and the two folders are tried in turn.
std::optional<std::string> find_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    const std::string folders(path);
    size_t begin = 0;
    while (begin <= folders.size()) {
        size_t end = folders.find(':', begin);
        if (end == std::string::npos) {
            end = folders.size();
        }
        // An empty entry would mean the working folder: not a place to take
        // a program from.
        if (end > begin) {
            const std::string candidate = folders.substr(begin, end - begin) + "/" + name;
            struct stat status {};
            // The check for a regular file is needed besides access, which also grants X_OK on
            // folders that may be searched.
            if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        begin = end + 1;
    }
    return std::nullopt;
}

// name is what error messages show; program is the full path that is run and also becomes the
// first argument.
struct ChooserCommand {
    std::string name;
    std::string program;
    std::vector<std::string> args;  // after the program's own name
};

// "iso;bin" as "*.iso *.bin"; "*" stays.
std::vector<std::string> glob_patterns(const std::string& pattern) {
    std::vector<std::string> globs;
    size_t begin = 0;
    // The inclusive bound lets the last extension through; empty ones, as after a trailing ';',
    // add no pattern.
    while (begin <= pattern.size()) {
        size_t end = pattern.find(';', begin);
        if (end == std::string::npos) {
            end = pattern.size();
        }
        const std::string extension = pattern.substr(begin, end - begin);
        if (extension == "*") {
            globs.push_back("*");
        } else if (!extension.empty()) {
            globs.push_back("*." + extension);
        }
        begin = end + 1;
    }
    return globs;
}

// The separator goes in only once there is text, so the result does not begin with one.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) {
            text += separator;
        }
        text += part;
    }
    return text;
}

// zenity is preferred and kdialog is tried only if it is missing; nothing is returned when neither
// is on PATH. Each argument is a separate string handed over as it is, so titles and paths need no
// quoting.
std::optional<ChooserCommand> chooser_command(const std::vector<FileFilter>& filters, const std::string& title,
                                              bool folder, const std::string& start) {
    if (std::optional<std::string> program = find_on_path("zenity")) {
        ChooserCommand command{"zenity", *program, {"--file-selection", "--title=" + title}};
        if (folder) {
            command.args.push_back("--directory");
        }
        if (!start.empty()) {
            // A trailing separator makes zenity open the folder rather than
            // select it in its parent.
            command.args.push_back("--filename=" + (start.back() == '/' ? start : start + "/"));
        }
        if (!folder) {
            for (const FileFilter& filter : filters) {
                // A filter named "Discs" with the pattern "iso;bin" becomes "--file-filter=Discs |
                // *.iso *.bin".
                command.args.push_back("--file-filter=" + filter.name + " | " +
                                       joined(glob_patterns(filter.pattern), " "));
            }
        }
        return command;
    }
    if (std::optional<std::string> program = find_on_path("kdialog")) {
        // kdialog takes the start folder by position, with the filter after it, so there has to be
        // something in its place even when the caller gave none.
        const std::string where = start.empty() ? "." : start;
        if (folder) {
            return ChooserCommand{"kdialog", *program, {"--title", title, "--getexistingdirectory", where}};
        }
        // kdialog's filter: one "patterns|name" line per filter.
        std::vector<std::string> lines;
        for (const FileFilter& filter : filters) {
            lines.push_back(joined(glob_patterns(filter.pattern), " ") + "|" + filter.name);
        }
        return ChooserCommand{"kdialog", *program, {"--title", title, "--getopenfilename", where, joined(lines, "\n")}};
    }
    return std::nullopt;
}

// The three outcomes match the three ways answer calls the callback. failed is the default, so an
// answer that was not filled in does not pass for a choice.
struct ChooserAnswer {
    enum class Kind { chosen, cancelled, failed };
    Kind kind = Kind::failed;
    std::string text;  // the path, or why the chooser failed
};

ChooserAnswer failed(std::string why) {
    return ChooserAnswer{ChooserAnswer::Kind::failed, std::move(why)};
}

// A path is far shorter; more than this is not an answer.
constexpr size_t kMaxAnswer = 1 << 16;

// Runs the chooser and blocks until it has closed its output and exited, so it belongs on a worker
// thread. The process id is put into child while the program runs, which lets another thread end
// it.
ChooserAnswer ask_chooser(const ChooserCommand& command, std::atomic<pid_t>& child) {
    int pipe_ends[2];
    // Close-on-exec keeps both ends out of programs started elsewhere in the process in the
    // meantime. The copy that dup2 places on standard output does not carry the flag, so the
    // chooser keeps that one.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return failed("cannot start " + command.name + ": " + std::strerror(errno));
    }
    // argv wants writable character pointers, so the arguments are copied. owned must not change
    // once the pointers are taken, since growing it would move the strings.
    std::vector<std::string> owned{command.program};
    owned.insert(owned.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (std::string& arg : owned) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The chooser gets an empty input, so it cannot read from the terminal this process was
    // started in.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    // SIGPIPE at its default in the chooser, also where this process was
    // started with it ignored and never caught it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    // This process's write end has to be closed by now: while it was open, the read loop below
    // would never see the end of the output.
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        // posix_spawn returns its error number instead of setting errno, hence spawned here and
        // not errno.
        return failed("cannot start " + command.name + ": " + std::strerror(spawned));
    }
    child = pid;

    std::string output;
    bool too_long = false;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(pipe_ends[0], buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        // Too much output is thrown away but still read to its end. If reading stopped, the
        // chooser could block on a full pipe and the wait below would not return. With 65000 bytes
        // held, a further 4096 pass the limit of 65536.
        if (output.size() + static_cast<size_t>(count) > kMaxAnswer) {
            too_long = true;
            continue;
        }
        output.append(buffer, static_cast<size_t>(count));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    pid_t waited = 0;
    // A signal can interrupt the wait, so it is repeated. Waiting also clears the ended process
    // from the system's table.
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    child = 0;
    if (waited < 0) {
        return failed("lost track of " + command.name + ": " + std::strerror(errno));
    }
    // Without the flag for stopped children waitpid reports only ended ones, so what did not exit
    // was killed by a signal.
    if (!WIFEXITED(status)) {
        return failed(command.name + " was ended by signal " + std::to_string(WTERMSIG(status)));
    }
    const int code = WEXITSTATUS(status);
    // Status 1 without output is taken as the player cancelling; status 1 with output falls
    // through to the failure below.
    if (code == 1 && output.empty()) {
        return ChooserAnswer{ChooserAnswer::Kind::cancelled, {}};
    }
    if (code != 0) {
        return failed(command.name + " ended with exit status " + std::to_string(code));
    }
    if (too_long) {
        return failed(command.name + " answered with more than a file name");
    }
    // Only the one newline the chooser adds is removed, so a file name that itself ends in a
    // newline stays intact.
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    if (output.empty()) {
        return failed(command.name + " named no file");
    }
    return ChooserAnswer{ChooserAnswer::Kind::chosen, std::move(output)};
}

// A choice is a list of one path and a null, a cancel is a list holding only the null, and a
// failure is a null list with the reason in SDL's error. The path belongs to reply, so a callback
// that wants to keep it must copy it.
void answer(FileDialogCallback callback, void* userdata, const ChooserAnswer& reply) {
    switch (reply.kind) {
    case ChooserAnswer::Kind::chosen: {
        const char* const list[] = {reply.text.c_str(), nullptr};
        callback(userdata, list, -1);
        break;
    }
    case ChooserAnswer::Kind::cancelled: {
        const char* const list[] = {nullptr};
        callback(userdata, list, -1);
        break;
    }
    case ChooserAnswer::Kind::failed:
        // The text goes through "%s" because it may hold percent signs. SDL keeps errors per
        // thread, so the callback can fetch this one with error_text.
        SDL_SetError("%s", reply.text.c_str());
        callback(userdata, nullptr, -1);
        break;
    }
}

// The threads of the choosers, joined when the program ends; a chooser still
// open then is closed first, so the end never waits for the player.
class ChooserThreads {
public:
    // A chooser ended by the signal closes its output, which lets ask_chooser finish. Its callback
    // still runs, with a failure, before the join returns, so userdata has to live until then.
    ~ChooserThreads() {
        std::vector<std::unique_ptr<Job>> jobs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs.swap(jobs_);
        }
        for (const std::unique_ptr<Job>& job : jobs) {
            const pid_t child = job->child.load();
            if (child > 0) {
                ::kill(child, SIGTERM);
            }
            job->thread.join();
        }
    }

    // Jobs that have finished are joined and dropped here, so their number does not grow with
    // every dialog. A running one is left alone, and several choosers can be open at once.
    void start(std::optional<ChooserCommand> command, FileDialogCallback callback, void* userdata) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if ((*it)->ended.load()) {
                (*it)->thread.join();
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
        auto job = std::make_unique<Job>();
        // The thread keeps this plain pointer. It stays good because the Job is on the heap, so
        // moving its owner into the vector does not move it, and it is destroyed only after a
        // join.
        Job* const self = job.get();
        job->thread = std::thread([self, command = std::move(command), callback, userdata] {
            const ChooserAnswer reply =
                command ? ask_chooser(*command, self->child)
                        : failed("no file chooser is installed (zenity or kdialog)");
            answer(callback, userdata, reply);
            // SDL did not create this thread, so its per-thread data, the error text included, is
            // released by hand. That must follow the callback, which may still read the error.
            SDL_TLSCleanup();
            // Set last, so a join made after seeing it has next to nothing left to wait for.
            self->ended = true;
        });
        jobs_.push_back(std::move(job));
    }

private:
    struct Job {
        std::thread thread;
        // 0 while no chooser is running, which the destructor takes as nothing to signal.
        std::atomic<pid_t> child{0};
        std::atomic<bool> ended{false};
    };

    // Guards jobs_ only; the threads report through the atomics in their own Job and do not take
    // it.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Job>> jobs_;
};

}  // namespace

void show_open_file_dialog(FileDialogCallback callback, void* userdata, const std::vector<FileFilter>& filters,
                           const std::string& title, bool folder, const std::string& start) {
    // Created with the first dialog and destroyed at program exit, which is when open choosers are
    // closed.
    static ChooserThreads threads;
    // PATH is read here, on the caller's thread, where the environment is
    // changed if at all.
    threads.start(chooser_command(filters, title, folder, start), callback, userdata);
}

// --- Audio playback device -------------------------------------------------

bool start_audio() {
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

void stop_audio() {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

// Returns 0 when no device could be opened. The device starts out paused, so pull is not called
// until pause_audio_device is given false. Samples are 16-bit stereo, 4 bytes a frame: 1024 frames
// per pull ask for 4096 bytes.
uint32_t open_audio_device(int rate, uint16_t frames_per_pull, AudioPull pull, void* userdata) {
    SDL_AudioSpec wanted{};
    wanted.freq = rate;
    wanted.format = AUDIO_S16LSB;
    wanted.channels = 2;
    wanted.samples = frames_per_pull;
    wanted.callback = pull;
    wanted.userdata = userdata;
    SDL_AudioSpec obtained{};
    // The 0 at the end permits no change of format, so SDL converts where the hardware differs and
    // obtained need not be looked at.
    return SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
}

// 0 is what a failed open returns, so callers can close or pause without checking first. Once a
// real device is closed, its callback is not called again.
void close_audio_device(uint32_t device) {
    if (device != 0) {
        SDL_CloseAudioDevice(device);
    }
}

void pause_audio_device(uint32_t device, bool paused) {
    if (device != 0) {
        SDL_PauseAudioDevice(device, paused ? 1 : 0);
    }
}

// For threads that SDL did not create but that called into it; it belongs at the thread's end,
// since the SDL error text goes with it.
void release_thread_state() {
    SDL_TLSCleanup();
}

}  // namespace kelvane::host::sdl
