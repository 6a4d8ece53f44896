/*
 * Turns matchmaking and relay records into bytes and reads fields back out of them. The wire
 * functions append one field to a string or decode one at an offset, with integers stored low byte
 * first whatever the host's order. The ctl and relay builders call them in field order, so the
 * order of those calls is the record layout, and their widths must add up to the size constants in
 * the header.
 */
#include "adhoc/wire.h"

#include <algorithm>

namespace kelvane::adhoc {

namespace wire {

void put32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

void put16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put_mac(Bytes& out, const Mac& mac) { out.append(reinterpret_cast<const char*>(mac.data()), mac.size()); }

// Text that fills the width gets no terminating zero; get_text copes by stopping at the end of the
// field.
void put_text(Bytes& out, std::string_view text, size_t width) {
    const size_t used = std::min(text.size(), width);
    out.append(text.data(), used);
    out.append(width - used, '\0');
}

uint32_t get32(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        // The cast to an unsigned byte matters where char is signed: a byte of 0x80 or more would
        // otherwise extend its sign over the higher bits.
        value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return value;
}

uint16_t get16(std::string_view bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

Mac get_mac(std::string_view bytes, size_t at) {
    Mac mac{};
    for (size_t i = 0; i < mac.size(); ++i) {
        mac[i] = static_cast<uint8_t>(bytes[at + i]);
    }
    return mac;
}

std::string get_text(std::string_view bytes, size_t at, size_t width) {
    const std::string_view field = bytes.substr(at, width);
    return std::string(field.substr(0, field.find('\0')));
}

}  // namespace wire

namespace ctl {

// The nickname is cut to 127 bytes so that its 128-byte field ends in a zero, while a product code
// may fill all 9 bytes. The total is 1 + 6 + 128 + 9 = 144.
Bytes login(const Mac& mac, std::string_view nickname, std::string_view product_code) {
    Bytes out(1, static_cast<char>(kLogin));
    wire::put_mac(out, mac);
    wire::put_text(out, nickname.substr(0, kNicknameMax), kNicknameWidth);
    wire::put_text(out, product_code, kProductWidth);
    return out;
}

Bytes connect(std::string_view group) {
    Bytes out(1, static_cast<char>(kConnect));
    wire::put_text(out, group, kGroupWidth);
    return out;
}

Bytes server_notice(std::string_view text) {
    Bytes out(1, static_cast<char>(kChat));
    wire::put_text(out, text.substr(0, kChatWidth - 1), kChatWidth);
    wire::put_text(out, {}, kNicknameWidth);
    return out;
}

std::optional<std::string> server_notice_text(std::string_view chat_record) {
    // The size is tested first so that the index, the first byte of the sender's name, lies inside
    // the record.
    if (chat_record.size() < kServerChatSize || chat_record[1 + kChatWidth] != '\0') {
        return std::nullopt;
    }
    return wire::get_text(chat_record, 1, kChatWidth);
}

size_t server_message_size(uint8_t opcode) {
    static constexpr size_t sizes[8] = {1, 0, kConnectPeerSize, kDisconnectPeerSize, kScanResultSize, 1,
                                        kConnectBssidSize, kServerChatSize};
    return opcode < 8 ? sizes[opcode] : 0;
}

// Sizes depend on direction: opcode 2 is 9 bytes from a client but 139 from the server.
size_t client_message_size(uint8_t opcode) {
    static constexpr size_t sizes[8] = {1, kLoginSize, kConnectSize, 1, 1, 0, 0, kClientChatSize};
    return opcode < 8 ? sizes[opcode] : 0;
}

}  // namespace ctl

namespace relay {

// The zero fields put the ports at offsets 12 and 22 of the 24 bytes.
Bytes init(InitType type, const Mac& mac, uint16_t port, const Mac& peer_mac, uint16_t peer_port) {
    Bytes out;
    wire::put32(out, static_cast<uint32_t>(type));
    wire::put_mac(out, mac);
    wire::put16(out, 0);
    wire::put16(out, port);
    wire::put_mac(out, peer_mac);
    wire::put16(out, 0);
    wire::put16(out, peer_port);
    return out;
}

Bytes pdp_header(const Mac& mac, uint16_t port, uint32_t length) {
    Bytes out;
    wire::put_mac(out, mac);
    wire::put16(out, 0);
    wire::put16(out, port);
    wire::put32(out, length);
    return out;
}

Bytes ptp_notice(const Mac& mac, uint16_t port) {
    Bytes out;
    wire::put_mac(out, mac);
    wire::put16(out, 0);
    wire::put16(out, port);
    return out;
}

}  // namespace relay

}  // namespace kelvane::adhoc
