// Answers to gateway identifications and UDP acknowledgements. The bytes are built by pure
// functions; the senders only add the locks, one non-blocking send and the data log.
#include "server/registration/gateway_answers.h"

#include "common/gateway_packets.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/text_format.h"
#include "server/net/taps.h"
#include "server/relay/connection_output.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <cerrno>
#include <mutex>
#include <string_view>
#include <sys/socket.h>

namespace vexa {
namespace {

constexpr std::string_view FixedAnswerText = "serverrm";
constexpr std::size_t FixedAnswerSize = 20;

std::uint8_t ByteOf(std::span<const std::uint8_t> block, std::size_t at) {
    return at < block.size() ? block[at] : 0;
}

bool WantsTime(const TGateIdent& ident, std::span<const std::uint8_t> block) {
    const int kind = ident.Kind;
    if (kind != 12 && (kind < 14 || kind > 19)) {
        return false;
    }
    if (kind == 14 || kind == 16 || kind == 17 || kind == 18) {
        return true;
    }
    if (ByteOf(block, 8) & 0x10) {
        return true;
    }
    return (kind == 15 || kind == 19) && (ByteOf(block, 10) & 0x10);
}

// These answers are sent from threads that hold TablesLock: a send must never wait for a
// peer that stopped reading. Over TCP they go through the connection's output queue (a
// fresh connection has room for them, but nothing may ever be cut short); a datagram is sent
// once.
void SendNow(int fd, std::span<const std::uint8_t> bytes, const sockaddr_in* to) {
    if (!to) {
        (void)SendToPeer(TPeerKind::Gateway, fd, bytes);
        return;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr*>(to), sizeof *to);
        if (sent >= 0 || errno != EINTR) {
            return;
        }
    }
}

// One send under SendLock, then the data log. The log records what the server answered even
// when the send failed: a failed answer is not reported anywhere else.
void SendAndLog(int fd, std::span<const std::uint8_t> bytes, const sockaddr_in* to,
                std::int64_t idd) {
    if (!IsSocket(fd) || bytes.empty()) {
        return;
    }
    std::lock_guard sendGuard(SendLock);
    SendNow(fd, bytes, to);
    if (IsLoggedGateway(static_cast<std::uint64_t>(idd))) {
        (void)SendFileLog(bytes, static_cast<std::uint64_t>(idd), DirectionToGateway, bytes.size());
    }
}

} // namespace

std::vector<std::uint8_t> BuildGatewayAnswer(const TGateIdent& ident,
                                             std::span<const std::uint8_t> block, TDateTime now) {
    const int kind = ident.Kind;
    if (WantsTime(ident, block)) {
        // Kinds 12 and 17 number their own packets by decimal reading, yet their time
        // answer has always carried the raw number and the gateways in the field expect
        // it that way.
        const bool decimal = kind == 15 || kind == 18;
        const std::uint32_t number = decimal ? PacketNumberOfIdd(15, ident.Number)
                                             : static_cast<std::uint32_t>(ident.Number);
        const std::uint8_t command = kind == 18 ? Kind18TimeAnswerCommand : TimeAnswerCommand;
        const auto reply = BuildTimeReply(number, command, now);
        return {reply.begin(), reply.end()};
    }
    if (kind == 21) {
        std::vector<std::uint8_t> answer(FixedAnswerSize, 0);
        std::copy(FixedAnswerText.begin(), FixedAnswerText.end(), answer.begin());
        return answer;
    }
    if (kind == 31) {
        const TCalendar c = DecodeDateTime(now);
        const std::string text = StrFormat("%04d%02d%02d%02d%02d%02d,MOD=DAT,\r", c.Year, c.Month,
                                           c.Day, c.Hour, c.Minute, c.Second);
        return {text.begin(), text.end()};
    }
    return {};
}

void AnswerGateway(int slot, std::span<const std::uint8_t> block, const TGateIdent& ident) {
    if (slot < 0 || slot >= InSlotTotal) {
        return;
    }
    const auto answer = BuildGatewayAnswer(ident, block, Now());
    SendAndLog(SocketsIn[static_cast<std::size_t>(slot)].Sockets, answer, nullptr, ident.Number);
}

void SendUdpAck(std::int64_t idd, const sockaddr_in& to) {
    const auto ack = BuildUdpAck(idd);
    SendAndLog(SockUDP.load(), ack, &to, idd);
}

} // namespace vexa
