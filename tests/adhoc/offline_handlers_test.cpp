// The infrastructure libraries answered as a PSP with no network: fixed
// answers, counters, errno and the PSP error, address texts, the outputs
// written, the HTML viewer's cycle and one report per name.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/adhoc/guest_fixture.h"

namespace adhoc_guest_test {
namespace {

// Guest addresses shared by the tests: 0x100 bytes for a text, 0x100 for an output block, then two
// neighbouring words.
constexpr uint32_t kText = kScratch;
constexpr uint32_t kOut = kScratch + 0x100;
constexpr uint32_t kWord = kScratch + 0x200;
constexpr uint32_t kWord2 = kScratch + 0x204;

// Calls the handlers by module and function name, as a game would, with arguments and outputs in
// guest memory.
class NetOffline : public AdhocGuestTest {
protected:
    uint32_t inet(const std::string& function, std::vector<uint32_t> args = {}) {
        return call("sceNetInet", function, std::move(args));
    }
    // Puts the text into guest memory and returns what the handler makes of it. The terminator is
    // written along with it, so a short text does not run on into the rest of a longer one from an
    // earlier case.
    uint32_t inet_addr(const std::string& text) {
        put_bytes(kText, text + std::string(1, '\0'));
        return inet("sceNetInetInetAddr", {kText});
    }
};

TEST_F(NetOffline, FixedAnswers) {
    struct Case {
        const char* module;
        const char* function;
        uint32_t result;
    };
    // Set-up calls succeed, and so do Bind and Select; calls that would need a connection fail
    // with the error of their own library.
    const Case cases[] = {
        {"sceNetInet", "sceNetInetInit", 0},
        {"sceNetInet", "sceNetInetBind", 0},
        {"sceNetInet", "sceNetInetSelect", 0},
        {"sceNetInet", "sceNetInetSend", 0xFFFFFFFF},
        {"sceNetApctl", "sceNetApctlInit", 0},
        {"sceNetApctl", "sceNetApctlGetInfo", 0x80410A04},
        {"sceNetApctl", "sceNetApctlConnect", 0x80410A04},
        {"sceNetResolver", "sceNetResolverStartNtoA", 0x80410408},
        {"sceHttp", "sceHttpInit", 0},
        {"sceHttp", "sceHttpSendRequest", 0x80431100},
        {"sceHttp", "sceHttpReadData", 0x80431100},
        {"sceSsl", "sceSslInit", 0},
        {"sceUtility", "sceUtilityLoadNetModule", 0},
    };
    // One argument list serves all the functions, whatever they take; the second and third are
    // writable guest addresses for those that treat them as pointers.
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.module, c.function, {1, kOut, kOut + 4, 0, 0}), c.result) << c.function;
    }
}

TEST_F(NetOffline, CountersNeverReset) {
    for (uint32_t expected = 1; expected <= 3; ++expected) {
        EXPECT_EQ(inet("sceNetInetSocket", {2, 1, 0}), expected);
    }
    // Templates, connections and requests draw on one HTTP counter, so they get 1, 2 and 3 rather
    // than 1 each.
    EXPECT_EQ(call("sceHttp", "sceHttpCreateTemplate", {0, 0, 0}), 1u);
    EXPECT_EQ(call("sceHttp", "sceHttpCreateConnectionWithURL", {1, 0, 0}), 2u);
    EXPECT_EQ(call("sceHttp", "sceHttpCreateRequestWithURL", {2, 0, 0}), 3u);
    // The sockets and HTTP ids handed out above do not move this counter; registering the same
    // handler twice gives two ids.
    EXPECT_EQ(call("sceNetApctl", "sceNetApctlAddHandler", {0x08900000, 0}), 1u);
    EXPECT_EQ(call("sceNetApctl", "sceNetApctlAddHandler", {0x08900000, 0}), 2u);
    EXPECT_EQ(call("sceNetResolver", "sceNetResolverCreate", {0, 0, 0}), 0u) << "no id written, none used";
    EXPECT_EQ(call("sceNetResolver", "sceNetResolverCreate", {kWord, 0, 0}), 0u);
    // The resolver returns its id through the pointer and 0 as its result. The call with a null
    // pointer took no number, so the first id written is 1.
    EXPECT_EQ(memory().load32(kWord), 1u);
    EXPECT_EQ(call("sceNetResolver", "sceNetResolverCreate", {kWord, 0, 0}), 0u);
    EXPECT_EQ(memory().load32(kWord), 2u);
}

