// Non-blocking TCP and UDP sockets, polling and name resolution on the
// host's POSIX socket interface. The ad hoc client, server and discovery and
// their test peers are the callers; nothing here blocks except resolve(),
// resolve_ipv4(), poll_sockets() and sleep_ms().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;

namespace platform::net {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

// The error numbers that mean "not now" on a non-blocking socket.
extern const int kWouldBlock;
extern const int kInProgress;

// Poll event bits, as poll() reports them.
extern const short kPollRead;   // normal and priority band data
extern const short kPollWrite;  // normal data may be written
extern const short kPollError;
extern const short kPollHangUp;

// One resolved or accepted socket address: the system's storage and the
// number of bytes of it in use.
struct SocketAddress {
    alignas(8) unsigned char storage[128] = {};
    int length = 0;
};

// A stream socket of the address family, non-blocking, with TCP_NODELAY and
// SO_KEEPALIVE on, or kNoSocket with the system's error number in `error`.
Socket open_stream_socket(int family, int& error);
// Starts a connection: 0 when it is established at once, else the system's
// error number (kInProgress while it is under way).
int connect_socket(Socket socket, const SocketAddress& address);
// The pending error of a connection under way (SO_ERROR), or the error of
// asking for it.
int pending_error(Socket socket);

struct IoResult {
    long bytes = 0;  // above 0: moved; 0: the peer closed (receive) or nothing sent
    int error = 0;   // set when bytes is below 0
};
// Never raises SIGPIPE on a peer that went away.
IoResult send_bytes(Socket socket, const void* data, size_t size);
IoResult receive_bytes(Socket socket, void* buffer, size_t size);
void close_socket(Socket socket);
// Ends the sending side only: what was sent still arrives, then the end;
// reading goes on until the peer closes.
void shutdown_sending(Socket socket);

struct PollEntry {
    Socket socket = kNoSocket;
    short events = 0;
    short revents = 0;
};
// Waits at most timeout_ms for the entries' events. An empty set sleeps the
// time out instead. The number of entries with events, 0 on time-out, -1 on
// failure. Allocates nothing.
int poll_sockets(std::vector<PollEntry>& entries, int timeout_ms);
void sleep_ms(int ms);

// Readiness of many sockets, each registered once and changed only when its
// interest changes (epoll), so that a wait over hundreds of idle
// connections costs nothing per connection. Errors and hang-ups are
// reported whatever the interest, as poll() does.
class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    bool valid() const { return fd_ >= 0; }
    // Registers the socket, or changes its interest; the key comes back with
    // its readiness. A closed socket leaves the set by itself.
    bool watch(Socket socket, short events, uint64_t key, bool registered);

    struct Ready {
        uint64_t key = 0;
        short events = 0;  // kPollRead, kPollWrite, kPollError, kPollHangUp
    };
    // Waits at most timeout_ms; `ready` holds what is ready (it keeps its
    // capacity). The count, 0 on time-out, -1 on failure.
    int wait(std::vector<Ready>& ready, int timeout_ms);

private:
    int fd_ = -1;
};

// The system resolver's stream addresses for a host and a decimal port, in
// its order; any family, TCP, no flags. Empty when it finds none.
std::vector<SocketAddress> resolve(const std::string& host, uint16_t port);
// The numeric host text of an address (NI_NUMERICHOST), nothing on failure.
std::optional<std::string> numeric_host(const SocketAddress& address);

int family_of(const SocketAddress& address);
extern const int kFamilyIpv4;
extern const int kFamilyIpv6;

// A listening stream socket on a numeric IPv4 address and port (0: the
// system picks one), non-blocking; kNoSocket on failure.
Socket listen_on(const std::string& host, uint16_t port, int& error);
// The local port a socket is bound to, 0 when the system cannot tell.
uint16_t local_port(Socket socket);
// An accepted connection, non-blocking with TCP_NODELAY and SO_KEEPALIVE, or
// kNoSocket when none is waiting or the accept failed, with the system's
// error number in `error` when asked.
Socket accept_connection(Socket listener, SocketAddress* peer = nullptr, int* error = nullptr);
// The errors of an accept that mean this process or the system has no file
// descriptor left: the pending connection stays queued, so the listener
// stays readable.
bool out_of_descriptors(int error);

// A server's listening socket on every address of the port: dual-stack IPv6
// (IPv4 peers arrive as IPv4-mapped addresses), else IPv4 alone; SO_REUSEADDR
// so that a restart does not meet the old connections' TIME_WAIT; backlog 64;
// non-blocking.
enum class ListenFailure { none, in_use, no_socket, cannot_listen };
struct ListenResult {
    Socket socket = kNoSocket;
    ListenFailure failure = ListenFailure::none;
};
ListenResult listen_any(uint16_t port);

// An IPv4 datagram socket bound to an address and port (network byte order
// address; port 0: any), with SO_BROADCAST, SO_REUSEADDR when asked, and
// non-blocking; kNoSocket on any failure.
Socket open_udp_socket(uint32_t address_be, uint16_t port, bool reuse);
// The socket address of an IPv4 address (network byte order) and port.
SocketAddress ipv4_address(uint32_t address_be, uint16_t port);
// The first IPv4 address the resolver gives for the host, or nothing.
std::optional<SocketAddress> resolve_ipv4(const std::string& host, uint16_t port);
// One datagram; false when it did not leave.
bool send_datagram(Socket socket, const SocketAddress& to, const void* data, size_t size);
// One waiting datagram and its sender; -1 when none is waiting or on error.
long receive_datagram(Socket socket, void* buffer, size_t size, SocketAddress& from);
bool set_multicast_ttl(Socket socket, uint8_t ttl);
bool set_multicast_interface(Socket socket, uint32_t interface_be);
bool join_multicast_group(Socket socket, uint32_t group_be, uint32_t interface_be);
// The IPv4 address (network byte order) of an IPv4 socket address, 0 for
// anything else.
uint32_t ipv4_of(const SocketAddress& address);

}  // namespace platform::net
