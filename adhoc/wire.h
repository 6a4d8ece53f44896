// The bytes of the matchmaking link and of relay links, for both ends:
// fixed-size matchmaking messages framed by their opcode, and the relay's
// init record, datagram header, stream notice and stream block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adhoc/address.h"

namespace kelvane::adhoc {

using Bytes = std::string;

// The most players in one group: the most an ad hoc game of the console
// takes. The server admits no more to a group, and a client shares its
// relay budget among at most this many senders whatever the server
// announces.
inline constexpr size_t kMaxGroupMembers = 16;

namespace wire {

void put32(Bytes& out, uint32_t value);
void put16(Bytes& out, uint16_t value);
void put_mac(Bytes& out, const Mac& mac);
// The first `width` bytes of the text at most, zero-filled to `width`.
void put_text(Bytes& out, std::string_view text, size_t width);

// Readers of a field at an offset the caller has checked lies inside.
uint32_t get32(std::string_view bytes, size_t at);
uint16_t get16(std::string_view bytes, size_t at);
Mac get_mac(std::string_view bytes, size_t at);
// The bytes up to the first zero or the end of the field.
std::string get_text(std::string_view bytes, size_t at, size_t width);

}  // namespace wire

namespace ctl {

// Client to server.
inline constexpr uint8_t kPing = 0;
inline constexpr uint8_t kLogin = 1;
inline constexpr uint8_t kConnect = 2;
inline constexpr uint8_t kDisconnect = 3;
inline constexpr uint8_t kScan = 4;
inline constexpr uint8_t kChat = 7;
// Server to client.
inline constexpr uint8_t kConnectPeer = 2;
inline constexpr uint8_t kDisconnectPeer = 3;
inline constexpr uint8_t kScanResult = 4;
inline constexpr uint8_t kScanComplete = 5;
inline constexpr uint8_t kConnectBssid = 6;

inline constexpr size_t kNicknameWidth = 128;
inline constexpr size_t kNicknameMax = 127;
inline constexpr size_t kGroupWidth = 8;
inline constexpr size_t kProductWidth = 9;
inline constexpr size_t kChatWidth = 64;

inline constexpr size_t kLoginSize = 144;
inline constexpr size_t kConnectSize = 9;
inline constexpr size_t kClientChatSize = 65;
inline constexpr size_t kConnectPeerSize = 139;
inline constexpr size_t kDisconnectPeerSize = 5;
inline constexpr size_t kScanResultSize = 15;
inline constexpr size_t kConnectBssidSize = 7;
inline constexpr size_t kServerChatSize = 193;
// The most matchmaking bytes a server of ours lets reach one member in any
// second, whatever the other members send; a client reads more than this in
// a second, so an honest member never falls behind and is never the one the
// server drops for not reading.
inline constexpr size_t kMostMatchmakingBytesPerMemberPerSecond = 128 * 1024;

// What the server itself tells a client: a chat record whose sender's name
// is empty, which no player's chat carries (a player without a nickname is
// named by its MAC). A client that does not know it traces it and drops it,
// as any chat. A server of ours sends one before it closes a connection it
// refuses, and one when a group is full; and it answers a login it takes
// with a ping, so that a client knows it is in.
Bytes server_notice(std::string_view text);
// The text of a server notice; nothing for a player's chat.
std::optional<std::string> server_notice_text(std::string_view chat_record);
// The notice for a connect to a group that holds the most members; the
// group's name follows.
inline constexpr std::string_view kGroupFullNotice = "the group is full: ";

Bytes login(const Mac& mac, std::string_view nickname, std::string_view product_code);
Bytes connect(std::string_view group);
inline Bytes ping() { return Bytes(1, static_cast<char>(kPing)); }
inline Bytes disconnect() { return Bytes(1, static_cast<char>(kDisconnect)); }
inline Bytes scan() { return Bytes(1, static_cast<char>(kScan)); }

// Size of a server message by its opcode; 0 for an opcode a server never
// sends (1, and everything above 7).
size_t server_message_size(uint8_t opcode);
// Size of a client message by its opcode; 0 for one a client never sends.
size_t client_message_size(uint8_t opcode);

}  // namespace ctl

namespace relay {

enum class InitType : uint32_t { Pdp = 0, PtpListen = 1, PtpConnect = 2, PtpAccept = 3 };

inline constexpr size_t kInitSize = 24;
inline constexpr size_t kPdpHeaderSize = 14;
inline constexpr size_t kNoticeSize = 10;
inline constexpr size_t kBlockHeaderSize = 4;
// Largest payloads a reader takes before it calls the link broken.
inline constexpr uint32_t kMaxDatagram = 20480;
inline constexpr uint32_t kMaxBlock = 102400;
// Largest a writer of this client puts in one record.
inline constexpr uint32_t kMaxSentDatagram = 10240;
inline constexpr uint32_t kMaxSentBlock = 51200;

Bytes init(InitType type, const Mac& mac, uint16_t port, const Mac& peer_mac, uint16_t peer_port);
Bytes pdp_header(const Mac& mac, uint16_t port, uint32_t length);
Bytes ptp_notice(const Mac& mac, uint16_t port);

}  // namespace relay

}  // namespace kelvane::adhoc
