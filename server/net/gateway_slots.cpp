/*
 * Sends bytes to a gateway slot and handles the end of a gateway's connection. A send goes out
 * under SendLock, by UDP to the slot's stored address or on its stream socket, and is logged for
 * gateways marked for logging. When a fixed-port gateway's connection ends, the slot falls back to
 * its listener and waits again; any other slot is simply reset.
 */
#include "server/net/gateway_slots.h"

#include "platform/socket.h"
#include "server/net/taps.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <mutex>
#include <sys/socket.h>

namespace vexa {
namespace {

TFixedPortWaiter FixedPortWaiter; // guarded by TablesLock

} // namespace

void SetFixedPortWaiter(TFixedPortWaiter waiter) {
    FixedPortWaiter = std::move(waiter);
}

long SendToGatewaySlot(int slot, std::span<const std::uint8_t> bytes) {
    TSocketsIn& gate = SocketsIn[slot];
    long sent;
    {
        std::scoped_lock lock(SendLock);
        if (gate.UDP) {
            sent = ::sendto(SockUDP.load(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&gate.Addr), sizeof gate.Addr);
        } else {
            sent = SendBytes(gate.Sockets, bytes);
        }
        if (IsLoggedGateway(gate.IDD)) {
            SendFileLog(bytes, gate.IDD, DirectionToGateway, bytes.size());
        }
    }
    return sent;
}

void GatewayConnectionGone(int slot, int code) {
    TSocketsIn& gate = SocketsIn[slot];
    if (!IsFixedEthernet(gate.Ver) || !IsSocket(gate.ListenSocket)) {
        InitInSocket(slot, code);
        return;
    }
    // The connection socket is closed only when it is not the listener itself, which must stay
    // open for the gateway's next connection.
    if (gate.Sockets != gate.ListenSocket) {
        DisconnectSocket(gate.Sockets);
    }
    SetInSocket(slot, gate.ListenSocket);
    gate.Pending = true;
    if (FixedPortWaiter) {
        FixedPortWaiter(slot, gate.ListenSocket);
    }
    if (const int row = FirstRowOfIDD(gate.IDD); row > 0) {
        RegTable[row].Change = 1;
        RegTable[row].OnWork = 0;
    }
    // Clients of the gone gateway lose their slots too; descriptors that are not sockets or have
    // no client slot are skipped.
    for (const int client : gate.ClientSockets) {
        if (IsSocket(client)) {
            if (const int clientSlot = OutSlotOfSocket(client); clientSlot >= 0) {
                InitOutSocket(clientSlot);
            }
        }
    }
}

} // namespace vexa
