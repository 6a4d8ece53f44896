/*
 * Finds and advertises game hosts on the local network over UDP. One worker thread owns the
 * sockets and repeats a pass: copy the requested state under the mutex, drop expired entries, open
 * or close sockets, send announcements and queries, then wait briefly and read replies. The public
 * methods touch the shared fields under that mutex and leave the network work to the worker, so a
 * request takes effect on a later pass. A generation counter, raised with every start and stop of
 * announcing, discards whatever a pass prepared from older settings.
 */
#include "adhoc/discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "adhoc/address.h"
#include "adhoc/client.h"
#include "adhoc/log.h"
#include "adhoc/wire.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace kelvane::adhoc {

namespace net_ = platform::net;

namespace {

constexpr char kMagic[4] = {'Z', 'Q', 'A', 'H'};
constexpr uint8_t kVersion = 1;
constexpr uint8_t kKindAnnouncement = 1;
constexpr uint8_t kKindQuery = 2;
constexpr size_t kProductField = 10;
constexpr size_t kNameField = 32;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kAnnounceIntervalNs = kSecondNs;
constexpr int64_t kQueryIntervalNs = 2 * kSecondNs;
constexpr int64_t kQueriedForNs = 10 * kSecondNs;
constexpr int64_t kRefreshIntervalNs = 10 * kSecondNs;
// With one announcement per second, a host survives four lost in a row: heard at 0 s and again at
// 5 s, its age is exactly the limit, and only a greater age drops it.
constexpr int64_t kSessionLifetimeNs = 5 * kSecondNs;
constexpr int64_t kKeepAddressNs = 3 * kSecondNs;
constexpr int kWaitMs = 100;
constexpr int kDatagramsPerRead = 32;
constexpr size_t kAnswerSourcesKept = 256;

// Builds the six bytes that open both kinds of datagram: four of magic, then version, then kind. A
// query consists of nothing else.
std::string header(uint8_t kind) {
    std::string out(kMagic, sizeof kMagic);
    out.push_back(static_cast<char>(kVersion));
    out.push_back(static_cast<char>(kind));
    return out;
}

}  // namespace

// Shortens a name to at most 31 bytes without splitting a UTF-8 character. Bytes of the form
// 10xxxxxx continue a character, so the cut moves back until it stands on a first byte. With a
// three-byte character at bytes 30 to 32, byte 31 is a continuation, the cut becomes 30 and the
// whole character is left out.
std::string announced_name(std::string_view name) {
    if (name.size() <= kNameField - 1) {
        return std::string(name);
    }
    size_t cut = kNameField - 1;
    while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(name.substr(0, cut));
}

// The layout must match the fixed offsets in parse_discovery_datagram: port at 6, relay port at 8,
// players at 10, a zero byte at 11, instance at 12, product code at 16 and name at 26, 58 bytes in
// all.
std::string announcement_datagram(const Announcement& a) {
    std::string out = header(kKindAnnouncement);
    wire::put16(out, a.port);
    wire::put16(out, a.relay_port);
    // The count travels in one byte, so it is capped: 300 players are sent as 255, where a plain
    // cast would give 44.
    out.push_back(static_cast<char>(std::min<uint32_t>(a.players, 255)));
    out.push_back('\0');
    wire::put32(out, a.instance);
    wire::put_text(out, std::string_view(a.product_code).substr(0, 9), kProductField);
    wire::put_text(out, announced_name(a.name), kNameField);
    return out;
}

std::string query_datagram() { return header(kKindQuery); }

