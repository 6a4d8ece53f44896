#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace platform::net {

const int kWouldBlock = EWOULDBLOCK;
const int kInProgress = EINPROGRESS;
const short kPollRead = POLLRDNORM | POLLRDBAND;
const short kPollWrite = POLLWRNORM;
const short kPollError = POLLERR;
const short kPollHangUp = POLLHUP;
const int kFamilyIpv4 = AF_INET;
const int kFamilyIpv6 = AF_INET6;

namespace {

bool set_flag(Socket socket, int level, int name) {
    const int one = 1;
    return ::setsockopt(socket, level, name, &one, sizeof one) == 0;
}

bool make_non_blocking(Socket socket) {
    const int flags = ::fcntl(socket, F_GETFL, 0);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

// EAGAIN and EWOULDBLOCK may differ; callers compare with kWouldBlock only.
int normalized(int error) { return error == EAGAIN ? EWOULDBLOCK : error; }

}  // namespace

Socket open_stream_socket(int family, int& error) {
    const Socket socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) {
        error = errno;
        return kNoSocket;
    }
    if (!make_non_blocking(socket)) {
        error = errno;
        ::close(socket);
        return kNoSocket;
    }
    set_flag(socket, IPPROTO_TCP, TCP_NODELAY);
    set_flag(socket, SOL_SOCKET, SO_KEEPALIVE);
    error = 0;
    return socket;
}

int connect_socket(Socket socket, const SocketAddress& address) {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(address.storage),
                  static_cast<socklen_t>(address.length)) == 0) {
        return 0;
    }
    return normalized(errno);
}

int pending_error(Socket socket) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &value, &length) != 0) {
        return errno;
    }
    return value;
}

IoResult send_bytes(Socket socket, const void* data, size_t size) {
    for (;;) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return sent < 0 ? IoResult{-1, normalized(errno)} : IoResult{static_cast<long>(sent), 0};
    }
}

IoResult receive_bytes(Socket socket, void* buffer, size_t size) {
    for (;;) {
        const ssize_t got = ::recv(socket, buffer, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 ? IoResult{-1, normalized(errno)} : IoResult{static_cast<long>(got), 0};
    }
}

void close_socket(Socket socket) {
    if (socket >= 0) {
        ::close(socket);
    }
}

int poll_sockets(std::vector<PollEntry>& entries, int timeout_ms) {
    if (entries.empty()) {
        sleep_ms(timeout_ms);
        return 0;
    }
    std::vector<pollfd> fds(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        fds[i] = pollfd{entries[i].socket, entries[i].events, 0};
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].revents = ready > 0 ? fds[i].revents : 0;
    }
    return ready;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::vector<SocketAddress> resolve(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const std::string service = std::to_string(port);
    std::vector<SocketAddress> found;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &results) != 0) {
        return found;
    }
    for (const addrinfo* it = results; it != nullptr; it = it->ai_next) {
        if (it->ai_addr == nullptr || it->ai_addrlen > sizeof(SocketAddress::storage)) {
            continue;
        }
        SocketAddress address;
        std::memcpy(address.storage, it->ai_addr, it->ai_addrlen);
        address.length = static_cast<int>(it->ai_addrlen);
        found.push_back(address);
    }
    ::freeaddrinfo(results);
    return found;
}

std::optional<std::string> numeric_host(const SocketAddress& address) {
    char text[1025] = {};
    if (address.length <= 0 ||
        ::getnameinfo(reinterpret_cast<const sockaddr*>(address.storage), static_cast<socklen_t>(address.length),
                      text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
        return std::nullopt;
    }
    return std::string(text);
}

int family_of(const SocketAddress& address) {
    if (address.length < static_cast<int>(sizeof(sa_family_t))) {
        return AF_UNSPEC;
    }
    return reinterpret_cast<const sockaddr*>(address.storage)->sa_family;
}

Socket listen_on(const std::string& host, uint16_t port, int& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = EINVAL;
        return kNoSocket;
    }
    const Socket socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) {
        error = errno;
        return kNoSocket;
    }
    set_flag(socket, SOL_SOCKET, SO_REUSEADDR);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, 64) != 0 || !make_non_blocking(socket)) {
        error = errno;
        ::close(socket);
        return kNoSocket;
    }
    error = 0;
    return socket;
}

uint16_t local_port(Socket socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

Socket accept_connection(Socket listener, SocketAddress* peer) {
    SocketAddress address;
    socklen_t length = sizeof address.storage;
    const Socket socket =
        ::accept4(listener, reinterpret_cast<sockaddr*>(address.storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
        return kNoSocket;
    }
    set_flag(socket, IPPROTO_TCP, TCP_NODELAY);
    if (peer != nullptr) {
        address.length = static_cast<int>(length);
        *peer = address;
    }
    return socket;
}

}  // namespace platform::net
