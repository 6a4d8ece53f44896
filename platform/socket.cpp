/*
 * Wraps the system's socket calls so that callers deal in plain values: a descriptor or kNoSocket,
 * a byte count with an error number, an optional address. A client resolves a host, opens a stream
 * socket for the address's family, connects, waits for write readiness and then asks for the
 * pending error; a server listens, waits for the listener to become readable and accepts.
 * SocketAddress carries raw system address bytes between these steps, so one address type serves
 * IPv4 and IPv6. Waiting goes through poll_sockets() for a list passed in each time, or through
 * Poller, whose epoll descriptor remembers the registrations between waits.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

namespace platform::net {

// These take their values from the system headers included here, so a user of the constants needs
// none of those headers.
const int kWouldBlock = EWOULDBLOCK;
const int kInProgress = EINPROGRESS;
// Two bits, so a reported event is tested with &: an entry may carry only one of them.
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

// Reads the flags first and adds one bit, since F_SETFL replaces the whole set of status flags.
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
    // From here on a failure has to close the descriptor, or it would leak.
    if (!make_non_blocking(socket)) {
        // Saved before close(), which may overwrite errno.
        error = errno;
        ::close(socket);
        return kNoSocket;
    }
    // The results of both options are dropped: a socket that refuses one is still returned, with
    // error 0.
    set_flag(socket, IPPROTO_TCP, TCP_NODELAY);
    set_flag(socket, SOL_SOCKET, SO_KEEPALIVE);
    error = 0;
    return socket;
}

// On kInProgress the outcome is still open: wait until the socket is writable, then ask
// pending_error() whether the connection stands.
int connect_socket(Socket socket, const SocketAddress& address) {
    if (::connect(socket, reinterpret_cast<const sockaddr*>(address.storage),
                  static_cast<socklen_t>(address.length)) == 0) {
        return 0;
    }
    return normalized(errno);
}

// Reading SO_ERROR also clears it, so a second call no longer sees the same error. A 0 means
// success only once the socket has become writable; before that it may just mean that the
// connection is still under way.
int pending_error(Socket socket) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &value, &length) != 0) {
        return errno;
    }
    return value;
}

// May move fewer bytes than asked: if 400 of 1000 fit in the send buffer, bytes is 400 and the
// caller keeps the other 600 for later. A full buffer gives -1 with kWouldBlock. MSG_NOSIGNAL
// turns a vanished peer into the error EPIPE instead of a signal.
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
        // A signal that arrived before any data is no failure of the connection, so the call is
        // simply repeated.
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

void shutdown_sending(Socket socket) {
    if (socket >= 0) {
        ::shutdown(socket, SHUT_WR);
    }
}

// The entries are handed to poll() as they are, so a server's pass polls
// hundreds of sockets without copying them.
static_assert(sizeof(PollEntry) == sizeof(pollfd) && offsetof(PollEntry, socket) == offsetof(pollfd, fd) &&
              offsetof(PollEntry, events) == offsetof(pollfd, events) &&
              offsetof(PollEntry, revents) == offsetof(pollfd, revents));

// Results are written into the entries' revents, in place, so the order and the number of entries
// stay the caller's.
int poll_sockets(std::vector<PollEntry>& entries, int timeout_ms) {
    if (entries.empty()) {
        sleep_ms(timeout_ms);
        return 0;
    }
    int ready;
    do {
        ready = ::poll(reinterpret_cast<pollfd*>(entries.data()), entries.size(), timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // When poll() fails it may leave revents from an earlier pass; clearing them keeps a caller
    // that scans the entries without checking the count from acting on stale events.
    if (ready <= 0) {
        for (PollEntry& entry : entries) {
            entry.revents = 0;
        }
    }
    return ready;
}

// CLOEXEC keeps the descriptor out of programs started later. A failure leaves fd_ negative, which
// valid() reports.
Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

Poller::~Poller() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// `registered` must match what epoll knows: adding a socket twice or changing one that was never
// added fails, and the result is false. Without EPOLLET the readiness is level-triggered, so a
// socket that is not drained is reported again by the next wait. With neither read nor write asked
// for, the socket stays registered and still reports errors and hang-ups.
bool Poller::watch(Socket socket, short events, uint64_t key, bool registered) {
    epoll_event event{};
    event.events = ((events & kPollRead) ? EPOLLIN : 0u) | ((events & kPollWrite) ? EPOLLOUT : 0u);
    event.data.u64 = key;
    return ::epoll_ctl(fd_, registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) == 0;
}

int Poller::wait(std::vector<Ready>& ready, int timeout_ms) {
    // One call reports at most this many sockets; further ready ones stay ready and come with
    // later calls.
    constexpr int kBatch = 512;
    epoll_event events[kBatch];
    ready.clear();
    int got;
    do {
        got = ::epoll_wait(fd_, events, kBatch, timeout_ms);
    } while (got < 0 && errno == EINTR);
    // After a failure got is -1, the loop does not run and `ready` stays empty.
    for (int i = 0; i < got; ++i) {
        const uint32_t e = events[i].events;
        short mapped = 0;
        // Urgent data and a peer's half-close count as readable too, so the reader learns of the
        // end through a receive of 0 bytes.
        mapped |= (e & (EPOLLIN | EPOLLPRI | EPOLLRDHUP)) ? kPollRead : 0;
        mapped |= (e & EPOLLOUT) ? kPollWrite : 0;
        mapped |= (e & EPOLLERR) ? kPollError : 0;
        mapped |= (e & EPOLLHUP) ? kPollHangUp : 0;
        ready.push_back(Ready{events[i].data.u64, mapped});
    }
    return got;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Blocks for as long as the system resolver takes. The addresses are copied out of the resolver's
// list before it is freed, so the result owns its bytes.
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
        // An address that would not fit the fixed storage is left out rather than cut.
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

// The length is checked first, so a default SocketAddress (length 0) gives AF_UNSPEC instead of a
// family read from unused bytes.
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
    // Has to come before bind(), which is where the option takes effect.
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

// The port is returned in host byte order. An unbound socket also gives 0.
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

// Both out parameters are optional; `error` is written only on failure and `peer` only on success.
Socket accept_connection(Socket listener, SocketAddress* peer, int* error) {
    SocketAddress address;
    socklen_t length = sizeof address.storage;
    // Linux does not hand the listener's non-blocking mode on to the accepted socket, so it is
    // asked for here, together with close-on-exec, in the same call.
    const Socket socket =
        ::accept4(listener, reinterpret_cast<sockaddr*>(address.storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) {
        if (error != nullptr) {
            *error = errno;
        }
        return kNoSocket;
    }
    set_flag(socket, IPPROTO_TCP, TCP_NODELAY);
    set_flag(socket, SOL_SOCKET, SO_KEEPALIVE);
    if (peer != nullptr) {
        address.length = static_cast<int>(length);
        *peer = address;
    }
    return socket;
}

// The first is the limit of this process, the second that of the whole system.
bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

namespace {

// EACCES, as bind() gives for a privileged port without the right to it, is reported as a port in
// use as well.
bool in_use(int error) { return error == EADDRINUSE || error == EACCES; }

}  // namespace

// Tries IPv6 first and falls back to IPv4 only when there is no IPv6 socket or its bind fails for
// a reason other than a taken port. Once the IPv6 bind has succeeded, a later failure is final.
ListenResult listen_any(uint16_t port) {
    const Socket v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (v6 >= 0) {
        // Turned off explicitly, before bind(), because the default for IPv6-only sockets is a
        // system setting.
        const int off = 0;
        set_flag(v6, SOL_SOCKET, SO_REUSEADDR);
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        if (::bind(v6, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (::listen(v6, 64) != 0 || !make_non_blocking(v6)) {
                ::close(v6);
                return {kNoSocket, ListenFailure::cannot_listen};
            }
            return {v6, ListenFailure::none};
        }
        const int error = errno;
        ::close(v6);
        // Stops here instead of trying IPv4, so that a port held by another program is not taken
        // for a host without IPv6.
        if (in_use(error)) {
            return {kNoSocket, ListenFailure::in_use};
        }
    }
    // No IPv6 on this host: IPv4 alone.
    const Socket v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (v4 < 0) {
        return {kNoSocket, ListenFailure::no_socket};
    }
    set_flag(v4, SOL_SOCKET, SO_REUSEADDR);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(v4, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(v4);
        return {kNoSocket, in_use(error) ? ListenFailure::in_use : ListenFailure::cannot_listen};
    }
    if (::listen(v4, 64) != 0 || !make_non_blocking(v4)) {
        ::close(v4);
        return {kNoSocket, ListenFailure::cannot_listen};
    }
    return {v4, ListenFailure::none};
}

// The two arguments differ in byte order: the address is stored as given, already in network
// order, while the port comes in host order and is converted. Port 5000 (0x1388) is stored as the
// bytes 13 88.
SocketAddress ipv4_address(uint32_t address_be, uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = address_be;
    in.sin_port = htons(port);
    SocketAddress address;
    std::memcpy(address.storage, &in, sizeof in);
    address.length = sizeof in;
    return address;
}

// A result of 0 is also the address 0.0.0.0. An IPv4 peer accepted on a dual-stack listener has an
// IPv6 family address and gives 0 too.
uint32_t ipv4_of(const SocketAddress& address) {
    if (family_of(address) != AF_INET || address.length < static_cast<int>(sizeof(sockaddr_in))) {
        return 0;
    }
    return reinterpret_cast<const sockaddr_in*>(address.storage)->sin_addr.s_addr;
}

// Unlike the stream sockets, a refused option here fails the whole call. The tests run in order
// and stop at the first failure, so SO_REUSEADDR is set before bind() needs it.
Socket open_udp_socket(uint32_t address_be, uint16_t port, bool reuse) {
    const Socket socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (socket < 0) {
        return kNoSocket;
    }
    const SocketAddress address = ipv4_address(address_be, port);
    if ((reuse && !set_flag(socket, SOL_SOCKET, SO_REUSEADDR)) || !set_flag(socket, SOL_SOCKET, SO_BROADCAST) ||
        ::bind(socket, reinterpret_cast<const sockaddr*>(address.storage), static_cast<socklen_t>(address.length)) !=
            0 ||
        !make_non_blocking(socket)) {
        ::close(socket);
        return kNoSocket;
    }
    return socket;
}

std::optional<SocketAddress> resolve_ipv4(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results) != 0) {
        return std::nullopt;
    }
    std::optional<SocketAddress> found;
    // Looks at the first result only; if that one cannot be used, the list is not searched
    // further.
    if (results != nullptr && results->ai_addr != nullptr && results->ai_addrlen <= sizeof(SocketAddress::storage)) {
        SocketAddress address;
        std::memcpy(address.storage, results->ai_addr, results->ai_addrlen);
        address.length = static_cast<int>(results->ai_addrlen);
        found = address;
    }
    ::freeaddrinfo(results);
    return found;
}

// A datagram is sent whole or not at all, so any other count is a failure. A full send buffer also
// gives false, and nothing is retried.
bool send_datagram(Socket socket, const SocketAddress& to, const void* data, size_t size) {
    return ::sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to.storage),
                    static_cast<socklen_t>(to.length)) == static_cast<ssize_t>(size);
}

// A datagram longer than `size` is cut and its rest is lost. A result of 0 is an empty datagram,
// not a closed peer.
long receive_datagram(Socket socket, void* buffer, size_t size, SocketAddress& from) {
    socklen_t length = sizeof from.storage;
    ssize_t got;
    do {
        got = ::recvfrom(socket, buffer, size, 0, reinterpret_cast<sockaddr*>(from.storage), &length);
    } while (got < 0 && errno == EINTR);
    // On failure the sender's length becomes 0, so family_of() reports no family for it.
    from.length = got < 0 ? 0 : static_cast<int>(length);
    return static_cast<long>(got);
}

bool set_multicast_ttl(Socket socket, uint8_t ttl) {
    const unsigned char value = ttl;
    return ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) == 0;
}

// Chooses the interface for outgoing multicast only; the one to receive on is given to
// join_multicast_group().
bool set_multicast_interface(Socket socket, uint32_t interface_be) {
    in_addr address{};
    address.s_addr = interface_be;
    return ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) == 0;
}

// An interface of 0 leaves the choice to the system. The membership ends when the socket is
// closed.
bool join_multicast_group(Socket socket, uint32_t group_be, uint32_t interface_be) {
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group_be;
    request.imr_interface.s_addr = interface_be;
    return ::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
}

}  // namespace platform::net
