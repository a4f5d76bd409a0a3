/*
 * Sends bytes to a gateway slot and handles the loss of its connection. SendToGatewaySlot picks
 * sendto on the shared UDP socket at the slot's stored address, or the slot's own TCP output.
 * GatewayConnectionGone frees the slot, or for a fixed-port Ethernet slot with a live listener
 * puts it back to waiting on that listener.
 */
#include "server/relay/gateway_slots.h"

#include "platform/socket.h"
#include "server/net/taps.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <cerrno>
#include <mutex>
#include <sys/socket.h>

namespace vexa {
namespace {

TFixedPortWaiter FixedPortWaiter; // guarded by TablesLock

} // namespace

void SetFixedPortWaiter(TFixedPortWaiter waiter) {
    FixedPortWaiter = std::move(waiter);
}

TSendOutcome SendToGatewaySlot(int slot, std::span<const std::uint8_t> bytes) {
    TSocketsIn& gate = SocketsIn[slot];
    TSendOutcome outcome = TSendOutcome::Sent;
    {
        std::scoped_lock lock(SendLock);
        if (gate.UDP) {
            // A datagram that finds no room is lost, as datagrams are; only a socket that
            // failed counts as a failed send.
            const ssize_t sent =
                ::sendto(SockUDP.load(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&gate.Addr), sizeof gate.Addr);
            if (sent < 0 && !IsWouldBlock(errno) && errno != ENOBUFS) {
                outcome = TSendOutcome::Failed;
            }
        } else {
            outcome = SendToPeer(TPeerKind::Gateway, gate.Sockets, bytes);
        }
        // Logging stays inside SendLock, so the data log's order of outgoing bytes matches the
        // order they were sent.
        if (IsLoggedGateway(gate.IDD)) {
            SendFileLog(bytes, gate.IDD, DirectionToGateway, bytes.size());
        }
    }
    return outcome;
}

void GatewayConnectionGone(int slot) {
    TSocketsIn& gate = SocketsIn[slot];
    if (!IsFixedEthernet(gate.Ver) || !IsSocket(gate.ListenSocket)) {
        InitInSocket(slot);
        return;
    }
    // When the device socket is the listener itself, it is not disconnected, since the slot is
    // about to wait on it again.
    if (gate.Sockets != gate.ListenSocket) {
        DisconnectSocket(gate.Sockets);
    }
    SetInSocket(slot, gate.ListenSocket);
    // Pending makes the relay's served-slot test fail, so the slot is not read again until a
    // device connects to the listener.
    gate.Pending = true;
    if (FixedPortWaiter) {
        FixedPortWaiter(slot, gate.ListenSocket);
    }
    if (const int row = FirstRowOfIDD(gate.IDD); row > 0) {
        RegTable[row].Change = 1;
        RegTable[row].OnWork = 0;
    }
    // Only clients whose descriptor still maps to an output slot get that slot reset.
    for (const int client : gate.ClientSockets) {
        if (IsSocket(client)) {
            if (const int clientSlot = OutSlotOfSocket(client); clientSlot >= 0) {
                InitOutSocket(clientSlot);
            }
        }
    }
}

} // namespace vexa
