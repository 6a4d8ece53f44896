/*
 * Turns a command line into start options or into a running ad hoc server. parse_start_options
 * walks the arguments once and throws UsageError, which report_usage_error prints together with
 * usage_text and turns into an exit code. The server mode reads its own arguments with
 * parse_server_options, which reports through an error string instead of throwing.
 * run_adhoc_server then starts the server, announces it and polls server_stop_requested until a
 * signal sets it; that flag is the state the handler and the loop share.
 */
#include "app/command_line.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "adhoc/client.h"
#include "adhoc/server.h"
#include "app/data_folder.h"
#include "config/env.h"
#include "config/game_profile.h"
#include "config/user_data_folder.h"
#include "platform/line_writer.h"

namespace kelvane {

namespace {

constexpr long kLowestServerPort = 1024;
constexpr long kHighestServerPort = 65534;  // the relay takes the next one up
// No more than the server takes players in all.
constexpr size_t kMostPlayersPerAddress = 256;
constexpr std::string_view kPlayersPerAddressOption = "--players-per-address";

// Each line of the text after the indent, each ended.
std::string indented(const std::string& text, const std::string& indent) {
    std::string out;
    // The bound is inclusive, so an empty text still gives one line holding just the indent. With
    // "a\nb", begin goes 0, 2, 4 and the loop ends because 4 is past the size of 3.
    for (size_t begin = 0; begin <= text.size();) {
        // Capping at the size matters on the last line: find returns npos there, and npos + 1
        // would wrap to 0 and start the text over.
        const size_t end = std::min(text.find('\n', begin), text.size());
        out += indent + text.substr(begin, end - begin) + "\n";
        begin = end + 1;
    }
    return out;
}

}  // namespace

// The meaning of a bare path depends on what came before it: ahead of "--install" it is the game
// directory, after it the disc image. So "--install a.iso" fills image, while "a.iso --install"
// fills game_dir and is refused at the end.
StartOptions parse_start_options(int argc, char** argv) {
    StartOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i] != nullptr ? argv[i] : "";
        if (argument == "-h" || argument == "--help") {
            throw UsageError("");
        }
        if (argument == "--install") {
            options.install = true;
            continue;
        }
        if (argument == "--in-place") {
            options.in_place = true;
            continue;
        }
        // An empty argument is a path, never an option.
        if (!argument.empty() && argument[0] == '-') {
            throw UsageError("unknown option " + argument);
        }
        if (!options.install) {
            if (options.game_dir) {
                throw UsageError("unexpected argument " + argument);
            }
            options.game_dir = std::filesystem::path(argument);
        } else {
            if (options.image) {
                throw UsageError("unexpected argument " + argument);
            }
            options.image = install::path_from_utf8(argument);
        }
    }
    // These combinations are checked after the loop because the options may come in either order:
    // "--in-place --install a.iso" is valid although the image is not known yet when "--in-place"
    // is read.
    if (options.in_place && !options.image) {
        throw UsageError("--in-place needs --install image.iso");
    }
    if (options.install && options.game_dir) {
        throw UsageError("--install does not take a game_dir");
    }
    return options;
}

