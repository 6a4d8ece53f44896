// The ad hoc client's readers of what a server sends: the matchmaking
// receiver and the relay's datagram and stream readers. The first byte picks
// the reader and how the rest is cut into arrivals; every reader must stay
// within its buffers and bounds whatever comes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "adhoc/client_state.h"

using namespace kelvane::adhoc;

namespace {

bool started = [] {
    // Traces stay in the ring; notices are what a bad server gets.
    Client::set_tracing(false);
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t mode = data[0];
    const size_t piece = 1 + data[1];
    const std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    ClientState state;
    state.identity.mac = {2, 0, 0, 0, 0, 1};
    state.identity.server = "fuzz";
    state.running = true;
    state.requested_group = "GROUP";
    state.scan_pending = true;
    state.group_confirmed = true;
    const int pdp = state.pdp_open(0, 1 + (mode >> 2) * 1000);
    const int listener = state.ptp_listen(0, 100, mode >> 5);
    const int stream = state.ptp_open(0, Mac{2, 0, 0, 0, 0, 2}, 1, 1 + (mode >> 2) * 4000, 0, 1);
    int64_t now = 1'000'000'000;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const std::string arrival = bytes.substr(at, piece);
        now += 1'000'000;
        switch (mode & 3) {
        case 0:
            state.ctl.input += arrival;
            state.handle_ctl_input(now);
            break;
        case 1:
            state.pdp[pdp].link.input += arrival;
            read_relay_datagrams(state, pdp, state.pdp[pdp], now);
            break;
        case 2:
            state.ptp[listener].link.input += arrival;
            read_relay_streams(state, listener, state.ptp[listener], now);
            break;
        default:
            state.ptp[stream].link.input += arrival;
            read_relay_streams(state, stream, state.ptp[stream], now);
            break;
        }
    }
    if (state.peers.size() > kMaxPeers || state.scan_in_progress.size() > kMaxScanEntries) {
        __builtin_trap();
    }
    state.maintain_datagrams(now);
    state.maintain_streams(now);
    state.publish(now);
    return 0;
}
