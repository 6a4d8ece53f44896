// Hosting and joining from the menu: the server, its announcement and the
// settings it writes, in a network namespace and a data folder of the
// test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "adhoc/discovery.h"
#include "adhoc/hosting.h"
#include "adhoc_test_support.h"
#include "config/store.h"
#include "tests/common/network_namespace.h"
#include "tests/common/scoped_process_state.h"
#include "tests/common/temp_folder.h"

namespace adhoc_test {
namespace {

using test_support::InNetworkNamespace;
using test_support::NamedNetworkNamespace;
using test_support::run_ip;

using namespace kelvane;

class HostingFacade : public testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp and the test body is not run, but TearDown still is. Its
        // adhoc_host_stop then has nothing to stop, which is allowed.
        if (!network.ok()) {
            GTEST_SKIP() << network.why();
        }
        // The process's discovery worker may have been started in another
        // test's network, where its answers would go.
        adhoc::Discovery::get().restart_for_tests();
        // The environment has to be in place before the store is reset below, so that the store
        // reads this folder and no overrides from the caller's environment.
        env.set("VESK_DATA_DIR", folder.path().string());
        env.set("VESK_ADHOC", std::nullopt);
        env.set("VESK_ADHOC_SERVER", std::nullopt);
        env.set("VESK_ADHOC_HOST_PORT", std::nullopt);
        settings::reset_store_for_tests();
    }
    void TearDown() override {
        // Hosting ends here, while the data folder and the network namespace still exist. The
        // members are destroyed only after TearDown.
        adhoc_host_stop();
        settings::reset_store_for_tests();
    }
    // The value of a key in settings.ini, as saved.
    std::optional<std::string> saved(const std::string& key) {
        std::ifstream in(folder.path() / "settings.ini");
        std::string line;
        while (std::getline(in, line)) {
            // The line is split at its first equals sign, so a value that contains another one
            // comes back whole. Lines without one are skipped.
            const size_t equals = line.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            // Text of spaces only becomes empty: the first erase removes everything, and in the
            // second npos + 1 wraps to 0, which is a valid position in an empty string.
            auto trim = [](std::string t) {
                t.erase(0, t.find_first_not_of(' '));
                t.erase(t.find_last_not_of(' ') + 1);
                return t;
            };
            if (trim(line.substr(0, equals)) == key) {
                return trim(line.substr(equals + 1));
            }
        }
        // A missing file and a missing key give the same answer, so a test can use it to show that
        // nothing was saved.
        return std::nullopt;
    }
    // The announcement this machine answers a query with.
    static std::optional<adhoc::Announcement> ask(uint16_t port) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::optional<adhoc::Announcement> found;
        // A datagram can be lost or arrive before the answering side listens, so the query is sent
        // again in each round. With 30 rounds of up to 1.1 seconds, a silent port costs about 33
        // seconds.
        for (int i = 0; i < 30 && !found; ++i) {
            const std::string q = adhoc::query_datagram();
            ::sendto(s, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 1100) > 0) {
                char buffer[512];
                const ssize_t got = ::recv(s, buffer, sizeof buffer, 0);
                // A failed recv returns a negative count, which must become length 0. Converted to
                // an unsigned size it would be huge and run past the buffer.
                const auto parsed = adhoc::parse_discovery_datagram(std::string_view(buffer, got > 0 ? got : 0));
                if (parsed.kind == adhoc::DatagramKind::announcement) {
                    found = parsed.announcement;
                }
            }
        }
        ::close(s);
        return found;
    }

    // Members are destroyed in reverse order, so the folder and the environment are cleaned up
    // before the namespace is left.
    InNetworkNamespace network;
    test_support::ScopedEnv env;
    test_support::TempFolder folder;
};