// Limits and variable names are taken from the constants and from env_name, so the help follows
// them when they change. The data folder is described by default_data_folder_text, which does not
// ask SDL, so printing the help creates no folder.
std::string usage_text(std::string_view program_name) {
    const GameProfile& profile = game();
    const std::string p(program_name);
    // Only a build whose menu has the Network tab can host from the menu.
    const std::string server = profile.adhoc_menu
                                   ? "  --adhoc-server  run only the ad hoc server that Network > Host a session\n"
                                     "                  starts, on TCP port (default 27312) and the next one up,\n"
                                   : "  --adhoc-server  run only the ad hoc matchmaking and relay server, on TCP\n"
                                     "                  port (default 27312) and the next one up,\n";
    return "usage: " + p + " [game_dir]\n"
           "       " + p + " --install [image.iso [--in-place]]\n"
           "       " + p + " --adhoc-server [port] [--players-per-address N]\n"
           "       " + p + " --replay FILE.gerec [options]\n"
           "  game_dir        play from a directory holding EBOOT.ELF, disc.iso and ms0/;\n"
           "                  without one, play the game set up in the data folder\n"
           "  --install       run the setup again on screen, then play\n"
           "  --install image set up from image.iso without the setup screens, then exit;\n"
           "                  needs no display\n"
           "  --in-place      use the image where it is instead of copying it\n" +
           server +
           "                  announced on the local network, until Ctrl+C\n"
           "  --players-per-address N\n"
           "                  with --adhoc-server: how many players one address (an IPv6\n"
           "                  /56) may have logged in at once; default " +
           std::to_string(adhoc::kMaxPlayersPerSource) + "\n"
           "  --replay        draw a GE recording again without the game and compare the\n"
           "                  pictures; " + p + " --replay --help lists its options\n"
           "The data folder holds the set-up game (EBOOT.ELF, and disc.iso unless it is\n"
           "used where it lies), settings.ini, the saves (ms0/) and their backups\n"
           "(save-backups/), texture packs (textures/), fonts (fonts/), the pipeline\n"
           "cache (pipeline_cache.bin) and keys.txt when you put one there:\n" +
           env_name("DATA_DIR") + " when it is set, else\n" +
           indented(install::default_data_folder_text(), "  ");
}

int report_usage_error(const UsageError& error) {
    const std::string program = game().program_name;
    const std::string message = error.what();
    if (message.empty()) {
        std::cout << usage_text(program) << std::flush;
        return kExitSuccess;
    }
    // One insertion, so the usage leaves in one piece.
    std::cerr << program + ": " + message + "\n" + usage_text(program) << std::flush;
    return kExitUsage;
}

// The switch counts only as the first argument. Further along the line, parse_start_options would
// refuse it as an unknown option.
bool is_adhoc_server_mode(int argc, char** argv) {
    return argc >= 2 && argv[1] != nullptr && std::string_view(argv[1]) == "--adhoc-server";
}

