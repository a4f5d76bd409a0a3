// The command words of service frames and exchange messages: the one table of their wire
// values. Senders and dispatchers name a command from here and never by its number; a reply
// carries its request's word with ReplyBit set.
#pragma once

#include <cstdint>

namespace vexa {

inline constexpr std::uint16_t ReplyBit = 0x8000;

enum class TCommandCode : std::uint16_t {
    // The reporter's statistics for the central information server, answered by its reply.
    Report = 0x0005,
    // Gateway port: a viewer's gateway list request, with the access key. A log sender takes
    // the connection and streams the rows as replies of this command (row messages).
    LogRequest = 0x0101,
    // Both ports: attach a client to a gateway (the client port's bind).
    Attach = 0x0102,
    // Both ports: one gateway's row (the client port's info).
    GatewayInfo = 0x0104,
    // Gateway port: number, Use and Ver of every row, with the access key.
    GatewayList = 0x0106,
    // Both ports: close a gateway and mark its row (the client port's delete).
    CloseGateway = 0x0107,
    // Both ports: a page of the gateway list (the client port's list).
    StatePage = 0x0110,
    // Gateway port: a page with signal class, UDP flag and operator.
    ExtendedStatePage = 0x0111,
    // Both ports: the sender is done; the server closes the connection.
    Close = 0xFFFE,
    // The viewer's ping and the reporter's keep-alive share the word; neither is answered.
    Ping = 0xFFFF,
    KeepAlive = 0xFFFF,
};

constexpr std::uint16_t CommandWord(TCommandCode code) {
    return static_cast<std::uint16_t>(code);
}

constexpr std::uint16_t ReplyWord(TCommandCode code) {
    return static_cast<std::uint16_t>(CommandWord(code) | ReplyBit);
}

} // namespace vexa
