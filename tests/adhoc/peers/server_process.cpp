// The ad hoc server as a process of its own, for the tests that need its
// process-wide state (the open-file limit) apart from the test program's:
//   adhoc_server_process <first port> <soft file limit> <hard file limit> [fill]
// Sets the limit, starts the server on the first free pair of ports from the
// one given, prints "ports <matchmaking> <relay>" and the server's log lines
// on its standard output, and stops when its standard input closes. With
// "fill", files are opened after the start until the limit is reached and
// four of them closed again, as a game hosting the server holds its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adhoc/server.h"

int main(int argc, char** argv) {
    const bool fill = argc == 5 && std::string(argv[4]) == "fill";
    if (argc != 4 && !fill) {
        std::fprintf(stderr, "usage: adhoc_server_process <first port> <soft file limit> <hard file limit> [fill]\n");
        return 2;
    }
    ::dup2(STDOUT_FILENO, STDERR_FILENO);  // the log lines reach the test on one pipe
    const rlimit files{static_cast<rlim_t>(std::stoul(argv[2])), static_cast<rlim_t>(std::stoul(argv[3]))};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
        std::fprintf(stderr, "cannot set the open-file limit\n");
        return 2;
    }
    kelvane::adhoc::Server server;
    const unsigned first = std::stoul(argv[1]);
    for (unsigned port = first; port < first + 200 && port < 65534; port += 2) {
        kelvane::adhoc::ServerConfig config;
        config.port = static_cast<uint16_t>(port);
        config.log_to_console = true;
        if (server.start(config)) {
            if (fill) {
                std::vector<int> held;
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                    held.push_back(fd);
                }
                for (int i = 0; i < 4 && !held.empty(); ++i) {
                    ::close(held.back());
                    held.pop_back();
                }
            }
            std::printf("ports %u %u\n", port, port + 1);
            std::fflush(stdout);
            char byte;
            while (::read(STDIN_FILENO, &byte, 1) > 0) {
            }
            server.stop();
            return 0;
        }
    }
    std::fprintf(stderr, "no free pair of ports\n");
    return 1;
}