TEST_F(NetOffline, ErrnoAndThePspError) {
    EXPECT_EQ(inet("sceNetInetGetErrno"), 0u);
    EXPECT_EQ(inet("sceNetInetGetPspError"), 0u);
    struct Case {
        const char* function;
        uint32_t error;
    };
    const Case cases[] = {
        {"sceNetInetConnect", 51}, {"sceNetInetSend", 57},   {"sceNetInetSendto", 51},
        {"sceNetInetRecv", 57},    {"sceNetInetRecvfrom", 35}, {"sceNetInetAccept", 35},
        {"sceNetInetGetpeername", 57},
    };
    for (const Case& c : cases) {
        // The errno is read twice after each failure, once plainly and once inside the PSP error,
        // so reading must not clear it. For 51 (0x33) the PSP error is 0x80410033.
        EXPECT_EQ(inet(c.function, {1, 0, 0}), 0xFFFFFFFFu) << c.function;
        EXPECT_EQ(inet("sceNetInetGetErrno"), c.error) << c.function;
        EXPECT_EQ(inet("sceNetInetGetPspError"), 0x80410000u | c.error) << c.function;
    }
    // The 57 was left by sceNetInetGetpeername, the last case in the table; a successful close
    // must not overwrite it.
    EXPECT_EQ(inet("sceNetInetClose", {1}), 0u);
    EXPECT_EQ(inet("sceNetInetGetErrno"), 57u) << "only failures change it";
}

TEST_F(NetOffline, AddressTexts) {
    struct Case {
        const char* text;
        uint32_t result;
    };
    const Case cases[] = {
        {"1.2.3.4", 0x04030201},   {"192.168.100.200", 0xC864A8C0}, {"0.0.0.0", 0},
        {"1.2.3.4x", 0xFFFFFFFF}, {"1.2.3", 0xFFFFFFFF},           {"1.2.3.256", 0xFFFFFFFF},
        {"", 0xFFFFFFFF},         {"a.b.c.d", 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inet_addr(c.text), c.result) << c.text;
    }
    EXPECT_EQ(inet("sceNetInetInetAddr", {kUnmapped}), 0xFFFFFFFFu);

    memory().copy_in(kWord, std::vector<uint8_t>{192, 168, 100, 200});
    memory().copy_in(kOut, std::vector<uint8_t>(20, 0xEE));
    // The text has 15 characters and its terminator makes 16, so a size of 16 just fits and 15 is
    // refused below. Success returns the address of the output buffer, failure 0.
    EXPECT_EQ(inet("sceNetInetInetNtop", {2, kWord, kOut, 16}), kOut);
    EXPECT_EQ(kelvane::read_cstring(memory(), kOut, 20), "192.168.100.200");
    memory().copy_in(kOut, std::vector<uint8_t>(20, 0xEE));
    EXPECT_EQ(inet("sceNetInetInetNtop", {2, kWord, kOut, 15}), 0u);
    EXPECT_EQ(memory().load8(kOut), 0xEE) << "nothing written";
    // Only one thing is wrong in each of these calls: the address family (2 is IPv4), then the
    // source address, then the destination.
    EXPECT_EQ(inet("sceNetInetInetNtop", {23, kWord, kOut, 16}), 0u);
    EXPECT_EQ(inet("sceNetInetInetNtop", {2, kUnmapped, kOut, 16}), 0u);
    EXPECT_EQ(inet("sceNetInetInetNtop", {2, kWord, kUnmapped, 16}), 0u);
}

TEST_F(NetOffline, OutputsWritten) {
    memory().store32(kWord, 0xAAAA);
    memory().store32(kWord2, 0xBBBB);
    // The option's value is given as 0 and its length as 4; the words were filled first, so both
    // must really have been written.
    EXPECT_EQ(inet("sceNetInetGetsockopt", {1, 0xFFFF, 4, kWord, kWord2}), 0u);
    EXPECT_EQ(memory().load32(kWord), 0u);
    EXPECT_EQ(memory().load32(kWord2), 4u);
    // A null or unmapped output is passed over and the call still succeeds.
    EXPECT_EQ(inet("sceNetInetGetsockopt", {1, 0xFFFF, 4, 0, kUnmapped}), 0u) << "skipped outputs";

    memory().copy_in(kOut, std::vector<uint8_t>(16, 0xEE));
    // kWord still holds the 0 written by the first sceNetInetGetsockopt call, so an incoming
    // length of 0 does not cut the address short.
    EXPECT_EQ(inet("sceNetInetGetsockname", {1, kOut, kWord}), 0u);
    std::vector<uint8_t> expected(16, 0);
    // The socket address begins with its own length, 16, and the family, 2; the other 14 bytes
    // must be zeroed over the 0xEE filling.
    expected[0] = 16;
    expected[1] = 2;
    EXPECT_EQ(bytes(kOut, 16), expected);
    EXPECT_EQ(memory().load32(kWord), 16u);

    memory().store32(kWord, 7);
    EXPECT_EQ(call("sceNetApctl", "sceNetApctlGetState", {kWord}), 0u);
    EXPECT_EQ(memory().load32(kWord), 0u);
    EXPECT_EQ(call("sceHttp", "sceHttpGetNetworkPspError", {1, kWord}), 0u);
    // The same code that sceHttpSendRequest and sceHttpReadData return.
    EXPECT_EQ(memory().load32(kWord), 0x80431100u);
    memory().store32(kWord2, 9);
    EXPECT_EQ(call("sceHttp", "sceHttpsGetSslError", {1, kWord, kWord2}), 0u);
    EXPECT_EQ(memory().load32(kWord), 0u);
    EXPECT_EQ(memory().load32(kWord2), 0u);
}