// Input that is too short, or has another magic, version or kind, returns with `kind` at its
// default, which receive() skips. An announcement longer than needed is accepted and its extra
// bytes are ignored.
ParsedDatagram parse_discovery_datagram(std::string_view bytes) {
    ParsedDatagram parsed;
    if (bytes.size() < kQuerySize || bytes.substr(0, 4) != std::string_view(kMagic, 4) ||
        static_cast<uint8_t>(bytes[4]) != kVersion) {
        return parsed;
    }
    const auto kind = static_cast<uint8_t>(bytes[5]);
    if (kind == kKindQuery) {
        parsed.kind = DatagramKind::query;
    } else if (kind == kKindAnnouncement && bytes.size() >= kAnnouncementSize) {
        parsed.kind = DatagramKind::announcement;
        Announcement& a = parsed.announcement;
        a.port = wire::get16(bytes, 6);
        a.relay_port = wire::get16(bytes, 8);
        a.players = static_cast<uint8_t>(bytes[10]);
        a.instance = wire::get32(bytes, 12);
        a.product_code = wire::get_text(bytes, 16, kProductField);
        a.name = wire::get_text(bytes, 26, kNameField);
    }
    return parsed;
}

std::optional<QueryTarget> parse_query_address(const std::string& text) {
    QueryTarget target{text, kDefaultMatchmakingPort};
    const size_t last = text.rfind(':');
    if (last != std::string::npos && last == text.find(':')) {
        target.host = text.substr(0, last);
        const long port = std::strtol(text.c_str() + last + 1, nullptr, 10);
        target.port = port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : kDefaultMatchmakingPort;
    }
    if (target.host.empty()) {
        return std::nullopt;
    }
    return target;
}

// Leaves out a port that parse_query_address would fill in by itself, so the usual address stays
// short. Port 0 is treated the same way.
std::string FoundHost::join_address() const {
    if (port == kDefaultMatchmakingPort || port == 0) {
        return address;
    }
    return address + ":" + std::to_string(port);
}

struct Discovery::Impl {
    struct Heard {
        Announcement announcement;
        std::string address;
        int64_t heard_at = 0;
    };

    // Set before the worker starts and not changed afterwards. The worker and callers of query()
    // and hosts() read it without the mutex, so a supplied clock must bear calls from several
    // threads.
    std::function<int64_t()> clock;
    std::mutex mutex;
    std::thread worker;
    std::atomic<bool> stop{false};
    // From here down to `status`, the fields are shared between callers and the worker and are
    // guarded by `mutex`.
    bool announcing = false;
    uint16_t port = 0;
    std::function<Announcement()> source;
    uint32_t instance = 0;
    // Changes with every start and stop of announcing, so that a pass of the
    // worker that read the source before sends nothing after it.
    uint64_t announce_generation = 0;
    bool listening = false;
    // Address text as typed, mapped to the time until which it is asked. Querying it again only
    // moves that time on.
    std::map<std::string, int64_t> queried;
    // Keyed by the instance number and not by address, so a host heard through several adapters is
    // one entry.
    std::map<uint32_t, Heard> heard;
    DiscoveryStatus status;

    // The worker's own.
    net_::Socket announce_socket = net_::kNoSocket;
    // The port that was asked for, which differs from the real one when update_sockets had to fall
    // back to a free port.
    uint16_t bound_port = 0;
    net_::Socket listen_socket = net_::kNoSocket;
    std::vector<InterfaceAddress> interfaces;
    std::vector<uint32_t> joined;
    int64_t last_refresh = 0;
    // The flags beside the timestamps mark the first time explicitly, so a clock that starts near
    // zero does not delay the first refresh, announcement or query.
    bool refreshed = false;
    int64_t last_announce = 0;
    bool announced = false;
    int64_t last_query = 0;
    bool queried_once = false;
    // Answers given: per sender address the last one, and this second's count.
    std::map<uint32_t, int64_t> answered_at;
    int64_t answer_window_start = 0;
    int answers_in_window = 0;

    int64_t now() const { return clock ? clock() : platform::monotonic_ns(); }
    void run();
    void update_sockets(bool announcing, uint16_t port, bool listening);
    void refresh_interfaces(int64_t now);
    // Sends the datagram unless announcing started or stopped since the pass
    // read `generation`; true when it was sent.
    bool announce(const std::string& datagram, uint64_t generation);
    // Answers queries with `answer` under the same rule as announce.
    void receive(net_::Socket socket, bool on_announce_socket, const std::string& answer, uint64_t generation);
    bool may_answer(uint32_t sender, int64_t now);
    void close_sockets();
};

