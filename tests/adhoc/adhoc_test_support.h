// What the ad hoc tests share: child processes spoken to by lines (the test
// server and the second client), a stepped clock for the client's timers,
// and reading the ad hoc log from a mark on.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adhoc/client.h"
#include "adhoc/log.h"
#include "platform/clock.h"

namespace adhoc_test {

using namespace std::chrono_literals;

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            std::vector<char*> args;
            for (const std::string& arg : argv) {
                args.push_back(const_cast<char*>(arg.c_str()));
            }
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
    }
    ~ChildProcess() {
        ::close(in_);
        // The child ends when its input closes; give it a moment, then end it.
        for (int i = 0; i < 200 && !exited(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        if (!exited()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("cannot write to the child");
        }
    }

    // The first line from now on that starts with the prefix.
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t end;
            while ((end = buffer_.find('\n')) != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                seen_.push_back(line);
                if (line.rfind(prefix, 0) == 0) {
                    return line;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd fd{out_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) > 0) {
                char chunk[4096];
                const ssize_t got = ::read(out_, chunk, sizeof chunk);
                if (got <= 0) {
                    return std::nullopt;
                }
                buffer_.append(chunk, static_cast<size_t>(got));
            }
        }
    }

    const std::vector<std::string>& seen() const { return seen_; }
    pid_t pid() const { return pid_; }

private:
    bool exited() {
        if (reaped_) {
            return true;
        }
        reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        return reaped_;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
    std::vector<std::string> seen_;
};

class TestServer : public ChildProcess {
public:
    TestServer() : ChildProcess({VESK_ADHOC_TEST_SERVER}) {
        const auto ports = wait_for("ports ");
        if (!ports) {
            throw std::runtime_error("the test server did not start");
        }
        port = static_cast<uint16_t>(std::stoi(ports->substr(6)));
    }
    // Sends a command and waits until the server has carried it out.
    void command(const std::string& line) {
        send(line);
        if (!wait_for("ack " + line)) {
            throw std::runtime_error("the test server did not take " + line);
        }
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    uint16_t port = 0;
};

// A second client: adhoc_test_peer with its arguments.
class TestPeer : public ChildProcess {
public:
    TestPeer(const std::string& server, const std::string& mac_hex, const std::string& group,
             const std::string& mode, uint16_t port)
        : ChildProcess({VESK_ADHOC_TEST_PEER, server, mac_hex, "peer-" + mac_hex.substr(10), group, mode,
                        std::to_string(port)}) {}
};

// The client's clocks in tests. The client lives as long as the test
// program, so its clock must never run backwards from one test to the next:
// each clock starts where the other left off.
//
// Stepped: moves only when the test says; starts far from zero so that no
// moment looks like "never".
struct SteppedClock {
    static inline std::atomic<int64_t> now{1'000'000'000'000};
    static int64_t read() { return now.load(); }
    static void advance_ms(int64_t ms) { now += ms * 1'000'000; }

    // Stays installed until another clock is.
    SteppedClock();
};

// Running: real time, offset to go on from the stepped clock. Tests whose
// client waits on its own timers in real time install it.
struct RunningClock {
    static inline std::atomic<int64_t> offset{0};
    static int64_t read() { return platform::monotonic_ns() + offset.load(); }

    RunningClock() {
        const int64_t behind = SteppedClock::now.load() - platform::monotonic_ns();
        if (behind > offset.load()) {
            offset.store(behind);
        }
        kelvane::adhoc::Client::set_clock(&RunningClock::read);
    }
};

inline SteppedClock::SteppedClock() {
    const int64_t running = RunningClock::read();
    if (running > now.load()) {
        now.store(running);
    }
    kelvane::adhoc::Client::set_clock(&SteppedClock::read);
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

// Bytes that vary along their length, for streams sent and echoed.
inline std::string stream_data(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 131) >> 3);
    }
    return data;
}

// Sends the data on an established stream while reading what comes back,
// until as much came back or the time is up; what came back.
inline std::string echo_stream(kelvane::adhoc::Client& client, int handle, const std::string& data,
                               std::chrono::milliseconds timeout = 20000ms) {
    size_t sent = 0;
    std::string back;
    std::vector<char> buffer(1 << 16);
    eventually([&] {
        if (sent < data.size()) {
            sent += client.ptp_send(handle, data.data() + sent, data.size() - sent);
        }
        back.append(buffer.data(), client.ptp_receive(handle, buffer.data(), buffer.size()));
        return back.size() >= data.size();
    }, timeout);
    return back;
}

// The log's lines after a mark, so that a test reads only its own.
class LogMark {
public:
    LogMark() : tag_("[adhoc-test] mark " + std::to_string(++counter())) { kelvane::adhoc::Client::log(tag_, false); }

    std::vector<std::string> lines() const {
        std::vector<std::string> after;
        const std::vector<std::string> all = kelvane::adhoc::log_lines();
        size_t start = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].size() >= tag_.size() && all[i].compare(all[i].size() - tag_.size(), tag_.size(), tag_) == 0) {
                start = i + 1;
            }
        }
        after.assign(all.begin() + static_cast<long>(start), all.end());
        return after;
    }
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& line : lines()) {
            n += line.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 5000ms) const {
        return eventually([&] { return count(text) > 0; }, timeout);
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::string tag_;
};

inline kelvane::adhoc::Identity identity(const std::string& server, uint8_t last = 1,
                                         const std::string& nickname = "tester") {
    kelvane::adhoc::Identity id;
    id.server = server;
    id.nickname = nickname;
    id.mac = {0x02, 0x00, 0x00, 0x00, 0x00, last};
    id.product_code = "QRZX31740";
    return id;
}

}  // namespace adhoc_test
