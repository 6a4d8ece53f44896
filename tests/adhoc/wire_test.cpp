/*
 * Checks the byte layouts of the matchmaking and relay messages, and what the client makes of the
 * matchmaking ones it receives. The layout tests build a message with the ctl or relay functions
 * and read it back at literal offsets, so a field that moves is noticed even if writer and reader
 * move together. The receiver tests put raw bytes into the input buffer of a fresh ClientState,
 * call handle_ctl_input and look at the peers, scan results, events and errors it leaves behind.
 */
#include "adhoc/wire.h"

#include <gtest/gtest.h>

#include "adhoc/client_state.h"

namespace {

using namespace kelvane::adhoc;

const Mac kMac = {0x02, 0x1A, 0xFF, 0x00, 0x3C, 0xB4};

TEST(MatchmakingWire, LoginCutsTheNicknameSoItsFieldEndsWithAZero) {
    struct Case {
        size_t nickname_length;
        size_t kept;
    };
    // The nickname field covers bytes 7 to 134. A name of 200 is cut to 127, which leaves byte 134
    // as the zero; 127 is the longest name kept whole. The nine-character code follows at 135, so
    // the message has 1 + 6 + 128 + 9 = 144 bytes.
    for (const Case& c : {Case{200, 127}, Case{127, 127}, Case{5, 5}, Case{0, 0}}) {
        const Bytes message = ctl::login(kMac, std::string(c.nickname_length, 'n'), "QRZX31740");
        ASSERT_EQ(message.size(), ctl::kLoginSize);
        EXPECT_EQ(message[0], 1);
        EXPECT_EQ(wire::get_mac(message, 1), kMac);
        EXPECT_EQ(wire::get_text(message, 7, 128), std::string(c.kept, 'n'));
        EXPECT_EQ(message[7 + c.kept], '\0') << c.nickname_length;
        EXPECT_EQ(message.substr(135, 9), "QRZX31740");
    }
}

// Unlike the nickname, a group name may fill its field without a closing zero, so a reader has to
// stop at the width of 8.
TEST(MatchmakingWire, ConnectFillsOrPadsTheGroupName) {
    const Bytes full = ctl::connect("ABCDEFGHIJ");
    ASSERT_EQ(full.size(), ctl::kConnectSize);
    EXPECT_EQ(full.substr(1), "ABCDEFGH");
    EXPECT_EQ(wire::get_text(full, 1, 8), "ABCDEFGH");
    const Bytes two = ctl::connect("AB");
    // The literal is split because "\x02AB" would be read as one long hex escape. The explicit
    // length of 9 keeps the padding zeros, at which a plain C string would end.
    EXPECT_EQ(two, Bytes("\x02" "AB\0\0\0\0\0\0", 9));
    EXPECT_EQ(ctl::ping(), Bytes(1, '\0'));
    EXPECT_EQ(ctl::disconnect(), Bytes(1, '\3'));
    EXPECT_EQ(ctl::scan(), Bytes(1, '\4'));
}

// A size of 0 marks an opcode that is not a message in that direction: 1 is the client's login and
// has no server form.
TEST(MatchmakingWire, MessageSizesByOpcode) {
    // Each size counts the opcode byte: 139 is 1 + 128 + 6 + 4 for a peer, 15 is 1 + 8 + 6 for a
    // scan result, 193 is 1 + 64 + 128 for a chat with its sender.
    const size_t server[] = {1, 0, 139, 5, 15, 1, 7, 193};
    const size_t client[] = {1, 144, 9, 1, 1, 0, 0, 65};
    for (uint8_t op = 0; op < 8; ++op) {
        EXPECT_EQ(ctl::server_message_size(op), server[op]);
        EXPECT_EQ(ctl::client_message_size(op), client[op]);
    }
    // The counter is an int because a uint8_t wraps from 255 to 0 and would never end the loop.
    for (int op = 8; op < 256; ++op) {
        EXPECT_EQ(ctl::server_message_size(static_cast<uint8_t>(op)), 0u);
    }
}

TEST(RelayWire, RecordsHaveTheirFixedLayouts) {
    const Mac peer = {1, 2, 3, 4, 5, 6};
    // Two zero bytes follow each address, so the ports stand at 12 and 22 rather than directly
    // after the addresses at 4 and 14.
    const Bytes init = relay::init(relay::InitType::PtpAccept, kMac, 0x1234, peer, 0xBEEF);
    ASSERT_EQ(init.size(), relay::kInitSize);
    EXPECT_EQ(wire::get32(init, 0), 3u);
    EXPECT_EQ(wire::get_mac(init, 4), kMac);
    EXPECT_EQ(wire::get16(init, 10), 0);
    EXPECT_EQ(wire::get16(init, 12), 0x1234);
    EXPECT_EQ(wire::get_mac(init, 14), peer);
    EXPECT_EQ(wire::get16(init, 20), 0);
    EXPECT_EQ(wire::get16(init, 22), 0xBEEF);
    // 70000 does not fit in 16 bits, so reading it back shows that the length takes four bytes.
    const Bytes header = relay::pdp_header(kMac, 309, 70000);
    ASSERT_EQ(header.size(), relay::kPdpHeaderSize);
    EXPECT_EQ(wire::get16(header, 8), 309);
    EXPECT_EQ(wire::get32(header, 10), 70000u);
    // The port comes after the same two zero bytes, low byte first: 7 is written as 07 00.
    EXPECT_EQ(relay::ptp_notice(kMac, 7), Bytes("\x02\x1a\xff\x00\x3c\xb4\0\0\x07\0", 10));
}

// One message of each of six kinds, 354 bytes in all. The peer added with the value 41 is removed
// again by the later message that carries 41, so a correct reader ends with no peers and one scan
// result.
Bytes server_stream() {
    Bytes out;
    Bytes peer(1, 2);
    wire::put_text(peer, "alice", 128);
    wire::put_mac(peer, Mac{2, 0, 0, 0, 0, 9});
    wire::put32(peer, 41);
    out += peer;
    Bytes result(1, 4);
    wire::put_text(result, "GROUP001", 8);
    wire::put_mac(result, Mac{2, 0, 0, 0, 0, 9});
    out += result;
    out += Bytes(1, 5);
    Bytes chat(1, 7);
    chat.append(192, 'c');
    out += chat;
    Bytes gone(1, 3);
    wire::put32(gone, 41);
    out += gone;
    out += Bytes(1, 0);
    return out;
}

// The receiver of the matchmaking link reads the same messages however
// the stream is cut.
TEST(MatchmakingWire, ReceiverReadsAStreamSplitAtEveryOffset) {
    const Bytes stream = server_stream();
    // Both ends are included: a cut at 0 starts with an empty buffer, and a cut at 354 leaves
    // nothing for the second call. The single ScanComplete expected below also shows that no
    // message is handled twice.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        ClientState state;
        state.identity.mac = {2, 0, 0, 0, 0, 1};
        state.scan_pending = true;
        state.ctl.input = stream.substr(0, cut);
        state.handle_ctl_input(1);
        state.ctl.input += stream.substr(cut);
        state.handle_ctl_input(2);
        EXPECT_TRUE(state.ctl.input.empty()) << cut;
        EXPECT_TRUE(state.peers.empty()) << cut;
        ASSERT_EQ(state.last_scan.size(), 1u) << cut;
        EXPECT_EQ(state.last_scan[0].name, "GROUP001");
        EXPECT_EQ(state.events, std::vector<CtlEvent>{CtlEvent::ScanComplete});
    }
}

