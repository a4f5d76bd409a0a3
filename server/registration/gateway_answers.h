// The answers some gateway kinds expect to their identification (time, a fixed
// acknowledgement, a clock command) and the acknowledgement of UDP datagrams. Sends never
// block and never raise SIGPIPE; a failed send is dropped, not retried.
#pragma once

#include "platform/datetime.h"
#include "server/registration/identify_gateway.h"

#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <vector>

namespace vexa {

// The answer a freshly identified gateway gets (empty: none). Kinds 14, 16, 17 and 18 always
// get the 18-byte time answer, kinds 12 and 14 to 19 also when bit 0x10 of byte 8 of the
// block is set, kinds 15 and 19 also when bit 0x10 of byte 10 is; its number is the decimal
// reading for kinds 15 and 18 and the raw number for the others, its command 0x20 (0x00 for
// kind 18). Kind 21 gets "serverrm" and 12 zero bytes, kind 31 "YYYYMMDDhhmmss,MOD=DAT,\r".
// Bytes of the block that are not there count as 0.
std::vector<std::uint8_t> BuildGatewayAnswer(const TGateIdent& ident,
                                             std::span<const std::uint8_t> block, TDateTime now);

// Sends the answer on SocketsIn[slot].Sockets under SendLock and writes it to the data log
// (direction 1) when ident's gateway is the logged one. TablesLock is held by the caller;
// lock order TablesLock -> SendLock -> DataLogLock.
void AnswerGateway(int slot, std::span<const std::uint8_t> block, const TGateIdent& ident);

// Sends the UDP acknowledgement for idd to `to` on SockUDP (non-blocking, under SendLock)
// and writes it to the data log when idd is the logged gateway. Nothing is sent while there
// is no UDP socket.
void SendUdpAck(std::int64_t idd, const sockaddr_in& to);

} // namespace vexa
