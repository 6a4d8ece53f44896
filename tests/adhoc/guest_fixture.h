// The kernel's handler-test machine with the ad hoc modules and the offline
// network libraries bound, settings of its own in a scratch data folder,
// and the guest ad hoc state fresh for every test.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "adhoc/client.h"
#include "adhoc/guest_state.h"
#include "config/store.h"
#include "kernel/module_registrations.h"
#include "tests/adhoc/adhoc_test_support.h"
#include "tests/common/temp_folder.h"
#include "tests/kernel/handler_test_support.h"

namespace adhoc_guest_test {

using namespace kernel_test;

// Scratch guest RAM for records, buffers and strings.
constexpr uint32_t kScratch = 0x09000000;
// An address in no guest memory region.
constexpr uint32_t kUnmapped = 0x0C000000;

class AdhocGuestTest : public HandlerTest {
protected:
    void SetUp() override {
        setenv("VESK_DATA_DIR", data.path().c_str(), 1);
        for (const char* name : {"VESK_ADHOC", "VESK_ADHOC_SERVER", "VESK_ADHOC_NICKNAME", "VESK_ADHOC_MAC",
                                 "VESK_OSK_TEXT", "VESK_TRACE_ADHOC"}) {
            unsetenv(name);
        }
        kelvane::settings::reset_store_for_tests();
        kelvane::reset_adhoc_state_for_tests();
        kelvane::adhoc::Client::get().reset_for_tests();
        // Real time unless the test steps a clock of its own.
        const adhoc_test::RunningClock running;
        kelvane::reset_net_offline_for_tests();
        stop_tracing();
        HandlerTest::SetUp();
        k().busy_clock = false;
        // The handlers' interrupt calls stay queued, where the tests read
        // them, instead of starting as each call finishes.
        k().interrupts_enabled = false;
        loader = start_loader();
    }

    void TearDown() override {
        // The client outlives the test: what the game left open is closed.
        for (const auto& [id, socket] : state().pdp_sockets) {
            kelvane::adhoc::Client::get().pdp_close(id);
        }
        for (const auto& [id, socket] : state().ptp_sockets) {
            kelvane::adhoc::Client::get().ptp_close(id);
        }
        kelvane::adhoc::Client::get().stop();
        stop_tracing();
        kelvane::reset_adhoc_state_for_tests();
        HandlerTest::TearDown();
        kelvane::settings::reset_store_for_tests();
    }

    void register_groups(kelvane::HleRegistrar& groups) override {
        kelvane::register_net_offline(groups);
        kelvane::register_adhoc(groups);
    }

    using HandlerTest::call;

    static void stop_tracing() {
        if (kelvane::adhoc::Client::tracing()) {
            kelvane::adhoc::Client::set_tracing(false);
        }
    }

    // An ad hoc function called as the loader's HLE call that returns to `ret`.
    uint32_t call(const std::string& module, const std::string& function, std::vector<uint32_t> args,
                  int ret = 1) {
        return call_in(module, nid_of(module, function), function, std::move(args), ret);
    }
    uint32_t adhoc(const std::string& function, std::vector<uint32_t> args = {}) {
        return call("sceNetAdhoc", function, std::move(args));
    }
    uint32_t ctl(const std::string& function, std::vector<uint32_t> args = {}) {
        return call("sceNetAdhocctl", function, std::move(args));
    }

    kelvane::settings::Settings& settings() { return kelvane::settings::current(); }
    kelvane::AdhocState& state() { return kelvane::adhoc_shared_state(); }
    ambrel::GuestMemory& memory() { return r().memory; }

    void put_bytes(uint32_t address, const std::string& value) { memory().copy_in(address, text(value)); }
    void put_mac(uint32_t address, const kelvane::adhoc::Mac& mac) {
        memory().copy_in(address, std::vector<uint8_t>(mac.begin(), mac.end()));
    }
    kelvane::adhoc::Mac mac_at(uint32_t address) {
        kelvane::adhoc::Mac mac{};
        memory().copy_out(address, mac);
        return mac;
    }
    // Puts the console's own MAC at the address.
    uint32_t own_mac_at(uint32_t address) {
        put_mac(address, kelvane::local_mac());
        return address;
    }

    // The interrupt calls queued so far, taken out of the kernel's queue.
    std::vector<kelvane::InterruptCall> take_interrupts() {
        std::vector<kelvane::InterruptCall> calls(k().pending_interrupts.begin(), k().pending_interrupts.end());
        k().pending_interrupts.clear();
        return calls;
    }

    // Switches ad hoc play on with the test server as the server.
    void use_server(const adhoc_test::TestServer& server) {
        settings().adhoc = true;
        settings().server = server.address();
    }

    test_support::TempFolder data{"vesk-adhoc-guest"};
    int32_t loader = 0;
};

// The socket tests' MAC arguments: this console's, another console's and
// the test peer's, at fixed guest addresses.
constexpr uint32_t kOwnMac = kScratch;
constexpr uint32_t kOtherMac = kScratch + 0x10;
constexpr uint32_t kPeerMac = kScratch + 0x20;
constexpr uint32_t kErrorInvalidSocket = 0x80410701;

class AdhocSocketTest : public AdhocGuestTest {
protected:
    explicit AdhocSocketTest(const kelvane::adhoc::Mac& peer) : peer_mac(peer) {}

    void SetUp() override {
        AdhocGuestTest::SetUp();
        own_mac_at(kOwnMac);
        put_mac(kOtherMac, {0x02, 0x77, 0x77, 0x77, 0x77, 0x77});
        put_mac(kPeerMac, peer_mac);
    }

    // The game's way into a group on the server: ad hoc control started,
    // the group created and joined, and the ad hoc library started.
    bool in_group_on(const adhoc_test::TestServer& server, const std::string& group) {
        use_server(server);
        constexpr uint32_t kGroupName = kScratch + 0x80;
        put_bytes(kGroupName, group + std::string(1, '\0'));
        return ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}) == 0 && ctl("sceNetAdhocctlCreate", {kGroupName}) == 0 &&
               adhoc_test::eventually([] { return kelvane::adhoc::Client::get().in_group(); }) &&
               adhoc("sceNetAdhocInit") == 0;
    }

    kelvane::adhoc::Mac peer_mac;
};

}  // namespace adhoc_guest_test
