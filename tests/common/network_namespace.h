// Network namespaces for the tests that must not reach a real network: the
// calling thread moves into a namespace of its own (threads and processes it
// starts from then on follow it), and named namespaces joined by veth pairs
// stand for hosts on a local network. Made with iproute2; root only.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace test_support {

inline bool run_ip(const std::string& arguments) {
    return std::system(("ip " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// While it lives, the calling thread is in `path`'s namespace, or a fresh
// one when the path is empty; ok() says whether that worked, why() why not.
class InNetworkNamespace {
public:
    explicit InNetworkNamespace(const std::string& path = {}) {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            why_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
            return;
        }
        if (path.empty()) {
            if (::unshare(CLONE_NEWNET) != 0) {
                why_ = std::string("cannot make a network namespace (needs root): ") + std::strerror(errno);
                return;
            }
        } else {
            const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
                why_ = "cannot enter " + path + ": " + std::strerror(errno);
                if (target >= 0) {
                    ::close(target);
                }
                return;
            }
            ::close(target);
        }
        entered_ = true;
        if (!run_ip("link set lo up")) {
            why_ = "cannot run ip (iproute2) in the namespace";
            return;
        }
        ok_ = true;
    }
    ~InNetworkNamespace() {
        if (entered_) {
            ::setns(original_, CLONE_NEWNET);
        }
        if (original_ >= 0) {
            ::close(original_);
        }
    }
    InNetworkNamespace(const InNetworkNamespace&) = delete;
    InNetworkNamespace& operator=(const InNetworkNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    int original_ = -1;
    bool entered_ = false;
    bool ok_ = false;
    std::string why_;
};

// A named namespace for the life of the object; `ip -n <name> ...` and
// InNetworkNamespace(path()) reach it.
class NamedNetworkNamespace {
public:
    explicit NamedNetworkNamespace(const std::string& stem)
        : name_(stem + "-" + std::to_string(::getpid())) {
        run_ip("netns del " + name_);
        ok_ = run_ip("netns add " + name_) && run_ip("-n " + name_ + " link set lo up");
    }
    ~NamedNetworkNamespace() { run_ip("netns del " + name_); }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    std::string path() const { return "/run/netns/" + name_; }
    bool ip(const std::string& arguments) const { return run_ip("-n " + name_ + " " + arguments); }

private:
    std::string name_;
    bool ok_ = false;
};

}  // namespace test_support
