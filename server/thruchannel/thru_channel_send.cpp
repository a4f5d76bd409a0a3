// Bytes a connection does not take at once stay at the front of its queue and go out when
// it can take them again, so a slow reader loses only what overflows its queue, never a
// piece from the middle of what was already queued.
#include "server/thruchannel/thru_channel_send.h"

#include "platform/socket.h"
#include "server/net/thru_queues.h"
#include "server/tables/shared_flags.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <poll.h>

namespace vexa {

TThruChannelSend::TThruChannelSend()
    : TWorkerThread("ThruChannelSend", {.HoldWhile = &BackupPause, .Watched = true}) {}

TThruChannelSend::~TThruChannelSend() {
    Terminate();
    WaitFor();
}

void TThruChannelSend::Pass() {
    std::array<pollfd, ThruSlotCount + 2> polled{};
    polled[0] = {WakeFd(), POLLIN, 0};
    polled[1] = {ThruQueuedFd(), POLLIN, 0}; // poll skips it when it is -1
    std::size_t count = 2;
    {
        TThruGuard guard;
        for (int i = 0; i < ThruSlotCount; ++i) {
            TThruSlot& slot = guard[i];
            if (!slot.InUse || slot.Queued == 0) {
                continue;
            }
            const long sent = SendBytes(slot.Socket, std::span(slot.Queue.data(), slot.Queued));
            if (sent > 0) {
                const auto taken = static_cast<std::size_t>(sent);
                std::copy(slot.Queue.begin() + static_cast<std::ptrdiff_t>(taken),
                          slot.Queue.begin() + static_cast<std::ptrdiff_t>(slot.Queued),
                          slot.Queue.begin());
                slot.Queued -= taken;
            } else if (sent < 0 && !IsWouldBlock(errno)) {
                // The connection is failing; its receive side notices the end and frees it.
                slot.Queued = 0;
            }
            if (slot.Queued > 0) {
                // A descriptor polled here after its slot was freed can only cause a spare
                // pass: sends happen under ThruBusy, to the slot's own descriptor.
                polled[count++] = {slot.Socket, POLLOUT, 0};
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
    if (polled[1].revents != 0) {
        ConsumeThruQueued();
    }
}

} // namespace vexa