TEST_F(NetOffline, HtmlViewerCycle) {
    const auto viewer = [&](const char* function, std::vector<uint32_t> args = {}) {
        return call("sceUtility", function, std::move(args));
    };
    // The word at offset 28 of the parameters is the result; InitStart must clear it.
    memory().store32(kOut + 28, 0x1234);
    EXPECT_EQ(viewer("sceUtilityHtmlViewerInitStart", {kOut}), 0u);
    EXPECT_EQ(memory().load32(kOut + 28), 0u);
    EXPECT_EQ(viewer("sceUtilityHtmlViewerInitStart", {kOut}), 0x80110001u);
    std::vector<uint32_t> statuses;
    // Each query returns the current status and then moves it on by one, up to 3, where it stays
    // until the shutdown. After that it gives 4 once and then 0.
    for (int i = 0; i < 4; ++i) {
        statuses.push_back(viewer("sceUtilityHtmlViewerGetStatus"));
    }
    EXPECT_EQ(statuses, (std::vector<uint32_t>{1, 2, 3, 3}));
    EXPECT_EQ(viewer("sceUtilityHtmlViewerShutdownStart"), 0u);
    EXPECT_EQ(viewer("sceUtilityHtmlViewerGetStatus"), 4u);
    EXPECT_EQ(viewer("sceUtilityHtmlViewerGetStatus"), 0u);
    // Without a dialog this still answers 0, where the network-configuration dialog answers
    // 0x80110001, and the status must stay at 0.
    EXPECT_EQ(viewer("sceUtilityHtmlViewerShutdownStart"), 0u);
    EXPECT_EQ(viewer("sceUtilityHtmlViewerGetStatus"), 0u) << "no dialog to shut down";
    EXPECT_EQ(viewer("sceUtilityHtmlViewerInitStart", {0}), 0u) << "opens again";
    // Update moves the status on as a query does: from 1 to 2, which the next query returns.
    EXPECT_EQ(viewer("sceUtilityHtmlViewerUpdate"), 0u);
    EXPECT_EQ(viewer("sceUtilityHtmlViewerGetStatus"), 2u);
}

// Each name once on the error stream, however often it is called; the
// errno query never.
TEST_F(NetOffline, EachNameIsReportedOnce) {
    // Text already buffered goes out to the real error stream before the stream is pointed at the
    // file.
    std::fflush(stderr);
    const test_support::TempFolder folder;
    const std::filesystem::path log = folder / "stderr";
    // Keeps the real error stream under another descriptor, because freopen closes the one it
    // replaces.
    const int saved = ::dup(2);
    std::FILE* redirected = std::freopen(log.c_str(), "w", stderr);
    ASSERT_NE(redirected, nullptr);
    for (int i = 0; i < 3; ++i) {
        inet("sceNetInetShutdown", {1, 2});
        inet("sceNetInetGetErrno");
        call("sceHttp", "sceHttpDisableAuth", {1});
    }
    // The file must have all the text before descriptor 2 is put back, or the remainder would go
    // to the real stream and be missing below.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(log);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string err = text.str();
    // The whole text is compared, so a repeated line or one for sceNetInetGetErrno would fail, and
    // the order must be that of the first calls.
    EXPECT_EQ(err,
              "[net] sceNetInetShutdown (UNVERIFIED: no game traced yet; answered as a PSP with no network)\n"
              "[net] sceHttpDisableAuth (UNVERIFIED: no game traced yet; answered as a PSP with no network)\n");
}

}  // namespace
}  // namespace adhoc_guest_test