void Discovery::Impl::run() {
    while (!stop.load()) {
        const int64_t now = this->now();
        bool announcing_now;
        bool listening_now;
        uint16_t port_now;
        std::function<Announcement()> source_now;
        uint64_t generation_now;
        std::vector<std::string> addresses;
        {
            // Everything this pass needs is copied here, so that name lookups, socket setup and
            // the announcement source run without the mutex and do not block callers.
            std::lock_guard<std::mutex> lock(mutex);
            announcing_now = announcing;
            listening_now = listening;
            port_now = port;
            source_now = source;
            generation_now = announce_generation;
            for (auto it = queried.begin(); it != queried.end();) {
                if (it->second < now) {
                    it = queried.erase(it);
                } else {
                    addresses.push_back(it->first);
                    ++it;
                }
            }
            for (auto it = heard.begin(); it != heard.end();) {
                it = now - it->second.heard_at > kSessionLifetimeNs ? heard.erase(it) : std::next(it);
            }
            status.announcing = announcing_now;
            status.host_count = heard.size();
        }
        // Must come before refresh_interfaces: a newly opened listening socket clears `refreshed`,
        // which makes the refresh join the multicast groups in this same pass instead of up to 10
        // s later.
        update_sockets(announcing_now, port_now, listening_now);
        if (announcing_now || listening_now) {
            refresh_interfaces(now);
        }
        std::string answer;
        if (announcing_now && source_now && announce_socket != net_::kNoSocket) {
            // Called without the mutex, so a source may itself use Discovery, for example
            // status(), without deadlock. It runs on the worker thread, on a copy taken earlier,
            // and so can still be running just after stop_announcing returns.
            Announcement a = source_now();
            {
                std::lock_guard<std::mutex> lock(mutex);
                a.instance = instance;
            }
            a.port = port_now;
            a.relay_port = relay_port_for(port_now);
            // Built on every pass, even when no announcement is due, because receive() sends the
            // same bytes in reply to queries.
            answer = announcement_datagram(a);
            // The time is recorded only after a real send. If the generation has changed,
            // announce() returns false and the next pass tries again with the new settings.
            if ((!announced || now - last_announce >= kAnnounceIntervalNs) && announce(answer, generation_now)) {
                announced = true;
                last_announce = now;
            }
        }
        if (listen_socket != net_::kNoSocket && !addresses.empty() &&
            (!queried_once || now - last_query >= kQueryIntervalNs)) {
            queried_once = true;
            last_query = now;
            const std::string query = query_datagram();
            for (const std::string& text : addresses) {
                const std::optional<QueryTarget> target = parse_query_address(text);
                if (!target) {
                    continue;
                }
                if (const auto address = net_::resolve_ipv4(target->host, target->port)) {
                    // Sent from the listening socket because a host replies to the sender's
                    // address and port, so its answer arrives there and is handled like any other
                    // announcement.
                    net_::send_datagram(listen_socket, *address, query.data(), query.size());
                }
            }
        }
        std::vector<net_::PollEntry> entries;
        if (announce_socket != net_::kNoSocket) {
            entries.push_back({announce_socket, net_::kPollRead, 0});
        }
        if (listen_socket != net_::kNoSocket) {
            entries.push_back({listen_socket, net_::kPollRead, 0});
        }
        // With a socket open, the wait also limits how long a stop or a changed setting goes
        // unnoticed, about 100 ms when no traffic arrives.
        if (net_::poll_sockets(entries, kWaitMs) > 0) {
            for (const net_::PollEntry& entry : entries) {
                if (entry.revents & net_::kPollRead) {
                    receive(entry.socket, entry.socket == announce_socket, answer, generation_now);
                }
            }
        }
    }
    close_sockets();
}

