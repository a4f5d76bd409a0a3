// Freeing and finding gateway and client slots, and the offline notice a client gets when
// the server drops it. Runs under the caller's TablesLock: it must never wait, so sockets
// are handed to the non-blocking closer and the notice is one non-blocking send.
#include "common/crc16.h"
#include "common/gateway_number.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/operator_view.h"
#include "server/tables/shared_flags.h"
#include "server/tables/table_closer.h"
#include "server/tables/tables.h"

#include <atomic>
#include <cstdlib>

namespace vexa {
namespace {

std::atomic<TTableSocketCloser> Closer{nullptr};
std::atomic<TTableSender> Sender{nullptr};

// |Ver| == 17 without std::abs, which is undefined for INT32_MIN from a damaged file.
bool ExpectsOffLineNotice(std::int32_t ver) {
    return ver == 17 || ver == -17;
}

} // namespace

void SetTablesSender(TTableSender sender) {
    Sender.store(sender);
}

void SetTablesSocketCloser(TTableSocketCloser closer) {
    Closer.store(closer);
}

void CloseTableSocket(int fd) {
    if (const TTableSocketCloser closer = Closer.load()) {
        closer(fd);
    } else {
        DisconnectSocket(fd);
    }
}

void InitInSocket(int num) {
    if (num < 0 || num >= InSlotTotal) {
        return;
    }
    TSocketsIn& slot = SocketsIn[num];
    const int sockets = slot.Sockets;
    if (IsSocket(sockets) && sockets != SockUDP.load()) {
        CloseTableSocket(sockets);
    }
    // A fixed-port slot whose device left holds its listener in both fields; handing the
    // descriptor over twice would close whatever connection reuses the number meanwhile.
    if (IsSocket(slot.ListenSocket) && slot.ListenSocket != sockets) {
        CloseTableSocket(slot.ListenSocket);
    }
    SetInSocket(num, 0);
    slot.ListenSocket = 0;
    for (int& client : slot.ClientSockets) {
        if (IsSocket(client)) {
            const int clientSlot = OutSlotOfSocket(client);
            if (clientSlot >= 0) {
                InitOutSocket(clientSlot);
            }
        }
        client = 0;
    }
    slot.Use = false;
    slot.IDD = 0;
    slot.Channel = 0;
    slot.Info.Clear();
    slot.RSSI = 0;
    slot.TimeOut = 0;
    slot.Pending = false;
    slot.HeardFrom = false;
    slot.TrafficIn = 0;
    slot.TrafficOut = 0;
    slot.PacketType = 0;
    if (slot.Ver == 91 || slot.Ver == 92) {
        // The row of a fixed-port slot needs a new listener.
        NoteRowStates();
    }
    slot.Ver = 0;
    slot.Oper.Clear();
    slot.Identified = false;
    slot.Transparent = false;
    slot.SyncFlag = false;
    slot.Temperature = 0;
    if (slot.Terminal) {
        // The view only queues the close: it must not take TablesLock, which is held here.
        View().CloseTerminal();
        slot.Terminal = false;
    }
}

void InitOutSocket(int num) {
    if (num < 0 || num >= OutSlotTotal) {
        return;
    }
    TSocketsOut& client = SocketsOut[num];
    bool notify = false;
    if (client.IDD > 0) {
        const int row = FirstRowOfIDD(client.IDD);
        if (row > 0) {
            TGateDesc& desc = RegTable[row];
            desc.ClientName.Clear();
            desc.ClientIP.Clear();
            desc.ClientConnectTime = 0;
            desc.ClientUseTime = 0;
            desc.Change = 1;
            notify = ExpectsOffLineNotice(desc.Ver);
        }
    }
    const int sockets = client.Sockets;
    if (IsSocket(sockets)) {
        if (IsSocket(client.GateSocket) && notify) {
            SendClientOffLine(num);
        }
        CloseTableSocket(sockets);
        // Only the gateway the client was attached to can hold its descriptor: every place
        // that puts a client into a gateway's entries names that gateway in GateSlot. Only a
        // real descriptor is detached: matching 0 would clear Transparent on a gateway that
        // merely has an empty client entry. (A scan of every gateway slot here cost half a
        // millisecond under the table lock for each client that left.)
        if (const int gateSlot = client.GateSlot; gateSlot >= 0 && gateSlot < InSlotTotal) {
            TSocketsIn& gate = SocketsIn[static_cast<std::size_t>(gateSlot)];
            for (int& entry : gate.ClientSockets) {
                if (entry == sockets) {
                    entry = 0;
                    gate.Transparent = false;
                }
            }
        }
    }
    SetOutSocket(num, 0);
    client = TSocketsOut{};
    client.GateSlot = -1;
}

std::uint32_t ClientNumber(const TSocketsOut& client) {
    const auto low32 = static_cast<std::uint32_t>(client.IDD);
    switch (client.Ver) {
    case 13:
    case 14:
    // Type 19 gateways read raw numbers too (they identified with the "no conversion"
    // marker), so their clients are addressed by the raw number as well.
    case 19:
        return low32;
    case 16:
        return (static_cast<std::uint32_t>(client.GateSocket) << 16) |
               (static_cast<std::uint32_t>(client.Sockets) & 0xFFFFu);
    default:
        return DecimalReading(static_cast<std::uint64_t>(client.IDD)).value_or(low32);
    }
}

std::array<std::uint8_t, 11> OffLineNotice(std::uint32_t number) {
    std::array<std::uint8_t, 11> notice{0x26,
                                        static_cast<std::uint8_t>(number >> 24),
                                        static_cast<std::uint8_t>(number >> 16),
                                        static_cast<std::uint8_t>(number >> 8),
                                        static_cast<std::uint8_t>(number),
                                        0xF0,
                                        0x00,
                                        0x01,
                                        0x01,
                                        0,
                                        0};
    const std::uint16_t crc = CRC16(std::span<const std::uint8_t>(notice.data(), 9));
    notice[9] = static_cast<std::uint8_t>(crc >> 8);
    notice[10] = static_cast<std::uint8_t>(crc);
    return notice;
}

void SendClientOffLine(int num) {
    if (num < 0 || num >= OutSlotTotal || !IsSocket(SocketsOut[num].Sockets)) {
        return;
    }
    const int fd = SocketsOut[num].Sockets;
    const auto notice = OffLineNotice(ClientNumber(SocketsOut[num]));
    if (const TTableSender sender = Sender.load()) {
        sender(fd, notice);
        return;
    }
    // The socket is closed right after this; making it non-blocking keeps a client that
    // stopped reading from stalling every thread waiting for TablesLock.
    SetNonBlocking(fd, true);
    (void)SendBytes(fd, notice);
}

// The lowest slot that is empty or past its deadline. Only the occupied slots below the
// lowest empty one can be expired candidates, so the walk stops there.
int FindFreeInSlot() {
    const TDateTime now = Now();
    int empty = NextFreeInSlot(0);
    if (empty >= InSlotCount) {
        empty = -1;
    }
    const int limit = empty >= 0 ? empty : InSlotCount;
    for (int i = 0; i < limit; ++i) {
        if (now > SocketsIn[i].TimeOut) {
            return i;
        }
    }
    return empty;
}

int FindFreeOutSlot() {
    for (int i = NextFreeOutSlot(0); i >= 0 && i < OutSlotCount; i = NextFreeOutSlot(i + 1)) {
        if (!SocketsOut[i].Use) {
            return i;
        }
    }
    // A slot in use without a socket is rare (never made by the accept thread); look there.
    for (int i = 0; i < OutSlotCount; ++i) {
        if (!SocketsOut[i].Use) {
            return i;
        }
    }
    return -1;
}

} // namespace vexa
