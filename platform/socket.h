// Non-blocking TCP sockets, polling and name resolution on the host's POSIX
// socket interface. The ad hoc client and its test peers are the callers;
// nothing here blocks except resolve(), poll_sockets() and sleep_ms().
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

struct PollEntry {
    Socket socket = kNoSocket;
    short events = 0;
    short revents = 0;
};
// Waits at most timeout_ms for the entries' events. An empty set sleeps the
// time out instead. The number of entries with events, 0 on time-out, -1 on
// failure.
int poll_sockets(std::vector<PollEntry>& entries, int timeout_ms);
void sleep_ms(int ms);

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
// An accepted connection, non-blocking with TCP_NODELAY, or kNoSocket when
// none is waiting.
Socket accept_connection(Socket listener, SocketAddress* peer = nullptr);

}  // namespace platform::net
