// A second ad hoc client for the tests, in a process of its own because the
// client is process-wide. It logs in, joins a group and answers what reaches
// its socket, until its standard input closes:
//   adhoc_test_peer <server> <mac as 12 hex digits> <nickname> <group> <mode> <port>
// mode "pdp-echo": a PDP socket on the port sends every datagram back to
// its sender; "ptp-echo": a listener on the port accepts streams and sends
// back what they carry; "idle": nothing but the group.
// It prints "joined" when the group is confirmed and "ready" once its
// socket's relay link is up.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adhoc/client.h"

namespace {

using namespace kelvane::adhoc;

void say(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool input_closed() {
    pollfd fd{0, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) {
        return false;
    }
    char buffer[256];
    return ::read(0, buffer, sizeof buffer) <= 0;
}

struct Stream {
    int handle = 0;
    std::string pending;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        say("usage: adhoc_test_peer server mac nickname group mode port");
        return 2;
    }
    Identity identity;
    identity.server = argv[1];
    const std::string mac_hex = argv[2];
    for (size_t i = 0; i < 6; ++i) {
        identity.mac[i] = static_cast<uint8_t>(std::stoi(mac_hex.substr(i * 2, 2), nullptr, 16));
    }
    identity.nickname = argv[3];
    identity.product_code = "QRZX31740";
    const std::string group = argv[4];
    const std::string mode = argv[5];
    const auto port = static_cast<uint16_t>(std::stoi(argv[6]));

    Client& client = Client::get();
    client.start(identity);
    client.join(group);
    int socket = 0;
    if (mode == "pdp-echo") {
        socket = client.pdp_open(port, 1 << 20);
    } else if (mode == "ptp-echo") {
        socket = client.ptp_listen(port, 1 << 20, 8);
    }
    bool joined = false;
    bool ready = false;
    std::vector<Stream> streams;
    std::string buffer(1 << 16, '\0');
    while (!input_closed()) {
        for (CtlEvent event : client.take_events()) {
            if (event == CtlEvent::Joined && !joined) {
                joined = true;
                say("joined");
            }
        }
        if (joined && !ready && (socket == 0 || client.diagnostics().linked_sockets > 0)) {
            ready = true;
            say("ready");
        }
        if (mode == "pdp-echo") {
            while (auto datagram = client.pdp_receive(socket)) {
                client.pdp_send(socket, datagram->mac, datagram->port, datagram->data.data(), datagram->data.size());
            }
        } else if (mode == "ptp-echo") {
            if (const int accepted = client.ptp_accept(socket)) {
                streams.push_back(Stream{accepted, {}});
            }
            for (Stream& stream : streams) {
                if (stream.pending.size() < (1u << 20)) {
                    const uint64_t got = client.ptp_receive(stream.handle, buffer.data(), buffer.size());
                    stream.pending.append(buffer.data(), got);
                }
                if (!stream.pending.empty()) {
                    const uint64_t sent = client.ptp_send(stream.handle, stream.pending.data(), stream.pending.size());
                    stream.pending.erase(0, sent);
                }
            }
        }
        ::usleep(500);
    }
    client.shutdown();
    say("bye");
    return 0;
}