void Discovery::Impl::update_sockets(bool announcing_now, uint16_t port_now, bool listening_now) {
    if (announce_socket != net_::kNoSocket && (!announcing_now || port_now != bound_port)) {
        net_::close_socket(announce_socket);
        announce_socket = net_::kNoSocket;
        bound_port = 0;
    }
    if (announcing_now && announce_socket == net_::kNoSocket) {
        std::string text;
        announce_socket = net_::open_udp_socket(htonl(INADDR_ANY), port_now, false);
        if (announce_socket == net_::kNoSocket) {
            // On any free port the socket can still send broadcasts and multicasts, but a query
            // typed with the announced port will not reach it, which is what the status text tells
            // the user.
            announce_socket = net_::open_udp_socket(htonl(INADDR_ANY), 0, false);
            text = "UDP " + std::to_string(port_now) + " is taken; typed addresses cannot be checked";
        }
        if (announce_socket != net_::kNoSocket) {
            // Stores the wanted port even after the fallback. Storing the real one would make the
            // check at the top see a difference and reopen the socket on every pass.
            bound_port = port_now;
            net_::set_multicast_ttl(announce_socket, 4);
        } else {
            text = "cannot make a UDP socket";
        }
        std::lock_guard<std::mutex> lock(mutex);
        status.announce_text = text;
    }
    if (listening_now && listen_socket == net_::kNoSocket) {
        listen_socket = net_::open_udp_socket(htonl(INADDR_ANY), kDiscoveryPort, true);
        joined.clear();
        refreshed = false;
        std::lock_guard<std::mutex> lock(mutex);
        status.listening = listen_socket != net_::kNoSocket;
        status.listen_text =
            status.listening ? std::string() : "cannot listen on UDP " + std::to_string(kDiscoveryPort);
    }
}

// Rereads the adapters at most every 10 s and joins the discovery group on those not joined yet.
// Only successful joins are remembered, so a failed one is tried again at the next refresh.
void Discovery::Impl::refresh_interfaces(int64_t now) {
    if (refreshed && now - last_refresh < kRefreshIntervalNs) {
        return;
    }
    refreshed = true;
    last_refresh = now;
    interfaces = collect_adapter_addresses();
    if (listen_socket == net_::kNoSocket) {
        return;
    }
    for (const InterfaceAddress& entry : interfaces) {
        if (entry.multicast && std::find(joined.begin(), joined.end(), entry.ipv4) == joined.end() &&
            net_::join_multicast_group(listen_socket, htonl(kDiscoveryGroup), entry.ipv4)) {
            joined.push_back(entry.ipv4);
        }
    }
}

bool Discovery::Impl::announce(const std::string& datagram, uint64_t generation) {
    // Held over the sends: a stop that returns has seen the last of them.
    std::lock_guard<std::mutex> lock(mutex);
    if (generation != announce_generation) {
        return false;
    }
    const auto send_to = [&](uint32_t address_be) {
        net_::send_datagram(announce_socket, net_::ipv4_address(address_be, kDiscoveryPort), datagram.data(),
                            datagram.size());
    };
    send_to(htonl(INADDR_BROADCAST));
    std::vector<uint32_t> sent_to;
    for (const InterfaceAddress& entry : interfaces) {
        // Two adapters on one subnet share a broadcast address; it is used once so that listeners
        // there do not get the datagram twice by that route.
        if (entry.broadcast != 0 && std::find(sent_to.begin(), sent_to.end(), entry.broadcast) == sent_to.end()) {
            sent_to.push_back(entry.broadcast);
            send_to(entry.broadcast);
        }
        if (entry.multicast) {
            // A socket has one outgoing multicast interface at a time, so it is set anew before
            // each group send.
            net_::set_multicast_interface(announce_socket, entry.ipv4);
            send_to(htonl(kDiscoveryGroup));
        }
    }
    ++status.sent;
    // A text left by update_sockets, such as the one about a taken port, must stay visible. Only
    // an empty text or an earlier interface count is replaced.
    if (status.announce_text.empty() || status.announce_text.starts_with("on ")) {
        status.announce_text = "on " + std::to_string(interfaces.size()) + " interface" +
                               (interfaces.size() == 1 ? "" : "s");
    }
    return true;
}

