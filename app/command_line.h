// The program's command line: an optional game directory, the set-up mode
// with an optional disc image, and the mode that runs only the ad hoc server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "adhoc/discovery.h"
#include "adhoc/server.h"

namespace kelvane {

// The process's exit codes; a self-restart returns the restart's own result.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoCode = 3;     // no translated code and the interpreter off
inline constexpr int kExitStopped = 4;    // the runtime stopped with a reason

struct StartOptions {
    std::optional<std::filesystem::path> game_dir;
    bool install = false;  // the line holds "--install"
    std::optional<std::filesystem::path> image;
    bool in_place = false;
};

// An empty message means that help was asked for.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads argv[1] to argv[argc - 1]; the first problem found is thrown.
StartOptions parse_start_options(int argc, char** argv);

std::string usage_text(std::string_view program_name);

// Help: the usage on the standard output, 0. Otherwise the message and the
// usage on the standard error stream, 2.
int report_usage_error(const UsageError& error);

// Whether a command line runs only the ad hoc server.
bool is_adhoc_server_mode(int argc, char** argv);

// The server's port from its argument, read like a C decimal integer (blanks
// and a sign first, digits up to the first other character, none giving 0);
// nothing when it lies outside 1024 to 65534.
std::optional<uint16_t> parse_server_port(const char* text);

// What the server mode runs with: the arguments after "--adhoc-server", a
// port first, then "--players-per-address N" anywhere after it; the others
// are ignored. Nothing, with the message in `error`, when one is bad.
struct ServerOptions {
    uint16_t port = adhoc::kDefaultServerPort;
    size_t players_per_source = adhoc::kMaxPlayersPerSource;
};
std::optional<ServerOptions> parse_server_options(int argc, char** argv, std::string& error);

// What the server mode prints once it runs: where it listens, the announced
// name and one line per local address by which players reach it.
std::string server_join_text(uint16_t port, const std::string& name,
                             const std::vector<adhoc::LocalAddress>& addresses);

// Set by on_stop_signal; the server mode polls it.
extern std::atomic<bool> server_stop_requested;
void on_stop_signal(int signal_number);

// Runs the ad hoc server until Ctrl+C or a termination request: 0, 1 when
// the server cannot start, 2 for a bad port.
int run_adhoc_server(int argc, char** argv);

}  // namespace kelvane