std::optional<uint16_t> parse_server_port(const char* text) {
    // strtol clamps what does not fit in a long, which is out of range too.
    const long value = std::strtol(text != nullptr ? text : "", nullptr, 10);
    // Null, empty and non-numeric text have become 0 by now and fail the lower bound, so they need
    // no test of their own. The upper bound also makes the narrowing cast below lossless.
    if (value < kLowestServerPort || value > kHighestServerPort) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

std::string server_join_text(uint16_t port, const std::string& name,
                             const std::vector<adhoc::LocalAddress>& addresses) {
    const unsigned relay_port = adhoc::relay_port_for(port);
    std::string text = "Ad hoc server on TCP " + std::to_string(port) + " and " +
                       std::to_string(relay_port) + ", announced on the local network as \"" +
                       name + "\".\nPlayers join with one of:\n";
    // The default port is left out of the addresses, so players type a bare address; a server on
    // port 30000 shows ":30000" after each one.
    const std::string suffix =
        port != adhoc::kDefaultServerPort ? ":" + std::to_string(port) : std::string();
    for (const adhoc::LocalAddress& address : addresses) {
        text += "  " + address.address + suffix + "   (" + address.name + ", " +
                address.kind + ")\n";
    }
    text += "Ctrl+C stops it.\n";
    return text;
}

std::optional<ServerOptions> parse_server_options(int argc, char** argv, std::string& error) {
    ServerOptions options;
    const auto argument = [argv](int i) { return std::string_view(argv[i] != nullptr ? argv[i] : ""); };
    // Index 0 is the program and 1 is "--adhoc-server", so the server's own arguments start at 2.
    int i = 2;
    // A port is accepted in this one position. Anything here other than the players option must
    // parse as a port, so a misspelt option is reported as a bad port rather than ignored.
    if (i < argc && argument(i) != kPlayersPerAddressOption) {
        const std::optional<uint16_t> chosen = parse_server_port(argv[i]);
        if (!chosen) {
            error = "--adhoc-server takes a port from " + std::to_string(kLowestServerPort) + " to " +
                    std::to_string(kHighestServerPort);
            return std::nullopt;
        }
        options.port = *chosen;
        ++i;
    }
    // When the option is repeated, the last value wins, but an earlier bad value still ends the
    // parse.
    for (; i < argc; ++i) {
        if (argument(i) != kPlayersPerAddressOption) {
            continue;
        }
        // An option at the end of the line gets an empty value, which the digit test below
        // refuses.
        const std::string_view value = i + 1 < argc ? argument(i + 1) : std::string_view();
        size_t count = 0;
        // Three characters are enough for the limit of 256 and keep the count small. Longer or
        // non-digit text may wrap the unsigned count, but digits is false then and the value is
        // refused whatever the count holds. "256" passes, "257" fails on the range and "0256"
        // fails on its length.
        bool digits = !value.empty() && value.size() <= 3;
        for (const char c : value) {
            digits = digits && c >= '0' && c <= '9';
            count = count * 10 + static_cast<size_t>(c - '0');
        }
        if (!digits || count < 1 || count > kMostPlayersPerAddress) {
            error = std::string(kPlayersPerAddressOption) + " takes a number from 1 to " +
                    std::to_string(kMostPlayersPerAddress);
            return std::nullopt;
        }
        options.players_per_source = count;
        // Steps over the value, so that it is not looked at as an argument itself.
        ++i;
    }
    return options;
}

// A signal handler may touch an atomic only if it is lock-free; one built on a lock could deadlock
// with the thread it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
std::atomic<bool> server_stop_requested{false};

// The handler does no more than set the flag, because stopping threads, closing sockets or
// printing is not allowed inside a signal handler. The polling loop does that work on its own
// thread.
void on_stop_signal(int) {
    server_stop_requested.store(true);
}

int run_adhoc_server(int argc, char** argv) {
    const GameProfile& profile = game();
    std::string error;
    const std::optional<ServerOptions> options = parse_server_options(argc, argv, error);
    if (!options) {
        platform::print_line(std::cerr, profile.program_name, ": ", error);
        return kExitUsage;
    }
    const uint16_t port = options->port;

    adhoc::Server server;
    adhoc::ServerConfig config;
    config.port = port;
    config.log_to_console = true;
    config.players_per_source = options->players_per_source;
    // A failed start returns before the guard exists and before anything is announced.
    if (!server.start(config)) {
        platform::print_line(std::cerr, "Cannot start the ad hoc server: ", server.status().error);
        return kExitFailure;
    }

    std::string name = adhoc::local_host_name();
    if (name.empty()) {
        name = std::string(profile.long_title) + " server";
    }
    // The announcement source reads the server, so announcing ends before
    // the server goes, on every way out of here.
    struct AnnouncementGuard {
        // Locals are destroyed in reverse order, so this guard, declared after the server, runs
        // before the server's destructor even when an exception leaves the function.
        ~AnnouncementGuard() { adhoc::Discovery::get().shutdown(); }
    } announcing;
    // The callback builds a fresh announcement from the server's current status. It holds its own
    // copy of the name but refers to the server, hence the guard. With nobody logged in it gives
    // the profile's product code, otherwise that of the first player in the list.
    adhoc::Discovery::get().start_announcing(port, [&server, name, &profile] {
        const adhoc::ServerStatus status = server.status();
        adhoc::Announcement announcement;
        announcement.name = name;
        announcement.product_code = status.players.empty() ? std::string(profile.adhoc_product_code)
                                                           : status.players.front().product_code;
        announcement.players = static_cast<uint32_t>(status.players.size());
        return announcement;
    });

    // Before the message that tells the player to press Ctrl+C, so that a
    // stop request right after it still ends through the shutdown below.
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::cout << server_join_text(port, name, adhoc::local_addresses()) << std::flush;

    // The flag is looked at about five times a second, so a stop request takes up to roughly 200
    // ms to be noticed.
    while (!server_stop_requested.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Announcing ends first because its callback calls server.status(). The guard calls this
    // shutdown again on return, so it has to bear a second call.
    adhoc::Discovery::get().shutdown();
    server.stop();
    adhoc::Client::get().shutdown();
    return kExitSuccess;
}

}  // namespace kelvane
