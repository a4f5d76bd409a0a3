#include "server/relay/gateway_side_relay.h"

#include "common/gateway_packets.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/net/taps.h"
#include "server/net/thru_queues.h"
#include "server/relay/connection_output.h"
#include "server/relay/gateway_slots.h"
#include "server/relay/gateway_splitter.h"
#include "server/relay/relay_hooks.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <cerrno>

namespace vexa {
namespace {

// A served slot: identified, occupied, with its own connection (never the UDP socket,
// whose datagrams are read apart).
bool IsServed(const TSocketsIn& gate, int fd) {
    return gate.Use && !gate.Pending && gate.Sockets == fd && IsSocket(fd) && fd != SockUDP.load();
}

} // namespace

bool TGatewaySideRelay::Holds(int slot, int fd) const {
    return IsServed(SocketsIn[slot], fd);
}

int TGatewaySideRelay::DescriptorOf(int slot) const {
    return SocketsIn[slot].Sockets;
}

// A failure while serving one slot frees that slot; the others go on.
void TGatewaySideRelay::Failed(int slot) {
    DropCarry(slot);
    InitInSocket(slot);
}

// The common case holds nothing: a block is split with an empty scratch carry, and a map
// entry exists only while a connection's stream waits in the middle of a frame.
std::vector<std::uint8_t>* TGatewaySideRelay::CarryOf(int slot, int fd) {
    if (!Carries.empty()) {
        if (auto it = Carries.find(slot); it != Carries.end()) {
            if (it->second.Fd == fd) {
                return &it->second.Bytes;
            }
            Carries.erase(it);
        }
    }
    Scratch.clear();
    return &Scratch;
}

void TGatewaySideRelay::KeepCarry(int slot, int fd, std::vector<std::uint8_t>* carry) {
    if (carry == &Scratch) {
        if (!Scratch.empty()) {
            Carries[slot] = TCarry{fd, std::move(Scratch)};
            Scratch = {};
        }
    } else if (carry->empty()) {
        DropCarry(slot);
    }
}

bool TGatewaySideRelay::Expire(int slot, TDateTime now) {
    if (now <= SocketsIn[slot].TimeOut) {
        return false;
    }
    DropCarry(slot);
    InitInSocket(slot);
    return true;
}

TDateTime TGatewaySideRelay::NextCheck(int slot) const {
    return SocketsIn[slot].TimeOut;
}

void TGatewaySideRelay::AfterServing() {
    RunGatewayHooks(HookData);
}

bool TGatewaySideRelay::Serve(int slot, int fd) {
    TSocketsIn& gate = SocketsIn[slot];
    const TDateTime now = Now();
    // Deadlines are checked when a slot is served too: a gateway past its deadline is freed
    // even though its socket still has data.
    if (now > gate.TimeOut) {
        DropCarry(slot);
        InitInSocket(slot);
        NoteChange();
        return false;
    }
    // While the server holds too much for slow readers, nobody is read from; the gateway
    // leaves the wait set until the writer gives it back.
    if (OutputOverLimit()) {
        WaitForRoom(-1, TPeerKind::Gateway, slot, fd);
        return false;
    }
    const std::span<std::uint8_t> room = ReadSpan(Buffer);
    const long n = ReceiveBytes(fd, room);
    NoteRead(n, room.size());
    if (n < 1) {
        const int error = n == 0 ? 0 : errno;
        if (!IsConnectionGone(error)) {
            return true;
        }
        // What the stream ended in the middle of still reaches the clients, as the end of a
        // block would have passed it, before they are closed with their gateway.
        if (std::vector<std::uint8_t>* carry = CarryOf(slot, fd); !carry->empty()) {
            RelayGatewayBlock(slot, {}, HookData, carry, true);
        }
        DropCarry(slot);
        GatewayConnectionGone(slot);
        NoteChange();
        return false;
    }
    std::vector<std::uint8_t>* carry = CarryOf(slot, fd);
    const int congested = RelayGatewayBlock(
        slot, std::span<const std::uint8_t>(Buffer.data(), static_cast<std::size_t>(n)), HookData,
        carry);
    KeepCarry(slot, fd, carry);
    NoteChange();
    if (congested >= 0 && Holds(slot, fd)) {
        WaitForRoom(congested, TPeerKind::Gateway, slot, fd);
        return false;
    }
    return true;
}

int RelayGatewayBlock(int slot, std::span<const std::uint8_t> block, TGatewayHookData& hookData,
                      std::vector<std::uint8_t>* carry, bool endOfStream) {
    int congested = -1;
    TSocketsIn& gate = SocketsIn[slot];
    const TDateTime now = Now();
    CountBytesIn(static_cast<std::uint32_t>(block.size()));
    gate.TrafficIn += static_cast<std::uint32_t>(block.size());
    if (gate.Ver != 91) {
        gate.TimeOut = now + SecondsToDays(gate.TimeOutSec);
    }

    // What the last block left unfinished goes in front; the terminal and the data log still
    // show each block as it was read.
    std::vector<std::uint8_t> joined;
    std::span<const std::uint8_t> stream = block;
    if (carry && !carry->empty()) {
        joined.swap(*carry);
        joined.insert(joined.end(), block.begin(), block.end());
        stream = joined;
    }
    // Kept from block to block: splitting allocates nothing once its buffers have grown.
    thread_local TSplitResult split;
    const bool terminalItems = gate.Terminal && TerminalRaw.load();
    TRelayHooks* const hooks = WantingRelayHooks();
    SplitGatewayBlock({gate.Ver, gate.IDD, gate.Transparent, gate.Option != 0, endOfStream,
                       hooks != nullptr || terminalItems},
                      stream, split);
    if (carry && split.Held > 0) {
        carry->assign(stream.end() - static_cast<std::ptrdiff_t>(split.Held), stream.end());
    }
    if (split.PacketType) {
        gate.PacketType = static_cast<std::int32_t>(*split.PacketType);
    }
    if (!split.Echo.empty()) {
        SendToGatewaySlot(slot, split.Echo);
    }
    for (const TServicePacket& packet : split.ServicePackets) {
        const TServiceEffect effect =
            EvaluateServicePacket(gate.Ver, packet, split.ServiceTransparentOnly);
        if (effect.RSSI) {
            gate.RSSI = *effect.RSSI;
        }
        if (effect.Temperature) {
            gate.Temperature = *effect.Temperature;
        }
        if (effect.TimeOutSec) {
            gate.TimeOutSec = *effect.TimeOutSec;
            gate.TimeOut = now + SecondsToDays(gate.TimeOutSec);
        }
        if (effect.TimeReply) {
            const auto reply = BuildTimeReply(PacketNumberOfIdd(gate.Ver, gate.IDD),
                                              gate.Ver == 18 ? 0x05 : 0x20, Now());
            SendToGatewaySlot(slot, reply);
        }
    }
    if (split.Bytes.empty()) {
        return congested;
    }

    // The terminal shows the received block once (or each item, when it shows data only),
    // and the data log writes the block once, however many items it held.
    if (gate.Terminal && !terminalItems) {
        SendTerm(block, DirectionFromGateway, block.size());
    }
    if (IsLoggedGateway(gate.IDD)) {
        SendFileLog(block, gate.IDD, DirectionFromGateway, block.size());
    }
    if (hooks != nullptr) {
        for (const TDataItem& item : split.Items) {
            hookData.Add(gate.IDD, split.Data(item));
        }
    }
    if (terminalItems) {
        for (const TDataItem& item : split.Items) {
            SendTerm(split.Data(item), DirectionFromGateway, item.Size);
        }
    }
    // The through channel and every client get every item, in order: the items joined, in
    // one append or send per destination for the whole block, however many items it held.
    const std::span<const std::uint8_t> out = split.Bytes;
    ThruChannelAppend(out);
    for (int& client : gate.ClientSockets) {
        if (client == 0) {
            continue;
        }
        const TSendOutcome outcome = SendToPeer(TPeerKind::Client, client, out);
        if (outcome == TSendOutcome::Congested) {
            congested = client;
        } else if (outcome == TSendOutcome::Failed) {
            const int clientSocket = client;
            client = 0;
            if (const int clientSlot = OutSlotOfSocket(clientSocket); clientSlot >= 0) {
                InitOutSocket(clientSlot);
            }
        }
    }
    return congested;
}

void TGatewayHookData::Add(std::int64_t idd, std::span<const std::uint8_t> data) {
    Entries.push_back({idd, Bytes.size(), data.size()});
    Bytes.insert(Bytes.end(), data.begin(), data.end());
}

void TGatewayHookData::Run(TRelayHooks* hooks) {
    if (hooks) {
        const std::span<const std::uint8_t> bytes = Bytes;
        for (const TEntry& entry : Entries) {
            hooks->GatewayData(entry.IDD, bytes.subspan(entry.Offset, entry.Size));
        }
    }
    Bytes.clear();
    Entries.clear();
}

void RunGatewayHooks(TGatewayHookData& hookData) {
    hookData.Run(RelayHooks());
}

} // namespace vexa
