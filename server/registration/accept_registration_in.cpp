#include "server/registration/accept_registration_in.h"

#include "common/command_codes.h"
#include "common/frame_codec.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "server/core/settings.h"
#include "server/net/taps.h"
#include "server/registration/gateway_answers.h"
#include "server/registration/identify_gateway.h"
#include "server/relay/gateway_slots.h"
#include "server/relay/relay_hooks.h"
#include "server/tables/shared_flags.h"
#include "server/tables/tables.h"

#include <cerrno>

namespace vexa {
namespace {

// Identification messages and service frames are short; a first block of exactly 100
// bytes is refused and a longer one is read as its first 99 bytes.
constexpr long RefusedSize = 100;
constexpr long CutSize = 99;
constexpr std::int64_t HighestNumber = 0x99999999;

// A slot waiting here: occupied, pending, with its own connection (a fixed-port slot that
// waits for its device on its listener is not read here).
bool IsWaiting(const TSocketsIn& gate, int fd) {
    return gate.Use && gate.Pending && gate.Sockets == fd && IsSocket(fd) &&
           gate.Sockets != gate.ListenSocket;
}

} // namespace

TAcceptRegistrationIn::TAcceptRegistrationIn(THandOver served, TServiceCommands commands)
    : TSlotThread("AcceptRegistrationIn", InSlotCount), Served(std::move(served)),
      Commands(std::move(commands)) {}

TAcceptRegistrationIn::~TAcceptRegistrationIn() {
    Terminate();
    WaitFor();
}

bool TAcceptRegistrationIn::Holds(int slot, int fd) const {
    return IsWaiting(SocketsIn[slot], fd);
}

// A connection that a service command handed on without closing it is no longer in the
// slot: Serve reports the slot as not held, and the watcher takes the still open descriptor
// out of this thread's set (a closed one has already left every set).
int TAcceptRegistrationIn::DescriptorOf(int slot) const {
    return SocketsIn[slot].Sockets;
}

// A failure while serving one slot ends its service silently: the slot keeps its deadline.
void TAcceptRegistrationIn::Failed(int) {}

// A connection that could never send its first block is let go now, not at its deadline.
void TAcceptRegistrationIn::Unwatchable(int slot) {
    InitInSocket(slot);
}

bool TAcceptRegistrationIn::Expire(int slot, TDateTime now) {
    if (now <= SocketsIn[slot].TimeOut) {
        return false;
    }
    InitInSocket(slot);
    return true;
}

void TAcceptRegistrationIn::AfterServing() {
    for (const TServed& slot : ServedSlots) {
        Served(slot.Slot, slot.Fd);
    }
    ServedSlots.clear();
    std::vector<std::function<void()>> work;
    work.swap(CommandWork);
    for (const auto& step : work) {
        // As in serving a slot: a failure ends this connection's step only.
        try {
            step();
        } catch (...) {
        }
    }
    if (TRelayHooks* hooks = RelayHooks()) {
        for (const TPayload& payload : Payloads) {
            hooks->GatewayData(payload.IDD, payload.Data);
        }
    }
    Payloads.clear();
}

bool TAcceptRegistrationIn::Serve(int slot, int fd) {
    TSocketsIn& gate = SocketsIn[slot];
    long n = ReceiveBytes(fd, Buffer);
    if (n < 1) {
        const int error = n == 0 ? 0 : errno;
        if (!IsConnectionGone(error)) {
            return true;
        }
        GatewayConnectionGone(slot);
        NoteChange();
        return false;
    }
    gate.HeardFrom = true;
    if (n == RefusedSize) {
        InitInSocket(slot);
        NoteChange();
        return false;
    }
    if (n > RefusedSize) {
        n = CutSize;
    }
    const std::span<const std::uint8_t> block(Buffer.data(), static_cast<std::size_t>(n));

    const TDecodedFrame frame = DecodeFrame(block);
    if (frame.Valid) {
        TCommandEffects effects;
        effects.WatchAgain = [this](int again, int againFd) { Hand(again, againFd); };
        if (frame.Command == CommandWord(TCommandCode::Close)) {
            InitInSocket(slot);
        } else if (!Commands || !Commands(slot, fd, frame, effects)) {
            InitInSocket(slot);
        }
        for (auto& step : effects.Later) {
            CommandWork.push_back(std::move(step));
        }
        NoteChange();
        return IsWaiting(SocketsIn[slot], fd);
    }

    CountBytesIn(static_cast<std::uint32_t>(n));
    gate.TrafficIn += static_cast<std::uint32_t>(n);
    const TGateIdent ident = IdentifyGateway(block, CurrentSettings()->TimeOutIn);
    if (ident.Kind == 0 || ident.Number <= 0 || ident.Number > HighestNumber) {
        InitInSocket(slot);
        NoteChange();
        return false;
    }
    if (IsLoggedGateway(static_cast<std::uint64_t>(ident.Number))) {
        SendFileLog(block, static_cast<std::uint64_t>(ident.Number), DirectionFromGateway,
                    block.size());
    }
    if (ident.DataOffset < block.size() && WantingRelayHooks()) {
        Payloads.push_back({ident.Number, std::vector<std::uint8_t>(
                                              block.begin() + ident.DataOffset, block.end())});
    }
    gate.TimeOut = Now() + SecondsToDays(ClientTimeOut.load());
    AnswerGateway(slot, block, ident);

    // Older connections of the same gateway make way for the new one.
    for (int other = FirstInSlotOfIDD(ident.Number, slot); other >= 0;
         other = FirstInSlotOfIDD(ident.Number, slot)) {
        gate.SyncFlag = true;
        InitInSocket(other);
    }
    RegisterGateway(slot, ident);
    NoteInIDD(slot, ident.Number);
    gate.Pending = false;
    NoteChange();
    ServedSlots.push_back({slot, fd});
    return false;
}

} // namespace vexa