TEST(MatchmakingWire, TwoMessagesAndAPartialThirdLeaveThePartBuffered) {
    ClientState state;
    Bytes peer(1, 2);
    wire::put_text(peer, "bob", 128);
    wire::put_mac(peer, Mac{2, 0, 0, 0, 0, 7});
    wire::put32(peer, 5);
    Bytes gone(1, 3);
    wire::put32(gone, 99);
    // A scan result needs 15 bytes and only 3 are here, so they must wait untouched. The removal
    // of 99 matches no peer, and bob, added with 5, stays.
    state.ctl.input = peer + gone + Bytes("\x04GR", 3);
    state.handle_ctl_input(1);
    EXPECT_EQ(state.ctl.input, Bytes("\x04GR", 3));
    EXPECT_EQ(state.peers.size(), 1u);
}

TEST(MatchmakingWire, UnknownOpcodesAreAProtocolError) {
    for (int opcode : {1, 8, 200, 255}) {
        ClientState state;
        state.identity.server = "x";
        state.running = true;
        // With no known size the receiver cannot tell where the next message starts. The buffer
        // must end up empty even though 200 bytes follow the bad opcode.
        state.ctl.input = Bytes(1, static_cast<char>(opcode)) + Bytes(200, '\0');
        state.handle_ctl_input(1);
        EXPECT_TRUE(state.ctl.input.empty());
        EXPECT_EQ(state.last_error, "protocol error") << opcode;
        EXPECT_EQ(state.backoff_ms, 500u);
    }
}