// Limits replies both in total per second and per sender. A true result already counts as an
// answer, even if the send then fails, so call it only when about to send.
bool Discovery::Impl::may_answer(uint32_t sender, int64_t now) {
    if (now - answer_window_start >= kSecondNs) {
        answer_window_start = now;
        answers_in_window = 0;
    }
    if (answers_in_window >= kAnswersPerSecond) {
        return false;
    }
    const auto it = answered_at.find(sender);
    if (it != answered_at.end() && now - it->second < kSecondNs / kAnswersPerSecondPerAddress) {
        return false;
    }
    if (it == answered_at.end() && answered_at.size() >= kAnswerSourcesKept) {
        // With the table full, senders last answered a second or more ago are forgotten to make
        // room. If none can go, the new sender gets no answer, which keeps the table at 256
        // entries or fewer.
        for (auto old = answered_at.begin(); old != answered_at.end();) {
            old = now - old->second >= kSecondNs ? answered_at.erase(old) : std::next(old);
        }
        if (answered_at.size() >= kAnswerSourcesKept) {
            return false;
        }
    }
    answered_at[sender] = now;
    ++answers_in_window;
    return true;
}

void Discovery::Impl::receive(net_::Socket socket, bool on_announce_socket, const std::string& answer,
                              uint64_t generation) {
    char buffer[512];
    // Reads until nothing is left, but at most 32 datagrams, so that a busy socket cannot keep the
    // worker from its announcements and its stop check.
    for (int i = 0; i < kDatagramsPerRead; ++i) {
        net::Address from;
        const long got = net_::receive_datagram(socket, buffer, sizeof buffer, from);
        if (got < 0) {
            return;
        }
        const ParsedDatagram parsed = parse_discovery_datagram(std::string_view(buffer, static_cast<size_t>(got)));
        const int64_t now = this->now();
        if (parsed.kind == DatagramKind::query) {
            if (on_announce_socket && !answer.empty()) {
                std::lock_guard<std::mutex> lock(mutex);
                if (generation == announce_generation && may_answer(net_::ipv4_of(from), now) &&
                    net_::send_datagram(socket, from, answer.data(), answer.size())) {
                    ++status.answered;
                }
            }
            continue;
        }
        if (parsed.kind != DatagramKind::announcement) {
            continue;
        }
        const Announcement& a = parsed.announcement;
        const std::string sender = from.host();
        std::lock_guard<std::mutex> lock(mutex);
        ++status.received;
        // Broadcasts and multicasts can come back to their sender, so this process recognises
        // itself by instance number. Such datagrams are still counted as received.
        if (announcing && a.instance == instance) {
            continue;
        }
        auto it = heard.find(a.instance);
        const bool fresh = it == heard.end();
        if (fresh) {
            // A full table turns away new hosts only; those already in it continue to be updated.
            if (heard.size() >= kMaxHeardSessions) {
                continue;
            }
            it = heard.emplace(a.instance, Heard{}).first;
            it->second.address = sender;
        } else if (now - it->second.heard_at > kKeepAddressNs || it->second.address == sender) {
            it->second.address = sender;
        }
        it->second.announcement = a;
        it->second.heard_at = now;
        if (fresh) {
            Client::log("[adhoc-discovery] heard host \"" + printable(a.name) + "\" at " + sender, false);
        }
    }
}

void Discovery::Impl::close_sockets() {
    net_::close_socket(announce_socket);
    net_::close_socket(listen_socket);
    announce_socket = net_::kNoSocket;
    listen_socket = net_::kNoSocket;
}