TEST_F(HostingFacade, HostsOneServerAndNamesIt) {
    settings::current().nickname = "Host Name";
    const LogMark mark;
    ASSERT_TRUE(adhoc_host_start());
    EXPECT_TRUE(adhoc_hosting());
    EXPECT_EQ(adhoc_server_address(), "127.0.0.1");
    EXPECT_EQ(saved("network.adhoc"), "1");
    EXPECT_TRUE(adhoc_host_error().empty());
    // The announcement may begin after adhoc_host_start has returned, so it is waited for if it is
    // not there yet.
    EXPECT_TRUE(adhoc::Discovery::get().status().announcing || eventually([] {
        return adhoc::Discovery::get().status().announcing;
    }));
    // A second start while hosting answers true but must not open another server: both log lines
    // below still count one.
    EXPECT_TRUE(adhoc_host_start());
    EXPECT_EQ(mark.count("[adhoc] hosting a session"), 1u);
    EXPECT_EQ(mark.count("listening on TCP 27312"), 1u);

    // The announcement keeps the nickname of the start of hosting.
    settings::current().nickname = "Changed";
    const auto announcement = ask(27312);
    ASSERT_TRUE(announcement.has_value());
    EXPECT_EQ(announcement->name, "Host Name");
    EXPECT_EQ(announcement->port, 27312);

    adhoc_host_stop();
    EXPECT_FALSE(adhoc_hosting());
    EXPECT_EQ(mark.count("[adhoc] stopped hosting"), 1u);
    // Stopping twice is harmless and logs nothing more, so the count stays at one.
    adhoc_host_stop();
    EXPECT_EQ(mark.count("[adhoc] stopped hosting"), 1u);

    settings::current().host_port = 27400;
    ASSERT_TRUE(adhoc_host_start());
    EXPECT_EQ(adhoc_server_address(), "127.0.0.1:27400");
    EXPECT_EQ(adhoc_host_status().port, 27400);
}

TEST_F(HostingFacade, AFailedStartKeepsTheReason) {
    // This server takes the TCP port first, so that hosting fails for a reason the test knows.
    adhoc::Server squatter;
    adhoc::ServerConfig config;
    config.port = 27312;
    ASSERT_TRUE(squatter.start(config));
    EXPECT_FALSE(adhoc_host_start());
    EXPECT_FALSE(adhoc_hosting());
    EXPECT_EQ(adhoc_host_error(), "TCP port 27312 is in use by another program");
    // Ad hoc play is saved as switched on only by a start that succeeds.
    EXPECT_EQ(saved("network.adhoc"), std::nullopt);
    squatter.stop();
    EXPECT_TRUE(adhoc_host_start());
    EXPECT_TRUE(adhoc_host_error().empty());
}

TEST_F(HostingFacade, JoiningEndsHostingAndRemembersFiveAddresses) {
    ASSERT_TRUE(adhoc_host_start());
    const LogMark mark;
    adhoc_join("10.0.0.7");
    EXPECT_FALSE(adhoc_hosting());
    // This fails only if the announcement is still going and does not end within the wait.
    EXPECT_FALSE(adhoc::Discovery::get().status().announcing && !eventually([] {
        return !adhoc::Discovery::get().status().announcing;
    }));
    EXPECT_EQ(adhoc_server_address(), "10.0.0.7");
    EXPECT_EQ(mark.count("[adhoc] joining the session at 10.0.0.7"), 1u);
    // Joining ends the hosting without the log line that adhoc_host_stop writes.
    EXPECT_EQ(mark.count("stopped hosting"), 0u);
    for (const char* address : {"b", "c", "d", "e", "f", "10.0.0.7"}) {
        adhoc_join(address);
    }
    EXPECT_EQ(settings::current().recent, (std::vector<std::string>{"10.0.0.7", "f", "e", "d", "c"}));
    EXPECT_EQ(saved("network.recent"), "10.0.0.7,f,e,d,c");
    EXPECT_EQ(saved("network.server"), "10.0.0.7");
    EXPECT_EQ(saved("network.adhoc"), "1");

    // With the file gone, a save by the empty join would show itself by creating it.
    std::filesystem::remove(folder.path() / "settings.ini");
    adhoc_join("");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "settings.ini"));
}

TEST_F(HostingFacade, AnOverriddenServerIsStillRemembered) {
    env.set("VESK_ADHOC_SERVER", "fixed.example:27400");
    // The store is read again so that the override counts. It decides the address in use, while
    // the typed one still enters the recent list.
    settings::reset_store_for_tests();
    adhoc_join("typed");
    EXPECT_EQ(adhoc_server_address(), "fixed.example:27400");
    EXPECT_EQ(settings::current().recent, std::vector<std::string>{"typed"});
}

}  // namespace
}  // namespace adhoc_test
