// A pending slot is not a gateway yet (an unidentified connection, or a fixed-port listener
// waiting for its device): the broadcast leaves it alone.
#include "server/thruchannel/thru_channel_receive.h"

#include "platform/socket.h"
#include "server/net/thru_queues.h"
#include "server/relay/connection_output.h"
#include "server/relay/gateway_slots.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"
#include "server/thruchannel/thru_block.h"

#include <cerrno>
#include <poll.h>

namespace vexa {

void BroadcastToGateways(std::span<const std::uint8_t> data) {
    for (int slot = 0; slot < InSlotTotal; ++slot) {
        const TSocketsIn& gate = SocketsIn[static_cast<std::size_t>(slot)];
        if (!gate.Use || gate.Pending || !IsSocket(gate.Sockets)) {
            continue;
        }
        const auto block = BuildThruBlock(gate.Ver, gate.IDD, gate.Channel, data);
        if (block) {
            SendToGatewaySlot(slot, *block);
        }
    }
}

TThruChannelReceive::TThruChannelReceive()
    : TWorkerThread("ThruChannelReceive", {.HoldWhile = &BackupPause, .Watched = true}) {
    TTablesGuard guard;
    SetSourceResumer(TPeerKind::Thru, [this](int, int) {
        HeldBack.store(false);
        Wake();
    });
}

TThruChannelReceive::~TThruChannelReceive() {
    Terminate();
    WaitFor();
    TTablesGuard guard;
    SetSourceResumer(TPeerKind::Thru, nullptr);
}

void TThruChannelReceive::Pass() {
    // The channel feeds every gateway: while the server holds too much for slow readers it
    // reads nothing, and the writer wakes it when that eased (the once-a-second look is a
    // safety net only).
    if (HeldBack.load() && !OutputOverLimit()) {
        HeldBack.store(false);
    }
    if (HeldBack.load()) {
        WaitForWake(1000);
        return;
    }
    std::array<pollfd, ThruSlotCount + 1> polled{};
    std::array<int, ThruSlotCount + 1> slotOf{};
    polled[0] = {WakeFd(), POLLIN, 0};
    std::size_t count = 1;
    {
        TThruGuard guard;
        for (int i = 0; i < ThruSlotCount; ++i) {
            if (guard[i].InUse) {
                slotOf[count] = i;
                polled[count++] = {guard[i].Socket, POLLIN, 0};
            }
        }
    }
    const int ready = ::poll(polled.data(), count, 1000);
    if (ready <= 0) {
        return;
    }
    if (polled[0].revents != 0) {
        ConsumeWake();
    }
    for (std::size_t i = 1; i < count && !Terminated(); ++i) {
        if (polled[i].revents == 0) {
            continue;
        }
        const int fd = polled[i].fd;
        const long n = ReceiveBytes(fd, Buffer);
        if (n > 0) {
            TTablesGuard tables;
            BroadcastToGateways(std::span(Buffer.data(), static_cast<std::size_t>(n)));
            if (OutputOverLimit()) {
                HeldBack.store(true);
                WaitForRoom(-1, TPeerKind::Thru, 0, fd);
                return;
            }
            continue;
        }
        if (n < 0 && !IsConnectionGone(errno)) {
            continue;
        }
        {
            TThruGuard guard;
            if (!guard[slotOf[i]].InUse || guard[slotOf[i]].Socket != fd) {
                continue;
            }
            guard.Release(slotOf[i]);
        }
        DisconnectSocket(fd);
    }
}

} // namespace vexa