Discovery& Discovery::get() {
    // Deliberately not destroyed at exit, as the object is never deleted. Call shutdown() to end
    // its worker.
    static Discovery* discovery = new Discovery;
    return *discovery;
}

Discovery::Discovery(std::function<int64_t()> clock) : impl(new Impl) {
    impl->clock = std::move(clock);
    // The lowest bit is set, so the number is odd and never 0. stop_announcing adds 2, which keeps
    // it odd even when it wraps around.
    impl->instance = std::random_device{}() | 1u;
    // Started last, because run() at once reads the clock and other members.
    impl->worker = std::thread([this] { impl->run(); });
}

Discovery::~Discovery() {
    impl->stop.store(true);
    if (impl->worker.joinable()) {
        impl->worker.join();
    }
    impl->close_sockets();
    delete impl;
}

void Discovery::start_announcing(uint16_t port, std::function<Announcement()> source) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->announcing = true;
    impl->port = port;
    impl->source = std::move(source);
    ++impl->announce_generation;
    impl->status.sent = 0;
    impl->status.answered = 0;
}

void Discovery::stop_announcing() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->announcing = false;
    impl->source = nullptr;
    ++impl->announce_generation;
    // A later announcement counts as a new session. Listeners add it as a separate host, and the
    // old entry expires by itself.
    impl->instance += 2;
}

void Discovery::start_listening() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->listening = true;
}

// Also turns listening on, since both the queries and their answers use that socket. Each address
// is asked about every 2 s for 10 s; call again to keep asking.
void Discovery::query(const std::vector<std::string>& addresses) {
    const int64_t until = impl->now() + kQueriedForNs;
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->listening = true;
    for (const std::string& address : addresses) {
        if (!address.empty()) {
            impl->queried[address] = until;
        }
    }
}

std::vector<FoundHost> Discovery::hosts() {
    const int64_t now = impl->now();
    std::vector<FoundHost> found;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        for (const auto& [instance, entry] : impl->heard) {
            // Hides this process's own session, in case it was heard before announcing began.
            if (impl->announcing && instance == impl->instance) {
                continue;
            }
            const Announcement& a = entry.announcement;
            found.push_back(FoundHost{a.name, a.product_code, a.port, a.relay_port, a.players, a.instance,
                                      entry.address, (now - entry.heard_at) / 1'000'000});
        }
    }
    std::sort(found.begin(), found.end(), [](const FoundHost& a, const FoundHost& b) { return a.name < b.name; });
    return found;
}

DiscoveryStatus Discovery::status() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->status;
}

void Discovery::shutdown() {
    {
        // Released before the join: the worker needs this mutex to finish its pass, so joining
        // while holding it would deadlock.
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->announcing = false;
        impl->source = nullptr;
        ++impl->announce_generation;
        impl->listening = false;
    }
    impl->stop.store(true);
    // A thread cannot join itself, so a call from the worker, for instance inside the announcement
    // source, only sets the stop flag.
    if (impl->worker.joinable() && impl->worker.get_id() != std::this_thread::get_id()) {
        impl->worker.join();
    }
}

void Discovery::restart_for_tests() {
    shutdown();
    Impl& d = *impl;
    {
        // The hosts heard and the addresses asked after belong to the
        // earlier network; the new one starts with none.
        std::lock_guard<std::mutex> lock(d.mutex);
        d.heard.clear();
        d.queried.clear();
        d.status = DiscoveryStatus{};
    }
    // These belong to the worker and need no lock here, because shutdown() has joined it. The join
    // also matters for the assignment below: replacing a std::thread that is still joinable ends
    // the program.
    d.bound_port = 0;
    d.interfaces.clear();
    d.joined.clear();
    d.refreshed = false;
    d.announced = false;
    d.queried_once = false;
    d.answered_at.clear();
    d.answers_in_window = 0;
    d.stop.store(false);
    d.worker = std::thread([this] { impl->run(); });
}

}  // namespace kelvane::adhoc
