/*
 * Serves client connections for the relay loop. Each readable client slot is read into Buffer and
 * handled in one of three ways: framed table queries are answered through the client query
 * builders; the first unframed or Attach message on a handshake slot binds the client to a gateway
 * slot or answers a type query; and later data is relayed to the bound gateway, wrapped to the
 * gateway's version unless it is transparent. State is shared through the SocketsOut, SocketsIn
 * and RegTable tables, and InitOutSocket frees a slot. NextCheck and Expire give each slot its
 * deadline.
 */
#include "server/relay/client_side_relay.h"

#include "common/command_codes.h"
#include "common/frame_codec.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/server_state.h"
#include "server/core/settings.h"
#include "server/net/taps.h"
#include "server/relay/client_queries.h"
#include "server/relay/client_wrapping.h"
#include "server/relay/connection_output.h"
#include "server/relay/gateway_slots.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

namespace vexa {
namespace {

// These are stored in IDD once a framed query or a type query has been answered. IsUnbound treats
// them like 0, so such a client is never relayed and gets the short grace.
constexpr std::int64_t QueryServed = 0xFFFFFFFE;
constexpr std::int64_t TypeQueryServed = 0xFFFFFFFD;

// This is checked after each step that might have freed or reused the slot; its result tells the
// caller whether to keep reading this descriptor.
bool IsServed(const TSocketsOut& client, int fd) {
    return client.Use && client.Sockets == fd && IsSocket(fd);
}

// Unbound states: nothing useful yet, or a query answered.
bool IsUnbound(std::int64_t idd) {
    return idd == 0 || idd == QueryServed || idd == TypeQueryServed;
}

int FirstGatewayOf(std::int64_t idd) {
    const int slot = FirstInSlotOfIDD(idd);
    // A result of InSlotCount or more means no gateway, and it is reported as -1.
    return slot < InSlotCount ? slot : -1;
}

void ClearRowClient(std::int64_t idd) {
    // Numbers at or below 0 name no row and are skipped; otherwise the first matching row loses
    // its client fields and is marked changed.
    if (idd <= 0) {
        return;
    }
    if (const int row = FirstRowOfIDD(idd); row > 0) {
        TGateDesc& desc = RegTable[row];
        desc.ClientName.Clear();
        desc.ClientIP.Clear();
        desc.ClientConnectTime = 0;
        desc.ClientUseTime = 0;
        desc.Change = 1;
    }
}

void ReplyFramed(int fd, const std::string& address, std::uint16_t command,
                 std::span<const std::uint8_t> data) {
    // The reply goes back to the address the request came from, with the server's IP and the
    // request's own command word. The send result is not checked.
    const auto frame = EncodeFrame(address, ServerIP(), command, data);
    (void)SendToPeer(TPeerKind::Client, fd, frame);
}

} // namespace

bool TClientSideRelay::Holds(int slot, int fd) const {
    return IsServed(SocketsOut[slot], fd);
}

int TClientSideRelay::DescriptorOf(int slot) const {
    return SocketsOut[slot].Sockets;
}

void TClientSideRelay::Failed(int slot) {
    InitOutSocket(slot);
}

// Unbound clients and answered queries go 3 seconds after their deadline was last set;
// every client goes once its deadline has passed.
TDateTime TClientSideRelay::NextCheck(int slot) const {
    const TSocketsOut& client = SocketsOut[slot];
    if (IsUnbound(client.IDD)) {
        // For example, with ClientTimeOut 30 the check falls 27 seconds before TimeOut, which is 3
        // seconds after it was last set. The min keeps the check no later than TimeOut when the
        // setting is below 3.
        return std::min(client.TimeOut, client.TimeOut - SecondsToDays(ClientTimeOut.load() - 3));
    }
    return client.TimeOut;
}

bool TClientSideRelay::Expire(int slot, TDateTime now) {
    // The deadline itself still counts as in time; only a later `now` frees the slot.
    if (now <= NextCheck(slot)) {
        return false;
    }
    InitOutSocket(slot);
    return true;
}

// The unbound clients' grace follows the client timeout setting.
bool TClientSideRelay::DeadlineRulesChanged() {
    // Returns true once for each new ClientTimeOut value, comparing it with the value seen last.
    const int seen = ClientTimeOut.load();
    if (seen == SeenClientTimeOut) {
        return false;
    }
    SeenClientTimeOut = seen;
    return true;
}

// Returns true while the slot still holds fd and should be read again, and false once the slot has
// been freed or parked to wait for output room.
bool TClientSideRelay::Serve(int slot, int fd) {
    TSocketsOut& client = SocketsOut[slot];
    // While the server holds too much for slow readers, nobody is read from.
    if (OutputOverLimit()) {
        WaitForRoom(-1, TPeerKind::Client, slot, fd);
        return false;
    }
    const std::span<std::uint8_t> room = ReadSpan(Buffer);
    const long n = ReceiveBytes(fd, room);
    NoteRead(n, room.size());
    if (n < 1) {
        // A read of 0 bytes is passed on as error 0 and judged by IsConnectionGone like a real
        // error; any error not judged gone keeps the slot and its row as they are.
        const int error = n == 0 ? 0 : errno;
        if (!IsConnectionGone(error)) {
            return true;
        }
        ClearRowClient(client.IDD);
        InitOutSocket(slot);
        NoteChange();
        return false;
    }
    CountBytesOut(static_cast<std::uint32_t>(n));
    // Only a nonzero IDD refreshes the deadline, so a client that never bound keeps its first
    // deadline, while the query sentinels do refresh it.
    if (client.IDD != 0) {
        client.TimeOut = Now() + SecondsToDays(ClientTimeOut.load());
    }
    const std::span<const std::uint8_t> block(Buffer.data(), static_cast<std::size_t>(n));

    const TDecodedFrame frame = DecodeFrame(block);
    // Attach frames fall through to the handshake path, so a framed bind is handled like an
    // unframed one.
    if (frame.Valid && frame.Command != CommandWord(TCommandCode::Attach)) {
        return ServeFrame(slot, frame);
    }
    if (client.Handshake) {
        const TBindingRequest request =
            frame.Valid ? DecodeFramedBind(frame.Data) : DecodeBindingMessage(block);
        // Framed or not, the type query names its gateway in the four bytes after the
        // query number.
        if (request.Number == TypeQueryNumber) {
            TypeQuery(slot, request);
        } else {
            Bind(slot, request, frame.Valid ? &frame : nullptr);
        }
        NoteChange();
        return IsServed(client, fd);
    }
    // After the handshake, data from an unbound client is read and dropped.
    if (!IsUnbound(client.IDD)) {
        // Relay returns the gateway's descriptor when the send was congested, and the client is
        // parked until that descriptor has room.
        if (const int congested = Relay(slot, block); congested >= 0 && IsServed(client, fd)) {
            WaitForRoom(congested, TPeerKind::Client, slot, fd);
            return false;
        }
    }
    return IsServed(client, fd);
}

bool TClientSideRelay::ServeFrame(int slot, const TDecodedFrame& frame) {
    TSocketsOut& client = SocketsOut[slot];
    std::optional<std::vector<std::uint8_t>> reply;
    // Only these three queries are answered. Close frees the slot, and any other command frees it
    // as well.
    switch (static_cast<TCommandCode>(frame.Command)) {
    case TCommandCode::GatewayInfo:
        reply = InfoReply(frame.Data);
        break;
    case TCommandCode::CloseGateway:
        reply = DeleteReply(frame.Data);
        break;
    case TCommandCode::StatePage:
        reply = ListReply(frame.Data);
        break;
    case TCommandCode::Close:
        InitOutSocket(slot);
        TabChanged.store(true);
        return false;
    default:
        InitOutSocket(slot);
        NoteChange();
        return false;
    }
    // Short data gives no reply and leaves the slot as it was. After an answer the slot carries
    // QueryServed, so it is never relayed and expires after the short grace.
    if (reply) {
        ReplyFramed(client.Sockets, frame.Address, frame.Command, *reply);
        client.IDD = QueryServed;
        client.Handshake = false;
        client.Use = true;
        client.ConnectTime = Now();
        client.ClientIP.Assign(frame.Address);
    }
    return true;
}

void TClientSideRelay::TypeQuery(int slot, const TBindingRequest& request) {
    TSocketsOut& client = SocketsOut[slot];
    const int gate = FirstGatewayOf(request.QueryNumber);
    // Only the low 16 bits of Ver go out, low byte first; Ver 12 gives 0x0C, 0x00. An unknown
    // gateway gives 0, 0.
    const std::int32_t ver = gate >= 0 ? SocketsIn[gate].Ver : 0;
    const std::uint8_t reply[2] = {static_cast<std::uint8_t>(ver),
                                   static_cast<std::uint8_t>(ver >> 8)};
    (void)SendToPeer(TPeerKind::Client, client.Sockets, reply);
    client.IDD = TypeQueryServed;
    client.Handshake = false;
}

void TClientSideRelay::Bind(int slot, const TBindingRequest& request, const TDecodedFrame* framed) {
    TSocketsOut& client = SocketsOut[slot];
    const std::int64_t number = request.Number;
    if (number > 0) {
        // A new client displaces the previous client of that gateway.
        if (const int other = FirstOutSlotOfIDD(number, slot); other >= 0 && other < OutSlotCount) {
            InitOutSocket(other);
        }
    }
    client.GateSlot = -1;
    const int gate = number > 0 ? FirstGatewayOf(number) : -1;
    if (gate >= 0) {
        TSocketsIn& gateway = SocketsIn[gate];
        // The gateway now points back at this client, and Identified is cleared for the gateway to
        // be identified anew.
        gateway.ClientSockets[0] = client.Sockets;
        client.IDD = number;
        NoteOutIDD(slot, number);
        client.Channel = request.Channel;
        gateway.Channel = request.Channel;
        client.GateSocket = gateway.Sockets;
        client.Ver = gateway.Ver;
        gateway.Identified = false;
        client.GateSlot = gate;
        client.ClientName.Assign(request.Name);
        // A client named TERMINAL makes the gateway transparent, so Relay forwards its blocks
        // without wrapping them.
        if (request.Name == "TERMINAL") {
            gateway.Transparent = true;
        }
        // The gateway's line shows its client at the next display tick, as the status bar
        // counts it, not only after the synchronisation's next pass.
        if (const int row = FirstRowOfIDD(number);
            row > 0 && ShowRowClient(RegTable[row], &client, ClientTimeOut.load())) {
            RegTable[row].Change = 1;
            TabChanged.store(true);
        }
    } else {
        client.IDD = 0;
    }
    // The answer is 0 when the client was bound and 1 when no gateway had the number. It is framed
    // only when the request was framed.
    const std::uint8_t answer = gate >= 0 ? 0 : 1;
    if (framed) {
        ReplyFramed(client.Sockets, framed->Address, CommandWord(TCommandCode::Attach),
                    std::span(&answer, 1));
    } else {
        (void)SendToPeer(TPeerKind::Client, client.Sockets, std::span(&answer, 1));
    }
    client.Handshake = false;
}

// Returns the gateway's descriptor when the send was queued for lack of room, and -1 otherwise,
// including when the client was freed.
int TClientSideRelay::Relay(int slot, std::span<const std::uint8_t> block) {
    TSocketsOut& client = SocketsOut[slot];
    const int gateSlot = client.GateSlot;
    // The slot must still hold the connection the client was bound to: a slot freed and
    // taken by another gateway must never receive this client's data.
    const bool gateValid = gateSlot >= 0 && gateSlot < InSlotCount && SocketsIn[gateSlot].Use &&
                           SocketsIn[gateSlot].Sockets == client.GateSocket;
    // For gateways below version 11, a commit-config block is not forwarded; a text command is
    // sent instead, and the gateway becomes transparent from then on.
    if (gateValid && SocketsIn[gateSlot].Ver < 11 && IsCommitConfig(block)) {
        SendToGatewaySlot(gateSlot, EncodeSendStr("***COMMIT CONFIG***", false, false));
        SocketsIn[gateSlot].Transparent = true;
        return -1;
    }
    if (!gateValid) {
        InitOutSocket(slot);
        NoteChange();
        return -1;
    }
    TSocketsIn& gateway = SocketsIn[gateSlot];
    // Versions 11 to 20 decide transparency anew for each block, depending on whether it is
    // already the gateway's own framed packet.
    if (gateway.Ver >= 11 && gateway.Ver <= 20) {
        gateway.Transparent = IsOwnFramedPacket(block, gateway.IDD, gateway.Ver);
    }
    std::vector<std::uint8_t> wrapped;
    if (!gateway.Transparent) {
        wrapped = WrapClientBlock(gateway.Ver, ClientNumber(client), client.Channel,
                                  gateway.Option != 0, block);
    }
    const std::span<const std::uint8_t> out =
        gateway.Transparent ? block : std::span<const std::uint8_t>(wrapped);
    // The terminal tap shows either the client's raw block or the bytes actually sent, as
    // TerminalRaw selects.
    if (gateway.Terminal) {
        const auto shown = TerminalRaw.load() ? block : out;
        SendTerm(shown, DirectionToGateway, shown.size());
    }
    // With no gateway socket recorded, nothing is sent, although the tap above has already shown
    // the block.
    if (client.GateSocket == 0) {
        return -1;
    }
    // The descriptor is read before the send, so a congested result names the descriptor the data
    // was queued for.
    const int gateSocket = gateway.Sockets;
    const TSendOutcome outcome = SendToGatewaySlot(gateSlot, out);
    // A failed send frees only the client's slot; the gateway slot is left alone.
    if (outcome == TSendOutcome::Failed) {
        InitOutSocket(slot);
        NoteChange();
        return -1;
    }
    // Counted once, as the bytes that go out to the gateway (queued ones included).
    gateway.TrafficOut += static_cast<std::uint32_t>(out.size());
    return outcome == TSendOutcome::Congested ? gateSocket : -1;
}

} // namespace vexa