TEST(MatchmakingWire, ServerNoticesAreChatsWithoutASender) {
    const Bytes notice = ctl::server_notice("the group is full: ROOM");
    ASSERT_EQ(notice.size(), ctl::kServerChatSize);
    EXPECT_EQ(notice[0], static_cast<char>(ctl::kChat));
    EXPECT_EQ(ctl::server_notice_text(notice), std::optional<std::string>("the group is full: ROOM"));
    // Cut so that the field ends with a zero, as every chat of the server.
    EXPECT_EQ(ctl::server_notice_text(ctl::server_notice(std::string(100, 'x'))), std::string(63, 'x'));
    // A player's chat names its sender: not a notice.
    Bytes chat(1, static_cast<char>(ctl::kChat));
    wire::put_text(chat, "hello", ctl::kChatWidth);
    wire::put_text(chat, "bob", ctl::kNicknameWidth);
    EXPECT_FALSE(ctl::server_notice_text(chat));
    // 70 bytes are less than the 193 of a whole chat, so this is no notice either.
    EXPECT_FALSE(ctl::server_notice_text(chat.substr(0, 70)));
}

// What the client makes of a notice, by where it stands: before the login
// is answered it is a refusal; a full group fails only the join that waits
// for it.
TEST(MatchmakingWire, TheClientTakesANoticeForWhatItAnswers) {
    struct Case {
        const char* what;
        bool confirmed;
        const char* requested;
        const char* notice;
        const char* refusal;
        std::vector<CtlEvent> events;
        bool still_requested;
    };
    const Case cases[] = {
        {"refused login", false, nullptr, "too many players from your address (8)",
         "too many players from your address (8)", {}, false},
        {"full group waited for", true, "ROOM", "the group is full: ROOM", "", {CtlEvent::Failed}, false},
        {"a long name is cut on the wire", true, "LONGROOMNAME", "the group is full: LONGROOM", "",
         {CtlEvent::Failed}, false},
        {"full group asked for earlier", true, "OTHER", "the group is full: ROOM", "", {}, true},
        {"anything else after the login", true, "ROOM", "welcome", "", {}, true},
    };
    for (const Case& c : cases) {
        ClientState state;
        state.identity.server = "x";
        state.running = true;
        state.logged_in = true;
        state.login_confirmed = c.confirmed;
        // A join that waits consists of the requested name and its start; with a null name no join
        // is pending.
        if (c.requested != nullptr) {
            state.requested_group = c.requested;
            state.join_started = 1;
        }
        state.ctl.input = ctl::server_notice(c.notice);
        state.handle_ctl_input(2);
        EXPECT_TRUE(state.ctl.input.empty()) << c.what;
        EXPECT_EQ(state.refusal, c.refusal) << c.what;
        EXPECT_EQ(state.login_confirmed, c.confirmed) << c.what << ": a notice is no answer to the login";
        // Failed is expected only if the group in the notice is the requested name cut to 8
        // characters: LONGROOMNAME matches LONGROOM, while OTHER does not match ROOM and keeps
        // waiting.
        EXPECT_EQ(state.events, c.events) << c.what;
        EXPECT_EQ(state.requested_group.has_value(), c.still_requested) << c.what;
    }
}

}  // namespace
